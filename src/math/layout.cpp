// The math engine: the parser and the box layout in one pass (each construct is
// laid out as soon as it is parsed), the glyph boxes that pick a face per
// character, and the whole-label layout and scene output.
//
// Boxes are flat lists of draws relative to their origin; placing a box moves
// its draws. A box placed at (0, 0) into an empty box hands its list over
// whole, so chains such as x^a^b^c... or nested groups at the start of a list
// cost nothing per level.
//
// Bounded work and stack: every recursion of the parser goes through
// parse_items, which counts its nesting and gives up beyond kMaxDepth (the
// segment is then set as plain text, see math.h). Matching braces and the next
// `]` of every position are computed once per segment, so reading an argument
// or a radical degree never rescans the label.
#include <algorithm>
#include <cmath>
#include <limits>

#include <hb-ot.h>

#include "math.h"
#include "outline.h"

namespace trelvik::math {

namespace {

using scene::PathCommand;
using scene::Point;

// ---- boxes ----------------------------------------------------------------------------

void translate(Draw& d, float dx, float dy) {
  // Glyph draws keep their position only in dx/dy, which append_layout adds when it emits the text
  // node, so moving one is two additions; path draws carry absolute points and need every command
  // moved.
  if (d.kind == Draw::Kind::Glyphs) {
    d.dx += dx;
    d.dy += dy;
    return;
  }
  // The offsets are widened once because path points are doubles. The fallthrough chain moves
  // exactly the points each command has: a cubic moves c2, c1 and p, a quad moves c1 and p, a move
  // or line moves only p, and a close has no point to move.
  const double ddx = dx, ddy = dy;
  for (PathCommand& c : d.path) {
    switch (c.kind) {
      case scene::CommandKind::CubicTo: c.c2.x += ddx, c.c2.y += ddy; [[fallthrough]];
      case scene::CommandKind::QuadTo: c.c1.x += ddx, c.c1.y += ddy; [[fallthrough]];
      case scene::CommandKind::MoveTo:
      case scene::CommandKind::LineTo: c.p.x += ddx, c.p.y += ddy; break;
      case scene::CommandKind::Close: break;
    }
  }
}

// Appends the draws of `box` moved by (dx, dy).
void place(MathLayout& into, MathLayout&& box, float dx, float dy) {
  // Zero offsets skip translate entirely. That is what makes the handover below cost O(1) for
  // boxes placed at (0, 0).
  const bool moved = dx != 0 || dy != 0;
  // An empty target takes the box's vector by move instead of copying its draws, and then shifts
  // them in place if needed. Only the draws transfer; width, ascent, depth and glyph refs stay
  // with the caller, who sets them on `into` itself.
  if (into.draws.empty()) {
    into.draws = std::move(box.draws);
    if (moved)
      for (Draw& d : into.draws)
        translate(d, dx, dy);
    return;
  }
  // Grow geometrically: an exact reserve per placement would copy the whole
  // list for every atom of a long formula.
  const std::size_t need = into.draws.size() + box.draws.size();
  // Example: 10 draws in a capacity of 10 plus a box of 3 gives need = 13, so max(13, 20) = 20 is
  // reserved and the next few placements push without reallocating.
  if (need > into.draws.capacity()) into.draws.reserve(std::max(need, 2 * into.draws.capacity()));
  // The draws are moved out one by one, so `box` is left holding moved-from draws and must not be
  // placed again.
  for (Draw& d : box.draws) {
    if (moved) translate(d, dx, dy);
    into.draws.push_back(std::move(d));
  }
}

// max that ignores NaN on the right.
inline float fmaxn(float acc, float v) { return v > acc ? v : acc; }

// An axis-aligned closed rectangle with corners visited (x0,y0), (x1,y0), (x1,y1), (x0,y1).
// Fraction rules, the radical bar, colour boxes and accent dots all use it.
scene::Path rect_path(float x0, float y0, float x1, float y1) {
  return {PathCommand::move_to({x0, y0}), PathCommand::line_to({x1, y0}),
          PathCommand::line_to({x1, y1}), PathCommand::line_to({x0, y1}), PathCommand::close()};
}

// The colour stays unset, so append_layout paints it in the label colour unless a \textcolor or
// \colorbox sets one on this draw.
Draw fill_draw(scene::Path path) {
  Draw d;
  d.kind = Draw::Kind::Fill;
  d.path = std::move(path);
  return d;
}

// An open polyline: the first point is a move and the rest are lines, with no close. The width is
// in the same units as the size, and append_layout gives it round caps and joins.
Draw stroke_draw(std::initializer_list<Point> pts, float width) {
  Draw d;
  d.kind = Draw::Kind::Stroke;
  d.width = width;
  bool first = true;
  for (Point p : pts) {
    d.path.push_back(first ? PathCommand::move_to(p) : PathCommand::line_to(p));
    first = false;
  }
  return d;
}

// Glyph outline as a path: a font-unit point (x, y) goes to (ox + k x, oy - k y).
struct Outliner final : text::OutlineSink {
  scene::Path& out;
  double ox, oy;
  Outliner(scene::Path& p, double x, double y) : out(p), ox(x), oy(y) {}
  // y is negated because outline coordinates grow upward while layout y grows downward, with the
  // baseline at 0 and ink above it at negative y (superscripts are placed at -u).
  Point at(float x, float y) const { return {ox + x, oy - y}; }
  void move_to(float x, float y) override { out.push_back(PathCommand::move_to(at(x, y))); }
  void line_to(float x, float y) override { out.push_back(PathCommand::line_to(at(x, y))); }
  void quad_to(float cx, float cy, float x, float y) override {
    out.push_back(PathCommand::quad_to(at(cx, cy), at(x, y)));
  }
  void cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y) override {
    out.push_back(PathCommand::cubic_to(at(c1x, c1y), at(c2x, c2y), at(x, y)));
  }
  void close() override { out.push_back(PathCommand::close()); }
};

// The glyph becomes a filled path instead of a glyph run, with the offset (ox, oy) baked into its
// points. Radical signs and stretched variants from centred_glyph are drawn this way.
Draw outline_draw(const MathFont& face, std::uint16_t glyph, float size, float ox, float oy) {
  Draw d;
  d.kind = Draw::Kind::Fill;
  // Non-finite sizes would only produce non-finite points; skip the outline.
  if (std::isfinite(size)) {
    // The sink appends straight into d.path. If nothing is emitted, the draw is an empty fill.
    Outliner sink(d.path, ox, oy);
    text::draw_glyph_outline(face.font(), glyph, size, sink);
  }
  return d;
}

// A one-glyph run at the draw's own origin. Its advance is the width the caller measured, and its
// text is the character as UTF-8. That character can differ from what the source spelled, for
// example a typed '-' arrives here as the character parse_items chose to draw.
Draw glyph_draw(const scene::FontData& font, std::uint16_t glyph, char32_t c, float advance,
                float size) {
  Draw d;
  d.kind = Draw::Kind::Glyphs;
  d.run.glyphs.push_back(scene::PositionedGlyph{0, 0, advance, 0, glyph});
  text::append_utf8(d.run.text, c);
  d.run.font = font;
  d.run.size = size;
  return d;
}

// ---- text boxes -----------------------------------------------------------------

MathLayout shaped_text_layout(const scene::FontData& face,
                              const std::vector<scene::FontData>& fallbacks, std::string_view text,
                              float size) {
  // Plain text outside $…$ is shaped with the fallback faces. If shaping fails, the result is an
  // empty box of zero size. The width is the sum of all glyph advances over all runs.
  MathLayout box;
  auto runs = text::shape_with_fallback(face, fallbacks, text, size);
  if (!runs) return box;
  float width = 0;
  for (scene::GlyphRun& run : *runs) {
    for (const auto& g : run.glyphs)
      width += g.advance;
    // Ascent and depth are the largest among the faces actually used, so a taller fallback face
    // makes the whole box taller. A run whose face yields no metrics, or NaN metrics through
    // fmaxn, leaves them unchanged.
    if (auto m = text::font_vmetrics(run.font, size)) {
      box.ascent = fmaxn(box.ascent, m->ascent);
      box.depth = fmaxn(box.depth, m->descent);
    }
    Draw d;
    d.kind = Draw::Kind::Glyphs;
    d.run = std::move(run);
    box.draws.push_back(std::move(d));
  }
  box.width = width;
  return box;
}

// One byte per code point is only a lower bound; append_utf8 grows the string past it for
// non-ASCII characters.
std::string utf8_of(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s)
    text::append_utf8(out, c);
  return out;
}

bool is_ascii_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }

// ASCII letters plus the Greek capital and small ranges and a few Greek variant letters. These are
// the characters that styled_glyph_box sends through the italic/bold body-face rules.
bool letter_like(char32_t c) {
  return is_ascii_letter(c) || (c >= 0x0391 && c <= 0x03A9) || (c >= 0x03B1 && c <= 0x03C9) ||
         c == 0x03D1 || c == 0x03D5 || c == 0x03D6 || c == 0x03F0 || c == 0x03F1 || c == 0x03F5;
}

// Digits and the signs that come from the body face under "sans".
bool body_sign(char32_t c) {
  // Digits return early. The ASCII punctuation and the non-ASCII signs listed below are drawn
  // upright from the body face. Anything else falls to the symbol or math face.
  if (c >= U'0' && c <= U'9') return true;
  if (c < 0x80) {
    switch (c) {
      case '!':
      case '%':
      case '\'':
      case '(':
      case ')':
      case '+':
      case ',':
      case '.':
      case '/':
      case ':':
      case ';':
      case '<':
      case '=':
      case '>':
      case '?':
      case '[':
      case '\\':
      case ']':
      case '|': return true;
      default: return false;
    }
  }
  switch (c) {
    case 0x00AC:
    case 0x00B0:
    case 0x00B1:
    case 0x00B7:
    case 0x00D7:
    case 0x00F7:
    case 0x2190:
    case 0x2192:
    case 0x2194:
    case 0x2248:
    case 0x2260:
    case 0x2261:
    case 0x2264:
    case 0x2265:
    case 0x2202:
    case 0x2212:
    case 0x221E:
    case 0x2026:
    case 0x2032:
    case 0x2033: return true;
    default: return false;
  }
}

// ---- MATH constants ---------------------------------------------------------------------

enum Const : int {
  // The order must match kConsts entry by entry, because kConsts and raw_ are both indexed by
  // these values, and kConstCount sizes both arrays.
  kAxisHeight,
  kSubShiftDown,
  kSubTopMax,
  kSubBaselineDropMin,
  kSupShiftUp,
  kSupBottomMin,
  kSupBaselineDropMax,
  kSubSupGapMin,
  kSupBottomMaxWithSub,
  kSpaceAfterScript,
  kUpperLimitGapMin,
  kLowerLimitGapMin,
  kUpperLimitBaselineRiseMin,
  kLowerLimitBaselineDropMin,
  kFracNumShiftUp,
  kFracDenShiftDown,
  kFracNumGapMin,
  kFracDenGapMin,
  kFracRuleThickness,
  kRadicalVerticalGap,
  kRadicalRuleThickness,
  kRadicalExtraAscender,
  kRadicalKernBefore,
  kRadicalKernAfter,
  kConstCount
};

// Ties a HarfBuzz MATH constant to the value used when the primary face has no MATH table. The
// fallback is a fraction of the font size: kSupShiftUp's 0.45 at size 10 gives a shift of 4.5.
struct ConstInfo {
  hb_ot_math_constant_t hb;
  float fallback;  // × size
};
// Entries are positional. Inserting a Const without a matching row here silently shifts every
// later constant.
constexpr ConstInfo kConsts[kConstCount] = {
    {HB_OT_MATH_CONSTANT_AXIS_HEIGHT, 0.25f},
    {HB_OT_MATH_CONSTANT_SUBSCRIPT_SHIFT_DOWN, 0.15f},
    {HB_OT_MATH_CONSTANT_SUBSCRIPT_TOP_MAX, 0.4f},
    {HB_OT_MATH_CONSTANT_SUBSCRIPT_BASELINE_DROP_MIN, 0.05f},
    {HB_OT_MATH_CONSTANT_SUPERSCRIPT_SHIFT_UP, 0.45f},
    {HB_OT_MATH_CONSTANT_SUPERSCRIPT_BOTTOM_MIN, 0.125f},
    {HB_OT_MATH_CONSTANT_SUPERSCRIPT_BASELINE_DROP_MAX, 0.3f},
    {HB_OT_MATH_CONSTANT_SUB_SUPERSCRIPT_GAP_MIN, 0.2f},
    {HB_OT_MATH_CONSTANT_SUPERSCRIPT_BOTTOM_MAX_WITH_SUBSCRIPT, 0.35f},
    {HB_OT_MATH_CONSTANT_SPACE_AFTER_SCRIPT, 0.04f},
    {HB_OT_MATH_CONSTANT_UPPER_LIMIT_GAP_MIN, 0.1f},
    {HB_OT_MATH_CONSTANT_LOWER_LIMIT_GAP_MIN, 0.1f},
    {HB_OT_MATH_CONSTANT_UPPER_LIMIT_BASELINE_RISE_MIN, 0.15f},
    {HB_OT_MATH_CONSTANT_LOWER_LIMIT_BASELINE_DROP_MIN, 0.3f},
    {HB_OT_MATH_CONSTANT_FRACTION_NUMERATOR_SHIFT_UP, 0.4f},
    {HB_OT_MATH_CONSTANT_FRACTION_DENOMINATOR_SHIFT_DOWN, 0.4f},
    {HB_OT_MATH_CONSTANT_FRACTION_NUMERATOR_GAP_MIN, 0.04f},
    {HB_OT_MATH_CONSTANT_FRACTION_DENOMINATOR_GAP_MIN, 0.04f},
    {HB_OT_MATH_CONSTANT_FRACTION_RULE_THICKNESS, 0.04f},
    {HB_OT_MATH_CONSTANT_RADICAL_VERTICAL_GAP, 0.05f},
    {HB_OT_MATH_CONSTANT_RADICAL_RULE_THICKNESS, 0.04f},
    {HB_OT_MATH_CONSTANT_RADICAL_EXTRA_ASCENDER, 0.04f},
    {HB_OT_MATH_CONSTANT_RADICAL_KERN_BEFORE_DEGREE, 0.05f},
    {HB_OT_MATH_CONSTANT_RADICAL_KERN_AFTER_DEGREE, -0.1f},
};

// ---- the engine -----------------------------------------------------------------------

struct Item {
  // The box is owned by the item and moved out in assemble or scripts. is_space items are skipped
  // by both class correction and pair spacing. `limits` is set by a following \limits/\nolimits,
  // and `cls` indexes the spacing table.
  MathLayout layout;
  bool is_space = false;
  LimitsMode limits = LimitsMode::Auto;
  AtomClass cls = AtomClass::Ord;
};

// level is 0 at top level, 1 in scripts and 2 in scripts of scripts. Every path that raises it
// caps it at 2 with std::min. size is the font size for this list, and display selects
// display-size operators and limits.
struct Ctx {
  AlphabetStyle style = AlphabetStyle::Default;
  int level = 0;
  float size = 0;
  bool display = false;
};

// b and e bound the content; for a braced argument they exclude the braces. next points past the
// closing brace, or is e when the brace is unmatched.
struct Range {
  std::size_t b = 0, e = 0;  // [b, e)
  std::size_t next = 0;      // where reading resumes
};

// accent() compares a command's value against these numbers to pick which strokes to draw, so
// their order is significant.
enum AccentKind : std::uint32_t {
  kHat,
  kCheck,
  kTilde,
  kAcute,
  kGrave,
  kDot,
  kDdot,
  kBreve,
  kBar,
  kVec,
  kWideHat,
  kWideTilde,
  kOverline
};

// A single Engine serves one math segment. The constructor decodes the text to code points, builds
// the brace and bracket indexes and loads the font constants. After parse_range, callers read
// overflowed() and unknown(). It holds references to the font set and the primary face, which must
// outlive it.
class Engine {
 public:
  Engine(const text::MathFonts& fonts, const MathFont& primary, std::string_view text)
      : fonts_(fonts), primary_(primary) {
    // next_char decodes one character and advances pos itself, so the loop has no increment.
    for (std::size_t pos = 0; pos < text.size();)
      src_.push_back(text::next_char(text, pos));
    const std::size_t n = src_.size();
    // Matching braces (an unmatched '{' maps to n) and the next ']' at or after
    // each index (n when none), so that arguments are found in O(1).
    match_.assign(n, static_cast<std::uint32_t>(n));
    std::vector<std::uint32_t> open;
    for (std::size_t i = 0; i < n; ++i) {
      if (src_[i] == U'{') {
        open.push_back(static_cast<std::uint32_t>(i));
      } else if (src_[i] == U'}' && !open.empty()) {
        match_[open.back()] = static_cast<std::uint32_t>(i);
        open.pop_back();
      }
    }
    // There are n + 1 entries so that next_bracket_[j + 1] stays valid when '[' is the last
    // character. For "[ab]", indexes 0 to 3 hold 3 and index 4 holds n = 4.
    next_bracket_.assign(n + 1, static_cast<std::uint32_t>(n));
    for (std::size_t i = n; i-- > 0;)
      next_bracket_[i] = src_[i] == U']' ? static_cast<std::uint32_t>(i) : next_bracket_[i + 1];
    const bool math = primary_.has_math();
    const float upem = primary_.upem();
    // Constants are stored in em units (font units divided by upem), so k() only multiplies by the
    // size. The dereference relies on constant() returning a value whenever has_math() is true.
    for (int k = 0; k < kConstCount; ++k) {
      if (math) {
        raw_[k] = *primary_.constant(kConsts[k].hb) / upem;  // em units
      } else {
        raw_[k] = kConsts[k].fallback;
      }
    }
    has_math_ = math;
    // These defaults apply when the face has no MATH table. The checks below also replace a zero
    // or negative value reported by a MATH face.
    float sp = 0, ssp = 0, dmh = 0, raise = 60;
    if (math) {
      sp = *primary_.constant(HB_OT_MATH_CONSTANT_SCRIPT_PERCENT_SCALE_DOWN);
      ssp = *primary_.constant(HB_OT_MATH_CONSTANT_SCRIPT_SCRIPT_PERCENT_SCALE_DOWN);
      dmh = *primary_.constant(HB_OT_MATH_CONSTANT_DISPLAY_OPERATOR_MIN_HEIGHT) / upem;
      raise = *primary_.constant(HB_OT_MATH_CONSTANT_RADICAL_DEGREE_BOTTOM_RAISE_PERCENT);
    }
    script_pct_ = sp > 0 ? sp : 70;
    scriptscript_pct_ = ssp > 0 ? ssp : 50;
    display_op_min_em_ = dmh > 0 ? dmh : 1.4f;
    // A percentage becomes a fraction: 60 becomes 0.6 of the radical's height for the degree's
    // baseline.
    degree_raise_ = raise / 100.0f;
  }

  std::size_t length() const { return src_.size(); }
  bool overflowed() const { return overflow_; }
  std::vector<std::string>& unknown() { return unknown_; }

  MathLayout parse_range(std::size_t b, std::size_t e, const Ctx& ctx) {
    auto items = parse_items(b, e, ctx);
    return assemble(std::move(items), ctx.level, ctx.size);
  }

  // Joins a list: class correction, spacing by class pair, left to right.
  MathLayout assemble(std::vector<Item> items, int level, float size) {
    MathLayout out;
    if (items.empty()) return out;
    const std::size_t n = items.size();
    // Class correction, left to right with the corrected previous class.
    std::vector<AtomClass> cls(n);
    for (std::size_t i = 0; i < n; ++i)
      cls[i] = items[i].cls;
    {
      // prev indexes the last non-space item. Because cls is updated in place, a later check sees
      // the corrected class of its left neighbour.
      std::ptrdiff_t prev = -1;
      for (std::size_t i = 0; i < n; ++i) {
        if (items[i].is_space) continue;
        // A Bin becomes Ord when it comes first, or follows Op/Bin/Rel/Open/Punct, or comes last,
        // or precedes Rel/Close/Punct; space items are stepped over when looking for these
        // neighbours. Example: in "-x" the minus is first and becomes Ord, so it gets no binary
        // spacing.
        if (cls[i] == AtomClass::Bin) {
          bool ord = false;
          if (prev < 0) {
            ord = true;
          } else {
            const AtomClass p = cls[static_cast<std::size_t>(prev)];
            ord = p == AtomClass::Op || p == AtomClass::Bin || p == AtomClass::Rel ||
                  p == AtomClass::Open || p == AtomClass::Punct;
          }
          if (!ord) {
            std::size_t j = i + 1;
            while (j < n && items[j].is_space)
              ++j;
            if (j >= n) {
              ord = true;
            } else {
              const AtomClass q = cls[j];
              ord = q == AtomClass::Rel || q == AtomClass::Close || q == AtomClass::Punct;
            }
          }
          if (ord) cls[i] = AtomClass::Ord;
        }
        prev = static_cast<std::ptrdiff_t>(i);
      }
    }
    // Spacing: positive n always, negative -n only at script level 0.
    static constexpr signed char kSpace[8][8] = {
        {0, 1, -2, -3, 0, 0, 0, -1},     {1, 1, 0, -3, 0, 0, 0, -1},
        {-2, -2, 0, 0, -2, 0, 0, -2},    {-3, -3, 0, 0, -3, 0, 0, -3},
        {0, 0, 0, 0, 0, 0, 0, 0},        {0, 1, -2, -3, 0, 0, 0, -1},
        {-1, -1, 0, -1, -1, -1, -1, -1}, {-1, 1, -2, -3, -1, 0, -1, -1},
    };
    float x = 0;
    for (std::size_t i = 0; i < n; ++i) {
      Item& it = items[i];
      // No automatic space is added next to an explicit space item; that item's own width provides
      // the gap.
      if (i > 0 && !it.is_space && !items[i - 1].is_space) {
        int code = kSpace[static_cast<int>(cls[i - 1])][static_cast<int>(cls[i])];
        if (code < 0) code = level == 0 ? -code : 0;
        if (code > 0) x += static_cast<float>(code + 2) / 18.0f * size;
      }
      // Ascent and depth are read before place() moves the draws. Only the draws move, so the
      // box's metrics stay readable, and w is saved for the advance.
      MathLayout& b = it.layout;
      out.ascent = fmaxn(out.ascent, b.ascent);
      out.depth = fmaxn(out.depth, b.depth);
      const float w = b.width;
      place(out, std::move(b), x, 0);
      x += w;
    }
    out.width = x;
    // Glyph refs and italic correction come from the end items as they are, so a trailing space
    // item leaves a default GlyphRef and stops kerning of a following script.
    out.first_glyph = items.front().layout.first_glyph;
    out.last_glyph = items.back().layout.last_glyph;
    out.italic = items.back().layout.italic;
    return out;
  }

 private:
  // ---- constants ----
  float k(Const c, float size) const { return raw_[c] * size; }

  // The factor is relative to the current size. Level 0 gets the script percentage. Level 1 gets
  // scriptscript/script, so from size 10 the chain is 10 → 7 → 5. Level 2 stays unchanged, and 4
  // is the floor.
  float script_size(int level, float size) const {
    float f = 1;
    if (level == 0)
      f = script_pct_ / 100.0f;
    else if (level == 1)
      f = scriptscript_pct_ / script_pct_;
    return std::max(size * f, 4.0f);
  }

  // ---- faces ----
  const MathFont* secondary() {
    // Opened at most once, on first use. A face that fails stays engaged but not ok, so later
    // calls return null without reopening it.
    if (!fonts_.stix) return nullptr;
    if (!secondary_) secondary_.emplace(*fonts_.stix);
    return secondary_->ok() ? &*secondary_ : nullptr;
  }
  // Body faces in the order regular, italic, bold, bold-italic.
  const MathFont* body(int index) {
    // The index is bold*2 + italic, matching the order of f. Each face is opened on first use and
    // its failure is remembered like secondary()'s.
    if (!body_[index]) {
      const scene::FontData* f[4] = {&fonts_.regular, &fonts_.italic, &fonts_.bold,
                                     &fonts_.bold_italic};
      body_[index].emplace(*f[index]);
    }
    return body_[index]->ok() ? &*body_[index] : nullptr;
  }
  const MathFont* symbol() {
    if (!symbol_) symbol_.emplace(fonts_.symbol);
    return symbol_->ok() ? &*symbol_ : nullptr;
  }
  // The same bold*2 + italic index as body(), chosen from the label's wanted weight and slant
  // instead of an alphabet style.
  const scene::FontData& text_face() const {
    const int i = (fonts_.want_bold ? 2 : 0) + (fonts_.want_italic ? 1 : 0);
    const scene::FontData* f[4] = {&fonts_.regular, &fonts_.italic, &fonts_.bold,
                                   &fonts_.bold_italic};
    return *f[i];
  }
  // The face that draws `c` among the math faces: primary, else secondary when
  // it has the glyph; glyph 0 of the primary when neither has it.
  const MathFont& math_face_for(char32_t c, std::uint16_t& glyph) {
    // A zero glyph means the face lacks the character. The primary wins whenever it has it, and
    // the secondary is asked only after that.
    glyph = primary_.glyph(c);
    if (glyph == 0) {
      if (const MathFont* sec = secondary()) {
        const std::uint16_t g2 = sec->glyph(c);
        if (g2 != 0) {
          glyph = g2;
          return *sec;
        }
      }
    }
    return primary_;
  }

  // Glyphs outside the primary face get no kerning, since the corner lookup uses only primary_.
  // Corners follow math_kern's order: 0 top-right, 1 top-left, 2 bottom-right, 3 bottom-left.
  float kern(const GlyphRef& ref, int corner, float h) const {
    if (!ref.in_math_face) return 0;
    return primary_.math_kern(ref.glyph, corner, h, ref.size);
  }

  // ---- glyph boxes ----
  MathLayout math_glyph_box(char32_t c, float size) {
    std::uint16_t g = 0;
    const MathFont& face = math_face_for(c, g);
    MathLayout box;
    const float s = size / face.upem();
    const auto b = face.bounds(g);
    box.width = face.advance(g, size);
    box.ascent = std::max(0.0f, b.y1 * s);
    box.depth = std::max(0.0f, -b.y0 * s);
    box.italic = face.italic(g, size);
    // The glyph is flagged as in the math face only when it came from the primary, which is the
    // one kern() can query.
    const bool prim = &face == &primary_;
    box.first_glyph = box.last_glyph = GlyphRef{prim, g, size};
    box.draws.push_back(glyph_draw(face.font(), g, c, box.width, size));
    return box;
  }

  // Returns nothing when the face is missing or lacks the character, so the caller tries the next
  // face. For italic glyphs the italic correction is the ink's overhang past the advance, x1*s -
  // width, clamped at 0. The box has no glyph refs, so no kerning applies.
  std::optional<MathLayout> plain_glyph_box(const MathFont* face, char32_t c, bool italic,
                                            float size) {
    if (!face) return std::nullopt;
    const std::uint16_t g = face->glyph(c);
    if (g == 0) return std::nullopt;
    MathLayout box;
    const float s = size / face->upem();
    const auto b = face->bounds(g);
    box.width = face->advance(g, size);
    box.ascent = std::max(0.0f, b.y1 * s);
    box.depth = std::max(0.0f, -b.y0 * s);
    box.italic = italic ? std::max(0.0f, b.x1 * s - box.width) : 0.0f;
    box.draws.push_back(glyph_draw(face->font(), g, c, box.width, size));
    return box;
  }

  // The face is chosen in a fixed order of tries. With stix_set, everything goes to the math faces
  // after styled_char. Special alphabets use their mapped math character. Letters and body signs
  // try the body face, then the symbol face, then the math faces. Everything else tries the symbol
  // face, then the math faces.
  MathLayout styled_glyph_box(char32_t c, AlphabetStyle st, float size) {
    using enum AlphabetStyle;
    if (fonts_.stix_set) return math_glyph_box(styled_char(c, st), size);
    // Letters skip the symbol face here and go straight to the math faces; other characters are
    // tried in the symbol face first.
    auto step5 = [&](char32_t ch) -> MathLayout {
      if (!letter_like(ch))
        if (auto b = plain_glyph_box(symbol(), ch, false, size)) return std::move(*b);
      return math_glyph_box(ch, size);
    };
    switch (st) {
      case DoubleStruck:
      case Script:
      case Fraktur:
      case SansSerif:
      case SansSerifBold:
      case Monospace: {
        // styled_char returns c itself when the style has no separate form for it, and that case
        // drops to the symbol or math face path.
        const char32_t m = styled_char(c, st);
        if (m != c) return math_glyph_box(m, size);
        return step5(c);
      }
      default: break;
    }
    if (letter_like(c)) {
      // Default style slants ASCII and small Greek letters but leaves capital Greek and variant
      // letters upright. Roman follows the label's wanted slant. Bold and BoldItalic force bold,
      // and the label's wanted weight applies to every style.
      bool bold = fonts_.want_bold, italic = false;
      if (st == Roman)
        italic = fonts_.want_italic;
      else if (st == Bold)
        bold = true;
      else if (st == BoldItalic)
        bold = true, italic = true;
      else
        italic = is_ascii_letter(c) || (c >= 0x03B1 && c <= 0x03C9);
      if (auto b = plain_glyph_box(body((bold ? 2 : 0) + (italic ? 1 : 0)), c, italic, size))
        return std::move(*b);
      if (auto b = plain_glyph_box(symbol(), c, false, size)) return std::move(*b);
      return math_glyph_box(styled_char(c, st), size);
    }
    if (body_sign(c)) {
      // Signs are never slanted; only the weight follows the label or the Bold styles.
      const bool bold = fonts_.want_bold || st == Bold || st == BoldItalic;
      if (auto b = plain_glyph_box(body(bold ? 2 : 0), c, false, size)) return std::move(*b);
      if (auto b = plain_glyph_box(symbol(), c, false, size)) return std::move(*b);
      return math_glyph_box(styled_char(c, st), size);
    }
    return step5(c);
  }

  // Operator names and unknown commands: characters set upright side by side.
  MathLayout upright_run(std::u32string_view chars, float size) {
    MathLayout out;
    float x = 0;
    bool first = true;
    for (char32_t c : chars) {
      MathLayout b = styled_glyph_box(c, AlphabetStyle::Roman, size);
      if (first) out.first_glyph = b.first_glyph;
      first = false;
      out.last_glyph = b.last_glyph;
      out.italic = b.italic;
      out.ascent = fmaxn(out.ascent, b.ascent);
      out.depth = fmaxn(out.depth, b.depth);
      const float w = b.width;
      place(out, std::move(b), x, 0);
      x += w;
    }
    out.width = x;
    return out;
  }

  // ---- reading routines ----
  struct Cmd {
    std::size_t name_b, name_e, next;
    std::u32string_view name(const std::u32string& s) const {
      return std::u32string_view(s).substr(name_b, name_e - name_b);
    }
  };
  // A letter name runs to the first non-letter, so "\frac{" gives the name "frac" with next at the
  // '{'. Any other character is a one-character name, as with "\,". A backslash at the end of the
  // range gives an empty name at e.
  Cmd read_command(std::size_t i, std::size_t e) const {
    const std::size_t j = i + 1;
    if (j >= e) return {e, e, e};
    if (is_ascii_letter(src_[j])) {
      std::size_t m = j;
      while (m < e && is_ascii_letter(src_[m]))
        ++m;
      return {j, m, m};
    }
    return {j, j + 1, j + 1};
  }
  // Only U+0020 counts as a space, so tabs or newlines are read as ordinary characters.
  std::size_t skip_spaces(std::size_t i, std::size_t e) const {
    while (i < e && src_[i] == U' ')
      ++i;
    return i;
  }
  // The matching '}' of the '{' at i inside [i, e), or e.
  std::size_t close_of(std::size_t i, std::size_t e) const {
    const std::size_t m = match_[i];
    return m < e ? m : e;
  }
  // A command argument's range starts at its backslash, so parsing the range re-reads the whole
  // command. A braced argument gives its inner content. Otherwise only one character is taken, so
  // "x^12" raises only the 1.
  Range read_arg(std::size_t i, std::size_t e) const {
    i = skip_spaces(i, e);
    if (i >= e) return {e, e, e};
    if (src_[i] == U'\\') {
      const Cmd c = read_command(i, e);
      return {i, c.next, c.next};
    }
    if (src_[i] == U'{') {
      const std::size_t close = close_of(i, e);
      return {i + 1, close, close < e ? close + 1 : e};
    }
    return {i, i + 1, i + 1};
  }
  // A missing delimiter, or an unrecognised command name, yields '.', which make_delim treats as
  // no delimiter. The second value is where reading resumes.
  std::pair<char32_t, std::size_t> read_delim(std::size_t i, std::size_t e) const {
    i = skip_spaces(i, e);
    if (i >= e) return {U'.', e};
    if (src_[i] == U'\\') {
      const Cmd c = read_command(i, e);
      bool known = false;
      const char32_t d = delimiter_for_name(c.name(src_), known);
      return {known ? d : U'.', c.next};
    }
    return {src_[i], i + 1};
  }
  struct UntilRight {
    std::size_t body_end;
    char32_t delim;
    std::size_t next;
  };
  // \left/\right pairs nest by counting, so only the \right at count zero closes this body.
  // Without one, the body runs to e with no right delimiter. Only commands are examined; braces
  // are not tracked.
  UntilRight read_until_right(std::size_t i, std::size_t e) const {
    std::size_t count = 0;
    for (std::size_t j = i; j < e;) {
      if (src_[j] != U'\\') {
        ++j;
        continue;
      }
      const Cmd c = read_command(j, e);
      const auto name = c.name(src_);
      if (name == U"left") {
        ++count;
      } else if (name == U"right") {
        if (count == 0) {
          auto [d, next] = read_delim(c.next, e);
          return {j, d, next};
        }
        --count;
      }
      j = c.next;
    }
    return {e, U'.', e};
  }
  std::u32string_view raw(const Range& r) const {
    return std::u32string_view(src_).substr(r.b, r.e - r.b);
  }

  // ---- the item loop ----
  struct DepthGuard {
    int& d;
    explicit DepthGuard(int& depth) : d(depth) { ++d; }
    ~DepthGuard() { --d; }
  };

  // depth_ is checked after the increment, so kMaxDepth nested lists are still allowed. overflow_
  // never clears: once set, every active parse returns at its next check, and build_layout sets
  // the segment as plain text.
  std::vector<Item> parse_items(std::size_t b, std::size_t e, const Ctx& ctx0) {
    DepthGuard guard(depth_);
    std::vector<Item> items;
    if (depth_ > kMaxDepth) overflow_ = true;
    if (overflow_) return items;
    Ctx ctx = ctx0;
    std::size_t i = b;
    while (i < e && !overflow_) {
      const char32_t ch = src_[i];
      if (ch == U' ') {
        ++i;
        continue;
      }
      if (ch == U'\\') {
        const Cmd c = read_command(i, e);
        const auto name = c.name(src_);
        // \limits or \nolimits alters only the item just before it. With no such item it is
        // dropped.
        if (name == U"limits" || name == U"nolimits") {
          if (!items.empty())
            items.back().limits = name == U"limits" ? LimitsMode::Limits : LimitsMode::NoLimits;
          i = c.next;
          continue;
        }
        // Style switches change only this list's context from here on; the size is untouched.
        if (name == U"displaystyle") {
          ctx.display = true;
          i = c.next;
          continue;
        }
        if (name == U"textstyle" || name == U"scriptstyle" || name == U"scriptscriptstyle") {
          ctx.display = false;
          i = c.next;
          continue;
        }
        // parse_command moves i past the command and its arguments through its reference
        // parameter. A \right returns no item.
        auto item = parse_command(c, e, ctx, i);
        if (item) items.push_back(std::move(*item));
        continue;
      }
      // scripts consumes the last item as its base and pushes the scripted result in its place.
      if (ch == U'^' || ch == U'_') {
        i = scripts(items, i, e, ctx);
        continue;
      }
      // A braced group becomes one Ord item whose inner spacing was already done by its own
      // assemble.
      if (ch == U'{') {
        const std::size_t close = close_of(i, e);
        Item it;
        it.layout = parse_range(i + 1, close, ctx);
        items.push_back(std::move(it));
        i = close < e ? close + 1 : e;
        continue;
      }
      // Plain characters get a class from this switch. Anything not listed stays Ord. '-' and '*'
      // are drawn as other code points while keeping the Bin class.
      Item it;
      char32_t draw = ch;
      switch (ch) {
        case U'(':
        case U'[': it.cls = AtomClass::Open; break;
        case U')':
        case U']':
        case U'!': it.cls = AtomClass::Close; break;
        case U'+': it.cls = AtomClass::Bin; break;
        case U'-': it.cls = AtomClass::Bin, draw = 0x2212; break;
        case U'*': it.cls = AtomClass::Bin, draw = 0x2217; break;
        case U',':
        case U';': it.cls = AtomClass::Punct; break;
        case U'<':
        case U'=':
        case U'>': it.cls = AtomClass::Rel; break;
        default: break;
      }
      it.layout = styled_glyph_box(draw, ctx.style, ctx.size);
      items.push_back(std::move(it));
      ++i;
    }
    return items;
  }

  // ---- scripts ----
  std::size_t scripts(std::vector<Item>& items, std::size_t i, std::size_t e, const Ctx& ctx) {
    // With no previous item, as in a leading "^2", the base is an empty box with default class and
    // glyph refs.
    Item base;
    if (!items.empty()) {
      base = std::move(items.back());
      items.pop_back();
    }
    // Scripts go one level deeper, capped at 2, at the scaled size and never in display style.
    const Ctx sctx{ctx.style, std::min(ctx.level + 1, 2), script_size(ctx.level, ctx.size), false};
    std::optional<MathLayout> sup, sub;
    const bool first_sup = src_[i] == U'^';
    Range a = read_arg(i + 1, e);
    (first_sup ? sup : sub) = parse_range(a.b, a.e, sctx);
    std::size_t next = a.next;
    const std::size_t j = skip_spaces(next, e);
    const char32_t other = first_sup ? U'_' : U'^';
    // At most one script of the other kind is taken, in either order, so "x^a_b" and "x_b^a" lay
    // out alike. A further '^' starts a new scripts call with this result as its base, which is
    // how "x^a^b" chains.
    if (j < e && src_[j] == other && !overflow_) {
      Range a2 = read_arg(j + 1, e);
      (first_sup ? sub : sup) = parse_range(a2.b, a2.e, sctx);
      next = a2.next;
    }
    // Op items put scripts above and below when \limits asks for it, or in display style when left
    // on Auto. Other classes do so only with an explicit \limits.
    const bool limits = base.cls == AtomClass::Op
                            ? (base.limits == LimitsMode::Limits ||
                               (base.limits == LimitsMode::Auto && ctx.display))
                            : base.limits == LimitsMode::Limits;
    Item out;
    out.cls = base.cls;
    out.layout =
        limits ? attach_limits(std::move(base.layout), std::move(sup), std::move(sub), ctx.size)
               : attach_scripts(std::move(base.layout), std::move(sup), std::move(sub), ctx.size);
    items.push_back(std::move(out));
    return next;
  }

  MathLayout attach_scripts(MathLayout base, std::optional<MathLayout> sup,
                            std::optional<MathLayout> sub, float size) {
    // u is the superscript's rise and v the subscript's drop, both positive. Layout y grows
    // downward, so the superscript is placed at -u and the subscript at +v.
    float u = 0, v = 0;
    // With the fallback constants at size 10, base ascent 7 and sup depth 0, u = max(4.5, 7 - 3, 0
    // + 1.25) = 4.5.
    if (sup)
      u = std::max({k(kSupShiftUp, size), base.ascent - k(kSupBaselineDropMax, size),
                    sup->depth + k(kSupBottomMin, size)});
    if (sub && !sup)
      v = std::max({k(kSubShiftDown, size), base.depth + k(kSubBaselineDropMin, size),
                    sub->ascent - k(kSubTopMax, size)});
    // When both are present, the subscript first drops until the gap between the superscript's
    // bottom and the subscript's top is at least SubSupGapMin. If the superscript's bottom then
    // lies below SupBottomMaxWithSub, both move up by the same d, which keeps the gap.
    if (sub && sup) {
      v = std::max(k(kSubShiftDown, size), base.depth + k(kSubBaselineDropMin, size));
      const float gap = (u - sup->depth) - (sub->ascent - v);
      const float gap_min = k(kSubSupGapMin, size);
      if (gap < gap_min) v += gap_min - gap;
      const float d = k(kSupBottomMaxWithSub, size) - (u - sup->depth);
      if (d > 0) {
        u += d;
        v -= d;
      }
    }
    MathLayout out;
    out.first_glyph = base.first_glyph;
    out.last_glyph = base.last_glyph;
    out.italic = base.italic;
    out.ascent = std::max(0.0f, base.ascent);
    out.depth = std::max(0.0f, base.depth);
    const float bw = base.width, bi = base.italic;
    const GlyphRef last = base.last_glyph;
    place(out, std::move(base), 0, 0);
    // right ends as the furthest script edge. It stays at -infinity only if no script was placed,
    // and then the base width is used.
    float right = -std::numeric_limits<float>::infinity();
    if (sup) {
      // The superscript starts after the base's italic correction, moved by the base's top-right
      // kern and the script's bottom-left kern at height u. The subscript ignores italic
      // correction and uses the bottom-right and top-left corners at -v.
      const float x = bw + bi + kern(last, 0, u) + kern(sup->first_glyph, 3, u);
      right = fmaxn(right, x + sup->width);
      out.ascent = fmaxn(out.ascent, u + sup->ascent);
      place(out, std::move(*sup), x, -u);
    }
    if (sub) {
      const float x = bw + kern(last, 2, -v) + kern(sub->first_glyph, 1, -v);
      right = fmaxn(right, x + sub->width);
      out.depth = fmaxn(out.depth, v + sub->depth);
      place(out, std::move(*sub), x, v);
    }
    if (!std::isfinite(right) && !std::isnan(right)) right = bw;
    out.width = right + k(kSpaceAfterScript, size);
    return out;
  }

  MathLayout attach_limits(MathLayout base, std::optional<MathLayout> sup,
                           std::optional<MathLayout> sub, float size) {
    // Base and limits are all centred on the widest of the three, and the result has no glyph refs
    // or italic correction.
    float w = base.width;
    if (sup) w = fmaxn(w, sup->width);
    if (sub) w = fmaxn(w, sub->width);
    MathLayout out;
    out.width = w;
    out.ascent = base.ascent;
    out.depth = base.depth;
    const float ba = base.ascent, bd = base.depth;
    const float bx = (w - base.width) / 2;
    place(out, std::move(base), bx, 0);
    if (sup) {
      // The limit is raised by the larger of two options: a gap above the base's ink plus its own
      // depth, or a minimum baseline rise above the base's ascent. The lower limit mirrors this
      // with its ascent.
      const float up = std::max(ba + k(kUpperLimitGapMin, size) + sup->depth,
                                ba + k(kUpperLimitBaselineRiseMin, size));
      out.ascent = fmaxn(out.ascent, up + sup->ascent);
      const float x = (w - sup->width) / 2;
      place(out, std::move(*sup), x, -up);
    }
    if (sub) {
      const float down = std::max(bd + k(kLowerLimitGapMin, size) + sub->ascent,
                                  bd + k(kLowerLimitBaselineDropMin, size));
      out.depth = fmaxn(out.depth, down + sub->depth);
      const float x = (w - sub->width) / 2;
      place(out, std::move(*sub), x, down);
    }
    return out;
  }

  // ---- commands ----
  std::optional<Item> parse_command(const Cmd& c, std::size_t e, const Ctx& ctx, std::size_t& pos) {
    const auto name32 = c.name(src_);
    // pos moves past the name before arguments are read, so each case continues from there and
    // moves pos further.
    pos = c.next;
    std::string name = utf8_of(name32);
    const CommandInfo* info = find_command(name);
    // Unknown commands and Directive entries are both recorded by name, without the backslash, and
    // their name is set as upright letters instead.
    if (!info || info->kind == CommandKind::Directive) {
      unknown_.push_back(std::move(name));
      Item it;
      it.layout = upright_run(name32, ctx.size);
      return it;
    }
    Item it;
    it.cls = info->cls;
    switch (info->kind) {
      case CommandKind::Directive: break;
      case CommandKind::Space: {
        it.is_space = true;
        // The value is reinterpreted as a signed 32-bit number in hundred-thousandths of the size,
        // so negative spaces are possible. For example, 50000 at size 10 gives a width of 5.
        it.layout.width =
            static_cast<float>(static_cast<std::int32_t>(info->value)) / 100000.0f * ctx.size;
        return it;
      }
      case CommandKind::Symbol:
        it.layout = styled_glyph_box(info->value, ctx.style, ctx.size);
        return it;
      case CommandKind::BigOp:
        it.layout = big_operator(info->value, ctx);
        // Operators with code points from 0x222B to 0x2230 default to side scripts even in display
        // style, unless \limits follows.
        if (info->value >= 0x222B && info->value <= 0x2230) it.limits = LimitsMode::NoLimits;
        return it;
      case CommandKind::OpName: it.layout = upright_run(name32, ctx.size); return it;
      case CommandKind::OperatorName: {
        const Range a = read_arg(pos, e);
        pos = a.next;
        it.layout = upright_run(raw(a), ctx.size);
        return it;
      }
      case CommandKind::Alphabet: {
        const Range a = read_arg(pos, e);
        pos = a.next;
        Ctx sub = ctx;
        sub.style = static_cast<AlphabetStyle>(info->value);
        it.layout = parse_range(a.b, a.e, sub);
        return it;
      }
      case CommandKind::Accent: {
        const Range a = read_arg(pos, e);
        pos = a.next;
        it.layout = accent(parse_range(a.b, a.e, ctx), info->value, ctx.size);
        return it;
      }
      case CommandKind::Frac:
      case CommandKind::Binom: {
        const Range a = read_arg(pos, e);
        const Range b = read_arg(a.next, e);
        pos = b.next;
        // Numerator and denominator are set one level smaller. A binomial has no rule and is
        // wrapped in parentheses sized by make_delim.
        const Ctx sub{ctx.style, std::min(ctx.level + 1, 2), script_size(ctx.level, ctx.size),
                      false};
        MathLayout num = parse_range(a.b, a.e, sub);
        MathLayout den = parse_range(b.b, b.e, sub);
        const bool rule = info->kind == CommandKind::Frac;
        it.layout = fraction(std::move(num), std::move(den), rule, ctx.size);
        if (!rule) it.layout = make_delim(std::move(it.layout), U'(', U')', ctx.size);
        return it;
      }
      case CommandKind::Sqrt: {
        std::size_t j = skip_spaces(pos, e);
        std::optional<MathLayout> degree;
        // The degree runs from '[' to the first ']' after it, found through next_bracket_. If
        // there is no ']' in range, the '[' is left to be read as the radicand.
        if (j < e && src_[j] == U'[') {
          const std::size_t close = next_bracket_[j + 1];
          if (close < e) {
            float f = 1;
            // The degree is forced to level 2. From levels 0 and 1 the size is multiplied by
            // scriptscript/script, so size 10 becomes about 7.14; at level 2 it is unchanged.
            if (ctx.level < 2) f = scriptscript_pct_ / script_pct_;
            const Ctx dctx{ctx.style, 2, std::max(ctx.size * f, 4.0f), false};
            degree = parse_range(j + 1, close, dctx);
            pos = close + 1;
          }
        }
        const Range a = read_arg(pos, e);
        pos = a.next;
        it.layout = radical(parse_range(a.b, a.e, ctx), std::move(degree), ctx.size);
        return it;
      }
      case CommandKind::Left: {
        auto [left, after] = read_delim(pos, e);
        const UntilRight r = read_until_right(after, e);
        pos = r.next;
        // The body is parsed in the same context between the two delimiters, and pos resumes after
        // the \right delimiter.
        it.layout = make_delim(parse_range(after, r.body_end, ctx), left, r.delim, ctx.size);
        return it;
      }
      case CommandKind::Right: {
        // A \right with no matching \left consumes its delimiter and produces nothing.
        pos = read_delim(pos, e).second;
        return std::nullopt;
      }
      case CommandKind::Text: {
        const Range a = read_arg(pos, e);
        pos = a.next;
        // The argument is taken as raw characters, so commands in it are not interpreted, and it
        // is shaped with the label's text face.
        it.layout = text_run(utf8_of(raw(a)), ctx.size);
        return it;
      }
      case CommandKind::TextColor:
      case CommandKind::ColorBox: {
        const Range a = read_arg(pos, e);
        const Range b = read_arg(a.next, e);
        pos = b.next;
        const auto color = parse_color(raw(a));
        MathLayout body = parse_range(b.b, b.e, ctx);
        if (color) {
          if (info->kind == CommandKind::TextColor) {
            // Only draws without their own colour are recoloured, so a nested \textcolor keeps its
            // own colour.
            for (Draw& d : body.draws)
              if (!d.color) d.color = *color;
          } else {
            // The colour box is a filled rectangle inserted first so it paints beneath the body.
            // It reaches 0.1 of the size past the ink on each side. Clearing the glyph refs stops
            // kerning against the box's contents. An unreadable colour leaves the body plain.
            const float m = 0.1f * ctx.size;
            Draw r = fill_draw(rect_path(-m, -body.ascent - m, body.width + m, body.depth + m));
            r.color = *color;
            body.draws.insert(body.draws.begin(), std::move(r));
            body.first_glyph = body.last_glyph = GlyphRef{};
          }
        }
        it.layout = std::move(body);
        return it;
      }
      case CommandKind::Begin: it.layout = environment(pos, e, ctx, pos); return it;
    }
    return it;
  }

  // Accepts 3, 4, 6 or 8 hex digits after trimmed spaces and an optional '#'. Short forms scale
  // each digit by 17, so "#f80" gives r 255, g 136, b 0 and alpha 255.
  static std::optional<scene::Color> parse_color(std::u32string_view s) {
    auto space = [](char32_t c) { return c == U' ' || (c >= 0x09 && c <= 0x0D); };
    while (!s.empty() && space(s.front()))
      s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
      s.remove_suffix(1);
    if (!s.empty() && s.front() == U'#') s.remove_prefix(1);
    std::uint8_t v[8];
    const std::size_t n = s.size();
    if (n != 3 && n != 4 && n != 6 && n != 8) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
      const char32_t c = s[i];
      if (c >= U'0' && c <= U'9')
        v[i] = static_cast<std::uint8_t>(c - U'0');
      else if (c >= U'a' && c <= U'f')
        v[i] = static_cast<std::uint8_t>(c - U'a' + 10);
      else if (c >= U'A' && c <= U'F')
        v[i] = static_cast<std::uint8_t>(c - U'A' + 10);
      else
        return std::nullopt;
    }
    scene::Color col;
    if (n <= 4) {
      col.r = static_cast<std::uint8_t>(17 * v[0]);
      col.g = static_cast<std::uint8_t>(17 * v[1]);
      col.b = static_cast<std::uint8_t>(17 * v[2]);
      col.a = n == 4 ? static_cast<std::uint8_t>(17 * v[3]) : 255;
    } else {
      col.r = static_cast<std::uint8_t>(16 * v[0] + v[1]);
      col.g = static_cast<std::uint8_t>(16 * v[2] + v[3]);
      col.b = static_cast<std::uint8_t>(16 * v[4] + v[5]);
      col.a = n == 8 ? static_cast<std::uint8_t>(16 * v[6] + v[7]) : 255;
    }
    return col;
  }

  // The text command: the raw argument shaped with the text face, no fallback.
  MathLayout text_run(const std::string& s, float size) {
    MathLayout box;
    const scene::FontData& face = text_face();
    auto run = text::shape_text(face, s, size);
    // If shaping fails, the box is empty. The ascent and depth are the face's full vertical
    // metrics, not the ink of this text.
    if (!run) return box;
    for (const auto& g : run->glyphs)
      box.width += g.advance;
    if (auto m = text::font_vmetrics(face, size)) {
      box.ascent = m->ascent;
      box.depth = m->descent;
    }
    Draw d;
    d.kind = Draw::Kind::Glyphs;
    d.run = std::move(*run);
    box.draws.push_back(std::move(d));
    return box;
  }

  // ---- fractions ----
  MathLayout fraction(MathLayout num, MathLayout den, bool rule, float size) {
    float a = k(kAxisHeight, size);
    float h, gn, gd;
    if (!rule) {
      h = 0, gn = gd = 0.05f * size;
    } else if (has_math_) {
      h = k(kFracRuleThickness, size) / 2;
      gn = k(kFracNumGapMin, size);
      gd = k(kFracDenGapMin, size);
    } else {
      a = 0.25f * size, gn = gd = 0.04f * size, h = 0.02f * size;
    }
    const float up_min = has_math_ ? k(kFracNumShiftUp, size) : 0.4f * size;
    const float down_min = has_math_ ? k(kFracDenShiftDown, size) : 0.4f * size;
    // Example without MATH at size 10: a = 2.5, gn = 0.4, h = 0.2 and num.depth = 0 give 3.1, so
    // the 4.0 minimum shift wins.
    const float up = std::max(up_min, gn + num.depth + a + h);
    const float down = std::max(down_min, gd + den.ascent - a + h);
    const float w = std::max(num.width, den.width);
    // Padding of 0.12 of the size on each side. The rule is inset by a quarter of that padding so
    // adjacent fractions do not touch.
    const float p = 0.12f * size;
    MathLayout out;
    out.width = w + 2 * p;
    out.ascent = up + num.ascent;
    out.depth = down + den.depth;
    const float nx = (w - num.width) / 2 + p, dx = (w - den.width) / 2 + p;
    place(out, std::move(num), nx, -up);
    place(out, std::move(den), dx, down);
    if (rule)
      out.draws.push_back(fill_draw(rect_path(0.25f * p, -a - h, w + 2 * p - 0.25f * p, -a + h)));
    return out;
  }

  // ---- radicals ----
  MathLayout radical(MathLayout body, std::optional<MathLayout> degree, float size) {
    const float t = k(kRadicalRuleThickness, size), g = k(kRadicalVerticalGap, size),
                ex = k(kRadicalExtraAscender, size);
    // H is the top of the bar above the baseline. The sign's variant must span the body's full
    // height plus the gap and the bar.
    const float H = body.ascent + g + t;
    std::uint16_t base = 0;
    const MathFont& face = math_face_for(0x221A, base);
    const std::uint16_t v = face.vertical_variant(base, size, body.ascent + body.depth + g + t);
    const float s = size / face.upem();
    const auto bb = face.bounds(v);
    const float adv = face.advance(v, size);
    const float kb = k(kRadicalKernBefore, size), ka = k(kRadicalKernAfter, size);
    float E = 0;
    MathLayout out;
    if (degree) {
      // E is the width reserved before the sign for the degree. A negative kern-after lets the
      // degree overlap the sign. Example: width 3, kb 0.5 and ka -1 give E = 2.5 and x = 0, so the
      // degree runs from 0 to 3 while the sign starts at 2.5.
      E = std::max(0.0f, degree->width + kb + ka);
      const float x = std::max(0.0f, E - std::max(0.0f, ka) - degree->width);
      const float y = -(degree_raise_ * H + degree->depth);
      place(out, std::move(*degree), x, y);
    }
    // oy = y1*s - H puts the top of the sign's ink exactly at -H: the y flip maps y1 to oy - y1*s.
    out.draws.push_back(outline_draw(face, v, size, E, bb.y1 * s - H));
    out.draws.push_back(
        fill_draw(rect_path(E + adv, -H, E + adv + body.width, -(body.ascent + g))));
    out.width = E + adv + body.width;
    out.ascent = H + ex;
    // The depth is whichever is larger, the body's depth or the part of the sign below the
    // baseline.
    out.depth = std::max(body.depth, (bb.y1 - bb.y0) * s - H);
    place(out, std::move(body), E + adv, 0);
    return out;
  }

  // ---- delimiters ----
  MathLayout stretchy_delim(char32_t c, float target, float size) {
    std::uint16_t g = 0;
    const MathFont& face = math_face_for(c, g);
    const std::uint16_t v = face.vertical_variant(g, size, target);
    return centred_glyph(face, g, v, c, size);
  }

  // A glyph (or its variant) centred on the math axis; zeroed glyph refs.
  MathLayout centred_glyph(const MathFont& face, std::uint16_t g, std::uint16_t v, char32_t c,
                           float size) {
    const float s = size / face.upem();
    const auto b = face.bounds(v);
    // dy moves the ink's vertical centre onto the axis. After the y flip the centre lands at -a,
    // and ascent and depth are measured from that shifted ink.
    const float dy = (b.y0 + b.y1) / 2 * s - k(kAxisHeight, size);
    MathLayout box;
    box.width = face.advance(v, size);
    box.ascent = std::max(0.0f, b.y1 * s - dy);
    box.depth = std::max(0.0f, dy - b.y0 * s);
    // The unvaried glyph stays a glyph run offset by dy; a variant is drawn as an outline path.
    if (v == g) {
      Draw d = glyph_draw(face.font(), g, c, box.width, size);
      d.dy = dy;
      box.draws.push_back(std::move(d));
    } else {
      box.draws.push_back(outline_draw(face, v, size, 0, dy));
    }
    return box;
  }

  MathLayout make_delim(MathLayout body, char32_t left, char32_t right, float size) {
    const float a = k(kAxisHeight, size);
    // T is twice the body's larger extent from the axis, so the delimiter covers it symmetrically.
    // Ascent 7, depth 2 and a = 2.5 give max(4.5, 4.5), so T = 9.
    const float T = 2 * std::max({0.0f, body.ascent - a, body.depth + a});
    MathLayout out;
    float x = 0;
    const float gap = 0.05f * size;
    if (left != U'.') {
      MathLayout l = stretchy_delim(left, T, size);
      out.ascent = fmaxn(out.ascent, l.ascent);
      out.depth = fmaxn(out.depth, l.depth);
      x = l.width + gap;
      place(out, std::move(l), 0, 0);
    } else {
      out.first_glyph = body.first_glyph;
    }
    out.ascent = fmaxn(out.ascent, body.ascent);
    out.depth = fmaxn(out.depth, body.depth);
    out.last_glyph = body.last_glyph;
    out.italic = body.italic;
    const float bw = body.width;
    place(out, std::move(body), x, 0);
    x += bw;
    if (right != U'.') {
      MathLayout r = stretchy_delim(right, T, size);
      out.ascent = fmaxn(out.ascent, r.ascent);
      out.depth = fmaxn(out.depth, r.depth);
      x += gap;
      const float rw = r.width;
      place(out, std::move(r), x, 0);
      x += rw;
      // After a right delimiter, glyph refs and italic correction are cleared, so a following
      // script neither kerns nor shifts by the body's slant.
      out.last_glyph = GlyphRef{};
      out.italic = 0;
    }
    out.width = x;
    return out;
  }

  // ---- large operators ----
  MathLayout big_operator(char32_t c, const Ctx& ctx) {
    std::uint16_t g = 0;
    const MathFont& face = math_face_for(c, g);
    std::uint16_t v = g;
    // Only display style looks for a larger variant, one at least display_op_min_em_ times the
    // size high, for example 14 at size 10 with the 1.4 default.
    if (ctx.display) v = face.vertical_variant(g, ctx.size, display_op_min_em_ * ctx.size);
    MathLayout box = centred_glyph(face, g, v, c, ctx.size);
    box.italic = face.italic(v, ctx.size);
    // Kerning is allowed only for the unvaried glyph from the primary, because the ref records g
    // and kern() asks only the primary face.
    const bool in_math = v == g && &face == &primary_;
    box.first_glyph = box.last_glyph = GlyphRef{in_math, g, ctx.size};
    return box;
  }

  // ---- accents ----
  MathLayout accent(MathLayout n, std::uint32_t kind, float size) {
    // Accents are stroked shapes, not glyphs. They sit in a band 0.16 of the size high, starting
    // 0.05 above the nucleus, and the ascent grows by 0.21 of the size to cover them. Stroke width
    // is 0.055 of the size, at least 0.7.
    const float w = std::max(0.055f * size, 0.7f);
    const float wn = n.width;
    const float bottom = -(n.ascent + 0.05f * size);
    const float top = bottom - 0.16f * size;
    const float mid = (top + bottom) / 2;
    const float cx = wn / 2;
    const bool wide = kind == kWideHat || kind == kWideTilde || kind == kOverline;
    // At size 10 with a nucleus 6 wide, a narrow accent gets min(max(5.4, 3), 6.6) = 5.4 and a
    // wide one gets max(6, 4) = 6.
    const float A =
        wide ? std::max(wn, 0.4f * size) : std::min(std::max(0.9f * wn, 0.3f * size), 0.66f * size);
    const float left = cx - A / 2, right = cx + A / 2;
    MathLayout out;
    // The result keeps the nucleus width and italic correction but has no glyph refs, so scripts
    // on an accented symbol do not kern.
    out.width = wn;
    out.ascent = n.ascent + 0.21f * size;
    out.depth = n.depth;
    out.italic = n.italic;
    place(out, std::move(n), 0, 0);
    auto P = [](float x, float y) { return Point{x, y}; };
    switch (kind) {
      case kHat:
      case kWideHat:
        out.draws.push_back(stroke_draw({P(left, bottom), P(cx, top), P(right, bottom)}, w));
        break;
      case kCheck:
        out.draws.push_back(stroke_draw({P(left, top), P(cx, bottom), P(right, top)}, w));
        break;
      case kTilde:
      case kWideTilde:
        out.draws.push_back(stroke_draw({P(left, mid), P(left + A / 4, top), P(cx, mid),
                                         P(right - A / 4, bottom), P(right, mid)},
                                        w));
        break;
      case kBreve:
        out.draws.push_back(stroke_draw({P(left, top), P(left + 0.22f * A, bottom),
                                         P(right - 0.22f * A, bottom), P(right, top)},
                                        w));
        break;
      case kAcute:
        out.draws.push_back(stroke_draw({P(cx - 0.28f * A, bottom), P(cx + 0.28f * A, top)}, w));
        break;
      case kGrave:
        out.draws.push_back(stroke_draw({P(cx - 0.28f * A, top), P(cx + 0.28f * A, bottom)}, w));
        break;
      case kBar:
      case kOverline:
        out.draws.push_back(stroke_draw({P(left, bottom), P(right, bottom)}, w));
        break;
      case kVec: {
        const float kk = std::min(0.34f * A, 0.22f * size);
        const float hh = 0.55f * 0.16f * size;
        out.draws.push_back(stroke_draw({P(left, mid), P(right, mid)}, w));
        out.draws.push_back(
            stroke_draw({P(right - kk, mid - hh), P(right, mid), P(right - kk, mid + hh)}, w));
        break;
      }
      case kDot:
      case kDdot: {
        const float r = 1.1f * w;
        auto dot = [&](float x) {
          out.draws.push_back(fill_draw(rect_path(x - r, mid - r, x + r, mid + r)));
        };
        if (kind == kDot) {
          dot(cx);
        } else {
          dot(cx - 0.26f * A);
          dot(cx + 0.26f * A);
        }
        break;
      }
      default: break;
    }
    return out;
  }

  // ---- environments ----
  MathLayout environment(std::size_t i, std::size_t e, const Ctx& ctx, std::size_t& pos) {
    // The \end is found by counting nested \begin/\end pairs, not by comparing names. Without one,
    // the body runs to e and pos ends there.
    const Range name_arg = read_arg(i, e);
    const std::u32string_view name = raw(name_arg);
    const std::size_t body_b = name_arg.next;
    std::size_t body_e = e;
    pos = e;
    {
      std::size_t count = 0;
      for (std::size_t j = body_b; j < e;) {
        if (src_[j] != U'\\') {
          ++j;
          continue;
        }
        const Cmd c = read_command(j, e);
        const auto n = c.name(src_);
        if (n == U"begin") {
          ++count;
        } else if (n == U"end") {
          if (count == 0) {
            body_e = j;
            pos = read_arg(c.next, e).next;
            break;
          }
          --count;
        }
        j = c.next;
      }
    }
    // Rows at \\ and cells at &, outside braces; other commands skipped whole.
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> rows;
    std::vector<std::pair<std::size_t, std::size_t>> row;
    std::size_t cell_b = body_b;
    std::size_t depth = 0;
    for (std::size_t j = body_b; j < body_e;) {
      const char32_t ch = src_[j];
      if (ch == U'\\') {
        const Cmd c = read_command(j, body_e);
        if (depth == 0 && c.name(src_) == U"\\") {
          row.emplace_back(cell_b, j);
          rows.push_back(std::move(row));
          row.clear();
          cell_b = c.next;
        }
        j = c.next;
        continue;
      }
      if (ch == U'{')
        ++depth;
      else if (ch == U'}')
        depth = depth > 0 ? depth - 1 : 0;
      else if (ch == U'&' && depth == 0) {
        row.emplace_back(cell_b, j);
        cell_b = j + 1;
      }
      ++j;
    }
    // The remainder after the last break becomes a row unless it is blank with no cells, so "a\\"
    // yields one row, not a trailing empty one.
    bool blank = true;
    for (std::size_t j = cell_b; j < body_e; ++j)
      if (src_[j] != U' ') blank = false;
    if (!(row.empty() && blank)) {
      row.emplace_back(cell_b, body_e);
      rows.push_back(std::move(row));
    }

    // Only these names get delimiters, and any other environment name sets a bare grid. cases also
    // aligns its cells left instead of centring them.
    char32_t ld = U'.', rd = U'.';
    bool cases = false;
    if (name == U"cases")
      ld = U'{', cases = true;
    else if (name == U"pmatrix")
      ld = U'(', rd = U')';
    else if (name == U"bmatrix")
      ld = U'[', rd = U']';
    else if (name == U"Bmatrix")
      ld = U'{', rd = U'}';
    else if (name == U"vmatrix")
      ld = rd = U'|';
    else if (name == U"Vmatrix")
      ld = rd = 0x2016;

    MathLayout grid;
    if (!rows.empty()) {
      const float size = ctx.size;
      std::vector<std::vector<MathLayout>> cells(rows.size());
      std::size_t ncols = 0;
      for (std::size_t r = 0; r < rows.size() && !overflow_; ++r) {
        // Rows may have different cell counts, and the widest row decides the number of columns.
        ncols = std::max(ncols, rows[r].size());
        for (auto [b, en] : rows[r])
          cells[r].push_back(parse_range(b, en, ctx));
      }
      std::vector<float> colw(ncols, 0.0f), asc(rows.size(), 0.0f), dep(rows.size(), 0.0f);
      for (std::size_t r = 0; r < cells.size(); ++r)
        for (std::size_t c = 0; c < cells[r].size(); ++c) {
          colw[c] = fmaxn(colw[c], cells[r][c].width);
          asc[r] = fmaxn(asc[r], cells[r][c].ascent);
          dep[r] = fmaxn(dep[r], cells[r][c].depth);
        }
      // The whole block is centred on the math axis: its top lies half the total height above the
      // axis.
      const float colgap = 0.6f * size, rowgap = 0.35f * size, margin = 0.16f * size;
      const float a = k(kAxisHeight, size);
      float ht = 0;
      for (std::size_t r = 0; r < rows.size(); ++r)
        ht += asc[r] + dep[r];
      // rows is non-empty here, so rows.size() - 1 cannot wrap around.
      ht += static_cast<float>(rows.size() - 1) * rowgap;
      const float half = ht / 2;
      float top = -(half + a);
      for (std::size_t r = 0; r < cells.size(); ++r) {
        const float baseline = top + asc[r];
        float x = margin;
        for (std::size_t c = 0; c < cells[r].size(); ++c) {
          MathLayout& cell = cells[r][c];
          const float cx = cases ? x : x + (colw[c] - cell.width) / 2;
          place(grid, std::move(cell), cx, baseline);
          x += colw[c] + colgap;
        }
        top += asc[r] + dep[r] + rowgap;
      }
      float sum = 0;
      for (float w : colw)
        sum += w;
      grid.width = 2 * margin + static_cast<float>(ncols > 0 ? ncols - 1 : 0) * colgap + sum;
      grid.ascent = half + a;
      grid.depth = std::max(0.0f, half - a);
    }
    if (ld == U'.' && rd == U'.') return grid;
    return make_delim(std::move(grid), ld, rd, ctx.size);
  }

  // Only fonts_ and primary_ are references; the other faces are opened lazily and owned by the
  // engine.
  const text::MathFonts& fonts_;
  const MathFont& primary_;
  std::optional<MathFont> secondary_;
  std::optional<MathFont> body_[4];
  std::optional<MathFont> symbol_;
  std::u32string src_;
  std::vector<std::uint32_t> match_, next_bracket_;
  float raw_[kConstCount] = {};
  bool has_math_ = false;
  float script_pct_ = 70, scriptscript_pct_ = 50, display_op_min_em_ = 1.4f, degree_raise_ = 0.6f;
  std::vector<std::string> unknown_;
  int depth_ = 0;
  bool overflow_ = false;
};

const scene::FontData& label_text_face(const text::MathFonts& f) {
  const scene::FontData* faces[4] = {&f.regular, &f.italic, &f.bold, &f.bold_italic};
  return *faces[(f.want_bold ? 2 : 0) + (f.want_italic ? 1 : 0)];
}

// Without a fallback list, a static empty vector is returned, so callers can hold the reference.
const std::vector<scene::FontData>& fallbacks_of(const text::MathFonts& f) {
  static const std::vector<scene::FontData> kNone;
  return f.fallbacks ? *f.fallbacks : kNone;
}

}  // namespace

// Each '$' closes the current segment and starts one of the opposite kind, so segments alternate,
// beginning with text. "$x$" yields "", "x" (math) and "". "\$" gives a literal dollar; any other
// backslash is kept and the next byte is read normally.
std::vector<Segment> split_segments(std::string_view text) {
  std::vector<Segment> out;
  Segment cur;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 < text.size() && text[i + 1] == '$') {
        cur.text += '$';
        ++i;
      } else {
        cur.text += '\\';  // the next character is processed normally
      }
      continue;
    }
    if (c == '$') {
      out.push_back(std::move(cur));
      cur = Segment{};
      cur.is_math = !out.back().is_math;
      continue;
    }
    cur.text += c;
  }
  out.push_back(std::move(cur));
  return out;
}

MathLayout build_layout(const text::MathFonts& fonts, std::string_view text, float size,
                        std::vector<std::string>* unknown) {
  const scene::FontData& face = label_text_face(fonts);
  const auto& fallbacks = fallbacks_of(fonts);
  // A label with no '$' skips the math engine entirely.
  if (text.find('$') == std::string_view::npos)
    return shaped_text_layout(face, fallbacks, text, size);
  const MathFont primary(fonts.math);
  // If the math face cannot be opened, the whole label, dollars included, is shaped as plain text.
  if (!primary.ok()) return shaped_text_layout(face, fallbacks, text, size);
  std::vector<MathLayout> boxes;
  for (const Segment& seg : split_segments(text)) {
    if (seg.text.empty()) continue;
    if (!seg.is_math) {
      boxes.push_back(shaped_text_layout(face, fallbacks, seg.text, size));
      continue;
    }
    // Each math segment gets its own Engine, so brace matching never crosses a '$'.
    Engine engine(fonts, primary, seg.text);
    const Ctx ctx{AlphabetStyle::Default, 0, size, false};
    MathLayout box = engine.parse_range(0, engine.length(), ctx);
    // A segment that exceeded the nesting limit is shaped as its raw text, and its unknown
    // commands are not reported.
    if (engine.overflowed()) {
      boxes.push_back(shaped_text_layout(face, fallbacks, seg.text, size));
      continue;
    }
    if (unknown)
      for (auto& n : engine.unknown())
        unknown->push_back(std::move(n));
    boxes.push_back(std::move(box));
  }
  // Segments are joined edge to edge without spacing. Glyph refs and italic correction come from
  // the first and last boxes.
  if (boxes.size() == 1) return std::move(boxes.front());
  MathLayout out;
  if (boxes.empty()) return out;
  float x = 0;
  for (MathLayout& b : boxes) {
    out.ascent = fmaxn(out.ascent, b.ascent);
    out.depth = fmaxn(out.depth, b.depth);
    const float w = b.width;
    place(out, std::move(b), x, 0);
    x += w;
  }
  out.width = x;
  out.first_glyph = boxes.front().first_glyph;
  out.last_glyph = boxes.back().last_glyph;
  out.italic = boxes.back().italic;
  return out;
}

// Runs the same parse as build_layout but discards the layout and collects only the unknown names,
// duplicates included.
std::vector<std::string> unknown_commands(const text::MathFonts& fonts, std::string_view text,
                                          float size) {
  std::vector<std::string> out;
  if (text.find('$') == std::string_view::npos) return out;
  const MathFont primary(fonts.math);
  if (!primary.ok()) return out;
  for (const Segment& seg : split_segments(text)) {
    if (!seg.is_math || seg.text.empty()) continue;
    Engine engine(fonts, primary, seg.text);
    const Ctx ctx{AlphabetStyle::Default, 0, size, false};
    engine.parse_range(0, engine.length(), ctx);
    if (engine.overflowed()) continue;
    for (auto& n : engine.unknown())
      out.push_back(std::move(n));
  }
  return out;
}

// Each draw's own colour wins over the label colour. Glyph runs become text nodes at (x + dx, y +
// dy). Paths are copied with every point shifted by (x, y), because their offsets are already
// baked into the points.
void append_layout(scene::SceneBuilder& builder, const MathLayout& layout, float x, float y,
                   scene::Color color) {
  for (const Draw& d : layout.draws) {
    const scene::Color c = d.color.value_or(color);
    switch (d.kind) {
      case Draw::Kind::Glyphs: {
        scene::TextNode node;
        node.runs.push_back(d.run);
        node.x = static_cast<double>(x + d.dx);
        node.y = static_cast<double>(y + d.dy);
        node.color = c;
        builder.append(scene::Node{std::move(node)});
        break;
      }
      case Draw::Kind::Fill:
      case Draw::Kind::Stroke: {
        scene::PathNode node;
        node.path = d.path;
        for (auto& cmd : node.path) {
          const double dx = x, dy = y;
          switch (cmd.kind) {
            case scene::CommandKind::CubicTo: cmd.c2.x += dx, cmd.c2.y += dy; [[fallthrough]];
            case scene::CommandKind::QuadTo: cmd.c1.x += dx, cmd.c1.y += dy; [[fallthrough]];
            case scene::CommandKind::MoveTo:
            case scene::CommandKind::LineTo: cmd.p.x += dx, cmd.p.y += dy; break;
            case scene::CommandKind::Close: break;
          }
        }
        if (d.kind == Draw::Kind::Fill) {
          node.fill = c;
        } else {
          // Strokes get round caps and joins and no dash pattern; their width comes from the draw.
          node.stroke = scene::make_stroke(c, d.width, scene::CapStyle::Round,
                                           scene::JoinStyle::Round, std::nullopt);
        }
        builder.append(scene::Node{std::move(node)});
        break;
      }
    }
  }
}

}  // namespace trelvik::math
