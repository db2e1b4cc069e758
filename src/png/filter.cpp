// PNG row filtering (PNG 9.2-9.4): per row, the filter type whose output has the
// smallest sum of absolute signed bytes. One fused SIMD pass scores all five
// filters (5.4 -> 0.8 ms for an 889 x 667 plot); AVX2 where the CPU has it, SSE2
// (the x86-64 baseline) otherwise. Adler-32 lives here too: it runs over the same
// filtered bytes, in the same deflate tasks.
#include "png_p.h"

#include <emmintrin.h>
#include <immintrin.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

namespace trelvik::png {

namespace {

inline std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

}  // namespace

namespace {

// ---- Row filter kernels --------------------------------------------------------
// Bytes 0..3 of a row have no left neighbour (a = c = 0), so they are handled by
// scalar code; every byte i >= 4 reads row[i], row[i-4], prev[i], prev[i-4] only,
// with no dependence on earlier filtered bytes, so all five filters vectorise
// directly. |v| of a byte v read as int8 is min(v, -v) as unsigned bytes, and
// summing 16 or 32 of those is one psadbw against zero.

inline std::uint32_t sabs(std::uint8_t v) {
  const int s = static_cast<std::int8_t>(v);
  return static_cast<std::uint32_t>(s < 0 ? -s : s);
}

// Head bytes i < min(4, stride): Sub and None keep the byte, Average subtracts
// prev/2, Paeth's predictor is prev (paeth(0, b, 0) = b).
void score_head(const std::uint8_t* r, const std::uint8_t* p, std::size_t n, std::uint64_t s[5]) {
  for (std::size_t i = 0; i < n; ++i) {
    s[0] += sabs(r[i]);
    s[1] += sabs(r[i]);
    s[2] += sabs(static_cast<std::uint8_t>(r[i] - p[i]));
    s[3] += sabs(static_cast<std::uint8_t>(r[i] - (p[i] >> 1)));
    s[4] += sabs(static_cast<std::uint8_t>(r[i] - p[i]));
  }
}

void score_tail_scalar(const std::uint8_t* r, const std::uint8_t* p, std::size_t from,
                       std::size_t to, std::uint64_t s[5]) {
  for (std::size_t i = from; i < to; ++i) {
    const std::uint8_t x = r[i], a = r[i - 4], b = p[i], c = p[i - 4];
    s[0] += sabs(x);
    s[1] += sabs(static_cast<std::uint8_t>(x - a));
    s[2] += sabs(static_cast<std::uint8_t>(x - b));
    s[3] += sabs(static_cast<std::uint8_t>(x - ((a + b) >> 1)));
    s[4] += sabs(static_cast<std::uint8_t>(x - paeth(a, b, c)));
  }
}

// SSE2 (the x86-64 baseline): 16 bytes per step.
inline __m128i abs_s8_sse2(__m128i v) {
  return _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v));
}

inline __m128i avg_floor_sse2(__m128i a, __m128i b) {
  // pavgb rounds up; subtract the carry of odd sums.
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

inline __m128i abs_s16_sse2(__m128i v) {
  return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

// Paeth predictor of 16 bytes: distances in 16-bit lanes, selection masks packed
// back to bytes (unpack and pack are both per 128-bit lane, so order is kept).
inline __m128i paeth_sse2(__m128i a, __m128i b, __m128i c) {
  const __m128i z = _mm_setzero_si128();
  __m128i masks[2][2];
  for (int h = 0; h < 2; ++h) {
    const __m128i a16 = h ? _mm_unpackhi_epi8(a, z) : _mm_unpacklo_epi8(a, z);
    const __m128i b16 = h ? _mm_unpackhi_epi8(b, z) : _mm_unpacklo_epi8(b, z);
    const __m128i c16 = h ? _mm_unpackhi_epi8(c, z) : _mm_unpacklo_epi8(c, z);
    const __m128i bc = _mm_sub_epi16(b16, c16), ac = _mm_sub_epi16(a16, c16);
    const __m128i pa = abs_s16_sse2(bc), pb = abs_s16_sse2(ac),
                  pc = abs_s16_sse2(_mm_add_epi16(bc, ac));
    masks[h][0] = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));  // not a
    masks[h][1] = _mm_cmpgt_epi16(pb, pc);                                         // c over b
  }
  const __m128i not_a = _mm_packs_epi16(masks[0][0], masks[1][0]);
  const __m128i use_c = _mm_packs_epi16(masks[0][1], masks[1][1]);
  const __m128i b_or_c = _mm_or_si128(_mm_and_si128(use_c, c), _mm_andnot_si128(use_c, b));
  return _mm_or_si128(_mm_and_si128(not_a, b_or_c), _mm_andnot_si128(not_a, a));
}

// Adds the scores of bytes [from, to), from >= 4, to s.
void score_body_sse2(const std::uint8_t* r, const std::uint8_t* p, std::size_t from, std::size_t to,
                     std::uint64_t s[5]) {
  const __m128i z = _mm_setzero_si128();
  __m128i acc[5] = {z, z, z, z, z};
  std::size_t i = from;
  for (; i + 16 <= to; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i));
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i - 4));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i - 4));
    acc[0] = _mm_add_epi64(acc[0], _mm_sad_epu8(abs_s8_sse2(x), z));
    acc[1] = _mm_add_epi64(acc[1], _mm_sad_epu8(abs_s8_sse2(_mm_sub_epi8(x, a)), z));
    acc[2] = _mm_add_epi64(acc[2], _mm_sad_epu8(abs_s8_sse2(_mm_sub_epi8(x, b)), z));
    acc[3] =
        _mm_add_epi64(acc[3], _mm_sad_epu8(abs_s8_sse2(_mm_sub_epi8(x, avg_floor_sse2(a, b))), z));
    acc[4] =
        _mm_add_epi64(acc[4], _mm_sad_epu8(abs_s8_sse2(_mm_sub_epi8(x, paeth_sse2(a, b, c))), z));
  }
  for (int k = 0; k < 5; ++k) {
    alignas(16) std::uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc[k]);
    s[k] += lanes[0] + lanes[1];
  }
  score_tail_scalar(r, p, i, to, s);
}

// Writes bytes [from, to), from >= 4, of the row filtered with `type` (1..4).
void filter_body_sse2(std::uint8_t type, const std::uint8_t* r, const std::uint8_t* p,
                      std::size_t from, std::size_t to, std::uint8_t* out) {
  std::size_t i = from;
  for (; i + 16 <= to; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i));
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i - 4));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i v;
    switch (type) {
      case 1: v = _mm_sub_epi8(x, a); break;
      case 2: v = _mm_sub_epi8(x, b); break;
      case 3: v = _mm_sub_epi8(x, avg_floor_sse2(a, b)); break;
      default: {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i - 4));
        v = _mm_sub_epi8(x, paeth_sse2(a, b, c));
      }
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i - from), v);
  }
  for (; i < to; ++i) {
    const std::uint8_t x = r[i], a = r[i - 4], b = p[i];
    std::uint8_t pred;
    switch (type) {
      case 1: pred = a; break;
      case 2: pred = b; break;
      case 3: pred = static_cast<std::uint8_t>((a + b) >> 1); break;
      default: pred = paeth(a, b, p[i - 4]);
    }
    out[i - from] = static_cast<std::uint8_t>(x - pred);
  }
}

}  // namespace
}  // namespace trelvik::png

// AVX2: 32 bytes per step, the rest of the row through the SSE2 code. Compiled
// for AVX2 here only and entered only when the CPU reports it.
#pragma GCC push_options
#pragma GCC target("avx2")
namespace trelvik::png {
namespace {

inline __m256i abs_s8_avx2(__m256i v) {
  return _mm256_min_epu8(v, _mm256_sub_epi8(_mm256_setzero_si256(), v));
}

inline __m256i paeth_avx2(__m256i a, __m256i b, __m256i c) {
  const __m256i z = _mm256_setzero_si256();
  const __m256i a_lo = _mm256_unpacklo_epi8(a, z), a_hi = _mm256_unpackhi_epi8(a, z);
  const __m256i b_lo = _mm256_unpacklo_epi8(b, z), b_hi = _mm256_unpackhi_epi8(b, z);
  const __m256i c_lo = _mm256_unpacklo_epi8(c, z), c_hi = _mm256_unpackhi_epi8(c, z);
  const __m256i bc_lo = _mm256_sub_epi16(b_lo, c_lo), ac_lo = _mm256_sub_epi16(a_lo, c_lo);
  const __m256i bc_hi = _mm256_sub_epi16(b_hi, c_hi), ac_hi = _mm256_sub_epi16(a_hi, c_hi);
  const __m256i pa_lo = _mm256_abs_epi16(bc_lo), pb_lo = _mm256_abs_epi16(ac_lo);
  const __m256i pc_lo = _mm256_abs_epi16(_mm256_add_epi16(bc_lo, ac_lo));
  const __m256i pa_hi = _mm256_abs_epi16(bc_hi), pb_hi = _mm256_abs_epi16(ac_hi);
  const __m256i pc_hi = _mm256_abs_epi16(_mm256_add_epi16(bc_hi, ac_hi));
  const __m256i not_a = _mm256_packs_epi16(
      _mm256_or_si256(_mm256_cmpgt_epi16(pa_lo, pb_lo), _mm256_cmpgt_epi16(pa_lo, pc_lo)),
      _mm256_or_si256(_mm256_cmpgt_epi16(pa_hi, pb_hi), _mm256_cmpgt_epi16(pa_hi, pc_hi)));
  const __m256i use_c =
      _mm256_packs_epi16(_mm256_cmpgt_epi16(pb_lo, pc_lo), _mm256_cmpgt_epi16(pb_hi, pc_hi));
  return _mm256_blendv_epi8(a, _mm256_blendv_epi8(b, c, use_c), not_a);
}

void score_body_avx2(const std::uint8_t* r, const std::uint8_t* p, std::size_t from, std::size_t to,
                     std::uint64_t s[5]) {
  const __m256i z = _mm256_setzero_si256(), one = _mm256_set1_epi8(1);
  __m256i acc[5] = {z, z, z, z, z};
  std::size_t i = from;
  for (; i + 32 <= to; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + i));
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + i - 4));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i - 4));
    const __m256i avg =
        _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), one));
    acc[0] = _mm256_add_epi64(acc[0], _mm256_sad_epu8(abs_s8_avx2(x), z));
    acc[1] = _mm256_add_epi64(acc[1], _mm256_sad_epu8(abs_s8_avx2(_mm256_sub_epi8(x, a)), z));
    acc[2] = _mm256_add_epi64(acc[2], _mm256_sad_epu8(abs_s8_avx2(_mm256_sub_epi8(x, b)), z));
    acc[3] = _mm256_add_epi64(acc[3], _mm256_sad_epu8(abs_s8_avx2(_mm256_sub_epi8(x, avg)), z));
    acc[4] = _mm256_add_epi64(
        acc[4], _mm256_sad_epu8(abs_s8_avx2(_mm256_sub_epi8(x, paeth_avx2(a, b, c))), z));
  }
  for (int k = 0; k < 5; ++k) {
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc[k]);
    s[k] += lanes[0] + lanes[1] + lanes[2] + lanes[3];
  }
  score_body_sse2(r, p, i, to, s);
}

// Adler-32 (RFC 1950) 32 bytes per step. Over a chunk of 32 bytes x0..x31, s1
// gains sum(x) and s2 gains 32 * s1 + sum((32 - j) * xj); the weighted sums come
// from pmaddubsw, the running s1 of each chunk is accumulated in vector lanes, and
// both are reduced modulo 65521 once per block of 1024 chunks, whose lane sums
// stay below 2^31 for any input.
std::uint32_t adler32_avx2(std::uint32_t adler, const std::uint8_t* p, std::size_t n) {
  constexpr std::uint32_t kMod = 65521;
  constexpr std::size_t kBlockChunks = 1024;
  std::uint64_t s1 = adler & 0xFFFF, s2 = adler >> 16;
  const __m256i z = _mm256_setzero_si256(), ones = _mm256_set1_epi16(1);
  const __m256i weights =
      _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                       13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  while (n >= 32) {
    const std::size_t chunks = std::min(n / 32, kBlockChunks);
    __m256i sum = z, prefix = z, weighted = z;
    for (std::size_t k = 0; k < chunks; ++k, p += 32) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      prefix = _mm256_add_epi32(prefix, sum);
      sum = _mm256_add_epi32(sum, _mm256_sad_epu8(x, z));
      weighted =
          _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(x, weights), ones));
    }
    alignas(32) std::uint32_t a[8], b[8], c[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(a), sum);
    _mm256_store_si256(reinterpret_cast<__m256i*>(b), prefix);
    _mm256_store_si256(reinterpret_cast<__m256i*>(c), weighted);
    std::uint64_t sum_all = 0, prefix_all = 0, weighted_all = 0;
    for (int l = 0; l < 8; ++l)
      sum_all += a[l], prefix_all += b[l], weighted_all += c[l];
    s2 = (s2 + 32 * (s1 * chunks + prefix_all) + weighted_all) % kMod;
    s1 = (s1 + sum_all) % kMod;
    n -= chunks * 32;
  }
  for (; n > 0; --n, ++p) {
    s1 += *p;
    s2 += s1;
  }
  return static_cast<std::uint32_t>((s2 % kMod) << 16 | (s1 % kMod));
}

}  // namespace
}  // namespace trelvik::png
#pragma GCC pop_options

namespace trelvik::png {

namespace {

bool use_avx2() { return base::simd_level() == base::SimdLevel::Avx2; }

bool all_zero(const std::uint8_t* p, std::size_t n) {
  // Word-wise scan; rows are short enough that the early exit matters more than width.
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w) return false;
  }
  for (; i < n; ++i)
    if (p[i]) return false;
  return true;
}

}  // namespace

std::uint32_t adler32_of(const std::uint8_t* data, std::size_t size) {
  if (use_avx2()) return adler32_avx2(1, data, size);
  return static_cast<std::uint32_t>(adler32_z(adler32(0L, Z_NULL, 0), data, size));
}

std::array<std::uint64_t, 5> filter_scores(const std::uint8_t* row, const std::uint8_t* prev,
                                           std::size_t stride) {
  std::array<std::uint64_t, 5> s{};
  const std::size_t head = std::min<std::size_t>(4, stride);
  score_head(row, prev, head, s.data());
  if (stride > 4) {
    if (use_avx2())
      score_body_avx2(row, prev, 4, stride, s.data());
    else
      score_body_sse2(row, prev, 4, stride, s.data());
  }
  return s;
}

std::uint8_t choose_filter(const std::uint8_t* row, const std::uint8_t* prev, std::size_t stride) {
  // Exact shortcuts: a zero row scores 0 under None (the lowest type); otherwise a
  // row equal to the one above scores 0 under Up while None and Sub (which only
  // reach 0 on a zero row) score more.
  if (all_zero(row, stride)) return 0;
  if (std::memcmp(row, prev, stride) == 0) return 2;
  const auto s = filter_scores(row, prev, stride);
  std::uint8_t best = 0;
  for (std::uint8_t t = 1; t < 5; ++t)
    if (s[t] < s[best]) best = t;
  return best;
}

void apply_filter_range(std::uint8_t type, const std::uint8_t* row, const std::uint8_t* prev,
                        std::size_t from, std::size_t to, std::uint8_t* out) {
  if (from >= to) return;
  if (type == 0 || type > 4) {
    std::memcpy(out, row + from, to - from);
    return;
  }
  std::size_t i = from;
  for (; i < to && i < 4; ++i) {
    const std::uint8_t pred = type == 1   ? 0
                              : type == 3 ? static_cast<std::uint8_t>(prev[i] >> 1)
                                          : prev[i];
    out[i - from] = static_cast<std::uint8_t>(row[i] - pred);
  }
  if (i < to) filter_body_sse2(type, row, prev, i, to, out + (i - from));
}

void apply_filter(std::uint8_t type, const std::uint8_t* row, const std::uint8_t* prev,
                  std::size_t stride, std::uint8_t* out) {
  apply_filter_range(type, row, prev, 0, stride, out);
}

std::vector<std::uint8_t> filter_scanlines(const std::uint8_t* pixels, std::size_t stride,
                                           std::uint32_t height) {
  const std::size_t line = stride + 1;
  std::vector<std::uint8_t> out(line * height);
  const std::vector<std::uint8_t> zeros(stride, 0);
  const std::size_t grain = std::max<std::size_t>(1, 65536 / line);
  base::parallel_for(height, grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      const std::uint8_t* row = pixels + y * stride;
      const std::uint8_t* prev = y == 0 ? zeros.data() : row - stride;
      std::uint8_t* dst = out.data() + y * line;
      dst[0] = choose_filter(row, prev, stride);
      apply_filter(dst[0], row, prev, stride, dst + 1);
    }
  });
  return out;
}

}  // namespace trelvik::png
