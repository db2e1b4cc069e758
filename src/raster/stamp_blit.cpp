// The integer blit of one tile: source-over through an optional mask and tint,
// four pixels at a time in SSE2 (the x86-64 baseline) or eight with AVX2 at
// SimdLevel::Avx2, the same bytes as the plain per-pixel arithmetic.
#include "stamp_p.h"

namespace trelvik::raster {

using namespace stamping;

namespace {

inline std::uint32_t load_px(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// SSE2 (the x86-64 baseline): 16-bit lanes, two pixels per register.
namespace sse2 {

using V = __m128i;
[[gnu::always_inline]] inline V zero() { return _mm_setzero_si128(); }
[[gnu::always_inline]] inline V splat(short v) { return _mm_set1_epi16(v); }
[[gnu::always_inline]] inline V add(V a, V b) { return _mm_add_epi16(a, b); }
[[gnu::always_inline]] inline V sub(V a, V b) { return _mm_sub_epi16(a, b); }
[[gnu::always_inline]] inline V mullo(V a, V b) { return _mm_mullo_epi16(a, b); }
[[gnu::always_inline]] inline V shr8(V a) { return _mm_srli_epi16(a, 8); }
[[gnu::always_inline]] inline V eq(V a, V b) { return _mm_cmpeq_epi16(a, b); }
[[gnu::always_inline]] inline V min(V a, V b) { return _mm_min_epi16(a, b); }
[[gnu::always_inline]] inline V bit_or(V a, V b) { return _mm_or_si128(a, b); }
[[gnu::always_inline]] inline V bit_and(V a, V b) { return _mm_and_si128(a, b); }
[[gnu::always_inline]] inline V bit_andnot(V a, V b) { return _mm_andnot_si128(a, b); }
[[gnu::always_inline]] inline V alpha(V v) {
  return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xFF), 0xFF);
}

#include "stamp_lanes_p.h"

}  // namespace sse2

// Four pixels: unpacked to 16-bit lanes, blended, packed back.
template <bool kTint, bool kOpaqueTint, bool kMask>
[[gnu::always_inline]] inline void blend4(std::uint8_t* d, const std::uint8_t* s,
                                          const std::uint8_t* m, std::uint32_t tint_px,
                                          std::uint32_t ta) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i s8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i d8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
  const __m128i tint = _mm_unpacklo_epi8(_mm_set1_epi32(static_cast<int>(tint_px)), zero);
  const __m128i tav = _mm_set1_epi16(static_cast<short>(ta));
  __m128i cov_lo = zero, cov_hi = zero;
  if constexpr (kMask) {
    std::int32_t c4;
    std::memcpy(&c4, m, 4);
    __m128i c = _mm_cvtsi32_si128(c4);
    c = _mm_unpacklo_epi8(c, c);
    c = _mm_unpacklo_epi16(c, c);  // each coverage byte four times
    cov_lo = _mm_unpacklo_epi8(c, zero);
    cov_hi = _mm_unpackhi_epi8(c, zero);
  }
  const __m128i lo = sse2::blend_lanes<kTint, kOpaqueTint, kMask>(
      _mm_unpacklo_epi8(s8, zero), _mm_unpacklo_epi8(d8, zero), tint, tav, cov_lo);
  const __m128i hi = sse2::blend_lanes<kTint, kOpaqueTint, kMask>(
      _mm_unpackhi_epi8(s8, zero), _mm_unpackhi_epi8(d8, zero), tint, tav, cov_hi);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(lo, hi));
}

// The blit's inner loop, specialised so that no per-pixel test is spent on the
// tint and mask choices (an opaque tint gives A = div255(sa * 255) = sa): the
// part of a tile row from column `col` on, four pixels at a time while
// they lie in the clipped row (columns past the span's end have alpha 0 and
// are left as they are), then pixel by pixel.
template <bool kTint, bool kOpaqueTint, bool kMask>
[[gnu::always_inline]] inline void blit_row_rest(std::uint8_t* d, const std::uint8_t* s,
                                                 const std::uint8_t* m, std::int64_t col,
                                                 std::int64_t e, std::int64_t c1,
                                                 std::uint32_t tint_px, std::uint32_t ta) {
  for (; col < e && col + 4 <= c1; col += 4, s += 16, d += 16, m += kMask ? 4 : 0)
    blend4<kTint, kOpaqueTint, kMask>(d, s, m, tint_px, ta);
  for (; col < e; ++col, s += 4, d += 4, m += kMask ? 1 : 0) {
    const std::uint32_t sa = s[3];
    if (sa == 0) continue;
    const std::uint32_t cov = kMask ? *m : 255;
    if (kMask && cov == 0) continue;
    std::uint32_t px;
    if constexpr (kOpaqueTint) {
      px = sa == 255 ? tint_px : mul_pixel(tint_px, sa);
    } else if constexpr (kTint) {
      const std::uint32_t A = sa * ta;
      if (A < 128) continue;
      px = mul_pixel(tint_px, div255(A));
    } else {
      px = load_px(s);
    }
    if (kMask && cov < 255) px = mul_pixel(px, cov);
    base::over_packed(d, px);
  }
}

// Where row `row` of the tile starts reading and writing; false for a row the
// spans leave empty.
struct RowAt {
  const std::uint8_t* s;
  std::uint8_t* d;
  const std::uint8_t* m;
  std::int64_t b, e;
};
[[gnu::always_inline]] inline bool row_at(std::uint8_t* target, std::int32_t tw,
                                          const PixelBuffer& tile, std::int32_t x, std::int32_t y,
                                          const std::uint8_t* mask, const std::uint8_t* spans,
                                          std::int64_t c0, std::int64_t c1, std::int64_t row,
                                          RowAt& at) {
  at.b = c0;
  at.e = c1;
  if (spans) {
    at.b = std::max<std::int64_t>(at.b, spans[row * 2]);
    at.e = std::min<std::int64_t>(at.e, spans[row * 2 + 1]);
    if (at.b >= at.e) return false;
  }
  const std::int64_t w = tile.width;
  at.s = tile.data.data() + static_cast<std::size_t>((row * w + at.b) * 4);
  const std::size_t p0 = static_cast<std::size_t>((y + row) * tw + x + at.b);
  at.d = target + p0 * 4;
  at.m = mask ? mask + p0 : nullptr;
  return true;
}

template <bool kTint, bool kOpaqueTint, bool kMask>
void blit_rows(std::uint8_t* target, std::int32_t tw, const PixelBuffer& tile, std::int32_t x,
               std::int32_t y, const std::uint8_t* mask, std::uint32_t tint_px, std::uint32_t ta,
               const std::uint8_t* spans, std::int64_t c0, std::int64_t c1, std::int64_t r0,
               std::int64_t r1) {
  RowAt at;
  for (std::int64_t row = r0; row < r1; ++row)
    if (row_at(target, tw, tile, x, y, mask, spans, c0, c1, row, at))
      blit_row_rest<kTint, kOpaqueTint, kMask>(at.d, at.s, at.m, at.b, at.e, c1, tint_px, ta);
}

}  // namespace
}  // namespace trelvik::raster

// AVX2: eight pixels per step (four per register, the same 16-bit lane
// arithmetic), the rest of the row through the code above. Compiled
// for AVX2 here only and entered only when the CPU reports it.
#pragma GCC push_options
#pragma GCC target("avx2")
namespace trelvik::raster {
namespace {
namespace avx2 {

using V = __m256i;
[[gnu::always_inline]] inline V zero() { return _mm256_setzero_si256(); }
[[gnu::always_inline]] inline V splat(short v) { return _mm256_set1_epi16(v); }
[[gnu::always_inline]] inline V add(V a, V b) { return _mm256_add_epi16(a, b); }
[[gnu::always_inline]] inline V sub(V a, V b) { return _mm256_sub_epi16(a, b); }
[[gnu::always_inline]] inline V mullo(V a, V b) { return _mm256_mullo_epi16(a, b); }
[[gnu::always_inline]] inline V shr8(V a) { return _mm256_srli_epi16(a, 8); }
[[gnu::always_inline]] inline V eq(V a, V b) { return _mm256_cmpeq_epi16(a, b); }
[[gnu::always_inline]] inline V min(V a, V b) { return _mm256_min_epi16(a, b); }
[[gnu::always_inline]] inline V bit_or(V a, V b) { return _mm256_or_si256(a, b); }
[[gnu::always_inline]] inline V bit_and(V a, V b) { return _mm256_and_si256(a, b); }
[[gnu::always_inline]] inline V bit_andnot(V a, V b) { return _mm256_andnot_si256(a, b); }
[[gnu::always_inline]] inline V alpha(V v) {
  return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(v, 0xFF), 0xFF);
}

#include "stamp_lanes_p.h"

}  // namespace avx2

// Eight pixels. Byte unpacking works within 128-bit halves: the low registers
// hold pixels 0, 1, 4, 5 and the high ones 2, 3, 6, 7, which the pack puts
// back in order.
template <bool kTint, bool kOpaqueTint, bool kMask>
[[gnu::always_inline]] inline void blend8(std::uint8_t* d, const std::uint8_t* s,
                                          const std::uint8_t* m, std::uint32_t tint_px,
                                          std::uint32_t ta) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i s8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
  const __m256i d8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d));
  const __m256i tint = _mm256_unpacklo_epi8(_mm256_set1_epi32(static_cast<int>(tint_px)), zero);
  const __m256i tav = _mm256_set1_epi16(static_cast<short>(ta));
  __m256i cov_lo = zero, cov_hi = zero;
  if constexpr (kMask) {
    std::int64_t c8;
    std::memcpy(&c8, m, 8);
    __m128i c = _mm_cvtsi64_si128(c8);
    c = _mm_unpacklo_epi8(c, c);  // each coverage byte twice
    // pixels 0..3 and 4..7, each coverage byte four times
    const __m256i c4 = _mm256_set_m128i(_mm_unpackhi_epi16(c, c), _mm_unpacklo_epi16(c, c));
    cov_lo = _mm256_unpacklo_epi8(c4, zero);
    cov_hi = _mm256_unpackhi_epi8(c4, zero);
  }
  const __m256i lo = avx2::blend_lanes<kTint, kOpaqueTint, kMask>(
      _mm256_unpacklo_epi8(s8, zero), _mm256_unpacklo_epi8(d8, zero), tint, tav, cov_lo);
  const __m256i hi = avx2::blend_lanes<kTint, kOpaqueTint, kMask>(
      _mm256_unpackhi_epi8(s8, zero), _mm256_unpackhi_epi8(d8, zero), tint, tav, cov_hi);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_packus_epi16(lo, hi));
}

template <bool kTint, bool kOpaqueTint, bool kMask>
void blit_rows_avx2(std::uint8_t* target, std::int32_t tw, const PixelBuffer& tile, std::int32_t x,
                    std::int32_t y, const std::uint8_t* mask, std::uint32_t tint_px,
                    std::uint32_t ta, const std::uint8_t* spans, std::int64_t c0, std::int64_t c1,
                    std::int64_t r0, std::int64_t r1) {
  RowAt at;
  for (std::int64_t row = r0; row < r1; ++row) {
    if (!row_at(target, tw, tile, x, y, mask, spans, c0, c1, row, at)) continue;
    std::int64_t col = at.b;
    for (; col < at.e && col + 8 <= c1; col += 8, at.s += 32, at.d += 32, at.m += kMask ? 8 : 0)
      blend8<kTint, kOpaqueTint, kMask>(at.d, at.s, at.m, tint_px, ta);
    blit_row_rest<kTint, kOpaqueTint, kMask>(at.d, at.s, at.m, col, at.e, c1, tint_px, ta);
  }
}

}  // namespace
}  // namespace trelvik::raster
#pragma GCC pop_options

namespace trelvik::raster {

void blit_tile(std::uint8_t* target, std::int32_t tw, std::int32_t th, const PixelBuffer& tile,
               std::int32_t x, std::int32_t y, const std::uint8_t* mask, const scene::Color* tint,
               const std::uint8_t* spans) {
  const std::int64_t w = tile.width, h = tile.height;
  const std::int64_t c0 = std::max<std::int64_t>(0, -static_cast<std::int64_t>(x));
  const std::int64_t c1 = std::min<std::int64_t>(w, static_cast<std::int64_t>(tw) - x);
  const std::int64_t r0 = std::max<std::int64_t>(0, -static_cast<std::int64_t>(y));
  const std::int64_t r1 = std::min<std::int64_t>(h, static_cast<std::int64_t>(th) - y);
  if (c0 >= c1 || r0 >= r1) return;
  // The tint as a packed opaque colour; times A it gives the tinted premultiplied
  // pixel (div255(A * r), div255(A * g), div255(A * b), A).
  const std::uint32_t tint_px =
      tint ? (static_cast<std::uint32_t>(tint->r) | (static_cast<std::uint32_t>(tint->g) << 8) |
              (static_cast<std::uint32_t>(tint->b) << 16) | 0xFF000000u)
           : 0;
  const std::uint32_t ta = tint ? tint->a : 0;
  const bool wide = base::simd_level() == base::SimdLevel::Avx2;
  const auto run = [&](auto tinted, auto opaque, auto masked) {
    constexpr bool kT = decltype(tinted)::value, kO = decltype(opaque)::value,
                   kM = decltype(masked)::value;
    if (wide)
      blit_rows_avx2<kT, kO, kM>(target, tw, tile, x, y, mask, tint_px, ta, spans, c0, c1, r0, r1);
    else
      blit_rows<kT, kO, kM>(target, tw, tile, x, y, mask, tint_px, ta, spans, c0, c1, r0, r1);
  };
  using T = std::true_type;
  using F = std::false_type;
  if (!tint) {
    mask ? run(F{}, F{}, T{}) : run(F{}, F{}, F{});
  } else if (ta == 255) {
    mask ? run(T{}, T{}, T{}) : run(T{}, T{}, F{});
  } else {
    mask ? run(T{}, F{}, T{}) : run(T{}, F{}, F{});
  }
}

}  // namespace trelvik::raster
