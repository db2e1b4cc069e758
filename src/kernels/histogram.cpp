// Binning kernels: 1D histogram, 2D rectangular histogram and hexagonal binning.
// Counting is one pass over the data (after a min/max scan when a histogram has
// no range). The 1D counter spreads increments over four interleaved tables when
// the bin count is small, so runs of values landing in the same bin do not
// serialise on one memory location (the merge is exact: counts are integers until
// the final conversion to f64). 1e7 values, 100 bins, CPU time of the count
// alone: scalar 40 ms, AVX2 42 ms (memory stalls), AVX2 with prefetch 13.6 ms.
#include <algorithm>
#include <cmath>
#include <limits>

#include <immintrin.h>

#include "kernels.h"

namespace trelvik::kernels {
namespace {
// The counting loops hold several dependent memory operations per value, so the
// core keeps too few input lines in flight on its own and stalls on memory; an
// explicit prefetch 2 KiB ahead cut the 1e7-value count from 42 to 13 ms.
constexpr std::size_t kPrefetchBytes = 2048;
inline void prefetch(const double* p) {
  _mm_prefetch(reinterpret_cast<const char*>(p) + kPrefetchBytes, _MM_HINT_T0);
}
}  // namespace
}  // namespace trelvik::kernels

// AVX2 counting core, chosen at run time. The bin of a value is defined by a
// division, (v - lo) / w; the vector path multiplies by 1/w instead and redoes
// the division for any vector in which a quotient lies within a few ulps of an
// integer, where the two could truncate differently (their relative difference
// is below 4 * 2^-53). Bins therefore match the scalar definition exactly.
#pragma GCC push_options
#pragma GCC target("avx2")
namespace trelvik::kernels {
namespace {

struct CountArgs {
  double lo, hi2, width, inv_w, last, tol;
  std::uint64_t* tables;  // 4 tables of `stride` counters; slot stride - 1 is a sink
  std::size_t stride;
};

std::uint64_t count_split_avx2(const double* v, std::size_t n, const CountArgs& a) {
  const __m256d lo = _mm256_set1_pd(a.lo), hi2 = _mm256_set1_pd(a.hi2);
  const __m256d width = _mm256_set1_pd(a.width), inv_w = _mm256_set1_pd(a.inv_w);
  const __m256d last = _mm256_set1_pd(a.last), zero = _mm256_setzero_pd();
  const __m256d tol = _mm256_set1_pd(a.tol), one_minus_tol = _mm256_set1_pd(1.0 - a.tol);
  const std::uint32_t sink = static_cast<std::uint32_t>(a.stride - 1);
  std::uint64_t* t0 = a.tables;
  std::uint64_t* t1 = t0 + a.stride;
  std::uint64_t* t2 = t1 + a.stride;
  std::uint64_t* t3 = t2 + a.stride;
  std::uint64_t total = 0;
  alignas(16) std::uint32_t idx[4];
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    prefetch(v + i);
    const __m256d x = _mm256_loadu_pd(v + i);
    const __m256d in =
        _mm256_and_pd(_mm256_cmp_pd(x, lo, _CMP_GE_OQ), _mm256_cmp_pd(x, hi2, _CMP_LE_OQ));
    const unsigned m = static_cast<unsigned>(_mm256_movemask_pd(in));
    if (m == 0) continue;
    const __m256d d = _mm256_sub_pd(x, lo);
    __m256d q = _mm256_mul_pd(d, inv_w);
    const __m256d fr = _mm256_sub_pd(q, _mm256_floor_pd(q));
    const __m256d near = _mm256_or_pd(_mm256_cmp_pd(fr, tol, _CMP_LT_OQ),
                                      _mm256_cmp_pd(fr, one_minus_tol, _CMP_GT_OQ));
    if (_mm256_movemask_pd(_mm256_and_pd(near, in))) q = _mm256_div_pd(d, width);
    // max(q, 0) yields 0 for NaN (the second operand wins); then clamp to last.
    const __m256d c = _mm256_min_pd(_mm256_max_pd(q, zero), last);
    _mm_store_si128(reinterpret_cast<__m128i*>(idx), _mm256_cvttpd_epi32(c));
    ++t0[(m & 1) ? idx[0] : sink];
    ++t1[(m & 2) ? idx[1] : sink];
    ++t2[(m & 4) ? idx[2] : sink];
    ++t3[(m & 8) ? idx[3] : sink];
    total += static_cast<unsigned>(__builtin_popcount(m));
  }
  for (; i < n; ++i) {
    const double x = v[i];
    if (!(x >= a.lo && x <= a.hi2)) continue;
    double q = (x - a.lo) / a.width;
    q = q > 0.0 ? q : 0.0;
    q = q < a.last ? q : a.last;
    ++t0[static_cast<std::uint32_t>(q)];
    ++total;
  }
  return total;
}

// Finite min and max; (+inf, -inf) when nothing is finite. Among equal values the
// sign of a zero may differ from a sequential scan, which no caller can observe
// (edges are computed as i * w + lo).
std::pair<double, double> finite_minmax_avx2(const double* v, std::size_t n) {
  const __m256d big = _mm256_set1_pd(1.7976931348623157e308);
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  const __m256d pinf = _mm256_set1_pd(__builtin_inf()), ninf = _mm256_set1_pd(-__builtin_inf());
  __m256d lo = pinf, hi = ninf;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_loadu_pd(v + i);
    const __m256d fin = _mm256_cmp_pd(_mm256_and_pd(x, abs_mask), big, _CMP_LE_OQ);
    lo = _mm256_min_pd(lo, _mm256_blendv_pd(pinf, x, fin));
    hi = _mm256_max_pd(hi, _mm256_blendv_pd(ninf, x, fin));
  }
  alignas(32) double l[4], h[4];
  _mm256_store_pd(l, lo);
  _mm256_store_pd(h, hi);
  double rl = l[0], rh = h[0];
  for (int k = 1; k < 4; ++k) {
    rl = l[k] < rl ? l[k] : rl;
    rh = h[k] > rh ? h[k] : rh;
  }
  for (; i < n; ++i) {
    const double x = v[i];
    if (!(x - x == 0.0)) continue;  // NaN or infinite
    rl = x < rl ? x : rl;
    rh = x > rh ? x : rh;
  }
  return {rl, rh};
}

// Hexbin lattice geometry shared by the vector and scalar counters.
struct HexArgs {
  double xmin2, sx, ymin, sy, nxf, nyf;
  std::size_t nx, ny;
  double* counts;  // lattice A, lattice B, then one sink slot
};

inline __m256d ge(__m256d a, __m256d b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
inline __m256d lt(__m256d a, __m256d b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }

// Round half away from zero: truncate, then step by one where |fraction| >= 0.5.
inline __m256d round_away(__m256d u, __m256d half, __m256d one) {
  const __m256d t = _mm256_round_pd(u, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256d f = _mm256_sub_pd(u, t);
  const __m256d up = _mm256_and_pd(ge(f, half), one);
  const __m256d down = _mm256_and_pd(_mm256_cmp_pd(f, -half, _CMP_LE_OQ), one);
  return _mm256_sub_pd(_mm256_add_pd(t, up), down);
}

// Four points at a time; returns how many points it consumed (a multiple of 4).
// Cell numbers stay below 2^31 (the allocation budget caps the lattices far lower),
// so they are formed exactly in f64 and converted to int32.
std::size_t count_hex_avx2(const double* xs, const double* ys, std::size_t n, const HexArgs& h) {
  const __m256d big = _mm256_set1_pd(1.7976931348623157e308);
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  const __m256d xmin2 = _mm256_set1_pd(h.xmin2), sx = _mm256_set1_pd(h.sx);
  const __m256d ymin = _mm256_set1_pd(h.ymin), sy = _mm256_set1_pd(h.sy);
  const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d three = _mm256_set1_pd(3.0);
  const __m256d ia_end = _mm256_set1_pd(h.nxf + 1.0), ja_end = _mm256_set1_pd(h.nyf + 1.0);
  const __m256d nxf = _mm256_set1_pd(h.nxf), nyf = _mm256_set1_pd(h.nyf);
  const __m256d stride_a = _mm256_set1_pd(h.nyf + 1.0), stride_b = nyf;
  const double na = (h.nxf + 1.0) * (h.nyf + 1.0);
  const __m256d base_b = _mm256_set1_pd(na), sink = _mm256_set1_pd(na + h.nxf * h.nyf);
  alignas(16) std::int32_t idx[4];
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    prefetch(xs + i);
    prefetch(ys + i);
    const __m256d x = _mm256_loadu_pd(xs + i), y = _mm256_loadu_pd(ys + i);
    const __m256d fin = _mm256_and_pd(_mm256_cmp_pd(_mm256_and_pd(x, abs_mask), big, _CMP_LE_OQ),
                                      _mm256_cmp_pd(_mm256_and_pd(y, abs_mask), big, _CMP_LE_OQ));
    const __m256d u = _mm256_div_pd(_mm256_sub_pd(x, xmin2), sx);
    const __m256d v = _mm256_div_pd(_mm256_sub_pd(y, ymin), sy);
    const __m256d ia = round_away(u, half, one), ja = round_away(v, half, one);
    const __m256d ib = _mm256_floor_pd(u), jb = _mm256_floor_pd(v);
    const __m256d ua = _mm256_sub_pd(u, ia), va = _mm256_sub_pd(v, ja);
    const __m256d ub = _mm256_sub_pd(_mm256_sub_pd(u, ib), half);
    const __m256d vb = _mm256_sub_pd(_mm256_sub_pd(v, jb), half);
    const __m256d da =
        _mm256_add_pd(_mm256_mul_pd(ua, ua), _mm256_mul_pd(three, _mm256_mul_pd(va, va)));
    const __m256d db =
        _mm256_add_pd(_mm256_mul_pd(ub, ub), _mm256_mul_pd(three, _mm256_mul_pd(vb, vb)));
    const __m256d in_a = _mm256_and_pd(_mm256_and_pd(ge(ja, zero), lt(ja, ja_end)),
                                       _mm256_and_pd(ge(ia, zero), lt(ia, ia_end)));
    const __m256d in_b = _mm256_and_pd(_mm256_and_pd(ge(jb, zero), lt(jb, nyf)),
                                       _mm256_and_pd(ge(ib, zero), lt(ib, nxf)));
    const __m256d cell_a = _mm256_add_pd(ja, _mm256_mul_pd(ia, stride_a));
    const __m256d cell_b = _mm256_add_pd(base_b, _mm256_add_pd(jb, _mm256_mul_pd(ib, stride_b)));
    const __m256d pick_a = _mm256_cmp_pd(da, db, _CMP_LE_OQ);
    const __m256d cell = _mm256_blendv_pd(cell_b, cell_a, pick_a);
    const __m256d ok = _mm256_and_pd(fin, _mm256_blendv_pd(in_b, in_a, pick_a));
    _mm_store_si128(reinterpret_cast<__m128i*>(idx),
                    _mm256_cvttpd_epi32(_mm256_blendv_pd(sink, cell, ok)));
    h.counts[idx[0]] += 1.0;
    h.counts[idx[1]] += 1.0;
    h.counts[idx[2]] += 1.0;
    h.counts[idx[3]] += 1.0;
  }
  return i;
}

}  // namespace
}  // namespace trelvik::kernels
#pragma GCC pop_options

namespace trelvik::kernels {

namespace {

// Finite min/max in one pass; a value replaces the running extreme only when
// strictly beyond it.
std::optional<std::pair<double, double>> finite_range(const double* v, std::size_t n) {
  if ((base::simd_level() == base::SimdLevel::Avx2)) {
    auto [lo, hi] = finite_minmax_avx2(v, n);
    if (!(lo <= hi)) return std::nullopt;
    return std::pair{lo, hi};
  }
  std::size_t i = 0;
  while (i < n && !std::isfinite(v[i]))
    ++i;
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
  // bins' + 1 edges and bins' counts, each returned as a list of floats.
  if (auto ok = check_alloc("histogram", count_text(nb) + " bins",
                            (2.0 * static_cast<double>(nb) + 1.0) * result_bytes::kFloatInList);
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
  for (std::uint64_t i = 0; i <= nb; ++i)
    out.edges[i] = static_cast<double>(i) * width + lo;

  const double last = nbf - 1.0;
  std::uint64_t total = 0;
  const double inv_w = 1.0 / width;
  const bool vector_ok =
      (base::simd_level() == base::SimdLevel::Avx2) && std::isnormal(width) && std::isnormal(inv_w);
  if (nb <= kSplitTablesUpTo && vector_ok) {
    const std::size_t stride = nb + 1;
    std::vector<std::uint64_t> t(4 * stride, 0);
    // Quotients reach about nb; their two roundings differ by < 4 * 2^-53 * nb.
    const CountArgs args{lo,       hi2,   width, inv_w, last, 8.0 * 0x1p-53 * (nbf + 1.0),
                         t.data(), stride};
    total = count_split_avx2(v, n, args);
    out.counts.resize(nb);
    for (std::uint64_t b = 0; b < nb; ++b)
      out.counts[b] =
          static_cast<double>(t[b] + t[stride + b] + t[2 * stride + b] + t[3 * stride + b]);
  } else if (nb <= kSplitTablesUpTo) {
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
      prefetch(v + i);
      total += one(v[i], t0);
      total += one(v[i + 1], t1);
      total += one(v[i + 2], t2);
      total += one(v[i + 3], t3);
    }
    for (; i < n; ++i)
      total += one(v[i], t0);
    out.counts.resize(nb);
    for (std::uint64_t b = 0; b < nb; ++b)
      out.counts[b] = static_cast<double>(t0[b] + t1[b] + t2[b] + t3[b]);
  } else {
    out.counts.assign(nb, 0.0);
    double* c = out.counts.data();
    for (std::size_t i = 0; i < n; ++i) {
      if ((i & 7) == 0) prefetch(v + i);
      double x = v[i];
      if (!(x >= lo && x <= hi2)) continue;
      c[clamp_bin((x - lo) / width, last)] += 1.0;
      ++total;
    }
  }

  if (density) {
    double denom = width * static_cast<double>(total);
    if (denom != 0.0 || std::isnan(denom))
      for (double& c : out.counts)
        c = c / denom;
  }
  return out;
}

base::Result<std::vector<double>> hist2d(const double* xs, std::size_t nxs, const double* ys,
                                         std::size_t nys, std::uint64_t nx, std::uint64_t ny,
                                         double xlo, double xhi, double ylo, double yhi) {
  if (nx == 0 || ny == 0)
    return base::fail("hist2d needs at least one bin on each axis; got nx=0 or ny=0");
  const double nxf = static_cast<double>(nx), nyf = static_cast<double>(ny);
  if (auto ok = check_alloc("hist2d", count_text(nx) + " x " + count_text(ny) + " bins",
                            nxf * nyf * result_bytes::kFloatInList);
      !ok)
    return std::unexpected(ok.error());

  std::vector<double> counts(nx * ny, 0.0);
  const double dx = xlo < xhi ? xhi - xlo : 1.0;
  const double dy = ylo < yhi ? yhi - ylo : 1.0;
  const double lastx = nxf - 1.0, lasty = nyf - 1.0;
  const std::size_t n = std::min(nxs, nys);
  double* c = counts.data();
  for (std::size_t i = 0; i < n; ++i) {
    if ((i & 7) == 0) {
      prefetch(xs + i);
      prefetch(ys + i);
    }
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

// floor and round-half-away-from-zero without a libm call (SSE2 has no rounding
// instruction). x - trunc(x) is exact, so the adjustments are exact too; values of
// magnitude 2^52 and beyond (and NaN) are already integral or hopeless and pass
// through unchanged. The comparisons feed arithmetic rather than branches: for
// scattered points they are coin tosses, and mispredictions cost more than the
// rest of the loop.
inline double trunc_fast(double x) {
  if (!(std::fabs(x) < 4503599627370496.0)) return x;
  return static_cast<double>(static_cast<std::int64_t>(x));
}
inline double floor_fast(double x) {
  const double t = trunc_fast(x);
  return t - static_cast<double>(t > x);
}
inline double round_half_away(double x) {
  const double t = trunc_fast(x);
  const double f = x - t;
  return (t + static_cast<double>(f >= 0.5)) - static_cast<double>(f <= -0.5);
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
  // Per cell: the f64 count, then the (x, y, count) triple the caller receives.
  const double cells = (nxf + 1.0) * (nyf + 1.0) + nxf * nyf;
  if (auto ok = check_alloc("hexbin",
                            count_text(nx, 1) + " x " + count_text(ny, 1) + " + " + count_text(nx) +
                                " x " + count_text(ny) + " hexagon cells",
                            cells * (8.0 + result_bytes::kTriple));
      !ok)
    return std::unexpected(ok.error());

  auto [xmin, xmax] = hex_extent(xlo, xhi);
  auto [ymin, ymax] = hex_extent(ylo, yhi);
  const double pad = (xmax - xmin) * 1e-9;
  const double xmin2 = xmin - pad;
  const double sx = ((pad + xmax) - xmin2) / nxf;
  const double sy = (ymax - ymin) / nyf;

  const std::size_t na = (nx + 1) * (ny + 1), nbc = nx * ny;
  // Lattice A, then lattice B, then one slot that collects dropped points, so the
  // counting loop has no unpredictable branch (A versus B is a coin toss).
  std::vector<double> cells_ab(na + nbc + 1, 0.0);
  double* counts = cells_ab.data();
  const std::size_t dropped = na + nbc;
  const double ia_end = nxf + 1.0, ja_end = nyf + 1.0;
  const std::size_t n = std::min(nxs, nys);
  std::size_t start = 0;
  if ((base::simd_level() == base::SimdLevel::Avx2))
    start = count_hex_avx2(xs, ys, n, HexArgs{xmin2, sx, ymin, sy, nxf, nyf, nx, ny, counts});
  for (std::size_t i = start; i < n; ++i) {
    const double x = xs[i], y = ys[i];
    if (!std::isfinite(x) || !std::isfinite(y)) continue;
    const double u = (x - xmin2) / sx, v = (y - ymin) / sy;
    const double ia = round_half_away(u), ja = round_half_away(v);
    const double ib = floor_fast(u), jb = floor_fast(v);
    const double ua = u - ia, va = v - ja;
    const double ub = u - ib - 0.5, vb = v - jb - 0.5;
    const double da = ua * ua + 3.0 * (va * va);
    const double db = ub * ub + 3.0 * (vb * vb);
    const bool in_a = (ja >= 0.0) & (ja < ja_end) & (ia >= 0.0) & (ia < ia_end);
    const bool in_b = (jb >= 0.0) & (jb < nyf) & (ib >= 0.0) & (ib < nxf);
    const std::size_t cell_a =
        in_a ? static_cast<std::size_t>(ja) + static_cast<std::size_t>(ia) * (ny + 1) : dropped;
    const std::size_t cell_b =
        in_b ? na + static_cast<std::size_t>(jb) + static_cast<std::size_t>(ib) * ny : dropped;
    counts[da <= db ? cell_a : cell_b] += 1.0;
  }
  const double* a = counts;
  const double* b = counts + na;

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
