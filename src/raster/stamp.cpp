// Marker stamping. A scatter node repeats one small outline thousands of times;
// rasterizing it once per 1/8-pixel phase (64 tiles) and copying the matching
// tile per marker turns per-marker work into integer blending of at most 96 x 96
// pixels, at the cost of quantising positions to 1/8 px. Small nodes (under 64
// markers) and markers too big for a tile are drawn exactly instead.
// Dense nodes are culled first: walking the list backwards, a marker whose
// pixels later markers all overwrite with alpha 255 is skipped (a 1e6-marker
// scatter on a 889 x 667 px page blits 0.30e6 of its 1.24e6 band entries),
// and the blend runs four pixels at a time in SSE2. Together with leaner band
// lists that cut the stamping CPU of that scatter about 2.5 times.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>

#include "agg_p.h"
#include "pixel.h"
#include "raster_p.h"

namespace trelvik::raster {

using base::div255;
using base::mul_pixel;

namespace {

constexpr std::size_t kStampMinMarkers = 64;
constexpr std::int32_t kMaxTile = 96;

std::int32_t sat_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// floor and round half away from zero without library calls (they run twice
// per marker per band). Both are exact: below 2^23 a float truncates through
// an integer; at or above it (and for NaN and infinities) a float is its own
// floor, and |v| + 0.5 is exact in double, so its floor is |v|.
[[gnu::always_inline]] inline float floor_f(float v) {
  if (!(std::fabs(v) < 8388608.0f)) return v;
  const float t = static_cast<float>(static_cast<std::int32_t>(v));
  return t > v ? t - 1.0f : t;
}

[[gnu::always_inline]] inline float round_away(float v) {
  const double a = std::fabs(static_cast<double>(v)) + 0.5;
  const double f = a < 9.0e18 ? static_cast<double>(static_cast<std::int64_t>(a)) : a;
  return static_cast<float>(std::copysign(f, v));
}

// round((v - floor(v)) * 8) mod 8, half away from zero; NaN or overflow -> 0.
[[gnu::always_inline]] inline std::int32_t phase_of(float v) {
  const float f = round_away((v - floor_f(v)) * 8.0f);
  if (!(f >= 0 && f <= 8)) return 0;
  return static_cast<std::int32_t>(f) % 8;
}


void add_tile_spans(StampTiles& tiles);

void draw_exact(const Target& target, const scene::MarkersNode& node, const RasterPath& path,
                const Transform& t, const std::uint8_t* mask) {
  const std::optional<RasterStroke> stroke =
      node.stroke ? std::optional<RasterStroke>(to_raster_stroke(*node.stroke)) : std::nullopt;
  const double margin = stroke ? stroke_margin(*stroke, t) : 0.0;
  for (std::size_t i = 0; i < node.positions.size(); ++i) {
    const scene::Point p = node.positions[i];
    Transform ti = t;
    ti[4] = t[0] * p.x + t[2] * p.y + t[4];
    ti[5] = t[1] * p.x + t[3] * p.y + t[5];
    if (misses_target(path, ti, margin, target)) continue;
    if (node.colors && i < node.colors->size())
      fill_path(target, path, (*node.colors)[i], node.even_odd, ti, mask);
    else if (node.fill)
      fill_path(target, path, *node.fill, node.even_odd, ti, mask);
    if (stroke) stroke_path(target, path, node.stroke->color, *stroke, ti, mask);
  }
}

using Fill = StampTiles::Fill;
using BandMarker = StampTiles::BandMarker;

// BandMarker::packed: bits 0..25 the column + 2^25, 26..28 the x phase, 29..30
// the Fill. Targets are at most kMaxRasterCoord < 2^24 px wide and tiles 96,
// so a clamped column misses a target exactly when the true one does.
constexpr std::int32_t kColumnClamp = 1 << 25;
static_assert(kMaxRasterCoord + 96 < static_cast<std::uint32_t>(kColumnClamp));

inline std::uint32_t pack_marker(std::int32_t x, std::int32_t fx, Fill fill) {
  const std::int32_t c = std::clamp(x, -kColumnClamp, kColumnClamp - 1);
  return static_cast<std::uint32_t>(c + kColumnClamp) | static_cast<std::uint32_t>(fx) << 26 |
         static_cast<std::uint32_t>(fill) << 29;
}
inline std::int32_t column_of(std::uint32_t packed) {
  return static_cast<std::int32_t>(packed & 0x3FFFFFFu) - kColumnClamp;
}
inline std::int32_t phase_x_of(std::uint32_t packed) { return (packed >> 26) & 7; }
inline Fill fill_of(std::uint32_t packed) { return static_cast<Fill>((packed >> 29) & 3); }

inline std::uint32_t pack_color(scene::Color c) {
  return c.r | static_cast<std::uint32_t>(c.g) << 8 | static_cast<std::uint32_t>(c.b) << 16 |
         static_cast<std::uint32_t>(c.a) << 24;
}
inline scene::Color unpack_color(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// The tile origin along one axis: -x0 or -y0, an integer as f32.
struct Axis {
  float origin;
  std::int32_t origin_i;
  bool small;  // |origin| <= 1024, so the short rule below holds
};
inline Axis axis_of(float origin) {
  const bool small = std::fabs(origin) <= 1024.0f && origin == std::floor(origin);
  return {origin, small ? static_cast<std::int32_t>(origin) : 0, small};
}

// Column and phase of the tile for a marker at device coordinate v; false for
// NaN (it would saturate to pixel 0 and stamp into the corner; exact drawing
// skips it, and so does stamping).
//
// For 0 <= v < 2^20 and a small origin o, the rule needs no floor and no f32
// subtraction. v - floor(v) and v * 8 are exact in f32, so with r = floor(v *
// 8 + 0.5) (exact in double) the phase, round((v - floor(v)) * 8) mod 8, is r
// & 7 (8 * floor(v) is a multiple of 8). And v - o - phase / 8 = (r >> 3) - o
// + d with |d| <= 1/16, which the two f32 subtractions of the rule move by at
// most 1/8 (each rounds by half a step of at most 1/8 below 2^21), so it
// rounds to (r >> 3) - o.
// Negative v (where v - floor(v) may round in f32) and the rest take the
// rule as written.
[[gnu::always_inline]] inline bool place_axis(float v, const Axis& ax, std::int32_t& at,
                                              std::int32_t& phase) {
  if (v >= 0.0f && v < 1048576.0f && ax.small) {
    const auto r = static_cast<std::int32_t>(static_cast<double>(v * 8.0f) + 0.5);
    phase = r & 7;
    at = (r >> 3) - ax.origin_i;
    return true;
  }
  if (std::isnan(v)) return false;
  phase = phase_of(v);
  at = sat_i32(round_away(v - ax.origin - phase * 0.125f));
  return true;
}

// What does not depend on the band: the tile column and x phase, the row sum
// before T's row offset, and the fill of marker i: nothing (a colors list
// shorter than the positions and no node fill), a plain copy of the tile, or a
// tint (fill tiles of colored nodes hold white coverage; a marker without a
// color of its own takes the node fill).
[[gnu::always_inline]] inline bool band_free(const Axis& ax, const scene::MarkersNode& node,
                                             const Transform& t, std::size_t i, BandMarker& out) {
  const scene::Point p = node.positions[i];
  const float X = static_cast<float>(t[0] * p.x + t[2] * p.y + t[4]);
  std::int32_t x, fx;
  if (!place_axis(X, ax, x, fx)) return false;
  out.y_sum = t[1] * p.x + t[3] * p.y;
  Fill fill = Fill::Plain;
  scene::Color tint;
  if (node.colors) {
    if (i < node.colors->size()) {
      fill = Fill::Tinted;
      tint = (*node.colors)[i];
    } else if (node.fill) {
      fill = Fill::Tinted;
      tint = *node.fill;
    } else {
      fill = Fill::None;
    }
  }
  out.packed = pack_marker(x, fx, fill);
  out.tint = fill == Fill::Tinted ? pack_color(tint) : 0;
  return true;
}

void blit_marker(const Target& target, const StampTiles& tiles, const std::uint8_t* mask,
                 std::int32_t x, std::int32_t y, std::size_t k, Fill fill,
                 const scene::Color* tint) {
  const std::int32_t tw = static_cast<std::int32_t>(target.width);
  const std::int32_t th = static_cast<std::int32_t>(target.height);
  if (fill != Fill::None)
    blit_tile(target.data, tw, th, tiles.fill[k], x, y, mask, fill == Fill::Tinted ? tint : nullptr,
              k < tiles.fill_spans.size() ? tiles.fill_spans[k].data() : nullptr);
  if (!tiles.stroke.empty())
    blit_tile(target.data, tw, th, tiles.stroke[k], x, y, mask, nullptr,
              k < tiles.stroke_spans.size() ? tiles.stroke_spans[k].data() : nullptr);
}

std::atomic<StampCulling> g_culling{StampCulling::Auto};

// Culling pays where markers pile up: with their opaque pixels covering the
// target c times, about (1 + ln(c * touched / opaque)) / c of them stay
// visible. Measured on 3 pt circles at 100 dpi (7 opaque px of 23 touched,
// c counted over a band's entries), the walk is repaid from c = 7 (about 5e5
// markers on a 889 x 667 px page); 1e6 markers blit a third of their tiles
// and spend 30% less CPU in stamping.
constexpr double kCullMinCover = 7.0;

// Bit rows of "sealed" pixels: bit c of a row (little-endian words, so byte
// c / 8, bit c % 8) is set once a later marker writes pixel c with alpha 255.
// Ranges are [a, b) with a < b; a range that fits one unaligned 64-bit load
// (any span up to 57 px) is one load, the rest go word by word. The buffers
// carry one spare word so that load may run past the last row.
[[gnu::always_inline]] inline std::uint64_t load_bits(const std::uint64_t* row, std::uint32_t a) {
  std::uint64_t v;
  std::memcpy(&v, reinterpret_cast<const std::uint8_t*>(row) + (a >> 3), 8);
  return v;
}

[[gnu::always_inline]] inline bool all_set(const std::uint64_t* row, std::uint32_t a,
                                           std::uint32_t b) {
  const std::uint32_t s = a & 7, len = b - a;
  if (s + len <= 64) {
    const std::uint64_t m = (~std::uint64_t{0} >> (64 - len)) << s;
    return (load_bits(row, a) & m) == m;
  }
  const std::uint32_t wa = a >> 6, wb = (b - 1) >> 6;
  const std::uint64_t ma = ~std::uint64_t{0} << (a & 63);
  const std::uint64_t mb = ~std::uint64_t{0} >> (63 - ((b - 1) & 63));
  if ((row[wa] & ma) != ma) return false;
  for (std::uint32_t w = wa + 1; w < wb; ++w)
    if (row[w] != ~std::uint64_t{0}) return false;
  return (row[wb] & mb) == mb;
}

// Sets bits [a, b) of row, only where `full` (pixels of mask coverage 255) has
// them when there is a mask.
template <bool kMask>
[[gnu::always_inline]] inline void seal(std::uint64_t* row, const std::uint64_t* full,
                                        std::uint32_t a, std::uint32_t b) {
  const std::uint32_t s = a & 7, len = b - a;
  if (s + len <= 64) {
    std::uint64_t m = (~std::uint64_t{0} >> (64 - len)) << s;
    if constexpr (kMask) m &= load_bits(full, a);
    const std::uint64_t v = load_bits(row, a) | m;
    std::memcpy(reinterpret_cast<std::uint8_t*>(row) + (a >> 3), &v, 8);
    return;
  }
  const std::uint32_t wa = a >> 6, wb = (b - 1) >> 6;
  const auto put = [&](std::uint32_t w, std::uint64_t bits) {
    row[w] |= kMask ? bits & full[w] : bits;
  };
  put(wa, ~std::uint64_t{0} << (a & 63));
  for (std::uint32_t w = wa + 1; w < wb; ++w) put(w, ~std::uint64_t{0});
  put(wb, ~std::uint64_t{0} >> (63 - ((b - 1) & 63)));
}

struct Placed {
  std::int32_t x, y;
  std::uint8_t tile;
  Fill fill;
  scene::Color tint;
};
static_assert(sizeof(Placed) == 16);

// A span of tile row `row` at column x, clipped to [0, tw); empty as a >= b.
struct Cols {
  std::int64_t a, b;
};
[[gnu::always_inline]] inline Cols cols_of(const std::uint8_t* spans, std::int64_t row,
                                           std::int64_t x, std::int64_t tw) {
  return {std::max<std::int64_t>(0, x + spans[row * 2]),
          std::min<std::int64_t>(tw, x + spans[row * 2 + 1])};
}

// The markers a stamp walk visits, as BandMarker entries in list order: a
// band's lists (spans over the chunks), or the node's whole list.
struct ListSource {
  const std::span<const BandMarker>* spans;
  std::size_t count;
  template <class F>
  void forward(F f) const {
    for (std::size_t s = 0; s < count; ++s)
      for (const BandMarker& e : spans[s]) f(e);
  }
  template <class F>
  void reverse(F f) const {
    for (std::size_t s = count; s-- > 0;)
      for (std::size_t k = spans[s].size(); k-- > 0;) f(spans[s][k]);
  }
  // Every `step`-th entry, for estimates.
  template <class F>
  void sample(std::size_t step, F f) const {
    std::size_t skip = 0;
    for (std::size_t s = 0; s < count; ++s) {
      std::size_t k = skip;
      for (; k < spans[s].size(); k += step) f(spans[s][k]);
      skip = k - spans[s].size();
    }
  }
};

struct NodeSource {
  Axis ax;  // the tiles' x origin
  const scene::MarkersNode& node;
  const Transform& t;
  template <class F>
  void forward(F f) const {
    BandMarker e;
    for (std::size_t i = 0; i < node.positions.size(); ++i)
      if (band_free(ax, node, t, i, e)) f(e);
  }
  template <class F>
  void reverse(F f) const {
    BandMarker e;
    for (std::size_t i = node.positions.size(); i-- > 0;)
      if (band_free(ax, node, t, i, e)) f(e);
  }
  template <class F>
  void sample(std::size_t step, F f) const {
    BandMarker e;
    for (std::size_t i = 0; i < node.positions.size(); i += step)
      if (band_free(ax, node, t, i, e)) f(e);
  }
};

// Per-worker scratch vectors are kept between bands (a fresh allocation per
// band page-faults), unless they grew beyond kKeepScratchBytes.
constexpr std::size_t kKeepScratchBytes = std::size_t{4} << 20;
template <class T>
void release_if_big(std::vector<T>& v) {
  if (v.capacity() * sizeof(T) > kKeepScratchBytes) std::vector<T>().swap(v);
}

// Reverse walk: keeps, in reverse list order, the markers that change at least
// one pixel no later marker overwrites opaquely (sealing a pixel needs alpha
// 255 from the tile, the tint and the mask), then blits those in list order,
// exactly as the plain walk would. A marker whose touched pixels are all
// sealed seals nothing new (its opaque run lies inside them), so the seal is
// only written for shown markers.
template <bool kMask, class Source>
void stamp_culled(const Target& target, const StampTiles& tiles, const Transform& t,
                  const std::uint8_t* mask, std::size_t n, const Source& source) {
  const std::int64_t tw = target.width, th = target.height;
  const std::size_t words = (target.width + 63) / 64;
  thread_local std::vector<std::uint64_t> sealed, full;
  thread_local std::vector<Placed> shown;
  sealed.assign(words * target.height + 1, 0);
  if constexpr (kMask) {
    full.assign(words * target.height + 1, 0);
    for (std::uint32_t r = 0; r < target.height; ++r) {
      const std::uint8_t* m = mask + std::size_t{r} * target.width;
      std::uint64_t* f = full.data() + r * words;
      for (std::uint32_t c = 0; c < target.width; ++c)
        if (m[c] == 255) f[c >> 6] |= std::uint64_t{1} << (c & 63);
    }
  }
  shown.clear();
  shown.reserve(n);
  // Everything the walk reads from the tiles, in locals: the seal writes go
  // through byte pointers, which may alias any field, and would reload them.
  const std::int64_t h = tiles.tile_h, tile_w = tiles.tile_w;
  const std::size_t tile_bytes = static_cast<std::size_t>(h) * 2;
  const double t5 = t[5];
  const Axis ay = axis_of(tiles.origin_y);
  const bool masks = !tiles.touch_fill_bits.empty();
  const std::uint64_t* const touch_bits_fill = tiles.touch_fill_bits.data();
  const std::uint64_t* const touch_bits_stroke = tiles.touch_stroke_bits.data();
  const std::uint64_t* const opaque_bits_fill = tiles.opaque_fill_bits.data();
  const std::uint64_t* const opaque_bits_stroke = tiles.opaque_stroke_bits.data();
  const std::uint8_t* const touch_fill = tiles.touch_fill.data();
  const std::uint8_t* const touch_stroke = tiles.touch_stroke.data();
  const std::uint8_t* const opaque_fill = tiles.opaque_fill.data();
  const std::uint8_t* const opaque_stroke = tiles.opaque_stroke.data();
  std::uint64_t* const sealed_words = sealed.data();
  std::uint8_t* const sealed_bytes = reinterpret_cast<std::uint8_t*>(sealed_words);
  const std::uint64_t* const full_words = kMask ? full.data() : nullptr;
  const std::uint8_t* const full_bytes = reinterpret_cast<const std::uint8_t*>(full_words);
  const std::size_t stride = words * 8;
  source.reverse([&](const BandMarker& e) {
    std::int32_t yi, fy;
    if (!place_axis(static_cast<float>(e.y_sum + t5), ay, yi, fy)) return;
    const std::int64_t x = column_of(e.packed), y = yi;
    const Fill fill = fill_of(e.packed);
    const std::int64_t r0 = std::max<std::int64_t>(0, -y), r1 = std::min<std::int64_t>(h, th - y);
    if (r0 >= r1 || x >= tw || x + tile_w <= 0) return;
    const std::size_t tile = static_cast<std::size_t>(phase_x_of(e.packed) + 8 * fy);
    const bool fill_opaque = fill == Fill::Plain || (fill == Fill::Tinted && e.tint >> 24 == 255);
    if (masks && x >= 0 && x + tile_w <= tw) {
      // Wholly inside the row: one unaligned word per row covers the tile
      // (bits from column x & ~7), checked against the row masks at once.
      const std::uint32_t xs = static_cast<std::uint32_t>(x), sh = xs & 7;
      const std::uint64_t* touch = (fill == Fill::None ? touch_bits_stroke : touch_bits_fill) + tile * h;
      std::uint8_t* row_at = sealed_bytes + static_cast<std::size_t>(y) * stride + (xs >> 3);
      std::uint64_t open = 0;
      for (std::int64_t row = r0; row < r1; ++row) {
        std::uint64_t v;
        std::memcpy(&v, row_at + row * stride, 8);
        open |= touch[row] & ~(v >> sh);
      }
      if (open == 0) return;  // hidden
      const std::uint64_t* opaque = (fill_opaque ? opaque_bits_fill : opaque_bits_stroke) + tile * h;
      const std::uint8_t* full_at =
          kMask ? full_bytes + static_cast<std::size_t>(y) * stride + (xs >> 3) : nullptr;
      for (std::int64_t row = r0; row < r1; ++row) {
        std::uint64_t add = opaque[row] << sh;
        if (add == 0) continue;
        if constexpr (kMask) {
          std::uint64_t f;
          std::memcpy(&f, full_at + row * stride, 8);
          add &= f;
        }
        std::uint64_t v;
        std::memcpy(&v, row_at + row * stride, 8);
        v |= add;
        std::memcpy(row_at + row * stride, &v, 8);
      }
      shown.push_back({static_cast<std::int32_t>(x), yi, static_cast<std::uint8_t>(tile), fill,
                       unpack_color(e.tint)});
      return;
    }
    const std::size_t off = tile * tile_bytes;
    const std::uint8_t* touch = (fill == Fill::None ? touch_stroke : touch_fill) + off;
    std::uint64_t* base = sealed_words + static_cast<std::size_t>(y) * words;
    std::int64_t row = r0;
    for (; row < r1; ++row) {
      const Cols c = cols_of(touch, row, x, tw);
      if (c.a < c.b && !all_set(base + row * static_cast<std::int64_t>(words),
                                static_cast<std::uint32_t>(c.a), static_cast<std::uint32_t>(c.b)))
        break;
    }
    if (row == r1) return;  // hidden
    const std::uint8_t* opaque = (fill_opaque ? opaque_fill : opaque_stroke) + off;
    for (row = r0; row < r1; ++row) {
      const Cols c = cols_of(opaque, row, x, tw);
      if (c.a >= c.b) continue;
      const std::size_t at = static_cast<std::size_t>(y + row) * words;
      seal<kMask>(sealed_words + at, kMask ? full_words + at : nullptr,
                  static_cast<std::uint32_t>(c.a), static_cast<std::uint32_t>(c.b));
    }
    shown.push_back({static_cast<std::int32_t>(x), yi, static_cast<std::uint8_t>(tile), fill,
                     unpack_color(e.tint)});
  });
  for (std::size_t k = shown.size(); k-- > 0;) {
    const Placed& v = shown[k];
    blit_marker(target, tiles, mask, v.x, v.y, v.tile, v.fill, &v.tint);
  }
  // The buffers stay with the worker for the next band, but not beyond a few
  // MB each: a huge single-band node must not pin its lists for the process.
  release_if_big(shown);
  release_if_big(sealed);
  release_if_big(full);
}

template <class Source>
void stamp_list(const Target& target, const StampTiles& tiles, const Transform& t,
                const std::uint8_t* mask, std::size_t n, const Source& source) {
  const StampCulling mode = g_culling.load(std::memory_order_relaxed);
  bool cull = mode == StampCulling::On;
  if (mode == StampCulling::Auto && n > 0) {
    // How many times the markers' opaque pixels would cover the target, from
    // the opaque runs of the tiles and a sample of the fills' opacity.
    std::size_t seen = 0, opaque = 0;
    source.sample(std::max<std::size_t>(n / 64, 1), [&](const BandMarker& e) {
      const Fill fill = fill_of(e.packed);
      ++seen;
      opaque += fill == Fill::Plain || (fill == Fill::Tinted && e.tint >> 24 == 255);
    });
    const double share = seen ? static_cast<double>(opaque) / seen : 0.0;
    const double px = share * tiles.opaque_fill_px + (1 - share) * tiles.opaque_stroke_px;
    cull = static_cast<double>(n) * px >=
           kCullMinCover * static_cast<double>(target.width) * target.height;
  }
  if (cull && !tiles.touch_fill.empty()) {
    mask ? stamp_culled<true>(target, tiles, t, mask, n, source)
         : stamp_culled<false>(target, tiles, t, mask, n, source);
    return;
  }
  const double t5 = t[5];
  const Axis ay = axis_of(tiles.origin_y);
  source.forward([&](const BandMarker& e) {
    std::int32_t y, fy;
    if (!place_axis(static_cast<float>(e.y_sum + t5), ay, y, fy)) return;
    const scene::Color tint = unpack_color(e.tint);
    blit_marker(target, tiles, mask, column_of(e.packed), y,
                static_cast<std::size_t>(phase_x_of(e.packed) + 8 * fy), fill_of(e.packed), &tint);
  });
}

// Stamps `node` into target: from band `band`'s lists when given, else from
// the whole list.
void stamp(const Target& target, const scene::MarkersNode& node, const StampTiles& tiles,
           const Transform& t, const std::uint8_t* mask, std::optional<std::uint32_t> band) {
  if (band) {
    thread_local std::vector<std::span<const BandMarker>> spans;
    spans.clear();
    std::size_t n = 0;
    for (const StampTiles::BandChunk& c : tiles.band_chunks) {
      const std::uint32_t b = c.start[*band], e = c.start[*band + 1];
      if (b < e) spans.emplace_back(c.items.get() + b, e - b);
      n += e - b;
    }
    stamp_list(target, tiles, t, mask, n, ListSource{spans.data(), spans.size()});
    release_if_big(spans);
    return;
  }
  stamp_list(target, tiles, t, mask, node.positions.size(), NodeSource{axis_of(tiles.origin_x), node, t});
}

}  // namespace

std::optional<StampTiles> build_stamp_tiles(const scene::MarkersNode& node, const Transform& t) {
  auto path = to_raster_path(node.marker);
  if (!path) return std::nullopt;
  // Bounds of the outline under the linear part of T, control points included.
  double l = 0, top = 0, r = 0, b = 0;
  bool first = true;
  for (unsigned i = 0; i < path->storage.total_vertices(); ++i) {
    double vx, vy;
    if (!agg::is_vertex(path->storage.vertex(i, &vx, &vy))) continue;
    const double x = t[0] * vx + t[2] * vy, y = t[1] * vx + t[3] * vy;
    if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    if (first) {
      l = r = x;
      top = b = y;
      first = false;
    }
    l = std::min(l, x);
    r = std::max(r, x);
    top = std::min(top, y);
    b = std::max(b, y);
  }
  const std::int32_t x0 = sat_i32(std::floor(l - 1.5)), y0 = sat_i32(std::floor(top - 1.5));
  const std::int64_t tile_w = static_cast<std::int64_t>(sat_i32(std::ceil(r + 1.5))) - x0;
  const std::int64_t tile_h = static_cast<std::int64_t>(sat_i32(std::ceil(b + 1.5))) - y0;
  if (tile_w < 1 || tile_w > kMaxTile || tile_h < 1 || tile_h > kMaxTile) return std::nullopt;

  const bool has_colors = node.colors.has_value();
  std::optional<scene::Color> fill = node.fill;
  if (has_colors) fill = scene::Color{255, 255, 255, 255};
  const std::optional<RasterStroke> stroke =
      node.stroke ? std::optional<RasterStroke>(to_raster_stroke(*node.stroke)) : std::nullopt;

  StampTiles tiles;
  tiles.tile_w = static_cast<std::int32_t>(tile_w);
  tiles.tile_h = static_cast<std::int32_t>(tile_h);
  tiles.origin_x = static_cast<float>(-x0);
  tiles.origin_y = static_cast<float>(-y0);
  tiles.fill.reserve(64);
  if (has_colors && stroke) tiles.stroke.reserve(64);
  const std::size_t bytes = static_cast<std::size_t>(tile_w * tile_h * 4);
  for (int fy = 0; fy < 8; ++fy) {
    for (int fx = 0; fx < 8; ++fx) {
      PixelBuffer tile;
      tile.width = static_cast<std::uint32_t>(tile_w);
      tile.height = static_cast<std::uint32_t>(tile_h);
      tile.data.assign(bytes, 0);
      const Transform tt{t[0], t[1], t[2], t[3], fx * 0.125 - x0, fy * 0.125 - y0};
      const Target target{tile.data.data(), tile.width, tile.height};
      if (fill) fill_path(target, *path, *fill, node.even_odd, tt, nullptr);
      if (stroke) {
        if (has_colors) {
          PixelBuffer st;
          st.width = tile.width;
          st.height = tile.height;
          st.data.assign(bytes, 0);
          stroke_path(Target{st.data.data(), st.width, st.height}, *path, node.stroke->color,
                      *stroke, tt, nullptr);
          tiles.stroke.push_back(std::move(st));
        } else {
          stroke_path(target, *path, node.stroke->color, *stroke, tt, nullptr);
        }
      }
      tiles.fill.push_back(std::move(tile));
    }
  }
  add_tile_spans(tiles);
  return tiles;
}

void assign_stamp_bands(StampTiles& tiles, const scene::MarkersNode& node, const Transform& t,
                        std::uint32_t band_rows, std::uint32_t band_count) {
  tiles.band_chunks.clear();
  tiles.band_count = 0;
  tiles.band_t = {t[0], t[1], t[2], t[3], t[4]};
  if (band_rows == 0 || band_count == 0) return;
  // Chunks of the list on the pool, each read from memory once: a first pass
  // makes every marker's entry and finds its bands, counting them; a second
  // copies the entries, still in cache, grouped by band and in list order.
  const std::size_t n = node.positions.size();
  constexpr std::size_t kChunk = 16384;
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  const double rows_total = static_cast<double>(band_rows) * band_count;
  // floor(k / band_rows) for integral 0 <= k <= 2^32 as floor((k + 0.5) *
  // (1 / band_rows)): the half keeps the product's rounding off the integers.
  const double inv_rows = 1.0 / band_rows;
  const Axis ax = axis_of(tiles.origin_x);
  tiles.band_chunks.resize(chunks);
  tiles.band_count = band_count;
  struct Listed {
    BandMarker e;
    std::uint32_t first, last;  // first > last: in no band
  };
  base::parallel_for(chunks, 1, [&](std::size_t cb, std::size_t ce) {
    // Per worker, reused: a fresh 400 KB buffer per chunk cost a page fault
    // per 4 KB.
    thread_local std::vector<Listed> listed;
    thread_local std::vector<std::uint32_t> at;
    listed.resize(kChunk);
    for (std::size_t c = cb; c < ce; ++c) {
      StampTiles::BandChunk& chunk = tiles.band_chunks[c];
      chunk.start.assign(std::size_t{band_count} + 1, 0);
      std::uint32_t* count = chunk.start.data() + 1;
      const std::size_t i0 = c * kChunk, i1 = std::min(n, i0 + kChunk);
      for (std::size_t i = i0; i < i1; ++i) {
        Listed& l = listed[i - i0];
        l.first = 1;
        l.last = 0;
        if (!band_free(ax, node, t, i, l.e)) continue;  // a NaN column
        // A band places the tile at row floor(row) or floor(row) + 1 (a phase
        // rounding up to 8 moves it down a pixel), up to the f32 rounding of
        // its own y_sum + t[5]: one row of slack each way (more for rows
        // beyond 2^30, where the double sum itself is coarse). Only rows with
        // ink count. A non-finite row draws nothing.
        const double row = l.e.y_sum + t[5] - tiles.origin_y;
        if (!(std::fabs(row) < 1e15)) continue;
        const double extra = std::fabs(row) >= 0x1p30 ? std::ceil(std::fabs(row) * 0x1p-30) : 0.0;
        const double floor_row = std::floor(row);
        const double top = floor_row - 1 - extra + tiles.ink_top;
        const double bottom = floor_row + 2 + extra + tiles.ink_bottom;  // one past
        if (bottom <= 0 || top >= rows_total) continue;
        l.first = static_cast<std::uint32_t>((std::max(top, 0.0) + 0.5) * inv_rows);
        l.last = std::min(
            static_cast<std::uint32_t>((std::min(bottom - 1, rows_total) + 0.5) * inv_rows),
            band_count - 1);
        for (std::uint32_t b = l.first; b <= l.last; ++b) ++count[b];
      }
      // counts become offsets (start[b] = entries of the bands before b)
      for (std::uint32_t b = 0; b < band_count; ++b) chunk.start[b + 1] += chunk.start[b];
      chunk.items.reset(new BandMarker[chunk.start[band_count]]);  // written below
      at.assign(chunk.start.begin(), chunk.start.end() - 1);
      for (std::size_t k = 0; k < i1 - i0; ++k) {
        const Listed& l = listed[k];
        for (std::uint32_t b = l.first; b <= l.last; ++b) chunk.items[at[b]++] = l.e;
      }
    }
    release_if_big(at);  // one counter per band: large only for very tall rasters
  });
}

namespace {


inline std::uint32_t load_px(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Source-over of premultiplied s (a = s's alpha) onto d: every channel is
// c + d * (255 - a) / 255, colour channels capped at the new alpha.
inline void over(std::uint8_t* d, std::uint32_t s) {
  const std::uint32_t a = s >> 24;
  if (a == 255) {
    std::memcpy(d, &s, 4);
    return;
  }
  const std::uint32_t dk = mul_pixel(load_px(d), 255 - a);
  const std::uint32_t na = a + (dk >> 24);  // <= 255
  d[0] = static_cast<std::uint8_t>(std::min(na, (s & 0xFFu) + (dk & 0xFFu)));
  d[1] = static_cast<std::uint8_t>(std::min(na, ((s >> 8) & 0xFFu) + ((dk >> 8) & 0xFFu)));
  d[2] = static_cast<std::uint8_t>(std::min(na, ((s >> 16) & 0xFFu) + ((dk >> 16) & 0xFFu)));
  d[3] = static_cast<std::uint8_t>(na);
}

std::vector<std::uint8_t> row_spans(const PixelBuffer& tile) {
  std::vector<std::uint8_t> spans(std::size_t{tile.height} * 2, 0);
  for (std::uint32_t row = 0; row < tile.height; ++row) {
    const std::uint8_t* p = tile.data.data() + std::size_t{row} * tile.width * 4;
    std::uint32_t first = tile.width, end = 0;
    for (std::uint32_t c = 0; c < tile.width; ++c)
      if (p[c * 4 + 3] != 0) {
        first = std::min(first, c);
        end = c + 1;
      }
    if (end > 0) {
      spans[row * 2] = static_cast<std::uint8_t>(first);
      spans[row * 2 + 1] = static_cast<std::uint8_t>(end);
    }
  }
  return spans;
}

// Longest run of columns where `opaque(c)` holds, as (first, end); (0, 0) if none.
template <class Pred>
std::pair<std::uint8_t, std::uint8_t> longest_run(std::uint32_t w, Pred opaque) {
  std::uint32_t best_b = 0, best_e = 0;
  for (std::uint32_t c = 0; c < w;) {
    if (!opaque(c)) {
      ++c;
      continue;
    }
    const std::uint32_t b = c;
    while (c < w && opaque(c)) ++c;
    if (c - b > best_e - best_b) best_b = b, best_e = c;
  }
  return {static_cast<std::uint8_t>(best_b), static_cast<std::uint8_t>(best_e)};
}

void add_tile_spans(StampTiles& tiles) {
  tiles.fill_spans.clear();
  tiles.stroke_spans.clear();
  for (const PixelBuffer& t : tiles.fill) tiles.fill_spans.push_back(row_spans(t));
  for (const PixelBuffer& t : tiles.stroke) tiles.stroke_spans.push_back(row_spans(t));
  const std::size_t h = static_cast<std::size_t>(tiles.tile_h);
  const std::uint32_t w = static_cast<std::uint32_t>(tiles.tile_w);
  const std::size_t n = tiles.fill.size() * h * 2;
  tiles.touch_fill.assign(n, 0);
  tiles.touch_stroke.assign(n, 0);
  tiles.opaque_fill.assign(n, 0);
  tiles.opaque_stroke.assign(n, 0);
  const bool has_stroke = tiles.stroke.size() == tiles.fill.size();
  for (std::size_t k = 0; k < tiles.fill.size(); ++k)
    for (std::size_t row = 0; row < h; ++row) {
      const std::size_t at = (k * h + row) * 2;
      const std::uint8_t* f = tiles.fill[k].data.data() + row * w * 4;
      const std::uint8_t* st = has_stroke ? tiles.stroke[k].data.data() + row * w * 4 : nullptr;
      std::uint8_t fb = tiles.fill_spans[k][row * 2], fe = tiles.fill_spans[k][row * 2 + 1];
      if (st) {
        const std::uint8_t sb = tiles.stroke_spans[k][row * 2], se = tiles.stroke_spans[k][row * 2 + 1];
        tiles.touch_stroke[at] = sb;
        tiles.touch_stroke[at + 1] = se;
        if (se > sb) {
          if (fe > fb) {
            fb = std::min(fb, sb);
            fe = std::max(fe, se);
          } else {
            fb = sb;
            fe = se;
          }
        }
        const auto os = longest_run(w, [&](std::uint32_t c) { return st[c * 4 + 3] == 255; });
        tiles.opaque_stroke[at] = os.first;
        tiles.opaque_stroke[at + 1] = os.second;
      }
      tiles.touch_fill[at] = fb;
      tiles.touch_fill[at + 1] = fe;
      const auto of = longest_run(w, [&](std::uint32_t c) {
        return f[c * 4 + 3] == 255 || (st && st[c * 4 + 3] == 255);
      });
      tiles.opaque_fill[at] = of.first;
      tiles.opaque_fill[at + 1] = of.second;
    }
  tiles.ink_top = tiles.tile_h;
  tiles.ink_bottom = 0;
  for (std::size_t k = 0; k < n; k += 2)
    if (tiles.touch_fill[k + 1] > tiles.touch_fill[k] ||
        tiles.touch_stroke[k + 1] > tiles.touch_stroke[k]) {
      const auto row = static_cast<std::int32_t>((k / 2) % h);
      tiles.ink_top = std::min(tiles.ink_top, row);
      tiles.ink_bottom = std::max(tiles.ink_bottom, row + 1);
    }
  if (tiles.ink_bottom <= tiles.ink_top) tiles.ink_top = tiles.ink_bottom = 0;
  double of_px = 0, os_px = 0;
  for (std::size_t k = 0; k < n; k += 2) {
    of_px += tiles.opaque_fill[k + 1] - tiles.opaque_fill[k];
    os_px += tiles.opaque_stroke[k + 1] - tiles.opaque_stroke[k];
  }
  const double count = static_cast<double>(std::max<std::size_t>(tiles.fill.size(), 1));
  tiles.opaque_fill_px = of_px / count;
  tiles.opaque_stroke_px = os_px / count;
  tiles.touch_fill_bits.clear();
  tiles.touch_stroke_bits.clear();
  tiles.opaque_fill_bits.clear();
  tiles.opaque_stroke_bits.clear();
  if (tiles.tile_w > StampTiles::kStampMaskWidth) return;
  const auto bits = [](const std::vector<std::uint8_t>& spans) {
    std::vector<std::uint64_t> out(spans.size() / 2, 0);
    for (std::size_t k = 0; k < out.size(); ++k)
      if (spans[k * 2 + 1] > spans[k * 2])
        out[k] = (~std::uint64_t{0} >> (64 - (spans[k * 2 + 1] - spans[k * 2]))) << spans[k * 2];
    return out;
  };
  tiles.touch_fill_bits = bits(tiles.touch_fill);
  tiles.touch_stroke_bits = bits(tiles.touch_stroke);
  tiles.opaque_fill_bits = bits(tiles.opaque_fill);
  tiles.opaque_stroke_bits = bits(tiles.opaque_stroke);
}

}  // namespace

namespace {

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
    over(d, px);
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

bool stamp_axis(float v, float origin, std::int32_t& at, std::int32_t& phase) {
  return place_axis(v, axis_of(origin), at, phase);
}

void set_stamp_culling(StampCulling mode) { g_culling.store(mode, std::memory_order_relaxed); }

void render_markers(const Target& target, const scene::MarkersNode& node, const Transform& t,
                    const std::uint8_t* mask, const RenderCache* cache) {
  auto path = to_raster_path(node.marker);
  if (!path) return;
  if (node.positions.size() >= kStampMinMarkers) {
    if (cache) {
      auto it = cache->stamps.find(&node);
      if (it != cache->stamps.end()) {
        const StampTiles& tiles = it->second;
        std::optional<std::uint32_t> band;
        if (cache->band_rows > 0 && tiles.band_count > 0 &&
            std::equal(tiles.band_t.begin(), tiles.band_t.end(), t.begin())) {
          const std::uint32_t b = target.row_offset / cache->band_rows;
          if (b < tiles.band_count) band = b;
        }
        stamp(target, node, tiles, t, mask, band);
        return;
      }
    } else if (auto tiles = build_stamp_tiles(node, t)) {
      stamp(target, node, *tiles, t, mask, std::nullopt);
      return;
    }
  }
  draw_exact(target, node, *path, t, mask);
}

}  // namespace trelvik::raster
