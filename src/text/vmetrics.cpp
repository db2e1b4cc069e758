// Vertical metrics and decoration placement, read from the raw head, hhea, OS/2
// and post tables (the selection rule between typo, hhea and win values is ours,
// see font_vmetrics). Values are cached per font buffer: the cache holds a handle
// to the buffer so its address cannot be reused while the entry exists, and it is
// emptied whole when a 65th buffer arrives, which bounds it without bookkeeping.
#include <map>
#include <mutex>

#include "face_p.h"
#include "text.h"

namespace trelvik::text {

namespace {

constexpr std::size_t kCacheLimit = 64;

// A raw table; reads beyond its end give 0, as for fields a short table lacks.
class Table {
 public:
  Table(hb_face_t* face, hb_tag_t tag) : blob_(hb_face_reference_table(face, tag)) {
    unsigned len = 0;
    data_ = reinterpret_cast<const std::uint8_t*>(hb_blob_get_data(blob_, &len));
    size_ = data_ ? len : 0;
  }
  ~Table() { hb_blob_destroy(blob_); }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  bool present() const { return size_ > 0; }
  std::uint16_t u16(std::size_t at) const {
    return at + 2 <= size_ ? static_cast<std::uint16_t>((data_[at] << 8) | data_[at + 1]) : 0;
  }
  std::int16_t i16(std::size_t at) const { return static_cast<std::int16_t>(u16(at)); }

 private:
  hb_blob_t* blob_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

RawVMetrics read_raw(const OpenFace& face) {
  RawVMetrics m;
  const Table hhea(face.face, HB_TAG('h', 'h', 'e', 'a'));
  const Table os2(face.face, HB_TAG('O', 'S', '/', '2'));
  const Table post(face.face, HB_TAG('p', 'o', 's', 't'));
  const float upem = static_cast<float>(face.upem);
  m.units_per_em = upem;

  const bool has_os2 = os2.present();
  const bool use_typo = has_os2 && os2.u16(0) >= 4 && (os2.u16(62) & 0x80) != 0;
  const float typo_asc = os2.i16(68), typo_desc = os2.i16(70), typo_gap = os2.i16(72);
  const float win_asc = os2.u16(74), win_desc = os2.u16(76);
  const float hhea_asc = hhea.i16(4), hhea_desc = hhea.i16(6), hhea_gap = hhea.i16(8);
  if (use_typo) {
    m.ascender = typo_asc;
    m.descender = typo_desc;
    m.line_gap = typo_gap;
  } else {
    m.ascender = hhea_asc;
    if (hhea_asc == 0 && has_os2) m.ascender = typo_asc != 0 ? typo_asc : win_asc;
    m.descender = hhea_desc;
    if (hhea_desc == 0 && has_os2) m.descender = typo_desc != 0 ? typo_desc : -win_desc;
    m.line_gap = hhea_gap;
    if ((hhea_asc == 0 || hhea_desc == 0) && has_os2)
      m.line_gap = (typo_asc != 0 || typo_desc != 0) ? typo_gap : 0.0f;
  }
  if (post.present()) {
    m.underline_position = post.i16(8);
    m.underline_thickness = post.i16(10);
  } else {
    m.underline_position = -0.1f * upem;
    m.underline_thickness = 0.05f * upem;
  }
  if (has_os2) {
    m.strikeout_position = os2.i16(28);
    m.strikeout_thickness = os2.i16(26);
  } else {
    m.strikeout_position = 0.25f * upem;
    m.strikeout_thickness = 0.05f * upem;
  }
  return m;
}

struct Entry {
  base::SharedBytes keep;
  RawVMetrics raw;
};

std::mutex g_mutex;
std::map<const void*, Entry>& cache() {
  static auto* c = new std::map<const void*, Entry>();
  return *c;
}

}  // namespace

base::Result<VMetrics> font_vmetrics(const scene::FontData& font, float size) {
  std::lock_guard lock(g_mutex);
  auto& c = cache();
  const void* key = font.data.get();
  auto it = c.find(key);
  if (it == c.end()) {
    if (c.size() >= kCacheLimit) c.clear();
    const auto face = open_face(font);
    if (!face) return base::fail("invalid font data");
    it = c.emplace(key, Entry{font.data, read_raw(*face)}).first;
  }
  const RawVMetrics& r = it->second.raw;
  const float s = size / r.units_per_em;
  VMetrics v;
  v.ascent = r.ascender * s;
  v.descent = -r.descender * s;
  v.line_gap = r.line_gap * s;
  v.underline_offset = -r.underline_position * s;
  v.underline_thickness = r.underline_thickness * s;
  v.strikeout_offset = -r.strikeout_position * s;
  v.strikeout_thickness = r.strikeout_thickness * s;
  return v;
}

std::size_t vmetrics_cache_size() {
  std::lock_guard lock(g_mutex);
  return cache().size();
}

}  // namespace trelvik::text
