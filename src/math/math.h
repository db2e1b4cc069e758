// Math typesetting: `$...$` labels parsed from a TeX subset and laid out with
// the OpenType MATH table of the active math face. One Engine
// per math segment parses and lays out in a single pass; the result of a whole
// label is a MathLayout, a flat list of draws (glyph runs and paths) relative to
// the left end of the baseline, which becomes ordinary text and path nodes.
//
// Nesting: the parser recurses once per nested construct (group, argument,
// script, fraction part, radical, delimited body, environment cell). It stops
// at kMaxDepth nested levels: a math segment that nests deeper is set as plain
// text (its source characters shaped with the text face and the fallback list,
// as a label without math would be), so no input can exhaust the stack.
// Brace matching is precomputed once per segment, so reading an argument is O(1).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scene.h"
#include "text.h"

namespace trelvik::math {

// Nested levels the parser follows before a segment falls back to plain text.
inline constexpr int kMaxDepth = 100;

// ---- parsing --------------------------------------------------------------------------
struct Segment {
  bool is_math = false;
  std::string text;  // escapes resolved
  friend bool operator==(const Segment&, const Segment&) = default;
};

// Text and math pieces; `\$` is a literal dollar sign.
std::vector<Segment> split_segments(std::string_view text);

enum class AtomClass : std::uint8_t { Ord, Op, Bin, Rel, Open, Close, Punct, Inner };
enum class LimitsMode : std::uint8_t { NoLimits, Limits, Auto };
enum class AlphabetStyle : std::uint8_t {
  Default,
  Roman,
  Bold,
  Italic,
  BoldItalic,
  DoubleStruck,
  Script,
  Fraktur,
  SansSerif,
  SansSerifBold,
  Monospace,
};

// ---- boxes ----------------------------------------------------------------------------
struct GlyphRef {
  bool in_math_face = false;
  std::uint16_t glyph = 0;
  float size = 0;
};

struct Draw {
  enum class Kind : std::uint8_t { Glyphs, Fill, Stroke };
  Kind kind = Kind::Glyphs;
  std::optional<scene::Color> color;  // absent: the caller's color
  float dx = 0, dy = 0;               // offset of a glyph run
  float width = 0;                    // stroke width
  scene::GlyphRun run;                // Glyphs
  scene::Path path;                   // Fill, Stroke (already at their place)
};

struct MathLayout {
  std::vector<Draw> draws;
  GlyphRef first_glyph, last_glyph;
  float width = 0, ascent = 0, depth = 0, italic = 0;
};

// The box of a whole label. `unknown`, when given, receives the
// names of unknown commands of every math segment in order (duplicates kept).
MathLayout build_layout(const text::MathFonts& fonts, std::string_view text, float size,
                        std::vector<std::string>* unknown = nullptr);

// Names of the unknown commands of every math segment, in order, duplicates
// kept; empty for a label without `$` or when the math face cannot be read.
std::vector<std::string> unknown_commands(const text::MathFonts& fonts, std::string_view text,
                                          float size);

// One node per draw, appended through the builder's rule.
void append_layout(scene::SceneBuilder& builder, const MathLayout& layout, float x, float y,
                   scene::Color color);

// ---- tables (exposed for tests) -------------------------------------------------------
char32_t styled_char(char32_t c, AlphabetStyle style);

// The command vocabulary: one sorted table, looked up by binary search.
enum class CommandKind : std::uint8_t {
  Directive,     // limits, nolimits, displaystyle, textstyle, scriptstyle, scriptscriptstyle
  Space,         // value: width in 1/100000 em
  Symbol,        // cls, value: code point
  BigOp,         // value: code point
  OpName,        // the name itself, upright
  OperatorName,  // its argument, upright
  Alphabet,      // value: AlphabetStyle
  Accent,        // value: AccentKind
  Frac,
  Binom,
  Sqrt,
  Left,
  Right,
  Text,
  TextColor,
  ColorBox,
  Begin,
};
struct CommandInfo {
  std::string_view name;
  CommandKind kind;
  AtomClass cls;
  std::uint32_t value;
};
// nullptr for an unknown name.
const CommandInfo* find_command(std::string_view name);
// Every entry, in table (sorted) order.
std::size_t command_count();
const CommandInfo& command_at(std::size_t i);

// Delimiter names (vert, langle, ...); '.' means none. `known` is false when
// a name is not in the table (the delimiter is then none).
char32_t delimiter_for_name(std::u32string_view name, bool& known);

// ---- math faces -----------------------------------------------------------------------
// An opened face with its MATH data, shared process-wide per font buffer.
struct FaceData;

class MathFont {
 public:
  MathFont() = default;
  explicit MathFont(const scene::FontData& font);
  bool ok() const { return face_ != nullptr; }
  const scene::FontData& font() const { return font_; }
  float upem() const;
  bool has_math() const;

  // 0 when not mapped.
  std::uint16_t glyph(char32_t c) const;
  float advance(std::uint16_t glyph, float size) const;
  float italic(std::uint16_t glyph, float size) const;
  // corner: 0 top-right, 1 top-left, 2 bottom-right, 3 bottom-left.
  float math_kern(std::uint16_t glyph, int corner, float height, float size) const;
  std::uint16_t vertical_variant(std::uint16_t glyph, float size, float target) const;
  // Bounds in font units (xMin, yMin, xMax, yMax); zero for an empty glyph.
  struct Bounds {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  };
  Bounds bounds(std::uint16_t glyph) const;
  // Raw MathConstants value (font units, or percent), nullopt without MATH table.
  std::optional<float> constant(int which) const;

 private:
  scene::FontData font_;
  std::shared_ptr<const FaceData> face_;
};

}  // namespace trelvik::math
