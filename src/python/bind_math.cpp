// Scene methods for math labels. They run with the interpreter
// lock held: a typical label is laid out in a few microseconds, too little work
// to hand the lock to other threads; the font state they read has its own locks.
#include "convert.h"
#include "math.h"
#include "scene_object.h"
#include "text.h"

namespace trelvik::py {
namespace {

// body_faces(), then math_font(), then math_fonts with the selector, as every
// text call resolves faces.
text::MathFonts resolve_fonts(const std::string& font) {
  const auto body = text::body_faces();
  const auto math = text::math_font();
  // The font argument is the selector here, so "body" by default.
  return text::math_fonts(math, body, font);
}

PyObject* add_math(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    // x, y, text and size are required; color defaults to opaque black and font to "body".
    static const Signature sig("add_math", {"x", "y", "text", "size", "color", "font"}, 4);
    double x = 0, y = 0;
    std::string str, font = "body";
    float size = 0;
    scene::Color color{0, 0, 0, 255};
    if (!parse_args(sig, args, nargs, kw, x, y, str, size, color, font)) return nullptr;
    // A write borrow because the layout is appended to the scene's builder; if it cannot be taken
    // the call returns before any font or layout work.
    WriteBorrow w(self);
    if (!w.ok()) return nullptr;
    // Fonts are looked up afresh on each call rather than cached in this function.
    const text::MathFonts fonts = resolve_fonts(font);
    const math::MathLayout layout = math::build_layout(fonts, str, size);
    // The layout is computed from size alone; x and y are narrowed to float only here, where the
    // baseline origin is placed.
    math::append_layout(w.builder(), layout, static_cast<float>(x), static_cast<float>(y), color);
    Py_RETURN_NONE;
  });
}

PyObject* measure_math(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("measure_math", {"text", "size", "font"}, 2);
    std::string str, font = "body";
    float size = 0;
    if (!parse_args(sig, args, nargs, kw, str, size, font)) return nullptr;
    ReadBorrow r(self);
    if (!r.ok()) return nullptr;
    const text::MathFonts fonts = resolve_fonts(font);
    const math::MathLayout layout = math::build_layout(fonts, str, size);
    // Builds the same layout add_math would, with the same font resolution, and returns its width,
    // ascent and depth without touching the builder.
    return to_py(std::tuple{layout.width, layout.ascent, layout.depth});
  });
}

PyObject* math_unknown_commands(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("math_unknown_commands", {"text", "size", "font"}, 2);
    std::string str, font = "body";
    float size = 0;
    if (!parse_args(sig, args, nargs, kw, str, size, font)) return nullptr;
    ReadBorrow r(self);
    if (!r.ok()) return nullptr;
    const text::MathFonts fonts = resolve_fonts(font);
    // Returns the typesetter's list of unknown command names through to_py; nothing is laid out or
    // drawn.
    return to_py(math::unknown_commands(fonts, str, size));
  });
}

// Scene methods register like module functions, but their signature lines start with $self, which
// CPython's text-signature parser treats as the bound instance.
const RegisterSceneMethod reg_add_math(
    fast_def("add_math", add_math,
             "add_math($self, x, y, text, size, color=(0, 0, 0, 255), font=\"body\")\n--\n\n"
             "Typeset `text`, plain text mixed with $...$ math (a TeX subset; \\$ is a\n"
             "literal dollar sign), at `size` points with the left end of its baseline at\n"
             "(x, y), and append it as text and path nodes. Math is set with the active\n"
             "math font set (see set_mathtext_fontset); `font` selects the body face of\n"
             "the plain-text parts. Unknown commands are drawn as their letters (see\n"
             "math_unknown_commands); a formula nested more than 100 levels deep is drawn\n"
             "as its plain source text."));
const RegisterSceneMethod reg_measure_math(
    fast_def("measure_math", measure_math,
             "measure_math($self, text, size, font=\"body\")\n--\n\n"
             "(width, ascent, depth) in points of the label `add_math` would draw; ascent\n"
             "above and depth below the baseline."));
const RegisterSceneMethod reg_math_unknown_commands(
    fast_def("math_unknown_commands", math_unknown_commands,
             "math_unknown_commands($self, text, size, font=\"body\")\n--\n\n"
             "The names (without backslash) of the commands in the $...$ parts of `text`\n"
             "that the math typesetter does not know, in order, duplicates kept."));

}  // namespace
}  // namespace trelvik::py
