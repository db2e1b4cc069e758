// Scene.to_png, and Scene._render_rgba: the same render without the encoder, so
// benchmarks can time drawing alone beside rasterizers that never encode. Arguments
// are converted and a read borrow taken while the interpreter lock is held;
// rendering (and encoding) then run without the lock (the borrow keeps the scene
// unchanged), and the bytes object is built afterwards.
#include <cmath>

#include "convert.h"
#include "raster.h"
#include "scene_object.h"

namespace trelvik::py {
namespace {

PyObject* to_png(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("to_png", {"dpi", "transparent"}, 0);
    double dpi = 200.0;
    bool transparent = false;
    if (!parse_args(sig, args, nargs, kw, dpi, transparent)) return nullptr;
    ReadBorrow borrow(self);
    if (!borrow.ok()) return nullptr;
    const scene::Scene& scene = borrow.scene();
    auto png = without_gil([&] { return raster::scene_to_png(scene, dpi, transparent); });
    if (!png) return raise_error(png.error());
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(png->data()),
                                     static_cast<Py_ssize_t>(png->size()));
  });
}

const RegisterSceneMethod reg_to_png(
    fast_def("to_png", to_png,
             "to_png($self, dpi=200.0, transparent=False)\n--\n\n"
             "Render the scene at `dpi` (72 when not finite or not positive) and return the\n"
             "PNG file as bytes: 8-bit RGBA, one IDAT chunk, pHYs recording the dpi. With\n"
             "`transparent` the background is clear and pixels carry straight alpha;\n"
             "otherwise the page is opaque white. Raises ValueError when the raster would\n"
             "exceed 4 GB or cannot be allocated."));

PyObject* render_rgba(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("_render_rgba", {"dpi", "transparent"}, 0);
    double dpi = 200.0;
    bool transparent = false;
    if (!parse_args(sig, args, nargs, kw, dpi, transparent)) return nullptr;
    ReadBorrow borrow(self);
    if (!borrow.ok()) return nullptr;
    const scene::Scene& scene = borrow.scene();
    if (!std::isfinite(dpi) || !(dpi > 0)) dpi = 72.0;
    auto pixels =
        without_gil([&] { return raster::render_pixmap(scene, dpi / 72.0, transparent); });
    if (!pixels) return raise_error(pixels.error());
    PyObject* data = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(pixels->data.data()),
                                               static_cast<Py_ssize_t>(pixels->data.size()));
    if (!data) return nullptr;
    return Py_BuildValue("(IIN)", pixels->width, pixels->height, data);
  });
}

const RegisterSceneMethod reg_render_rgba(fast_def(
    "_render_rgba", render_rgba,
    "_render_rgba($self, dpi=200.0, transparent=False)\n--\n\n"
    "Render the scene as to_png does and return (width, height, pixels) without\n"
    "encoding: pixels holds width x height x 4 bytes, RGBA8 with premultiplied\n"
    "alpha, rows top to bottom. Not part of the public interface: it lets\n"
    "benchmarks time drawing alone."));

}  // namespace
}  // namespace trelvik::py
