// Marker stamping, shared between its files (stamp_tiles.cpp: tiles, their spans
// and the per-band position lists; stamp_walk.cpp: placing, culling and the
// per-node walk; stamp_blit.cpp: the integer blits). A scatter node repeats one
// small outline thousands of times; rasterizing it once per 1/8-pixel phase (64
// tiles) and copying the matching tile per marker turns per-marker work into
// integer blending of at most 96 x 96 pixels, at the cost of quantising
// positions to 1/8 px. Small nodes (under kStampMinMarkers markers) and markers
// too big for a tile are drawn exactly instead.
#pragma once

#include <immintrin.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>

#include "agg_p.h"
#include "pixel.h"
#include "raster_p.h"

namespace trelvik::raster::stamping {

using base::div255;
using base::mul_pixel;

inline constexpr std::int32_t kMaxTile = 96;

inline std::int32_t sat_i32(double v) {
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

// Every tile of a node as row spans and culling runs (after the tiles are made).
void add_tile_spans(StampTiles& tiles);

// Per-worker scratch vectors are kept between bands (a fresh allocation per
// band page-faults), but released when they grew beyond 4 MB, so a huge
// single-band node or a very tall raster does not pin them for the process.
inline constexpr std::size_t kKeepScratchBytes = std::size_t{4} << 20;
template <class T>
void release_if_big(std::vector<T>& v) {
  if (v.capacity() * sizeof(T) > kKeepScratchBytes) std::vector<T>().swap(v);
}

}  // namespace trelvik::raster::stamping
