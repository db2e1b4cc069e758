// Fonts for the PDF writer: reading a face, declaring widths, the ToUnicode map
// and the hb-subset call. Subsetting keeps glyph ids (HB_SUBSET_FLAGS_RETAIN_GIDS),
// so the glyph ids the shaper produced are the CIDs of the content stream, and
// drops what a PDF reader never consults: hinting and the layout and MATH
// tables (shaping is done; the math faces' MATH table alone is tens of KB).
#include "font_p.h"

#include <hb-ot.h>
#include <hb-subset.h>

#include <algorithm>
#include <cmath>

#include "text.h"
#include "writer_p.h"

namespace trelvik::pdf {

namespace {

// A table's bytes (empty when absent). The blob is a view into the font data,
// which the Font keeps alive.
std::string_view table(hb_face_t* face, hb_tag_t tag) {
  hb_blob_t* blob = hb_face_reference_table(face, tag);
  unsigned len = 0;
  const char* data = hb_blob_get_data(blob, &len);
  std::string_view out = data ? std::string_view(data, len) : std::string_view();
  hb_blob_destroy(blob);
  return out;
}

int s16(std::string_view t, std::size_t off) {
  if (off + 2 > t.size()) return 0;
  return static_cast<std::int16_t>((static_cast<unsigned char>(t[off]) << 8) |
                                   static_cast<unsigned char>(t[off + 1]));
}

std::uint32_t u32(std::string_view t, std::size_t off) {
  if (off + 4 > t.size()) return 0;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i)
    v = (v << 8) | static_cast<unsigned char>(t[off + i]);
  return v;
}

}  // namespace

std::unique_ptr<Font> Font::load(const base::SharedBytes& data, std::uint32_t index) {
  if (!data || data->empty() || data->size() > 0xFFFFFFFFu) return nullptr;
  std::unique_ptr<Font> f(new Font());
  f->data_ = data;
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(data->data()),
                                   static_cast<unsigned>(data->size()), HB_MEMORY_MODE_READONLY,
                                   nullptr, nullptr);
  f->face_ = hb_face_create(blob, index);
  hb_blob_destroy(blob);
  f->glyph_count_ = hb_face_get_glyph_count(f->face_);
  if (f->glyph_count_ == 0 || f->glyph_count_ > 65536) return nullptr;
  if (table(f->face_, HB_TAG('h', 'e', 'a', 'd')).size() < 54) return nullptr;
  f->upem_ = hb_face_get_upem(f->face_);
  if (f->upem_ == 0) return nullptr;
  const bool glyf = !table(f->face_, HB_TAG('g', 'l', 'y', 'f')).empty() &&
                    !table(f->face_, HB_TAG('l', 'o', 'c', 'a')).empty();
  f->cff_ = !glyf && !table(f->face_, HB_TAG('C', 'F', 'F', ' ')).empty();
  if (!glyf && !f->cff_) return nullptr;
  f->font_ = hb_font_create(f->face_);
  hb_font_set_scale(f->font_, static_cast<int>(f->upem_), static_cast<int>(f->upem_));
  f->widths_.assign(f->glyph_count_, -1);
  f->used_.assign(f->glyph_count_, 0);
  f->unicode_.resize(f->glyph_count_);
  return f;
}

Font::~Font() {
  if (font_) hb_font_destroy(font_);
  if (face_) hb_face_destroy(face_);
}

bool Font::map_unicode(std::uint16_t gid, std::string_view text) {
  if (gid >= glyph_count_) return false;
  auto& slot = unicode_[gid];
  if (!slot) slot = std::string(text);
  return *slot == text;
}

void Font::use_glyph(std::uint16_t gid) {
  if (gid < glyph_count_) used_[gid] = 1;
}

double Font::width_of(std::uint16_t gid) {
  if (gid >= glyph_count_) return 0;
  std::int32_t& w = widths_[gid];
  if (w < 0) {
    const double adv = hb_font_get_glyph_h_advance(font_, gid);
    w = static_cast<std::int32_t>(std::clamp(std::round(adv * 1000.0 / upem_), 0.0, 1e9));
  }
  return w;
}

base::Result<Font::Embedding> Font::embed() const {
  Embedding e;
  e.cff = cff_;

  hb_subset_input_t* input = hb_subset_input_create_or_fail();
  if (!input) return base::fail("font subsetting failed: out of memory");
  hb_set_t* glyphs = hb_subset_input_glyph_set(input);
  hb_set_add(glyphs, 0);
  for (unsigned g = 0; g < glyph_count_; ++g)
    if (used_[g]) hb_set_add(glyphs, g);
  hb_subset_input_set_flags(input, HB_SUBSET_FLAGS_RETAIN_GIDS | HB_SUBSET_FLAGS_NO_HINTING |
                                       HB_SUBSET_FLAGS_NOTDEF_OUTLINE);
  hb_set_t* drop = hb_subset_input_set(input, HB_SUBSET_SETS_DROP_TABLE_TAG);
  for (hb_tag_t t :
       {HB_TAG('G', 'S', 'U', 'B'), HB_TAG('G', 'P', 'O', 'S'), HB_TAG('G', 'D', 'E', 'F'),
        HB_TAG('B', 'A', 'S', 'E'), HB_TAG('J', 'S', 'T', 'F'), HB_TAG('M', 'A', 'T', 'H'),
        HB_TAG('k', 'e', 'r', 'n'), HB_TAG('D', 'S', 'I', 'G'), HB_TAG('h', 'd', 'm', 'x'),
        HB_TAG('L', 'T', 'S', 'H'), HB_TAG('V', 'D', 'M', 'X'), HB_TAG('g', 'a', 's', 'p')})
    hb_set_add(drop, t);
  hb_face_t* sub = hb_subset_or_fail(face_, input);
  hb_subset_input_destroy(input);
  if (!sub) return base::fail("font subsetting failed");
  hb_blob_t* blob = hb_face_reference_blob(sub);
  unsigned len = 0;
  const char* bytes = hb_blob_get_data(blob, &len);
  if (bytes && len) e.program.assign(bytes, bytes + len);
  hb_blob_destroy(blob);
  hb_face_destroy(sub);
  if (e.program.empty()) return base::fail("font subsetting failed");

  // PostScript name from the name table, reduced to the characters a PDF name
  // may hold without escapes.
  char ps[128] = {0};
  unsigned ps_len = sizeof ps;
  hb_ot_name_get_utf8(face_, HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, &ps_len, ps);
  std::string name;
  for (const char* p = ps; *p && name.size() < 56; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c > 32 && c < 127 && !std::string_view("()<>[]{}/%#").contains(static_cast<char>(c)))
      name += static_cast<char>(c);
  }
  if (name.empty()) name = "Font";
  // The subset tag (PDF 1.7, 9.6.4): six capitals, here derived from the subset's
  // bytes so the same document always gets the same tag.
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : e.program)
    h = (h ^ b) * 1099511628211ull;
  std::string tag;
  for (int i = 0; i < 6; ++i, h /= 26)
    tag += static_cast<char>('A' + h % 26);
  e.base_font = tag + "+" + name;

  const double k = 1000.0 / upem_;
  const std::string_view head = table(face_, HB_TAG('h', 'e', 'a', 'd'));
  const std::string_view hhea = table(face_, HB_TAG('h', 'h', 'e', 'a'));
  const std::string_view post = table(face_, HB_TAG('p', 'o', 's', 't'));
  const std::string_view os2 = table(face_, HB_TAG('O', 'S', '/', '2'));
  const double italic = static_cast<std::int32_t>(u32(post, 4)) / 65536.0;
  const int ascent = s16(hhea, 4), descent = s16(hhea, 6);
  const int cap = os2.size() >= 90 && s16(os2, 0) >= 2 ? s16(os2, 88) : ascent;
  const bool fixed = u32(post, 12) != 0;
  // Symbolic: the glyphs are reached through CIDs, not a standard encoding.
  int flags = 4;
  if (fixed) flags |= 1;
  if (italic != 0) flags |= 64;
  std::string& d = e.descriptor;
  d = "/Flags " + std::to_string(flags) + " /FontBBox [";
  for (int i = 0; i < 4; ++i) {
    if (i) d += ' ';
    append_number(d, s16(head, 36 + 2 * static_cast<std::size_t>(i)) * k, 0);
  }
  d += "] /ItalicAngle ";
  append_number(d, italic, 2);
  d += " /Ascent ";
  append_number(d, ascent * k, 0);
  d += " /Descent ";
  append_number(d, descent * k, 0);
  d += " /CapHeight ";
  append_number(d, cap * k, 0);
  d += " /StemV 80";

  // /W: runs of consecutive used glyphs, "first [w1 w2 ...]".
  std::string& w = e.widths;
  w = "[";
  for (unsigned g = 0; g < glyph_count_;) {
    if (!used_[g]) {
      ++g;
      continue;
    }
    w += std::to_string(g) + " [";
    bool first = true;
    for (; g < glyph_count_ && used_[g]; ++g) {
      if (!first) w += ' ';
      first = false;
      w += std::to_string(widths_[g] < 0 ? 0 : widths_[g]);
    }
    w += "] ";
  }
  if (w.size() > 1) w.pop_back();
  w += ']';

  // ToUnicode (PDF 1.7, 9.10.3): one bfchar entry per used glyph that stands
  // for text, at most 100 per block as the CMap syntax requires.
  std::vector<std::pair<unsigned, const std::string*>> map;
  for (unsigned g = 0; g < glyph_count_; ++g)
    if (used_[g] && unicode_[g]) map.emplace_back(g, &*unicode_[g]);
  std::string& u = e.to_unicode;
  u = "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  static const char* hex = "0123456789ABCDEF";
  for (std::size_t i = 0; i < map.size(); i += 100) {
    const std::size_t n = std::min<std::size_t>(100, map.size() - i);
    u += std::to_string(n) + " beginbfchar\n";
    for (std::size_t j = i; j < i + n; ++j) {
      const unsigned g = map[j].first;
      u += '<';
      for (int s = 12; s >= 0; s -= 4)
        u += hex[(g >> s) & 0xF];
      u += "> ";
      // text_string's UTF-16BE without its byte-order mark; a destination holds
      // at most 256 code units.
      std::string t = text_string(*map[j].second);
      std::string units = t.substr(5, t.size() - 6);
      if (units.size() > 1024) {
        units.resize(1024);
        if (units[1020] == 'D' && units[1021] >= '8' && units[1021] <= 'B') units.resize(1020);
      }
      u += '<' + units + ">\n";
    }
    u += "endbfchar\n";
  }
  u += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  return e;
}

}  // namespace trelvik::pdf
