// Math internals Python cannot see: segment splitting with escapes, the
// command table's order and contents, the alphabet mapping with its exception
// tables, and the MATH-table reads (math kerning at and beyond the correction
// heights, vertical variants beyond the largest one).
#include <gtest/gtest.h>

#include <hb-ot.h>
#include <hb.h>

#include "math.h"
#include "text.h"

using namespace trelvik;
using math::AlphabetStyle;
using math::Segment;

namespace {

// Each unescaped $ switches between text and math, and the output always starts with a text
// segment, even an empty one. A $ with no partner still opens a trailing math segment ("a$b"). A
// backslash before $ yields a literal $, and a backslash at the very end is kept as it is.
TEST(MathSegments, SplitAndEscapes) {
  struct Case {
    const char* in;
    std::vector<Segment> out;
  } cases[] = {
      {"a$b$c", {{false, "a"}, {true, "b"}, {false, "c"}}},
      {"$x$", {{false, ""}, {true, "x"}, {false, ""}}},
      {"Area $\\pi r^2$ m", {{false, "Area "}, {true, "\\pi r^2"}, {false, " m"}}},
      {"cost: \\$5", {{false, "cost: $5"}}},
      {"$a\\$b$", {{false, ""}, {true, "a$b"}, {false, ""}}},
      {"a$b", {{false, "a"}, {true, "b"}}},
      {"\\\\$x$", {{false, "\\$x"}, {true, ""}}},  // the second backslash escapes the $
      {"x\\", {{false, "x\\"}}},
      {"", {{false, ""}}},
      {"$$", {{false, ""}, {true, ""}, {false, ""}}},
  };
  // The input string is streamed with each failure so the failing case can be found.
  for (const auto& c : cases)
    EXPECT_EQ(math::split_segments(c.in), c.out) << c.in;
}

// Strict less-than between neighbours proves the names are sorted and that none repeats.
TEST(MathCommands, TableIsSortedAndComplete) {
  const std::size_t n = math::command_count();
  ASSERT_GT(n, 250u);
  for (std::size_t i = 1; i < n; ++i)
    EXPECT_LT(math::command_at(i - 1).name, math::command_at(i).name);
  // find_command must return the address of the table entry itself, not an equal copy, so pointer
  // equality is checked for every entry.
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_EQ(math::find_command(math::command_at(i).name), &math::command_at(i));
  // The probes cover one command per atom class and each command kind. value holds a code point
  // for Symbol and BigOp entries and 0 for OpName and Binom.
  struct Probe {
    const char* name;
    math::CommandKind kind;
    math::AtomClass cls;
    std::uint32_t value;
  } probes[] = {
      {"alpha", math::CommandKind::Symbol, math::AtomClass::Ord, 0x03B1},
      {"le", math::CommandKind::Symbol, math::AtomClass::Rel, 0x2264},
      {"cdot", math::CommandKind::Symbol, math::AtomClass::Bin, 0x22C5},
      {"langle", math::CommandKind::Symbol, math::AtomClass::Open, 0x27E8},
      {"ldots", math::CommandKind::Symbol, math::AtomClass::Punct, 0x2026},
      {"cdots", math::CommandKind::Symbol, math::AtomClass::Inner, 0x22EF},
      {"iiint", math::CommandKind::BigOp, math::AtomClass::Op, 0x222D},
      {"limsup", math::CommandKind::OpName, math::AtomClass::Op, 0},
      {"binom", math::CommandKind::Binom, math::AtomClass::Inner, 0},
  };
  for (const auto& p : probes) {
    const auto* e = math::find_command(p.name);
    ASSERT_NE(e, nullptr) << p.name;
    EXPECT_EQ(e->kind, p.kind) << p.name;
    EXPECT_EQ(e->cls, p.cls) << p.name;
    EXPECT_EQ(e->value, p.value) << p.name;
  }
  // Lookup is exact and case-sensitive: a prefix ("alph"), an extension ("alphaa"), a capitalised
  // name, the empty string and a lone backslash all miss.
  for (const char* unknown : {"", "Alpha", "sfrac", "{", "\\", "alphaa", "alph"})
    EXPECT_EQ(math::find_command(unknown), nullptr) << unknown;
}

// Default style italicises Latin letters and lowercase Greek but leaves digits and uppercase Greek
// upright. Letters such as h, R, B, o and Z land on their exception code points instead of the
// regular run, bold leaves Greek alpha unchanged, and '+' passes through.
TEST(MathAlphabets, StyledChars) {
  struct Case {
    char32_t in;
    AlphabetStyle st;
    char32_t out;
  } cases[] = {
      {U'x', AlphabetStyle::Default, 0x1D465},
      {U'h', AlphabetStyle::Italic, 0x210E},
      {U'2', AlphabetStyle::Default, U'2'},
      {0x03B1, AlphabetStyle::Default, 0x1D6FC},
      {0x0393, AlphabetStyle::Default, 0x0393},
      {U'x', AlphabetStyle::Roman, U'x'},
      {U'1', AlphabetStyle::Bold, 0x1D7CF},
      {0x03B1, AlphabetStyle::Bold, 0x03B1},
      {U'A', AlphabetStyle::BoldItalic, 0x1D468},
      {U'R', AlphabetStyle::DoubleStruck, 0x211D},
      {U'x', AlphabetStyle::DoubleStruck, 0x1D569},
      {U'0', AlphabetStyle::DoubleStruck, 0x1D7D8},
      {U'B', AlphabetStyle::Script, 0x212C},
      {U'o', AlphabetStyle::Script, 0x2134},
      {U'A', AlphabetStyle::Script, 0x1D49C},
      {U'Z', AlphabetStyle::Fraktur, 0x2128},
      {U'a', AlphabetStyle::Fraktur, 0x1D51E},
      {U'9', AlphabetStyle::SansSerif, 0x1D7EB},
      {U'b', AlphabetStyle::SansSerifBold, 0x1D5EF},
      {U'z', AlphabetStyle::Monospace, 0x1D6A3},
      {U'+', AlphabetStyle::Bold, U'+'},
  };
  for (const auto& c : cases)
    EXPECT_EQ(math::styled_char(c.in, c.st), c.out)
        << std::hex << static_cast<unsigned>(c.in) << " style " << static_cast<int>(c.st);
}

// Copies the embedded font's bytes into a shared buffer and pairs it with face index 0.
scene::FontData embedded(text::EmbeddedFont f) {
  const auto b = text::embedded_bytes(f);
  return {base::make_shared_bytes(std::vector<std::uint8_t>(b.begin(), b.end())), 0};
}

// Math kern entries of a glyph straight from HarfBuzz, to pick a glyph and
// corner that has several correction heights.
struct KernProbe {
  std::uint16_t glyph = 0;
  // Index into the corners array in find_kern (0 to 3), not a HarfBuzz enum value.
  int corner = 0;
  std::vector<hb_ot_math_kern_entry_t> entries;
};

KernProbe find_kern(const scene::FontData& font) {
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(font.data->data()),
                                   static_cast<unsigned>(font.data->size()),
                                   HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, 0);
  hb_font_t* hf = hb_font_create(face);
  KernProbe best;
  const hb_ot_math_kern_t corners[4] = {HB_OT_MATH_KERN_TOP_RIGHT, HB_OT_MATH_KERN_TOP_LEFT,
                                        HB_OT_MATH_KERN_BOTTOM_RIGHT, HB_OT_MATH_KERN_BOTTOM_LEFT};
  // Glyph 0 is skipped. Once a probe is found, the size check ends the glyph scan.
  for (unsigned g = 1; g < hb_face_get_glyph_count(face) && best.entries.size() < 3; ++g)
    for (int c = 0; c < 4; ++c) {
      unsigned count = 0;
      // With a zero count and a null buffer the call only reports how many entries exist.
      const unsigned total = hb_ot_math_get_glyph_kernings(hf, g, corners[c], 0, &count, nullptr);
      if (total >= 3) {
        best.glyph = static_cast<std::uint16_t>(g);
        best.corner = c;
        best.entries.resize(total);
        count = total;
        hb_ot_math_get_glyph_kernings(hf, g, corners[c], 0, &count, best.entries.data());
        // This break leaves only the corner loop; the outer condition stops the glyph scan.
        break;
      }
    }
  hb_font_destroy(hf);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
  return best;
}

TEST(MathFont, KerningPicksTheFirstHeightAbove) {
  const auto stix = embedded(text::EmbeddedFont::StixMath);
  const math::MathFont font(stix);
  ASSERT_TRUE(font.ok());
  ASSERT_TRUE(font.has_math());
  const KernProbe p = find_kern(stix);
  ASSERT_GE(p.entries.size(), 3u) << "STIX Two Math has multi-step math kerns";
  const float size = 1000;  // one point per font unit
  const auto& e = p.entries;
  const float h0 = static_cast<float>(e[0].max_correction_height);
  // Below, exactly at, and above the first correction height.
  EXPECT_EQ(font.math_kern(p.glyph, p.corner, h0 - 1, size), e[0].kern_value);
  // A height equal to a step's max_correction_height already takes the next entry, so each
  // boundary belongs to the step above it.
  EXPECT_EQ(font.math_kern(p.glyph, p.corner, h0, size), e[1].kern_value);
  // Above every height: the last value.
  EXPECT_EQ(font.math_kern(p.glyph, p.corner, 1e9f, size), e.back().kern_value);
  // A glyph with no kern record, and a face without MATH table, give 0.
  EXPECT_EQ(font.math_kern(font.glyph(U'1'), 0, 100, size), 0.0f);
  // A face without a MATH table still loads, and every kern lookup on it returns 0.
  const math::MathFont plain(embedded(text::EmbeddedFont::LiberationRegular));
  EXPECT_FALSE(plain.has_math());
  EXPECT_EQ(plain.math_kern(plain.glyph(U'f'), 0, 100, size), 0.0f);
}

// A target of 0 keeps the base glyph. A huge target yields the largest variant, and a larger one
// still yields that same glyph.
TEST(MathFont, VariantsStopAtTheLargest) {
  const math::MathFont font(embedded(text::EmbeddedFont::StixMath));
  const std::uint16_t paren = font.glyph(U'(');
  ASSERT_NE(paren, 0);
  EXPECT_EQ(font.vertical_variant(paren, 10, 0), paren);
  const std::uint16_t big = font.vertical_variant(paren, 10, 1e6f);
  EXPECT_NE(big, paren);
  EXPECT_EQ(font.vertical_variant(paren, 10, 1e9f), big);
  const auto b = font.bounds(big);
  // The largest variant must be more than twice the base glyph's height, as measured by the glyph
  // bounds.
  EXPECT_GT(b.y1 - b.y0, 2 * (font.bounds(paren).y1 - font.bounds(paren).y0));
  // A glyph without variants is its own.
  const std::uint16_t x = font.glyph(U'x');
  EXPECT_EQ(font.vertical_variant(x, 10, 1e6f), x);
}

}  // namespace
