// Module functions of the layout library: solve_layout and nice_ticks. Both run
// with the interpreter lock held; a solve or a tick list is microseconds of work,
// less than a lock round trip is worth. Arguments are converted in full first,
// so a malformed cell record (say seven entries instead of nine) solves nothing.
#include "convert.h"
#include "solve.h"
#include "ticks.h"
#include "value_types.h"

namespace trelvik::py {
namespace {

// Copies x, y, w and h of a layout rectangle into the Python-facing value type, field for field.
RectValue rect_value(const layout::Rect& r) { return RectValue{r.x, r.y, r.w, r.h}; }

PyObject* solve_layout(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    // Only the first five names are required; parse_args writes straight into the spec's fields,
    // so an omitted margin, spacing, span or ratio list keeps the value FigureSpec starts with.
    static const Signature sig(
        "solve_layout",
        {"width", "height", "nrows", "ncols", "cells", "outer_margin", "hspace", "wspace",
         "suptitle_h", "legend_w", "spans", "width_ratios", "height_ratios"},
        5);
    layout::FigureSpec spec;
    if (!parse_args(sig, args, nargs, kw, spec.width, spec.height, spec.nrows, spec.ncols,
                    spec.cells, spec.outer_margin, spec.hspace, spec.wspace, spec.suptitle_h,
                    spec.legend_w, spec.spans, spec.width_ratios, spec.height_ratios))
      return nullptr;
    // The solve runs with the lock held; a failed solve raises its error before any result object
    // is built.
    base::Result<layout::Layout> solved = layout::solve(spec);
    if (!solved) return raise_error(solved.error());
    LayoutValue value;
    // One entry per solved axes, in the order solve returns them, each holding eight rectangles:
    // cell, plot, title, both labels, both tick bands and the colorbar.
    value.axes.reserve(solved->axes.size());
    for (const layout::AxesRects& a : solved->axes)
      value.axes.push_back(AxesLayoutValue{
          rect_value(a.cell), rect_value(a.plot), rect_value(a.title), rect_value(a.xlabel),
          rect_value(a.ylabel), rect_value(a.x_tick), rect_value(a.y_tick), rect_value(a.cbar)});
    // The figure-level rectangles are copied once, after the per-axes ones.
    value.suptitle = rect_value(solved->suptitle);
    value.legend = rect_value(solved->legend);
    return new_layout(std::move(value));
  });
}

PyObject* nice_ticks(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("nice_ticks", {"vmin", "vmax", "max_ticks"}, 2);
    double vmin = 0, vmax = 0;
    // Seven tick slots apply when max_ticks is omitted; vmin and vmax are required.
    std::uint64_t max_ticks = 7;
    if (!parse_args(sig, args, nargs, kw, vmin, vmax, max_ticks)) return nullptr;
    base::Result<std::vector<layout::Tick>> ticks = layout::nice_ticks(vmin, vmax, max_ticks);
    if (!ticks) return raise_error(ticks.error());
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(ticks->size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < ticks->size(); ++i) {
      const layout::Tick& t = (*ticks)[i];
      // Each tick becomes a (value, label) tuple; the label is held by reference until to_py
      // converts it.
      PyObject* pair = to_py(std::tuple<double, const std::string&>(t.value, t.label));
      // Releasing the list also frees the pairs already stored in it; the slots not yet filled are
      // null.
      if (!pair) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), pair);
    }
    return list;
  });
}

const RegisterFunction reg_solve_layout(
    fast_def("solve_layout", solve_layout,
             "solve_layout(width, height, nrows, ncols, cells, outer_margin=5.0, hspace=0.0, "
             "wspace=0.0, suptitle_h=0.0, legend_w=0.0, spans=None, width_ratios=None, "
             "height_ratios=None)\n--\n\n"
             "Solve a figure layout in one pass. `cells` is a row-major list of\n"
             "`(title_h, xlabel_h, ylabel_w, x_tick_h, y_tick_w, cbar_w, cbar_h)` band\n"
             "sizes (points); `cbar_h` reserves a *horizontal* colorbar beneath the plot\n"
             "instead of `cbar_w`'s vertical one beside it. Returns a [`Layout`] with\n"
             "every reserved rectangle."));

const RegisterFunction reg_nice_ticks(
    fast_def("nice_ticks", nice_ticks,
             "nice_ticks(vmin, vmax, max_ticks=7)\n--\n\n"
             "Locate \"nice\" axis ticks for `[vmin, vmax]`, returning `(value, label)`\n"
             "pairs. Backed by `trelvik_layout::ticks`."));

}  // namespace
}  // namespace trelvik::py
