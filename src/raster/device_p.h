// The device-space stage shared by the adapter's files: the per-thread
// rasterizer context, the transform in single precision, the clamp and the
// long-edge / band-grid splitter every geometry passes through before AGG, and
// the packed-pixel solid renderer. Header-only so fills, strokes and images keep
// inlining it as they did in one file.
#pragma once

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

inline void paint(const Target& target, Rasterizer& ras, scene::Color color, const std::uint8_t* mask) {
  SolidRenderer ren(target, color, mask);
  agg::render_scanlines(ras, thread_scanline(), ren);
}

inline bool drawable(const Target& target) {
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

inline double linear_scale(const Transform& t) {
  const float a = static_cast<float>(t[0]), b = static_cast<float>(t[1]);
  const float c = static_cast<float>(t[2]), d = static_cast<float>(t[3]);
  return std::sqrt(std::max(static_cast<double>(a) * a + static_cast<double>(b) * b,
                            static_cast<double>(c) * c + static_cast<double>(d) * d));
}


}  // namespace trelvik::raster
