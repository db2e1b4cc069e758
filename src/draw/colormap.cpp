// Colormapping: value -> normalized position -> entry of a 256-entry RGBA table,
// a direct index with no interpolation between entries. Images keep the
// positions next to the colors (as the image's field) so a backend that needs
// another pixel size averages values and looks colors up again instead of
// blending colors. Tables and fields are sized by the caller; everything is
// checked here before the first read.
#include <immintrin.h>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "draw.h"
#include "draw_p.h"

namespace trelvik::draw {

ColorMapper::ColorMapper(const std::uint8_t* lut, std::string_view norm, double vmin, double vmax)
    : lut_(lut), norm_(ScaleFn::parse(norm)) {
  lo_ = norm_.forward(vmin);
  const double hi = norm_.forward(vmax);
  // Equal, reversed or unmappable bounds: span 1 rather than a division by
  // zero or a negative span.
  span_ = lo_ < hi ? hi - lo_ : 1.0;
}

base::Result<void> check_lut(std::size_t lut_size) {
  if (lut_size >= kLutBytes) return {};
  return base::fail("lut holds " + std::to_string(lut_size) + " bytes but " +
                    std::to_string(kLutBytes) + " (256 RGBA entries) are needed");
}

namespace {

// Four values at a time, the same operations as ColorMapper::code_of and
// position_of in the same order (division, not a reciprocal; maxpd/minpd keep
// the operand order of the scalar clamps, so NaN goes the same way; cvtpd_ps
// rounds like the scalar narrowing), so results are identical to the scalar
// loop. Only the linear norm: the others spend their time in log10.
#pragma GCC push_options
#pragma GCC target("avx2")

struct Lanes {
  __m256d f_finite;  // all ones where the value is finite
  __m256d t;         // clamped position, NaN kept
  __m128i index;     // LUT index 0..255 as int32
};

// The low halves of a 4 x 64-bit lane mask as 4 x 32-bit lanes.
[[gnu::always_inline]] inline __m128i narrow_mask(__m256d m) {
  const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(m), pick));
}

[[gnu::always_inline]] inline Lanes lanes_of(__m256d f, __m256d lo, __m256d span) {
  const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
  const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  Lanes l;
  l.f_finite = _mm256_cmp_pd(_mm256_and_pd(f, abs_mask), inf, _CMP_LT_OQ);
  const __m256d q = _mm256_div_pd(_mm256_sub_pd(f, lo), span);
  // position_of: max(0, q) then min(1, .): q second keeps NaN.
  l.t = _mm256_min_pd(one, _mm256_max_pd(zero, q));
  // index_of: max(q, 0) (NaN -> 0), min(., 1), f32, * 255f, + 0.5 in double, truncate.
  const __m256d c = _mm256_min_pd(_mm256_max_pd(q, zero), one);
  const __m128 scaled = _mm_mul_ps(_mm256_cvtpd_ps(c), _mm_set1_ps(255.0f));
  l.index = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_cvtps_pd(scaled), _mm256_set1_pd(0.5)));
  return l;
}

std::size_t map_indices_linear_avx2(const double* v, std::size_t n, double lo_, double span_,
                                    std::uint16_t* out) {
  const __m256d lo = _mm256_set1_pd(lo_), span = _mm256_set1_pd(span_);
  const __m128i no_color = _mm_set1_epi32(kNoColor);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const Lanes a = lanes_of(_mm256_loadu_pd(v + i), lo, span);
    const Lanes b = lanes_of(_mm256_loadu_pd(v + i + 4), lo, span);
    const __m128i ka = _mm_blendv_epi8(no_color, a.index, narrow_mask(a.f_finite));
    const __m128i kb = _mm_blendv_epi8(no_color, b.index, narrow_mask(b.f_finite));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi32(ka, kb));
  }
  return i;
}

// One image row of the colormapped image: value plane (NaN where the value
// maps to nothing) and pixels (transparent there), `flip` reading the source
// right to left.
std::size_t image_row_linear_avx2(const double* src, std::size_t width, bool flip, double lo_,
                                  double span_, const std::uint8_t* lut, std::uint8_t* px,
                                  float* plane) {
  const __m256d lo = _mm256_set1_pd(lo_), span = _mm256_set1_pd(span_);
  const __m128 nan = _mm_set1_ps(std::numeric_limits<float>::quiet_NaN());
  const int* table = reinterpret_cast<const int*>(lut);
  std::size_t c = 0;
  for (; c + 4 <= width; c += 4) {
    __m256d f;
    if (flip) {
      f = _mm256_permute4x64_pd(_mm256_loadu_pd(src + width - 4 - c), 0x1B);
    } else {
      f = _mm256_loadu_pd(src + c);
    }
    const Lanes l = lanes_of(f, lo, span);
    const __m128i mask = narrow_mask(l.f_finite);
    _mm_storeu_ps(plane + c, _mm_blendv_ps(nan, _mm256_cvtpd_ps(l.t), _mm_castsi128_ps(mask)));
    const __m128i colors = _mm_i32gather_epi32(table, l.index, 4);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(px + 4 * c), _mm_and_si128(colors, mask));
  }
  return c;
}

#pragma GCC pop_options

}  // namespace

void map_indices(std::span<const double> values, const ColorMapper& mapper, std::uint16_t* out) {
  std::size_t done = 0;
  if (mapper.norm().kind == ScaleKind::Linear && (base::simd_level() == base::SimdLevel::Avx2))
    done = map_indices_linear_avx2(values.data(), values.size(), mapper.lo(), mapper.span(), out);
  detail::with_scale(mapper.norm(), [&](auto fwd) {
    for (std::size_t i = done; i < values.size(); ++i)
      out[i] = mapper.code_of(fwd(values[i]));
  });
}

base::Result<scene::ImageNode> colormapped_image(
    std::span<const double> values, std::uint32_t width, std::uint32_t height, double vmin,
    double vmax, std::span<const std::uint8_t> lut, std::string_view norm, bool origin_upper,
    bool flip_x, double x, double y, double w, double h) {
  if (auto ok = check_lut(lut.size()); !ok) return std::unexpected(ok.error());
  // width * height of two u32 always fits in 64 bits.
  const std::size_t n = std::size_t{width} * std::size_t{height};
  if (values.size() < n)
    return base::fail("values holds " + std::to_string(values.size()) +
                      " numbers but width * height is " + std::to_string(n) + " (" +
                      std::to_string(width) + " x " + std::to_string(height) + ")");
  const auto rgba_size = base::checked_mul(n, 4);
  if (!rgba_size) return base::fail("image too large", base::ErrorKind::Memory);

  ColorMapper mapper(lut.data(), norm, vmin, vmax);
  // Both buffers are advised as huge pages before their first write: a
  // 2000 x 2000 field is 32 MB of fresh pages, and 4 KiB faults cost more
  // than filling them.
  std::vector<std::uint8_t> rgba;
  rgba.reserve(*rgba_size);
  base::advise_huge_pages(rgba.data(), *rgba_size);
  rgba.resize(*rgba_size);
  std::vector<float> plane;  // every entry is written below
  plane.reserve(n);
  base::advise_huge_pages(plane.data(), n * sizeof(float));
  plane.resize(n);
  // Rows in parallel chunks (each writes only its own rows).
  const std::size_t grain = std::max<std::size_t>(1, 65536 / std::max<std::size_t>(width, 1));
  // An empty grid (0 x 4294967295, say) has no pixels: walking its rows would
  // only spend seconds doing nothing.
  const bool simd =
      mapper.norm().kind == ScaleKind::Linear && (base::simd_level() == base::SimdLevel::Avx2);
  if (n > 0)
    detail::with_scale(mapper.norm(), [&](auto fwd) {
      base::parallel_for(height, grain, [&](std::size_t row_begin, std::size_t row_end) {
        for (std::size_t r = row_begin; r < row_end; ++r) {
          const std::size_t src_row = origin_upper ? r : height - 1 - r;
          const double* src = values.data() + src_row * width;
          std::uint8_t* dst_px = rgba.data() + r * width * 4;
          float* dst_t = plane.data() + r * width;
          std::size_t c = 0;
          if (simd) {
            c = image_row_linear_avx2(src, width, flip_x, mapper.lo(), mapper.span(), lut.data(),
                                      dst_px, dst_t);
            // The scalar tail continues from column c of the (possibly flipped) order.
          }
          for (; c < width; ++c) {
            const double v = src[flip_x ? width - 1 - c : c];
            const auto t = mapper.position_of(fwd(v));
            if (!t) {
              dst_t[c] = std::numeric_limits<float>::quiet_NaN();  // pixel stays transparent
              continue;
            }
            dst_t[c] = static_cast<float>(*t);
            const std::uint8_t* e = mapper.entry(ColorMapper::index_of(*t));
            std::copy(e, e + 4, dst_px + c * 4);
          }
        }
      });
    });
  scene::ImageData img;
  img.rgba = base::make_shared_bytes(std::move(rgba));
  img.width = width;
  img.height = height;
  img = img.with_field(std::move(plane),
                       std::vector<std::uint8_t>(lut.begin(), lut.begin() + kLutBytes));
  return scene::make_image_node(std::move(img), x, y, w, h);
}

}  // namespace trelvik::draw
