// Python surface of data-space drawing: the Scene methods that take raw arrays
// plus axis coefficients, and map_colors. Arguments are converted first, then the
// scene is borrowed for writing and one node is appended; those methods keep the
// interpreter lock, so they read float64 arrays in place (F64View) instead of
// copying them. map_colors releases the lock, so it maps private copies of
// cache-sized blocks. It returns
// one of at most 257 distinct color tuples per value, so it builds those tuples
// once and shares them: a list of 1e7 colors is then reference copies, not 1e7
// fresh tuples.
#include <algorithm>
#include <array>
#include <span>

#include "convert.h"
#include "draw.h"
#include "scene_object.h"

namespace trelvik::py {
namespace {

std::span<const double> span(const F64View& v) { return {v.data(), v.size()}; }

// Per-point colors: usually the list map_colors returned, whose items are a few
// hundred shared tuples. The fast lane reads exact tuples of exact small ints and
// remembers recent tuples by identity (tuples are immutable and the list keeps
// them alive for the call); 1e6 colors take ~10 ms instead of ~65 ms through the
// generic converter. Anything unusual goes through the generic rule, which also
// gives the exact error messages.
struct ColorList {
  std::vector<scene::Color> colors;
};

bool color_from_exact_tuple(PyObject* item, scene::Color& out) {
  if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 4) return false;
  std::uint8_t c[4];
  for (Py_ssize_t k = 0; k < 4; ++k) {
    PyObject* v = PyTuple_GET_ITEM(item, k);
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    const long x = PyLong_AsLongAndOverflow(v, &overflow);
    if (overflow || x < 0 || x > 255) return false;
    c[k] = static_cast<std::uint8_t>(x);
  }
  out = scene::Color{c[0], c[1], c[2], c[3]};
  return true;
}

bool convert(PyObject* o, ColorList& out) {
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    PyObject** items = PySequence_Fast_ITEMS(o);
    std::vector<scene::Color> colors(static_cast<std::size_t>(n));
    struct Slot {
      PyObject* key = nullptr;
      scene::Color color;
    };
    std::array<Slot, 512> recent{};  // indexed by the top 9 bits of a hash
    bool fast = true;
    for (Py_ssize_t i = 0; i < n && fast; ++i) {
      PyObject* item = items[i];
      // Tuples sit at multiples of their 64-byte allocation: a multiplicative
      // hash spreads them over the slots (a plain shift left 3 in 4 slots empty
      // and made 257 map_colors tuples collide).
      const std::uintptr_t key = reinterpret_cast<std::uintptr_t>(item);
      Slot& slot = recent[((key >> 4) * 0x9E3779B97F4A7C15ull) >> 55];
      if (slot.key == item) {
        colors[static_cast<std::size_t>(i)] = slot.color;
        continue;
      }
      fast = color_from_exact_tuple(item, colors[static_cast<std::size_t>(i)]);
      if (fast && PyTuple_CheckExact(item)) slot = {item, colors[static_cast<std::size_t>(i)]};
    }
    if (fast) {
      out.colors = std::move(colors);
      return true;
    }
  }
  return py::convert(o, out.colors);
}

draw::AxisMap axis(double a, double b, const std::string& scale) {
  return draw::AxisMap{a, b, draw::ScaleFn::parse(scale)};
}

PyObject* add_line_xform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig(
        "add_line_xform",
        {"xs", "ys", "ax", "bx", "ay", "by", "stroke_color", "stroke_width", "dash", "cap", "join",
         "simplify", "simplify_threshold", "x_scale", "y_scale"},
        7);
    F64View xs, ys;
    double ax, bx, ay, by;
    scene::Color color;
    double width = 1.0;
    std::optional<std::vector<float>> dash;
    std::string cap = "round", join = "round";
    bool simplify = true;
    double threshold = 0.1;
    std::string x_scale = "linear", y_scale = "linear";
    if (!parse_args(sig, args, nargs, kw, xs, ys, ax, bx, ay, by, color, width, dash, cap, join,
                    simplify, threshold, x_scale, y_scale))
      return nullptr;
    WriteBorrow w(self);
    if (!w.ok()) return nullptr;
    scene::StrokeStyle stroke;
    stroke.color = color;
    stroke.width = width;
    stroke.cap = scene::parse_cap(cap);
    stroke.join = scene::parse_join(join);
    if (dash && dash->size() >= 2) stroke.dash = std::move(*dash);
    scene::PathNode node =
        draw::line_xform(span(xs), span(ys), axis(ax, bx, x_scale), axis(ay, by, y_scale),
                         std::move(stroke), simplify, threshold);
    w.builder().append(scene::Node{std::move(node)});
    Py_RETURN_NONE;
  });
}

PyObject* add_band_xform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("add_band_xform",
                               {"seq", "lo", "hi", "ax", "bx", "ay", "by", "fill_color",
                                "swap_axes", "x_scale", "y_scale"},
                               8);
    F64View seq, lo, hi;
    double ax, bx, ay, by;
    scene::Color fill;
    bool swap_axes = false;
    std::string x_scale = "linear", y_scale = "linear";
    if (!parse_args(sig, args, nargs, kw, seq, lo, hi, ax, bx, ay, by, fill, swap_axes, x_scale,
                    y_scale))
      return nullptr;
    WriteBorrow w(self);
    if (!w.ok()) return nullptr;
    auto node = draw::band_xform(span(seq), span(lo), span(hi), axis(ax, bx, x_scale),
                                 axis(ay, by, y_scale), fill, swap_axes);
    if (node) w.builder().append(scene::Node{std::move(*node)});
    Py_RETURN_NONE;
  });
}

PyObject* add_markers_xform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("add_markers_xform",
                               {"xs", "ys", "ax", "bx", "ay", "by", "marker", "diameter",
                                "fill_color", "edge_color", "edge_width", "x_scale", "y_scale"},
                               9);
    F64View xs, ys;
    double ax, bx, ay, by;
    std::string marker;
    double diameter;
    scene::Color fill;
    std::optional<scene::Color> edge;
    double edge_width = 1.0;
    std::string x_scale = "linear", y_scale = "linear";
    if (!parse_args(sig, args, nargs, kw, xs, ys, ax, bx, ay, by, marker, diameter, fill, edge,
                    edge_width, x_scale, y_scale))
      return nullptr;
    WriteBorrow w(self);
    if (!w.ok()) return nullptr;
    scene::MarkersNode node =
        draw::markers_xform(span(xs), span(ys), axis(ax, bx, x_scale), axis(ay, by, y_scale),
                            marker, diameter, fill, edge, edge_width);
    w.builder().append(scene::Node{std::move(node)});
    Py_RETURN_NONE;
  });
}

PyObject* add_markers_xform_colored(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("add_markers_xform_colored",
                               {"xs", "ys", "ax", "bx", "ay", "by", "marker", "diameter", "colors",
                                "edge_color", "edge_width", "x_scale", "y_scale"},
                               9);
    F64View xs, ys;
    double ax, bx, ay, by;
    std::string marker;
    double diameter;
    ColorList colors;
    std::optional<scene::Color> edge;
    double edge_width = 1.0;
    std::string x_scale = "linear", y_scale = "linear";
    if (!parse_args(sig, args, nargs, kw, xs, ys, ax, bx, ay, by, marker, diameter, colors, edge,
                    edge_width, x_scale, y_scale))
      return nullptr;
    WriteBorrow w(self);
    if (!w.ok()) return nullptr;
    scene::MarkersNode node = draw::markers_xform_colored(
        span(xs), span(ys), std::move(colors.colors), axis(ax, bx, x_scale), axis(ay, by, y_scale),
        marker, diameter, edge, edge_width);
    w.builder().append(scene::Node{std::move(node)});
    Py_RETURN_NONE;
  });
}

PyObject* add_colormapped_image(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("add_colormapped_image",
                               {"values", "width", "height", "vmin", "vmax", "lut", "origin_upper",
                                "x", "y", "w", "h", "norm", "flip_x"},
                               11);
    F64View values;
    std::uint32_t width, height;
    double vmin, vmax;
    ByteArg lut;
    bool origin_upper;
    double x, y, wd, ht;
    std::string norm = "linear";
    bool flip_x = false;
    if (!parse_args(sig, args, nargs, kw, values, width, height, vmin, vmax, lut, origin_upper, x,
                    y, wd, ht, norm, flip_x))
      return nullptr;
    WriteBorrow w(self);
    if (!w.ok()) return nullptr;
    auto node = draw::colormapped_image(span(values), width, height, vmin, vmax, lut.bytes, norm,
                                        origin_upper, flip_x, x, y, wd, ht);
    if (!node) return raise_error(node.error());
    w.builder().append(scene::Node{std::move(*node)});
    Py_RETURN_NONE;
  });
}

PyObject* map_colors(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("map_colors", {"values", "lut", "vmin", "vmax", "norm"}, 5);
    F64View values;
    ByteArg lut;
    double vmin, vmax;
    std::string norm;
    if (!parse_args(sig, args, nargs, kw, values, lut, vmin, vmax, norm)) return nullptr;
    if (auto ok = draw::check_lut(lut.bytes.size()); !ok) return raise_error(ok.error());
    const std::size_t n = values.size();
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (!list) return nullptr;
    PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
    base::advise_huge_pages(items, n * sizeof(PyObject*));

    // One tuple per distinct result, shared by the list. Each block's uses of
    // each tuple are counted off the lock and added to the tuple's reference
    // count in one store, instead of an increment per item into a few hot
    // cache lines. Counts are settled before anything else can look at the
    // objects: before allocating (the cycle collector compares reference
    // counts with the references it finds) and before the lock is released.
    std::array<PyObject*, draw::kNoColor + 1> tuples{};
    auto release = [&] {
      for (PyObject* t : tuples)
        Py_XDECREF(t);
    };
    // Blocks of 32k values: each is copied (lock held) into a private buffer,
    // mapped and counted with the lock released, and turned into list items
    // under the lock. Nothing n-sized is allocated besides the list: for 1e7
    // values a whole private copy plus an index array cost more in fresh-page
    // faults than the mapping itself.
    constexpr std::size_t kBlock = std::size_t{1} << 15;
    std::vector<double> block(std::min(n, kBlock));
    std::vector<std::uint16_t> codes(block.size());
    std::array<std::array<std::uint32_t, draw::kNoColor + 1>, 4> counts;
    const draw::ColorMapper mapper(lut.bytes.data(), norm, vmin, vmax);
    for (std::size_t start = 0; start < n; start += kBlock) {
      const std::size_t m = std::min(kBlock, n - start);
      std::copy_n(values.data() + start, m, block.data());
      without_gil([&] {
        draw::map_indices(std::span<const double>(block.data(), m), mapper, codes.data());
        // Four tables so that equal neighbours do not wait on each other.
        for (auto& c : counts)
          c.fill(0);
        std::size_t j = 0;
        for (; j + 4 <= m; j += 4)
          for (std::size_t q = 0; q < 4; ++q)
            ++counts[q][codes[j + q]];
        for (; j < m; ++j)
          ++counts[0][codes[j]];
      });
      for (std::size_t k = 0; k <= draw::kNoColor; ++k) {
        const std::uint32_t used = counts[0][k] + counts[1][k] + counts[2][k] + counts[3][k];
        if (used == 0) continue;
        if (!tuples[k]) {
          const std::uint8_t* e = lut.bytes.data() + 4 * k;
          const scene::Color c =
              k == draw::kNoColor ? scene::Color{0, 0, 0, 0} : scene::Color{e[0], e[1], e[2], e[3]};
          tuples[k] = to_py(c);
          if (!tuples[k]) {
            release();
            Py_DECREF(list);  // its items so far hold settled references
            return nullptr;
          }
        }
      }
      // Only once every tuple of the block exists, so that a failed allocation
      // above leaves every count exact.
      for (std::size_t k = 0; k <= draw::kNoColor; ++k) {
        const std::uint32_t used = counts[0][k] + counts[1][k] + counts[2][k] + counts[3][k];
        if (used) Py_SET_REFCNT(tuples[k], Py_REFCNT(tuples[k]) + used);
      }
      PyObject* const* table = tuples.data();
      for (std::size_t j = 0; j < m; ++j)
        items[start + j] = table[codes[j]];
    }
    release();
    return list;
  });
}

const RegisterSceneMethod reg_add_line_xform(fast_def(
    "add_line_xform", add_line_xform,
    "add_line_xform($self, xs, ys, ax, bx, ay, by, stroke_color, stroke_width=1.0, dash=None, "
    "cap=\"round\", join=\"round\", simplify=True, simplify_threshold=0.1, x_scale=\"linear\", "
    "y_scale=\"linear\")\n--\n\n"
    "Fast path: add a polyline straight from raw data arrays. Every point goes\n"
    "through the linear data\xe2\x86\x92"
    "device transform\n"
    "`(dx, dy) = (ax\xc2\xb7x + bx, ay\xc2\xb7y + by)` natively, which saves building a\n"
    "host-side list of `(x, y)` tuples and per-point arithmetic in Python - the\n"
    "bottleneck for line plots of 1e5 to 1e6 points."));

const RegisterSceneMethod reg_add_band_xform(
    fast_def("add_band_xform", add_band_xform,
             "add_band_xform($self, seq, lo, hi, ax, bx, ay, by, fill_color, swap_axes=False, "
             "x_scale=\"linear\", y_scale=\"linear\")\n--\n\n"
             "Fill the band between the bounds `lo` and `hi` over the sequence `seq`, every\n"
             "point mapped natively through the scale and the affine device transform.\n"
             "\n"
             "Built point by point in Python, with two device points per sample, a band of\n"
             "50k samples took 200k host calls and about 26 ms against 3 ms of\n"
             "rasterization, and nothing had measured it.\n"
             "\n"
             "`swap_axes` transposes the roles, for bands whose sequence runs along y and\n"
             "whose two bounds are x values."));

const RegisterSceneMethod reg_add_markers_xform(
    fast_def("add_markers_xform", add_markers_xform,
             "add_markers_xform($self, xs, ys, ax, bx, ay, by, marker, diameter, fill_color, "
             "edge_color=None, edge_width=1.0, x_scale=\"linear\", y_scale=\"linear\")\n--\n\n"
             "Fast path: add many identical markers from raw data arrays, mapped natively\n"
             "through the linear data\xe2\x86\x92"
             "device transform and emitted as one node (a single\n"
             "fill, or a single stroke for `+` and `x`)."));

const RegisterSceneMethod reg_add_markers_xform_colored(
    fast_def("add_markers_xform_colored", add_markers_xform_colored,
             "add_markers_xform_colored($self, xs, ys, ax, bx, ay, by, marker, diameter, colors, "
             "edge_color=None, edge_width=1.0, x_scale=\"linear\", y_scale=\"linear\")\n--\n\n"
             "Fast path for a colormapped scatter: like `add_markers_xform` but with one fill\n"
             "color per point (`colors`, parallel to `xs` and `ys`). The scale transform runs\n"
             "natively, a non-finite position is dropped together with its color, and one\n"
             "uniform edge (`edge_color`, `edge_width`) is drawn around every marker."));

const RegisterSceneMethod reg_add_colormapped_image(fast_def(
    "add_colormapped_image", add_colormapped_image,
    "add_colormapped_image($self, values, width, height, vmin, vmax, lut, origin_upper, x, y, w, "
    "h, norm=\"linear\", flip_x=False)\n--\n\n"
    "Fast path: colormap a 2D field and add it as an image, with the per-pixel\n"
    "value\xe2\x86\x92"
    "color lookup done natively. `values` is the field in row-major data\n"
    "order (length `width*height`) and `lut` a 256-entry RGBA table (1024 bytes);\n"
    "non-finite values become transparent. `origin_upper` puts data row 0 at the\n"
    "top of the destination rect `(x, y, w, h)`; `flip_x` mirrors the columns, for\n"
    "an axis whose data runs right to left.\n"
    "\n"
    "Both flips are resolved here, into the pixel order, because the destination\n"
    "rect is normalized before it reaches a backend (see `trelvik_core::ImageNode`).\n"
    "Handing an inverted axis down as a negative width or height made an\n"
    "inverted-y heatmap render in the PNG but vanish from the PDF and SVG, and an\n"
    "inverted-x heatmap draw mirrored against its own tick labels in all three."));

const RegisterFunction reg_map_colors(
    fast_def("map_colors", map_colors, "map_colors(values, lut, vmin, vmax, norm)\n--\n\n"));

}  // namespace
}  // namespace trelvik::py
