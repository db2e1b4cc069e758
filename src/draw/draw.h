// Data-space drawing: the host hands raw data arrays plus per-axis coefficients,
// and these functions map every point to device space in one native pass and
// build finished scene nodes (lines, bands, markers, colormapped images). Doing
// the mapping here instead of in the host is what lets a plot of a million
// points save in well under a second. Everything is plain functions over spans;
// the binding layer owns argument conversion and appending to the scene.
#pragma once

#include <emmintrin.h>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base.h"
#include "scene.h"

namespace trelvik::draw {

// ---- axis scales ---------------------------------------------------------------

enum class ScaleKind : std::uint8_t { Linear, Log, Symlog, Logit };

// An axis scale function. `linthresh` is used only by Symlog and is always
// positive and finite there.
struct ScaleFn {
  ScaleKind kind = ScaleKind::Linear;
  double linthresh = 1.0;

  // Never fails: "log", "logit", "symlog", "symlog:<t>" (t a positive finite
  // decimal, else 1.0); any other name, misspelled or wrong case, is linear.
  static ScaleFn parse(std::string_view name);

  // The forward function; values outside the domain come back as NaN.
  double forward(double v) const;
};

// Shared by Symlog's two branches: 1 / (1 - 1/10) and ln 10.
inline constexpr double kSymlogLinScale = 1.1111111111111112;
inline constexpr double kLn10 = 2.302585092994046;

// One axis' device transform: device = a * scale(v) + b.
struct AxisMap {
  double a = 1.0, b = 0.0;
  ScaleFn scale;
};

// ---- lines and bands -------------------------------------------------------------

// The simplification walk for one run of finite device points (k >= 1), threshold
// t > 0 in device units. `out` is cleared and receives the kept points; it is
// reserved at k/2 + 2 points. line_xform runs the same walk streamed, point by
// point, without collecting the run first.
void simplify_run(std::span<const scene::Point> run, double t, std::vector<scene::Point>& out);

// A polyline through (xs[i], ys[i]) for i below the shorter length, broken at
// non-finite device points, each run simplified when `simplify` is set, k >= 3
// and threshold > 0. `stroke` is stored on the node as given.
scene::PathNode line_xform(std::span<const double> xs, std::span<const double> ys, const AxisMap& x,
                           const AxisMap& y, scene::StrokeStyle stroke, bool simplify,
                           double threshold);

// The closed ring lower-forward then upper-backward between `lo` and `hi` over
// `seq`; with `swap_axes` the sequence runs along y. Non-finite points are
// skipped. Nothing (nullopt) below 3 ring points.
std::optional<scene::PathNode> band_xform(std::span<const double> seq, std::span<const double> lo,
                                          std::span<const double> hi, const AxisMap& x,
                                          const AxisMap& y, scene::Color fill, bool swap_axes);

// ---- markers -----------------------------------------------------------------------

// Appends the outline of marker `name` (one of ^ v s D + x; anything else is a
// circle to 0.2 units) of radius r, centred on the origin, y down.
void append_marker(scene::Path& path, std::string_view name, double r);

// One MarkersNode with a single fill (line markers + and x: a stroke at least
// 1 unit wide instead).
scene::MarkersNode markers_xform(std::span<const double> xs, std::span<const double> ys,
                                 const AxisMap& x, const AxisMap& y, std::string_view marker,
                                 double diameter, scene::Color fill,
                                 std::optional<scene::Color> edge, double edge_width);

// One MarkersNode with one fill color per kept point; a point dropped for a
// non-finite position takes its color with it.
scene::MarkersNode markers_xform_colored(std::span<const double> xs, std::span<const double> ys,
                                         std::vector<scene::Color> colors, const AxisMap& x,
                                         const AxisMap& y, std::string_view marker, double diameter,
                                         std::optional<scene::Color> edge, double edge_width);
scene::MarkersNode markers_xform_colored(std::span<const double> xs, std::span<const double> ys,
                                         std::span<const scene::Color> colors, const AxisMap& x,
                                         const AxisMap& y, std::string_view marker, double diameter,
                                         std::optional<scene::Color> edge, double edge_width);

// ---- colormapping -------------------------------------------------------------------

inline constexpr std::size_t kLutBytes = 1024;

// Value -> entry of a 256-entry RGBA lookup table through a norm (a ScaleFn and
// the bounds). The table pointer must address kLutBytes bytes for the mapper's
// lifetime; check_lut() is the gate for untrusted tables.
class ColorMapper {
 public:
  ColorMapper(const std::uint8_t* lut, std::string_view norm, double vmin, double vmax);

  // Normalized position t in [0, 1] (NaN stays NaN) of a value whose norm is
  // finite; nullopt for NaN, infinite or out-of-domain values.
  std::optional<double> position(double v) const { return position_of(norm_.forward(v)); }

  // The same for an already normalized value f = norm(v); lets loops pick the
  // forward function once instead of per value.
  std::optional<double> position_of(double f) const {
    if (!std::isfinite(f)) return std::nullopt;
    // maxsd/minsd return their second operand when one is NaN: with t second,
    // the clamp keeps a NaN position (bounds that map to NaN) as NaN.
    __m128d t = _mm_set_sd((f - lo_) / span_);
    t = _mm_max_sd(_mm_setzero_pd(), t);
    t = _mm_min_sd(_mm_set_sd(1.0), t);
    return _mm_cvtsd_f64(t);
  }

  // Table index of a position: round(f32(t) * 255) half away from zero in f32,
  // NaN -> 0, capped at 255. Written without branches on the value (the hot
  // loop of map_colors): for t in [0, 1], adding 0.5 to the f32 product is exact
  // in double and truncation is then floor, so no libm round call is needed.
  static std::uint8_t index_of(double t) {
    // maxsd returns its second operand for NaN: NaN -> 0, the index NaN gets
    // anyway. Spelled as intrinsics because the compiler otherwise turns the
    // clamps into branches, which mispredict on noisy data.
    __m128d v = _mm_max_sd(_mm_set_sd(t), _mm_setzero_pd());
    v = _mm_min_sd(v, _mm_set_sd(1.0));
    const float scaled = static_cast<float>(_mm_cvtsd_f64(v)) * 255.0f;
    return static_cast<std::uint8_t>(static_cast<double>(scaled) + 0.5);
  }

  // LUT index of an already normalized value f = norm(v), or kNoColor (256)
  // when f is not finite.
  std::uint16_t code_of(double f) const {
    const std::uint8_t index = index_of((f - lo_) / span_);
    return std::isfinite(f) ? index : std::uint16_t{256};
  }

  const std::uint8_t* entry(std::uint8_t index) const { return lut_ + 4 * std::size_t{index}; }
  const ScaleFn& norm() const { return norm_; }
  double lo() const { return lo_; }
  double span() const { return span_; }

 private:
  const std::uint8_t* lut_;
  ScaleFn norm_;
  double lo_ = 0.0, span_ = 1.0;
};

// ValueError naming `lut` and both sizes unless it holds at least kLutBytes bytes.
base::Result<void> check_lut(std::size_t lut_size);

// Per value: its LUT index 0..255, or kNoColor when the value maps to nothing.
inline constexpr std::uint16_t kNoColor = 256;
// Vectorised at SimdLevel::Avx2 for a linear norm, a scalar loop otherwise.
void map_indices(std::span<const double> values, const ColorMapper& mapper, std::uint16_t* out);

// The colormapped image of a row-major width x height field, data row 0 at the
// top when `origin_upper`, columns mirrored by `flip_x`, carrying its value
// plane and LUT as the field; placed into the normalized rectangle (x, y, w, h).
// ValueError when `values` or `lut` is shorter than needed.
base::Result<scene::ImageNode> colormapped_image(
    std::span<const double> values, std::uint32_t width, std::uint32_t height, double vmin,
    double vmax, std::span<const std::uint8_t> lut, std::string_view norm, bool origin_upper,
    bool flip_x, double x, double y, double w, double h);

}  // namespace trelvik::draw
