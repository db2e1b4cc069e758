// The one way into AGG's rasterizer: every file of src/raster that rasterizes
// includes this header instead of AGG's own, so the cell-sorting specialisation
// below is seen before any instantiation in every translation unit (a file that
// instantiated the rasterizer without it would break the one-definition rule
// without a diagnostic; the same holds for the overflow-free accumulation and
// sweep specialised here). Also the rasterizer configuration the adapter uses:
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

// Coverage accumulation that cannot overflow. AGG adds every edge piece's
// cover and area into 32-bit cells, and the sweep sums a row's cells in 32 bits:
// ten thousand sub-pixel dashes stacked on one pixel, or a polyline retracing
// itself ten thousand times, pass 2^31 and wrap (undefined behaviour; the pixel
// comes out as garbage). Two changes bound it by construction. First, the cell
// being accumulated is stored and a fresh one started for the same pixel once
// its cover or area reaches 2^30: AGG's line walk moves to a cell (here)
// before each addition, and one addition is at most 256 cover and 512 * 256
// area, so a stored cell stays within 2^30 + 2^17. The sweep sums cells of
// equal x anyway. Second, the sweep (specialised at the end of this header)
// sums in 64 bits and saturates the coverage. Below the limits both give AGG's
// numbers exactly, so ordinary pixels do not move; the extra cells are one per
// 8192 additions into one pixel at most, far inside the cell budget's margin.
template <>
inline void rasterizer_cells_aa<cell_aa>::set_curr_cell(int x, int y) {
  if (m_curr_cell.not_equal(x, y, m_style_cell)) {
    add_curr_cell();
    m_curr_cell.style(m_style_cell);
    m_curr_cell.x = x;
    m_curr_cell.y = y;
    m_curr_cell.cover = 0;
    m_curr_cell.area = 0;
  } else if (((static_cast<unsigned>(m_curr_cell.area) + (1u << 30)) |
              (static_cast<unsigned>(m_curr_cell.cover) + (1u << 30))) >= (1u << 31)) {
    // |area| or |cover| >= 2^30 (unsigned arithmetic: the shift maps
    // [-2^30, 2^30) onto [0, 2^31)).
    add_curr_cell();
    m_curr_cell.cover = 0;
    m_curr_cell.area = 0;
  }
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

// Alpha of a pixel from its accumulated area (cover * 512 - area, in 1/256 px
// squared, doubled): AGG's rule (|area| / 512 clamped to 255, or folded modulo
// 512 for even-odd) on 64-bit sums.
inline unsigned coverage_alpha(std::int64_t area, bool even_odd, const int* gamma) {
  std::int64_t c = area >> (2 * agg::poly_subpixel_shift + 1 - 8);
  if (c < 0) c = -c;
  if (even_odd) {
    c &= 511;
    if (c > 256) c = 512 - c;
  }
  return static_cast<unsigned>(gamma[std::min<std::int64_t>(c, 255)]);
}

}  // namespace trelvik::raster

// The scanline sweep of the adapter's rasterizer with 64-bit sums (see
// set_curr_cell above): a row's cells are summed per column into the area of
// that pixel, and the running cover gives the run of pixels up to the next
// column that has cells. Each edge piece in a row adds at most 256 to the
// cover and 2^17 to the area, so a sum reaches 2^63 only past 2^45 edges.
// Scanline is the only scanline type the adapter sweeps with.
namespace agg {
template <>
template <>
inline bool rasterizer_scanline_aa<rasterizer_sl_clip<trelvik::raster::RasterConv>>::sweep_scanline<
    trelvik::raster::Scanline>(trelvik::raster::Scanline& sl) {
  const bool even_odd = m_filling_rule == fill_even_odd;
  for (; m_scan_y <= m_outline.max_y(); ++m_scan_y) {
    sl.reset_spans();
    unsigned left = m_outline.scanline_num_cells(m_scan_y);
    const cell_aa* const* cells = m_outline.scanline_cells(m_scan_y);
    std::int64_t cover = 0;  // of every column left of the current one
    while (left > 0) {
      const cell_aa* cell = *cells;
      const int x = cell->x;
      std::int64_t area = cell->area;
      cover += cell->cover;
      while (--left > 0) {
        cell = *++cells;
        if (cell->x != x) break;
        area += cell->area;
        cover += cell->cover;
      }
      const std::int64_t full = cover * (2 * poly_subpixel_scale);
      int run_from = x;
      if (area != 0) {
        const unsigned a = trelvik::raster::coverage_alpha(full - area, even_odd, m_gamma);
        if (a) sl.add_cell(x, a);
        run_from = x + 1;
      }
      if (left > 0 && cell->x > run_from) {
        const unsigned a = trelvik::raster::coverage_alpha(full, even_odd, m_gamma);
        if (a) sl.add_span(run_from, static_cast<unsigned>(cell->x - run_from), a);
      }
    }
    if (sl.num_spans()) {
      sl.finalize(m_scan_y);
      ++m_scan_y;
      return true;
    }
  }
  return false;
}
}  // namespace agg
