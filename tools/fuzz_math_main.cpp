// Native fuzz driver for the math typesetter, built with -DTRELVIK_FUZZ=ON
// (meant for the AddressSanitizer + UBSan build). The Python harness
// tools/fuzz_math.py exercises the same paths through the module, but under the
// sanitizers it manages only a few labels per second; this driver runs the
// layout directly, so a million executions take minutes.
//
//   fuzz_math <seconds> [seed]      random labels for that long
//   fuzz_math --label '<text>' [size]  one reproducer
//
// One execution is one of: the layout that measure_math returns, the unknown
// command list, the nodes add_math appends, or (one label in 40) the PNG export
// of those nodes (unless built with -DTRELVIK_FUZZ_RENDER=OFF, which needs only
// the math library and its dependencies). The label being run is written to
// /tmp/fuzz_math_native_<seed>.log first, so the last entry after a crash is
// its reproducer.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "math.h"
#include "text.h"
#if TRELVIK_FUZZ_RENDER
#include "raster.h"
#endif

using namespace trelvik;

namespace {

// Produces every random label and size from one seeded mt19937_64. main draws the fontset switch,
// label, size, kind and render choice from it in a fixed order, so the same seed replays the same
// run.
struct Gen {
  std::mt19937_64 rng;
  explicit Gen(std::uint64_t seed) : rng(seed) {}
  // Returns a value in [0, n) by taking the remainder. n must be nonzero, because zero would
  // divide by zero.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng() % n); }
  double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng); }
  // The array length is deduced at compile time, so entries can be added to any static table
  // without updating a count.
  template <class T, std::size_t N>
  const T& pick(const T (&a)[N]) {
    return a[below(N)];
  }

  std::string command() {
    static const char* extra[] = {"sfrac",     "foo", "end", "vert", "Vert", "lbrace",
                                  "backslash", "{",   "}",   "|",    "\\",   "_",
                                  "%",         "$",   "&",   "#",    "^",    ""};
    // One command in six comes from the fixed list of other names and escaped symbols, where the
    // empty entry leaves a bare backslash. Otherwise any index from 0 to command_count()-1 picks a
    // registered command name.
    if (below(6) == 0) return std::string("\\") + pick(extra);
    return "\\" + std::string(math::command_at(below(math::command_count())).name);
  }

  std::string atom() {
    static const char* atoms[] = {"a",
                                  "b",
                                  "x",
                                  "0",
                                  "1",
                                  "+",
                                  "-",
                                  "*",
                                  "/",
                                  "=",
                                  "<",
                                  ">",
                                  "(",
                                  ")",
                                  "[",
                                  "]",
                                  "|",
                                  ".",
                                  ",",
                                  ";",
                                  ":",
                                  "!",
                                  "'",
                                  "&",
                                  "~",
                                  " ",
                                  "^",
                                  "_",
                                  "{",
                                  "}",
                                  "\t",
                                  "\xc3\xa9",
                                  "\xce\xb1",
                                  "\xe2\x88\x91",
                                  "\xf0\x9f\x98\x80",
                                  "\xcc\x81",
                                  "\x01",
                                  "\xef\xbf\xbf",
                                  "\xff",
                                  "\xe2\x82"};
    // One atom in 50 is a single NUL byte. It is built with std::string(1, '\0') because a char
    // literal holding NUL would end at that byte and give an empty string.
    if (below(50) == 0) return std::string(1, '\0');
    return pick(atoms);
  }

  std::string body(int depth) {
    std::string out;
    // A top-level body has 0 to 6 tokens and a nested one has 0 to 3, so empty groups and
    // arguments occur and growth shrinks with recursion.
    const std::size_t n = below(depth == 0 ? 7 : 4);
    for (std::size_t i = 0; i < n; ++i)
      out += token(depth);
    return out;
  }

  std::string token(int depth) {
    static const char* colors[] = {"#f00", "f00",       "FF000080", "1234", "zz",
                                   "",     " #abcdef ", "red",      "#",    "#12345"};
    static const char* envs[] = {"matrix",  "pmatrix", "bmatrix", "Bmatrix", "vmatrix",
                                 "Vmatrix", "cases",   "array",   "nope",    ""};
    static const char* lefts[] = {"(",      "[", "\\{", ".",        "\\langle", "|",
                                  "\\Vert", "<", "",    "\\lfloor", "\\uparrow"};
    static const char* structs[] = {"frac",         "binom",    "sqrt", "sqrt[3]",
                                    "mathbb",       "hat",      "text", "widetilde",
                                    "operatorname", "mathfrak", "vec",  "ddot"};
    // r selects a branch by cumulative thresholds: 35% atom, 27% command, 10% group, 8% structure,
    // 7% left/right, 6% environment and 7% script. For example, r = 0.75 falls in [0.72, 0.80) and
    // builds a structure.
    const double r = uniform();
    if (r < 0.35) return atom();
    if (r < 0.62) return command();
    // This check is reached only when r ≥ 0.62, so past depth 3 every nesting branch becomes an
    // atom and recursion stays bounded.
    if (depth > 3) return atom();
    // One group in ten drops its closing brace.
    if (r < 0.72) return "{" + body(depth + 1) + (uniform() < 0.9 ? "}" : "");
    if (r < 0.80) {
      std::string head = std::string("\\") + pick(structs);
      // A color head replaces the structure head, and colorbox is tried last, so it wins if both
      // draws hit. Every head gets two braced arguments, even one-argument commands such as hat.
      if (uniform() < 0.2) head = std::string("\\textcolor{") + pick(colors) + "}";
      if (uniform() < 0.1) head = std::string("\\colorbox{") + pick(colors) + "}";
      return head + "{" + body(depth + 1) + "}{" + body(depth + 1) + "}";
    }
    // \right is left out one time in five. Its delimiter is drawn independently from the same
    // list, so the pair can mismatch or be empty.
    if (r < 0.87)
      return std::string("\\left") + pick(lefts) + body(depth + 1) +
             (uniform() < 0.8 ? std::string("\\right") + pick(lefts) : "");
    if (r < 0.93) {
      const std::string env = pick(envs);
      std::string rows;
      // Builds 0 to 3 rows of 0 to 3 cells, with each row ended by a double backslash. For
      // example, nr=2 and nc=2 gives A&B\\C&D\\. Cells start two levels deeper, so they nest less.
      const std::size_t nr = below(4), nc = below(4);
      for (std::size_t i = 0; i < nr; ++i) {
        for (std::size_t j = 0; j < nc; ++j)
          rows += (j ? "&" : "") + body(depth + 2);
        rows += "\\\\";
      }
      return "\\begin{" + env + "}" + rows + (uniform() < 0.8 ? "\\end{" + env + "}" : "");
    }
    // The script operand is another token one level deeper, which can itself be a script, giving
    // chains like ^_x.
    return std::string(uniform() < 0.5 ? "^" : "_") + token(depth + 1);
  }

  std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    // Reserves the full length once, so the 5000-fold repeats do not reallocate as they grow.
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i)
      out += s;
    return out;
  }

  std::string adversarial() {
    static const std::size_t sizes[] = {10, 100, 1000, 5000};
    const std::size_t n = pick(sizes);
    // Eight shapes push length or nesting to 10 to 5000 units: unclosed braces, heads with no
    // arguments, superscript chains, nested pmatrix capped at 2000, random bytes that can include
    // NUL and $, unclosed optional roots, escaped dollars, and runs of backslashes.
    switch (below(8)) {
      case 0: return "$" + repeat("{", n) + "x" + repeat("}", below(n + 1)) + "$";
      case 1: {
        static const char* heads[] = {"\\frac",  "\\sqrt",   "\\hat",
                                      "\\left(", "\\mathbb", "\\binom"};
        return "$" + repeat(pick(heads), n) + "$";
      }
      case 2: return "$" + repeat("x^", n) + "$";
      case 3:
        return "$" + repeat("\\begin{pmatrix}", std::min<std::size_t>(n, 2000)) +
               repeat("a&b\\\\", 10) + "$";
      case 4: {
        std::string s = "$";
        for (std::size_t i = 0; i < std::min<std::size_t>(n, 5000); ++i)
          s += static_cast<char>(below(256));
        return s + "$";
      }
      case 5: return "$" + repeat("\\sqrt[", n) + repeat("]", below(4)) + "$";
      // Unlike the other cases, this one has no surrounding delimiters: n escaped dollars followed
      // by 0 to 3 bare ones.
      case 6: return repeat("\\$", n) + repeat("$", below(4));
      default: return "$" + repeat("\\", n) + "$";
    }
  }

  std::string label() {
    // One label in 100 is adversarial.
    if (uniform() < 0.01) return adversarial();
    static const char* texts[] = {"Area ", " m", "x", "", "\\$5", "a\\b"};
    std::string out;
    const std::size_t n = 1 + below(3);
    for (std::size_t i = 0; i < n; ++i) {
      if (uniform() < 0.3) out += pick(texts);
      // A label has one to three math segments, each optionally preceded by text. One segment in
      // 20 is left without its closing $.
      out += "$" + body(0) + (uniform() < 0.95 ? "$" : "");
    }
    return out;
  }

  float size() {
    static const float sizes[] = {10.0f,
                                  0.0f,
                                  -5.0f,
                                  1e-30f,
                                  4.0f,
                                  1e6f,
                                  1e30f,
                                  3.4e38f,
                                  std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(),
                                  std::numeric_limits<float>::quiet_NaN(),
                                  72.0f};
    // Three times in ten the size is an edge value: zero, negative, tiny, huge, infinite or NaN.
    // Otherwise it is uniform in [4, 40).
    if (uniform() < 0.3) return pick(sizes);
    return static_cast<float>(4 + 36 * uniform());
  }
};

// Counts each stage call, which is three or four per label, for the summary printed at exit.
std::uint64_t g_execs = 0;

void run_one(const std::string& label, float size, const std::string& kind, bool render) {
  // Fonts are resolved on every call, so fontset switches made in main take effect, and an empty
  // kind is passed through unchanged.
  const auto fonts = text::math_fonts(text::math_font(), text::body_faces(), kind);
  const math::MathLayout layout = math::build_layout(fonts, label, size);
  ++g_execs;
  // The result is discarded. Only crashes and sanitizer reports matter here.
  const auto unknown = math::unknown_commands(fonts, label, size);
  ++g_execs;
  (void)unknown;
  // The scene is a fixed 120×60 with the layout placed at (10, 40) in opaque black whatever its
  // extent, so nodes can fall outside it.
  scene::SceneBuilder b;
  b.scene.width = 120;
  b.scene.height = 60;
  math::append_layout(b, layout, 10, 40, scene::Color{0, 0, 0, 255});
  ++g_execs;
#if TRELVIK_FUZZ_RENDER
  if (render) {
    auto png = raster::scene_to_png(b.scene, 36.0, false);
    (void)png;
    ++g_execs;
  }
#else
  (void)render;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // Reproducer mode always uses kind "body" with rendering on, whatever kind and flag the log
  // recorded. It prints ok only if run_one returns.
  if (argc >= 3 && std::string(argv[1]) == "--label") {
    const float size = argc >= 4 ? std::strtof(argv[3], nullptr) : 10.0f;
    run_one(argv[2], size, "body", true);
    std::printf("ok\n");
    return 0;
  }
  // If the argument cannot be parsed, atof gives 0 and the loop ends at once. The seed defaults to
  // 1.
  const double seconds = argc >= 2 ? std::atof(argv[1]) : 60;
  const std::uint64_t seed = argc >= 3 ? std::strtoull(argv[2], nullptr, 10) : 1;
  Gen gen(seed);
  const std::string log_path = "/tmp/fuzz_math_native_" + std::to_string(seed) + ".log";
  // If the log cannot be opened, the run continues without logging.
  std::FILE* log = std::fopen(log_path.c_str(), "w");
  static const char* kinds[] = {"body",    "body-bold", "body-italic", "body-bolditalic", "math",
                                "oblique", ""};
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t labels = 0;
  for (;;) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (elapsed >= seconds) break;
    // One iteration in ten switches the global fontset before the label is drawn. This also
    // consumes generator values, shifting the rest of the sequence.
    if (gen.below(10) == 0) (void)text::set_mathtext_fontset(gen.below(2) ? "sans" : "stix");
    const std::string label = gen.label();
    const float size = gen.size();
    const std::string kind = gen.pick(kinds);
    const bool render = gen.below(40) == 0;
    // Each record is written and flushed before run_one, so it survives a crash. The header gives
    // the byte length, because labels can contain newlines or NUL.
    if (log) {
      std::fprintf(log, "%zu %g %s %d\n", label.size(), static_cast<double>(size), kind.c_str(),
                   render);
      std::fwrite(label.data(), 1, label.size(), log);
      std::fputc('\n', log);
      std::fflush(log);
    }
    run_one(label, size, kind, render);
    ++labels;
  }
  if (log) std::fclose(log);
  // Reports the requested duration, not the measured elapsed time.
  std::printf("%llu labels, %llu executions in %.0f s\n", static_cast<unsigned long long>(labels),
              static_cast<unsigned long long>(g_execs), seconds);
  return 0;
}
