// Text to positioned glyphs. HarfBuzz shapes with the face's default features
// and guessed script/direction; the pen arithmetic is single precision so that
// positions are reproducible bit for bit across backends. The common case (the
// face covers the text) costs one coverage pass and one shaping pass; only text
// with missing characters pays for the per-character fallback search.
//
// HarfBuzz's lookups search backwards for a mark's base and skip marks and
// default-ignorable characters glyph by glyph, so a long run of them costs time
// quadratic in its length (20,000 U+202E took 5 s; 32,000 Arabic marks 18 s),
// and at 65,536 marks on one base its GPOS attachment offsets overflow and it
// aborts the process. Text is therefore handed to the shaper in pieces that
// hold at most kMaxAttachingRun such characters in a row (see shape_text).
#include <algorithm>
#include <unordered_set>

#include "face_p.h"
#include "text.h"

namespace trelvik::text {

char32_t next_char(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int extra = 0;
  char32_t c = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0)
    extra = 1, c = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0)
    extra = 2, c = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0)
    extra = 3, c = b0 & 0x07, min = 0x10000;
  else {
    ++pos;
    return 0xFFFD;
  }
  if (pos + static_cast<std::size_t>(extra) >= s.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i <= extra; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + static_cast<std::size_t>(i)]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += static_cast<std::size_t>(extra) + 1;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_neutral(char32_t c) {
  if (c <= 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // controls, U+0009-000D, space
  switch (c) {
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// A shaping buffer that is destroyed on every exit path.
struct Buffer {
  hb_buffer_t* buf = hb_buffer_create();
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { hb_buffer_destroy(buf); }
};

float sum_advances(const scene::GlyphRun& run) {
  float total = 0;
  for (const auto& g : run.glyphs)
    total += g.advance;
  return total;
}

}  // namespace

namespace {

// Longest run of marks and format characters shaped in one piece. Real text
// stays far below it (Unicode's stream-safe format, UAX #15, needs at most 30
// non-starters in a row), so ordinary labels are shaped whole; pieces bound the
// shaper's work to kMaxAttachingRun steps per character.
constexpr std::size_t kMaxAttachingRun = 64;

// Characters that attach to what precedes them or are skipped over by the
// shaper's lookups: combining marks (Mn, Mc, Me) and format characters (Cf:
// bidi controls, joiners, soft hyphen, tags).
bool is_attaching(hb_unicode_funcs_t* funcs, char32_t c) {
  if (c < 0x00AD) return false;  // nothing below U+00AD is Mn, Mc, Me or Cf
  switch (hb_unicode_general_category(funcs, c)) {
    case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_FORMAT: return true;
    default: return false;
  }
}

// Byte offsets where the text is cut into shaping pieces: before the
// (kMaxAttachingRun + 1)-th, (2 kMaxAttachingRun + 1)-th ... character of every
// run of attaching characters. Empty for any text without such a run.
std::vector<std::size_t> piece_cuts(std::string_view text) {
  std::vector<std::size_t> cuts;
  hb_unicode_funcs_t* funcs = hb_unicode_funcs_get_default();
  std::size_t run = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    if (!is_attaching(funcs, next_char(text, pos))) {
      run = 0;
      continue;
    }
    if (run == kMaxAttachingRun) {
      cuts.push_back(at);
      run = 0;
    }
    ++run;
  }
  return cuts;
}

// Appends the buffer's glyphs to `run`, continuing the pen.
void append_glyphs(hb_buffer_t* buf, float s, scene::GlyphRun& run, float& pen_x, float& pen_y) {
  unsigned n = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, nullptr);
  const std::size_t first = run.glyphs.size();
  run.glyphs.resize(first + n);
  for (unsigned i = 0; i < n; ++i) {
    scene::PositionedGlyph& g = run.glyphs[first + i];
    const float x_off = static_cast<float>(pos[i].x_offset) * s;
    const float y_off = static_cast<float>(pos[i].y_offset) * s;
    g.x = pen_x + x_off;
    g.y = -(pen_y + y_off);
    g.advance = static_cast<float>(pos[i].x_advance) * s;
    g.cluster = info[i].cluster;
    g.glyph_id = static_cast<std::uint16_t>(info[i].codepoint);
    pen_x += static_cast<float>(pos[i].x_advance) * s;
    pen_y += static_cast<float>(pos[i].y_advance) * s;
  }
}

}  // namespace

base::Result<scene::GlyphRun> shape_text(const scene::FontData& font, std::string_view text,
                                         float size) {
  const auto face = open_face(font);
  if (!face) return base::fail("invalid font data");
  scene::GlyphRun run;
  run.text.assign(text);
  run.font = font;
  run.size = size;
  if (text.empty()) return run;
  if (text.size() > static_cast<std::size_t>(INT32_MAX) / 4)
    return base::fail("text too long to shape");
  const int len = static_cast<int>(text.size());
  Buffer holder;
  hb_buffer_t* buf = holder.buf;
  hb_buffer_add_utf8(buf, text.data(), len, 0, len);
  hb_buffer_guess_segment_properties(buf);
  const float s = size / static_cast<float>(face->upem);
  float pen_x = 0, pen_y = 0;
  const std::vector<std::size_t> cuts = piece_cuts(text);
  if (cuts.empty()) {
    hb_shape(face->font, buf, nullptr, 0);
    if (!hb_buffer_allocation_successful(buf)) throw std::bad_alloc();
    append_glyphs(buf, s, run, pen_x, pen_y);
    return run;
  }
  // Every piece is shaped with the script and direction guessed from the whole
  // text and sees its neighbours as context (for joining), so it shapes as the
  // whole text would except that marks after a cut attach to no base: they are
  // drawn at the pen where their piece starts. Clusters stay byte offsets into
  // `text`. Pieces of right-to-left text come out in visual order, last first.
  hb_segment_properties_t props;
  hb_buffer_get_segment_properties(buf, &props);
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  std::size_t begin = 0;
  for (std::size_t cut : cuts) {
    pieces.emplace_back(begin, cut);
    begin = cut;
  }
  pieces.emplace_back(begin, text.size());
  if (HB_DIRECTION_IS_BACKWARD(props.direction)) std::reverse(pieces.begin(), pieces.end());
  for (const auto& [b, e] : pieces) {
    hb_buffer_clear_contents(buf);
    hb_buffer_add_utf8(buf, text.data(), len, static_cast<unsigned>(b), static_cast<int>(e - b));
    hb_buffer_set_segment_properties(buf, &props);
    hb_shape(face->font, buf, nullptr, 0);
    if (!hb_buffer_allocation_successful(buf)) throw std::bad_alloc();
    // The buffer numbers clusters from the start of the whole text.
    append_glyphs(buf, s, run, pen_x, pen_y);
  }
  return run;
}

bool face_covers(const scene::FontData& font, char32_t c) {
  const auto face = open_face(font);
  return face && face->covers(c);
}

std::vector<char32_t> missing_glyphs(const base::SharedBytes& data, std::uint32_t index,
                                     std::string_view text) {
  const auto face = open_face(scene::FontData{data, index});
  std::vector<char32_t> out;
  std::unordered_set<char32_t> seen;  // a text may hold a million distinct characters
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_char(text, pos);
    if (is_neutral(c) || (face && face->covers(c))) continue;
    if (seen.insert(c).second) out.push_back(c);
  }
  return out;
}

base::Result<std::vector<scene::GlyphRun>> shape_with_fallback(
    const scene::FontData& primary, const std::vector<scene::FontData>& fallbacks,
    std::string_view text, float size) {
  std::vector<scene::GlyphRun> runs;
  auto single = [&]() -> base::Result<std::vector<scene::GlyphRun>> {
    auto run = shape_text(primary, text, size);
    if (!run) return std::unexpected(run.error());
    runs.clear();
    runs.push_back(std::move(*run));
    return std::move(runs);
  };
  if (text.empty() || missing_glyphs(primary.data, primary.index, text).empty()) return single();

  const auto primary_face = open_face(primary);
  std::vector<std::shared_ptr<const OpenFace>> fallback_open(fallbacks.size());
  std::vector<bool> fallback_tried(fallbacks.size(), false);
  auto face_number = [&](char32_t c) -> std::size_t {
    if (primary_face && primary_face->covers(c)) return 0;
    for (std::size_t k = 0; k < fallbacks.size(); ++k) {
      if (!fallback_tried[k]) {
        fallback_open[k] = open_face(fallbacks[k]);
        fallback_tried[k] = true;
      }
      if (fallback_open[k] && fallback_open[k]->covers(c)) return k + 1;
    }
    return 0;
  };

  struct Stretch {
    std::size_t begin, end, face;
  };
  std::vector<Stretch> stretches;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t begin = pos;
    const char32_t c = next_char(text, pos);
    std::size_t number;
    if (is_neutral(c))
      number = stretches.empty() ? 0 : stretches.back().face;
    else
      number = face_number(c);
    if (!stretches.empty() && stretches.back().face == number)
      stretches.back().end = pos;
    else
      stretches.push_back({begin, pos, number});
  }

  float pen_x = 0;
  for (const Stretch& st : stretches) {
    const scene::FontData& face = st.face == 0 ? primary : fallbacks[st.face - 1];
    auto run = shape_text(face, text.substr(st.begin, st.end - st.begin), size);
    if (!run) return std::unexpected(run.error());
    for (auto& g : run->glyphs)
      g.x += pen_x;
    pen_x += sum_advances(*run);
    runs.push_back(std::move(*run));
  }
  if (runs.empty()) return single();
  return runs;
}

}  // namespace trelvik::text
