// Image resampling: a copy of an image at another pixel grid, for backends that
// draw or embed it at about its device size. Both paths use one separable box
// filter (two 1-D passes over precomputed taps). A colormapped image averages
// its scalar values and maps the mean through its lookup table, so a heat map
// keeps exact colormap colors; any other image averages premultiplied pixels so
// that transparent neighbours do not darken the result.
#include <emmintrin.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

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
  AxisTaps out;
  out.offsets.assign(static_cast<std::size_t>(dst) + 1, 0);
  if (src == 0 || dst == 0) return out;
  out.taps.reserve(static_cast<std::size_t>(std::max(src, dst)) + dst);
  const double scale = static_cast<double>(src) / static_cast<double>(dst);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double start = static_cast<double>(i) * scale;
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

// Value path: means of the finite values and the fraction of weight they carry.
ImageData resample_field(const ImageData& img, std::uint32_t tw, std::uint32_t th) {
  const std::uint32_t pw = img.width, ph = img.height;
  const AxisTaps tx = AxisTaps::box_filter(pw, tw);
  const AxisTaps ty = AxisTaps::box_filter(ph, th);
  const float* values = img.field->values->data();
  const std::uint8_t* lut = img.field->lut->data();

  // The weight sum of every output column when all its values are finite, in
  // the order the general loop below adds them (so the sums are identical).
  std::vector<double> full_weight(tw);
  for (std::uint32_t c = 0; c < tw; ++c) {
    double w = 0;
    for (std::uint32_t t = tx.offsets[c]; t < tx.offsets[c + 1]; ++t)
      w += tx.taps[t].weight;
    full_weight[c] = w;
  }

  // Horizontal pass of one source row: (S, W) per output column. A row with
  // no NaN or infinity (the usual case) skips the per-value test.
  auto horizontal = [&](std::uint32_t y, double* srow, double* wrow) {
    const float* row = values + static_cast<std::size_t>(y) * pw;
    if (all_finite(row, pw)) {
      for (std::uint32_t c = 0; c < tw; ++c) {
        double s = 0;
        for (std::uint32_t t = tx.offsets[c]; t < tx.offsets[c + 1]; ++t)
          s += tx.taps[t].weight * static_cast<double>(row[tx.taps[t].index]);
        srow[c] = s;
      }
      std::copy(full_weight.begin(), full_weight.end(), wrow);
      return;
    }
    for (std::uint32_t c = 0; c < tw; ++c) {
      double s = 0, w = 0;
      for (std::uint32_t t = tx.offsets[c]; t < tx.offsets[c + 1]; ++t) {
        const float v = row[tx.taps[t].index];
        if (std::isfinite(v)) {
          s += tx.taps[t].weight * static_cast<double>(v);
          w += tx.taps[t].weight;
        }
      }
      srow[c] = s;
      wrow[c] = w;
    }
  };

  // Output rows are made in parallel chunks; each makes the horizontal sums of
  // the source rows it needs as it goes (keeping the last one, which the next
  // output row usually shares) instead of a full tw x ph intermediate.
  const std::size_t n = static_cast<std::size_t>(tw) * th;
  std::vector<std::uint8_t> rgba(n * 4);
  std::vector<float> out_values(n);
  base::parallel_for(th, 16, [&](std::size_t row_begin, std::size_t row_end) {
    std::vector<double> s2(tw), w2(tw), hs(tw), hw(tw);
    std::uint64_t have = ~std::uint64_t{0};  // source row in hs / hw
    for (std::size_t r = row_begin; r < row_end; ++r) {
      std::fill(s2.begin(), s2.end(), 0.0);
      std::fill(w2.begin(), w2.end(), 0.0);
      for (std::uint32_t t = ty.offsets[r]; t < ty.offsets[r + 1]; ++t) {
        const double wt = ty.taps[t].weight;
        if (ty.taps[t].index != have) {
          have = ty.taps[t].index;
          horizontal(ty.taps[t].index, hs.data(), hw.data());
        }
        for (std::uint32_t c = 0; c < tw; ++c) {
          s2[c] += wt * hs[c];
          w2[c] += wt * hw[c];
        }
      }
      for (std::uint32_t c = 0; c < tw; ++c) {
        const std::size_t p = r * tw + c;
        std::uint8_t* px = rgba.data() + p * 4;
        if (!(w2[c] > 0)) {
          out_values[p] = std::nanf("");
          continue;  // pixel stays (0, 0, 0, 0)
        }
        double v = s2[c] / w2[c];
        if (!(v > 0)) v = 0;  // NaN as well
        if (v > 1) v = 1;
        out_values[p] = static_cast<float>(v);
        const std::size_t index =
            std::min<std::size_t>(static_cast<std::size_t>(std::round(v * 255)), 255);
        px[0] = lut[index * 4];
        px[1] = lut[index * 4 + 1];
        px[2] = lut[index * 4 + 2];
        px[3] = to_byte(w2[c] * lut[index * 4 + 3] + 0.5);
      }
    }
  });

  ImageData out;
  out.width = tw;
  out.height = th;
  out.rgba = base::make_shared_bytes(std::move(rgba));
  out.field = ImageField{std::make_shared<const std::vector<float>>(std::move(out_values)),
                         base::make_shared_bytes(std::vector<std::uint8_t>(lut, lut + 1024))};
  return out;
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
    for (std::size_t r = rb; r < re; ++r)
      for (std::size_t i = 0; i < n_out; ++i) {
        float acc[4] = {0, 0, 0, 0};
        for (std::uint32_t t = taps.offsets[i]; t < taps.offsets[i + 1]; ++t) {
          const float w = taps.taps[t].weight;
          const std::array<float, 4> v = load(r, taps.taps[t].index);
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
    for (std::size_t i = ib; i < ie; ++i) {
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (std::uint32_t t = taps.offsets[i]; t < taps.offsets[i + 1]; ++t) {
        const float w = taps.taps[t].weight;
        const std::size_t row = taps.taps[t].index;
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

ImageData resample_pixels(const ImageData& img, std::uint32_t tw, std::uint32_t th) {
  const std::size_t pw = img.width, ph = img.height;
  const AxisTaps tx = AxisTaps::box_filter(img.width, tw);
  const AxisTaps ty = AxisTaps::box_filter(img.height, th);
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

ImageData ImageData::resampled_to(std::uint32_t tw, std::uint32_t th) const {
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  const bool sizes_ok = width != 0 && height != 0 && tw != 0 && th != 0;
  if (sizes_ok && field && field->values && field->lut && field->values->size() == pixels &&
      field->lut->size() == 1024)
    return resample_field(*this, tw, th);
  if (sizes_ok && rgba && rgba->size() / 4 == pixels && rgba->size() % 4 == 0)
    return resample_pixels(*this, tw, th);
  ImageData out;
  out.width = tw;
  out.height = th;
  out.rgba = base::make_shared_bytes(rgba ? *rgba : std::vector<std::uint8_t>{});
  return out;
}

}  // namespace trelvik::scene
