// One-pass finite min/max scans. These sit on the save path of million-point
// plots, so they allocate nothing and read each array once. The scan runs in
// branch-free vector lanes (1e7 values: 22 ms with one branchy accumulator). Lanes lose the
// order in which equal values arrived, which matters only for +0 and -0: when a
// bound comes out as zero, a short second scan finds the first zero that
// qualified, which is the one a sequential scan would have kept.
#include "ranges.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace trelvik::layout {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Two doubles per vector with GCC vector extensions, the native SSE2 width of
// baseline x86-64 (wider vectors were lowered to scalar compares); the compiler
// alone did not vectorise the conditional selects.
typedef double V __attribute__((vector_size(16)));
typedef long M __attribute__((vector_size(16)));
constexpr std::size_t kW = 2;

inline V load(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// All-ones lanes where finite: v - v is 0 for finite v and NaN otherwise.
inline M finite_mask(V v) { return (v - v) == V{0, 0}; }
inline bool finite(double v) { return v - v == 0.0; }

struct Acc {
  V lo{kInf, kInf};
  V hi{-kInf, -kInf};
  void add(M q, V v) {
    // Non-qualifying lanes become +inf / -inf, which never win: plain min/max.
    const V inf{kInf, kInf};
    const V cl = q ? v : inf;
    const V ch = q ? v : -inf;
    lo = cl < lo ? cl : lo;
    hi = ch > hi ? ch : hi;
  }
  void merge(const Acc& o) {
    lo = o.lo < lo ? o.lo : lo;
    hi = o.hi > hi ? o.hi : hi;
  }
  void add1(bool q, double v) {  // tail elements go to lane 0
    if (q && v < lo[0]) lo[0] = v;
    if (q && v > hi[0]) hi[0] = v;
  }
  std::optional<Range> reduce() const {
    double l = kInf, h = -kInf;
    for (std::size_t i = 0; i < kW; ++i) {
      l = std::min(l, lo[i]);
      h = std::max(h, hi[i]);
    }
    if (!(l <= h)) return std::nullopt;
    return Range{l, h};
  }
};

// Replaces a zero bound by the first qualifying zero of the sequence `get(i)`.
template <class Get, class Qualifies>
void fix_zero_signs(Range& r, std::size_t n, Get get, Qualifies qualifies) {
  if (r.first != 0.0 && r.second != 0.0) return;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = get(i);
    if (qualifies(v) && v == 0.0) {
      if (r.first == 0.0) r.first = v;
      if (r.second == 0.0) r.second = v;
      return;
    }
  }
}

template <class MaskV, class Qualifies>
std::optional<Range> scan(const double* v, std::size_t n, MaskV mask, Qualifies qualifies) {
  // Four accumulators break the min/max dependency chain.
  Acc acc, a1, a2, a3;
  std::size_t i = 0;
  for (; i + 4 * kW <= n; i += 4 * kW) {
    const V x0 = load(v + i), x1 = load(v + i + kW), x2 = load(v + i + 2 * kW),
            x3 = load(v + i + 3 * kW);
    acc.add(mask(x0), x0);
    a1.add(mask(x1), x1);
    a2.add(mask(x2), x2);
    a3.add(mask(x3), x3);
  }
  acc.merge(a1);
  acc.merge(a2);
  acc.merge(a3);
  for (; i < n; ++i)
    acc.add1(qualifies(v[i]), v[i]);
  auto r = acc.reduce();
  if (r)
    fix_zero_signs(
        *r, n, [&](std::size_t k) { return v[k]; }, qualifies);
  return r;
}

// Without the finiteness mask: `x < lo ? x : lo` already skips NaN (the compare
// is false), so only infinities would leak into the bounds. Data rarely holds
// them, and when a bound comes out infinite the masked scan runs instead. Half
// the instructions of the masked loop (1e7 values: 14 ms -> about 6 ms).
std::optional<Range> data_range_nan_only(const double* v, std::size_t n) {
  V lo[4], hi[4];
  for (auto& l : lo)
    l = V{kInf, kInf};
  for (auto& h : hi)
    h = V{-kInf, -kInf};
  std::size_t i = 0;
  for (; i + 4 * kW <= n; i += 4 * kW) {
    for (std::size_t k = 0; k < 4; ++k) {
      const V x = load(v + i + k * kW);
      lo[k] = x < lo[k] ? x : lo[k];
      hi[k] = x > hi[k] ? x : hi[k];
    }
  }
  double l = kInf, h = -kInf;
  for (std::size_t k = 0; k < 4; ++k)
    for (std::size_t j = 0; j < kW; ++j) {
      l = std::min(l, lo[k][j]);
      h = std::max(h, hi[k][j]);
    }
  for (; i < n; ++i) {
    if (v[i] < l) l = v[i];
    if (v[i] > h) h = v[i];
  }
  if (!(l <= h)) return std::nullopt;
  return Range{l, h};
}

}  // namespace

std::optional<Range> data_range(const double* v, std::size_t n) {
  auto fast = data_range_nan_only(v, n);
  if (fast && finite(fast->first) && finite(fast->second)) {
    fix_zero_signs(
        *fast, n, [&](std::size_t k) { return v[k]; }, [](double x) { return finite(x); });
    return fast;
  }
  if (!fast) return std::nullopt;  // nothing but NaN
  return scan(
      v, n, [](V x) { return finite_mask(x); }, [](double x) { return finite(x); });
}

std::optional<Range> positive_range(const double* v, std::size_t n) {
  return scan(
      v, n,
      [](V x) {
        return finite_mask(x) & (x > V{0, 0});
      },
      [](double x) { return finite(x) && x > 0.0; });
}

std::optional<std::pair<Range, Range>> paired_range(const double* xs, std::size_t nx,
                                                    const double* ys, std::size_t ny) {
  const std::size_t n = std::min(nx, ny);
  Acc ax, ay;
  std::size_t i = 0;
  for (; i + kW <= n; i += kW) {
    const V x = load(xs + i), y = load(ys + i);
    const M q = finite_mask(x) & finite_mask(y);
    ax.add(q, x);
    ay.add(q, y);
  }
  for (; i < n; ++i) {
    const bool q = finite(xs[i]) && finite(ys[i]);
    ax.add1(q, xs[i]);
    ay.add1(q, ys[i]);
  }
  auto rx = ax.reduce();
  if (!rx) return std::nullopt;
  auto ry = ay.reduce();
  // Zero-sign repair per coordinate, over qualifying vertices only.
  auto fix = [&](Range& r, const double* c) {
    if (r.first != 0.0 && r.second != 0.0) return;
    for (std::size_t k = 0; k < n; ++k) {
      if (finite(xs[k]) && finite(ys[k]) && c[k] == 0.0) {
        if (r.first == 0.0) r.first = c[k];
        if (r.second == 0.0) r.second = c[k];
        return;
      }
    }
  };
  fix(*rx, xs);
  fix(*ry, ys);
  return std::pair<Range, Range>{*rx, *ry};
}

std::optional<Range> offset_range(const double* values, std::size_t nv, const double* offsets,
                                  std::size_t no, bool two_sided) {
  const std::size_t n = std::min(nv, no);
  Acc acc;
  const M sided = two_sided ? M{-1, -1} : M{0, 0};
  std::size_t i = 0;
  for (; i + kW <= n; i += kW) {
    const V a = load(values + i), b = load(offsets + i);
    const V u = a + b, d = a - b;
    acc.add(finite_mask(u), u);
    acc.add(finite_mask(d) & sided, d);
  }
  for (; i < n; ++i) {
    const double u = values[i] + offsets[i], d = values[i] - offsets[i];
    acc.add1(finite(u), u);
    acc.add1(two_sided && finite(d), d);
  }
  auto r = acc.reduce();
  if (r && (r->first == 0.0 || r->second == 0.0)) {
    // Sequential order of candidates: d0, u0, d1, u1, ... or u0, u1, ...
    const std::size_t per = two_sided ? 2 : 1;
    auto get = [&](std::size_t k) {
      const std::size_t j = k / per;
      const bool is_d = two_sided && k % 2 == 0;
      return is_d ? values[j] - offsets[j] : values[j] + offsets[j];
    };
    fix_zero_signs(*r, n * per, get, [](double x) { return finite(x); });
  }
  return r;
}

}  // namespace trelvik::layout
