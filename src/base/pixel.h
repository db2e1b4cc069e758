// Pixel arithmetic on RGBA8, defined once for every blender and exporter:
// premultiplying, source-over, and back to straight alpha. All byte formulas
// round as round(v / 255), so any two code paths that blend the same pixels give
// the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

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

// `pixels` straight-alpha RGBA8 pixels premultiplied from src into dst (which may
// be src); opaque pixels are copied.
void premultiply(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels);

// Straight alpha from premultiplied, in place: c / (a / 255) + 0.5, clamped and
// truncated (alpha 255 untouched, alpha 0 to all zero). Parallel on the pool.
void unpremultiply(std::uint8_t* data, std::size_t pixels);

}  // namespace trelvik::base
