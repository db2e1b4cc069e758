// Marching-squares contour lines and filled-contour rasters on a regular grid, in
// grid index space. Per level, node classes (above the level, non-finite) are
// computed one row at a time into a small rolling buffer, so a cell's case index
// is four byte loads and only boundary cells do floating-point work. Stitching
// pairs segments through their shared edge keys with an open-addressing hash
// index (keys are sparse in [0, 2wh)), linear in the number of segments; the
// pairs become neighbour links, so the walks themselves never hash.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <immintrin.h>

#include "kernels.h"

// AVX2 versions of the two per-level passes, chosen at run time: node classes
// four values at a time (through a 256-entry byte-spreading table) and case
// indices 32 cells at a time, so the scan touches only boundary cells. A
// 1000x1000 field with 10 levels spent 60% of its time classifying scalar.
#pragma GCC push_options
#pragma GCC target("avx2")
namespace trelvik::kernels {
namespace {

// Spreads a 4-bit "at or above" mask and a 4-bit "not finite" mask into four
// node-class bytes (1 and 16, as in classify_row).
struct SpreadTable {
  std::uint32_t v[256];
  constexpr SpreadTable() : v{} {
    for (unsigned i = 0; i < 256; ++i) {
      std::uint32_t word = 0;
      for (unsigned k = 0; k < 4; ++k) {
        const std::uint32_t byte = ((i >> k) & 1u) | (((i >> (4 + k)) & 1u) << 4);
        word |= byte << (8 * k);
      }
      v[i] = word;
    }
  }
};
constexpr SpreadTable kSpread;

void classify_row_avx2(const double* z, std::size_t w, double level, std::uint8_t* out) {
  const __m256d lv = _mm256_set1_pd(level);
  const __m256d big = _mm256_set1_pd(1.7976931348623157e308);
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  std::size_t c = 0;
  for (; c + 4 <= w; c += 4) {
    const __m256d x = _mm256_loadu_pd(z + c);
    const unsigned ge = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(x, lv, _CMP_GE_OQ)));
    const unsigned bad = static_cast<unsigned>(
        _mm256_movemask_pd(_mm256_cmp_pd(_mm256_and_pd(x, abs_mask), big, _CMP_NLE_UQ)));
    const std::uint32_t word = kSpread.v[ge | (bad << 4)];
    __builtin_memcpy(out + c, &word, 4);
  }
  for (; c < w; ++c) {
    const double v = z[c];
    out[c] = static_cast<std::uint8_t>((v >= level ? 1 : 0) | (v - v == 0.0 ? 0 : 16));
  }
}

// Bit i set when cell c + i (pointers already offset by c) has a case index in
// 1..14. Reads 33 bytes of each row.
unsigned boundary_cells_avx2(const std::uint8_t* top, const std::uint8_t* bot) {
  const __m256i t0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top));
  const __m256i t1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + 1));
  const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bot));
  const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bot + 1));
  // bl + 2 br + 4 tr + 8 tl; at most 17 * 15 = 255, so bytes do not wrap.
  const __m256i b12 = _mm256_add_epi8(b0, _mm256_add_epi8(b1, b1));
  const __m256i t2 = _mm256_add_epi8(t1, _mm256_add_epi8(t0, t0));
  const __m256i t4 = _mm256_add_epi8(t2, t2);
  const __m256i code = _mm256_add_epi8(b12, _mm256_add_epi8(t4, t4));
  const __m256i m1 = _mm256_sub_epi8(code, _mm256_set1_epi8(1));  // 0 wraps to 255
  const __m256i le13 = _mm256_cmpeq_epi8(_mm256_min_epu8(m1, _mm256_set1_epi8(13)), m1);
  return static_cast<unsigned>(_mm256_movemask_epi8(le13));
}

}  // namespace
}  // namespace trelvik::kernels
#pragma GCC pop_options

namespace trelvik::kernels {

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Edge key -> the first segment that used it, until a second one arrives. Each
// key is looked up exactly twice (once per user), in segment order; the pairs found
// become per-segment neighbour links, so walking a chain never touches the table.
class EdgeIndex {
 public:
  explicit EdgeIndex(std::size_t nkeys) {
    std::size_t cap = std::bit_ceil(std::max<std::size_t>(16, nkeys * 2));
    mask_ = cap - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
    slots_.assign(cap, Slot{kEmpty, kNone, 0});
  }

  // Registers `seg` as a user of `key`; returns the earlier user, or kNone when
  // `seg` is the first. A third user of a key is not registered.
  std::uint32_t add(std::uint64_t key, std::uint32_t seg) {
    std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    while (slots_[i].key != key && slots_[i].key != kEmpty)
      i = (i + 1) & mask_;
    Slot& s = slots_[i];
    if (s.key == kEmpty) {
      s = Slot{key, seg, 1};
      return kNone;
    }
    if (s.users++ == 1) return s.first;
    return kNone;
  }

 private:
  static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();
  struct Slot {
    std::uint64_t key;
    std::uint32_t first, users;
  };

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 0;
};

// The same contract for segments that arrive in marching order (cells row by row,
// left to right). Both users of an edge come from cells at most one row apart,
// so every key still waiting for its second user lies within 2w + 3 of the key
// being added; a direct-mapped ring of more than that many slots never mixes two
// live keys, and a slot holding a different key holds a finished one. The ring
// is a few KiB and stays in cache, where a hash over all keys would not.
class RingIndex {
 public:
  explicit RingIndex(std::uint64_t w) {
    const std::size_t cap = std::bit_ceil(static_cast<std::size_t>(4 * w + 8));
    mask_ = cap - 1;
    slots_.assign(cap, Slot{kEmpty, kNone, 0});
  }

  std::uint32_t add(std::uint64_t key, std::uint32_t seg) {
    Slot& s = slots_[static_cast<std::size_t>(key) & mask_];
    if (s.key != key) {
      s = Slot{key, seg, 1};
      return kNone;
    }
    if (s.users++ == 1) return s.first;
    return kNone;
  }

  void reset() { std::fill(slots_.begin(), slots_.end(), Slot{kEmpty, kNone, 0}); }

 private:
  static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();
  struct Slot {
    std::uint64_t key;
    std::uint32_t first, users;
  };

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

template <class Index>
void stitch_with(const std::vector<IsoSeg>& segs, std::uint64_t level, Index& index,
                 std::vector<Polyline>& out) {
  if (segs.empty()) return;
  if (segs.size() >= kNone) throw base::InternalError("stitch_polylines: too many segments");
  const auto nseg = static_cast<std::uint32_t>(segs.size());
  // link[2 i + side]: the other segment sharing segment i's key on that side
  // (side 0 = k0, 1 = k1), or kNone.
  std::vector<std::uint32_t> link(2 * segs.size(), kNone);
  {
    auto connect = [&](std::uint64_t key, std::uint32_t i, unsigned side) {
      const std::uint32_t j = index.add(key, i);
      if (j == kNone) return;
      link[2 * i + side] = j;
      link[2 * j + (segs[j].k0 == key ? 0 : 1)] = i;
    };
    for (std::uint32_t i = 0; i < nseg; ++i) {
      connect(segs[i].k0, i, 0);
      connect(segs[i].k1, i, 1);
    }
  }
  std::vector<std::uint8_t> visited(segs.size(), 0);

  // Walk from segment s's key on side `in`; returns the polyline.
  auto walk = [&](std::uint32_t s, unsigned in) {
    Polyline pl{level, false, {}};
    const IsoSeg* seg = &segs[s];
    const std::uint64_t a = in == 0 ? seg->k0 : seg->k1;
    pl.points.emplace_back(in == 0 ? seg->x0 : seg->x1, in == 0 ? seg->y0 : seg->y1);
    for (;;) {
      visited[s] = 1;
      const std::uint64_t f = in == 0 ? seg->k1 : seg->k0;
      if (f == a) {
        pl.closed = true;
        break;
      }
      pl.points.emplace_back(in == 0 ? seg->x1 : seg->x0, in == 0 ? seg->y1 : seg->y0);
      const std::uint32_t next = link[2 * s + (1 - in)];
      if (next == kNone || visited[next]) break;
      s = next;
      seg = &segs[s];
      in = seg->k0 == f ? 0 : 1;
    }
    out.push_back(std::move(pl));
  };

  for (std::uint32_t i = 0; i < nseg; ++i) {
    if (visited[i]) continue;
    if (link[2 * i] == kNone)
      walk(i, 0);
    else if (link[2 * i + 1] == kNone)
      walk(i, 1);
  }
  for (std::uint32_t i = 0; i < nseg; ++i)
    if (!visited[i]) walk(i, 0);
}

}  // namespace

void stitch_polylines(const std::vector<IsoSeg>& segs, std::uint64_t level,
                      std::vector<Polyline>& out) {
  EdgeIndex index(segs.size() * 2);
  stitch_with(segs, level, index, out);
}

namespace {

inline double frac(double level, double a, double b) {
  const double den = b - a;
  return den == 0.0 ? 0.5 : (level - a) / den;
}

// Node class for one level: bit 0 = at or above the level, 16 = not finite. A
// cell whose weighted sum is 16 or more has a non-finite corner.
inline void classify_row(const double* z, std::size_t w, double level, std::uint8_t* out) {
  for (std::size_t c = 0; c < w; ++c) {
    const double v = z[c];
    out[c] = static_cast<std::uint8_t>((v >= level ? 1 : 0) | (std::isfinite(v) ? 0 : 16));
  }
}

// Appends the segments of cell (r, c) with case index `code` (1..14).
void cell_segments(const double* z, std::size_t w, std::size_t r, std::size_t c, unsigned code,
                   double level, std::vector<IsoSeg>& segs) {
  const double tl = z[r * w + c], tr = z[r * w + c + 1];
  const double bl = z[(r + 1) * w + c], br = z[(r + 1) * w + c + 1];
  const double cf = static_cast<double>(c), rf = static_cast<double>(r);
  const std::uint64_t base = 2 * (static_cast<std::uint64_t>(r) * w + c);
  const std::uint64_t k_top = base, k_left = base + 1, k_right = base + 3,
                      k_bottom = 2 * ((static_cast<std::uint64_t>(r) + 1) * w + c);
  struct Pt {
    double x, y;
    std::uint64_t k;
  };
  auto top = [&] { return Pt{cf + frac(level, tl, tr), rf, k_top}; };
  auto right = [&] { return Pt{cf + 1.0, rf + frac(level, tr, br), k_right}; };
  auto bottom = [&] { return Pt{cf + frac(level, bl, br), rf + 1.0, k_bottom}; };
  auto left = [&] { return Pt{cf, rf + frac(level, tl, bl), k_left}; };
  auto emit = [&](Pt a, Pt b) { segs.push_back(IsoSeg{a.x, a.y, b.x, b.y, a.k, b.k}); };
  switch (code) {
    case 1:
    case 14: emit(bottom(), left()); break;
    case 2:
    case 13: emit(right(), bottom()); break;
    case 3:
    case 12: emit(right(), left()); break;
    case 4:
    case 11: emit(top(), right()); break;
    case 6:
    case 9: emit(top(), bottom()); break;
    case 7:
    case 8: emit(top(), left()); break;
    case 5:
    case 10: {
      const double mid = (((tl + tr) + br) + bl) * 0.25;
      if ((code == 5 && level <= mid) || (code == 10 && level > mid)) {
        emit(left(), top());
        emit(right(), bottom());
      } else {
        emit(top(), right());
        emit(bottom(), left());
      }
      break;
    }
    default: break;
  }
}

}  // namespace

void march_level(const double* values, std::uint64_t w, std::uint64_t h, double level,
                 std::vector<std::uint8_t>& rows, std::vector<IsoSeg>& segs) {
  segs.clear();
  if (w < 2 || h < 2) return;
  rows.resize(2 * w);
  std::uint8_t* top = rows.data();
  std::uint8_t* bot = top + w;
  const bool avx2 = (base::simd_level() == base::SimdLevel::Avx2);
  auto classify = [&](const double* z, std::uint8_t* out) {
    if (avx2)
      classify_row_avx2(z, w, level, out);
    else
      classify_row(z, w, level, out);
  };
  auto cell_code = [&](std::size_t c) {
    return bot[c] + 2u * bot[c + 1] + 4u * top[c + 1] + 8u * top[c];
  };
  classify(values, top);
  for (std::size_t r = 0; r + 1 < h; ++r) {
    classify(values + (r + 1) * w, bot);
    std::size_t c = 0;
    if (avx2) {
      for (; c + 33 <= w; c += 32) {
        // Cells in ascending order, as the scalar loop would visit them.
        for (unsigned m = boundary_cells_avx2(top + c, bot + c); m != 0; m &= m - 1) {
          const std::size_t cc = c + static_cast<unsigned>(std::countr_zero(m));
          cell_segments(values, w, r, cc, cell_code(cc), level, segs);
        }
      }
    }
    for (; c + 1 < w; ++c) {
      const unsigned code = cell_code(c);
      if (code - 1u < 14u) cell_segments(values, w, r, c, code, level, segs);
    }
    std::swap(top, bot);
  }
}

base::Result<std::vector<Polyline>> contour_lines(const double* values, std::size_t n,
                                                  std::uint64_t w, std::uint64_t h,
                                                  const double* levels, std::size_t nlevels) {
  if (auto ok = check_grid("contour_lines", w, h, n); !ok) return std::unexpected(ok.error());
  std::vector<Polyline> out;
  if (w < 2 || h < 2) return out;
  std::vector<std::uint8_t> rows;
  std::vector<IsoSeg> segs;
  RingIndex ring(w);
  // The output is only known as it is traced, and a small grid with many levels
  // can ask for far more than the budget (10x10 with 10^6 levels: 4 GB and 30 s
  // of Python objects). The running cost of the result is checked after every
  // level, and before stitching with the level's segments as a lower bound on
  // its points, so the refusal comes before any Python object exists and while
  // the native part is a fraction of the budget.
  std::uint64_t points = 0;
  double bytes = 0;
  auto over_budget = [&](double total, std::uint64_t at_least,
                         std::size_t li) -> base::Result<void> {
    if (within_budget(total)) return {};
    return check_alloc("contour_lines",
                       "at least " + count_text(at_least) + " contour points for the first " +
                           count_text(li + 1) + " of " + count_text(nlevels) + " levels",
                       total);
  };
  for (std::size_t li = 0; li < nlevels; ++li) {
    march_level(values, w, h, levels[li], rows, segs);
    if (auto ok = over_budget(bytes + static_cast<double>(segs.size()) * result_bytes::kPoint,
                              points + segs.size(), li);
        !ok)
      return std::unexpected(ok.error());
    const std::size_t before = out.size();
    ring.reset();
    stitch_with(segs, li, ring, out);
    for (std::size_t i = before; i < out.size(); ++i) {
      points += out[i].points.size();
      bytes += static_cast<double>(out[i].points.size()) * result_bytes::kPoint +
               result_bytes::kPolyline;
    }
    if (auto ok = over_budget(bytes, points, li); !ok) return std::unexpected(ok.error());
  }
  return out;
}

base::Result<FilledImage> contourf_image(const double* values, std::size_t n, std::uint64_t w,
                                         std::uint64_t h, const double* edges, std::size_t nedges,
                                         const std::uint8_t* band_lut, std::size_t lut_len,
                                         std::uint64_t upsample) {
  if (auto ok = check_grid("contourf_image", w, h, n); !ok) return std::unexpected(ok.error());
  const std::uint64_t s = std::max<std::uint64_t>(upsample, 1);
  FilledImage img;
  if (nedges < 2 || w < 2 || h < 2) return img;

  const double sf = static_cast<double>(s);
  const double wf = sf * static_cast<double>(w - 1) + 1.0;
  const double hf = sf * static_cast<double>(h - 1) + 1.0;
  auto dim_text = [](std::uint64_t cells, std::uint64_t scale) {
    return count_text(static_cast<unsigned __int128>(cells - 1) * scale + 1);
  };
  if (auto ok = check_alloc("contourf_image", dim_text(w, s) + " x " + dim_text(h, s) + " px",
                            wf * hf * 4.0);
      !ok)
    return std::unexpected(ok.error());
  const std::size_t W = s * (w - 1) + 1, H = s * (h - 1) + 1;
  img.width = W;
  img.height = H;
  img.rgba.assign(W * H * 4, 0);

  const double lo = edges[0], hi = edges[nedges - 1];
  const double eps = std::fabs(hi - lo) * 1e-9;
  const double lo_eps = lo - eps, hi_eps = hi + eps;
  const std::size_t n_interior = nedges - 2;
  const std::size_t bands_in_lut = lut_len / 4;

  // Column sampling is the same for every row.
  std::vector<std::size_t> gx0(W), gx1(W);
  std::vector<double> txs(W);
  for (std::size_t ox = 0; ox < W; ++ox) {
    const double fx = static_cast<double>(ox) / sf;
    const double gx = std::floor(fx);
    gx0[ox] = saturating_index(gx);
    gx1[ox] = std::min<std::size_t>(gx0[ox] + 1, w - 1);
    txs[ox] = fx - gx;
  }

  for (std::size_t oy = 0; oy < H; ++oy) {
    const double fy = static_cast<double>(H - 1 - oy) / sf;
    const double gyf = std::floor(fy);
    const std::size_t gy = saturating_index(gyf);
    const std::size_t gy1 = std::min<std::size_t>(gy + 1, h - 1);
    const double ty = fy - gyf;
    const double* row0 = values + gy * w;
    const double* row1 = values + gy1 * w;
    std::uint8_t* px = img.rgba.data() + oy * W * 4;
    for (std::size_t ox = 0; ox < W; ++ox, px += 4) {
      const double z00 = row0[gx0[ox]], z01 = row0[gx1[ox]];
      const double z10 = row1[gx0[ox]], z11 = row1[gx1[ox]];
      if (!std::isfinite(z00) || !std::isfinite(z01) || !std::isfinite(z10) || !std::isfinite(z11))
        continue;
      const double tx = txs[ox];
      const double a = tx * (z01 - z00) + z00;
      const double b = tx * (z11 - z10) + z10;
      const double v = (b - a) * ty + a;
      // Written so that NaN also stays transparent: finite corners can still
      // interpolate to NaN when their differences overflow (0 * inf).
      if (!(v >= lo_eps && v <= hi_eps)) continue;
      std::size_t k = 0;
      for (std::size_t e = 1; e <= n_interior; ++e) {
        const double edge = edges[e];
        if (edge > v) break;
        if (edge <= v) ++k;
      }
      if (k >= bands_in_lut) {
        return base::fail("contourf_image: band_lut has " + std::to_string(lut_len) +
                          " bytes but band " + std::to_string(k) + " needs bytes " +
                          std::to_string(4 * k) + ".." + std::to_string(4 * k + 3) +
                          " (4 per band)");
      }
      const std::uint8_t* c = band_lut + 4 * k;
      px[0] = c[0];
      px[1] = c[1];
      px[2] = c[2];
      px[3] = c[3];
    }
  }
  return img;
}

}  // namespace trelvik::kernels
