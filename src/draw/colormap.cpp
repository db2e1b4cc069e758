// Colormapping: value -> normalized position -> entry of a 256-entry RGBA table,
// a direct index with no interpolation between entries. Images keep the
// positions next to the colors (as the image's field) so a backend that needs
// another pixel size averages values and looks colors up again instead of
// blending colors. Tables and fields are sized by the caller; everything is
// checked here before the first read.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "draw.h"
#include "draw_p.h"

namespace trelvik::draw {

ColorMapper::ColorMapper(const std::uint8_t* lut, std::string_view norm, double vmin, double vmax)
    : lut_(lut), norm_(ScaleFn::parse(norm)) {
  lo_ = norm_.forward(vmin);
  const double hi = norm_.forward(vmax);
  // Equal, reversed or unmappable bounds: span 1 rather than a division by
  // zero or a negative span.
  span_ = lo_ < hi ? hi - lo_ : 1.0;
}

base::Result<void> check_lut(std::size_t lut_size) {
  if (lut_size >= kLutBytes) return {};
  return base::fail("lut holds " + std::to_string(lut_size) + " bytes but " +
                    std::to_string(kLutBytes) + " (256 RGBA entries) are needed");
}

void map_indices(std::span<const double> values, const ColorMapper& mapper, std::uint16_t* out) {
  detail::with_scale(mapper.norm(), [&](auto fwd) {
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = mapper.code_of(fwd(values[i]));
  });
}

base::Result<scene::ImageNode> colormapped_image(std::span<const double> values,
                                                 std::uint32_t width, std::uint32_t height,
                                                 double vmin, double vmax,
                                                 std::span<const std::uint8_t> lut,
                                                 std::string_view norm, bool origin_upper,
                                                 bool flip_x, double x, double y, double w,
                                                 double h) {
  if (auto ok = check_lut(lut.size()); !ok) return std::unexpected(ok.error());
  // width * height of two u32 always fits in 64 bits.
  const std::size_t n = std::size_t{width} * std::size_t{height};
  if (values.size() < n)
    return base::fail("values holds " + std::to_string(values.size()) +
                      " numbers but width * height is " + std::to_string(n) + " (" +
                      std::to_string(width) + " x " + std::to_string(height) + ")");
  const auto rgba_size = base::checked_mul(n, 4);
  if (!rgba_size) return base::fail("image too large", base::ErrorKind::Memory);

  ColorMapper mapper(lut.data(), norm, vmin, vmax);
  std::vector<std::uint8_t> rgba(*rgba_size, 0);
  std::vector<float> plane(n);  // every entry is written below
  // Rows in parallel chunks (each writes only its own rows).
  const std::size_t grain = std::max<std::size_t>(1, 65536 / std::max<std::size_t>(width, 1));
  // An empty grid (0 x 4294967295, say) has no pixels: walking its rows would
  // only spend seconds doing nothing.
  if (n > 0) detail::with_scale(mapper.norm(), [&](auto fwd) {
    base::parallel_for(height, grain, [&](std::size_t row_begin, std::size_t row_end) {
      for (std::size_t r = row_begin; r < row_end; ++r) {
        const std::size_t src_row = origin_upper ? r : height - 1 - r;
        const double* src = values.data() + src_row * width;
        std::uint8_t* dst_px = rgba.data() + r * width * 4;
        float* dst_t = plane.data() + r * width;
        for (std::size_t c = 0; c < width; ++c) {
          const double v = src[flip_x ? width - 1 - c : c];
          const auto t = mapper.position_of(fwd(v));
          if (!t) {
            dst_t[c] = std::numeric_limits<float>::quiet_NaN();  // pixel stays transparent
            continue;
          }
          dst_t[c] = static_cast<float>(*t);
          const std::uint8_t* e = mapper.entry(ColorMapper::index_of(*t));
          std::copy(e, e + 4, dst_px + c * 4);
        }
      }
    });
  });
  scene::ImageData img;
  img.rgba = base::make_shared_bytes(std::move(rgba));
  img.width = width;
  img.height = height;
  img = img.with_field(std::move(plane),
                       std::vector<std::uint8_t>(lut.begin(), lut.begin() + kLutBytes));
  return scene::make_image_node(std::move(img), x, y, w, h);
}

}  // namespace trelvik::draw
