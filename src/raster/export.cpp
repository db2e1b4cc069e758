// The raster exporter's output end: a rendered scene handed to the shared PNG
// encoder. Transparent renders go back to straight alpha first, as PNG stores
// it; the pixels are released before the file is assembled, so an export never
// holds the raster and the compressed stream at full size at once.
#include <cmath>

#include "pixel.h"
#include "png.h"
#include "raster.h"

namespace trelvik::raster {

base::Result<std::vector<std::uint8_t>> scene_to_png(const scene::Scene& scene, double dpi,
                                                     bool transparent) {
  if (!std::isfinite(dpi) || !(dpi > 0)) dpi = 72.0;
  auto rendered = render_pixmap(scene, dpi / 72.0, transparent);
  if (!rendered) return std::unexpected(rendered.error());
  PixelBuffer pixels = std::move(*rendered);
  if (transparent) base::unpremultiply(pixels.data.data(), pixels.data.size() / 4);
  const std::size_t stride = static_cast<std::size_t>(pixels.width) * 4;
  if (auto ok = png::check_frame_len(pixels.data.size(), stride, pixels.width, pixels.height,
                                     std::nullopt);
      !ok)
    return std::unexpected(ok.error());
  std::vector<png::DeflateSegment> segs =
      png::filter_and_deflate(pixels.data.data(), stride, pixels.height);
  pixels.data = {};
  std::vector<std::uint8_t> out;
  std::size_t compressed = 0;
  for (const png::DeflateSegment& s : segs)
    compressed += s.data.size();
  out.reserve(compressed + 128);
  png::write_signature(out);
  png::write_ihdr(out, pixels.width, pixels.height);
  png::write_phys(out, png::pixels_per_metre(dpi));
  png::write_idat(out, segs);
  png::write_chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace trelvik::raster
