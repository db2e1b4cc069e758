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

void fill_path(const Target& target, const RasterPath& path, scene::Color color, bool even_odd,
               const Transform& t, const std::uint8_t* mask) {
  const ContextUse context;
  if (!drawable(target) || !finite_transform(t)) return;
  rasterize_windows(
      target, even_odd,
      [&](const Window&, auto&& feed) { with_device_fill(path, t, target, feed); },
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
      [&](const Window&, auto&& feed) { with_device_fill(path, t, geometry, feed); },
      [&](Rasterizer& ras, const Window& w) {
        agg::rendering_buffer rb(mask, width, height, static_cast<int>(width));
        agg::pixfmt_gray8 pf(rb);
        agg::renderer_base<agg::pixfmt_gray8> ren(pf);
        ren.clip_box(static_cast<int>(w.c0), static_cast<int>(w.r0), static_cast<int>(w.c1) - 1,
                     static_cast<int>(w.r1) - 1);
        render_solid(ras, thread_scanline(), ren, agg::gray8(255));
      });
}

}  // namespace trelvik::raster
