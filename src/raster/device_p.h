// The device-space stage shared by the adapter's files: the per-thread
// rasterizer context, the transform in single precision, the clamp and the
// long-edge / band-grid splitter every geometry passes through before AGG, and
// the packed-pixel solid renderer. Header-only so fills, strokes and images keep
// inlining it as they did in one file.
#pragma once

#include <immintrin.h>

#include <atomic>
#include <cstring>

#include "agg_config_p.h"
#include "agg_p.h"
#include "pixel.h"

namespace trelvik::raster {

using base::div255;
using base::mul_pixel;

// One rasterizer and scanline per band (or per cache build), so cell blocks
// are reused across the paths of a band but freed when it ends: a thread-lifetime
// rasterizer would keep the largest path's cells (up to 512 MB) forever.
struct RasterContext {
  Rasterizer ras{kCellBlockLimit};
  Scanline sl;
};

// The current thread's context (set by RenderScope or ContextUse).
inline thread_local RasterContext* g_context = nullptr;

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

inline Rasterizer& thread_rasterizer() { return g_context->ras; }
inline Scanline& thread_scanline() { return g_context->sl; }

inline agg::trans_affine to_agg(const Transform& t) {
  // The rasterizer takes the transform in single precision.
  return agg::trans_affine(static_cast<float>(t[0]), static_cast<float>(t[1]),
                           static_cast<float>(t[2]), static_cast<float>(t[3]),
                           static_cast<float>(t[4]), static_cast<float>(t[5]));
}

inline bool finite_transform(const Transform& t) {
  for (double v : t)
    if (!std::isfinite(static_cast<float>(v))) return false;
  return true;
}

inline double clean(double v, double limit) {
  if (std::isnan(v)) return 0;
  return std::clamp(v, -limit, limit);
}

// Replaces NaN by 0 and clamps every coordinate (control points included), y
// to its own limit when given (device y is in image rows, which a tall image
// has more of than the x limit).
template <class VS>
class Clamp {
 public:
  Clamp(VS& src, double limit) : src_(src), limit_x_(limit), limit_y_(limit) {}
  Clamp(VS& src, double limit_x, double limit_y)
      : src_(src), limit_x_(limit_x), limit_y_(limit_y) {}
  void rewind(unsigned id) { src_.rewind(id); }
  unsigned vertex(double* x, double* y) {
    unsigned cmd = src_.vertex(x, y);
    if (agg::is_vertex(cmd)) {
      *x = clean(*x, limit_x_);
      *y = clean(*y, limit_y_);
    }
    return cmd;
  }

 private:
  VS& src_;
  double limit_x_, limit_y_;
};

// Device y limit for `target`: the image's rows plus the usual margin.
inline double device_limit_y(const Target& target) {
  return kCoordLimit +
         static_cast<double>(std::max(target.image_height, target.row_offset + target.height));
}

// Rows [r0, r1) and columns [c0, c1) of a target that one rasterization covers.
struct Window {
  std::uint32_t r0 = 0, r1 = 0, c0 = 0, c1 = 0;
};

// Splits every device edge with |dx| >= kSplitDx, including the implicit closing
// edges the rasterizer adds on move-to, close and end of path, and splits edges
// at the band grid lines of the target (see Target) that lie in the window's
// rows. Device coordinates are image coordinates in every band, so a band and a
// single-band render compute the same grid points from the same numbers. Most
// edges need no split: a window keeps its few grid lines in a small table, so
// an edge that crosses none of them skips the grid arithmetic (two divisions,
// ceil and floor), and an unsplit vertex is handed on directly instead of
// through the queue (together a quarter of a banded long stroke).
template <class VS>
class SplitLongEdges {
 public:
  SplitLongEdges(VS& src, const Target& geometry, const Window& window)
      : src_(src),
        top_(static_cast<double>(geometry.row_offset) + window.r0),
        bottom_(static_cast<double>(geometry.row_offset) + window.r1),
        left_(window.c0),
        right_(window.c1) {
    if (geometry.grid_rows > 0) {
      step_ = geometry.grid_rows;
      lo_ = std::max<double>(static_cast<double>(geometry.row_offset) + window.r0, 1);
      hi_ = std::min<double>(static_cast<double>(geometry.row_offset) + window.r1,
                             static_cast<double>(geometry.image_height) - 1e-9);
      // Every grid line split() can use lies in [ceil(lo/step), floor(hi/step)]
      // (its bounds g0 >= lo and g1 <= hi, and division rounds monotonically);
      // the lines are the same m * step it computes.
      if (lo_ <= hi_) {
        const double m0 = std::ceil(lo_ / step_), m1 = std::floor(hi_ / step_);
        if (m1 - m0 < static_cast<double>(lines_.size())) {
          for (double m = m0; m <= m1; ++m)
            lines_[line_count_++] = m * step_;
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
    // An edge wholly beside the window's columns needs no grid points: its
    // cover per row (left) or its absence (right) does not depend on where it
    // is cut (see BorderCover), and a dash of a stroke far wider than a tall
    // page crosses thousands of grid lines.
    const bool beside = (x < left_ && cx_ < left_) || (x > right_ && cx_ > right_);
    if (step_ > 0 && y != cy_ && !beside && may_cross_grid(cy_, y)) {
      const double g0 = std::max(std::min(cy_, y), lo_);
      const double g1 = std::min(std::max(cy_, y), hi_);
      if (g0 <= g1) {
        const double m0 = std::ceil(g0 / step_), m1 = std::floor(g1 / step_);
        const bool down = y > cy_;
        for (double k = 0; k <= m1 - m0; ++k) {
          const double m = down ? m0 + k : m1 - k;
          const double yb = m * step_;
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
    // A piece wholly outside the window's rows is dropped by the clipper, and
    // one wholly left or right of its columns becomes a line on the border
    // whose cells do not depend on where it is cut: neither needs pieces (a
    // clamped 2e8 px edge of a huge marker is 24,000 of them, in every band).
    if (std::max(y0, y1) <= top_ || std::min(y0, y1) >= bottom_ || std::max(x0, x1) <= left_ ||
        std::min(x0, x1) >= right_)
      return;
    const double dy = y1 - y0;
    const double n = std::floor(std::fabs(dx) / kSplitDx) + 1;
    if (n <= kMaxPieces) {
      const int pieces = static_cast<int>(n);
      for (int i = 1; i < pieces; ++i) {
        const double f = static_cast<double>(i) / pieces;
        push(agg::path_cmd_line_to, x0 + dx * f, y0 + dy * f);
      }
      return;
    }
    // Far longer than any page is wide: only the part over the window's
    // columns (and a pixel either side) is cut into pieces; the parts beyond
    // lie on the borders as above.
    double fa = (left_ - 1 - x0) / dx, fb = (right_ + 1 - x0) / dx;
    if (fa > fb) std::swap(fa, fb);
    fa = std::max(fa, 0.0);
    fb = std::min(fb, 1.0);
    const double ax = x0 + dx * fa, ay = y0 + dy * fa, bx = x0 + dx * fb, by = y0 + dy * fb;
    if (fa > 0) push(agg::path_cmd_line_to, ax, ay);
    const int pieces = static_cast<int>(std::floor(std::fabs(bx - ax) / kSplitDx)) + 1;
    for (int i = 1; i < pieces; ++i) {
      const double f = static_cast<double>(i) / pieces;
      push(agg::path_cmd_line_to, ax + (bx - ax) * f, ay + (by - ay) * f);
    }
    if (fb < 1) push(agg::path_cmd_line_to, bx, by);
  }

  // Pieces of one edge beyond which only its visible part is cut.
  static constexpr double kMaxPieces = 64;

  VS& src_;
  std::vector<V> queue_;
  std::size_t next_ = 0;
  bool open_ = false;
  double sx_ = 0, sy_ = 0, cx_ = 0, cy_ = 0;
  double top_, bottom_, left_, right_;  // the window, in image rows and columns
  double step_ = 0, lo_ = 0, hi_ = 0;
  std::array<double, 8> lines_{};
  std::size_t line_count_ = 0;
  bool table_ = false;  // lines_ holds every usable grid line
};

// Passes a device-space vertex source on to the rasterizer while adding up a
// bound of the cells AGG stores for it in the window. An edge's cells form a
// monotone walk from the cell of its clipped start to that of its clipped end,
// so it adds at most the rows and columns it crosses, plus one when it does not
// start in the cell the previous edge ended in (AGG merges consecutive visits of
// a cell; cells are counted at AGG's own rounding). Past the budget the source
// is cut short and exceeded() tells the caller to split the window. A few
// arithmetic operations per vertex, against AGG's work per cell.
template <class VS>
class CellBudget {
 public:
  CellBudget(VS& src, const Target& geometry, const Window& w, double budget)
      : src_(src),
        x0_(w.c0),
        x1_(w.c1),
        y0_(static_cast<double>(geometry.row_offset) + w.r0),
        y1_(static_cast<double>(geometry.row_offset) + w.r1),
        budget_(budget) {}
  void rewind(unsigned id) {
    src_.rewind(id);
    sx_ = sy_ = cx_ = cy_ = 0;
    lined_ = false;
    cur_c_ = cur_r_ = kNone;
  }
  unsigned vertex(double* x, double* y) {
    if (over_) return agg::path_cmd_stop;
    const unsigned cmd = src_.vertex(x, y);
    if (agg::is_move_to(cmd)) {
      close();
      sx_ = cx_ = *x;
      sy_ = cy_ = *y;
    } else if (agg::is_vertex(cmd)) {
      edge(cx_, cy_, *x, *y);
      cx_ = *x;
      cy_ = *y;
      lined_ = true;
    } else if (agg::is_stop(cmd) || (agg::is_end_poly(cmd) && agg::is_closed(cmd))) {
      close();  // the rasterizer closes the polygon here (at the end when it sweeps)
    }
    if (cells_ > budget_) {
      over_ = true;
      return agg::path_cmd_stop;
    }
    return cmd;
  }
  bool exceeded() const { return over_; }

 private:
  static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();
  static std::int64_t subpx(double v) {
    const double s = v * static_cast<double>(agg::poly_subpixel_scale);
    return static_cast<std::int64_t>(s < 0.0 ? s - 0.5 : s + 0.5);
  }
  void close() {
    if (!lined_) return;
    edge(cx_, cy_, sx_, sy_);
    cx_ = sx_;
    cy_ = sy_;
    lined_ = false;
  }
  void edge(double xa, double ya, double xb, double yb) {
    // The clipper drops an edge wholly above or below the window, and one
    // wholly beside it makes no cells (see BorderCover).
    if ((ya < y0_ && yb < y0_) || (ya > y1_ && yb > y1_)) return;
    if ((xa < x0_ && xb < x0_) || (xa > x1_ && xb > x1_)) {
      cells_ += 1;
      cur_c_ = cur_r_ = kNone;
      return;
    }
    const std::int64_t ca = subpx(std::clamp(xa, x0_, x1_)) >> agg::poly_subpixel_shift;
    const std::int64_t ra = subpx(std::clamp(ya, y0_, y1_)) >> agg::poly_subpixel_shift;
    const std::int64_t cb = subpx(std::clamp(xb, x0_, x1_)) >> agg::poly_subpixel_shift;
    const std::int64_t rb = subpx(std::clamp(yb, y0_, y1_)) >> agg::poly_subpixel_shift;
    cells_ += static_cast<double>((cb > ca ? cb - ca : ca - cb) + (rb > ra ? rb - ra : ra - rb) +
                                  (ca != cur_c_ || ra != cur_r_ ? 1 : 0));
    if (yb < y0_ || yb > y1_) {
      cur_c_ = cur_r_ = kNone;  // it ends where the clipper cut it, somewhere on the border
    } else {
      cur_c_ = cb;
      cur_r_ = rb;
    }
  }

  VS& src_;
  double x0_, x1_, y0_, y1_;
  double budget_;
  double cells_ = 0;
  double sx_ = 0, sy_ = 0, cx_ = 0, cy_ = 0;
  bool lined_ = false, over_ = false;
  std::int64_t cur_c_ = kNone, cur_r_ = kNone;
};

// AGG stores at most kCellBlockLimit blocks of 4096 cells and silently drops
// the rest; a window is split well before its bound reaches that.
inline constexpr double kCellBudget = 0.9 * kCellBlockLimit * 4096.0;
inline std::atomic<double> g_cell_budget{kCellBudget};

// Splits an over-budget window in two: along the band grid while it spans
// several bands (so a single-band render is cut where a banded one is, and both
// then decide alike), else at its middle row, and a single row at its middle
// column. False for a single pixel.
inline bool split_window(const Window& w, const Target& geometry, Window& a, Window& b) {
  a = b = w;
  if (w.r1 - w.r0 > 1) {
    std::uint32_t mid = w.r0 + (w.r1 - w.r0) / 2;
    if (geometry.grid_rows > 0) {
      const std::uint64_t g = geometry.grid_rows;
      const std::uint64_t p0 = std::uint64_t{geometry.row_offset} + w.r0;
      const std::uint64_t p1 = std::uint64_t{geometry.row_offset} + w.r1;
      const std::uint64_t m_lo = p0 / g + 1, m_hi = (p1 - 1) / g;  // lines strictly inside
      if (m_lo <= m_hi) {
        const std::uint64_t m = std::clamp<std::uint64_t>((p0 + p1) / 2 / g, m_lo, m_hi);
        mid = static_cast<std::uint32_t>(m * g - geometry.row_offset);
      }
    }
    a.r1 = b.r0 = mid;
    return true;
  }
  if (w.c1 - w.c0 > 1) {
    a.c1 = b.c0 = w.c0 + (w.c1 - w.c0) / 2;
    return true;
  }
  return false;
}

// Sets the row offset the rasterizer's conversion takes off, for one scope.
class RowOffsetScope {
 public:
  explicit RowOffsetScope(std::uint32_t rows) : previous_(g_row_offset_subpx) {
    g_row_offset_subpx = static_cast<std::int64_t>(rows) * agg::poly_subpixel_scale;
  }
  ~RowOffsetScope() { g_row_offset_subpx = previous_; }
  RowOffsetScope(const RowOffsetScope&) = delete;
  RowOffsetScope& operator=(const RowOffsetScope&) = delete;

 private:
  std::int64_t previous_;
};

// Off only in tests, which compare against AGG's own border cells.
inline std::atomic<bool> g_border_routing{true};

// Makes a BorderCover active for the thread's rasterizer, one window at a
// time, and leaves the previous one (normally none) active again at its end.
// The per-row array is kept per thread between windows unless it grew large.
class BorderScope {
 public:
  BorderScope() : previous_(g_border) {}
  ~BorderScope() {
    g_border = previous_;
    if (rows().capacity() > kKeepRows) std::vector<std::int64_t>().swap(rows());
  }
  BorderScope(const BorderScope&) = delete;
  BorderScope& operator=(const BorderScope&) = delete;
  void start(const Window& w) {
    if (!g_border_routing.load(std::memory_order_relaxed)) return;
    rows().clear();
    cover_ = BorderCover{};
    cover_.bind = true;
    cover_.c0 = static_cast<int>(w.c0);
    cover_.c1 = static_cast<int>(w.c1);
    cover_.r0 = static_cast<int>(w.r0);
    cover_.r1 = static_cast<int>(w.r1);
    cover_.rows = &rows();
    g_border = &cover_;
  }

 private:
  static constexpr std::size_t kKeepRows = std::size_t{1} << 20;
  static std::vector<std::int64_t>& rows() {
    thread_local std::vector<std::int64_t> v;
    return v;
  }
  BorderCover* previous_;
  BorderCover cover_;
};

// Rasterizes into `geometry` the geometry that source(window, f) hands to f as a
// device-space vertex source (in image coordinates; made anew for each window),
// and calls paint(rasterizer, window) to draw each rasterized window, which
// paint must not draw outside of. The whole target is one window unless the
// cell budget splits it; windows never overlap, so the pieces paint what the
// whole would have. A single pixel still over budget (tens of millions of edges
// through it) is rasterized without the bound, up to AGG's own limit.
// With `may_split` false, an over-budget target paints nothing and gives false
// (for a caller that has a cheaper source to split with).
template <class Source, class Paint>
bool rasterize_windows(const Target& geometry, bool even_odd, Source&& source, Paint&& paint,
                       bool may_split = true) {
  Rasterizer& ras = thread_rasterizer();
  const RowOffsetScope offset(geometry.row_offset);
  // Each split replaces a window by two of at most half its rows (or columns),
  // so the stack holds at most one pending window per halving.
  std::array<Window, 80> stack;
  std::size_t n = 0;
  stack[n++] = Window{0, geometry.height, 0, geometry.width};
  bool unbounded = false;  // the last window left was a single pixel over budget
  BorderScope border_scope;
  while (n > 0) {
    const Window w = stack[n - 1];
    ras.reset();
    ras.reset_clipping();
    border_scope.start(w);  // bound to ras by its clip_box
    ras.clip_box(w.c0, static_cast<double>(geometry.row_offset) + w.r0, w.c1,
                 static_cast<double>(geometry.row_offset) + w.r1);
    ras.filling_rule(even_odd ? agg::fill_even_odd : agg::fill_non_zero);
    bool over = false;
    source(w, [&](auto& device) {
      using VS = std::remove_reference_t<decltype(device)>;
      SplitLongEdges<VS> split(device, geometry, w);
      CellBudget<SplitLongEdges<VS>> budget(split, geometry, w,
                                            unbounded
                                                ? std::numeric_limits<double>::infinity()
                                                : g_cell_budget.load(std::memory_order_relaxed));
      ras.add_path(budget);
      over = budget.exceeded();
    });
    if (over) {
      ras.reset();
      if (!may_split) return false;
      Window a, b;
      if (split_window(w, geometry, a, b)) {
        stack[n - 1] = b;
        stack[n++] = a;
      } else {
        unbounded = true;
      }
      continue;
    }
    paint(ras, w);
    unbounded = false;
    --n;
  }
  return true;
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
  SolidRenderer(const Target& target, const Window& window, scene::Color color,
                const std::uint8_t* mask)
      : target_(target),
        window_(window),
        mask_(mask),
        wide_(base::simd_level() == base::SimdLevel::Avx2) {
    const agg::rgba8 c = agg::rgba8(color.r, color.g, color.b, color.a).premultiply();
    color_ = static_cast<std::uint32_t>(c.r) | (static_cast<std::uint32_t>(c.g) << 8) |
             (static_cast<std::uint32_t>(c.b) << 16) | (static_cast<std::uint32_t>(c.a) << 24);
  }
  void prepare() {}
  template <class Scanline>
  void render(const Scanline& sl) {
    const int y = sl.y();
    if (y < static_cast<int>(window_.r0) || y >= static_cast<int>(window_.r1) || color_ >> 24 == 0)
      return;
    const int x_lo = static_cast<int>(window_.c0), w = static_cast<int>(window_.c1);
    std::uint32_t* row = reinterpret_cast<std::uint32_t*>(target_.data) +
                         static_cast<std::size_t>(y) * target_.width;
    const std::uint8_t* mrow =
        mask_ ? mask_ + static_cast<std::size_t>(y) * target_.width : nullptr;
    unsigned spans = sl.num_spans();
    auto span = sl.begin();
    for (;;) {
      int x = span->x;
      const bool solid = span->len < 0;
      int len = solid ? -span->len : span->len;
      const agg::int8u* covers = span->covers;
      if (x < x_lo) {
        if (!solid) covers += x_lo - x;
        len -= x_lo - x;
        x = x_lo;
      }
      if (x + len > w) len = w - x;
      if (len > 0) {
        std::uint32_t* p = row + x;
        const std::uint8_t* m = mrow ? mrow + x : nullptr;
        if (solid && !m)
          run(p, len, *covers);
        else if (!m)
          blend_covers(p, covers, len);
        else
          for (int i = 0; i < len; ++i) {
            unsigned c = solid ? *covers : covers[i];
            c = (255 + c * m[i]) >> 8;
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
      int i = wide_ ? run_avx2(p, len, s, a) : 0;
      const __m128i s4 = _mm_set1_epi32(static_cast<int>(s));
      const __m128i a16 = _mm_set1_epi16(static_cast<short>(a));
      const __m128i zero = _mm_setzero_si128();
      for (; i + 4 <= len; i += 4) {
        __m128i* q = reinterpret_cast<__m128i*>(p + i);
        const __m128i d = _mm_loadu_si128(q);
        const __m128i r =
            _mm_packus_epi16(div255_lanes(_mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), a16)),
                             div255_lanes(_mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), a16)));
        _mm_storeu_si128(q, _mm_add_epi32(_mm_sub_epi32(d, r), s4));
      }
      for (; i < len; ++i)
        p[i] = p[i] - mul_pixel(p[i], a) + s;
    }
  }
  // The same as run's SSE2 loop, eight pixels per step; returns how many
  // pixels it did (a multiple of 8).
  [[gnu::target("avx2")]] static int run_avx2(std::uint32_t* p, int len, std::uint32_t s,
                                              std::uint32_t a) {
    const __m256i s8 = _mm256_set1_epi32(static_cast<int>(s));
    const __m256i a16 = _mm256_set1_epi16(static_cast<short>(a));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i half = _mm256_set1_epi16(128);
    int i = 0;
    for (; i + 8 <= len; i += 8) {
      __m256i* q = reinterpret_cast<__m256i*>(p + i);
      const __m256i d = _mm256_loadu_si256(q);
      // Unpacking and packing both work within 128-bit halves, so the pixels
      // come back in their places.
      __m256i lo = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(d, zero), a16), half);
      __m256i hi = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(d, zero), a16), half);
      lo = _mm256_srli_epi16(_mm256_add_epi16(lo, _mm256_srli_epi16(lo, 8)), 8);
      hi = _mm256_srli_epi16(_mm256_add_epi16(hi, _mm256_srli_epi16(hi, 8)), 8);
      const __m256i r = _mm256_packus_epi16(lo, hi);
      _mm256_storeu_si256(q, _mm256_add_epi32(_mm256_sub_epi32(d, r), s8));
    }
    return i;
  }
  // blend() over a span of covers, four pixels at a time: the source is the
  // color times each cover and the pixel keeps 1 - its alpha, in 16-bit lanes
  // rounded as mul_pixel rounds. No lane leaves its byte (the kept part of a
  // channel is at most 255 - alpha, and a premultiplied source channel at most
  // alpha), so the bytes are those of the packed per-pixel arithmetic; covers
  // of 0 and 255 and alphas of 0 and 255 need no special case in it.
  void blend_covers(std::uint32_t* p, const agg::int8u* covers, int len) const {
    int i = 0;
    const __m128i zero = _mm_setzero_si128();
    const __m128i color16 = _mm_unpacklo_epi8(_mm_set1_epi32(static_cast<int>(color_)), zero);
    for (; i + 4 <= len; i += 4) {
      std::uint32_t c4;
      std::memcpy(&c4, covers + i, 4);
      if (c4 == 0) continue;
      __m128i c = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(c4)), zero);
      c = _mm_unpacklo_epi16(c, c);  // c0 c0 c1 c1 c2 c2 c3 c3
      const __m128i c_lo = _mm_unpacklo_epi32(c, c), c_hi = _mm_unpackhi_epi32(c, c);
      const __m128i s_lo = div255_lanes(_mm_mullo_epi16(color16, c_lo));
      const __m128i s_hi = div255_lanes(_mm_mullo_epi16(color16, c_hi));
      const __m128i a_lo = _mm_shufflehi_epi16(_mm_shufflelo_epi16(s_lo, 0xFF), 0xFF);
      const __m128i a_hi = _mm_shufflehi_epi16(_mm_shufflelo_epi16(s_hi, 0xFF), 0xFF);
      __m128i* q = reinterpret_cast<__m128i*>(p + i);
      const __m128i d = _mm_loadu_si128(q);
      const __m128i d_lo = _mm_unpacklo_epi8(d, zero), d_hi = _mm_unpackhi_epi8(d, zero);
      const __m128i o_lo =
          _mm_add_epi16(_mm_sub_epi16(d_lo, div255_lanes(_mm_mullo_epi16(d_lo, a_lo))), s_lo);
      const __m128i o_hi =
          _mm_add_epi16(_mm_sub_epi16(d_hi, div255_lanes(_mm_mullo_epi16(d_hi, a_hi))), s_hi);
      _mm_storeu_si128(q, _mm_packus_epi16(o_lo, o_hi));
    }
    for (; i < len; ++i)
      blend(p[i], covers[i]);
  }
  // (t + 128 + ((t + 128) >> 8)) >> 8 per 16-bit lane: div255 of a product of
  // bytes, as mul_lanes computes it.
  static __m128i div255_lanes(__m128i t) {
    t = _mm_add_epi16(t, _mm_set1_epi16(128));
    return _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
  }

  Target target_;
  Window window_;
  const std::uint8_t* mask_;
  bool wide_;
  std::uint32_t color_ = 0;
};

inline void paint(const Target& target, const Window& window, Rasterizer& ras, scene::Color color,
                  const std::uint8_t* mask) {
  SolidRenderer ren(target, window, color, mask);
  agg::render_scanlines(ras, thread_scanline(), ren);
}

inline bool drawable(const Target& target) {
  return target.data && target.width > 0 && target.height > 0 && target.width <= kMaxTargetWidth;
}

// Passes device-space commands on, except that a curve whose control points
// all lie above, below, left of or right of the window becomes a line to its
// end point, and a curve far larger than any page (a marker of diameter 1e19,
// clamped to the coordinate limit) is halved until its pieces are of page size
// or miss the window. That line gives the cells the curve gives: above or below
// the window both are dropped, left of it both become lines on the border whose
// cells sum to what their end points give, right of it both lie beyond the
// painted columns. Flattening every curve in every band (a huge circle is 4096
// cubics of up to 2e8 px) was the cost of such shapes on tall pages: 7 s for
// one marker. The halving does not depend on the window, so every band
// flattens the same pieces.
template <class VS>
class CullCurves {
 public:
  CullCurves(VS& src, const Target& geometry, const Window& w)
      : src_(src),
        top_(static_cast<double>(geometry.row_offset) + w.r0),
        bottom_(static_cast<double>(geometry.row_offset) + w.r1),
        left_(w.c0),
        right_(w.c1) {}
  void rewind(unsigned id) {
    src_.rewind(id);
    queue_.clear();
    next_ = 0;
    cx_ = cy_ = 0;
  }
  unsigned vertex(double* x, double* y) {
    if (next_ < queue_.size()) return pop(x, y);
    queue_.clear();
    next_ = 0;
    const unsigned cmd = src_.vertex(x, y);
    if (cmd == agg::path_cmd_curve3 || cmd == agg::path_cmd_curve4) {
      std::array<double, 8> c{cx_, cy_, *x, *y, 0, 0, 0, 0};
      const int n = cmd == agg::path_cmd_curve3 ? 3 : 4;
      for (int i = 2; i < n; ++i)
        src_.vertex(&c[2 * i], &c[2 * i + 1]);
      cx_ = c[2 * n - 2];
      cy_ = c[2 * n - 1];
      split(c, n, 0);
      return pop(x, y);
    }
    if (agg::is_vertex(cmd)) {
      cx_ = *x;
      cy_ = *y;
    }
    return cmd;
  }

 private:
  static constexpr double kHugePx = 1e6;
  struct V {
    unsigned cmd;
    double x, y;
  };
  unsigned pop(double* x, double* y) {
    const V& v = queue_[next_++];
    *x = v.x;
    *y = v.y;
    return v.cmd;
  }
  static bool huge(const std::array<double, 8>& c, int n) {
    double x0 = c[0], x1 = c[0], y0 = c[1], y1 = c[1];
    for (int i = 1; i < n; ++i) {
      x0 = std::min(x0, c[2 * i]);
      x1 = std::max(x1, c[2 * i]);
      y0 = std::min(y0, c[2 * i + 1]);
      y1 = std::max(y1, c[2 * i + 1]);
    }
    return std::max(x1 - x0, y1 - y0) > kHugePx;
  }
  bool misses(const std::array<double, 8>& c, int n) const {
    bool above = true, below = true, left = true, right = true;
    for (int i = 0; i < n; ++i) {
      above = above && c[2 * i + 1] <= top_;
      below = below && c[2 * i + 1] >= bottom_;
      left = left && c[2 * i] <= left_;
      right = right && c[2 * i] >= right_;
    }
    return above || below || left || right;
  }
  // A curve or a piece of one: a line when it misses the window, the curve
  // itself when it is of page size, else its two halves.
  void split(const std::array<double, 8>& c, int n, int depth) {
    if (misses(c, n)) {
      queue_.push_back({agg::path_cmd_line_to, c[2 * n - 2], c[2 * n - 1]});
      return;
    }
    if (depth >= 64 || !huge(c, n)) {
      const unsigned cmd = n == 3 ? agg::path_cmd_curve3 : agg::path_cmd_curve4;
      for (int i = 1; i < n; ++i)
        queue_.push_back({cmd, c[2 * i], c[2 * i + 1]});
      return;
    }
    // de Casteljau halves.
    std::array<double, 8> a{}, b{}, w = c;
    a[0] = w[0];
    a[1] = w[1];
    for (int level = 1; level < n; ++level) {
      for (int i = 0; i < n - level; ++i) {
        w[2 * i] = 0.5 * (w[2 * i] + w[2 * i + 2]);
        w[2 * i + 1] = 0.5 * (w[2 * i + 1] + w[2 * i + 3]);
      }
      a[2 * level] = w[0];
      a[2 * level + 1] = w[1];
      b[2 * (n - 1 - level)] = w[2 * (n - 1 - level)];
      b[2 * (n - 1 - level) + 1] = w[2 * (n - 1 - level) + 1];
    }
    b[2 * (n - 1)] = c[2 * (n - 1)];
    b[2 * (n - 1) + 1] = c[2 * (n - 1) + 1];
    split(a, n, depth + 1);
    split(b, n, depth + 1);
  }

  VS& src_;
  double top_, bottom_, left_, right_;
  std::vector<V> queue_;
  std::size_t next_ = 0;
  double cx_ = 0, cy_ = 0;
};

// Fill geometry in device space: transform, clamp, flatten curves.
template <class F>
void with_device_fill(const RasterPath& path, const Transform& t, const Target& target,
                      const Window& window, F&& f) {
  agg::path_storage& ps = const_cast<agg::path_storage&>(path.storage);
  agg::trans_affine mtx = to_agg(t);
  agg::conv_transform<agg::path_storage> tr(ps, mtx);
  Clamp<decltype(tr)> clamped(tr, kCoordLimit, device_limit_y(target));
  CullCurves<decltype(clamped)> clamp(clamped, target, window);
  agg::conv_curve<CullCurves<decltype(clamped)>> curve(clamp);
  curve.approximation_scale(1.0);
  f(curve);
}

inline double linear_scale(const Transform& t) {
  const float a = static_cast<float>(t[0]), b = static_cast<float>(t[1]);
  const float c = static_cast<float>(t[2]), d = static_cast<float>(t[3]);
  return std::sqrt(std::max(static_cast<double>(a) * a + static_cast<double>(b) * b,
                            static_cast<double>(c) * c + static_cast<double>(d) * d));
}

}  // namespace trelvik::raster
