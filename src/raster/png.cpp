// PNG encoder (PNG spec, ISO/IEC 15948): adaptive filtering per row and
// segment-parallel deflate. A segment ends with Z_SYNC_FLUSH (byte aligned, stream
// left open) except the last, which ends with Z_FINISH; concatenated they form one
// valid deflate stream. zlib's level-6 deflate is most of the time and its bytes
// are fixed, so the rest is kept off its path: one fused SIMD pass scores all five
// filters (5.4 -> 0.8 ms for an 889 x 667 plot), each segment task filters its own
// slice and computes its Adler-32 and CRC-32, and the calling thread only joins.
#include "png.h"

#include <emmintrin.h>
#include <immintrin.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

namespace trelvik::raster {

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

inline std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

}  // namespace

void write_signature(std::vector<std::uint8_t>& out) {
  static const std::uint8_t sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  out.insert(out.end(), sig, sig + 8);
}

void write_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::uint8_t* data,
                 std::size_t size) {
  put_u32(out, static_cast<std::uint32_t>(size));
  const std::size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  if (size) out.insert(out.end(), data, data + size);
  const uLong crc = crc32_z(crc32(0L, Z_NULL, 0), out.data() + type_at, size + 4);
  put_u32(out, static_cast<std::uint32_t>(crc));
}

void write_ihdr(std::vector<std::uint8_t>& out, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> d;
  put_u32(d, width);
  put_u32(d, height);
  const std::uint8_t rest[5] = {8, 6, 0, 0, 0};
  d.insert(d.end(), rest, rest + 5);
  write_chunk(out, "IHDR", d.data(), d.size());
}

void write_phys(std::vector<std::uint8_t>& out, std::uint32_t ppm) {
  std::vector<std::uint8_t> d;
  put_u32(d, ppm);
  put_u32(d, ppm);
  d.push_back(1);
  write_chunk(out, "pHYs", d.data(), d.size());
}

base::Result<void> check_frame_len(std::size_t bytes, std::size_t stride, std::uint32_t width,
                                   std::uint32_t height, std::optional<std::size_t> frame) {
  const auto need = base::checked_mul(stride, height);
  if (need && *need == bytes) return {};
  const std::string subject = frame ? "frame " + std::to_string(*frame) : "pixel buffer";
  std::string exp_text;
  if (need) {
    exp_text = std::to_string(*need);
  } else {
    // stride * height beyond size_t: print the exact 128-bit product.
    unsigned __int128 p = static_cast<unsigned __int128>(stride) * height;
    while (p > 0) {
      exp_text.insert(exp_text.begin(), static_cast<char>('0' + static_cast<int>(p % 10)));
      p /= 10;
    }
  }
  return base::fail(subject + " is " + std::to_string(bytes) + " bytes, expected " + exp_text +
                    " for " + std::to_string(width) + " x " + std::to_string(height));
}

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
inline __m128i abs_s8_sse2(__m128i v) { return _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v)); }

inline __m128i avg_floor_sse2(__m128i a, __m128i b) {
  // pavgb rounds up; subtract the carry of odd sums.
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

inline __m128i abs_s16_sse2(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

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
    const __m128i pa = abs_s16_sse2(bc), pb = abs_s16_sse2(ac), pc = abs_s16_sse2(_mm_add_epi16(bc, ac));
    masks[h][0] = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));  // not a
    masks[h][1] = _mm_cmpgt_epi16(pb, pc);                                           // c over b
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
    acc[3] = _mm_add_epi64(acc[3], _mm_sad_epu8(abs_s8_sse2(_mm_sub_epi8(x, avg_floor_sse2(a, b))), z));
    acc[4] = _mm_add_epi64(acc[4], _mm_sad_epu8(abs_s8_sse2(_mm_sub_epi8(x, paeth_sse2(a, b, c))), z));
  }
  for (int k = 0; k < 5; ++k) {
    alignas(16) std::uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc[k]);
    s[k] += lanes[0] + lanes[1];
  }
  score_tail_scalar(r, p, i, to, s);
}

// Writes bytes [from, to), from >= 4, of the row filtered with `type` (1..4).
void filter_body_sse2(std::uint8_t type, const std::uint8_t* r, const std::uint8_t* p, std::size_t from,
                      std::size_t to, std::uint8_t* out) {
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
}  // namespace trelvik::raster

// AVX2: 32 bytes per step, the rest of the row through the SSE2 code. Compiled
// for AVX2 here only and entered only when the CPU reports it.
#pragma GCC push_options
#pragma GCC target("avx2")
namespace trelvik::raster {
namespace {

inline __m256i abs_s8_avx2(__m256i v) { return _mm256_min_epu8(v, _mm256_sub_epi8(_mm256_setzero_si256(), v)); }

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
  const __m256i use_c = _mm256_packs_epi16(_mm256_cmpgt_epi16(pb_lo, pc_lo), _mm256_cmpgt_epi16(pb_hi, pc_hi));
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
    const __m256i avg = _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), one));
    acc[0] = _mm256_add_epi64(acc[0], _mm256_sad_epu8(abs_s8_avx2(x), z));
    acc[1] = _mm256_add_epi64(acc[1], _mm256_sad_epu8(abs_s8_avx2(_mm256_sub_epi8(x, a)), z));
    acc[2] = _mm256_add_epi64(acc[2], _mm256_sad_epu8(abs_s8_avx2(_mm256_sub_epi8(x, b)), z));
    acc[3] = _mm256_add_epi64(acc[3], _mm256_sad_epu8(abs_s8_avx2(_mm256_sub_epi8(x, avg)), z));
    acc[4] = _mm256_add_epi64(acc[4], _mm256_sad_epu8(abs_s8_avx2(_mm256_sub_epi8(x, paeth_avx2(a, b, c))), z));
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
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
                                           15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  while (n >= 32) {
    const std::size_t chunks = std::min(n / 32, kBlockChunks);
    __m256i sum = z, prefix = z, weighted = z;
    for (std::size_t k = 0; k < chunks; ++k, p += 32) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      prefix = _mm256_add_epi32(prefix, sum);
      sum = _mm256_add_epi32(sum, _mm256_sad_epu8(x, z));
      weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(x, weights), ones));
    }
    alignas(32) std::uint32_t a[8], b[8], c[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(a), sum);
    _mm256_store_si256(reinterpret_cast<__m256i*>(b), prefix);
    _mm256_store_si256(reinterpret_cast<__m256i*>(c), weighted);
    std::uint64_t sum_all = 0, prefix_all = 0, weighted_all = 0;
    for (int l = 0; l < 8; ++l) sum_all += a[l], prefix_all += b[l], weighted_all += c[l];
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
}  // namespace trelvik::raster
#pragma GCC pop_options

namespace trelvik::raster {

namespace {

// A forced AVX2 request on a CPU without it runs SSE2 rather than fault.
bool use_avx2(FilterIsa isa) { return isa != FilterIsa::Sse2 && base::has_avx2(); }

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

bool filter_isa_supported(FilterIsa isa) { return isa != FilterIsa::Avx2 || base::has_avx2(); }

std::uint32_t adler32_of(const std::uint8_t* data, std::size_t size, bool avx2) {
  if (avx2 && base::has_avx2()) return adler32_avx2(1, data, size);
  return static_cast<std::uint32_t>(adler32_z(adler32(0L, Z_NULL, 0), data, size));
}

std::array<std::uint64_t, 5> filter_scores(const std::uint8_t* row, const std::uint8_t* prev,
                                           std::size_t stride, FilterIsa isa) {
  std::array<std::uint64_t, 5> s{};
  const std::size_t head = std::min<std::size_t>(4, stride);
  score_head(row, prev, head, s.data());
  if (stride > 4) {
    if (use_avx2(isa))
      score_body_avx2(row, prev, 4, stride, s.data());
    else
      score_body_sse2(row, prev, 4, stride, s.data());
  }
  return s;
}

std::uint8_t choose_filter(const std::uint8_t* row, const std::uint8_t* prev, std::size_t stride,
                           FilterIsa isa) {
  // Exact shortcuts: a zero row scores 0 under None (the lowest type); otherwise a
  // row equal to the one above scores 0 under Up while None and Sub (which only
  // reach 0 on a zero row) score more.
  if (all_zero(row, stride)) return 0;
  if (std::memcmp(row, prev, stride) == 0) return 2;
  const auto s = filter_scores(row, prev, stride, isa);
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
    const std::uint8_t pred = type == 1 ? 0 : type == 3 ? static_cast<std::uint8_t>(prev[i] >> 1) : prev[i];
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

namespace {

// Raw deflate of one segment at level 6, sync-flushed unless it is the last.
// Compresses into a scratch buffer of deflateBound bytes and keeps an exact-size
// copy, so no bound-sized buffer is zero-filled, kept or shrunk per segment.
void deflate_segment(const std::uint8_t* data, std::size_t len, bool last, DeflateSegment& seg) {
  seg.length = len;
  seg.adler = adler32_of(data, len, base::has_avx2());
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw base::InternalError("deflate initialisation failed");
  std::size_t cap = deflateBound(&zs, len) + 16;
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[cap]);
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(len);
  zs.next_out = buf.get();
  zs.avail_out = static_cast<uInt>(cap);
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    const int rc = deflate(&zs, flush);
    const bool done = last ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out > 0);
    if (done) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      deflateEnd(&zs);
      throw base::InternalError("deflate failed");
    }
    const std::size_t used = cap - zs.avail_out;
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[cap * 2]);
    std::memcpy(bigger.get(), buf.get(), used);
    buf = std::move(bigger);
    cap *= 2;
    zs.next_out = buf.get() + used;
    zs.avail_out = static_cast<uInt>(cap - used);
  }
  seg.data.assign(buf.get(), buf.get() + (cap - zs.avail_out));
  seg.crc = static_cast<std::uint32_t>(crc32_z(crc32(0L, Z_NULL, 0), seg.data.data(), seg.data.size()));
  deflateEnd(&zs);
}

// Filtering and compression fused per segment: row filter types are chosen first
// (parallel over rows, scoring only), then each segment task writes its own 256
// KiB slice of the filtered image into a private buffer and deflates it while it
// is still in cache. The whole filtered image never exists, and the only barrier
// before compression starts is the cheap scoring pass. Bytes equal
// filter_scanlines + deflate_parallel.
std::vector<DeflateSegment> filter_and_deflate(const std::uint8_t* pixels, std::size_t stride,
                                               std::uint32_t height) {
  const std::size_t line = stride + 1;
  const std::size_t total = line * height;
  if (total == 0) return {};
  const std::vector<std::uint8_t> zeros(stride, 0);
  std::vector<std::uint8_t> types(height);
  base::parallel_for(height, std::max<std::size_t>(1, 65536 / line), [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      const std::uint8_t* row = pixels + y * stride;
      types[y] = choose_filter(row, y == 0 ? zeros.data() : row - stride, stride);
    }
  });
  const std::size_t n = (total + kDeflateSegmentBytes - 1) / kDeflateSegmentBytes;
  std::vector<DeflateSegment> segs(n);
  base::parallel_for(n, 1, [&](std::size_t begin, std::size_t end) {
    std::unique_ptr<std::uint8_t[]> slice(new std::uint8_t[std::min(kDeflateSegmentBytes, total)]);
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t off = k * kDeflateSegmentBytes;
      const std::size_t len = std::min(kDeflateSegmentBytes, total - off);
      // Rows overlapping [off, end): row y holds its type byte at y * line and
      // filtered byte i at y * line + 1 + i.
      const std::size_t end_at = off + len;
      for (std::size_t y = off / line; y < height && y * line < end_at; ++y) {
        const std::size_t row_at = y * line;
        if (row_at >= off) slice[row_at - off] = types[y];
        const std::size_t from = off > row_at + 1 ? off - row_at - 1 : 0;
        const std::size_t stop = std::min(end_at, row_at + line);
        const std::size_t to = stop > row_at + 1 ? stop - row_at - 1 : 0;
        const std::uint8_t* row = pixels + y * stride;
        apply_filter_range(types[y], row, y == 0 ? zeros.data() : row - stride, from, to,
                           slice.get() + (row_at + 1 + from - off));
      }
      deflate_segment(slice.get(), len, k + 1 == n, segs[k]);
    }
  });
  return segs;
}

}  // namespace

std::vector<DeflateSegment> deflate_parallel(const std::uint8_t* data, std::size_t size) {
  const std::size_t n = (size + kDeflateSegmentBytes - 1) / kDeflateSegmentBytes;
  std::vector<DeflateSegment> segs(n);
  base::parallel_for(n, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t off = k * kDeflateSegmentBytes;
      deflate_segment(data + off, std::min(kDeflateSegmentBytes, size - off), k + 1 == n, segs[k]);
    }
  });
  return segs;
}

std::uint32_t combined_adler(const std::vector<DeflateSegment>& segments) {
  uLong a = 1;
  for (const DeflateSegment& s : segments)
    a = adler32_combine(a, s.adler, static_cast<z_off_t>(s.length));
  return static_cast<std::uint32_t>(a);
}

namespace {

// Header, segments (released once copied), an empty final block when there is no
// data at all (so the stream stays decodable), Adler-32 trailer.
void append_zlib(std::vector<std::uint8_t>& out, std::vector<DeflateSegment>& segs) {
  const std::uint32_t adler = combined_adler(segs);
  out.push_back(0x78);
  out.push_back(0x9C);
  if (segs.empty()) {
    out.push_back(0x03);
    out.push_back(0x00);
  }
  for (DeflateSegment& s : segs) {
    out.insert(out.end(), s.data.begin(), s.data.end());
    s.data = {};
  }
  put_u32(out, adler);
}

std::size_t compressed_size(const std::vector<DeflateSegment>& segs) {
  std::size_t n = 0;
  for (const DeflateSegment& s : segs) n += s.data.size();
  return n;
}

}  // namespace

namespace {

// Appends bytes to IDAT chunks of at most `max_chunk` data bytes, patching each
// chunk's length and CRC when it is closed.
class IdatWriter {
 public:
  IdatWriter(std::vector<std::uint8_t>& out, std::size_t max_chunk) : out_(out), max_(max_chunk) {}
  // `crc`, when given, is the CRC-32 of all n bytes: it is folded in with
  // crc32_combine when the bytes go into one chunk, instead of reading them again
  // on this (the only) thread.
  void append(const std::uint8_t* data, std::size_t n, std::optional<std::uint32_t> crc = std::nullopt) {
    while (n > 0) {
      if (!open_) open();
      const std::size_t take = std::min(n, max_ - size_);
      out_.insert(out_.end(), data, data + take);
      crc_ = crc && take == n ? crc32_combine(crc_, *crc, static_cast<z_off_t>(n))
                              : crc32_z(crc_, data, take);
      crc.reset();  // it covers the whole piece, not a remainder
      size_ += take;
      data += take;
      n -= take;
      if (size_ == max_) close();
    }
  }
  void finish() {
    if (open_) close();
  }

 private:
  void open() {
    at_ = out_.size();
    put_u32(out_, 0);
    out_.insert(out_.end(), {'I', 'D', 'A', 'T'});
    crc_ = crc32_z(crc32(0L, Z_NULL, 0), out_.data() + at_ + 4, 4);
    size_ = 0;
    open_ = true;
  }
  void close() {
    for (int i = 0; i < 4; ++i) out_[at_ + i] = static_cast<std::uint8_t>(size_ >> (24 - 8 * i));
    put_u32(out_, static_cast<std::uint32_t>(crc_));
    open_ = false;
  }
  std::vector<std::uint8_t>& out_;
  std::size_t max_;
  std::size_t at_ = 0, size_ = 0;
  uLong crc_ = 0;
  bool open_ = false;
};

}  // namespace

void write_idat(std::vector<std::uint8_t>& out, std::vector<DeflateSegment>& segments,
                std::size_t max_chunk) {
  IdatWriter w(out, std::clamp<std::size_t>(max_chunk, 1, kMaxChunkData));
  const std::uint32_t adler = combined_adler(segments);
  const std::uint8_t header[4] = {0x78, 0x9C, 0x03, 0x00};
  w.append(header, segments.empty() ? 4 : 2);
  for (DeflateSegment& s : segments) {
    w.append(s.data.data(), s.data.size(), s.crc);
    s.data = {};
  }
  const std::uint8_t trailer[4] = {static_cast<std::uint8_t>(adler >> 24), static_cast<std::uint8_t>(adler >> 16),
                                   static_cast<std::uint8_t>(adler >> 8), static_cast<std::uint8_t>(adler)};
  w.append(trailer, 4);
  w.finish();
}

std::vector<std::uint8_t> frame_zlib(const std::uint8_t* pixels, std::size_t stride,
                                     std::uint32_t height) {
  std::vector<DeflateSegment> segs = filter_and_deflate(pixels, stride, height);
  std::vector<std::uint8_t> out;
  out.reserve(compressed_size(segs) + 8);
  append_zlib(out, segs);
  return out;
}

std::uint32_t pixels_per_metre(double dpi) {
  const double v = std::round(dpi / 0.0254);
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

namespace {

// Straight value of premultiplied channel c at alpha a, indexed a * 256 + c. The
// entries are computed once with the double formula (c / (a / 255) + 0.5, clamped,
// truncated), so the lookup is bit-identical to it. With the lookup and the
// four-pixel skip over opaque and empty runs, a 889 x 667 transparent plot
// converts in 0.2-0.4 ms instead of 0.7 ms (one thread).
const std::uint8_t* unpremultiply_table() {
  static const std::vector<std::uint8_t> table = [] {
    std::vector<std::uint8_t> t(256 * 256, 0);
    for (int a = 1; a < 256; ++a) {
      const double k = a / 255.0;
      for (int c = 0; c < 256; ++c)
        t[static_cast<std::size_t>(a) * 256 + c] = static_cast<std::uint8_t>(std::clamp(c / k + 0.5, 0.0, 255.0));
    }
    return t;
  }();
  return table.data();
}

}  // namespace

void unpremultiply(std::vector<std::uint8_t>& data) {
  const std::size_t pixels = data.size() / 4;
  const std::uint8_t* table = unpremultiply_table();
  base::parallel_for(pixels, 1 << 16, [&](std::size_t begin, std::size_t end) {
    std::uint8_t* px = data.data();
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u)), zero = _mm_setzero_si128();
    std::size_t i = begin;
    while (i < end) {
      // Runs of opaque pixels (kept) and of alpha-0 pixels (all zero) go four at
      // a time; a zero block is not rewritten.
      if (i + 4 <= end) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + i * 4));
        const __m128i a = _mm_and_si128(v, alpha);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(a, alpha)) == 0xFFFF) {
          i += 4;
          continue;
        }
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(a, zero)) == 0xFFFF) {
          if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)) != 0xFFFF)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(px + i * 4), zero);
          i += 4;
          continue;
        }
      }
      std::uint8_t* p = px + i * 4;
      if (p[3] != 255) {
        const std::uint8_t* row = table + static_cast<std::size_t>(p[3]) * 256;
        p[0] = row[p[0]];
        p[1] = row[p[1]];
        p[2] = row[p[2]];
      }
      ++i;
    }
  });
}

base::Result<std::vector<std::uint8_t>> scene_to_png(const scene::Scene& scene, double dpi,
                                                     bool transparent) {
  if (!std::isfinite(dpi) || !(dpi > 0)) dpi = 72.0;
  auto rendered = render_pixmap(scene, dpi / 72.0, transparent);
  if (!rendered) return std::unexpected(rendered.error());
  PixelBuffer pixels = std::move(*rendered);
  if (transparent) unpremultiply(pixels.data);
  const std::size_t stride = static_cast<std::size_t>(pixels.width) * 4;
  if (auto ok = check_frame_len(pixels.data.size(), stride, pixels.width, pixels.height,
                                std::nullopt);
      !ok)
    return std::unexpected(ok.error());

  std::vector<DeflateSegment> segs = filter_and_deflate(pixels.data.data(), stride, pixels.height);
  pixels.data = {};

  // IDAT is written in place so the zlib stream is never held twice.
  std::vector<std::uint8_t> out;
  out.reserve(compressed_size(segs) + 128);
  write_signature(out);
  write_ihdr(out, pixels.width, pixels.height);
  write_phys(out, pixels_per_metre(dpi));
  write_idat(out, segs);
  write_chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace trelvik::raster
