// The raster exporter: a scene rendered into RGBA8 pixels and written as PNG.
// Rendering runs in parallel horizontal bands when the scene is large and busy,
// with marker nodes stamped from pre-rendered subpixel tiles; the bytes come from
// the shared PNG encoder. Only reads the scene, so several threads may export one
// scene at once.
#pragma once

#include <cstdint>
#include <vector>

#include "base.h"
#include "scene.h"

namespace trelvik::raster {

// The render result: width x height pixels, RGBA8 with premultiplied alpha, rows
// top to bottom without padding.
struct PixelBuffer {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> data;
};

// Deepest group nesting render_pixmap accepts (it fails beyond, rather than
// overflowing a thread stack in the recursive walk).
inline constexpr std::size_t kMaxGroupDepth = 1000;

enum class Banding : std::uint8_t { Auto, Single, Forced };

// The whole render. scale = device pixels per point (dpi / 72); a non-finite or
// non-positive scale means 1. Fails with the oversized-raster message before
// allocating, or the unallocatable-raster message. `banding` other than Auto is
// for tests that compare banded and single-band output.
base::Result<PixelBuffer> render_pixmap(const scene::Scene& scene, double scale, bool transparent,
                                        Banding banding = Banding::Auto);

// Scene.to_png: render at dpi (non-finite or non-positive means 72), convert to
// straight alpha when transparent, encode with one IDAT.
base::Result<std::vector<std::uint8_t>> scene_to_png(const scene::Scene& scene, double dpi,
                                                     bool transparent);

}  // namespace trelvik::raster
