// Lines and bands from raw data arrays. A line is one PathNode with one subpath
// per run of finite points, so a NaN gap costs a MoveTo rather than a node. Each
// run is thinned by a one-pass walk that keeps the most recent point as the
// candidate and emits it once the summed side deviations (sqrt L + sqrt R) pass
// the threshold, in squared distances. line_xform streams each mapped point
// straight into the walk (no run buffer: 16 MB of fresh pages for 1e6 points),
// with one division, one square root and one rarely taken branch per point,
// the division and root taken for two points at a time while the anchor holds
// (1e6-point random walk: 16.9 -> 7.0 ms CPU).
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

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
      root_left_ = root_right_ = 0.0;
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
    step(p, dot, cross, std::sqrt(perp2));
  }

  // True when the next points can take the batched path: a run is open, it is
  // being thinned and the walk has a direction.
  bool walking() const { return thin_ && k_ != 0 && has_dir_; }

  // Four finite points (xs, ys: two lanes each) measured against the current
  // anchor and direction two at a time (the division and the square root are
  // most of a point's cost and pipeline poorly one at a time), then walked in
  // order. The lane arithmetic is the scalar arithmetic operation for
  // operation. An emission moves the anchor: the rest of the batch is then
  // measured again one by one.
  void add_four(const __m128d px[2], const __m128d py[2]) {
    const __m128d zero = _mm_setzero_pd();
    const __m128d ax = _mm_set1_pd(a_.x), ay = _mm_set1_pd(a_.y);
    const __m128d dx = _mm_set1_pd(d_.x), dy = _mm_set1_pd(d_.y), dd = _mm_set1_pd(dd_);
    alignas(16) double dot[4], cross[4], root[4], x[4], y[4];
    for (int h = 0; h < 2; ++h) {
      const __m128d vx = _mm_sub_pd(px[h], ax), vy = _mm_sub_pd(py[h], ay);
      const __m128d d = _mm_add_pd(_mm_mul_pd(dx, vx), _mm_mul_pd(dy, vy));
      const __m128d v2 = _mm_add_pd(_mm_mul_pd(vx, vx), _mm_mul_pd(vy, vy));
      // max(0, q) keeps a NaN q, as std::max(q, 0.0) does.
      const __m128d perp2 = _mm_max_pd(zero, _mm_sub_pd(v2, _mm_div_pd(_mm_mul_pd(d, d), dd)));
      _mm_store_pd(dot + 2 * h, d);
      _mm_store_pd(cross + 2 * h, _mm_sub_pd(_mm_mul_pd(dx, vy), _mm_mul_pd(dy, vx)));
      _mm_store_pd(root + 2 * h, _mm_sqrt_pd(perp2));
      _mm_store_pd(x + 2 * h, px[h]);
      _mm_store_pd(y + 2 * h, py[h]);
    }
    for (int j = 0; j < 4; ++j) {
      ++k_;
      if (step({x[j], y[j]}, dot[j], cross[j], root[j])) {
        for (int r = j + 1; r < 4; ++r)
          add({x[r], y[r]});
        return;
      }
    }
  }

  // Ends the current run (a no-op when it is empty).
  void flush() {
    if (k_ >= 2 && thin_ && (k_ == 2 || !(c_ == last_out_)))
      path_.push_back(PathCommand::line_to(c_));
    k_ = 0;
  }

 private:
  // One walk step with a direction, given the point's dot product and cross
  // product with the direction and its distance from the direction line
  // (root = sqrt(perp2)). Returns whether the candidate was emitted.
  //
  // The side test picks which running maximum may grow, and both tests run
  // unconditionally and are combined without a branch: the side of noisy data
  // is a coin toss for the branch predictor, while the one remaining branch
  // (emit) is rarely taken. A NaN cross counts as the right side; a NaN perp2
  // grows neither maximum. Behind the anchor (dot < 0) the deviations do not
  // matter: emitting resets them. The maxima are kept as square roots: sqrt is
  // monotonic and correctly rounded, so sqrt(max(L, perp2)) is exactly
  // max(sqrt(L), sqrt(perp2)), and the test sqrt(L) + sqrt(R) > t is unchanged.
  [[gnu::always_inline]] bool step(Point p, double dot, double cross, double root) {
    const bool on_left = cross >= 0.0;
    const double grown = std::max(on_left ? root_left_ : root_right_, root);
    root_left_ = on_left ? grown : root_left_;
    root_right_ = on_left ? root_right_ : grown;
    const bool emit = (dot < 0.0) | (root_left_ + root_right_ > t_);
    if (emit) {
      path_.push_back(PathCommand::line_to(c_));
      last_out_ = a_ = c_;
      root_left_ = root_right_ = 0.0;
      const double ex = p.x - c_.x, ey = p.y - c_.y;
      const double len2 = ex * ex + ey * ey;
      has_dir_ = len2 > t2_;
      if (has_dir_) {
        d_ = {ex, ey};
        dd_ = len2;
      }
    }
    c_ = p;
    return emit;
  }

  scene::Path& path_;
  const bool thin_;
  const double t_, t2_;
  std::size_t k_ = 0;  // points in the current run
  Point a_, c_, d_, last_out_;
  double dd_ = 0.0, root_left_ = 0.0, root_right_ = 0.0;
  bool has_dir_ = false;
};

}  // namespace

scene::PathNode line_xform(std::span<const double> xs, std::span<const double> ys, const AxisMap& x,
                           const AxisMap& y, scene::StrokeStyle stroke, bool simplify,
                           double threshold) {
  const std::size_t n = std::min(xs.size(), ys.size());
  const bool thin = simplify && threshold > 0.0;
  scene::PathNode node;
  // Thinning keeps a few percent of a dense line; half the input bounds the
  // reservation. Untouched capacity of a large path costs address space, not
  // memory; a small path is trimmed at the end, where the copy is cheap, so
  // many short lines do not each hold a mostly empty block.
  node.path.reserve(thin ? n / 2 + 2 : n);
  RunWriter writer(node.path, thin, threshold);
  detail::with_scales(x.scale, y.scale, [&](auto fx, auto fy) {
    const double ax = x.a, bx = x.b, ay = y.a, by = y.b;
    constexpr bool kLinear = std::is_same_v<decltype(fx), detail::LinearFwd> &&
                             std::is_same_v<decltype(fy), detail::LinearFwd>;
    const __m128d vax = _mm_set1_pd(ax), vbx = _mm_set1_pd(bx);
    const __m128d vay = _mm_set1_pd(ay), vby = _mm_set1_pd(by);
    for (std::size_t i = 0; i < n;) {
      if constexpr (kLinear) {
        if (i + 4 <= n && writer.walking()) {
          // Mapped two lanes at a time; all four finite (p - p == 0) or the
          // batch goes point by point below.
          __m128d px[2], py[2];
          int finite = 3;
          for (int h = 0; h < 2; ++h) {
            px[h] = _mm_add_pd(_mm_mul_pd(vax, _mm_loadu_pd(&xs[i + 2 * h])), vbx);
            py[h] = _mm_add_pd(_mm_mul_pd(vay, _mm_loadu_pd(&ys[i + 2 * h])), vby);
            const __m128d ok = _mm_and_pd(_mm_cmpeq_pd(_mm_sub_pd(px[h], px[h]), _mm_setzero_pd()),
                                          _mm_cmpeq_pd(_mm_sub_pd(py[h], py[h]), _mm_setzero_pd()));
            finite &= _mm_movemask_pd(ok);
          }
          if (finite == 3) {
            writer.add_four(px, py);
            i += 4;
            continue;
          }
        }
      }
      const double px = ax * fx(xs[i]) + bx;
      const double py = ay * fy(ys[i]) + by;
      if (detail::finite_point(px, py))
        writer.add({px, py});
      else
        writer.flush();
      ++i;
    }
  });
  writer.flush();
  constexpr std::size_t kTrimBelow = 65536;  // commands
  if (node.path.capacity() < kTrimBelow && node.path.capacity() > 2 * node.path.size())
    node.path.shrink_to_fit();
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
