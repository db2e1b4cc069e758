// The figure layout solver: one pass from a grid description and the measured
// band sizes of every axes to the rectangles the host draws into. Pure and
// exact: every quantity follows one fixed evaluation order, so the same input
// gives bit-identical rectangles on every build (the library is compiled
// without floating-point contraction for that reason).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base.h"

namespace trelvik::layout {

// A rectangle in page points: left edge, top edge, width, height (y grows down).
struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
};

// Band sizes of one axes, in this order: title_h, xlabel_h, ylabel_w, x_tick_h,
// y_tick_w, cbar_w, cbar_h, left_min_w, right_pad_w (points).
using CellBands = std::array<double, 9>;
// row, col, rowspan, colspan of one axes.
using Span = std::array<std::uint64_t, 4>;

struct FigureSpec {
  double width = 0, height = 0;
  std::uint64_t nrows = 1, ncols = 1;  // 0 counts as 1
  double outer_margin = 5.0, hspace = 0.0, wspace = 0.0;
  double suptitle_h = 0.0, legend_w = 0.0;
  std::vector<CellBands> cells;
  std::optional<std::vector<Span>> spans;  // present (even empty) = explicit placement
  std::optional<std::vector<double>> width_ratios, height_ratios;
};

struct AxesRects {
  Rect cell, plot, title, xlabel, ylabel, x_tick, y_tick, cbar;
};

struct Layout {
  std::vector<AxesRects> axes;
  Rect suptitle, legend;
};

struct Tracks {
  std::vector<double> size;    // n sizes
  std::vector<double> offset;  // start of each track relative to the first
};

// Sizes and offsets of n >= 1 tracks sharing `total` points with `gap` between
// neighbours. Ratios are used only when there are exactly n of them and all are
// finite and > 0; anything else silently means equal tracks.
Tracks tracks(std::size_t n, const std::optional<std::vector<double>>& ratios, double total,
              double gap);

// Upper bounds on the grid, far beyond any real figure: a grid past them would
// only exhaust memory, so it is refused (ErrorKind::Memory) before allocating.
inline constexpr std::uint64_t kMaxTracks = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMaxGridAxes = std::uint64_t{1} << 20;

// Never fails on numeric input (negative and NaN sizes flow through the
// formulas); the only error is a grid beyond the bounds above.
base::Result<Layout> solve(const FigureSpec& spec);

}  // namespace trelvik::layout
