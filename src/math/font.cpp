// Math faces through HarfBuzz's hb_ot_math_* API: constants, italic corrections,
// math kerning and vertical variants; glyph advances and bounds through the
// plain font API. No OpenType table is parsed here by hand.
//
// A label is measured several times while a figure solves its layout, so the
// opened faces are kept per font buffer (like the text library's table), and
// glyph bounds, which cost an outline walk for CFF faces such as Fira Math, are
// remembered per glyph. The table holds a counted handle to each buffer so its
// address cannot be reused; entries nobody else holds are dropped when a new
// face is opened, and the table never grows beyond kMaxFaces.
#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "math.h"

namespace trelvik::math {

namespace {
constexpr std::size_t kMaxFaces = 24;
}

struct FaceData {
  base::SharedBytes keep;
  hb_face_t* face = nullptr;
  hb_font_t* font = nullptr;  // scale = upem: values in font units
  float upem = 1000;
  bool has_math = false;
  unsigned glyph_count = 0;
  // Bounds per glyph, filled on first use (guarded by `mutex`).
  mutable std::mutex mutex;
  mutable std::vector<MathFont::Bounds> bounds;
  mutable std::vector<std::uint8_t> bounds_known;

  FaceData() = default;
  FaceData(const FaceData&) = delete;
  FaceData& operator=(const FaceData&) = delete;
  ~FaceData() {
    if (font) hb_font_destroy(font);
    if (face) hb_face_destroy(face);
  }
};

namespace {

struct Key {
  const void* data;
  std::uint32_t index;
  auto operator<=>(const Key&) const = default;
};

std::mutex g_mutex;
std::map<Key, std::shared_ptr<const FaceData>>& table() {
  static auto* t = new std::map<Key, std::shared_ptr<const FaceData>>();
  return *t;
}

std::shared_ptr<const FaceData> open(const scene::FontData& font) {
  if (!font.data || font.data->empty() || font.data->size() > 0xFFFFFFFFu) return nullptr;
  const Key key{font.data.get(), font.index};
  {
    std::lock_guard lock(g_mutex);
    auto& t = table();
    auto it = t.find(key);
    if (it != t.end() && it->second->keep == font.data) return it->second;
  }
  hb_blob_t* blob = hb_blob_create_or_fail(reinterpret_cast<const char*>(font.data->data()),
                                           static_cast<unsigned>(font.data->size()),
                                           HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  if (!blob) return nullptr;
  hb_face_t* face = font.index < hb_face_count(blob) ? hb_face_create(blob, font.index) : nullptr;
  hb_blob_destroy(blob);
  if (!face) return nullptr;
  if (hb_face_get_glyph_count(face) == 0) {
    hb_face_destroy(face);
    return nullptr;
  }
  auto d = std::make_shared<FaceData>();
  d->keep = font.data;
  d->face = face;
  d->upem = static_cast<float>(hb_face_get_upem(face));
  if (!(d->upem > 0)) d->upem = 1000;
  d->font = hb_font_create(face);
  hb_font_make_immutable(d->font);
  d->has_math = hb_ot_math_has_data(face);
  d->glyph_count = hb_face_get_glyph_count(face);
  d->bounds.resize(d->glyph_count);
  d->bounds_known.assign(d->glyph_count, 0);
  std::shared_ptr<const FaceData> found = d;
  std::lock_guard lock(g_mutex);
  auto& t = table();
  std::erase_if(t, [](const auto& kv) { return kv.second->keep.use_count() <= 1; });
  if (t.size() >= kMaxFaces) t.clear();
  auto [it, inserted] = t.try_emplace(key, found);
  if (!inserted) {
    if (it->second->keep == font.data) return it->second;
    it->second = found;
  }
  return found;
}

}  // namespace

MathFont::MathFont(const scene::FontData& font) : font_(font), face_(open(font)) {}

float MathFont::upem() const { return face_ ? face_->upem : 1000.0f; }
bool MathFont::has_math() const { return face_ && face_->has_math; }

std::uint16_t MathFont::glyph(char32_t c) const {
  if (!face_) return 0;
  hb_codepoint_t g = 0;
  if (!hb_font_get_nominal_glyph(face_->font, c, &g) || g > 0xFFFF) return 0;
  return static_cast<std::uint16_t>(g);
}

float MathFont::advance(std::uint16_t glyph, float size) const {
  if (!face_ || glyph >= face_->glyph_count) return 0;
  return static_cast<float>(hb_font_get_glyph_h_advance(face_->font, glyph)) * (size / face_->upem);
}

float MathFont::italic(std::uint16_t glyph, float size) const {
  if (!face_ || !face_->has_math) return 0;
  return static_cast<float>(hb_ot_math_get_glyph_italics_correction(face_->font, glyph)) *
         (size / face_->upem);
}

float MathFont::math_kern(std::uint16_t glyph, int corner, float height, float size) const {
  if (!face_ || !face_->has_math || corner < 0 || corner > 3) return 0;
  static constexpr hb_ot_math_kern_t kCorners[4] = {
      HB_OT_MATH_KERN_TOP_RIGHT, HB_OT_MATH_KERN_TOP_LEFT, HB_OT_MATH_KERN_BOTTOM_RIGHT,
      HB_OT_MATH_KERN_BOTTOM_LEFT};
  // The first correction height (scaled) above `height` picks
  // its kern value; above every height the last value. HarfBuzz's own lookup
  // treats a height equal to a correction height differently, so the entries
  // are read and walked here.
  hb_ot_math_kern_entry_t entries[32];
  unsigned count = 32;
  const unsigned total =
      hb_ot_math_get_glyph_kernings(face_->font, glyph, kCorners[corner], 0, &count, entries);
  if (total == 0 || count == 0) return 0;
  const float s = size / face_->upem;
  std::vector<hb_ot_math_kern_entry_t> more;
  const hb_ot_math_kern_entry_t* e = entries;
  if (total > count) {
    more.resize(total);
    count = total;
    hb_ot_math_get_glyph_kernings(face_->font, glyph, kCorners[corner], 0, &count, more.data());
    e = more.data();
  }
  // entries[i] = (correctionHeight[i], kern[i]) for i < n; the last one's height
  // is "infinite" and carries kern[n].
  for (unsigned i = 0; i + 1 < count; ++i)
    if (static_cast<float>(e[i].max_correction_height) * s > height)
      return static_cast<float>(e[i].kern_value) * s;
  return static_cast<float>(e[count - 1].kern_value) * s;
}

std::uint16_t MathFont::vertical_variant(std::uint16_t glyph, float size, float target) const {
  if (!face_ || !face_->has_math) return glyph;
  hb_ot_math_glyph_variant_t v[64];
  unsigned count = 64;
  const unsigned total =
      hb_ot_math_get_glyph_variants(face_->font, glyph, HB_DIRECTION_TTB, 0, &count, v);
  if (total == 0 || count == 0) return glyph;
  const float s = size / face_->upem;
  std::vector<hb_ot_math_glyph_variant_t> more;
  const hb_ot_math_glyph_variant_t* p = v;
  if (total > count) {
    more.resize(total);
    count = total;
    hb_ot_math_get_glyph_variants(face_->font, glyph, HB_DIRECTION_TTB, 0, &count, more.data());
    p = more.data();
  }
  for (unsigned i = 0; i < count; ++i)
    if (static_cast<float>(p[i].advance) * s >= target)
      return static_cast<std::uint16_t>(p[i].glyph);
  return static_cast<std::uint16_t>(p[count - 1].glyph);
}

MathFont::Bounds MathFont::bounds(std::uint16_t glyph) const {
  if (!face_ || glyph >= face_->glyph_count) return {};
  {
    std::lock_guard lock(face_->mutex);
    if (face_->bounds_known[glyph]) return face_->bounds[glyph];
  }
  hb_glyph_extents_t ext{};
  Bounds b;
  if (hb_font_get_glyph_extents(face_->font, glyph, &ext)) {
    const float x0 = static_cast<float>(ext.x_bearing);
    const float x1 = static_cast<float>(ext.x_bearing + ext.width);
    const float y1 = static_cast<float>(ext.y_bearing);
    const float y0 = static_cast<float>(ext.y_bearing + ext.height);
    b = {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
  }
  std::lock_guard lock(face_->mutex);
  face_->bounds[glyph] = b;
  face_->bounds_known[glyph] = 1;
  return b;
}

std::optional<float> MathFont::constant(int which) const {
  if (!face_ || !face_->has_math) return std::nullopt;
  return static_cast<float>(
      hb_ot_math_get_constant(face_->font, static_cast<hb_ot_math_constant_t>(which)));
}

}  // namespace trelvik::math
