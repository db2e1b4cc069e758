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

// The blit's inner loop, specialised so that no per-pixel test is spent on the
// tint and mask choices. An opaque tint gives A = div255(sa * 255) = sa.
// The blit of four pixels in SSE2 (16-bit lanes, two pixels per register),
// the same integer arithmetic as the scalar loop below: mul255 is mul_lanes,
// the source alpha is broadcast to its pixel's lanes, and a pixel the scalar
// loop skips (tile alpha 0, a tinted alpha that rounds to 0, coverage 0) keeps
// its bytes. For an opaque source the blend reduces to the plain copy.
inline __m128i mul255(__m128i a, __m128i b) {
  const __m128i t = _mm_add_epi16(_mm_mullo_epi16(a, b), _mm_set1_epi16(0x80));
  return _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
}
inline __m128i alpha_lanes(__m128i v) {
  return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xFF), 0xFF);
}

template <bool kTint, bool kOpaqueTint, bool kMask>
[[gnu::always_inline]] inline __m128i blend2(__m128i s, __m128i d, __m128i tint, __m128i ta,
                                             __m128i cov) {
  const __m128i zero = _mm_setzero_si128();
  __m128i px;
  if constexpr (kOpaqueTint) {
    px = mul255(tint, alpha_lanes(s));
  } else if constexpr (kTint) {
    px = mul255(tint, mul255(alpha_lanes(s), ta));
  } else {
    px = s;
  }
  __m128i skip = _mm_cmpeq_epi16(alpha_lanes(px), zero);
  if constexpr (kMask) {
    skip = _mm_or_si128(skip, _mm_cmpeq_epi16(cov, zero));
    px = mul255(px, cov);
  }
  const __m128i a = alpha_lanes(px);
  const __m128i dk = mul255(d, _mm_sub_epi16(_mm_set1_epi16(255), a));
  const __m128i na = _mm_add_epi16(a, alpha_lanes(dk));
  const __m128i out = _mm_min_epi16(na, _mm_add_epi16(px, dk));
  return _mm_or_si128(_mm_and_si128(skip, d), _mm_andnot_si128(skip, out));
}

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
  const __m128i lo = blend2<kTint, kOpaqueTint, kMask>(_mm_unpacklo_epi8(s8, zero),
                                                       _mm_unpacklo_epi8(d8, zero), tint, tav, cov_lo);
  const __m128i hi = blend2<kTint, kOpaqueTint, kMask>(_mm_unpackhi_epi8(s8, zero),
                                                       _mm_unpackhi_epi8(d8, zero), tint, tav, cov_hi);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(lo, hi));
}

// The part of a tile row from column `col` on: four pixels at a time while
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
// arithmetic as blend2), the rest of the row through the code above. Compiled
// for AVX2 here only and entered only when the CPU reports it.
#pragma GCC push_options
#pragma GCC target("avx2")
namespace trelvik::raster {
namespace {

inline __m256i mul255_avx2(__m256i a, __m256i b) {
  const __m256i t = _mm256_add_epi16(_mm256_mullo_epi16(a, b), _mm256_set1_epi16(0x80));
  return _mm256_srli_epi16(_mm256_add_epi16(t, _mm256_srli_epi16(t, 8)), 8);
}
inline __m256i alpha_lanes_avx2(__m256i v) {
  return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(v, 0xFF), 0xFF);
}

template <bool kTint, bool kOpaqueTint, bool kMask>
[[gnu::always_inline]] inline __m256i blend4_avx2(__m256i s, __m256i d, __m256i tint, __m256i ta,
                                                  __m256i cov) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i px;
  if constexpr (kOpaqueTint) {
    px = mul255_avx2(tint, alpha_lanes_avx2(s));
  } else if constexpr (kTint) {
    px = mul255_avx2(tint, mul255_avx2(alpha_lanes_avx2(s), ta));
  } else {
    px = s;
  }
  __m256i skip = _mm256_cmpeq_epi16(alpha_lanes_avx2(px), zero);
  if constexpr (kMask) {
    skip = _mm256_or_si256(skip, _mm256_cmpeq_epi16(cov, zero));
    px = mul255_avx2(px, cov);
  }
  const __m256i a = alpha_lanes_avx2(px);
  const __m256i dk = mul255_avx2(d, _mm256_sub_epi16(_mm256_set1_epi16(255), a));
  const __m256i na = _mm256_add_epi16(a, alpha_lanes_avx2(dk));
  const __m256i out = _mm256_min_epi16(na, _mm256_add_epi16(px, dk));
  return _mm256_or_si256(_mm256_and_si256(skip, d), _mm256_andnot_si256(skip, out));
}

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
  const __m256i lo = blend4_avx2<kTint, kOpaqueTint, kMask>(
      _mm256_unpacklo_epi8(s8, zero), _mm256_unpacklo_epi8(d8, zero), tint, tav, cov_lo);
  const __m256i hi = blend4_avx2<kTint, kOpaqueTint, kMask>(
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
               std::int32_t x, std::int32_t y, const std::uint8_t* mask,
               const scene::Color* tint, const std::uint8_t* spans) {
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
