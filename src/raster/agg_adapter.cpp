// AGG adapter: builds rasterizer paths, fills, strokes and masks. Rasterizer and
// scanline live per thread (a fresh rasterizer per path costs a 64 KB cell block
// allocation each time), with a cell-block limit raised from 1024 to 8192 blocks
// so long, busy paths are not silently cut at 4M cells. 32-bit scanlines keep
// spans wider than 32767 px intact. Coordinates are clamped to +-1e8 device px
// before curves are flattened so absurd input cannot explode subdivision or
// AGG's fixed point.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <agg_rasterizer_scanline_aa.h>

// Row sorting of rasterizer cells was the largest single cost of busy scenes
// (a quarter of the path benchmark): AGG's quicksort dereferences a cell pointer
// on every comparison. Gathering (x, index) keys once and sorting plain integers
// avoids the scattered loads. Cells of equal x are summed by the sweep, so their
// order does not matter. Declared before anything instantiates the rasterizer.
namespace agg {
template <>
inline void qsort_cells<cell_aa>(cell_aa** start, unsigned num) {
  if (num < 2) return;
  if (num <= 12) {
    for (unsigned i = 1; i < num; ++i) {
      cell_aa* c = start[i];
      const int x = c->x;
      unsigned j = i;
      for (; j > 0 && start[j - 1]->x > x; --j) start[j] = start[j - 1];
      start[j] = c;
    }
    return;
  }
  // Each cell's x is read once (cells sit scattered in memory; the loads are
  // most of the cost).
  thread_local std::vector<int> xs;
  thread_local std::vector<cell_aa*> cells;
  cells.assign(start, start + num);
  xs.resize(num);
  int lo = std::numeric_limits<int>::max(), hi = std::numeric_limits<int>::min();
  for (unsigned i = 0; i < num; ++i) {
    const int x = cells[i]->x;
    xs[i] = x;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  const std::uint64_t range = static_cast<std::uint64_t>(static_cast<std::int64_t>(hi) - lo) + 1;
  // Dense rows (a busy stroke crossing itself) hold many cells over few
  // columns: a counting sort by x is linear there. It is stable, and the
  // result differs from the key sort only in the order of equal x.
  if (num >= 64 && range <= 2ull * num) {
    thread_local std::vector<unsigned> counts;
    counts.assign(range + 1, 0);
    for (unsigned i = 0; i < num; ++i) ++counts[static_cast<std::size_t>(xs[i] - lo) + 1];
    for (std::size_t k = 1; k <= range; ++k) counts[k] += counts[k - 1];
    for (unsigned i = 0; i < num; ++i) start[counts[static_cast<std::size_t>(xs[i] - lo)]++] = cells[i];
    return;
  }
  thread_local std::vector<std::uint64_t> keys;
  keys.resize(num);
  for (unsigned i = 0; i < num; ++i)
    keys[i] = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(xs[i]) ^ 0x80000000u) << 32) | i;
  std::sort(keys.begin(), keys.end());
  for (unsigned i = 0; i < num; ++i) start[i] = cells[static_cast<std::uint32_t>(keys[i])];
}
}  // namespace agg

#include <agg_alpha_mask_u8.h>
#include <agg_conv_curve.h>
#include <agg_conv_dash.h>
#include <agg_conv_stroke.h>
#include <agg_conv_transform.h>
#include <agg_image_accessors.h>
#include <agg_pixfmt_amask_adaptor.h>
#include <agg_pixfmt_gray.h>
#include <agg_pixfmt_rgba.h>
#include <agg_rasterizer_scanline_aa.h>
#include <agg_renderer_base.h>
#include <agg_renderer_scanline.h>
#include <agg_scanline_p.h>
#include <agg_span_allocator.h>
#include <agg_span_image_filter_rgba.h>
#include <agg_span_interpolator_linear.h>
#include <agg_trans_affine.h>
#include <agg_vertex_sequence.h>

#include "agg_p.h"

namespace trelvik::raster {

namespace {

constexpr double kCoordLimit = 1e8;      // device px
constexpr double kMaxStrokeWidth = 1e7;  // device px
constexpr double kSplitDx = 8192;        // pieces stay well below 16384 px
constexpr double kMaxDashes = 1e6;       // dash periods per stroke before it goes solid
constexpr unsigned kCellBlockLimit = 8192;

using Rasterizer = agg::rasterizer_scanline_aa<agg::rasterizer_sl_clip_dbl>;
using Scanline = agg::scanline32_p8;
using PixFmt = agg::pixfmt_rgba32_pre;
using MaskFmt = agg::amask_no_clip_gray8;
using MaskedPixFmt = agg::pixfmt_amask_adaptor<PixFmt, MaskFmt>;

}  // namespace

// One rasterizer and scanline per band (or per cache build), so cell blocks
// are reused across the paths of a band but freed when it ends: a thread-lifetime
// rasterizer would keep the largest path's cells (up to 512 MB) forever.
struct RasterContext {
  Rasterizer ras{kCellBlockLimit};
  Scanline sl;
};

namespace {

thread_local RasterContext* g_context = nullptr;

// Makes a temporary context for callers outside any RenderScope.
class ContextUse {
 public:
  ContextUse() {
    if (!g_context) {
      own_ = std::make_unique<RasterContext>();
      g_context = own_.get();
    }
  }
  ~ContextUse() {
    if (own_) g_context = nullptr;
  }
  ContextUse(const ContextUse&) = delete;
  ContextUse& operator=(const ContextUse&) = delete;

 private:
  std::unique_ptr<RasterContext> own_;
};

Rasterizer& thread_rasterizer() { return g_context->ras; }
Scanline& thread_scanline() { return g_context->sl; }

agg::trans_affine to_agg(const Transform& t) {
  // The rasterizer takes the transform in single precision.
  return agg::trans_affine(static_cast<float>(t[0]), static_cast<float>(t[1]),
                           static_cast<float>(t[2]), static_cast<float>(t[3]),
                           static_cast<float>(t[4]), static_cast<float>(t[5]));
}

bool finite_transform(const Transform& t) {
  for (double v : t)
    if (!std::isfinite(static_cast<float>(v))) return false;
  return true;
}

double clean(double v, double limit) {
  if (std::isnan(v)) return 0;
  return std::clamp(v, -limit, limit);
}

// Replaces NaN by 0 and clamps every coordinate (control points included).
template <class VS>
class Clamp {
 public:
  Clamp(VS& src, double limit) : src_(src), limit_(limit) {}
  void rewind(unsigned id) { src_.rewind(id); }
  unsigned vertex(double* x, double* y) {
    unsigned cmd = src_.vertex(x, y);
    if (agg::is_vertex(cmd)) {
      *x = clean(*x, limit_);
      *y = clean(*y, limit_);
    }
    return cmd;
  }

 private:
  VS& src_;
  double limit_;
};

// Splits every device edge with |dx| >= kSplitDx, including the implicit closing
// edges the rasterizer adds on move-to, close and end of path, and splits edges
// at the band grid lines of the target (see Target). Grid points are computed
// from the edge's own endpoints with differences only, so a band (whose
// coordinates are the image's minus a whole number of rows) gets bit-identical
// points. Most edges need no split: a band keeps its few grid lines in a small
// table, so an edge that crosses none of them skips the grid arithmetic (two
// divisions, ceil and floor), and an unsplit vertex is handed on directly
// instead of through the queue (together a quarter of a banded long stroke).
template <class VS>
class SplitLongEdges {
 public:
  SplitLongEdges(VS& src, const Target& geometry) : src_(src) {
    if (geometry.grid_rows > 0) {
      step_ = geometry.grid_rows;
      offset_ = geometry.row_offset;
      lo_ = std::max<double>(geometry.row_offset, 1);
      hi_ = std::min<double>(static_cast<double>(geometry.row_offset) + geometry.height,
                             static_cast<double>(geometry.image_height) - 1e-9);
      // Every grid line split() can use lies in [ceil(lo/step), floor(hi/step)]
      // (its bounds g0 >= lo and g1 <= hi, and division rounds monotonically);
      // the lines are the same m * step - offset it computes.
      if (lo_ <= hi_) {
        const double m0 = std::ceil(lo_ / step_), m1 = std::floor(hi_ / step_);
        if (m1 - m0 < static_cast<double>(lines_.size())) {
          for (double m = m0; m <= m1; ++m) lines_[line_count_++] = m * step_ - offset_;
          table_ = true;
        }
      } else {
        table_ = true;  // no grid line at all
      }
    }
  }
  void rewind(unsigned id) {
    src_.rewind(id);
    queue_.clear();
    next_ = 0;
    open_ = false;
  }
  unsigned vertex(double* x, double* y) {
    if (next_ < queue_.size()) return pop(x, y);
    queue_.clear();
    next_ = 0;
    double vx = 0, vy = 0;
    const unsigned cmd = src_.vertex(&vx, &vy);
    if (agg::is_move_to(cmd)) {
      if (open_) split(sx_, sy_);
      sx_ = cx_ = vx;
      sy_ = cy_ = vy;
      open_ = true;
    } else if (agg::is_vertex(cmd)) {
      if (open_) split(vx, vy);
      if (!open_) {
        sx_ = vx;
        sy_ = vy;
        open_ = true;
      }
      cx_ = vx;
      cy_ = vy;
    } else if (agg::is_end_poly(cmd)) {
      if (open_ && agg::is_closed(cmd)) {
        split(sx_, sy_);
        cx_ = sx_;
        cy_ = sy_;
      }
    } else {
      if (open_) split(sx_, sy_);
      open_ = false;
    }
    if (queue_.empty()) {
      *x = vx;
      *y = vy;
      return cmd;
    }
    push(cmd, vx, vy);
    return pop(x, y);
  }

 private:
  struct V {
    unsigned cmd;
    double x, y;
  };
  void push(unsigned cmd, double x, double y) { queue_.push_back({cmd, x, y}); }
  unsigned pop(double* x, double* y) {
    const V& v = queue_[next_++];
    *x = v.x;
    *y = v.y;
    return v.cmd;
  }
  // False only when no grid line lies strictly between y0 and y1 (exactly the
  // test split() applies to each line it considers).
  bool may_cross_grid(double y0, double y1) const {
    if (!table_) return true;
    const double a = std::min(y0, y1), b = std::max(y0, y1);
    for (std::size_t i = 0; i < line_count_; ++i)
      if (a < lines_[i] && lines_[i] < b) return true;
    return false;
  }
  // Intermediate points from the current point towards (x, y), not (x, y) itself.
  void split(double x, double y) {
    double px = cx_, py = cy_;
    if (step_ > 0 && y != cy_ && may_cross_grid(cy_, y)) {
      const double g0 = std::max(std::min(cy_, y) + offset_, lo_);
      const double g1 = std::min(std::max(cy_, y) + offset_, hi_);
      if (g0 <= g1) {
        const double m0 = std::ceil(g0 / step_), m1 = std::floor(g1 / step_);
        const bool down = y > cy_;
        for (double k = 0; k <= m1 - m0; ++k) {
          const double m = down ? m0 + k : m1 - k;
          const double yb = m * step_ - offset_;
          if (!(std::min(cy_, y) < yb && yb < std::max(cy_, y))) continue;
          const double xb = cx_ + (x - cx_) * ((yb - cy_) / (y - cy_));
          split_dx(px, py, xb, yb);
          push(agg::path_cmd_line_to, xb, yb);
          px = xb;
          py = yb;
        }
      }
    }
    split_dx(px, py, x, y);
  }
  void split_dx(double x0, double y0, double x1, double y1) {
    const double dx = x1 - x0;
    if (std::fabs(dx) < kSplitDx) return;
    const int pieces = static_cast<int>(std::floor(std::fabs(dx) / kSplitDx)) + 1;
    const double dy = y1 - y0;
    for (int i = 1; i < pieces; ++i) {
      const double f = static_cast<double>(i) / pieces;
      push(agg::path_cmd_line_to, x0 + dx * f, y0 + dy * f);
    }
  }

  VS& src_;
  std::vector<V> queue_;
  std::size_t next_ = 0;
  bool open_ = false;
  double sx_ = 0, sy_ = 0, cx_ = 0, cy_ = 0;
  double step_ = 0, offset_ = 0, lo_ = 0, hi_ = 0;
  std::array<double, 8> lines_{};
  std::size_t line_count_ = 0;
  bool table_ = false;  // lines_ holds every usable grid line
};

// Feeds the final device-space vertex source into the thread's rasterizer.
template <class VS>
Rasterizer& rasterize(VS& device, const Target& geometry, bool even_odd) {
  Rasterizer& ras = thread_rasterizer();
  ras.reset();
  ras.reset_clipping();
  ras.clip_box(0, 0, geometry.width, geometry.height);
  ras.filling_rule(even_odd ? agg::fill_even_odd : agg::fill_non_zero);
  SplitLongEdges<VS> split(device, geometry);
  ras.add_path(split);
  return ras;
}

// render_scanlines_aa_solid does not compile with 32-bit scanlines (it asks a
// non-const scanline for a const_iterator); the renderer object path does.
template <class Ren, class Color>
void render_solid(Rasterizer& ras, Scanline& sl, Ren& ren, const Color& c) {
  agg::renderer_scanline_aa_solid<Ren> r(ren);
  r.color(c);
  agg::render_scanlines(ras, sl, r);
}


// Solid-color scanline renderer into premultiplied RGBA8 with the arithmetic of
// AGG's premultiplied blender (p + q - p * a), done on packed pixels: the
// blending loop was a fifth of busy-scene rendering through the generic pixel
// format. Masks combine as AGG's alpha-mask adaptor does: (255 + c * m) >> 8.
class SolidRenderer {
 public:
  SolidRenderer(const Target& target, scene::Color color, const std::uint8_t* mask)
      : target_(target), mask_(mask) {
    const agg::rgba8 c = agg::rgba8(color.r, color.g, color.b, color.a).premultiply();
    color_ = static_cast<std::uint32_t>(c.r) | (static_cast<std::uint32_t>(c.g) << 8) |
             (static_cast<std::uint32_t>(c.b) << 16) | (static_cast<std::uint32_t>(c.a) << 24);
  }
  void prepare() {}
  template <class Scanline>
  void render(const Scanline& sl) {
    const int y = sl.y();
    if (y < 0 || y >= static_cast<int>(target_.height) || color_ >> 24 == 0) return;
    const int w = static_cast<int>(target_.width);
    std::uint32_t* row = reinterpret_cast<std::uint32_t*>(target_.data) + static_cast<std::size_t>(y) * target_.width;
    const std::uint8_t* mrow = mask_ ? mask_ + static_cast<std::size_t>(y) * target_.width : nullptr;
    unsigned spans = sl.num_spans();
    auto span = sl.begin();
    for (;;) {
      int x = span->x;
      const bool solid = span->len < 0;
      int len = solid ? -span->len : span->len;
      const agg::int8u* covers = span->covers;
      if (x < 0) {
        if (!solid) covers -= x;
        len += x;
        x = 0;
      }
      if (x + len > w) len = w - x;
      if (len > 0) {
        std::uint32_t* p = row + x;
        const std::uint8_t* m = mrow ? mrow + x : nullptr;
        if (solid && !m)
          run(p, len, *covers);
        else
          for (int i = 0; i < len; ++i) {
            unsigned c = solid ? *covers : covers[i];
            if (m) c = (255 + c * m[i]) >> 8;
            blend(p[i], c);
          }
      }
      if (--spans == 0) break;
      ++span;
    }
  }

 private:
  void blend(std::uint32_t& d, unsigned cover) const {
    if (cover == 0) return;
    const std::uint32_t s = cover == 255 ? color_ : mul_pixel(color_, cover);
    const std::uint32_t a = s >> 24;
    if (a == 255) {
      d = s;
    } else if (a != 0) {
      d = d - mul_pixel(d, a) + s;
    }
  }
  void run(std::uint32_t* p, int len, unsigned cover) const {
    if (cover == 0) return;
    const std::uint32_t s = cover == 255 ? color_ : mul_pixel(color_, cover);
    const std::uint32_t a = s >> 24;
    if (a == 255) {
      std::fill(p, p + len, s);
    } else if (a != 0) {
      for (int i = 0; i < len; ++i) p[i] = p[i] - mul_pixel(p[i], a) + s;
    }
  }

  Target target_;
  const std::uint8_t* mask_;
  std::uint32_t color_ = 0;
};

void paint(const Target& target, Rasterizer& ras, scene::Color color, const std::uint8_t* mask) {
  SolidRenderer ren(target, color, mask);
  agg::render_scanlines(ras, thread_scanline(), ren);
}

bool drawable(const Target& target) {
  return target.data && target.width > 0 && target.height > 0 &&
         target.width <= kMaxTargetWidth;
}

// Fill geometry in device space: transform, clamp, flatten curves.
template <class F>
void with_device_fill(const RasterPath& path, const Transform& t, F&& f) {
  agg::path_storage& ps = const_cast<agg::path_storage&>(path.storage);
  agg::trans_affine mtx = to_agg(t);
  agg::conv_transform<agg::path_storage> tr(ps, mtx);
  Clamp<decltype(tr)> clamp(tr, kCoordLimit);
  agg::conv_curve<Clamp<decltype(tr)>> curve(clamp);
  curve.approximation_scale(1.0);
  f(curve);
}

double linear_scale(const Transform& t) {
  const float a = static_cast<float>(t[0]), b = static_cast<float>(t[1]);
  const float c = static_cast<float>(t[2]), d = static_cast<float>(t[3]);
  return std::sqrt(std::max(static_cast<double>(a) * a + static_cast<double>(b) * b,
                            static_cast<double>(c) * c + static_cast<double>(d) * d));
}

double polyline_length(const agg::path_storage& ps) {
  double total = 0, px = 0, py = 0;
  for (unsigned i = 0; i < ps.total_vertices(); ++i) {
    double x, y;
    const unsigned cmd = ps.vertex(i, &x, &y);
    if (agg::is_vertex(cmd) && !agg::is_move_to(cmd)) total += std::hypot(x - px, y - py);
    if (agg::is_vertex(cmd)) {
      px = x;
      py = y;
    }
  }
  return total;
}

// AGG's dash generator keeps at most 32 entries and silently drops the rest;
// longer patterns go through dash_polylines.
constexpr std::size_t kAggMaxDashEntries = 32;

// Cuts the flattened subpaths of `src` into the "on" pieces of `dash` (even
// count, non-negative, positive sum), restarting the pattern at every subpath
// and dashing the closing segment of closed ones. Each piece is an open
// polyline through the original vertices, so joins inside a dash are kept.
template <class VS>
agg::path_storage dash_polylines(VS& src, const std::vector<double>& dash) {
  agg::path_storage out;
  std::vector<std::pair<double, double>> pts;
  bool closed = false;
  auto flush = [&] {
    if (closed && !pts.empty()) pts.push_back(pts.front());
    if (pts.size() >= 2) {
      std::size_t k = 0;
      double left = dash[0];
      out.move_to(pts[0].first, pts[0].second);
      for (std::size_t i = 1; i < pts.size(); ++i) {
        const double ax = pts[i - 1].first, ay = pts[i - 1].second;
        const double bx = pts[i].first, by = pts[i].second;
        const double len = std::hypot(bx - ax, by - ay);
        if (!(len > 0)) continue;
        double t = 0;
        while (len - t >= left) {
          t += left;
          const double f = t / len;
          const double px = ax + (bx - ax) * f, py = ay + (by - ay) * f;
          if (k % 2 == 0)
            out.line_to(px, py);  // a dash ends
          else
            out.move_to(px, py);  // a gap ends
          k = (k + 1) % dash.size();
          left = dash[k];
        }
        left -= len - t;
        if (k % 2 == 0) out.line_to(bx, by);
      }
    }
    pts.clear();
    closed = false;
  };
  src.rewind(0);
  double x = 0, y = 0;
  for (;;) {
    const unsigned cmd = src.vertex(&x, &y);
    if (agg::is_stop(cmd)) break;
    if (agg::is_move_to(cmd)) {
      flush();
      pts.emplace_back(x, y);
    } else if (agg::is_vertex(cmd)) {
      pts.emplace_back(x, y);
    } else if (agg::is_end_poly(cmd) && agg::is_closed(cmd)) {
      closed = true;
    }
  }
  flush();
  return out;
}

template <class Stroker>
void configure_stroker(Stroker& st, const RasterStroke& s, double width, double scale) {
  st.width(width);
  st.miter_limit(4.0);
  st.approximation_scale(scale);
  switch (s.cap) {
    case scene::CapStyle::Butt: st.line_cap(agg::butt_cap); break;
    case scene::CapStyle::Round: st.line_cap(agg::round_cap); break;
    case scene::CapStyle::Square: st.line_cap(agg::square_cap); break;
  }
  switch (s.join) {
    // Beyond the miter limit the join becomes a bevel, as in SVG and PDF.
    case scene::JoinStyle::Miter: st.line_join(agg::miter_join_revert); break;
    case scene::JoinStyle::Round: st.line_join(agg::round_join); break;
    case scene::JoinStyle::Bevel: st.line_join(agg::bevel_join); break;
  }
}

}  // namespace

bool misses_target(const RasterPath& path, const Transform& t, double margin, const Target& target) {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  const double xs[2] = {path.min_x, path.max_x}, ys[2] = {path.min_y, path.max_y};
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
  margin += 2;
  return x1 + margin < 0 || y1 + margin < 0 || x0 - margin > target.width ||
         y0 - margin > target.height;  // false whenever a value is NaN
}

double stroke_margin(const RasterStroke& stroke, const Transform& t) {
  const double stretch = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2] + t[3] * t[3]);
  const double m = 2.0 * std::fabs(static_cast<double>(stroke.width)) * stretch;
  return std::isfinite(m) ? m : std::numeric_limits<double>::infinity();
}

RenderScope::RenderScope() : own_(std::make_unique<RasterContext>()), previous_(g_context) {
  g_context = own_.get();
}
RenderScope::~RenderScope() { g_context = previous_; }

// ---- PathBuilder -------------------------------------------------------------------

void PathBuilder::add_point(float x, float y) {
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

void PathBuilder::move_to(float x, float y) {
  pending_move_ = true;
  move_x_ = x;
  move_y_ = y;
}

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

void PathBuilder::close() {
  if (pending_move_ || !open_ || just_closed_) return;
  path_.storage.close_polygon();
  just_closed_ = true;
}

std::optional<RasterPath> PathBuilder::finish() {
  if (points_ < 2 || !finite_) return std::nullopt;
  return std::move(path_);
}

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
        b.quad_to(static_cast<float>(c.c1.x), static_cast<float>(c.c1.y),
                  static_cast<float>(c.p.x), static_cast<float>(c.p.y));
        break;
      case scene::CommandKind::CubicTo:
        b.cubic_to(static_cast<float>(c.c1.x), static_cast<float>(c.c1.y),
                   static_cast<float>(c.c2.x), static_cast<float>(c.c2.y),
                   static_cast<float>(c.p.x), static_cast<float>(c.p.y));
        break;
      case scene::CommandKind::Close:
        b.close();
        break;
    }
  }
  return b.finish();
}

RasterStroke to_raster_stroke(const scene::StrokeStyle& style) {
  RasterStroke s;
  s.width = static_cast<float>(style.width);
  s.cap = style.cap;
  s.join = style.join;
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

void fill_path(const Target& target, const RasterPath& path, scene::Color color, bool even_odd,
               const Transform& t, const std::uint8_t* mask) {
  const ContextUse context;
  if (!drawable(target) || !finite_transform(t)) return;
  with_device_fill(path, t, [&](auto& device) {
    Rasterizer& ras = rasterize(device, target, even_odd);
    paint(target, ras, color, mask);
  });
}

namespace {

// The stroker's scale (the linear part of T) and width, the width capped at
// kMaxStrokeWidth device px; nothing when the stroke draws nothing.
std::optional<std::pair<double, double>> stroke_setup(const RasterStroke& stroke,
                                                      const Transform& t) {
  if (!finite_transform(t)) return std::nullopt;
  const double scale = linear_scale(t);
  double width = stroke.width;
  if (!(scale > 0) || !std::isfinite(width) || width == 0) return std::nullopt;
  if (std::fabs(width) * scale > kMaxStrokeWidth) width = std::copysign(kMaxStrokeWidth / scale, width);
  return std::pair{scale, width};
}

// Runs the stroker for `path` under the linear part of T and hands its outline
// (a vertex source in path coordinates) to f. False when nothing is drawn.
template <class F>
bool with_stroke_outline(const RasterPath& path, const RasterStroke& stroke, const Transform& t,
                         F&& f) {
  const auto setup = stroke_setup(stroke, t);
  if (!setup) return false;
  const auto [scale, width] = *setup;

  agg::path_storage& ps = const_cast<agg::path_storage&>(path.storage);
  Clamp<agg::path_storage> local(ps, kCoordLimit / scale);
  agg::conv_curve<Clamp<agg::path_storage>> curve(local);
  curve.approximation_scale(scale);

  bool dashed = !stroke.dash.empty();
  if (dashed) {
    double period = 0;
    for (double v : stroke.dash) period += v;
    // A dash period far below the path length would emit millions of dashes;
    // such a stroke is drawn solid instead of hanging the render.
    const double entries = polyline_length(ps) / period * static_cast<double>(stroke.dash.size());
    if (!(entries <= kMaxDashes)) dashed = false;
  }

  if (dashed && stroke.dash.size() > kAggMaxDashEntries) {
    agg::path_storage pieces = dash_polylines(curve, stroke.dash);
    agg::conv_stroke<agg::path_storage> st(pieces);
    configure_stroker(st, stroke, width, scale);
    f(st);
  } else if (dashed) {
    using Curve = agg::conv_curve<Clamp<agg::path_storage>>;
    agg::conv_dash<Curve> dash(curve);
    for (std::size_t i = 0; i + 1 < stroke.dash.size(); i += 2)
      dash.add_dash(stroke.dash[i], stroke.dash[i + 1]);
    dash.dash_start(0);
    agg::conv_stroke<agg::conv_dash<Curve>> st(dash);
    configure_stroker(st, stroke, width, scale);
    f(st);
  } else {
    agg::conv_stroke<agg::conv_curve<Clamp<agg::path_storage>>> st(curve);
    configure_stroker(st, stroke, width, scale);
    f(st);
  }
  return true;
}

// Transforms an outline to device space and paints it.
template <class VS>
void paint_outline(const Target& target, VS& outline, const Transform& t, scene::Color color,
                   const std::uint8_t* mask) {
  agg::trans_affine mtx = to_agg(t);
  agg::conv_transform<VS> tr(outline, mtx);
  Clamp<decltype(tr)> device(tr, kCoordLimit);
  Rasterizer& ras = rasterize(device, target, false);
  paint(target, ras, color, mask);
}

// Replays a recorded outline for one target. A line-to vertex whose neighbours
// and itself all lie strictly above (or all strictly below) the target's rows is
// dropped: the edges through it and the edge that replaces them are all outside
// the rasterizer's clip box in y, where it discards edges whole, so the coverage
// is unchanged while the band skips most of a long outline. The test is one
// comparison pair per vertex against the precomputed neighbourhood bounds, and
// whole chunks whose bounds miss the band go at once (the per-vertex side
// tracking this replaces was a third of a banded 27k-point stroke).
class OutlineReplay {
 public:
  OutlineReplay(const StrokeOutline& o, const Target& target)
      : o_(o),
        top_(static_cast<double>(target.row_offset) - 2.0),
        bottom_(static_cast<double>(target.row_offset) + target.height + 2.0) {}
  void rewind(unsigned) {
    i_ = 0;
    chunk_end_ = 0;
  }
  unsigned vertex(double* x, double* y) {
    const std::size_t n = o_.cmds.size();
    while (i_ < n) {
      if (i_ == chunk_end_) {
        const std::size_t c = i_ / kOutlineChunk;
        chunk_end_ = std::min(i_ + kOutlineChunk, n);
        if (!needed(o_.chunk_lo[c], o_.chunk_hi[c])) {
          i_ = chunk_end_;
          continue;
        }
      }
      const std::size_t i = i_++;
      if (!needed(o_.y_lo[i], o_.y_hi[i])) continue;
      *x = o_.xy[2 * i];
      *y = o_.xy[2 * i + 1];
      return o_.cmds[i];
    }
    *x = *y = 0;
    return agg::path_cmd_stop;
  }

 private:
  bool needed(float lo, float hi) const { return !(hi < top_) && !(lo > bottom_); }
  const StrokeOutline& o_;
  double top_, bottom_;
  std::size_t i_ = 0, chunk_end_ = 0;
};

}  // namespace

void stroke_path(const Target& target, const RasterPath& path, scene::Color color,
                 const RasterStroke& stroke, const Transform& t, const std::uint8_t* mask) {
  const ContextUse context;
  if (!drawable(target)) return;
  with_stroke_outline(path, stroke, t,
                      [&](auto& outline) { paint_outline(target, outline, t, color, mask); });
}

namespace {

bool polyline_only(const agg::path_storage& ps) {
  for (unsigned i = 0; i < ps.total_vertices(); ++i) {
    const unsigned cmd = ps.command(i);
    if (cmd != agg::path_cmd_move_to && cmd != agg::path_cmd_line_to) return false;
  }
  return true;
}

// The stroker's outline of an open polyline, made in parallel. Per subpath the
// stroker emits: the start cap, the join of every inner vertex on one side, the
// end cap, the joins of the inner vertices on the other side in reverse order,
// and an end-poly. Every cap and join depends only on its vertex, its two
// neighbours and their distances, so after one serial pass that filters the
// vertices exactly as the stroker does (AGG's own vertex_sequence), the caps and
// joins are computed in chunks on the pool with AGG's own math_stroke and laid
// out at prefix-summed offsets: the same commands and coordinates, in the same
// order, as the serial stroker gives (a GoogleTest compares them on random
// polylines). This was the one serial stage of a banded long stroke.
bool polyline_outline(const RasterPath& path, const RasterStroke& stroke, const Transform& t,
                      StrokeOutline& o) {
  const auto setup = stroke_setup(stroke, t);
  if (!setup) return false;
  const auto [scale, width] = *setup;

  // Gather the subpaths as conv_stroke hands them to the stroker (curve
  // flattening passes move-to and line-to through unchanged).
  agg::path_storage& ps = const_cast<agg::path_storage&>(path.storage);
  Clamp<agg::path_storage> local(ps, kCoordLimit / scale);
  std::vector<agg::vertex_dist> verts;
  verts.reserve(ps.total_vertices());
  struct Sub {
    std::size_t begin, size;
  };
  std::vector<Sub> subs;
  agg::vertex_sequence<agg::vertex_dist, 6> seq;
  local.rewind(0);
  double x = 0, y = 0, sx = 0, sy = 0;
  unsigned last = local.vertex(&sx, &sy);
  while (!agg::is_stop(last)) {
    seq.remove_all();
    seq.modify_last(agg::vertex_dist(sx, sy));
    for (;;) {
      const unsigned cmd = local.vertex(&x, &y);
      if (agg::is_stop(cmd)) {
        last = agg::path_cmd_stop;
        break;
      }
      last = cmd;
      if (agg::is_move_to(cmd)) {
        sx = x;
        sy = y;
        break;
      }
      seq.add(agg::vertex_dist(x, y));
    }
    seq.close(false);
    if (seq.size() >= 2) {
      subs.push_back({verts.size(), seq.size()});
      for (unsigned i = 0; i < seq.size(); ++i) verts.push_back(seq[i]);
    }
  }
  const std::size_t nv = verts.size();

  // Vertex roles: 0 = start (start cap), 2 = end (end cap), 1 = inner (a join
  // on each side).
  std::vector<std::uint8_t> role(nv, 1);
  for (const Sub& sub : subs) {
    role[sub.begin] = 0;
    role[sub.begin + sub.size - 1] = 2;
  }
  using Points = agg::pod_bvector<agg::point_d, 6>;
  agg::math_stroke<Points> proto;
  configure_stroker(proto, stroke, width, scale);

  // Pass 1: caps and joins per chunk of vertices, into chunk-local buffers.
  constexpr std::size_t kGrain = 2048;
  const std::size_t nchunks = (nv + kGrain - 1) / kGrain;
  std::vector<std::vector<agg::point_d>> fwd(nchunks), back(nchunks);
  std::vector<std::uint32_t> fcount(nv), bcount(nv);
  base::parallel_for(nchunks, 1, [&](std::size_t cb, std::size_t ce) {
    agg::math_stroke<Points> ms = proto;
    Points vc;
    for (std::size_t c = cb; c < ce; ++c) {
      std::vector<agg::point_d>& f = fwd[c];
      std::vector<agg::point_d>& b = back[c];
      f.reserve(4 * kGrain);
      b.reserve(2 * kGrain);
      auto take = [&](std::vector<agg::point_d>& out) {
        for (unsigned k = 0; k < vc.size(); ++k) out.push_back(vc[k]);
        return static_cast<std::uint32_t>(vc.size());
      };
      for (std::size_t g = c * kGrain; g < std::min(nv, (c + 1) * kGrain); ++g) {
        bcount[g] = 0;
        if (role[g] == 0) {
          ms.calc_cap(vc, verts[g], verts[g + 1], verts[g].dist);
          fcount[g] = take(f);
        } else if (role[g] == 2) {
          ms.calc_cap(vc, verts[g], verts[g - 1], verts[g - 1].dist);
          fcount[g] = take(f);
        } else {
          ms.calc_join(vc, verts[g - 1], verts[g], verts[g + 1], verts[g - 1].dist, verts[g].dist);
          fcount[g] = take(f);
          ms.calc_join(vc, verts[g + 1], verts[g], verts[g - 1], verts[g].dist, verts[g - 1].dist);
          bcount[g] = take(b);
        }
      }
    }
  });

  // Output positions: per subpath the forward items in vertex order, then the
  // backward items in reverse vertex order, then the end-poly.
  std::vector<std::size_t> fpos(nv), bpos(nv), ends;
  ends.reserve(subs.size());
  std::size_t pos = 0;
  for (const Sub& sub : subs) {
    for (std::size_t g = sub.begin; g < sub.begin + sub.size; ++g) {
      fpos[g] = pos;
      pos += fcount[g];
    }
    for (std::size_t g = sub.begin + sub.size - 2; g > sub.begin; --g) {
      bpos[g] = pos;
      pos += bcount[g];
    }
    ends.push_back(pos++);
  }
  o.cmds.assign(pos, static_cast<std::uint8_t>(agg::path_cmd_line_to));
  o.xy.resize(2 * pos);

  // Pass 2: copy every item to its place.
  base::parallel_for(nchunks, 1, [&](std::size_t cb, std::size_t ce) {
    for (std::size_t c = cb; c < ce; ++c) {
      const agg::point_d* f = fwd[c].data();
      const agg::point_d* b = back[c].data();
      for (std::size_t g = c * kGrain; g < std::min(nv, (c + 1) * kGrain); ++g) {
        double* out = o.xy.data() + 2 * fpos[g];
        for (std::uint32_t k = 0; k < fcount[g]; ++k, ++f) {
          *out++ = f->x;
          *out++ = f->y;
        }
        out = o.xy.data() + 2 * bpos[g];
        for (std::uint32_t k = 0; k < bcount[g]; ++k, ++b) {
          *out++ = b->x;
          *out++ = b->y;
        }
      }
      std::vector<agg::point_d>().swap(fwd[c]);
      std::vector<agg::point_d>().swap(back[c]);
    }
  });
  // The first point of a polygon is its move-to; the end-poly carries the
  // coordinates last written (the stroker leaves them untouched).
  for (std::size_t k = 0; k < subs.size(); ++k) {
    o.cmds[fpos[subs[k].begin]] = static_cast<std::uint8_t>(agg::path_cmd_move_to);
    const std::size_t e = ends[k];
    o.cmds[e] = static_cast<std::uint8_t>(agg::path_cmd_end_poly | agg::path_flags_close |
                                          agg::path_flags_cw);
    o.xy[2 * e] = o.xy[2 * e - 2];
    o.xy[2 * e + 1] = o.xy[2 * e - 1];
  }
  return true;
}

}  // namespace

std::optional<StrokeOutline> make_stroke_outline(const RasterPath& path, const RasterStroke& stroke,
                                                 const Transform& t, bool parallel) {
  StrokeOutline o;
  o.linear = {t[0], t[1], t[2], t[3]};
  bool made;
  if (parallel && stroke.dash.empty() && polyline_only(path.storage)) {
    made = polyline_outline(path, stroke, t, o);
  } else {
    made = with_stroke_outline(path, stroke, t, [&](auto& outline) {
      // A stroke has a few outline vertices per path vertex (joins, caps).
      const std::size_t guess = 4 * std::size_t{path.storage.total_vertices()} + 64;
      o.cmds.reserve(guess);
      o.xy.reserve(2 * guess);
      outline.rewind(0);
      double x = 0, y = 0;
      for (;;) {
        const unsigned cmd = outline.vertex(&x, &y);
        if (agg::is_stop(cmd)) break;
        o.cmds.push_back(static_cast<std::uint8_t>(cmd));
        o.xy.push_back(x);
        o.xy.push_back(y);
      }
    });
  }
  if (!made) return std::nullopt;

  // Each vertex's neighbourhood bounds from the device y of it and its
  // neighbours, then the chunk bounds, on the pool in runs of whole chunks
  // (each run maps its own vertices and one on either side).
  const std::size_t n = o.cmds.size();
  const agg::trans_affine mtx = to_agg(t);
  o.y_lo.resize(n);
  o.y_hi.resize(n);
  const std::size_t chunks = (n + kOutlineChunk - 1) / kOutlineChunk;
  o.chunk_lo.resize(chunks);
  o.chunk_hi.resize(chunks);
  constexpr std::size_t kRun = 4096;  // vertices per task, a multiple of kOutlineChunk
  const std::size_t runs = (n + kRun - 1) / kRun;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  base::parallel_for(runs, 1, [&](std::size_t rb, std::size_t re) {
    std::vector<float> device_y;
    for (std::size_t run = rb; run < re; ++run) {
      const std::size_t b = run * kRun, e = std::min(n, b + kRun);
      const std::size_t mb = b > 0 ? b - 1 : 0, me = std::min(n, e + 1);
      device_y.resize(me - mb);
      for (std::size_t i = mb; i < me; ++i) {
        double dx = o.xy[2 * i], dy = o.xy[2 * i + 1];
        mtx.transform(&dx, &dy);
        device_y[i - mb] = static_cast<float>(dy);
      }
      auto dev = [&](std::size_t i) { return device_y[i - mb]; };
      for (std::size_t i = b; i < e; ++i) {
        const bool interior = agg::is_line_to(o.cmds[i]) && i > 0 &&
                              agg::is_vertex(o.cmds[i - 1]) && i + 1 < n &&
                              agg::is_line_to(o.cmds[i + 1]);
        float lo = -kInf, hi = kInf;
        if (interior) {
          const float a = dev(i - 1), m = dev(i), c = dev(i + 1);
          if (!std::isnan(a) && !std::isnan(m) && !std::isnan(c)) {
            lo = std::min({a, m, c});
            hi = std::max({a, m, c});
          }
        }
        o.y_lo[i] = lo;
        o.y_hi[i] = hi;
      }
      for (std::size_t c = b / kOutlineChunk; c < (e + kOutlineChunk - 1) / kOutlineChunk; ++c) {
        const std::size_t cb = c * kOutlineChunk, ce = std::min(cb + kOutlineChunk, n);
        o.chunk_lo[c] = *std::min_element(o.y_lo.begin() + cb, o.y_lo.begin() + ce);
        o.chunk_hi[c] = *std::max_element(o.y_hi.begin() + cb, o.y_hi.begin() + ce);
      }
    }
  });
  return o;
}

void stroke_outline(const Target& target, const StrokeOutline& outline, scene::Color color,
                    const Transform& t, const std::uint8_t* mask) {
  const ContextUse context;
  if (!drawable(target) || !finite_transform(t)) return;
  OutlineReplay replay(outline, target);
  paint_outline(target, replay, t, color, mask);
}

void fill_mask(std::uint8_t* mask, const Target& geometry, const RasterPath& path, bool even_odd,
               const Transform& t) {
  const ContextUse context;
  const std::uint32_t width = geometry.width, height = geometry.height;
  if (!mask || width == 0 || height == 0 || width > kMaxTargetWidth) return;
  if (!finite_transform(t)) return;
  with_device_fill(path, t, [&](auto& device) {
    Rasterizer& ras = rasterize(device, geometry, even_odd);
    agg::rendering_buffer rb(mask, width, height, static_cast<int>(width));
    agg::pixfmt_gray8 pf(rb);
    agg::renderer_base<agg::pixfmt_gray8> ren(pf);
    render_solid(ras, thread_scanline(), ren, agg::gray8(255));
  });
}

namespace {


// Axis-aligned, unmirrored image: per-column and per-row source index and
// coverage computed once, then a tight blend loop (AGG's span pipeline is several
// times slower over large images).
void draw_image_axis_aligned(const Target& target, const ImageView& image, const Transform& m,
                             const std::uint8_t* mask) {
  const double x0 = static_cast<float>(m[4]), y0 = static_cast<float>(m[5]);
  const double sx = static_cast<float>(m[0]), sy = static_cast<float>(m[3]);
  const double x1 = x0 + sx * image.width, y1 = y0 + sy * image.height;
  const double cx0 = std::max(0.0, std::floor(x0)), cy0 = std::max(0.0, std::floor(y0));
  const double cx1 = std::min<double>(target.width, std::ceil(x1));
  const double cy1 = std::min<double>(target.height, std::ceil(y1));
  if (!(cx1 > cx0) || !(cy1 > cy0)) return;
  const std::uint32_t px0 = static_cast<std::uint32_t>(cx0), px1 = static_cast<std::uint32_t>(cx1);
  const std::uint32_t py0 = static_cast<std::uint32_t>(cy0), py1 = static_cast<std::uint32_t>(cy1);

  auto coverage = [](double p, double a, double b) {
    return std::clamp(std::min(p + 1, b) - std::max(p, a), 0.0, 1.0);
  };
  const std::uint32_t ncols = px1 - px0;
  std::vector<std::uint32_t> col_src(ncols);
  std::vector<std::uint16_t> col_cov(ncols);
  for (std::uint32_t i = 0; i < ncols; ++i) {
    const double p = px0 + i;
    const double s = std::floor((p + 0.5 - x0) / sx);
    col_src[i] = static_cast<std::uint32_t>(std::clamp(s, 0.0, image.width - 1.0));
    col_cov[i] = static_cast<std::uint16_t>(std::lround(coverage(p, x0, x1) * 255));
  }
  const std::size_t src_stride = static_cast<std::size_t>(image.width) * 4;
  for (std::uint32_t py = py0; py < py1; ++py) {
    const double s = std::floor((py + 0.5 - y0) / sy);
    const std::uint32_t src_row = static_cast<std::uint32_t>(std::clamp(s, 0.0, image.height - 1.0));
    const std::uint32_t row_cov = static_cast<std::uint32_t>(std::lround(coverage(py, y0, y1) * 255));
    if (row_cov == 0) continue;
    const std::uint8_t* src = image.data + src_row * src_stride;
    std::uint8_t* dst = target.data + (static_cast<std::size_t>(py) * target.width + px0) * 4;
    const std::uint8_t* mrow = mask ? mask + static_cast<std::size_t>(py) * target.width + px0 : nullptr;
    for (std::uint32_t i = 0; i < ncols; ++i, dst += 4) {
      const std::uint8_t* s4 = src + static_cast<std::size_t>(col_src[i]) * 4;
      std::uint32_t cov = col_cov[i];
      if (row_cov != 255) cov = div255(cov * row_cov);
      if (mrow) cov = div255(cov * mrow[i]);
      if (cov == 0 || s4[3] == 0) continue;
      if (cov == 255 && s4[3] == 255) {
        dst[0] = s4[0];
        dst[1] = s4[1];
        dst[2] = s4[2];
        dst[3] = 255;
        continue;
      }
      std::uint32_t r = s4[0], g = s4[1], b = s4[2], a = s4[3];
      if (image.straight) {
        r = (r * a + 127) / 255;
        g = (g * a + 127) / 255;
        b = (b * a + 127) / 255;
      }
      if (cov != 255) {
        r = div255(r * cov);
        g = div255(g * cov);
        b = div255(b * cov);
        a = div255(a * cov);
      }
      const std::uint32_t k = 255 - a;
      dst[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, r + div255(dst[0] * k)));
      dst[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, g + div255(dst[1] * k)));
      dst[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, b + div255(dst[2] * k)));
      dst[3] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, a + div255(dst[3] * k)));
    }
  }
}

}  // namespace

bool axis_aligned_image(const Transform& m, std::uint32_t width, std::uint32_t height,
                        double limit) {
  if (!finite_transform(m)) return false;
  const float a = static_cast<float>(m[0]), b = static_cast<float>(m[1]);
  const float c = static_cast<float>(m[2]), d = static_cast<float>(m[3]);
  if (!(b == 0 && c == 0 && a > 0 && d > 0)) return false;
  const double x0 = static_cast<float>(m[4]), y0 = static_cast<float>(m[5]);
  return std::fabs(x0) < limit && std::fabs(y0) < limit &&
         std::fabs(x0 + a * static_cast<double>(width)) < limit &&
         std::fabs(y0 + d * static_cast<double>(height)) < limit;
}

bool draw_image(const Target& target, const ImageView& image, const Transform& m,
                const std::uint8_t* mask) {
  const ContextUse context;
  if (!drawable(target) || image.width == 0 || image.height == 0) return true;
  if (image.width > kMaxTargetWidth) return true;
  if (!finite_transform(m)) return true;
  if (axis_aligned_image(m, image.width, image.height, kCoordLimit)) {
    draw_image_axis_aligned(target, image, m, mask);
    return true;
  }
  if (image.straight) return false;
  agg::trans_affine mtx = to_agg(m);
  agg::trans_affine inv = mtx;
  if (std::fabs(inv.determinant()) < 1e-300) return true;
  inv.invert();

  agg::path_storage quad;
  quad.move_to(0, 0);
  quad.line_to(image.width, 0);
  quad.line_to(image.width, image.height);
  quad.line_to(0, image.height);
  quad.close_polygon();
  agg::conv_transform<agg::path_storage> tr(quad, mtx);
  Clamp<decltype(tr)> device(tr, kCoordLimit);
  Rasterizer& ras = rasterize(device, target, false);

  agg::rendering_buffer img_rb(const_cast<std::uint8_t*>(image.data), image.width,
                               image.height, static_cast<int>(image.width * 4));
  PixFmt img_pf(img_rb);
  using Accessor = agg::image_accessor_clone<PixFmt>;
  using Interp = agg::span_interpolator_linear<>;
  Accessor acc(img_pf);
  Interp interp(inv);
  agg::span_image_filter_rgba_nn<Accessor, Interp> gen(acc, interp);
  agg::span_allocator<agg::rgba8> alloc;

  agg::rendering_buffer rb(target.data, target.width, target.height,
                           static_cast<int>(target.width * 4));
  PixFmt pf(rb);
  Scanline& sl = thread_scanline();
  if (mask) {
    agg::rendering_buffer mrb(const_cast<std::uint8_t*>(mask), target.width, target.height,
                              static_cast<int>(target.width));
    MaskFmt am(mrb);
    MaskedPixFmt pfa(pf, am);
    agg::renderer_base<MaskedPixFmt> ren(pfa);
    agg::render_scanlines_aa(ras, sl, ren, alloc, gen);
  } else {
    agg::renderer_base<PixFmt> ren(pf);
    agg::render_scanlines_aa(ras, sl, ren, alloc, gen);
  }
  return true;
}

}  // namespace trelvik::raster
