// The table of opened faces and the character-map coverage rule. Reopening the
// face per call measured 2.0 against 1.3 us per short label in measure_text and
// 20% more CPU for 2,000 labels drawn at 200 dpi, so faces are kept per buffer. The table holds a
// counted handle to each buffer, which keeps its address from being reused; entries that nobody
// else holds any more are dropped whenever a new face is opened, and the table never grows past
// kMaxFaces. cmap subtables are read through bounds checks.
#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "face_p.h"

namespace trelvik::text {

namespace {

constexpr std::size_t kMaxFaces = 32;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// Unicode subtables: platform 0 (any encoding), 3/1, and 3/10 in format 12 or 13.
std::vector<CmapSubtable> read_cmap(hb_face_t* face) {
  std::vector<CmapSubtable> out;
  hb_blob_t* blob = hb_face_reference_table(face, HB_TAG('c', 'm', 'a', 'p'));
  unsigned len = 0;
  const auto* base = reinterpret_cast<const std::uint8_t*>(hb_blob_get_data(blob, &len));
  // The table blob is a view into the font bytes, which outlive the face.
  hb_blob_destroy(blob);
  if (!base || len < 4) return out;
  const std::size_t count = be16(base + 2);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t rec = 4 + i * 8;
    if (rec + 8 > len) break;
    const std::uint16_t platform = be16(base + rec);
    const std::uint16_t encoding = be16(base + rec + 2);
    const std::uint32_t offset = be32(base + rec + 4);
    if (offset + 2ull > len) continue;
    const std::uint16_t format = be16(base + offset);
    const bool ok = platform == 0 || (platform == 3 && encoding == 1) ||
                    (platform == 3 && encoding == 10 && (format == 12 || format == 13));
    if (ok) out.push_back({format, base + offset, len - offset});
  }
  return out;
}

bool subtable_maps(const CmapSubtable& t, char32_t c) {
  const std::uint8_t* p = t.data;
  const std::size_t n = t.size;
  switch (t.format) {
    case 0: return n >= 6 + 256 && c < 256;
    case 2: {
      if (c > 0xFFFF || n < 6 + 512) return false;
      const unsigned hi = c >> 8, lo = c & 0xFF;
      const std::size_t key = be16(p + 6 + (c < 256 ? 0 : hi) * 2) / 8;
      if (c < 256 && key != 0) return false;  // the byte starts a two-byte code
      if (c >= 256 && key == 0) return false;
      const std::size_t sub = 6 + 512 + key * 8;
      if (sub + 8 > n) return false;
      const unsigned byte = c < 256 ? c : lo;
      const unsigned first = be16(p + sub), entries = be16(p + sub + 2);
      return byte >= first && byte < first + entries;
    }
    case 4: {
      if (c > 0xFFFF || n < 14) return false;
      const std::size_t segs = be16(p + 6) / 2;
      const std::size_t ends = 14, starts = 14 + segs * 2 + 2;
      if (starts + segs * 2 > n) return false;
      std::size_t lo = 0, hi = segs;  // first segment whose end >= c
      while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (be16(p + ends + mid * 2) < c)
          lo = mid + 1;
        else
          hi = mid;
      }
      return lo < segs && be16(p + starts + lo * 2) <= c;
    }
    case 6: {
      if (c > 0xFFFF || n < 10) return false;
      const std::uint32_t first = be16(p + 6), entries = be16(p + 8);
      return c >= first && c < first + entries;
    }
    case 10: {
      if (n < 20) return false;
      const std::uint64_t first = be32(p + 12), entries = be32(p + 16);
      return c >= first && c < first + entries;
    }
    case 12:
    case 13: {
      if (n < 16) return false;
      const std::size_t groups = std::min<std::size_t>(be32(p + 12), (n - 16) / 12);
      std::size_t lo = 0, hi = groups;  // first group whose end >= c
      while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (be32(p + 16 + mid * 12 + 4) < c)
          lo = mid + 1;
        else
          hi = mid;
      }
      return lo < groups && be32(p + 16 + lo * 12) <= c;
    }
    default: return false;
  }
}

EmBox read_em_box(hb_face_t* face, unsigned upem) {
  EmBox box{0, 0, 1, 1};  // the em square
  hb_blob_t* blob = hb_face_reference_table(face, HB_TAG('h', 'e', 'a', 'd'));
  unsigned len = 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(hb_blob_get_data(blob, &len));
  if (p && len >= 44 && upem > 0) {
    auto at = [&](std::size_t o) {
      return static_cast<float>(static_cast<std::int16_t>(be16(p + o))) / static_cast<float>(upem);
    };
    box.x0 = std::min(box.x0, at(36));
    box.y0 = std::min(box.y0, at(38));
    box.x1 = std::max(box.x1, at(40));
    box.y1 = std::max(box.y1, at(42));
  }
  hb_blob_destroy(blob);
  box.x0 -= 0.5f, box.y0 -= 0.5f, box.x1 += 0.5f, box.y1 += 0.5f;
  return box;
}

hb_face_t* make_face(const std::vector<std::uint8_t>& bytes, std::uint32_t index) {
  if (bytes.empty() || bytes.size() > 0xFFFFFFFFu) return nullptr;
  hb_blob_t* blob = hb_blob_create_or_fail(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<unsigned>(bytes.size()),
                                           HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  if (!blob) return nullptr;
  const bool in_range = index < hb_face_count(blob);
  hb_face_t* face = in_range ? hb_face_create(blob, index) : nullptr;
  hb_blob_destroy(blob);
  if (face && hb_face_get_glyph_count(face) == 0) {
    hb_face_destroy(face);
    face = nullptr;
  }
  return face;
}

struct Key {
  const void* data;
  std::uint32_t index;
  auto operator<=>(const Key&) const = default;
};

std::mutex g_mutex;
std::map<Key, std::shared_ptr<const OpenFace>>& table() {
  static auto* t = new std::map<Key, std::shared_ptr<const OpenFace>>();
  return *t;
}

}  // namespace

OpenFace::~OpenFace() {
  if (font) hb_font_destroy(font);
  if (face) hb_face_destroy(face);
}

bool OpenFace::covers(char32_t c) const {
  for (const CmapSubtable& t : cmap)
    if (subtable_maps(t, c)) return true;
  return false;
}

bool is_usable_font(const std::vector<std::uint8_t>& bytes, std::uint32_t index) {
  hb_face_t* face = make_face(bytes, index);
  if (!face) return false;
  hb_face_destroy(face);
  return true;
}

std::shared_ptr<const OpenFace> open_face(const scene::FontData& font) {
  if (!font.data) return nullptr;
  const Key key{font.data.get(), font.index};
  // Render threads draw glyph after glyph from one face: remember the last one.
  thread_local Key last_key{nullptr, 0};
  thread_local std::shared_ptr<const OpenFace> last;
  if (last && last_key == key && last->keep == font.data) return last;

  std::shared_ptr<const OpenFace> found;
  {
    std::lock_guard lock(g_mutex);
    auto& t = table();
    auto it = t.find(key);
    if (it != t.end() && it->second->keep == font.data) found = it->second;
  }
  if (!found) {
    hb_face_t* face = make_face(*font.data, font.index);
    if (!face) return nullptr;
    auto opened = std::make_shared<OpenFace>();
    opened->keep = font.data;
    opened->face = face;
    opened->upem = hb_face_get_upem(face);
    opened->font = hb_font_create(face);
    hb_font_make_immutable(opened->font);
    opened->cmap = read_cmap(face);
    opened->em_box = read_em_box(face, opened->upem);
    found = opened;
    std::lock_guard lock(g_mutex);
    auto& t = table();
    std::erase_if(t, [](const auto& kv) { return kv.second->keep.use_count() <= 1; });
    if (t.size() >= kMaxFaces) t.clear();
    auto [it, inserted] = t.try_emplace(key, found);
    if (!inserted) {
      if (it->second->keep == font.data)
        found = it->second;  // another thread won
      else
        it->second = found;
    }
  }
  last_key = key;
  last = found;
  return found;
}

}  // namespace trelvik::text
