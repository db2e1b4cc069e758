// Which faces the process draws with, and the settings that steer it. Three
// mutexes guard the mutable state (body cache, sans-serif list, math font set);
// the body cache is always taken before the sans-serif list, and the math flag
// is only ever held alone, so no two paths can deadlock. Once-built values use
// function-local statics (a second caller waits for the first build). Every
// resolution loads its own copy of the font file: the buffer's identity is what
// downstream code uses to recognise "the same font".
#include <map>
#include <mutex>

#include "text.h"

extern "C" {
// Declares the start and end symbols of each embedded font blob, defined outside this file, with C
// linkage so the names stay unmangled.
#define TRELVIK_FONT_SYMBOL(sym)                          \
  extern const std::uint8_t trelvik_font_##sym##_begin[]; \
  extern const std::uint8_t trelvik_font_##sym##_end[];
// One begin/end pair per embedded font, matching the cases of embedded_bytes.
TRELVIK_FONT_SYMBOL(liberation_regular)
TRELVIK_FONT_SYMBOL(liberation_bold)
TRELVIK_FONT_SYMBOL(liberation_italic)
TRELVIK_FONT_SYMBOL(liberation_bold_italic)
TRELVIK_FONT_SYMBOL(fira_math)
TRELVIK_FONT_SYMBOL(stix_math)
TRELVIK_FONT_SYMBOL(dejavu_symbols)
#undef TRELVIK_FONT_SYMBOL
}

namespace trelvik::text {

// A view over the linked-in bytes, length end minus begin; nothing is copied.
std::span<const std::uint8_t> embedded_bytes(EmbeddedFont font) {
  auto span = [](const std::uint8_t* b, const std::uint8_t* e) {
    return std::span<const std::uint8_t>(b, static_cast<std::size_t>(e - b));
  };
  switch (font) {
    case EmbeddedFont::LiberationRegular:
      return span(trelvik_font_liberation_regular_begin, trelvik_font_liberation_regular_end);
    case EmbeddedFont::LiberationBold:
      return span(trelvik_font_liberation_bold_begin, trelvik_font_liberation_bold_end);
    case EmbeddedFont::LiberationItalic:
      return span(trelvik_font_liberation_italic_begin, trelvik_font_liberation_italic_end);
    case EmbeddedFont::LiberationBoldItalic:
      return span(trelvik_font_liberation_bold_italic_begin,
                  trelvik_font_liberation_bold_italic_end);
    case EmbeddedFont::FiraMath:
      return span(trelvik_font_fira_math_begin, trelvik_font_fira_math_end);
    case EmbeddedFont::StixMath:
      return span(trelvik_font_stix_math_begin, trelvik_font_stix_math_end);
    case EmbeddedFont::DejaVuSymbols:
      return span(trelvik_font_dejavu_symbols_begin, trelvik_font_dejavu_symbols_end);
  }
  // Reached only for a value outside the enumerators, such as one produced by a cast.
  throw base::InternalError("unknown embedded font");
}

namespace {

// Every call copies into a new shared buffer, face index 0, and so creates a new font identity.
scene::FontData embedded_copy(EmbeddedFont font) {
  const auto bytes = embedded_bytes(font);
  return {base::make_shared_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end())), 0};
}

// The body cache key; the defaulted ordering compares bold, then italic, as std::map requires.
struct FaceStyle {
  bool bold = false, italic = false;
  auto operator<=>(const FaceStyle&) const = default;
};

std::mutex g_sans_mutex;
// Cleared again by set_sans_serif with an empty list.
std::optional<std::vector<std::string>> g_sans_serif;  // absent: the default list

std::mutex g_math_mutex;
// False selects the sans math fontset.
bool g_math_stix = false;

std::mutex g_cache_mutex;
// Absent until first use and after set_sans_serif; otherwise one resolved face per style.
std::optional<std::map<FaceStyle, ResolvedFace>> g_body_cache;

// Caller holds g_cache_mutex (lock order: cache, then list).
std::vector<std::string> family_list() {
  // A copy is returned so the list lock is released before any font is searched or loaded.
  std::lock_guard lock(g_sans_mutex);
  return g_sans_serif ? *g_sans_serif : default_sans_serif();
}

// Regular, bold, italic, bold italic: the same order body_faces fills and kLast indexes.
constexpr FaceStyle kStyles[4] = {{false, false}, {true, false}, {false, true}, {true, true}};

}  // namespace

std::vector<std::string> default_sans_serif() { return {"Arial", "Helvetica", "Liberation Sans"}; }

std::vector<std::string> get_sans_serif() {
  std::lock_guard lock(g_sans_mutex);
  return g_sans_serif ? *g_sans_serif : default_sans_serif();
}

// The list lock is released before the cache lock is taken, so the two are never held together
// here. Dropping the cache makes later resolutions use the new list; fonts already handed out stay
// as they are.
void set_sans_serif(std::vector<std::string> families) {
  {
    std::lock_guard lock(g_sans_mutex);
    if (families.empty())
      g_sans_serif.reset();
    else
      g_sans_serif = std::move(families);
  }
  std::lock_guard lock(g_cache_mutex);
  g_body_cache.reset();
}

bool math_fontset_is_stix() {
  std::lock_guard lock(g_math_mutex);
  return g_math_stix;
}

// The name is checked before locking; only these two exact names are accepted, and the error
// quotes the given name with escapes.
base::Result<void> set_mathtext_fontset(std::string_view name) {
  if (name != "sans" && name != "stix")
    return base::fail("unknown mathtext fontset " + quote_escaped(name) +
                      "; expected 'sans' or 'stix'");
  std::lock_guard lock(g_math_mutex);
  g_math_stix = name == "stix";
  return {};
}

// Families are tried in order; a family with no match, or whose best face fails to load, passes to
// the next. The reported family is the face's first name, English when one exists, else the
// requested one. If all fail, a fresh copy of the embedded face for the style is returned.
ResolvedFace resolve_from_host(const std::vector<std::string>& families, bool bold, bool italic) {
  const FontDb& db = font_db();
  for (const std::string& family : families) {
    const auto found = query_font_db(db, family, bold ? 700.0f : 400.0f,
                                     italic ? FontSlant::Italic : FontSlant::Normal);
    if (!found) continue;
    const FaceInfo& face = db.faces[*found];
    auto loaded = load_face(face);
    if (!loaded) continue;
    return {face.families.empty() ? family : face.families.front(), face.postscript_name,
            std::move(*loaded)};
  }
  static constexpr struct {
    EmbeddedFont font;
    const char* postscript;
  } kLast[4] = {{EmbeddedFont::LiberationRegular, "LiberationSans-Regular"},
                {EmbeddedFont::LiberationBold, "LiberationSans-Bold"},
                {EmbeddedFont::LiberationItalic, "LiberationSans-Italic"},
                {EmbeddedFont::LiberationBoldItalic, "LiberationSans-BoldItalic"}};
  // Bold adds 1 and italic 2, so bold italic picks entry 3.
  const auto& last = kLast[(bold ? 1 : 0) + (italic ? 2 : 0)];
  return {"Liberation Sans", last.postscript, embedded_copy(last.font)};
}

// On a miss the face is resolved while g_cache_mutex is held, so concurrent callers wait instead
// of loading a second copy; every hit returns the same buffer.
ResolvedFace resolve_body(bool bold, bool italic) {
  std::lock_guard lock(g_cache_mutex);
  if (!g_body_cache) g_body_cache.emplace();
  const FaceStyle style{bold, italic};
  if (auto it = g_body_cache->find(style); it != g_body_cache->end()) return it->second;
  ResolvedFace face = resolve_from_host(family_list(), bold, italic);
  g_body_cache->emplace(style, face);
  return face;
}

// Fills all four styles in kStyles order; the family list is fetched at most once, and only when a
// style is missing.
std::array<scene::FontData, 4> body_faces() {
  std::lock_guard lock(g_cache_mutex);
  if (!g_body_cache) g_body_cache.emplace();
  std::optional<std::vector<std::string>> families;
  std::array<scene::FontData, 4> out;
  for (std::size_t i = 0; i < 4; ++i) {
    auto it = g_body_cache->find(kStyles[i]);
    if (it == g_body_cache->end()) {
      if (!families) families = family_list();
      it = g_body_cache
               ->emplace(kStyles[i],
                         resolve_from_host(*families, kStyles[i].bold, kStyles[i].italic))
               .first;
    }
    out[i] = it->second.font;
  }
  return out;
}

// Exactly "math" returns the math font without touching the body cache. Otherwise substrings
// decide: "bold italic" is both, "oblique" counts as italic, and "semibold" counts as bold.
scene::FontData font_for_kind(std::string_view kind) {
  if (kind == "math") return math_font();
  const bool bold = kind.find("bold") != std::string_view::npos;
  const bool italic = kind.find("italic") != std::string_view::npos ||
                      kind.find("oblique") != std::string_view::npos;
  std::lock_guard lock(g_cache_mutex);
  if (!g_body_cache) g_body_cache.emplace();
  const FaceStyle style{bold, italic};
  if (auto it = g_body_cache->find(style); it != g_body_cache->end()) return it->second.font;
  ResolvedFace face = resolve_from_host(family_list(), bold, italic);
  return g_body_cache->emplace(style, std::move(face)).first->second.font;
}

// Built once, so the same buffer, and thus one identity, is returned for the life of the process.
const scene::FontData& fira_math_font() {
  static const scene::FontData font = embedded_copy(EmbeddedFont::FiraMath);
  return font;
}

const scene::FontData& stix_math_font() {
  static const scene::FontData font = embedded_copy(EmbeddedFont::StixMath);
  return font;
}

const scene::FontData& math_symbol_font() {
  static const scene::FontData font = embedded_copy(EmbeddedFont::DejaVuSymbols);
  return font;
}

// Follows the current fontset flag at each call; the returned value shares the static's buffer.
scene::FontData math_font() { return math_fontset_is_stix() ? stix_math_font() : fira_math_font(); }

// Built once on first call: the math font current at that moment, then each listed family found at
// regular weight, in list order. Families absent or unloadable are skipped, and a later fontset
// change leaves this list as it is.
const std::vector<scene::FontData>& fallback_faces() {
  static const std::vector<scene::FontData> faces = [] {
    std::vector<scene::FontData> out{math_font()};
    const FontDb& db = font_db();
    static constexpr const char* kFamilies[] = {"DejaVu Sans",       "Noto Sans Symbols 2",
                                                "Noto Sans Symbols", "Noto Sans Math",
                                                "Segoe UI Symbol",   "Symbola",
                                                "FreeSerif",         "Noto Sans CJK JP",
                                                "Noto Sans",         "Arial Unicode MS"};
    for (const char* family : kFamilies) {
      const auto found = query_font_db(db, family, 400, FontSlant::Normal);
      if (!found) continue;
      if (auto loaded = load_face(db.faces[*found])) out.push_back(std::move(*loaded));
    }
    return out;
  }();
  return faces;
}

// The body array is taken in kStyles order. want_bold and want_italic follow the same substring
// rules as font_for_kind, and the separate stix slot is filled only when the sans fontset is
// active.
MathFonts math_fonts(const scene::FontData& math, const std::array<scene::FontData, 4>& body,
                     std::string_view kind) {
  // The flag is read once so stix_set and the stix slot cannot disagree.
  const bool stix_set = math_fontset_is_stix();
  MathFonts m;
  m.regular = body[0];
  m.bold = body[1];
  m.italic = body[2];
  m.bold_italic = body[3];
  m.math = math;
  m.symbol = math_symbol_font();
  m.fallbacks = &fallback_faces();
  m.want_bold = kind.find("bold") != std::string_view::npos;
  m.want_italic = kind.find("italic") != std::string_view::npos ||
                  kind.find("oblique") != std::string_view::npos;
  m.stix_set = stix_set;
  if (!stix_set) m.stix = stix_math_font();
  return m;
}

std::string quote_escaped(std::string_view s) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const char32_t c = next_char(s, pos);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          static constexpr char kHex[] = "0123456789abcdef";
          std::string hex;
          // Builds digits least significant first, inserting each at the front; c is nonzero here
          // because 0 was handled above.
          for (char32_t v = c; v; v >>= 4)
            hex.insert(hex.begin(), kHex[v & 0xF]);
          out += "\\u{" + hex + "}";
        } else {
          out.append(s.substr(start, pos - start));
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace trelvik::text
