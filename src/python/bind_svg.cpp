// Scene.to_svg. The document is written without the interpreter lock under a
// read borrow; the str is then filled from the writer's pieces directly (one
// copy when the document is ASCII, which it is unless text is not), each piece
// released once copied, so the peak is the str plus the largest piece rather
// than twice the document.
#include <cstring>

#include "convert.h"
#include "scene_object.h"
#include "svg.h"

namespace trelvik::py {
namespace {

PyObject* document_to_str(svg::SvgDocument& doc) {
  if (!doc.ascii) {
    const std::string text = doc.text();
    doc.parts.clear();
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  }
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(doc.size()), 127);
  if (!str) return nullptr;
  auto* dst = static_cast<char*>(PyUnicode_DATA(str));
  for (std::string& part : doc.parts) {
    std::memcpy(dst, part.data(), part.size());
    dst += part.size();
    std::string().swap(part);
  }
  return str;
}

PyObject* to_svg(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("to_svg", {"dpi"}, 0);
    double dpi = 200.0;
    if (!parse_args(sig, args, nargs, kw, dpi)) return nullptr;
    ReadBorrow borrow(self);
    if (!borrow.ok()) return nullptr;
    const scene::Scene& scene = borrow.scene();
    auto doc = without_gil([&] { return svg::scene_to_svg(scene, dpi); });
    if (!doc) return raise_error(doc.error());
    return document_to_str(*doc);
  });
}

const RegisterSceneMethod reg_to_svg(
    fast_def("to_svg", to_svg,
             "to_svg($self, dpi=...)\n--\n\n"
             "Render to an SVG document string (real `<text>` elements).\n"
             "\n"
             "`dpi` sets the resolution of any *embedded raster* - a heatmap or\n"
             "contour fill. The page itself is resolution-independent; the bitmap\n"
             "inside it is not, and used to be pinned at 200 ppi however high a dpi\n"
             "was asked for."));

}  // namespace
}  // namespace trelvik::py
