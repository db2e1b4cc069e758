// Internal to src/draw: the per-point forward functions as small functors, and a
// dispatcher that picks one per axis before a loop starts. The point loops are
// instantiated once per (x scale, y scale) pair so that a linear axis costs one
// multiply-add per coordinate instead of a switch per point.
#pragma once

#include <cmath>
#include <utility>

#include "draw.h"

namespace trelvik::draw::detail {

struct LinearFwd {
  double operator()(double v) const { return v; }
};
struct LogFwd {
  double operator()(double v) const { return v > 0.0 ? std::log10(v) : std::nan(""); }
};
struct LogitFwd {
  double operator()(double v) const {
    return (v > 0.0 && v < 1.0) ? std::log10(v / (1.0 - v)) : std::nan("");
  }
};
struct SymlogFwd {
  double t;
  double operator()(double v) const {
    if (std::isnan(v)) return v;
    const double m = std::fabs(v);
    if (m <= t) return v * kSymlogLinScale;
    return std::copysign(1.0, v) * t * (std::log(m / t) / kLn10 + kSymlogLinScale);
  }
};

// Calls f(fwd) with the functor for `s`.
template <class F>
decltype(auto) with_scale(const ScaleFn& s, F&& f) {
  switch (s.kind) {
    case ScaleKind::Log: return f(LogFwd{});
    case ScaleKind::Logit: return f(LogitFwd{});
    case ScaleKind::Symlog: return f(SymlogFwd{s.linthresh});
    case ScaleKind::Linear: break;
  }
  return f(LinearFwd{});
}

// Calls f(fx, fy) with one functor per axis.
template <class F>
decltype(auto) with_scales(const ScaleFn& x, const ScaleFn& y, F&& f) {
  return with_scale(x, [&](auto fx) -> decltype(auto) {
    return with_scale(y, [&](auto fy) -> decltype(auto) { return f(fx, fy); });
  });
}

inline bool finite_point(double x, double y) { return std::isfinite(x) && std::isfinite(y); }

}  // namespace trelvik::draw::detail
