// One-pass finite min/max scans. These sit on the save path of million-point
// plots, so they allocate nothing and read each array once.
#include "ranges.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace trelvik::layout {

namespace {

struct Acc {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  bool any = false;
  void add(double v) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
    any = true;
  }
  std::optional<Range> get() const {
    if (!any) return std::nullopt;
    return Range{lo, hi};
  }
};

}  // namespace

std::optional<Range> data_range(const double* v, std::size_t n) {
  Acc a;
  for (std::size_t i = 0; i < n; ++i)
    if (std::isfinite(v[i])) a.add(v[i]);
  return a.get();
}

std::optional<Range> positive_range(const double* v, std::size_t n) {
  Acc a;
  for (std::size_t i = 0; i < n; ++i)
    if (std::isfinite(v[i]) && v[i] > 0.0) a.add(v[i]);
  return a.get();
}

std::optional<std::pair<Range, Range>> paired_range(const double* xs, std::size_t nx,
                                                    const double* ys, std::size_t ny) {
  Acc ax, ay;
  const std::size_t n = std::min(nx, ny);
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isfinite(xs[i]) && std::isfinite(ys[i])) {
      ax.add(xs[i]);
      ay.add(ys[i]);
    }
  }
  if (!ax.any) return std::nullopt;
  return std::pair<Range, Range>{*ax.get(), *ay.get()};
}

std::optional<Range> offset_range(const double* values, std::size_t nv, const double* offsets,
                                  std::size_t no, bool two_sided) {
  Acc a;
  const std::size_t n = std::min(nv, no);
  for (std::size_t i = 0; i < n; ++i) {
    if (two_sided) {
      const double d = values[i] - offsets[i];
      if (std::isfinite(d)) a.add(d);
    }
    const double u = values[i] + offsets[i];
    if (std::isfinite(u)) a.add(u);
  }
  return a.get();
}

}  // namespace trelvik::layout
