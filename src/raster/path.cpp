// Scene paths as the rasterizer takes them: the path builder's subpath rules,
// narrowing to f32 with bounds, stroke settings, and the conservative tests that
// let a band skip geometry it cannot see.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "device_p.h"

namespace trelvik::raster {

// Maps the four corners through t (x' = t0·x + t2·y + t4, y' = t1·x + t3·y + t5) and takes their
// bounds. It returns true only when that rectangle, widened by the margin, lies wholly left of,
// right of, above or below the band. The band covers columns 0..width and rows
// row_offset..row_offset+height. Example: with identity t and margin 0, a box with y up to 10
// against a band starting at row 50 gives 10 + 2 < 50, so the geometry is skipped.
bool misses_target(const PathBox& box, const Transform& t, double margin, const Target& target) {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  const double xs[2] = {box.min_x, box.max_x}, ys[2] = {box.min_y, box.max_y};
  bool first = true;
  for (double x : xs)
    for (double y : ys) {
      const double dx = t[0] * x + t[2] * y + t[4], dy = t[1] * x + t[3] * y + t[5];
      if (first) {
        x0 = x1 = dx;
        y0 = y1 = dy;
        first = false;
      } else {
        x0 = std::min(x0, dx);
        x1 = std::max(x1, dx);
        y0 = std::min(y0, dy);
        y1 = std::max(y1, dy);
      }
    }
  // Every side gets two pixels beyond the caller's margin, so geometry that only touches the band
  // is still kept.
  margin += 2;
  const double top = target.row_offset;
  return x1 + margin < 0 || y1 + margin < top || x0 - margin > target.width ||
         y0 - margin > top + target.height;  // false whenever a value is NaN
}

bool misses_target(const RasterPath& path, const Transform& t, double margin,
                   const Target& target) {
  return misses_target(PathBox{path.min_x, path.min_y, path.max_x, path.max_y}, t, margin, target);
}

// Bounds every end point and control point after narrowing to float. A Bézier curve lies inside
// the hull of its control points, so the box also contains every curve. A path with no points
// gives nullopt.
std::optional<PathBox> command_box(const scene::Path& path) {
  PathBox b;
  bool any = false;
  auto add = [&](scene::Point p) {
    const float x = static_cast<float>(p.x), y = static_cast<float>(p.y);
    // The first point seeds the box, so later min/max calls never compare against an uninitialised
    // value.
    if (!any) {
      b = PathBox{x, y, x, y};
      any = true;
    }
    b.min_x = std::min(b.min_x, x);
    b.max_x = std::max(b.max_x, x);
    b.min_y = std::min(b.min_y, y);
    b.max_y = std::max(b.max_y, y);
  };
  for (const scene::PathCommand& c : path) {
    switch (c.kind) {
      case scene::CommandKind::MoveTo:
      case scene::CommandKind::LineTo: add(c.p); break;
      case scene::CommandKind::QuadTo:
        add(c.c1);
        add(c.p);
        break;
      case scene::CommandKind::CubicTo:
        add(c.c1);
        add(c.c2);
        add(c.p);
        break;
      case scene::CommandKind::Close: break;
    }
  }
  // A non-finite coordinate leaves the box meaningless (and such a path does
  // not convert at all).
  if (!any || !std::isfinite(b.min_x) || !std::isfinite(b.max_x) || !std::isfinite(b.min_y) ||
      !std::isfinite(b.max_y))
    return std::nullopt;
  return b;
}

// The square root of the sum of the squared linear coefficients is never less than the largest
// stretch t applies. Example: width 3 under a uniform scale of 2 gives stretch √8 ≈ 2.83 and a
// margin of about 17. An overflowing or NaN result becomes infinity, which makes misses_target
// return false.
double stroke_margin(const RasterStroke& stroke, const Transform& t) {
  const double stretch = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2] + t[3] * t[3]);
  const double m = 2.0 * std::fabs(static_cast<double>(stroke.width)) * stretch;
  return std::isfinite(m) ? m : std::numeric_limits<double>::infinity();
}
// ---- PathBuilder -------------------------------------------------------------------

void PathBuilder::add_point(float x, float y) {
  // Latches: one non-finite coordinate anywhere makes finish() return nullopt.
  if (!std::isfinite(x) || !std::isfinite(y)) finite_ = false;
  if (points_ == 0) {
    path_.min_x = path_.max_x = x;
    path_.min_y = path_.max_y = y;
  } else {
    path_.min_x = std::min(path_.min_x, x);
    path_.max_x = std::max(path_.max_x, x);
    path_.min_y = std::min(path_.min_y, y);
    path_.max_y = std::max(path_.max_y, y);
  }
  ++points_;
}

// Only records the point. Consecutive moves keep the last one, and a move with no drawing after it
// emits nothing.
void PathBuilder::move_to(float x, float y) {
  pending_move_ = true;
  move_x_ = x;
  move_y_ = y;
}

// Every drawing command calls this first, so a deferred move reaches the storage only once
// something is drawn from it.
void PathBuilder::start_segment() {
  if (pending_move_) {
    path_.storage.move_to(move_x_, move_y_);
    add_point(move_x_, move_y_);
    start_x_ = move_x_;
    start_y_ = move_y_;
    pending_move_ = false;
  } else if (just_closed_ || !open_) {
    // After a close (or with no start at all) the subpath restarts at the last
    // subpath's start point.
    path_.storage.move_to(start_x_, start_y_);
    add_point(start_x_, start_y_);
  }
  open_ = true;
  just_closed_ = false;
}

void PathBuilder::line_to(float x, float y) {
  start_segment();
  path_.storage.line_to(x, y);
  add_point(x, y);
}

void PathBuilder::quad_to(float cx, float cy, float x, float y) {
  start_segment();
  path_.storage.curve3(cx, cy, x, y);
  add_point(cx, cy);
  add_point(x, y);
}

void PathBuilder::cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y) {
  start_segment();
  path_.storage.curve4(c1x, c1y, c2x, c2y, x, y);
  add_point(c1x, c1y);
  add_point(c2x, c2y);
  add_point(x, y);
}

// Ignored when nothing has been drawn since the last move, or when the subpath is already closed,
// so repeated closes emit a single close_polygon.
void PathBuilder::close() {
  if (pending_move_ || !open_ || just_closed_) return;
  path_.storage.close_polygon();
  just_closed_ = true;
}

// points_ counts control points as well as end points. A lone move adds none, so move plus line
// (two points) is the smallest path accepted.
std::optional<RasterPath> PathBuilder::finish() {
  if (points_ < 2 || !finite_) return std::nullopt;
  return std::move(path_);
}

// Every coordinate is narrowed from double to float here, and the subpath rules come entirely from
// PathBuilder.
std::optional<RasterPath> to_raster_path(const scene::Path& path) {
  PathBuilder b;
  for (const scene::PathCommand& c : path) {
    switch (c.kind) {
      case scene::CommandKind::MoveTo:
        b.move_to(static_cast<float>(c.p.x), static_cast<float>(c.p.y));
        break;
      case scene::CommandKind::LineTo:
        b.line_to(static_cast<float>(c.p.x), static_cast<float>(c.p.y));
        break;
      case scene::CommandKind::QuadTo:
        b.quad_to(static_cast<float>(c.c1.x), static_cast<float>(c.c1.y), static_cast<float>(c.p.x),
                  static_cast<float>(c.p.y));
        break;
      case scene::CommandKind::CubicTo:
        b.cubic_to(static_cast<float>(c.c1.x), static_cast<float>(c.c1.y),
                   static_cast<float>(c.c2.x), static_cast<float>(c.c2.y),
                   static_cast<float>(c.p.x), static_cast<float>(c.p.y));
        break;
      case scene::CommandKind::Close: b.close(); break;
    }
  }
  return b.finish();
}

RasterStroke to_raster_stroke(const scene::StrokeStyle& style) {
  RasterStroke s;
  s.width = static_cast<float>(style.width);
  s.cap = style.cap;
  s.join = style.join;
  // A dash is kept only for an even count of at least two, with no negative or NaN entry and a
  // finite positive sum. Otherwise s.dash stays empty. Example: {4, 2} is kept, while {4} and {0,
  // 0} are dropped.
  if (style.dash && style.dash->size() >= 2 && style.dash->size() % 2 == 0) {
    double sum = 0;
    bool ok = true;
    for (float v : *style.dash) {
      if (!(v >= 0)) ok = false;  // negative or NaN
      sum += v;
    }
    if (ok && std::isfinite(sum) && sum > 0) s.dash.assign(style.dash->begin(), style.dash->end());
  }
  return s;
}
}  // namespace trelvik::raster
