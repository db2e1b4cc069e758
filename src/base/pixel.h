// Pixel arithmetic on RGBA8, defined once for every blender and exporter:
// premultiplying, source-over, and back to straight alpha. All byte formulas
// round as round(v / 255), so any two code paths that blend the same pixels give
// the same bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace trelvik::base {

// round(v / 255) for v <= 255 * 255.
inline std::uint32_t div255(std::uint32_t v) { return (v + 127) / 255; }

// div255(v * b) on bytes 0 and 2 of v at once (two 16-bit lanes), b <= 255.
inline std::uint32_t mul_lanes(std::uint32_t v, std::uint32_t b) {
  std::uint32_t t = v * b + 0x00800080u;
  t = (t + ((t >> 8) & 0x00FF00FFu)) >> 8;
  return t & 0x00FF00FFu;
}

// div255(channel * b) on all four bytes of a packed pixel.
inline std::uint32_t mul_pixel(std::uint32_t v, std::uint32_t b) {
  return mul_lanes(v & 0x00FF00FFu, b) | (mul_lanes((v >> 8) & 0x00FF00FFu, b) << 8);
}

// One straight-alpha RGBA8 pixel premultiplied in place: round(c * a / 255).
inline void premultiply_pixel(const std::uint8_t* src, std::uint8_t* dst) {
  const std::uint32_t a = src[3];
  dst[0] = static_cast<std::uint8_t>(div255(src[0] * a));
  dst[1] = static_cast<std::uint8_t>(div255(src[1] * a));
  dst[2] = static_cast<std::uint8_t>(div255(src[2] * a));
  dst[3] = static_cast<std::uint8_t>(a);
}

// Source-over of premultiplied (r, g, b, a) onto the premultiplied pixel at dst:
// every channel c + dst * (255 - a) / 255, saturated at 255 (layers and images,
// whose bytes are valid premultiplied colors, never reach the cap).
inline void over(std::uint8_t* dst, std::uint32_t r, std::uint32_t g, std::uint32_t b,
                 std::uint32_t a) {
  const std::uint32_t k = 255 - a;
  dst[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, r + div255(dst[0] * k)));
  dst[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, g + div255(dst[1] * k)));
  dst[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, b + div255(dst[2] * k)));
  dst[3] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, a + div255(dst[3] * k)));
}

// The same blend on a packed source pixel s (r | g << 8 | b << 16 | a << 24),
// colour channels capped at the new alpha instead of 255: the form the SIMD
// blits compute lane by lane, so their scalar tails must match it.
inline void over_packed(std::uint8_t* dst, std::uint32_t s) {
  const std::uint32_t a = s >> 24;
  if (a == 255) {
    std::memcpy(dst, &s, 4);
    return;
  }
  std::uint32_t d;
  std::memcpy(&d, dst, 4);
  const std::uint32_t dk = mul_pixel(d, 255 - a);
  const std::uint32_t na = a + (dk >> 24);  // <= 255
  dst[0] = static_cast<std::uint8_t>(std::min(na, (s & 0xFFu) + (dk & 0xFFu)));
  dst[1] = static_cast<std::uint8_t>(std::min(na, ((s >> 8) & 0xFFu) + ((dk >> 8) & 0xFFu)));
  dst[2] = static_cast<std::uint8_t>(std::min(na, ((s >> 16) & 0xFFu) + ((dk >> 16) & 0xFFu)));
  dst[3] = static_cast<std::uint8_t>(na);
}

// `pixels` straight-alpha RGBA8 pixels premultiplied from src into dst (which may
// be src); opaque pixels are copied.
void premultiply(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels);

// Straight alpha from premultiplied, in place: c / (a / 255) + 0.5, clamped and
// truncated (alpha 255 untouched, alpha 0 to all zero). Parallel on the pool.
void unpremultiply(std::uint8_t* data, std::size_t pixels);

}  // namespace trelvik::base
