// Layout solver. The arithmetic is written out in exactly the association the
// host relies on (for example ((H + y0) - xlabel_h) - x_tick_h ...), because the
// host compares rectangles for equality and a reassociated sum differs in the
// last bit. Every clamp at zero also maps NaN to zero.
#include "solve.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace trelvik::layout {

namespace {

// max(x, 0) that also sends NaN (and -0) to +0.
double clamp0(double x) { return x > 0.0 ? x : 0.0; }

// Unsigned addition that returns UINT64_MAX instead of wrapping (a wrap shows as r < a), so a huge
// rowspan or colspan still clamps to the grid size afterwards.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = a + b;
  return r < a ? UINT64_MAX : r;
}

}  // namespace

// Each track gets ratio * avail / sum, and each offset adds the previous size plus one gap.
// Example: n = 3, total = 100, gap = 5 and no ratios give avail 90, sizes 30 each and offsets 0,
// 35, 70.
Tracks tracks(std::size_t n, const std::optional<std::vector<double>>& ratios, double total,
              double gap) {
  // One bad entry (zero, negative, NaN, infinite) or a wrong count discards the whole list, so
  // every ratio used is positive.
  bool use = ratios && ratios->size() == n &&
             std::all_of(ratios->begin(), ratios->end(),
                         [](double r) { return std::isfinite(r) && r > 0.0; });
  std::vector<double> ratio = use ? *ratios : std::vector<double>(n, 1.0);
  double sum = 0.0;
  for (double r : ratio)
    sum += r;
  // When the gaps exceed the total, avail becomes 0 and all tracks have zero size rather than
  // negative size.
  double avail = clamp0(total - (static_cast<double>(n) - 1.0) * gap);
  Tracks t;
  t.size.resize(n);
  t.offset.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    t.size[i] = (ratio[i] * avail) / sum;
  if (n > 0) t.offset[0] = 0.0;
  for (std::size_t i = 0; i + 1 < n; ++i)
    t.offset[i + 1] = t.offset[i] + (t.size[i] + gap);
  return t;
}

base::Result<Layout> solve(const FigureSpec& spec) {
  // A count of 0 becomes 1, so every track vector has at least one entry for place to index.
  const std::uint64_t nrows = std::max<std::uint64_t>(spec.nrows, 1);
  const std::uint64_t ncols = std::max<std::uint64_t>(spec.ncols, 1);
  // Each count is at most 2^20, so the product cannot overflow. The product limit applies only to
  // the implicit grid, because explicit spans reserve one axes per span.
  if (nrows > kMaxTracks || ncols > kMaxTracks || (!spec.spans && nrows * ncols > kMaxGridAxes))
    return base::fail("layout grid of " + std::to_string(nrows) + " x " + std::to_string(ncols) +
                          " cells is too large",
                      base::ErrorKind::Memory);

  const double m = spec.outer_margin;
  const double inner_w = clamp0(spec.width - 2.0 * m);
  const double inner_h = clamp0(spec.height - 2.0 * m);
  const Tracks cols =
      tracks(ncols, spec.width_ratios, clamp0(inner_w - spec.legend_w), spec.wspace);
  const Tracks rows =
      tracks(nrows, spec.height_ratios, clamp0(inner_h - spec.suptitle_h), spec.hspace);
  const double top = m + spec.suptitle_h;

  Layout out;
  out.suptitle = {m, m, inner_w, spec.suptitle_h};
  // The columns were given inner_w - legend_w, so the legend strip starts where they end unless
  // that width was clamped at zero.
  out.legend = {(m + inner_w) - spec.legend_w, top, spec.legend_w,
                clamp0(inner_h - spec.suptitle_h)};

  static constexpr CellBands kZeros{};
  auto place = [&](std::size_t k, std::uint64_t r0, std::uint64_t r1, std::uint64_t c0,
                   std::uint64_t c1) {
    // Axes beyond spec.cells get all-zero bands, which makes the plot rectangle equal the cell.
    const CellBands& b = k < spec.cells.size() ? spec.cells[k] : kZeros;
    const double title_h = b[0], xlabel_h = b[1], ylabel_w = b[2], x_tick_h = b[3], y_tick_w = b[4],
                 cbar_w = b[5], cbar_h = b[6], left_min_w = b[7], right_pad_w = b[8];
    const double x0 = m + cols.offset[c0];
    const double y0 = top + rows.offset[r0];
    // The width runs from the start of column c0 to the end of column c1 - 1, so the gaps between
    // merged tracks are included.
    const double W = clamp0((cols.offset[c1 - 1] + cols.size[c1 - 1]) - cols.offset[c0]);
    const double H = clamp0((rows.offset[r1 - 1] + rows.size[r1 - 1]) - rows.offset[r0]);
    const double x1 = x0 + W;
    const double plot_y = title_h + y0;
    const double plot_h = clamp0(((((H + y0) - xlabel_h) - x_tick_h) - cbar_h) - plot_y);
    // If left_min_w exceeds the tick width, the plot shifts right by the difference.
    const double plot_x = clamp0(left_min_w - y_tick_w) + (y_tick_w + (x0 + ylabel_w));
    const double plot_w = clamp0(((x1 - cbar_w) - right_pad_w) - plot_x);
    AxesRects a;
    a.cell = {x0, y0, W, H};
    a.plot = {plot_x, plot_y, plot_w, plot_h};
    a.title = {x0, y0, W, title_h};
    a.x_tick = {plot_x, plot_h + plot_y, plot_w, x_tick_h};
    a.xlabel = {plot_x, x_tick_h + (plot_h + plot_y), plot_w, xlabel_h};
    a.ylabel = {x0, y0, ylabel_w, H};
    a.y_tick = {x0 + ylabel_w, plot_y, y_tick_w, plot_h};
    // A positive cbar_h places a horizontal bar below the x label. Otherwise the bar is a vertical
    // strip cbar_w wide at the cell's right edge.
    if (cbar_h > 0.0)
      a.cbar = {plot_x, xlabel_h + (x_tick_h + (plot_h + plot_y)), plot_w, cbar_h};
    else
      a.cbar = {x1 - cbar_w, y0, cbar_w, H};
    out.axes.push_back(a);
  };

  if (spec.spans) {
    out.axes.reserve(spec.spans->size());
    for (std::size_t k = 0; k < spec.spans->size(); ++k) {
      const Span& s = (*spec.spans)[k];
      // Starts clamp to the last track, spans below 1 count as 1, and ends clamp to the grid, so
      // r0 < r1 always holds. Example: nrows 3, row 5, rowspan 4 gives r0 = 2 and r1 = 3.
      const std::uint64_t r0 = std::min(s[0], nrows - 1);
      const std::uint64_t c0 = std::min(s[1], ncols - 1);
      const std::uint64_t r1 = std::min(sat_add(r0, std::max<std::uint64_t>(s[2], 1)), nrows);
      const std::uint64_t c1 = std::min(sat_add(c0, std::max<std::uint64_t>(s[3], 1)), ncols);
      place(k, r0, r1, c0, c1);
    }
  } else {
    out.axes.reserve(nrows * ncols);
    for (std::uint64_t r = 0; r < nrows; ++r)
      for (std::uint64_t c = 0; c < ncols; ++c)
        place(r * ncols + c, r, r + 1, c, c + 1);
  }
  return out;
}

}  // namespace trelvik::layout
