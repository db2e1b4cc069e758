// Binning kernels: 1D histogram, 2D rectangular histogram and hexagonal binning.
// Each is one pass over the data. The 1D counter spreads increments over four
// interleaved tables when the bin count is small, so runs of values landing in
// the same bin do not serialise on one memory location (the merge is exact:
// counts are integers until the final conversion to f64).
#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels.h"

namespace trelvik::kernels {

namespace {

// Finite min/max in one pass; a value replaces the running extreme only when
// strictly beyond it.
std::optional<std::pair<double, double>> finite_range(const double* v, std::size_t n) {
  std::size_t i = 0;
  while (i < n && !std::isfinite(v[i])) ++i;
  if (i == n) return std::nullopt;
  double lo = v[i], hi = v[i];
  for (++i; i < n; ++i) {
    double x = v[i];
    if (!std::isfinite(x)) continue;
    if (x < lo) lo = x;
    if (x > hi) hi = x;
  }
  return std::pair{lo, hi};
}

// Bin of an in-range value: saturating index of q, clamped to last. `last` is at
// most 2^53 (the allocation guard sees to that), so the clamp can be done in f64.
inline std::size_t clamp_bin(double q, double last) {
  double c = q > 0.0 ? q : 0.0;  // also maps NaN to 0
  c = c < last ? c : last;
  return static_cast<std::size_t>(c);
}

constexpr std::size_t kSplitTablesUpTo = 1u << 14;

}  // namespace

base::Result<Histogram> histogram(const double* v, std::size_t n, std::uint64_t bins,
                                  std::optional<std::pair<double, double>> range, bool density) {
  const std::uint64_t nb = std::max<std::uint64_t>(bins, 1);
  if (auto ok = check_alloc("histogram", base::format_float(static_cast<double>(nb)) + " bins",
                            (2.0 * static_cast<double>(nb) + 1.0) * 8.0);
      !ok)
    return std::unexpected(ok.error());

  double lo = 0.0, hi = 1.0;
  if (range) {
    lo = range->first;
    hi = range->second;
  } else if (auto r = finite_range(v, n)) {
    lo = r->first;
    hi = r->second;
  }
  if (!std::isfinite(lo) || !std::isfinite(hi)) {
    lo = 0.0;
    hi = 1.0;
  }
  const double hi2 = (lo == hi) ? lo + 1.0 : hi;
  const double nbf = static_cast<double>(nb);
  const double width = (hi2 - lo) / nbf;

  Histogram out;
  out.edges.resize(nb + 1);
  for (std::uint64_t i = 0; i <= nb; ++i) out.edges[i] = static_cast<double>(i) * width + lo;

  const double last = nbf - 1.0;
  std::uint64_t total = 0;
  if (nb <= kSplitTablesUpTo) {
    std::vector<std::uint64_t> t(4 * nb, 0);
    std::uint64_t* t0 = t.data();
    std::uint64_t* t1 = t0 + nb;
    std::uint64_t* t2 = t1 + nb;
    std::uint64_t* t3 = t2 + nb;
    auto one = [&](double x, std::uint64_t* table) {
      // Not (lo <= x <= hi2) rejects NaN and infinities as well (lo, hi2 finite).
      if (!(x >= lo && x <= hi2)) return 0;
      ++table[clamp_bin((x - lo) / width, last)];
      return 1;
    };
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      total += one(v[i], t0);
      total += one(v[i + 1], t1);
      total += one(v[i + 2], t2);
      total += one(v[i + 3], t3);
    }
    for (; i < n; ++i) total += one(v[i], t0);
    out.counts.resize(nb);
    for (std::uint64_t b = 0; b < nb; ++b)
      out.counts[b] = static_cast<double>(t0[b] + t1[b] + t2[b] + t3[b]);
  } else {
    out.counts.assign(nb, 0.0);
    double* c = out.counts.data();
    for (std::size_t i = 0; i < n; ++i) {
      double x = v[i];
      if (!(x >= lo && x <= hi2)) continue;
      c[clamp_bin((x - lo) / width, last)] += 1.0;
      ++total;
    }
  }

  if (density) {
    double denom = width * static_cast<double>(total);
    if (denom != 0.0 || std::isnan(denom))
      for (double& c : out.counts) c = c / denom;
  }
  return out;
}

base::Result<std::vector<double>> hist2d(const double* xs, std::size_t nxs, const double* ys,
                                         std::size_t nys, std::uint64_t nx, std::uint64_t ny,
                                         double xlo, double xhi, double ylo, double yhi) {
  if (nx == 0 || ny == 0)
    return base::fail("hist2d needs at least one bin on each axis; got nx=0 or ny=0");
  const double nxf = static_cast<double>(nx), nyf = static_cast<double>(ny);
  if (auto ok = check_alloc("hist2d", std::to_string(nx) + " x " + std::to_string(ny) + " bins",
                            nxf * nyf * 8.0);
      !ok)
    return std::unexpected(ok.error());

  std::vector<double> counts(nx * ny, 0.0);
  const double dx = xlo < xhi ? xhi - xlo : 1.0;
  const double dy = ylo < yhi ? yhi - ylo : 1.0;
  const double lastx = nxf - 1.0, lasty = nyf - 1.0;
  const std::size_t n = std::min(nxs, nys);
  double* c = counts.data();
  for (std::size_t i = 0; i < n; ++i) {
    const double x = xs[i], y = ys[i];
    // Range tests also reject NaN and infinities whenever the limits are finite;
    // the explicit finiteness test covers infinite limits.
    if (!(x >= xlo && x <= xhi && y >= ylo && y <= yhi)) continue;
    if (!std::isfinite(x) || !std::isfinite(y)) continue;
    const std::size_t ix = clamp_bin((x - xlo) / dx * nxf, lastx);
    const std::size_t iy = clamp_bin((y - ylo) / dy * nyf, lasty);
    c[ix + nx * iy] += 1.0;
  }
  return counts;
}

namespace {

// Extent of one hexbin axis: ordered, and widened when degenerate.
std::pair<double, double> hex_extent(double lo, double hi) {
  double a = lo, b = hi;
  if (hi <= lo) std::swap(a, b);
  if (b <= a) {
    if (a == 0.0 && b == 0.0) return {-0.1, 0.1};
    return {a - 0.1 * std::fabs(a), b + 0.1 * std::fabs(b)};
  }
  return {a, b};
}

}  // namespace

base::Result<std::vector<std::array<double, 3>>> hexbin(const double* xs, std::size_t nxs,
                                                         const double* ys, std::size_t nys,
                                                         std::uint64_t gridsize, double xlo,
                                                         double xhi, double ylo, double yhi) {
  const std::uint64_t nx = std::max<std::uint64_t>(gridsize, 1);
  const std::uint64_t ny =
      std::max<std::uint64_t>(saturating_index(static_cast<double>(nx) / 1.7320508075688772), 1);
  const double nxf = static_cast<double>(nx), nyf = static_cast<double>(ny);
  // Per cell: one f64 count plus one (x, y, count) result triple.
  const double cells = (nxf + 1.0) * (nyf + 1.0) + nxf * nyf;
  if (auto ok = check_alloc("hexbin",
                            base::format_float(nxf + 1.0) + " x " + base::format_float(nyf + 1.0) +
                                " + " + base::format_float(nxf) + " x " +
                                base::format_float(nyf) + " hexagon cells",
                            cells * 32.0);
      !ok)
    return std::unexpected(ok.error());

  auto [xmin, xmax] = hex_extent(xlo, xhi);
  auto [ymin, ymax] = hex_extent(ylo, yhi);
  const double pad = (xmax - xmin) * 1e-9;
  const double xmin2 = xmin - pad;
  const double sx = ((pad + xmax) - xmin2) / nxf;
  const double sy = (ymax - ymin) / nyf;

  const std::size_t na = (nx + 1) * (ny + 1), nbc = nx * ny;
  std::vector<double> a(na, 0.0), b(nbc, 0.0);
  const double ia_end = nxf + 1.0, ja_end = nyf + 1.0;
  const std::size_t n = std::min(nxs, nys);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = xs[i], y = ys[i];
    if (!std::isfinite(x) || !std::isfinite(y)) continue;
    const double u = (x - xmin2) / sx, v = (y - ymin) / sy;
    const double ia = std::round(u), ja = std::round(v);
    const double ib = std::floor(u), jb = std::floor(v);
    const double ua = u - ia, va = v - ja;
    const double ub = u - ib - 0.5, vb = v - jb - 0.5;
    const double da = ua * ua + 3.0 * (va * va);
    const double db = ub * ub + 3.0 * (vb * vb);
    if (da <= db) {
      if (ja >= 0.0 && ja < ja_end && ia >= 0.0 && ia < ia_end)
        a[static_cast<std::size_t>(ja) + static_cast<std::size_t>(ia) * (ny + 1)] += 1.0;
    } else {
      if (jb >= 0.0 && jb < nyf && ib >= 0.0 && ib < nxf)
        b[static_cast<std::size_t>(jb) + static_cast<std::size_t>(ib) * ny] += 1.0;
    }
  }

  std::vector<std::array<double, 3>> out;
  out.reserve(na + nbc);
  for (std::uint64_t j = 0; j <= ny; ++j)
    for (std::uint64_t i = 0; i <= nx; ++i)
      out.push_back({static_cast<double>(i) * sx + xmin2, static_cast<double>(j) * sy + ymin,
                     a[j + i * (ny + 1)]});
  for (std::uint64_t j = 0; j < ny; ++j)
    for (std::uint64_t i = 0; i < nx; ++i)
      out.push_back({(static_cast<double>(i) + 0.5) * sx + xmin2,
                     (static_cast<double>(j) + 0.5) * sy + ymin, b[j + i * ny]});
  return out;
}

}  // namespace trelvik::kernels
