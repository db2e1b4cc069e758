// Fills and coverage masks, and the per-thread rasterizer context they share
// with strokes and images. Rasterizer and scanline live per render scope: a fresh
// rasterizer per path costs a 64 KB cell-block allocation each time, while a
// thread-lifetime one would keep the largest path's cells (up to 512 MB).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "device_p.h"

namespace trelvik::raster {

RenderScope::RenderScope() : own_(std::make_unique<RasterContext>()), previous_(g_context) {
  g_context = own_.get();
}
RenderScope::~RenderScope() { g_context = previous_; }

void set_cell_budget(double cells) {
  g_cell_budget.store(cells > 0 ? std::min(cells, kCellBudget) : kCellBudget,
                      std::memory_order_relaxed);
}

void set_border_routing(bool on) { g_border_routing.store(on, std::memory_order_relaxed); }

void fill_path(const Target& target, const RasterPath& path, scene::Color color, bool even_odd,
               const Transform& t, const std::uint8_t* mask) {
  const ContextUse context;
  if (!drawable(target) || !finite_transform(t)) return;
  rasterize_windows(
      target, even_odd,
      [&](const Window& w, auto&& feed) { with_device_fill(path, t, target, w, feed); },
      [&](Rasterizer& ras, const Window& w) { paint(target, w, ras, color, mask); });
}

void fill_mask(std::uint8_t* mask, const Target& geometry, const RasterPath& path, bool even_odd,
               const Transform& t) {
  const ContextUse context;
  const std::uint32_t width = geometry.width, height = geometry.height;
  if (!mask || width == 0 || height == 0 || width > kMaxTargetWidth) return;
  if (!finite_transform(t)) return;
  rasterize_windows(
      geometry, even_odd,
      [&](const Window& w, auto&& feed) { with_device_fill(path, t, geometry, w, feed); },
      [&](Rasterizer& ras, const Window& w) {
        agg::rendering_buffer rb(mask, width, height, static_cast<int>(width));
        agg::pixfmt_gray8 pf(rb);
        agg::renderer_base<agg::pixfmt_gray8> ren(pf);
        ren.clip_box(static_cast<int>(w.c0), static_cast<int>(w.r0), static_cast<int>(w.c1) - 1,
                     static_cast<int>(w.r1) - 1);
        render_solid(ras, thread_scanline(), ren, agg::gray8(255));
      });
}

std::optional<RasterPath> device_fill_path(const RasterPath& path, const Transform& t,
                                           const Target& image) {
  const ContextUse context;
  if (!finite_transform(t)) return std::nullopt;
  const Window whole{0, image.height, 0, image.width};
  const double top = image.row_offset, bottom = top + image.height, right = image.width;
  // Side of the image a vertex lies wholly on (0: none): a run of vertices on
  // one side is a chain of edges in that half-plane.
  auto side = [&](double x, double y) {
    return x <= 0 ? 1 : x >= right ? 2 : y <= top ? 3 : y >= bottom ? 4 : 0;
  };
  RasterPath out;
  agg::path_storage& ps = out.storage;
  int side1 = 0, side2 = 0;  // of the last two stored vertices (line-tos chain)
  bool chain = false;        // the last stored vertex is a line-to after a vertex
  bool any = false;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  with_device_fill(path, t, image, whole, [&](auto& src) {
    src.rewind(0);
    double x = 0, y = 0;
    for (;;) {
      const unsigned cmd = src.vertex(&x, &y);
      if (agg::is_stop(cmd)) break;
      if (agg::is_vertex(cmd)) {
        const int sd = side(x, y);
        if (agg::is_line_to(cmd) && chain && sd != 0 && sd == side1 && sd == side2) {
          ps.modify_vertex(ps.total_vertices() - 1, x, y);  // drop the middle one
        } else {
          if (agg::is_move_to(cmd)) {
            ps.move_to(x, y);
            chain = false;
          } else {
            ps.line_to(x, y);
            chain = true;
          }
          side2 = side1;
          side1 = sd;
          if (agg::is_move_to(cmd)) side2 = -1;
        }
        if (!any) {
          x0 = x1 = x;
          y0 = y1 = y;
          any = true;
        }
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
      } else if (agg::is_end_poly(cmd)) {
        ps.end_poly(agg::get_close_flag(cmd));
        chain = false;
        side1 = side2 = -1;
      }
    }
  });
  if (!any || ps.total_vertices() < 2) return std::nullopt;
  // Float bounds rounded outwards, for misses_target.
  out.min_x = std::nextafter(static_cast<float>(x0), -std::numeric_limits<float>::infinity());
  out.min_y = std::nextafter(static_cast<float>(y0), -std::numeric_limits<float>::infinity());
  out.max_x = std::nextafter(static_cast<float>(x1), std::numeric_limits<float>::infinity());
  out.max_y = std::nextafter(static_cast<float>(y1), std::numeric_limits<float>::infinity());
  return out;
}

}  // namespace trelvik::raster
