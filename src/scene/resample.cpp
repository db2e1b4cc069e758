// Image resampling: a copy of an image at another pixel grid, for backends that
// draw or embed it at about its device size. Both paths use one separable box
// filter (two 1-D passes over precomputed taps). A colormapped image averages
// its scalar values and maps the mean through its lookup table, so a heat map
// keeps exact colormap colors; any other image averages premultiplied pixels so
// that transparent neighbours do not darken the result. At AVX2 the value path
// runs its horizontal taps, vertical sums and row finish four columns at a time
// with the scalar loop's exact arithmetic (2000x2000 -> 889x667: 197 -> 47
// million instructions, same bytes).
#include <emmintrin.h>
#include <immintrin.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "scene.h"

namespace trelvik::scene {

namespace {

std::uint32_t clamp_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

std::uint8_t to_byte(double v) {
  // trunc(clamp(v, 0, 255)), NaN -> 0
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<std::uint8_t>(v);
}

// No NaN or infinity among v[0 .. n): an exponent field of all ones marks both.
bool all_finite(const float* v, std::size_t n) {
  const __m128i exp = _mm_set1_epi32(0x7F800000);
  __m128i hit = _mm_setzero_si128();
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + k));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi32(_mm_and_si128(bits, exp), exp));
  }
  bool finite = _mm_movemask_epi8(hit) == 0;
  for (; k < n; ++k)
    finite &= std::isfinite(v[k]);
  return finite;
}

}  // namespace

AxisTaps AxisTaps::box_filter(std::uint32_t src, std::uint32_t dst) {
  return box_filter(src, dst, 0.0, static_cast<double>(src));
}

AxisTaps AxisTaps::box_filter(std::uint32_t src, std::uint32_t dst, double lo, double hi) {
  AxisTaps out;
  out.offsets.assign(static_cast<std::size_t>(dst) + 1, 0);
  if (src == 0 || dst == 0) return out;
  // Neighbouring outputs share at most one source sample, so no filter has
  // more than src + dst taps (a 16-million-pixel row from 2 pixels: 16 million
  // taps, where reserving for max(src, dst) + dst would double them).
  out.taps.reserve(static_cast<std::size_t>(src) + dst);
  const double scale = (hi - lo) / static_cast<double>(dst);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double start = lo + static_cast<double>(i) * scale;
    const double end = start + scale;
    const std::uint32_t first = std::min(clamp_u32(std::floor(start)), src - 1);
    std::uint64_t last = clamp_u32(std::ceil(end));
    if (last > first)
      last = std::min<std::uint64_t>(last, src);
    else
      last = static_cast<std::uint64_t>(first) + 1;
    const std::size_t begin = out.taps.size();
    float sum = 0;
    for (std::uint64_t k = first; k < last; ++k) {
      const double kd = static_cast<double>(k);
      const double w = std::min(end, kd + 1) - std::max(start, kd);
      if (w > 0) {
        out.taps.push_back({static_cast<std::uint32_t>(k), static_cast<float>(w)});
        sum += static_cast<float>(w);
      }
    }
    if (sum > 0) {
      const float inv = 1.0f / sum;
      for (std::size_t t = begin; t < out.taps.size(); ++t)
        out.taps[t].weight *= inv;
    } else {
      out.taps.resize(begin);
      out.taps.push_back({first, 1.0f});
    }
    out.offsets[i + 1] = static_cast<std::uint32_t>(out.taps.size());
  }
  return out;
}

namespace {

// The horizontal taps of a value-plane resample laid out for four output
// columns at a time: per group of 4 columns, `k` slots of (source index,
// weight) per column, in tap order. A column with fewer taps is padded with
// weight 0 at its first tap's index, which adds +0.0 to a sum that starts at
// +0.0, so each column's sum is the scalar loop's, bit for bit (products of an
// f32 weight and an f32 value are exact in double; only the adds round, in
// the same order).
struct LaneTaps {
  std::uint32_t k = 0;  // 0: no lane layout (too many taps per column)
  std::vector<std::int32_t> index;
  std::vector<double> weight;
};

LaneTaps lane_taps(const AxisTaps& tx, std::uint32_t tw) {
  LaneTaps out;
  std::uint32_t k = 0, total = 0;
  for (std::uint32_t c = 0; c < tw; ++c) {
    k = std::max(k, tx.offsets[c + 1] - tx.offsets[c]);
    total += tx.offsets[c + 1] - tx.offsets[c];
  }
  // Strong reductions (many taps per column) and tap counts that vary a lot
  // would spend the lanes on padding; they keep the scalar loop.
  if (k == 0 || k > 16 || std::uint64_t{k} * tw > 2 * std::uint64_t{total}) return out;
  const std::uint32_t groups = tw / 4;
  out.k = k;
  out.index.assign(std::size_t{groups} * k * 4, 0);
  out.weight.assign(std::size_t{groups} * k * 4, 0.0);
  for (std::uint32_t g = 0; g < groups; ++g)
    for (std::uint32_t lane = 0; lane < 4; ++lane) {
      const std::uint32_t c = g * 4 + lane, b = tx.offsets[c], e = tx.offsets[c + 1];
      for (std::uint32_t j = 0; j < k; ++j) {
        const std::size_t at = (std::size_t{g} * k + j) * 4 + lane;
        const bool real = b + j < e;
        out.index[at] = static_cast<std::int32_t>(tx.taps[real ? b + j : b].index);
        out.weight[at] = real ? static_cast<double>(tx.taps[b + j].weight) : 0.0;
      }
    }
  return out;
}

#pragma GCC push_options
#pragma GCC target("avx2")

// Sums of the first 4 * (tw / 4) columns of an all-finite row (separate
// multiply and add, as the scalar loop: no fused multiply-add).
void horizontal_lanes_avx2(const float* row, const LaneTaps& lt, std::uint32_t groups,
                           double* srow) {
  const std::int32_t* index = lt.index.data();
  const double* weight = lt.weight.data();
  for (std::uint32_t g = 0; g < groups; ++g) {
    __m256d acc = _mm256_setzero_pd();
    for (std::uint32_t j = 0; j < lt.k; ++j, index += 4, weight += 4) {
      const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(index));
      const __m256d v = _mm256_cvtps_pd(_mm_i32gather_ps(row, at, 4));
      acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_loadu_pd(weight), v));
    }
    _mm256_storeu_pd(srow + g * 4, acc);
  }
}

// acc[c] += w * add[c] for both planes, multiply then add per element.
void accumulate_avx2(double* s, double* w, const double* hs, const double* hw, double wt,
                     std::uint32_t n) {
  const __m256d k = _mm256_set1_pd(wt);
  std::uint32_t c = 0;
  for (; c + 4 <= n; c += 4) {
    _mm256_storeu_pd(
        s + c, _mm256_add_pd(_mm256_loadu_pd(s + c), _mm256_mul_pd(k, _mm256_loadu_pd(hs + c))));
    _mm256_storeu_pd(
        w + c, _mm256_add_pd(_mm256_loadu_pd(w + c), _mm256_mul_pd(k, _mm256_loadu_pd(hw + c))));
  }
  for (; c < n; ++c) {
    s[c] += wt * hs[c];
    w[c] += wt * hw[c];
  }
}

// Output columns [0, 4 * (n / 4)) of one row from its sums, the scalar loop's
// arithmetic four at a time: maxpd / minpd return their second operand for
// NaN, which is the scalar clamp's `!(v > 0)` and `v > 1`; the index rounds
// half away from zero through an exact x - trunc(x).
void finish_row_avx2(const double* s2, const double* w2, std::uint32_t n, const std::uint8_t* lut,
                     std::uint8_t* px, float* values) {
  const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
  const __m256d k255 = _mm256_set1_pd(255.0), half = _mm256_set1_pd(0.5);
  const __m128 nan = _mm_set1_ps(std::numeric_limits<float>::quiet_NaN());
  const __m128i rgb = _mm_set1_epi32(0x00FFFFFF), cap = _mm_set1_epi32(255);
  const int* table = reinterpret_cast<const int*>(lut);
  for (std::uint32_t c = 0; c + 4 <= n; c += 4) {
    const __m256d w = _mm256_loadu_pd(w2 + c);
    const __m256d has = _mm256_cmp_pd(w, zero, _CMP_GT_OQ);
    __m256d v = _mm256_div_pd(_mm256_loadu_pd(s2 + c), w);
    v = _mm256_min_pd(_mm256_max_pd(v, zero), one);
    const __m128 keep = _mm256_cvtpd_ps(has);  // all-ones lanes stay NaN bits: a mask
    _mm_storeu_ps(values + c, _mm_blendv_ps(nan, _mm256_cvtpd_ps(v), keep));
    const __m256d x = _mm256_mul_pd(v, k255);
    __m128i index = _mm256_cvttpd_epi32(x);
    const __m256d frac = _mm256_sub_pd(x, _mm256_cvtepi32_pd(index));
    const __m128i up =
        _mm256_cvtpd_epi32(_mm256_and_pd(_mm256_cmp_pd(frac, half, _CMP_GE_OQ), one));
    index = _mm_min_epi32(_mm_add_epi32(index, up), cap);
    const __m128i color = _mm_i32gather_epi32(table, index, 4);
    const __m256d alpha = _mm256_cvtepi32_pd(_mm_srli_epi32(color, 24));
    __m256d a = _mm256_add_pd(_mm256_mul_pd(w, alpha), half);
    a = _mm256_min_pd(_mm256_max_pd(a, zero), k255);
    const __m128i pixel =
        _mm_or_si128(_mm_and_si128(color, rgb), _mm_slli_epi32(_mm256_cvttpd_epi32(a), 24));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(px + 4 * c),
                     _mm_and_si128(pixel, _mm_castps_si128(keep)));
  }
}

#pragma GCC pop_options

// round(x) half away from zero for 0 <= x <= 255 without a library call:
// x - trunc(x) is exact there.
inline std::size_t round_unit(double x) {
  const auto r = static_cast<std::size_t>(x);
  return r + (x - static_cast<double>(r) >= 0.5);
}

constexpr std::uint32_t kWideColumns = 65536;

// The image both value paths return: its colors, and with `keep_values` its
// resampled values and a copy of the colormap for later exports.
ImageData field_result(std::uint32_t tw, std::uint32_t th, std::vector<std::uint8_t>&& rgba,
                       bool keep_values, std::vector<float>&& out_values,
                       const std::uint8_t* lut) {
  ImageData out;
  out.width = tw;
  out.height = th;
  out.rgba = base::make_shared_bytes(std::move(rgba));
  if (!keep_values) return out;
  out.field = ImageField{std::make_shared<const std::vector<float>>(std::move(out_values)),
                         base::make_shared_bytes(std::vector<std::uint8_t>(lut, lut + 1024))};
  return out;
}

// The weight sum of output column c when all its values are finite, in the
// order the value paths' general loops add them (so the sums are identical).
double column_weight(const AxisTaps& tx, std::uint32_t c) {
  double w = 0;
  for (std::uint32_t t = tx.offsets[c]; t < tx.offsets[c + 1]; ++t)
    w += tx.taps[t].weight;
  return w;
}

// (S, W) of output column c over a source row with NaN or infinities: the sums
// of the finite values only.
void masked_column(const AxisTaps& tx, const float* row, std::uint32_t c, double& s, double& w) {
  s = w = 0;
  for (std::uint32_t t = tx.offsets[c]; t < tx.offsets[c + 1]; ++t) {
    const float v = row[tx.taps[t].index];
    if (std::isfinite(v)) {
      s += tx.taps[t].weight * static_cast<double>(v);
      w += tx.taps[t].weight;
    }
  }
}

// One output pixel from its sums: the mean value (stored in *value) through
// the colormap, its alpha scaled by the weight the finite values carry; a
// pixel with no finite value stays (0, 0, 0, 0) and its value NaN.
void finish_pixel(double s, double w, const std::uint8_t* lut, std::uint8_t* px, float* value) {
  if (!(w > 0)) {
    *value = std::nanf("");
    return;
  }
  double v = s / w;
  if (!(v > 0)) v = 0;  // NaN as well
  if (v > 1) v = 1;
  *value = static_cast<float>(v);
  const std::size_t index = std::min<std::size_t>(round_unit(v * 255), 255);
  px[0] = lut[index * 4];
  px[1] = lut[index * 4 + 1];
  px[2] = lut[index * 4 + 2];
  px[3] = to_byte(w * lut[index * 4 + 3] + 0.5);
}

// The value path for outputs wider than kWideColumns: the same sums column by
// column, worked in blocks of kColumns so the scratch is four rows of one
// block, not of the whole width (a single output row of 16 million pixels
// needed 640 MB of doubles, and the lane layout below as much again). Scalar
// only; the bytes are those of resample_field.
ImageData resample_field_wide(const ImageData& img, const AxisTaps& tx, const AxisTaps& ty,
                              bool keep_values) {
  const std::uint32_t pw = img.width;
  const auto tw = static_cast<std::uint32_t>(tx.offsets.size() - 1);
  const auto th = static_cast<std::uint32_t>(ty.offsets.size() - 1);
  const float* values = img.field->values->data();
  const std::uint8_t* lut = img.field->lut->data();

  // Horizontal pass of one source row over output columns [c0, c1): (S, W)
  // per column, stored from srow[0]. A row with no NaN or infinity (the usual
  // case) skips the per-value test.
  auto horizontal = [&](std::uint32_t y, std::uint32_t c0, std::uint32_t c1, double* srow,
                        double* wrow) {
    const float* row = values + static_cast<std::size_t>(y) * pw;
    if (all_finite(row, pw)) {
      for (std::uint32_t c = c0; c < c1; ++c) {
        double s = 0;
        for (std::uint32_t t = tx.offsets[c]; t < tx.offsets[c + 1]; ++t)
          s += tx.taps[t].weight * static_cast<double>(row[tx.taps[t].index]);
        srow[c - c0] = s;
        wrow[c - c0] = column_weight(tx, c);
      }
      return;
    }
    for (std::uint32_t c = c0; c < c1; ++c)
      masked_column(tx, row, c, srow[c - c0], wrow[c - c0]);
  };

  // Work items are (16 output rows) x (a block of at most kColumns columns):
  // each makes the horizontal sums of the source rows it needs as it goes
  // (keeping the last one, which the next output row usually shares).
  constexpr std::uint32_t kColumns = 4096, kRows = 16;
  const std::size_t n = static_cast<std::size_t>(tw) * th;
  std::vector<std::uint8_t> rgba(n * 4);
  std::vector<float> out_values(keep_values ? n : 0);
  const std::size_t blocks = (tw + kColumns - 1) / kColumns;
  const std::size_t row_groups = (static_cast<std::size_t>(th) + kRows - 1) / kRows;
  base::parallel_for(blocks * row_groups, 1, [&](std::size_t item_begin, std::size_t item_end) {
    const std::uint32_t width = std::min(tw, kColumns);
    std::vector<double> s2(width), w2(width), hs(width), hw(width);
    for (std::size_t item = item_begin; item < item_end; ++item) {
      const std::uint32_t c0 = static_cast<std::uint32_t>(item % blocks) * kColumns;
      const std::uint32_t c1 = std::min(tw, c0 + kColumns);
      const std::size_t row_begin = item / blocks * kRows;
      const std::size_t row_end = std::min<std::size_t>(th, row_begin + kRows);
      std::uint64_t have = ~std::uint64_t{0};  // source row in hs / hw
      for (std::size_t r = row_begin; r < row_end; ++r) {
        std::fill(s2.begin(), s2.end(), 0.0);
        std::fill(w2.begin(), w2.end(), 0.0);
        for (std::uint32_t t = ty.offsets[r]; t < ty.offsets[r + 1]; ++t) {
          const double wt = ty.taps[t].weight;
          if (ty.taps[t].index != have) {
            have = ty.taps[t].index;
            horizontal(ty.taps[t].index, c0, c1, hs.data(), hw.data());
          }
          for (std::uint32_t c = 0; c < c1 - c0; ++c) {
            s2[c] += wt * hs[c];
            w2[c] += wt * hw[c];
          }
        }
        for (std::uint32_t c = c0; c < c1; ++c) {
          const std::size_t p = r * tw + c;
          float local = 0;
          finish_pixel(s2[c - c0], w2[c - c0], lut, rgba.data() + p * 4,
                       keep_values ? &out_values[p] : &local);
        }
      }
    }
  });

  return field_result(tw, th, std::move(rgba), keep_values, std::move(out_values), lut);
}

// Value path: means of the finite values and the fraction of weight they carry.
ImageData resample_field(const ImageData& img, std::uint32_t tw, std::uint32_t th,
                         bool keep_values, const SourceWindow& win) {
  const std::uint32_t pw = img.width, ph = img.height;
  const AxisTaps tx = AxisTaps::box_filter(pw, tw, win.x0, win.x1);
  const AxisTaps ty = AxisTaps::box_filter(ph, th, win.y0, win.y1);
  if (tw > kWideColumns) return resample_field_wide(img, tx, ty, keep_values);
  const float* values = img.field->values->data();
  const std::uint8_t* lut = img.field->lut->data();

  // The weight sum of every output column when all its values are finite.
  std::vector<double> full_weight(tw);
  for (std::uint32_t c = 0; c < tw; ++c)
    full_weight[c] = column_weight(tx, c);

  const bool avx2 = base::simd_level() == base::SimdLevel::Avx2;
  const LaneTaps lanes = avx2 ? lane_taps(tx, tw) : LaneTaps{};

  // Horizontal pass of one source row: (S, W) per output column. A row with
  // no NaN or infinity (the usual case) skips the per-value test.
  auto horizontal = [&](std::uint32_t y, double* srow, double* wrow) {
    const float* row = values + static_cast<std::size_t>(y) * pw;
    if (all_finite(row, pw)) {
      std::uint32_t c = 0;
      if (lanes.k) {
        horizontal_lanes_avx2(row, lanes, tw / 4, srow);
        c = tw / 4 * 4;
      }
      for (; c < tw; ++c) {
        double s = 0;
        for (std::uint32_t t = tx.offsets[c]; t < tx.offsets[c + 1]; ++t)
          s += tx.taps[t].weight * static_cast<double>(row[tx.taps[t].index]);
        srow[c] = s;
      }
      std::copy(full_weight.begin(), full_weight.end(), wrow);
      return;
    }
    for (std::uint32_t c = 0; c < tw; ++c)
      masked_column(tx, row, c, srow[c], wrow[c]);
  };

  // Output rows are made in parallel chunks; each makes the horizontal sums of
  // the source rows it needs as it goes (keeping the last one, which the next
  // output row usually shares) instead of a full tw x ph intermediate.
  const std::size_t n = static_cast<std::size_t>(tw) * th;
  std::vector<std::uint8_t> rgba(n * 4);
  // Without keep_values each row's values go to a scratch row and are dropped.
  std::vector<float> out_values(keep_values ? n : 0);
  base::parallel_for(th, 16, [&](std::size_t row_begin, std::size_t row_end) {
    std::vector<double> s2(tw), w2(tw), hs(tw), hw(tw);
    std::vector<float> scratch(keep_values ? 0 : tw);
    std::uint64_t have = ~std::uint64_t{0};  // source row in hs / hw
    for (std::size_t r = row_begin; r < row_end; ++r) {
      float* vrow = keep_values ? out_values.data() + r * tw : scratch.data();
      std::fill(s2.begin(), s2.end(), 0.0);
      std::fill(w2.begin(), w2.end(), 0.0);
      for (std::uint32_t t = ty.offsets[r]; t < ty.offsets[r + 1]; ++t) {
        const double wt = ty.taps[t].weight;
        if (ty.taps[t].index != have) {
          have = ty.taps[t].index;
          horizontal(ty.taps[t].index, hs.data(), hw.data());
        }
        if (avx2) {
          accumulate_avx2(s2.data(), w2.data(), hs.data(), hw.data(), wt, tw);
        } else {
          for (std::uint32_t c = 0; c < tw; ++c) {
            s2[c] += wt * hs[c];
            w2[c] += wt * hw[c];
          }
        }
      }
      std::uint32_t c = 0;
      if (avx2) {
        finish_row_avx2(s2.data(), w2.data(), tw, lut, rgba.data() + r * tw * 4, vrow);
        c = tw / 4 * 4;
      }
      for (; c < tw; ++c)
        finish_pixel(s2[c], w2[c], lut, rgba.data() + (r * tw + c) * 4, &vrow[c]);
    }
  });

  return field_result(tw, th, std::move(rgba), keep_values, std::move(out_values), lut);
}

// The two separable passes over RGBA samples in f32, each on the pool. Samples
// are read through `load(row, column)` and written through `store(row, column,
// sums)`, so the first pass reads the image's bytes directly (premultiplying as
// it goes) and the second writes final bytes: no full-size f32 copy of either.
// Every output sample is the same sum, in the same order, whichever thread
// makes it: the horizontal pass makes whole rows, and the vertical pass whole
// output rows, adding its source rows one after the other across the row
// (instead of walking down one column at a time, which read the intermediate
// with a stride of a whole row per tap and ran alone before the bands).
template <class Load, class Store>
void horizontal_pass(Load load, Store store, std::size_t rows, const AxisTaps& taps) {
  const std::size_t n_out = taps.offsets.size() - 1;
  base::parallel_for(rows, 8, [&](std::size_t rb, std::size_t re) {
    // Locals, not reads through `taps`: the byte stores below may alias
    // anything, which made every tap reload the vectors' pointers.
    const std::uint32_t* offsets = taps.offsets.data();
    const AxisTaps::Tap* tp = taps.taps.data();
    for (std::size_t r = rb; r < re; ++r)
      for (std::size_t i = 0; i < n_out; ++i) {
        float acc[4] = {0, 0, 0, 0};
        for (std::uint32_t t = offsets[i]; t < offsets[i + 1]; ++t) {
          const float w = tp[t].weight;
          const std::array<float, 4> v = load(r, tp[t].index);
          acc[0] += w * v[0];
          acc[1] += w * v[1];
          acc[2] += w * v[2];
          acc[3] += w * v[3];
        }
        store(r, i, acc);
      }
  });
}

template <class Load, class Store>
void vertical_pass(Load load, Store store, std::size_t columns, const AxisTaps& taps) {
  const std::size_t n_out = taps.offsets.size() - 1;
  base::parallel_for(n_out, 8, [&](std::size_t ib, std::size_t ie) {
    std::vector<float> acc(columns * 4);
    const std::uint32_t* offsets = taps.offsets.data();
    const AxisTaps::Tap* tp = taps.taps.data();
    for (std::size_t i = ib; i < ie; ++i) {
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (std::uint32_t t = offsets[i]; t < offsets[i + 1]; ++t) {
        const float w = tp[t].weight;
        const std::size_t row = tp[t].index;
        float* a = acc.data();
        for (std::size_t c = 0; c < columns; ++c, a += 4) {
          const std::array<float, 4> v = load(row, c);
          a[0] += w * v[0];
          a[1] += w * v[1];
          a[2] += w * v[2];
          a[3] += w * v[3];
        }
      }
      for (std::size_t c = 0; c < columns; ++c)
        store(i, c, acc.data() + c * 4);
    }
  });
}

ImageData resample_pixels(const ImageData& img, std::uint32_t tw, std::uint32_t th,
                          const SourceWindow& win) {
  const std::size_t pw = img.width, ph = img.height;
  const AxisTaps tx = AxisTaps::box_filter(img.width, tw, win.x0, win.x1);
  const AxisTaps ty = AxisTaps::box_filter(img.height, th, win.y0, win.y1);
  const std::uint8_t* src = img.rgba->data();

  // Source pixel -> premultiplied (r a/255, g a/255, b a/255, a) in f32.
  auto load_src = [src, pw](std::size_t row, std::size_t col) {
    const std::uint8_t* p = src + (row * pw + col) * 4;
    const float a = p[3];
    const float f = a / 255.0f;
    return std::array<float, 4>{p[0] * f, p[1] * f, p[2] * f, a};
  };
  const std::size_t n = static_cast<std::size_t>(tw) * th;
  std::vector<std::uint8_t> rgba(n * 4);
  // Sums -> straight-alpha bytes.
  auto store_out = [&rgba, tw](std::size_t row, std::size_t col, const float* s) {
    std::uint8_t* p = rgba.data() + (row * tw + col) * 4;
    const double a = s[3];
    if (!(a > 0)) return;  // stays (0, 0, 0, 0)
    for (int c = 0; c < 3; ++c)
      p[c] = to_byte(s[c] * 255.0 / a + 0.5);
    p[3] = to_byte(a + 0.5);
  };

  const bool horizontal_first =
      static_cast<std::uint64_t>(tw) * ph <= static_cast<std::uint64_t>(pw) * th;
  const std::size_t mid_w = horizontal_first ? tw : pw;
  const std::size_t mid_h = horizontal_first ? ph : th;
  std::vector<float> mid(mid_w * mid_h * 4);
  auto load_mid = [&mid, mid_w](std::size_t row, std::size_t col) {
    const float* p = mid.data() + (row * mid_w + col) * 4;
    return std::array<float, 4>{p[0], p[1], p[2], p[3]};
  };
  auto store_mid = [&mid, mid_w](std::size_t row, std::size_t col, const float* s) {
    std::copy(s, s + 4, mid.data() + (row * mid_w + col) * 4);
  };
  if (horizontal_first) {
    horizontal_pass(load_src, store_mid, ph, tx);
    vertical_pass(load_mid, store_out, tw, ty);
  } else {
    vertical_pass(load_src, store_mid, pw, ty);
    horizontal_pass(load_mid, store_out, th, tx);
  }
  ImageData out;
  out.width = tw;
  out.height = th;
  out.rgba = base::make_shared_bytes(std::move(rgba));
  return out;
}

}  // namespace

ImageData ImageData::resampled_to(std::uint32_t tw, std::uint32_t th, bool keep_field) const {
  return resampled_window({0.0, static_cast<double>(width), 0.0, static_cast<double>(height)}, tw,
                          th, keep_field);
}

ImageData ImageData::resampled_window(const SourceWindow& win, std::uint32_t tw, std::uint32_t th,
                                      bool keep_field) const {
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  const bool sizes_ok = width != 0 && height != 0 && tw != 0 && th != 0;
  if (sizes_ok && field && field->values && field->lut && field->values->size() == pixels &&
      field->lut->size() == 1024)
    return resample_field(*this, tw, th, keep_field, win);
  if (sizes_ok && rgba && rgba->size() / 4 == pixels && rgba->size() % 4 == 0)
    return resample_pixels(*this, tw, th, win);
  ImageData out;
  out.width = tw;
  out.height = th;
  out.rgba = base::make_shared_bytes(rgba ? *rgba : std::vector<std::uint8_t>{});
  return out;
}

}  // namespace trelvik::scene
