// Lines and bands from raw data arrays. A line is one PathNode with one subpath
// per run of finite points, so a NaN gap costs a MoveTo rather than a node. Each
// run is thinned by a one-pass walk that keeps the most recent point as the
// candidate and emits it once the summed side deviations (sqrt L + sqrt R) pass
// the threshold: squared distances throughout, two square roots per point.
#include <algorithm>
#include <cmath>

#include "draw.h"
#include "draw_p.h"

namespace trelvik::draw {

using scene::PathCommand;
using scene::Point;

void simplify_run(std::span<const Point> run, double t, std::vector<Point>& out) {
  out.clear();
  const std::size_t k = run.size();
  if (k == 0) return;
  out.reserve(k / 2 + 2);
  const double t2 = t * t;
  Point a = run[0];  // anchor
  Point c = run[0];  // candidate: always the most recent point
  Point d{};         // direction, valid when has_dir
  double dd = 0.0;   // |d|^2
  bool has_dir = false;
  double left = 0.0, right = 0.0;  // squared deviations on each side
  out.push_back(a);
  for (std::size_t i = 1; i < k; ++i) {
    const Point p = run[i];
    if (!has_dir) {
      c = p;
      const double vx = p.x - a.x, vy = p.y - a.y;
      const double len2 = vx * vx + vy * vy;
      if (len2 > t2) {
        d = {vx, vy};
        dd = len2;
        has_dir = true;
      }
      continue;
    }
    const double vx = p.x - a.x, vy = p.y - a.y;
    const double dot = d.x * vx + d.y * vy;
    const double perp2 = std::max(vx * vx + vy * vy - dot * dot / dd, 0.0);
    const double cross = d.x * vy - d.y * vx;
    if (cross >= 0.0) left = std::max(left, perp2);
    bool emit;
    if (dot < 0.0) {
      emit = true;  // behind the anchor
    } else {
      if (!(cross >= 0.0)) right = std::max(right, perp2);  // negative or NaN
      emit = std::sqrt(left) + std::sqrt(right) > t;
    }
    if (emit) {
      out.push_back(c);
      a = c;
      left = right = 0.0;
      const double ex = p.x - c.x, ey = p.y - c.y;
      const double len2 = ex * ex + ey * ey;
      has_dir = len2 > t2;
      if (has_dir) {
        d = {ex, ey};
        dd = len2;
      }
    }
    c = p;
  }
  const Point last = run[k - 1];
  if (!(last == out.back())) out.push_back(last);
}

namespace {

void write_subpath(std::span<const Point> pts, scene::Path& path) {
  path.push_back(PathCommand::move_to(pts[0]));
  for (std::size_t i = 1; i < pts.size(); ++i) path.push_back(PathCommand::line_to(pts[i]));
}

}  // namespace

scene::PathNode line_xform(std::span<const double> xs, std::span<const double> ys,
                           const AxisMap& x, const AxisMap& y, scene::StrokeStyle stroke,
                           bool simplify, double threshold) {
  const std::size_t n = std::min(xs.size(), ys.size());
  const bool thin = simplify && threshold > 0.0;
  scene::PathNode node;
  std::vector<Point> run;
  std::vector<Point> kept;
  auto flush = [&] {
    if (run.empty()) return;
    if (thin && run.size() >= 3) {
      simplify_run(run, threshold, kept);
      write_subpath(kept, node.path);
    } else {
      write_subpath(run, node.path);
    }
    run.clear();
  };
  detail::with_scales(x.scale, y.scale, [&](auto fx, auto fy) {
    const double ax = x.a, bx = x.b, ay = y.a, by = y.b;
    for (std::size_t i = 0; i < n; ++i) {
      const double px = ax * fx(xs[i]) + bx;
      const double py = ay * fy(ys[i]) + by;
      if (detail::finite_point(px, py))
        run.push_back({px, py});
      else
        flush();
    }
  });
  flush();
  node.stroke = std::move(stroke);
  return node;
}

std::optional<scene::PathNode> band_xform(std::span<const double> seq, std::span<const double> lo,
                                          std::span<const double> hi, const AxisMap& x,
                                          const AxisMap& y, scene::Color fill, bool swap_axes) {
  const std::size_t n = std::min({seq.size(), lo.size(), hi.size()});
  if (n < 2) return std::nullopt;
  std::vector<Point> lower, upper;
  lower.reserve(n);
  upper.reserve(n);
  detail::with_scales(x.scale, y.scale, [&](auto fx, auto fy) {
    auto map = [&](double dx, double dy, std::vector<Point>& out) {
      const double px = x.a * fx(dx) + x.b;
      const double py = y.a * fy(dy) + y.b;
      if (detail::finite_point(px, py)) out.push_back({px, py});
    };
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t u = n - 1 - i;
      if (swap_axes) {
        map(lo[i], seq[i], lower);
        map(hi[u], seq[u], upper);
      } else {
        map(seq[i], lo[i], lower);
        map(seq[u], hi[u], upper);
      }
    }
  });
  if (lower.size() + upper.size() <= 2) return std::nullopt;
  scene::PathNode node;
  node.path.reserve(lower.size() + upper.size() + 1);
  bool first = true;
  for (const auto* list : {&lower, &upper})
    for (const Point& p : *list) {
      node.path.push_back(first ? PathCommand::move_to(p) : PathCommand::line_to(p));
      first = false;
    }
  node.path.push_back(PathCommand::close());
  node.fill = fill;
  return node;
}

}  // namespace trelvik::draw
