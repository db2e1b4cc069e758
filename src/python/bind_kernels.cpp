// Module functions of the numeric kernels. Arrays arrive as private copies, so the
// binning, density and contour kernels run with the interpreter lock released;
// the 3D projection keeps the lock because its per-vertex work is smaller than a
// lock round trip is worth on typical mesh sizes. Results are built only after
// the lock is held again.
#include "convert.h"
#include "kernels.h"

namespace trelvik::py {
namespace {

using base::Result;

// Converts each (x, y) pair into a two-float tuple inside a list of the same length, so {(1.0,
// 2.0), (3.0, 4.0)} becomes [(1.0, 2.0), (3.0, 4.0)]; returns null with a Python error set when
// any allocation fails.
PyObject* points_to_py(const std::vector<std::pair<double, double>>& pts) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(pts.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    PyObject* x = PyFloat_FromDouble(pts[i].first);
    // Each object is made only if the one before it was, so the single null check on t covers all
    // three allocations.
    PyObject* y = x ? PyFloat_FromDouble(pts[i].second) : nullptr;
    PyObject* t = y ? PyTuple_New(2) : nullptr;
    // On failure x and y are dropped (either may be null, hence the X variants) and the list is
    // released; its unfilled slots are null, and the tuples already stored go with it.
    if (!t) {
      Py_XDECREF(x);
      Py_XDECREF(y);
      Py_DECREF(list);
      return nullptr;
    }
    // SET_ITEM steals the references, so from here on x, y and t belong to the list and must not
    // be released in this function.
    PyTuple_SET_ITEM(t, 0, x);
    PyTuple_SET_ITEM(t, 1, y);
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), t);
  }
  return list;
}

// Pauses the cyclic collector while a large nest of fresh tuples and lists is
// built: every 700 allocations it would otherwise re-traverse the young, growing
// point lists (quadratic; a noisy 500x500 field spent 70% of its time there). No
// Python code runs while the guard is alive.
class GcPause {
 public:
  // PyGC_Disable reports whether collection was on before the call; on interpreters older than
  // 3.10 the guard does nothing and the collector keeps running.
  GcPause() {
#if PY_VERSION_HEX >= 0x030A0000
    was_enabled_ = PyGC_Disable();
#endif
  }
  // Re-enables only when this guard was the one that turned collection off, so a collector the
  // caller had already disabled stays disabled.
  ~GcPause() {
#if PY_VERSION_HEX >= 0x030A0000
    if (was_enabled_) PyGC_Enable();
#endif
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  // Zero means the collector was off; it is also the value kept when PyGC_Disable is unavailable,
  // so the destructor then leaves the collector alone.
  int was_enabled_ = 0;
};

PyObject* polylines_to_py(const std::vector<kernels::Polyline>& lines) {
  // Held for the whole conversion, including every nested points_to_py call, and undone on each
  // return path by the destructor.
  GcPause pause;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(lines.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Each polyline becomes a (level, closed, points) tuple: level as an unsigned integer, closed
    // as a bool, points as the list from points_to_py.
    PyObject* level = to_py(static_cast<std::uint64_t>(lines[i].level));
    PyObject* pts = level ? points_to_py(lines[i].points) : nullptr;
    PyObject* t = pts ? PyTuple_New(3) : nullptr;
    if (!t) {
      Py_XDECREF(level);
      Py_XDECREF(pts);
      Py_DECREF(list);
      return nullptr;
    }
    PyTuple_SET_ITEM(t, 0, level);
    // PyBool_FromLong returns a new reference to True or False, so no failure check is made before
    // the tuple takes it.
    PyTuple_SET_ITEM(t, 1, PyBool_FromLong(lines[i].closed));
    PyTuple_SET_ITEM(t, 2, pts);
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), t);
  }
  return list;
}

// histogram, hist2d, hexbin, contour_lines and contourf_image follow one pattern: parse into owned
// buffers, run the kernel with the lock released, then build the Python result.
PyObject* histogram(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    // The trailing count is how many leading names are required: values and bins must be given,
    // while range and density keep the defaults below when omitted.
    static const Signature sig("histogram", {"values", "bins", "range", "density"}, 2);
    F64Data values;
    std::uint64_t bins = 0;
    std::optional<std::tuple<double, double>> range;
    bool density = false;
    if (!parse_args(sig, args, nargs, kw, values, bins, range, density)) return nullptr;
    std::optional<std::pair<double, double>> r;
    // The tuple that parse_args fills is repacked as the std::pair the kernel takes; with no range
    // given, r stays empty.
    if (range) r = std::pair{std::get<0>(*range), std::get<1>(*range)};
    auto res = without_gil(
        [&] { return kernels::histogram(values.data(), values.size(), bins, r, density); });
    if (!res) return raise_error(res.error());
    // Returns (edges, counts) as two lists; the std::tuple holds references, so the vectors are
    // not copied into it first.
    return to_py(std::tuple<const std::vector<double>&, const std::vector<double>&>(res->edges,
                                                                                    res->counts));
  });
}

PyObject* hist2d(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    // All eight names are required, so there are no defaults to fall back on.
    static const Signature sig("hist2d", {"xs", "ys", "nx", "ny", "xlo", "xhi", "ylo", "yhi"}, 8);
    F64Data xs, ys;
    std::uint64_t nx = 0, ny = 0;
    double xlo = 0, xhi = 0, ylo = 0, yhi = 0;
    if (!parse_args(sig, args, nargs, kw, xs, ys, nx, ny, xlo, xhi, ylo, yhi)) return nullptr;
    auto res = without_gil([&] {
      return kernels::hist2d(xs.data(), xs.size(), ys.data(), ys.size(), nx, ny, xlo, xhi, ylo,
                             yhi);
    });
    // result_to_py turns the kernel's Result into the return value only after the lock is held
    // again.
    return result_to_py(res);
  });
}

PyObject* hexbin(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("hexbin", {"xs", "ys", "gridsize", "xlo", "xhi", "ylo", "yhi"}, 7);
    F64Data xs, ys;
    std::uint64_t gridsize = 0;
    double xlo = 0, xhi = 0, ylo = 0, yhi = 0;
    if (!parse_args(sig, args, nargs, kw, xs, ys, gridsize, xlo, xhi, ylo, yhi)) return nullptr;
    auto res = without_gil([&] {
      return kernels::hexbin(xs.data(), xs.size(), ys.data(), ys.size(), gridsize, xlo, xhi, ylo,
                             yhi);
    });
    return result_to_py(res);
  });
}

PyObject* gaussian_kde(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("gaussian_kde", {"samples", "grid", "bandwidth"}, 3);
    // Here samples and grid are parsed into std::vector<double> buffers owned by this frame, which
    // keeps them valid while the lock is released.
    std::vector<double> samples, grid;
    double bandwidth = 0;
    if (!parse_args(sig, args, nargs, kw, samples, grid, bandwidth)) return nullptr;
    auto res = without_gil([&] {
      return kernels::gaussian_kde(samples.data(), samples.size(), grid.data(), grid.size(),
                                   bandwidth);
    });
    // The kernel's return goes to to_py as it is, with no separate error branch in this function.
    return to_py(res);
  });
}

PyObject* contour_lines(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("contour_lines", {"values", "w", "h", "levels"}, 4);
    F64Data values, levels;
    std::uint64_t w = 0, h = 0;
    if (!parse_args(sig, args, nargs, kw, values, w, h, levels)) return nullptr;
    // The flat length values.size() reaches the kernel alongside the stated w and h.
    auto res = without_gil([&] {
      return kernels::contour_lines(values.data(), values.size(), w, h, levels.data(),
                                    levels.size());
    });
    if (!res) return raise_error(res.error());
    return polylines_to_py(*res);
  });
}

PyObject* contourf_image(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("contourf_image",
                               {"values", "w", "h", "edges", "band_lut", "upsample"}, 6);
    F64Data values, edges;
    std::uint64_t w = 0, h = 0, upsample = 0;
    // The band lookup table arrives as raw bytes; its pointer and length are passed to the kernel
    // unchanged.
    ByteArg lut;
    if (!parse_args(sig, args, nargs, kw, values, w, h, edges, lut, upsample)) return nullptr;
    auto res = without_gil([&] {
      return kernels::contourf_image(values.data(), values.size(), w, h, edges.data(), edges.size(),
                                     lut.bytes.data(), lut.bytes.size(), upsample);
    });
    if (!res) return raise_error(res.error());
    PyObject* data = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(res->rgba.data()),
                                               static_cast<Py_ssize_t>(res->rgba.size()));
    if (!data) return nullptr;
    // N passes ownership of data into the tuple, so it is not released here; the result is (rgba
    // bytes, width, height) with the sizes as unsigned integers.
    return Py_BuildValue("(NKK)", data, static_cast<unsigned long long>(res->width),
                         static_cast<unsigned long long>(res->height));
  });
}

PyObject* project3d(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("project3d",
                               {"xs", "ys", "zs", "elev", "azim", "xmin", "xspan", "ymin", "yspan",
                                "zmin", "zspan", "ccx", "ccy", "scx", "scy", "scale"},
                               16);
    F64View xs, ys, zs;  // read in place: the lock is held throughout
    double elev = 0, azim = 0;
    kernels::ProjectBox box{};
    if (!parse_args(sig, args, nargs, kw, xs, ys, zs, elev, azim, box.xmin, box.xspan, box.ymin,
                    box.yspan, box.zmin, box.zspan, box.ccx, box.ccy, box.scx, box.scy, box.scale))
      return nullptr;
    // When the three arrays differ in length only the first n vertices are projected and every
    // output has exactly n entries; lengths 5, 5 and 4 give 4.
    const std::size_t n = std::min({xs.size(), ys.size(), zs.size()});
    std::vector<double> dx(n), dy(n), depth(n);
    // The camera is built once from elev and azim and shared by every vertex; box carries the
    // range and device-mapping values parsed above.
    kernels::project3d(kernels::make_camera(elev, azim), box, xs.data(), ys.data(), zs.data(), n,
                       dx.data(), dy.data(), depth.data());
    return to_py(std::tuple<const std::vector<double>&, const std::vector<double>&,
                            const std::vector<double>&>(dx, dy, depth));
  });
}

PyObject* cube_screen_bbox(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("cube_screen_bbox", {"elev", "azim"}, 2);
    double elev = 0, azim = 0;
    if (!parse_args(sig, args, nargs, kw, elev, azim)) return nullptr;
    // Returns (min_x, max_x, min_y, max_y) directly; there is no array work, so the lock is never
    // released.
    return to_py(kernels::cube_screen_bbox(elev, azim));
  });
}

// Each RegisterFunction is a namespace-scope object constructed during static initialisation; the
// first docstring line, followed by a -- line and a blank line, is the form CPython reads as the
// text signature.
const RegisterFunction reg_histogram(
    fast_def("histogram", histogram, "histogram(values, bins, range=None, density=False)\n--\n\n"));
const RegisterFunction reg_hist2d(fast_def("hist2d", hist2d,
                                           "hist2d(xs, ys, nx, ny, xlo, xhi, ylo, yhi)\n--\n\n"));
const RegisterFunction reg_hexbin(fast_def("hexbin", hexbin,
                                           "hexbin(xs, ys, gridsize, xlo, xhi, ylo, yhi)\n--\n\n"));
const RegisterFunction reg_gaussian_kde(fast_def("gaussian_kde", gaussian_kde,
                                                 "gaussian_kde(samples, grid, bandwidth)\n--\n\n"));
const RegisterFunction reg_contour_lines(fast_def("contour_lines", contour_lines,
                                                  "contour_lines(values, w, h, levels)\n--\n\n"));
const RegisterFunction reg_contourf_image(
    fast_def("contourf_image", contourf_image,
             "contourf_image(values, w, h, edges, band_lut, upsample)\n--\n\n"));
const RegisterFunction reg_project3d(fast_def(
    "project3d", project3d,
    "project3d(xs, ys, zs, elev, azim, xmin, xspan, ymin, yspan, zmin, zspan, ccx, ccy, scx, "
    "scy, scale)\n--\n\n"
    "Project data-space vertices to device space through the 3D camera, in one\n"
    "pass. Returns `(device_x, device_y, depth)`, parallel to the inputs.\n"
    "\n"
    "Done in the host, every vertex paid for a call into the camera, three dot\n"
    "products and a device mapping, each on Python floats; for a wireframe or a\n"
    "surface of a few hundred thousand vertices that loop dominated the redraw.\n"
    "Here the camera is set up once and each vertex is a handful of multiplies."));
const RegisterFunction reg_cube_screen_bbox(
    fast_def("cube_screen_bbox", cube_screen_bbox,
             "cube_screen_bbox(elev, azim)\n--\n\n"
             "The projected screen bbox of the unit cube for a `(elev, azim)` camera:\n"
             "`(min_x, max_x, min_y, max_y)`. The caller needs this to work out the\n"
             "device scale before any vertex can be projected."));

}  // namespace
}  // namespace trelvik::py
