// The host font database. fontconfig reads the host's configuration and scans
// the font directories it names; we copy out what matching needs and keep no
// fontconfig object afterwards, so later lookups are plain reads of a vector.
// Matching is ours (fontconfig's own would apply aliases and substitutions): an
// exact family name, then the CSS Fonts Level 3 order of width, style and weight,
// ties broken by database order. Faces fontconfig lists but HarfBuzz cannot read
// (bitmap formats, truncated files) are skipped at load time, never fatal.
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <tuple>

#include "face_p.h"
#include "text.h"

namespace trelvik::text {

namespace {

// Maps fontconfig's slant constant to the three-way slant; italic and oblique map to themselves,
// and every other value, roman or unrecognised, counts as normal.
FontSlant slant_from_fc(int slant) {
  if (slant == FC_SLANT_ITALIC) return FontSlant::Italic;
  if (slant == FC_SLANT_OBLIQUE) return FontSlant::Oblique;
  return FontSlant::Normal;
}

// Looks for a numeric property as a double, then an integer, then a range, and returns `fallback`
// when none is present. For a range the preferred value is clamped into it, so a range lying
// wholly above `prefer` yields its low end.
double number_of(FcPattern* p, const char* object, double fallback, double prefer) {
  double d = 0;
  int i = 0;
  FcRange* range = nullptr;
  if (FcPatternGetDouble(p, object, 0, &d) == FcResultMatch) return d;
  if (FcPatternGetInteger(p, object, 0, &i) == FcResultMatch) return i;
  if (FcPatternGetRange(p, object, 0, &range) == FcResultMatch) {
    double lo = 0, hi = 0;
    // A variable face is used at its default instance; its range says only
    // where that might be, so take the preferred value when it lies inside.
    if (FcRangeGetDouble(range, &lo, &hi)) return std::clamp(prefer, lo, hi);
  }
  return fallback;
}

// Lists every face in the configuration (an empty pattern matches all) with only the named
// properties, and appends one FaceInfo per accepted entry in fontconfig's order; that order is the
// database order query_font_db breaks ties by. If the pattern or object set cannot be created,
// nothing is appended.
void add_faces(FcConfig* config, std::vector<FaceInfo>& out) {
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects =
      FcObjectSetBuild(FC_FAMILY, FC_FAMILYLANG, FC_POSTSCRIPT_NAME, FC_SLANT, FC_WEIGHT, FC_WIDTH,
                       FC_INDEX, FC_FILE, FC_FONTFORMAT, static_cast<char*>(nullptr));
  FcFontSet* set = (pattern && objects) ? FcFontList(config, pattern, objects) : nullptr;
  if (set) {
    for (int i = 0; i < set->nfont; ++i) {
      FcPattern* p = set->fonts[i];
      FcChar8* file = nullptr;
      FcChar8* format = nullptr;
      // Without a file path the face could never be loaded, so it is skipped.
      if (FcPatternGetString(p, FC_FILE, 0, &file) != FcResultMatch) continue;
      // Only TrueType and CFF outline formats pass; an entry that reports no format at all is
      // kept.
      if (FcPatternGetString(p, FC_FONTFORMAT, 0, &format) == FcResultMatch) {
        const char* f = reinterpret_cast<const char*>(format);
        if (std::strcmp(f, "TrueType") != 0 && std::strcmp(f, "CFF") != 0) continue;
      }
      int index = 0;
      // A missing index leaves 0, the first face of the file.
      FcPatternGetInteger(p, FC_INDEX, 0, &index);
      // The upper 16 bits of fontconfig's index number a named instance of a variable face, so
      // 0x10002 is dropped while 2 (face 2 of a collection) is kept; each variable face then
      // appears once.
      if (index < 0 || (index >> 16) != 0) continue;  // named instances: default only
      FaceInfo face;
      face.path = reinterpret_cast<const char*>(file);
      face.index = static_cast<std::uint32_t>(index);
      std::vector<std::string> english, other;
      FcChar8* name = nullptr;
      // Family names are gathered English-tagged first, each group in fontconfig's order, so
      // families.front() is an English name whenever one exists. A name whose language tag is
      // missing goes with the others; the two-byte prefix test also accepts tags such as en-us.
      for (int k = 0; FcPatternGetString(p, FC_FAMILY, k, &name) == FcResultMatch; ++k) {
        FcChar8* lang = nullptr;
        const bool en = FcPatternGetString(p, FC_FAMILYLANG, k, &lang) == FcResultMatch &&
                        std::strncmp(reinterpret_cast<const char*>(lang), "en", 2) == 0;
        (en ? english : other).emplace_back(reinterpret_cast<const char*>(name));
      }
      face.families = std::move(english);
      face.families.insert(face.families.end(), other.begin(), other.end());
      FcChar8* ps = nullptr;
      if (FcPatternGetString(p, FC_POSTSCRIPT_NAME, 0, &ps) == FcResultMatch)
        face.postscript_name = reinterpret_cast<const char*>(ps);
      // A face that reports no slant stays roman, hence normal.
      int slant = FC_SLANT_ROMAN;
      FcPatternGetInteger(p, FC_SLANT, 0, &slant);
      face.slant = slant_from_fc(slant);
      // fontconfig weights use their own scale; the conversion gives the OpenType 1 to 1000 scale
      // that weight_key and the 400/700 requests use.
      const double fc_weight = number_of(p, FC_WEIGHT, FC_WEIGHT_REGULAR, FC_WEIGHT_REGULAR);
      face.weight = static_cast<float>(FcWeightToOpenTypeDouble(fc_weight));
      // A converted weight below 1, or NaN (which the negated comparison also catches), becomes
      // regular 400.
      if (!(face.weight >= 1)) face.weight = 400;
      // Width stays on fontconfig's scale, where normal is 100, the point width_key measures from.
      face.width = static_cast<float>(number_of(p, FC_WIDTH, FC_WIDTH_NORMAL, FC_WIDTH_NORMAL));
      out.push_back(std::move(face));
    }
    FcFontSetDestroy(set);
  }
  if (objects) FcObjectSetDestroy(objects);
  if (pattern) FcPatternDestroy(pattern);
}

// True when the loaded configuration names at least one file; a configuration built from no files
// is treated as unreadable.
bool has_config_files(FcConfig* config) {
  FcStrList* files = FcConfigGetConfigFiles(config);
  if (!files) return false;
  const bool any = FcStrListNext(files) != nullptr;
  FcStrListDone(files);
  return any;
}

// Without a usable configuration, a fresh one holding only the customary directories is scanned
// instead; if even that cannot be created, no host face is added and only the embedded faces
// remain.
void scan_host(std::vector<FaceInfo>& out) {
  FcConfig* config = FcInitLoadConfig();
  if (config && has_config_files(config)) {
    FcConfigBuildFonts(config);
  } else {
    // No readable configuration: the customary directories, scanned recursively.
    if (config) FcConfigDestroy(config);
    config = FcConfigCreate();
    if (!config) return;
    std::vector<std::string> dirs = {"/usr/share/fonts/", "/usr/local/share/fonts/"};
    if (const char* home = std::getenv("HOME")) {
      dirs.push_back(std::string(home) + "/.fonts");
      dirs.push_back(std::string(home) + "/.local/share/fonts");
    }
    std::vector<std::string> done;
    for (const std::string& d : dirs) {
      char resolved[PATH_MAX];
      // Directories are deduplicated by resolved path, so a link to another listed directory is
      // scanned once; a path realpath cannot resolve is keyed by its own text. The unresolved path
      // is what gets added.
      std::string key = realpath(d.c_str(), resolved) ? std::string(resolved) : d;
      if (std::find(done.begin(), done.end(), key) != done.end()) continue;
      done.push_back(key);
      FcConfigAppFontAddDir(config, reinterpret_cast<const FcChar8*>(d.c_str()));
    }
  }
  // FaceInfo holds plain strings and numbers, so the configuration can be destroyed right after.
  add_faces(config, out);
  FcConfigDestroy(config);
}

// The embedded faces go after every host face, so a host face of the same family wins any tie.
// Each carries its own copy of the bytes in `memory`, which load_face copies instead of reading a
// file.
void add_embedded(std::vector<FaceInfo>& out) {
  struct Entry {
    EmbeddedFont font;
    const char* postscript;
    float weight;
    FontSlant slant;
  };
  static constexpr Entry kEntries[] = {
      {EmbeddedFont::LiberationRegular, "LiberationSans-Regular", 400, FontSlant::Normal},
      {EmbeddedFont::LiberationBold, "LiberationSans-Bold", 700, FontSlant::Normal},
      {EmbeddedFont::LiberationItalic, "LiberationSans-Italic", 400, FontSlant::Italic},
      {EmbeddedFont::LiberationBoldItalic, "LiberationSans-BoldItalic", 700, FontSlant::Italic},
  };
  for (const Entry& e : kEntries) {
    FaceInfo face;
    face.families = {"Liberation Sans"};
    face.postscript_name = e.postscript;
    face.weight = e.weight;
    face.slant = e.slant;
    const auto bytes = embedded_bytes(e.font);
    face.memory = base::make_shared_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    out.push_back(std::move(face));
  }
}

// CSS Fonts Level 3, 5.2 step 4: lower keys are better.
std::pair<int, float> width_key(float w) {
  // Normal or narrower ranks first, nearest first; wider comes after. 87.5 gives {0, 12.5} and
  // 112.5 gives {1, 12.5}, so condensed beats expanded at equal distance.
  return w <= 100 ? std::pair{0, 100 - w} : std::pair{1, w - 100};
}

// Exact slant is 0, an oblique face standing in for another slant 1, anything else 2; wanting
// oblique and finding italic also scores 2.
int style_key(FontSlant want, FontSlant have) {
  if (have == want) return 0;
  if (have == FontSlant::Oblique) return 1;
  return 2;  // italic for normal, normal for italic
}

// For a wanted 400: 450 gives {0, 50}, 300 gives {1, 100}, 600 gives {2, 100}. For 700: 800 gives
// {0, 100}, 600 gives {1, 100}. For 300: 200 gives {0, 100}, 500 gives {1, 200}.
std::pair<int, float> weight_key(float want, float w) {
  if (want >= 400 && want <= 500) {
    if (w >= want && w <= 500) return {0, w - want};
    if (w < want) return {1, want - w};
    return {2, w - 500};
  }
  if (want < 400) return w <= want ? std::pair{0, want - w} : std::pair{1, w - want};
  return w >= want ? std::pair{0, w - want} : std::pair{1, want - w};
}

}  // namespace

// Built once, on the first call, under the language's guarantee for static initialisation; later
// calls and other threads get the same vector, host faces first.
const FontDb& font_db() {
  static const FontDb db = [] {
    FontDb d;
    scan_host(d.faces);
    add_embedded(d.faces);
    return d;
  }();
  return db;
}

// A linear scan over faces whose name list contains `family` exactly (case-sensitive). Keys
// compare lexicographically: width first, then style, then weight; nullopt when no face carries
// the family.
std::optional<std::size_t> query_font_db(const FontDb& db, std::string_view family, float weight,
                                         FontSlant slant) {
  std::optional<std::size_t> best;
  std::tuple<std::pair<int, float>, int, std::pair<int, float>> best_key;
  for (std::size_t i = 0; i < db.faces.size(); ++i) {
    const FaceInfo& f = db.faces[i];
    if (std::find(f.families.begin(), f.families.end(), family) == f.families.end()) continue;
    auto key =
        std::tuple{width_key(f.width), style_key(slant, f.slant), weight_key(weight, f.weight)};
    if (!best || key < best_key) {  // strict: the earlier face wins a tie
      best = i;
      best_key = key;
    }
  }
  return best;
}

// Each call produces a new buffer, even for the same FaceInfo, so two loads are two distinct fonts
// downstream.
base::Result<scene::FontData> load_face(const FaceInfo& face) {
  std::vector<std::uint8_t> bytes;
  if (face.memory) {
    bytes = *face.memory;
  } else {
    // O_CLOEXEC keeps the descriptor out of any process started while it is open.
    const int fd = ::open(face.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::fail("cannot open font file");
    // Rejects anything not a regular file, empty files, and sizes beyond the 32-bit range.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<std::uint64_t>(st.st_size) > std::numeric_limits<std::uint32_t>::max()) {
      ::close(fd);
      return base::fail("cannot size font file");
    }
    // Read rather than map: a file that shrinks under a mapping raises SIGBUS.
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // Short reads continue, an interrupted read retries, and end of file or an error stops the
    // loop so the size check below fails; a file that grew after fstat is read only to its earlier
    // size.
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != bytes.size()) return base::fail("cannot read font file");
  }
  // Validates exactly the bytes that will be returned, through the check that leaves the face
  // cache untouched.
  if (!is_usable_font(bytes, face.index)) return base::fail("invalid font data");
  return scene::FontData{base::make_shared_bytes(std::move(bytes)), face.index};
}

}  // namespace trelvik::text
