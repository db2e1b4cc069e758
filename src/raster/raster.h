// The raster exporter: a scene rendered into RGBA8 pixels and written as PNG.
// Rendering runs in parallel horizontal bands when the scene is large and busy,
// with marker nodes stamped from pre-rendered subpixel tiles; the bytes come from
// the shared PNG encoder. Only reads the scene, so several threads may export one
// scene at once.
#pragma once

#include <cstdint>
#include <span>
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

// Animations: one frame per scene, every frame rendered like render_pixmap(scene,
// scale, opaque) and encoded on the pool, many frames at once. All frames must
// have frame 0's pixel size. Scenes are only read; a scene may appear more than
// once. Failures are the first render failure, then the size messages.

// Animated GIF (GIF89a): per frame an exact palette when it has at most 256
// colours, else NeuQuant; `delay_cs` hundredths of a second per frame; loops
// forever when `infinite`, else plays once. Frames are limited to 65535 px a side.
base::Result<std::vector<std::uint8_t>> scenes_to_gif(std::span<const scene::Scene* const> scenes,
                                                      double scale, std::uint16_t delay_cs,
                                                      bool infinite);

// Animated PNG at `dpi` (non-finite or non-positive means 72), full colour; each
// frame shows delay_num / delay_den seconds.
base::Result<std::vector<std::uint8_t>> scenes_to_apng(std::span<const scene::Scene* const> scenes,
                                                       double dpi, std::uint16_t delay_num,
                                                       std::uint16_t delay_den, bool infinite);

}  // namespace trelvik::raster
