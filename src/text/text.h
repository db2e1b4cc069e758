// Fonts and text: which faces we draw with (the host database plus the faces
// compiled into the module), and how a string becomes positioned glyphs and
// metrics. All font state of the process lives behind these functions; body
// faces are cached per style, the fallback list and the embedded faces are built
// once. Shaping and metrics are thread-safe; see each declaration for units.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base.h"
#include "scene.h"

namespace trelvik::text {

// ---- embedded faces -----------------------------------------------------------------
enum class EmbeddedFont : std::uint8_t {
  LiberationRegular,
  LiberationBold,
  LiberationItalic,
  LiberationBoldItalic,
  FiraMath,
  StixMath,
  DejaVuSymbols,
};

// The font file as linked into the module (never read from disk).
std::span<const std::uint8_t> embedded_bytes(EmbeddedFont font);

// ---- host font database ----------------------------------------------------------------
enum class FontSlant : std::uint8_t { Normal, Italic, Oblique };

struct FaceInfo {
  std::vector<std::string> families;  // English name first
  std::string postscript_name;
  FontSlant slant = FontSlant::Normal;
  float weight = 400;  // CSS scale 100-900 (fractional values possible)
  float width = 100;   // percent of normal, 50-200
  std::uint32_t index = 0;
  std::string path;          // file source, or empty for an in-memory face
  base::SharedBytes memory;  // in-memory source
};

struct FontDb {
  std::vector<FaceInfo> faces;  // database order: host faces, then embedded ones
};

// Built on first use (fontconfig's view of the host, then the four embedded
// Liberation Sans faces) and never changed afterwards.
const FontDb& font_db();

// The best face of `family` (exact, case-sensitive name) for weight and slant at
// normal width, by the CSS Fonts Level 3 matching order; nullopt when no face
// carries that family name.
std::optional<std::size_t> query_font_db(const FontDb& db, std::string_view family, float weight,
                                         FontSlant slant);

// A new FontData holding a private copy of the face's file. Fails when the file
// cannot be read or the bytes are not a usable font.
base::Result<scene::FontData> load_face(const FaceInfo& face);

// ---- resolution ------------------------------------------------------------------------
struct ResolvedFace {
  std::string family;
  std::string postscript_name;
  scene::FontData font;
};

std::vector<std::string> default_sans_serif();
std::vector<std::string> get_sans_serif();
// Stores `families` (empty restores the default) and empties the body cache.
void set_sans_serif(std::vector<std::string> families);

bool math_fontset_is_stix();
// "sans" or "stix"; anything else fails and leaves the setting unchanged.
base::Result<void> set_mathtext_fontset(std::string_view name);

ResolvedFace resolve_from_host(const std::vector<std::string>& families, bool bold, bool italic);
ResolvedFace resolve_body(bool bold, bool italic);
// regular, bold, italic, bold-italic.
std::array<scene::FontData, 4> body_faces();
// Font selector strings: "math" exactly, else body styles by the words
// "bold", "italic", "oblique" contained in `kind`.
scene::FontData font_for_kind(std::string_view kind);

const scene::FontData& fira_math_font();
const scene::FontData& stix_math_font();
const scene::FontData& math_symbol_font();
scene::FontData math_font();
// The active math face first (as of the first call), then the host's symbol
// and wide-coverage families that exist; one to eleven faces.
const std::vector<scene::FontData>& fallback_faces();

struct MathFonts {
  scene::FontData regular, bold, italic, bold_italic;
  const std::vector<scene::FontData>* fallbacks = nullptr;
  scene::FontData symbol;
  std::optional<scene::FontData> stix;  // present when the set is "sans"
  scene::FontData math;
  bool want_bold = false;
  bool want_italic = false;
  bool stix_set = false;
};
MathFonts math_fonts(const scene::FontData& math, const std::array<scene::FontData, 4>& body,
                     std::string_view kind);

// `s` in double quotes with backslash escapes for quotes, backslashes and control
// characters, as error messages quote user-supplied names.
std::string quote_escaped(std::string_view s);

// ---- shaping and metrics ---------------------------------------------------------------
// White space and control characters: never missing, never pick a face.
bool is_neutral(char32_t c);

// Shapes all of `text` with one face at `size` points. Glyph x/y/advance in
// points (y down), clusters are UTF-8 byte offsets into `text`. A run of more
// than 64 combining marks or format characters in a row is shaped in pieces
// (bounding the shaper's work): every character still gets its glyphs, but the
// marks past each 64th attach to no base; they are drawn at the pen where their
// piece starts and their clusters begin at the piece.
base::Result<scene::GlyphRun> shape_text(const scene::FontData& font, std::string_view text,
                                         float size);

// Shapes with per-character fallback; runs carry their own stretch of text and
// continue the pen of the previous run.
base::Result<std::vector<scene::GlyphRun>> shape_with_fallback(
    const scene::FontData& primary, const std::vector<scene::FontData>& fallbacks,
    std::string_view text, float size);

// Non-neutral characters of `text` that the face's Unicode cmap subtables do not
// map, once each, in order of first appearance.
std::vector<char32_t> missing_glyphs(const base::SharedBytes& data, std::uint32_t index,
                                     std::string_view text);

// Whether the face's cmap covers `c` (a mapping to glyph 0 counts).
bool face_covers(const scene::FontData& font, char32_t c);

struct RawVMetrics {
  float units_per_em = 0, ascender = 0, descender = 0, line_gap = 0;
  float underline_position = 0, underline_thickness = 0;
  float strikeout_position = 0, strikeout_thickness = 0;
};

// Points; offsets are relative to the baseline in page orientation (y down).
struct VMetrics {
  float ascent = 0, descent = 0, line_gap = 0;
  float underline_offset = 0, underline_thickness = 0;
  float strikeout_offset = 0, strikeout_thickness = 0;
};

base::Result<VMetrics> font_vmetrics(const scene::FontData& font, float size);
// Entries in the vertical-metrics cache (bounded at 64, emptied whole).
std::size_t vmetrics_cache_size();

// Decodes one UTF-8 character at `pos` (advancing it); an invalid byte reads as
// U+FFFD and consumes one byte.
char32_t next_char(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

}  // namespace trelvik::text
