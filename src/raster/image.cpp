// Image drawing: nearest-neighbour resampling of a pixel grid through an affine
// map, with our own loop for the axis-aligned case (AGG's span pipeline is
// several times slower over large images) and AGG's span generator otherwise.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "device_p.h"

namespace trelvik::raster {

namespace {

// Axis-aligned, unmirrored image: per-column and per-row source index and
// coverage computed once, then a tight blend loop (AGG's span pipeline is several
// times slower over large images).
void draw_image_axis_aligned(const Target& target, const ImageView& image, const Transform& m,
                             const std::uint8_t* mask) {
  // The offsets and scales go through float, as in axis_aligned_image, so this loop draws with the
  // same values the axis-aligned test accepted.
  const double x0 = static_cast<float>(m[4]), y0 = static_cast<float>(m[5]);
  const double sx = static_cast<float>(m[0]), sy = static_cast<float>(m[3]);
  // The image's far edges in target pixels; for example, x0 = 10.5, sx = 2 and width 3 give x1 =
  // 16.5.
  const double x1 = x0 + sx * image.width, y1 = y0 + sy * image.height;
  // Clipped to whole target pixels: the example gives columns 10 up to, but not including, 17.
  const double cx0 = std::max(0.0, std::floor(x0)), cy0 = std::max(0.0, std::floor(y0));
  const double cx1 = std::min<double>(target.width, std::ceil(x1));
  const double cy1 = std::min<double>(target.height, std::ceil(y1));
  // Written negated so that a NaN bound also returns without drawing.
  if (!(cx1 > cx0) || !(cy1 > cy0)) return;
  const std::uint32_t px0 = static_cast<std::uint32_t>(cx0), px1 = static_cast<std::uint32_t>(cx1);
  const std::uint32_t py0 = static_cast<std::uint32_t>(cy0), py1 = static_cast<std::uint32_t>(cy1);

  // The fraction of pixel [p, p + 1) inside [a, b): in the example, column 10 and column 16 each
  // get 0.5.
  auto coverage = [](double p, double a, double b) {
    return std::clamp(std::min(p + 1, b) - std::max(p, a), 0.0, 1.0);
  };
  const std::uint32_t ncols = px1 - px0;
  std::vector<std::uint32_t> col_src(ncols);
  std::vector<std::uint16_t> col_cov(ncols);
  for (std::uint32_t i = 0; i < ncols; ++i) {
    const double p = px0 + i;
    // Each target column samples the source at its pixel centre: column 11 gives (11.5 - 10.5) / 2
    // = 0.5, floor 0. The clamp keeps partly covered edge columns inside the image.
    const double s = std::floor((p + 0.5 - x0) / sx);
    col_src[i] = static_cast<std::uint32_t>(std::clamp(s, 0.0, image.width - 1.0));
    // Column coverage is scaled to 0..255 and computed once per column, then reused on every row.
    col_cov[i] = static_cast<std::uint16_t>(std::lround(coverage(p, x0, x1) * 255));
  }
  const std::size_t src_stride = static_cast<std::size_t>(image.width) * 4;
  for (std::uint32_t py = py0; py < py1; ++py) {
    const double s = std::floor((py + 0.5 - y0) / sy);
    const std::uint32_t src_row =
        static_cast<std::uint32_t>(std::clamp(s, 0.0, image.height - 1.0));
    const std::uint32_t row_cov =
        static_cast<std::uint32_t>(std::lround(coverage(py, y0, y1) * 255));
    // A row with zero coverage leaves the target untouched.
    if (row_cov == 0) continue;
    const std::uint8_t* src = image.data + src_row * src_stride;
    // Target pixels are 4 bytes with a stride of width * 4. The mask has 1 byte per target pixel
    // with a stride of target.width.
    std::uint8_t* dst = target.data + (static_cast<std::size_t>(py) * target.width + px0) * 4;
    const std::uint8_t* mrow =
        mask ? mask + static_cast<std::size_t>(py) * target.width + px0 : nullptr;
    for (std::uint32_t i = 0; i < ncols; ++i, dst += 4) {
      const std::uint8_t* s4 = src + static_cast<std::size_t>(col_src[i]) * 4;
      std::uint32_t cov = col_cov[i];
      // Column, row and mask coverage multiply together, each product brought back to 0..255 by
      // div255. The row multiply is skipped when the row is fully covered.
      if (row_cov != 255) cov = div255(cov * row_cov);
      if (mrow) cov = div255(cov * mrow[i]);
      if (cov == 0 || s4[3] == 0) continue;
      // A fully covered, opaque source pixel simply replaces the target pixel.
      if (cov == 255 && s4[3] == 255) {
        dst[0] = s4[0];
        dst[1] = s4[1];
        dst[2] = s4[2];
        dst[3] = 255;
        continue;
      }
      std::uint32_t r = s4[0], g = s4[1], b = s4[2], a = s4[3];
      // Straight-alpha colours are first scaled by their alpha, so that colour and alpha reach
      // base::over scaled alike by alpha and coverage.
      if (image.straight) {
        r = div255(r * a);
        g = div255(g * a);
        b = div255(b * a);
      }
      if (cov != 255) {
        r = div255(r * cov);
        g = div255(g * cov);
        b = div255(b * cov);
        a = div255(a * cov);
      }
      base::over(dst, r, g, b, a);
    }
  }
}

}  // namespace

bool axis_aligned_image(const Transform& m, std::uint32_t width, std::uint32_t height,
                        double limit) {
  if (!finite_transform(m)) return false;
  const float a = static_cast<float>(m[0]), b = static_cast<float>(m[1]);
  const float c = static_cast<float>(m[2]), d = static_cast<float>(m[3]);
  // Only a positive scale with no rotation or shear qualifies; mirrored or rotated maps take the
  // span path.
  if (!(b == 0 && c == 0 && a > 0 && d > 0)) return false;
  const double x0 = static_cast<float>(m[4]), y0 = static_cast<float>(m[5]);
  // Both image corners must lie within limit on each axis.
  return std::fabs(x0) < limit && std::fabs(y0) < limit &&
         std::fabs(x0 + a * static_cast<double>(width)) < limit &&
         std::fabs(y0 + d * static_cast<double>(height)) < limit;
}

bool draw_image(const Target& target, const ImageView& image, const Transform& m,
                const std::uint8_t* mask) {
  const ContextUse context;
  // An empty target or image draws nothing but still reports success.
  if (!drawable(target) || image.width == 0 || image.height == 0) return true;
  if (image.width > kMaxTargetWidth) return true;
  if (!finite_transform(m)) return true;
  // M maps into image rows; our own loop and the span interpolator work in the
  // target's rows, the quad is rasterized in image rows like every geometry.
  Transform m_rows = m;
  // For example, if the target starts at image row 100, an image placed at y = 150 lands on target
  // row 50.
  m_rows[5] -= static_cast<double>(target.row_offset);
  if (axis_aligned_image(m_rows, image.width, image.height, kCoordLimit)) {
    draw_image_axis_aligned(target, image, m_rows, mask);
    return true;
  }
  // Straight-alpha images are not drawn on the span path; false returns before anything is drawn.
  if (image.straight) return false;
  // mtx places the quad in image rows, while inv maps target pixels back into source pixels for
  // the interpolator.
  agg::trans_affine mtx = to_agg(m);
  agg::trans_affine inv = to_agg(m_rows);
  // A near-singular map draws nothing, because inverting it would divide by the determinant.
  if (std::fabs(inv.determinant()) < 1e-300) return true;
  inv.invert();

  agg::path_storage quad;
  quad.move_to(0, 0);
  quad.line_to(image.width, 0);
  quad.line_to(image.width, image.height);
  quad.line_to(0, image.height);
  quad.close_polygon();

  agg::rendering_buffer img_rb(const_cast<std::uint8_t*>(image.data), image.width, image.height,
                               static_cast<int>(image.width * 4));
  PixFmt img_pf(img_rb);
  using Accessor = agg::image_accessor_clone<PixFmt>;
  using Interp = agg::span_interpolator_linear<>;
  // The clone accessor repeats edge pixels for samples that fall just outside the image.
  Accessor acc(img_pf);
  Interp interp(inv);
  agg::span_image_filter_rgba_nn<Accessor, Interp> gen(acc, interp);
  agg::span_allocator<agg::rgba8> alloc;

  agg::rendering_buffer rb(target.data, target.width, target.height,
                           static_cast<int>(target.width * 4));
  PixFmt pf(rb);
  Scanline& sl = thread_scanline();
  // The first callback feeds the transformed, clamped quad to the rasterizer. The second renders
  // that coverage window by window.
  rasterize_windows(
      target, false,
      [&](const Window&, auto&& feed) {
        agg::conv_transform<agg::path_storage> tr(quad, mtx);
        Clamp<decltype(tr)> device(tr, kCoordLimit, device_limit_y(target));
        feed(device);
      },
      [&](Rasterizer& ras, const Window& w) {
        // With a mask, the pixel format is wrapped by a one-byte-per-pixel alpha mask that has the
        // target's width as its stride.
        if (mask) {
          agg::rendering_buffer mrb(const_cast<std::uint8_t*>(mask), target.width, target.height,
                                    static_cast<int>(target.width));
          MaskFmt am(mrb);
          MaskedPixFmt pfa(pf, am);
          agg::renderer_base<MaskedPixFmt> ren(pfa);
          // AGG clip boxes are inclusive, so the window's exclusive ends are reduced by one.
          ren.clip_box(static_cast<int>(w.c0), static_cast<int>(w.r0), static_cast<int>(w.c1) - 1,
                       static_cast<int>(w.r1) - 1);
          agg::render_scanlines_aa(ras, sl, ren, alloc, gen);
        } else {
          agg::renderer_base<PixFmt> ren(pf);
          ren.clip_box(static_cast<int>(w.c0), static_cast<int>(w.r0), static_cast<int>(w.c1) - 1,
                       static_cast<int>(w.r1) - 1);
          agg::render_scanlines_aa(ras, sl, ren, alloc, gen);
        }
      });
  return true;
}

}  // namespace trelvik::raster
