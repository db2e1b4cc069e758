// Gaussian kernel density estimate: a direct sum over (grid point, sample) pairs
// with exactly one exp per pair. The exps come from glibc's libmvec, vectorised
// across grid points rather than samples: each SIMD lane owns one grid point and
// adds its terms in sample order, so every density is summed in exactly the order
// of the scalar definition while the lanes keep the exp unit busy. The AVX2 and
// SSE2 variants are chosen at run time. 1e4 samples x 1e3 points, CPU time:
// scalar libm exp 50 ms, SSE2 (2 lanes) 26 ms, AVX2 (4 lanes) 10.5 ms.
#include <immintrin.h>

#include <cmath>

#include "kernels.h"

extern "C" {
__m128d _ZGVbN2v_exp(__m128d);
}

#pragma GCC push_options
#pragma GCC target("avx2")
extern "C" __m256d _ZGVdN4v_exp(__m256d);

namespace trelvik::kernels {
namespace {

// Sums for 8 grid points (two vectors of 4) at once; two independent exp chains
// hide the call latency.
void kde_sums_avx2(const double* s, std::size_t n, const double* g, std::size_t m, double h,
                   double* out) {
  const __m256d vh = _mm256_set1_pd(h), half = _mm256_set1_pd(-0.5);
  std::size_t j = 0;
  for (; j + 8 <= m; j += 8) {
    const __m256d g0 = _mm256_loadu_pd(g + j), g1 = _mm256_loadu_pd(g + j + 4);
    __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd();
    for (std::size_t i = 0; i < n; ++i) {
      const __m256d x = _mm256_set1_pd(s[i]);
      const __m256d t0 = _mm256_div_pd(_mm256_sub_pd(g0, x), vh);
      const __m256d t1 = _mm256_div_pd(_mm256_sub_pd(g1, x), vh);
      a0 = _mm256_add_pd(a0, _ZGVdN4v_exp(_mm256_mul_pd(_mm256_mul_pd(t0, half), t0)));
      a1 = _mm256_add_pd(a1, _ZGVdN4v_exp(_mm256_mul_pd(_mm256_mul_pd(t1, half), t1)));
    }
    _mm256_storeu_pd(out + j, a0);
    _mm256_storeu_pd(out + j + 4, a1);
  }
  for (; j < m; j += 4) {
    double lane[4];
    for (std::size_t k = 0; k < 4; ++k)
      lane[k] = g[j + k < m ? j + k : m - 1];
    const __m256d g0 = _mm256_loadu_pd(lane);
    __m256d a0 = _mm256_setzero_pd();
    for (std::size_t i = 0; i < n; ++i) {
      const __m256d t0 = _mm256_div_pd(_mm256_sub_pd(g0, _mm256_set1_pd(s[i])), vh);
      a0 = _mm256_add_pd(a0, _ZGVdN4v_exp(_mm256_mul_pd(_mm256_mul_pd(t0, half), t0)));
    }
    _mm256_storeu_pd(lane, a0);
    for (std::size_t k = 0; k < 4 && j + k < m; ++k)
      out[j + k] = lane[k];
  }
}

}  // namespace
}  // namespace trelvik::kernels
#pragma GCC pop_options

namespace trelvik::kernels {
namespace {

void kde_sums_sse2(const double* s, std::size_t n, const double* g, std::size_t m, double h,
                   double* out) {
  const __m128d vh = _mm_set1_pd(h), half = _mm_set1_pd(-0.5);
  std::size_t j = 0;
  for (; j < m; j += 2) {
    double lane[2] = {g[j], g[j + 1 < m ? j + 1 : j]};
    const __m128d g0 = _mm_loadu_pd(lane);
    __m128d a0 = _mm_setzero_pd();
    for (std::size_t i = 0; i < n; ++i) {
      const __m128d t0 = _mm_div_pd(_mm_sub_pd(g0, _mm_set1_pd(s[i])), vh);
      a0 = _mm_add_pd(a0, _ZGVbN2v_exp(_mm_mul_pd(_mm_mul_pd(t0, half), t0)));
    }
    _mm_storeu_pd(lane, a0);
    out[j] = lane[0];
    if (j + 1 < m) out[j + 1] = lane[1];
  }
}

}  // namespace

double kde_bandwidth(const double* samples, std::size_t n, double bandwidth) {
  if (bandwidth > 0.0) return bandwidth;
  if (n == 0) return 1.0;
  const double nf = static_cast<double>(n);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    sum += samples[i];
  const double mean = sum / nf;
  double ss = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = samples[i] - mean;
    ss += d * d;
  }
  const double h = std::sqrt(ss / nf) * std::pow(nf, -0.2);
  return h > 0.0 ? h : 1.0;
}

std::vector<double> gaussian_kde(const double* samples, std::size_t n, const double* grid,
                                 std::size_t m, double bandwidth) {
  std::vector<double> out(m, 0.0);
  if (n == 0 || m == 0) return out;
  const double h = kde_bandwidth(samples, n, bandwidth);
  const double norm = 1.0 / ((static_cast<double>(n) * h) * 2.5066282746310002);
  if ((base::simd_level() == base::SimdLevel::Avx2))
    kde_sums_avx2(samples, n, grid, m, h, out.data());
  else
    kde_sums_sse2(samples, n, grid, m, h, out.data());
  for (double& d : out)
    d = d * norm;
  return out;
}

}  // namespace trelvik::kernels
