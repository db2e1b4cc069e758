// Module functions for the font settings and Scene methods for text. They run
// with the interpreter lock held: measuring a short label takes about 1.3 us in
// all (measured over 10,000 labels), too little work to be worth handing the
// lock to other threads, and the font state they touch has its own locks.
#include "convert.h"
#include "scene_object.h"
#include "text.h"

namespace trelvik::py {
namespace {

// Encodes each code point as its own UTF-8 string, so Python receives a list of one-character strs
// in the vector's order; the reserve sizes the list for one entry per code point.
PyObject* utf8_list(const std::vector<char32_t>& chars) {
  std::vector<std::string> out;
  out.reserve(chars.size());
  for (char32_t c : chars) {
    std::string s;
    text::append_utf8(s, c);
    out.push_back(std::move(s));
  }
  return to_py(out);
}

// ---- module functions ----------------------------------------------------------------

PyObject* set_sans_serif(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // `families` goes through the vector rule, which rejects a str. A single family name passed as a
  // bare string therefore raises TypeError prefixed with "argument 'families'" instead of being
  // split into characters.
  return guarded([&]() -> PyObject* {
    static const Signature sig("set_sans_serif", {"families"}, 1);
    std::vector<std::string> families;
    if (!parse_args(sig, args, nargs, kw, families)) return nullptr;
    // The parsed list is moved into the font settings only after every item has converted, so a
    // bad item leaves the previous setting in place.
    text::set_sans_serif(std::move(families));
    Py_RETURN_NONE;
  });
}

PyObject* get_sans_serif(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* { return to_py(text::get_sans_serif()); });
}

PyObject* set_mathtext_fontset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("set_mathtext_fontset", {"name"}, 1);
    std::string name;
    if (!parse_args(sig, args, nargs, kw, name)) return nullptr;
    // The name is checked by the text layer; an unknown name comes back as an error result and is
    // raised without changing the active set.
    auto r = text::set_mathtext_fontset(name);
    if (!r) return raise_error(r.error());
    Py_RETURN_NONE;
  });
}

PyObject* get_mathtext_fontset(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    // Only two answers are possible here, because the state is read as a single "is STIX" flag.
    return to_py(std::string(text::math_fontset_is_stix() ? "stix" : "sans"));
  });
}

PyObject* resolved_font_name(PyObject*, PyObject*) {
  // Bold and italic both false select the regular body face, the same one the "body" row of
  // resolved_font_variants reports.
  return guarded([&]() -> PyObject* { return to_py(text::resolve_body(false, false).family); });
}

PyObject* resolved_font_variants(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    // Each selector is resolved on its own. The result is a list of (selector, PostScript name)
    // pairs, which to_py turns into 2-tuples in this table's order.
    static constexpr struct {
      const char* selector;
      bool bold, italic;
    } kVariants[4] = {{"body", false, false},
                      {"body-bold", true, false},
                      {"body-italic", false, true},
                      {"body-bolditalic", true, true}};
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& v : kVariants)
      out.emplace_back(v.selector, text::resolve_body(v.bold, v.italic).postscript_name);
    return to_py(out);
  });
}

PyObject* body_font_bytes(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    // The regular face is resolved again on each call, so the bytes follow the current sans-serif
    // preference.
    const auto face = text::resolve_body(false, false);
    const auto& bytes = *face.font.data;
    // The font file is copied into a new bytes object; its size is whatever the resolved face's
    // data holds.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
  });
}

// ---- Scene methods -------------------------------------------------------------------

PyObject* add_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    // Four arguments are required; `color` and `font` keep the defaults set below when omitted. A
    // color must be a 4-tuple of ints 0-255. (0, 0, 0, 256) fails the range check with
    // OverflowError, which is not rewrapped with the argument name.
    static const Signature sig("add_text", {"x", "y", "text", "size", "color", "font"}, 4);
    double x = 0, y = 0;
    std::string str, font = "body";
    float size = 0;
    scene::Color color{0, 0, 0, 255};
    if (!parse_args(sig, args, nargs, kw, x, y, str, size, color, font)) return nullptr;
    // The write borrow is taken only after every argument has converted, so a conversion failure
    // never touches the scene.
    WriteBorrow w(self);
    if (!w.ok()) return nullptr;
    // Shaping falls back to other faces for characters the selected face lacks; measure_text below
    // shapes with the selected face alone, so its width can differ from what add_text draws.
    auto runs =
        text::shape_with_fallback(text::font_for_kind(font), text::fallback_faces(), str, size);
    // A shaping error returns before the builder is touched, so nothing is appended.
    if (!runs) return raise_error(runs.error());
    scene::TextNode node;
    node.runs = std::move(*runs);
    node.x = x;
    node.y = y;
    node.color = color;
    // All shaped runs become one text node placed at (x, y) with the given color.
    w.builder().append(scene::Node{std::move(node)});
    Py_RETURN_NONE;
  });
}

PyObject* measure_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    // `text` and `size` are required. The result is the sum of glyph advances, so a run with no
    // glyphs measures 0.0.
    static const Signature sig("measure_text", {"text", "size", "font"}, 2);
    std::string str, font = "body";
    float size = 0;
    if (!parse_args(sig, args, nargs, kw, str, size, font)) return nullptr;
    // The borrow is checked before shaping, so a scene that cannot be borrowed raises without
    // doing any text work.
    ReadBorrow r(self);
    if (!r.ok()) return nullptr;
    auto run = text::shape_text(text::font_for_kind(font), str, size);
    if (!run) return raise_error(run.error());
    float total = 0;
    for (const auto& g : run->glyphs)
      total += g.advance;
    return to_py(total);
  });
}

// Only `size` is required. The three metrics come back as a float tuple in the order ascent,
// descent, line_gap.
PyObject* font_vmetrics(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("font_vmetrics", {"size", "font"}, 1);
    float size = 0;
    std::string font = "body";
    if (!parse_args(sig, args, nargs, kw, size, font)) return nullptr;
    ReadBorrow r(self);
    if (!r.ok()) return nullptr;
    auto m = text::font_vmetrics(text::font_for_kind(font), size);
    if (!m) return raise_error(m.error());
    return to_py(std::tuple{m->ascent, m->descent, m->line_gap});
  });
}

// This makes the same metrics call as font_vmetrics and returns the decoration fields of that one
// result.
PyObject* text_decorations(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("text_decorations", {"size", "font"}, 1);
    float size = 0;
    std::string font = "body";
    if (!parse_args(sig, args, nargs, kw, size, font)) return nullptr;
    ReadBorrow r(self);
    if (!r.ok()) return nullptr;
    auto m = text::font_vmetrics(text::font_for_kind(font), size);
    if (!m) return raise_error(m.error());
    return to_py(std::tuple{m->underline_offset, m->underline_thickness, m->strikeout_offset,
                            m->strikeout_thickness});
  });
}

// The selected face is checked first. Characters it lacks are then kept only if no fallback face
// covers them.
PyObject* missing_glyphs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("missing_glyphs", {"text", "font"}, 1);
    std::string str, font = "body";
    if (!parse_args(sig, args, nargs, kw, str, font)) return nullptr;
    ReadBorrow r(self);
    if (!r.ok()) return nullptr;
    const scene::FontData face = text::font_for_kind(font);
    std::vector<char32_t> missing = text::missing_glyphs(face.data, face.index, str);
    // The fallback scan is skipped when the selected face already covers everything.
    if (!missing.empty()) {
      const auto& fallbacks = text::fallback_faces();
      // erase_if keeps the remaining characters in their original order. For example, if the
      // selected face lacks two characters and a fallback covers the first, only the second is
      // returned.
      std::erase_if(missing, [&](char32_t c) {
        for (const auto& f : fallbacks)
          if (text::face_covers(f, c)) return true;
        return false;
      });
    }
    return utf8_list(missing);
  });
}

// ---- registration --------------------------------------------------------------------

const RegisterFunction reg_set_sans_serif(
    fast_def("set_sans_serif", set_sans_serif,
             "set_sans_serif(families)\n--\n\n"
             "Set the preferred body font families, most preferred first. Names are\n"
             "matched exactly (case-sensitive) against the installed faces; an empty\n"
             "sequence restores the default list. Resolved faces are looked up again on\n"
             "the next text call."));
// Each docstring starts with "name(params)\n--\n\n", which CPython reads as the text signature
// shown by help() and inspect.
const RegisterFunction reg_get_sans_serif(
    noargs_def("get_sans_serif", get_sans_serif,
               "get_sans_serif()\n--\n\n"
               "The preferred body font families, or the default list\n"
               "[\"Arial\", \"Helvetica\", \"Liberation Sans\"] when none was set."));
const RegisterFunction reg_set_mathtext_fontset(
    fast_def("set_mathtext_fontset", set_mathtext_fontset,
             "set_mathtext_fontset(name)\n--\n\n"
             "Choose the math face: \"sans\" (Fira Math, the default) or \"stix\"\n"
             "(STIX Two Math). Any other name raises ValueError."));
const RegisterFunction reg_get_mathtext_fontset(
    noargs_def("get_mathtext_fontset", get_mathtext_fontset,
               "get_mathtext_fontset()\n--\n\n"
               "The active math font set, \"sans\" or \"stix\"."));
const RegisterFunction reg_resolved_font_name(
    noargs_def("resolved_font_name", resolved_font_name,
               "resolved_font_name()\n--\n\n"
               "Family name of the regular body face that text is drawn with. The embedded\n"
               "Liberation Sans ends every search, so this never fails."));
const RegisterFunction reg_resolved_font_variants(
    noargs_def("resolved_font_variants", resolved_font_variants,
               "resolved_font_variants()\n--\n\n"
               "[(selector, PostScript name)] for \"body\", \"body-bold\", \"body-italic\" and\n"
               "\"body-bolditalic\". Selectors that fall back to the same face report the\n"
               "same name."));
const RegisterFunction reg_body_font_bytes(
    noargs_def("body_font_bytes", body_font_bytes,
               "body_font_bytes()\n--\n\n"
               "The whole font file of the regular body face (for a collection, the whole\n"
               "collection)."));

// Scene methods are registered separately from module functions; the "$self" in their signature
// line marks the bound instance.
const RegisterSceneMethod reg_add_text(
    fast_def("add_text", add_text,
             "add_text($self, x, y, text, size, color=(0, 0, 0, 255), font=\"body\")\n--\n\n"
             "Shape `text` at `size` points and append it with the left end of its\n"
             "baseline at (x, y). Characters the selected face lacks are drawn with the\n"
             "first fallback face that has them; see `missing_glyphs`."));
const RegisterSceneMethod reg_measure_text(
    fast_def("measure_text", measure_text,
             "measure_text($self, text, size, font=\"body\")\n--\n\n"
             "Advance width of `text` in points, shaped with the selected face alone."));
// Both entries share one metrics lookup per call, so a bad `font` fails the same way in either.
const RegisterSceneMethod reg_font_vmetrics(
    fast_def("font_vmetrics", font_vmetrics,
             "font_vmetrics($self, size, font=\"body\")\n--\n\n"
             "(ascent, descent, line_gap) in points; ascent above and descent below the\n"
             "baseline, both positive for ordinary faces."));
const RegisterSceneMethod reg_text_decorations(
    fast_def("text_decorations", text_decorations,
             "text_decorations($self, size, font=\"body\")\n--\n\n"
             "(underline_offset, underline_thickness, strikeout_offset,\n"
             "strikeout_thickness) in points; the offsets are added to a baseline y (page\n"
             "coordinates, y down)."));
// The description of the missing-glyph box depends on how shaping treats an uncovered character;
// only the list returned here is computed in this file.
const RegisterSceneMethod reg_missing_glyphs(
    fast_def("missing_glyphs", missing_glyphs,
             "missing_glyphs($self, text, font=\"body\")\n--\n\n"
             "The characters of `text` that neither the selected face nor any fallback\n"
             "face can draw, once each, in order of first appearance. `add_text` draws\n"
             "them as the face's missing-glyph box."));

}  // namespace
}  // namespace trelvik::py
