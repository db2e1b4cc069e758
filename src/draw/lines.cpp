// Lines and bands from raw data arrays. A line is one PathNode with one subpath
// per run of finite points, so a NaN gap costs a MoveTo rather than a node. Each
// run is thinned by a one-pass walk that keeps the most recent point as the
// candidate and emits it once the summed side deviations (sqrt L + sqrt R) pass
// the threshold, in squared distances. line_xform streams each mapped point
// straight into the walk (no run buffer: 16 MB of fresh pages for 1e6 points),
// with one division, one square root and one rarely taken branch per point
// (1e6-point random walk: 16.9 -> 8.2 ms CPU).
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

// The simplification walk fed one point at a time, writing kept points straight
// into the path: no run buffer, so a million-point line touches only its
// input and the (much shorter) path. Its output is that of simplify_run on the
// whole run, plus the rules around it: a run of one point is a lone MoveTo, a
// run of two keeps both points (even equal ones), and without thinning every
// point is kept. The candidate is always the latest point, so it doubles as
// the run's last point when the run ends.
class RunWriter {
 public:
  RunWriter(scene::Path& path, bool thin, double t) : path_(path), thin_(thin), t_(t), t2_(t * t) {}

  [[gnu::always_inline]] void add(Point p) {
    if (k_ == 0) {
      path_.push_back(PathCommand::move_to(p));
      a_ = c_ = last_out_ = p;
      has_dir_ = false;
      left_ = right_ = root_left_ = root_right_ = 0.0;
      k_ = 1;
      return;
    }
    ++k_;
    if (!thin_) {
      path_.push_back(PathCommand::line_to(p));
      return;
    }
    const double vx = p.x - a_.x, vy = p.y - a_.y;
    if (!has_dir_) {
      c_ = p;
      const double len2 = vx * vx + vy * vy;
      if (len2 > t2_) {
        d_ = {vx, vy};
        dd_ = len2;
        has_dir_ = true;
      }
      return;
    }
    const double dot = d_.x * vx + d_.y * vy;
    const double perp2 = std::max(vx * vx + vy * vy - dot * dot / dd_, 0.0);
    const double cross = d_.x * vy - d_.y * vx;
    // The side test picks which running maximum may grow, and both tests run
    // unconditionally and are combined without a branch: the side of noisy
    // data is a coin toss for the branch predictor, while the one remaining
    // branch (emit) is rarely taken. A NaN cross counts as the right side; a
    // NaN perp2 grows neither maximum. Behind the anchor (dot < 0) the
    // deviations do not matter: emitting resets them.
    // Square roots of both maxima are kept, so only the side that may have
    // grown takes a new one (sqrt is deterministic: the sum is the same).
    const bool on_left = cross >= 0.0;
    const double grown = std::max(on_left ? left_ : right_, perp2);
    const double root = std::sqrt(grown);
    left_ = on_left ? grown : left_;
    right_ = on_left ? right_ : grown;
    root_left_ = on_left ? root : root_left_;
    root_right_ = on_left ? root_right_ : root;
    const bool emit = (dot < 0.0) | (root_left_ + root_right_ > t_);
    if (emit) {
      path_.push_back(PathCommand::line_to(c_));
      last_out_ = a_ = c_;
      left_ = right_ = root_left_ = root_right_ = 0.0;
      const double ex = p.x - c_.x, ey = p.y - c_.y;
      const double len2 = ex * ex + ey * ey;
      has_dir_ = len2 > t2_;
      if (has_dir_) {
        d_ = {ex, ey};
        dd_ = len2;
      }
    }
    c_ = p;
  }

  // Ends the current run (a no-op when it is empty).
  void flush() {
    if (k_ >= 2 && thin_ && (k_ == 2 || !(c_ == last_out_))) path_.push_back(PathCommand::line_to(c_));
    k_ = 0;
  }

 private:
  scene::Path& path_;
  const bool thin_;
  const double t_, t2_;
  std::size_t k_ = 0;  // points in the current run
  Point a_, c_, d_, last_out_;
  double dd_ = 0.0, left_ = 0.0, right_ = 0.0, root_left_ = 0.0, root_right_ = 0.0;
  bool has_dir_ = false;
};

}  // namespace

scene::PathNode line_xform(std::span<const double> xs, std::span<const double> ys,
                           const AxisMap& x, const AxisMap& y, scene::StrokeStyle stroke,
                           bool simplify, double threshold) {
  const std::size_t n = std::min(xs.size(), ys.size());
  const bool thin = simplify && threshold > 0.0;
  scene::PathNode node;
  // Thinning keeps a few percent of a dense line; half the input bounds the
  // reservation (untouched capacity costs address space, not memory).
  node.path.reserve(thin ? n / 2 + 2 : n);
  RunWriter writer(node.path, thin, threshold);
  detail::with_scales(x.scale, y.scale, [&](auto fx, auto fy) {
    const double ax = x.a, bx = x.b, ay = y.a, by = y.b;
    for (std::size_t i = 0; i < n; ++i) {
      const double px = ax * fx(xs[i]) + bx;
      const double py = ay * fy(ys[i]) + by;
      if (detail::finite_point(px, py))
        writer.add({px, py});
      else
        writer.flush();
    }
  });
  writer.flush();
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
