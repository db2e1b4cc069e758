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

// The parts of edges that lie beside a rasterization's window, kept out of
// AGG's cells. AGG's clipper lays a piece of an edge left of the clip box onto
// the box's left side and a piece right of it onto its right side, as vertical
// lines of cells: one cell per row the piece spans. A stroke far wider than the
// page (or a dash pattern along one) is thousands of such pieces spanning every
// row of a tall page, and those cells were all of its cost. Yet a piece on the
// left side only adds its rows' share of cover to the window's first column
// (with no area, the side lying on a pixel boundary), and a piece on the right
// side only touches the column past the window, which nothing paints. So while
// a BorderCover is active for a rasterizer, left pieces add their cover per row
// into a difference array (a constant amount of work per piece), right pieces
// are dropped, and the sweep starts each row with the left cover and carries the
// running cover on to the window's right side: the same coverage of every
// painted pixel, in integers, as the cells would give.
struct BorderCover {
  // The clipper of the rasterizer it is active for: bound by the next clip_box
  // call on the thread after it is made active.
  const void* clipper = nullptr;
  bool bind = false;
  int c0 = 0, c1 = 0;           // the window's columns
  int r0 = 0, r1 = 0;           // its rows, in the rasterizer's row numbering
  std::vector<std::int64_t>* rows = nullptr;  // per-row cover, differenced until summed
  int lo = std::numeric_limits<int>::max(), hi = std::numeric_limits<int>::min();
  bool summed = false;

  bool any() const { return lo <= hi; }
  // A vertical piece on the left side from subpixel row ya to yb, both within
  // [r0, r1] rows: the per-row cover AGG's line walk gives such a line.
  void add(int ya, int yb) {
    if (ya == yb) return;
    std::vector<std::int64_t>& d = *rows;
    if (d.empty()) d.assign(static_cast<std::size_t>(r1 - r0) + 2, 0);
    // In 64 bits: a subpixel row bound of the last rows passes 2^31.
    const std::int64_t sign = ya < yb ? 1 : -1;
    const std::int64_t a = std::min(ya, yb), b = std::max(ya, yb);
    const int ra = std::min(ya, yb) >> agg::poly_subpixel_shift;
    const int rb = std::max(ya, yb) >> agg::poly_subpixel_shift;
    auto point = [&](int row, std::int64_t v) {
      d[static_cast<std::size_t>(row - r0)] += v;
      d[static_cast<std::size_t>(row - r0) + 1] -= v;
    };
    constexpr std::int64_t kScale = agg::poly_subpixel_scale;
    if (ra == rb) {
      point(ra, sign * (b - a));
    } else {
      point(ra, sign * ((ra + 1) * kScale - a));
      if (rb > ra + 1) {
        d[static_cast<std::size_t>(ra + 1 - r0)] += sign * kScale;
        d[static_cast<std::size_t>(rb - r0)] -= sign * kScale;
      }
      point(rb, sign * (b - rb * kScale));
    }
    lo = std::min(lo, ra);
    hi = std::max(hi, rb);
  }
  // Left cover of `row` (after sum()).
  std::int64_t at(int row) const {
    if (row < lo || row > hi) return 0;
    return (*rows)[static_cast<std::size_t>(row - r0)];
  }
  void sum() {
    if (summed || !any()) return;
    summed = true;
    std::vector<std::int64_t>& d = *rows;
    for (std::size_t i = 1; i < d.size(); ++i)
      d[i] += d[i - 1];
  }
};

// The active BorderCover of the calling thread (set by rasterize_windows).
inline constinit thread_local BorderCover* g_border = nullptr;

// The calling thread's BorderCover when it is active for `clipper`, else null.
inline BorderCover* border_for(const void* clipper) {
  BorderCover* border = g_border;
  return border && border->clipper == clipper ? border : nullptr;
}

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

// The clipper's line_to for the adapter's rasterizer: AGG's, except that while
// a BorderCover is active for the cell store, the pieces AGG would lay on the
// box's left side go into its per-row cover and those on its right side are
// dropped (see BorderCover). An edge is cut where it crosses the box's vertical
// sides at the y AGG computes, in AGG's order.
namespace agg {
template <>
template <>
inline void rasterizer_sl_clip<trelvik::raster::RasterConv>::line_to<rasterizer_cells_aa<cell_aa>>(
    rasterizer_cells_aa<cell_aa>& ras, double x2, double y2) {
  using Conv = trelvik::raster::RasterConv;
  if (!m_clipping) {
    ras.line(Conv::xi(m_x1), Conv::yi(m_y1), Conv::xi(x2), Conv::yi(y2));
    m_x1 = x2;
    m_y1 = y2;
    return;
  }
  const unsigned f2 = clipping_flags(x2, y2, m_clip_box);
  const double x1 = m_x1, y1 = m_y1;
  const unsigned f1 = m_f1;
  m_x1 = x2;
  m_y1 = y2;
  m_f1 = f2;
  if ((f1 & 10) == (f2 & 10) && (f1 & 10) != 0) return;  // wholly above or below
  // A piece along side x (the box's x1 or x2) from ya to yb. The thread-local
  // BorderCover is looked up only here: most edges have no such piece.
  auto side = [&](bool left, double ya, double yb, unsigned fa, unsigned fb) {
    trelvik::raster::BorderCover* border = trelvik::raster::border_for(this);
    const double x = left ? m_clip_box.x1 : m_clip_box.x2;
    if (!border) {
      line_clip_y(ras, x, ya, x, yb, fa, fb);
    } else if (left) {
      fa &= 10;
      fb &= 10;
      if (fa == fb && fa != 0) return;
      const double ta = fa & 8 ? m_clip_box.y1 : fa & 2 ? m_clip_box.y2 : ya;
      const double tb = fb & 8 ? m_clip_box.y1 : fb & 2 ? m_clip_box.y2 : yb;
      border->add(Conv::yi(ta), Conv::yi(tb));
    }
  };
  auto cut = [&](double x) { return y1 + Conv::mul_div(x - x1, y2 - y1, x2 - x1); };
  // 0 inside the box's columns, 1 right of them, 4 left of them.
  const unsigned s1 = f1 & 5, s2 = f2 & 5;
  if (s1 == s2) {
    if (s1 == 0)
      line_clip_y(ras, x1, y1, x2, y2, f1, f2);
    else
      side(s1 == 4, y1, y2, f1, f2);
    return;
  }
  double sx = x1, sy = y1;  // the start of the part not yet drawn
  unsigned sf = f1;
  if (s1 != 0) {
    sx = s1 == 4 ? m_clip_box.x1 : m_clip_box.x2;
    sy = cut(sx);
    sf = clipping_flags_y(sy, m_clip_box);
    side(s1 == 4, y1, sy, f1, sf);
  }
  if (s2 == 0) {
    line_clip_y(ras, sx, sy, x2, y2, sf, f2);
    return;
  }
  const double ex = s2 == 4 ? m_clip_box.x1 : m_clip_box.x2;
  const double ey = cut(ex);
  const unsigned ef = clipping_flags_y(ey, m_clip_box);
  line_clip_y(ras, sx, sy, ex, ey, sf, ef);
  side(s2 == 4, ey, y2, ef, f2);
}

// AGG's clip_box, which also binds a BorderCover waiting for its rasterizer.
template <>
inline void rasterizer_sl_clip<trelvik::raster::RasterConv>::clip_box(double x1, double y1,
                                                                      double x2, double y2) {
  m_clip_box = rect_type(x1, y1, x2, y2);
  m_clip_box.normalize();
  m_clipping = true;
  trelvik::raster::BorderCover* border = trelvik::raster::g_border;
  if (border && border->bind) {
    border->clipper = this;
    border->bind = false;
  }
}

// With a BorderCover active, rows that hold left cover but no cells are swept
// too, and spans may run over the window's whole width.
template <>
inline bool rasterizer_scanline_aa<rasterizer_sl_clip<trelvik::raster::RasterConv>>::rewind_scanlines() {
  if (m_auto_close) close_polygon();
  m_outline.sort_cells();
  trelvik::raster::BorderCover* border = trelvik::raster::border_for(&m_clipper);
  const bool cells = m_outline.total_cells() != 0;
  if (border && border->any()) {
    border->sum();
    m_scan_y = cells ? std::min(m_outline.min_y(), border->lo) : border->lo;
    return true;
  }
  if (!cells) return false;
  m_scan_y = m_outline.min_y();
  return true;
}
template <>
inline int rasterizer_scanline_aa<rasterizer_sl_clip<trelvik::raster::RasterConv>>::min_x() const {
  if (const auto* border = trelvik::raster::border_for(&m_clipper)) return border->c0;
  return m_outline.min_x();
}
template <>
inline int rasterizer_scanline_aa<rasterizer_sl_clip<trelvik::raster::RasterConv>>::max_x() const {
  if (const auto* border = trelvik::raster::border_for(&m_clipper)) return border->c1;
  return m_outline.max_x();
}
}  // namespace agg

// The scanline sweep of the adapter's rasterizer with 64-bit sums (see
// set_curr_cell above): a row's cells are summed per column into the area of
// that pixel, and the running cover gives the run of pixels up to the next
// column that has cells. Each edge piece in a row adds at most 256 to the
// cover and 2^17 to the area, so a sum reaches 2^63 only past 2^45 edges.
// With a BorderCover active, a row starts with its left cover in the first
// column (a cell of cover only) and its running cover reaches the right side.
// Scanline is the only scanline type the adapter sweeps with.
namespace agg {
template <>
template <>
inline bool rasterizer_scanline_aa<rasterizer_sl_clip<trelvik::raster::RasterConv>>::sweep_scanline<
    trelvik::raster::Scanline>(trelvik::raster::Scanline& sl) {
  const bool even_odd = m_filling_rule == fill_even_odd;
  const trelvik::raster::BorderCover* border = trelvik::raster::border_for(&m_clipper);
  const bool any_cells = m_outline.total_cells() != 0;
  const int last_y = border && border->any() && (!any_cells || border->hi > m_outline.max_y())
                         ? border->hi
                         : m_outline.max_y();
  for (; m_scan_y <= last_y; ++m_scan_y) {
    sl.reset_spans();
    const bool row_cells =
        any_cells && m_scan_y >= m_outline.min_y() && m_scan_y <= m_outline.max_y();
    unsigned left = row_cells ? m_outline.scanline_num_cells(m_scan_y) : 0;
    const cell_aa* const* cells = row_cells ? m_outline.scanline_cells(m_scan_y) : nullptr;
    std::int64_t cover = 0;  // of every column left of the current one
    int run_from = 0;        // where the run after the last cell starts
    // Pixels [from, to) under the running cover alone.
    auto run = [&](int from, int to) {
      if (to <= from) return;
      const unsigned a = trelvik::raster::coverage_alpha(cover * (2 * poly_subpixel_scale),
                                                         even_odd, m_gamma);
      if (a) sl.add_span(from, static_cast<unsigned>(to - from), a);
    };
    if (border) {
      cover = border->at(m_scan_y);
      run_from = border->c0;
      if (cover != 0 && (left == 0 || (*cells)->x > border->c0)) {
        run(border->c0, left > 0 ? (*cells)->x : border->c1);
        if (left == 0) run_from = border->c1;
      }
    }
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
      run_from = x;
      if (area != 0) {
        const unsigned a = trelvik::raster::coverage_alpha(full - area, even_odd, m_gamma);
        if (a) sl.add_cell(x, a);
        run_from = x + 1;
      }
      if (left > 0) run(run_from, cell->x);
    }
    if (border && cover != 0) run(run_from, border->c1);
    if (sl.num_spans()) {
      sl.finalize(m_scan_y);
      ++m_scan_y;
      return true;
    }
  }
  return false;
}
}  // namespace agg
