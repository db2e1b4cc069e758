// Numeric kernels behind statistical and 3D plots: 1D/2D histograms, hexagonal
// binning, a Gaussian kernel density estimate, marching-squares contour lines,
// filled-contour rasters and the orthographic 3D camera. Everything here is a pure
// function over raw arrays so the binding layer can run it without the
// interpreter lock; size budgets are checked before any table is allocated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base.h"

namespace trelvik::kernels {

// f64 -> u64 by truncation toward zero; negatives and NaN give 0, values above
// 1.844674407370955e19 give UINT64_MAX.
std::uint64_t saturating_index(double q);

// Refuses (MemoryError) a table of `bytes` bytes above 4e9, naming the kernel and
// what it would have allocated.
base::Result<void> check_alloc(std::string_view kernel, std::string_view what, double bytes);
// Whether check_alloc would accept `bytes` (for callers whose description is
// costly to build).
bool within_budget(double bytes);

// What one element of a kernel's result costs until the caller holds it: the
// kernel's own copy plus the Python objects the binding builds from it, which
// are most of the bill. CPython's small-object allocator hands out multiples of
// 16 bytes, so a 24-byte float object takes 32 (measured peaks: hist2d 48
// bytes per bin, hexbin 192 per cell, contour_lines ~167 per point). Budgets
// passed to check_alloc are counts times these, in f64 so that absurd counts do
// not wrap.
namespace result_bytes {
inline constexpr double kPyFloat = 32;   // float object
inline constexpr double kListSlot = 8;   // pointer in the enclosing list
inline constexpr double kPyTuple2 = 64;  // GC header 16 + header 24 + 2 items, rounded
inline constexpr double kPyTuple3 = 64;  // GC header 16 + header 24 + 3 items
inline constexpr double kPyList = 64;    // GC header 16 + list header 40, rounded
inline constexpr double kPyInt = 32;     // an int outside the interpreter's small-int cache
// An f64 table returned as a list of floats.
inline constexpr double kFloatInList = 8 + kListSlot + kPyFloat;
// A native (x, y, count) triple returned as a tuple of three floats.
inline constexpr double kTriple = 8 + 24 + kPyTuple3 + 3 * kPyFloat + kListSlot;
// A contour point: native (x, y) pair, then a tuple of two floats.
inline constexpr double kPoint = 16 + kPyTuple2 + 2 * kPyFloat + kListSlot;
// A polyline's own overhead: the native record, its (level, closed, points)
// tuple, the level int and the point list object.
inline constexpr double kPolyline = 40 + kPyTuple3 + kPyInt + kPyList + kListSlot;
}  // namespace result_bytes

// Decimal text of a count, exact up to 2^128 - 1 (messages print counts as the
// integers they are, never in floating-point notation).
std::string count_text(unsigned __int128 n);
inline std::string count_text(std::uint64_t n, unsigned add = 0) {
  return count_text(static_cast<unsigned __int128>(n) + add);
}

// Validates a row-major w x h field of n_values values (ValueError on overflow or
// too few values).
base::Result<void> check_grid(std::string_view kernel, std::uint64_t w, std::uint64_t h,
                              std::size_t n_values);

// ---- histograms -------------------------------------------------------------------
struct Histogram {
  std::vector<double> edges;   // bins + 1 edges
  std::vector<double> counts;  // bins counts (or densities)
};

// bins 0 behaves as 1. `range` is taken in the given order; a reversed range
// counts nothing. The last bin is closed.
base::Result<Histogram> histogram(const double* v, std::size_t n, std::uint64_t bins,
                                  std::optional<std::pair<double, double>> range, bool density);

// Flat nx * ny counts, x fastest, lowest y row first; both upper edges inclusive.
base::Result<std::vector<double>> hist2d(const double* xs, std::size_t nxs, const double* ys,
                                         std::size_t nys, std::uint64_t nx, std::uint64_t ny,
                                         double xlo, double xhi, double ylo, double yhi);

// Every cell of the two offset lattices as (x, y, count): lattice A's
// (nx+1)(ny+1) centres row by row, then lattice B's nx * ny.
base::Result<std::vector<std::array<double, 3>>> hexbin(const double* xs, std::size_t nxs,
                                                        const double* ys, std::size_t nys,
                                                        std::uint64_t gridsize, double xlo,
                                                        double xhi, double ylo, double yhi);

// ---- kernel density -----------------------------------------------------------------
// Density of `samples` at each grid point. bandwidth <= 0 or NaN selects the
// automatic bandwidth (population sd * n^-0.2, falling back to 1).
std::vector<double> gaussian_kde(const double* samples, std::size_t n, const double* grid,
                                 std::size_t m, double bandwidth);
// The bandwidth gaussian_kde would use (exposed for tests).
double kde_bandwidth(const double* samples, std::size_t n, double bandwidth);

// ---- contours -----------------------------------------------------------------------
// One iso-line segment inside a cell; k0/k1 are the edge keys of (x0,y0)/(x1,y1).
struct IsoSeg {
  double x0, y0, x1, y1;
  std::uint64_t k0, k1;
};

struct Polyline {
  std::uint64_t level;  // index into the requested levels
  bool closed;          // closed loops do not repeat their first point
  std::vector<std::pair<double, double>> points;
};

// Joins one level's segments through shared edge keys: open chains first (walked
// from an end), then closed loops. Appends to `out`.
void stitch_polylines(const std::vector<IsoSeg>& segs, std::uint64_t level,
                      std::vector<Polyline>& out);

// One level's segments in marching order (cells row by row, left to right).
// `rows` is scratch space reused between calls.
void march_level(const double* values, std::uint64_t w, std::uint64_t h, double level,
                 std::vector<std::uint8_t>& rows, std::vector<IsoSeg>& segs);

// Marching squares over a row-major w x h field, in grid index space
// (x = column, y = row), level by level.
base::Result<std::vector<Polyline>> contour_lines(const double* values, std::size_t n,
                                                  std::uint64_t w, std::uint64_t h,
                                                  const double* levels, std::size_t nlevels);

struct FilledImage {
  std::vector<std::uint8_t> rgba;  // width * height * 4, rows top to bottom
  std::uint64_t width = 0, height = 0;
};

// Filled contour bands as RGBA: the field sampled bilinearly at `upsample` pixels
// per cell, top row = last grid row. band_lut holds r,g,b,a per band.
base::Result<FilledImage> contourf_image(const double* values, std::size_t n, std::uint64_t w,
                                         std::uint64_t h, const double* edges, std::size_t nedges,
                                         const std::uint8_t* band_lut, std::size_t lut_len,
                                         std::uint64_t upsample);

// ---- 3D projection ----------------------------------------------------------------
// Orbiting orthographic camera: view direction d, right r, up u (not renormalised).
struct Camera {
  std::array<double, 3> d, r, u;
};
Camera make_camera(double elev_deg, double azim_deg);

struct ProjectBox {
  double xmin, xspan, ymin, yspan, zmin, zspan;  // data box
  double ccx, ccy, scx, scy, scale;              // screen -> device mapping
};

// Writes n device x, device y and depth values; nothing is filtered.
void project3d(const Camera& cam, const ProjectBox& box, const double* xs, const double* ys,
               const double* zs, std::size_t n, double* dev_x, double* dev_y, double* depth);

// (min_x, max_x, min_y, max_y) of the projected cube [-0.5, 0.5]^3.
std::array<double, 4> cube_screen_bbox(double elev_deg, double azim_deg);

}  // namespace trelvik::kernels
