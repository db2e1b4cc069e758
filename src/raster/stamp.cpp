// Marker stamping. A scatter node repeats one small outline thousands of times;
// rasterizing it once per 1/8-pixel phase (64 tiles) and copying the matching
// tile per marker turns per-marker work into integer blending of at most 96 x 96
// pixels, at the cost of quantising positions to 1/8 px. Small nodes (under 64
// markers) and markers too big for a tile are drawn exactly instead.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include "agg_p.h"
#include "raster.h"

namespace trelvik::raster {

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

inline std::uint32_t div255(std::uint32_t v) { return (v + 127) / 255; }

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

struct Placement {
  std::int32_t x, y;
  std::size_t tile;
};

// Where the tile of a marker at device (X, Y) goes; none for a NaN position (it
// would saturate to pixel 0 and stamp into the corner; exact drawing skips it,
// and so does stamping).
[[gnu::always_inline]] inline std::optional<Placement> place(const StampTiles& tiles,
                                                              const Transform& t, scene::Point p) {
  const float X = static_cast<float>(t[0] * p.x + t[2] * p.y + t[4]);
  const float Y = static_cast<float>(t[1] * p.x + t[3] * p.y + t[5]);
  if (std::isnan(X) || std::isnan(Y)) return std::nullopt;
  const std::int32_t fx = phase_of(X), fy = phase_of(Y);
  return Placement{sat_i32(round_away(X - tiles.origin_x - fx * 0.125f)),
                   sat_i32(round_away(Y - tiles.origin_y - fy * 0.125f)),
                   static_cast<std::size_t>(fx + 8 * fy)};
}

void stamp_one(const Target& target, const scene::MarkersNode& node, const StampTiles& tiles,
               const Transform& t, const std::uint8_t* mask, scene::Point p, std::size_t i,
               const scene::Color* own_color) {
  const std::int32_t tw = static_cast<std::int32_t>(target.width);
  const std::int32_t th = static_cast<std::int32_t>(target.height);
  const auto at = place(tiles, t, p);
  if (!at) return;
  const std::int32_t x = at->x, y = at->y;
  const std::size_t k = at->tile;
  const std::uint8_t* fill_spans = k < tiles.fill_spans.size() ? tiles.fill_spans[k].data() : nullptr;
  if (node.colors) {
    // Fill tiles hold white coverage; a marker without a color of its own
    // (a colors list shorter than the positions) falls back to the node fill.
    const scene::Color* tint = i < node.colors->size() ? own_color : (node.fill ? &*node.fill : nullptr);
    if (tint) blit_tile(target.data, tw, th, tiles.fill[k], x, y, mask, tint, fill_spans);
  } else {
    blit_tile(target.data, tw, th, tiles.fill[k], x, y, mask, nullptr, fill_spans);
  }
  if (!tiles.stroke.empty())
    blit_tile(target.data, tw, th, tiles.stroke[k], x, y, mask, nullptr,
              k < tiles.stroke_spans.size() ? tiles.stroke_spans[k].data() : nullptr);
}

void stamp(const Target& target, const scene::MarkersNode& node, const StampTiles& tiles,
           const Transform& t, const std::uint8_t* mask,
           const std::vector<StampTiles::BandMarker>* only) {
  if (only) {
    for (const StampTiles::BandMarker& b : *only)
      stamp_one(target, node, tiles, t, mask, b.p, b.index, &b.color);
    return;
  }
  const std::size_t n = node.positions.size();
  for (std::size_t i = 0; i < n; ++i)
    stamp_one(target, node, tiles, t, mask, node.positions[i], i,
              node.colors && i < node.colors->size() ? &(*node.colors)[i] : nullptr);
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
  tiles.band_positions.assign(band_count, {});
  if (band_rows == 0 || band_count == 0) return;
  // Two passes over fixed chunks of the list, both on the pool: the first finds
  // each marker's bands and counts them per chunk, the second writes every
  // chunk's entries at its own offsets, so each band's list stays in list order.
  const std::size_t n = node.positions.size();
  constexpr std::size_t kChunk = 16384;
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<std::pair<std::int32_t, std::int32_t>> range(n);  // first > last: none
  std::vector<std::size_t> counts(chunks * band_count, 0);
  base::parallel_for(chunks, 1, [&](std::size_t cb, std::size_t ce) {
    for (std::size_t c = cb; c < ce; ++c) {
      std::size_t* count = counts.data() + c * band_count;
      for (std::size_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i) {
        range[i] = {1, 0};
        const auto at = place(tiles, t, node.positions[i]);
        if (!at) continue;
        // One row of slack each way: a band's own transform narrows to f32 at
        // another magnitude and may place the tile a pixel off from here.
        const std::int64_t top = static_cast<std::int64_t>(at->y) - 1;
        const std::int64_t bottom = static_cast<std::int64_t>(at->y) + tiles.tile_h + 1;
        if (bottom <= 0 || top >= static_cast<std::int64_t>(band_rows) * band_count) continue;
        const std::int64_t first = std::max<std::int64_t>(top, 0) / band_rows;
        const std::int64_t last = std::min<std::int64_t>((bottom - 1) / band_rows, band_count - 1);
        range[i] = {static_cast<std::int32_t>(first), static_cast<std::int32_t>(last)};
        for (std::int64_t b = first; b <= last; ++b) ++count[b];
      }
    }
  });
  // counts become each chunk's write offset within each band's list.
  for (std::size_t b = 0; b < band_count; ++b) {
    std::size_t total = 0;
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::size_t k = counts[c * band_count + b];
      counts[c * band_count + b] = total;
      total += k;
    }
    tiles.band_positions[b].resize(total);
  }
  base::parallel_for(chunks, 1, [&](std::size_t cb, std::size_t ce) {
    for (std::size_t c = cb; c < ce; ++c) {
      std::size_t* at = counts.data() + c * band_count;
      for (std::size_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i) {
        const auto [first, last] = range[i];
        if (first > last) continue;
        const scene::Color color =
            node.colors && i < node.colors->size() ? (*node.colors)[i] : scene::Color{};
        for (std::int32_t b = first; b <= last; ++b)
          tiles.band_positions[static_cast<std::size_t>(b)][at[b]++] = {
              node.positions[i], static_cast<std::uint32_t>(i), color};
      }
    }
  });
}

namespace {

// round(v * b / 255) on bytes 0 and 2 of v at once (16-bit lanes); equal to
// div255(v * b) for every byte pair.
inline std::uint32_t mul_lanes(std::uint32_t v, std::uint32_t b) {
  std::uint32_t t = v * b + 0x00800080u;
  t = (t + ((t >> 8) & 0x00FF00FFu)) >> 8;
  return t & 0x00FF00FFu;
}
// All four bytes of a packed pixel times b / 255, rounded.
inline std::uint32_t mul_pixel(std::uint32_t v, std::uint32_t b) {
  return mul_lanes(v & 0x00FF00FFu, b) | (mul_lanes((v >> 8) & 0x00FF00FFu, b) << 8);
}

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

void add_tile_spans(StampTiles& tiles) {
  tiles.fill_spans.clear();
  tiles.stroke_spans.clear();
  for (const PixelBuffer& t : tiles.fill) tiles.fill_spans.push_back(row_spans(t));
  for (const PixelBuffer& t : tiles.stroke) tiles.stroke_spans.push_back(row_spans(t));
}

}  // namespace

namespace {

// The blit's inner loop, specialised so that no per-pixel test is spent on the
// tint and mask choices. An opaque tint gives A = div255(sa * 255) = sa.
template <bool kTint, bool kOpaqueTint, bool kMask>
void blit_rows(std::uint8_t* target, std::int32_t tw, const PixelBuffer& tile, std::int32_t x,
               std::int32_t y, const std::uint8_t* mask, std::uint32_t tint_px, std::uint32_t ta,
               const std::uint8_t* spans, std::int64_t c0, std::int64_t c1, std::int64_t r0,
               std::int64_t r1) {
  const std::int64_t w = tile.width;
  for (std::int64_t row = r0; row < r1; ++row) {
    std::int64_t b = c0, e = c1;
    if (spans) {
      b = std::max<std::int64_t>(b, spans[row * 2]);
      e = std::min<std::int64_t>(e, spans[row * 2 + 1]);
      if (b >= e) continue;
    }
    const std::uint8_t* s = tile.data.data() + static_cast<std::size_t>((row * w + b) * 4);
    const std::size_t p0 = static_cast<std::size_t>((y + row) * tw + x + b);
    std::uint8_t* d = target + p0 * 4;
    const std::uint8_t* m = kMask ? mask + p0 : nullptr;
    for (std::int64_t col = b; col < e; ++col, s += 4, d += 4) {
      const std::uint32_t sa = s[3];
      if (sa == 0) continue;
      const std::uint32_t cov = kMask ? m[col - b] : 255;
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
}

}  // namespace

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
  const auto run = [&](auto tinted, auto opaque, auto masked) {
    blit_rows<decltype(tinted)::value, decltype(opaque)::value, decltype(masked)::value>(
        target, tw, tile, x, y, mask, tint_px, ta, spans, c0, c1, r0, r1);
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

void render_markers(const Target& target, const scene::MarkersNode& node, const Transform& t,
                    const std::uint8_t* mask, const RenderCache* cache) {
  auto path = to_raster_path(node.marker);
  if (!path) return;
  if (node.positions.size() >= kStampMinMarkers) {
    if (cache) {
      auto it = cache->stamps.find(&node);
      if (it != cache->stamps.end()) {
        const StampTiles& tiles = it->second;
        const std::vector<StampTiles::BandMarker>* only = nullptr;
        if (cache->band_rows > 0 && !tiles.band_positions.empty()) {
          const std::size_t band = target.row_offset / cache->band_rows;
          if (band < tiles.band_positions.size()) only = &tiles.band_positions[band];
        }
        stamp(target, node, tiles, t, mask, only);
        return;
      }
    } else if (auto tiles = build_stamp_tiles(node, t)) {
      stamp(target, node, *tiles, t, mask, nullptr);
      return;
    }
  }
  draw_exact(target, node, *path, t, mask);
}

}  // namespace trelvik::raster
