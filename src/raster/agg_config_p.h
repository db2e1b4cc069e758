// The one way into AGG's rasterizer: every file of src/raster that rasterizes
// includes this header instead of AGG's own, so the cell-sorting specialisation
// below is seen before any instantiation in every translation unit (a file that
// instantiated the rasterizer without it would break the one-definition rule
// without a diagnostic). Also the rasterizer configuration the adapter uses:
// 32-bit scanlines (spans wider than 32767 px stay intact), double-precision
// clipping in image coordinates, and a cell-block limit raised from 1024 to 8192
// blocks (past which AGG silently drops cells: see the cell budget in
// device_p.h, which splits a rasterization long before).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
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
      for (; j > 0 && start[j - 1]->x > x; --j)
        start[j] = start[j - 1];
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
    for (unsigned i = 0; i < num; ++i)
      ++counts[static_cast<std::size_t>(xs[i] - lo) + 1];
    for (std::size_t k = 1; k <= range; ++k)
      counts[k] += counts[k - 1];
    for (unsigned i = 0; i < num; ++i)
      start[counts[static_cast<std::size_t>(xs[i] - lo)]++] = cells[i];
    return;
  }
  thread_local std::vector<std::uint64_t> keys;
  keys.resize(num);
  for (unsigned i = 0; i < num; ++i)
    keys[i] =
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(xs[i]) ^ 0x80000000u) << 32) | i;
  std::sort(keys.begin(), keys.end());
  for (unsigned i = 0; i < num; ++i)
    start[i] = cells[static_cast<std::uint32_t>(keys[i])];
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
#include <agg_renderer_base.h>
#include <agg_renderer_scanline.h>
#include <agg_scanline_p.h>
#include <agg_span_allocator.h>
#include <agg_span_image_filter_rgba.h>
#include <agg_span_interpolator_linear.h>
#include <agg_trans_affine.h>
#include <agg_vertex_sequence.h>

#include "raster_p.h"

namespace trelvik::raster {

inline constexpr double kCoordLimit = 1e8;       // device px
inline constexpr double kMaxStrokeWidth = 1e7;   // device px
inline constexpr double kSplitDx = 8192;         // pieces stay well below 16384 px
inline constexpr double kMaxDashes = 1e6;        // dash periods per stroke before it goes solid
inline constexpr double kMaxDashVertices = 2e7;  // dashed outline vertices before it goes solid
inline constexpr unsigned kCellBlockLimit = 8192;

// AGG's double-precision coordinate conversion, except that the target's first
// row (in 1/256 px, set per rasterization on the calling thread) is taken off
// after rounding, in integers. Geometry therefore stays in image coordinates up
// to the rasterizer's cells: a band clips, splits and rounds exactly the numbers
// a single-band render does, and its cells are the same cells moved up by a whole
// number of rows. (Translating T by the band's offset instead rounds the
// translation differently per band, which showed as banded output one level off
// from single-band output in places.) The rounding is AGG's iround done in 64 bits,
// so tall images (rows beyond 2^23) convert without overflow.
inline constinit thread_local std::int64_t g_row_offset_subpx = 0;

struct RasterConv {
  using coord_type = double;
  static double mul_div(double a, double b, double c) { return a * b / c; }
  static int xi(double v) { return agg::iround(v * static_cast<double>(agg::poly_subpixel_scale)); }
  static int yi(double v) {
    const double s = v * static_cast<double>(agg::poly_subpixel_scale);
    return static_cast<int>(static_cast<std::int64_t>(s < 0.0 ? s - 0.5 : s + 0.5) -
                            g_row_offset_subpx);
  }
  static double upscale(double v) { return v; }
  static double downscale(int v) { return v / static_cast<double>(agg::poly_subpixel_scale); }
};

using Rasterizer = agg::rasterizer_scanline_aa<agg::rasterizer_sl_clip<RasterConv>>;
using Scanline = agg::scanline32_p8;
using PixFmt = agg::pixfmt_rgba32_pre;
using MaskFmt = agg::amask_no_clip_gray8;
using MaskedPixFmt = agg::pixfmt_amask_adaptor<PixFmt, MaskFmt>;

}  // namespace trelvik::raster
