// Module functions for finite data ranges (autoscaling). They run with the
// interpreter lock held: the scan is a single cheap pass over an already
// converted copy, shorter than the lock round trip would be worth.
#include "convert.h"
#include "ranges.h"

namespace trelvik::py {
namespace {

PyObject* data_range(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("data_range", {"values"}, 1);
    // F64View reads the argument's buffer in place while the lock is held, rather than converting
    // it into a private copy.
    F64View values;
    if (!parse_args(sig, args, nargs, kw, values)) return nullptr;
    // The kernel's answer goes to to_py directly; per the docstring an empty or all-NaN input
    // gives None rather than an error.
    return to_py(layout::data_range(values.data(), values.size()));
  });
}

PyObject* positive_range(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("positive_range", {"values"}, 1);
    F64View values;
    if (!parse_args(sig, args, nargs, kw, values)) return nullptr;
    // The same scan restricted to strictly positive finite values: [-1, 0, 2, 5] gives (2, 5).
    return to_py(layout::positive_range(values.data(), values.size()));
  });
}

PyObject* paired_range(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("paired_range", {"xs", "ys"}, 2);
    F64View xs, ys;
    if (!parse_args(sig, args, nargs, kw, xs, ys)) return nullptr;
    // Each array is passed with its own size; a vertex counts only when both coordinates are
    // finite, so (100.0, NaN) contributes to neither bound.
    return to_py(layout::paired_range(xs.data(), xs.size(), ys.data(), ys.size()));
  });
}

PyObject* offset_range(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("offset_range", {"values", "offsets", "two_sided"}, 2);
    F64View values, offsets;
    // Defaults to two-sided, the errorbar case, with values and offsets required; for values [3]
    // and offsets [1], two-sided gives (2, 4) and one-sided gives (4, 4).
    bool two_sided = true;
    if (!parse_args(sig, args, nargs, kw, values, offsets, two_sided)) return nullptr;
    return to_py(layout::offset_range(values.data(), values.size(), offsets.data(), offsets.size(),
                                      two_sided));
  });
}

// Registered like the kernel functions; each docstring states which values a scan keeps.
const RegisterFunction reg_data_range(
    fast_def("data_range", data_range,
             "data_range(values)\n--\n\n"
             "Finite minimum and maximum of `values`, or `None` when nothing is finite.\n"
             "\n"
             "Autoscaling must look past NaN and infinity, which mark missing or unplottable\n"
             "points. Doing that scan here\n"
             "rather than in Python is worth a lot: it used to be\n"
             "`[v for v in values if math.isfinite(v)]` followed by `min()`/`max()`, i.e.\n"
             "three passes plus a full intermediate list, and it dominated the profile of a\n"
             "large save - 79% of a one-million-point PNG export."));

const RegisterFunction reg_positive_range(
    fast_def("positive_range", positive_range,
             "positive_range(values)\n--\n\n"
             "Finite min/max restricted to **strictly positive** values, for log-family\n"
             "scales whose domain excludes zero and negatives. `None` when nothing\n"
             "qualifies."));

const RegisterFunction reg_paired_range(
    fast_def("paired_range", paired_range,
             "paired_range(xs, ys)\n--\n\n"
             "Finite x and y bounds over the **vertices** of a series, skipping any\n"
             "vertex where either coordinate is non-finite.\n"
             "\n"
             "Reducing the two coordinate arrays separately is not the same thing, and the\n"
             "difference is visible on real data: a point at `(100.0, NaN)` is not drawn,\n"
             "but an independent scan of the x array still sees the 100 and stretches the\n"
             "x axis out to it, leaving the plotted data crushed into a corner next to a\n"
             "wide empty margin. Pairing the scan drops the whole vertex, so the axes\n"
             "cover exactly what is drawn. `None` when no vertex has both coordinates finite."));

const RegisterFunction reg_offset_range(
    fast_def("offset_range", offset_range,
             "offset_range(values, offsets, two_sided=True)\n--\n\n"
             "Finite min/max over `values[i] + offsets[i]`, and - when `two_sided` -\n"
             "`values[i] - offsets[i]` as well, without materializing either sequence.\n"
             "\n"
             "`two_sided` distinguishes the two callers, and getting it wrong is not\n"
             "visible in a crash: **errorbars** extend both ways from the datum, while a\n"
             "**bar** runs from its base to `base + height` only. Treating a bar as\n"
             "two-sided invents a mirrored negative bound and silently rescales the axis."));

}  // namespace
}  // namespace trelvik::py
