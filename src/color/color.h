// Color science: conversions between 8-bit sRGB and the spaces the host's color
// tools work in (linear light, XYZ, CIELAB, Oklab/Oklch, CAM16-UCS), the built-in
// colormap and palette registry, building tables from stops, color-vision
// deficiency simulation and two colormap quality metrics. Everything is pure and
// reads only constant data, so any thread may call it; results are clamped and
// rounded by fixed rules so that equal inputs give equal bytes everywhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base.h"

namespace trelvik::color {

using Rgb8 = std::array<std::uint8_t, 3>;  // gamma-encoded sRGB bytes
using Vec3 = std::array<double, 3>;

// ---- color spaces ----------------------------------------------------------------
// Per-channel sRGB transfer (IEC 61966-2-1): a byte to linear light in [0, 1], and
// linear light to a byte (values above 1 give 255; negatives and NaN give 0).
double decode_channel(std::uint8_t byte);
std::uint8_t encode_channel(double linear);
// An encoded value in [0, 1] scale to a byte: 255 above 1, 0 for <= 0 and NaN,
// else round(e * 255) with halves away from zero.
std::uint8_t unit_to_byte(double e);

Vec3 srgb_to_linear(const Rgb8& rgb);
Rgb8 linear_to_srgb(const Vec3& rgb);
Vec3 srgb_to_xyz(const Rgb8& rgb);  // D65, Y of the white = 1, clamped to the white
Rgb8 xyz_to_srgb(const Vec3& xyz);
Vec3 srgb_to_lab(const Rgb8& rgb);  // L* in [0, 100], a*, b* in [-128, 127]
Rgb8 lab_to_srgb(const Vec3& lab);
Vec3 srgb_to_oklab(const Rgb8& rgb);  // L in [0, 1]; a, b unclamped
Rgb8 oklab_to_srgb(const Vec3& lab);
Vec3 srgb_to_oklch(const Rgb8& rgb);  // L, chroma >= 0, hue degrees in [0, 360)
Rgb8 oklch_to_srgb(const Vec3& lch);
// CAM16-UCS in (J', M', h-degrees) form under fixed viewing conditions: D65 white,
// L_A = 40 cd/m^2, Y_b = 20, average surround, illuminant not discounted.
Vec3 srgb_to_cam16ucs(const Rgb8& rgb);
Rgb8 cam16ucs_to_srgb(const Vec3& ucs);
// (J', M', h) to the Cartesian (J', a', b') = (J', M' cos h, M' sin h), and the
// Euclidean distance there; metrics convert each color once and reuse it.
Vec3 ucs_to_jab(const Vec3& jmh);
double jab_distance(const Vec3& a, const Vec3& b);
double ucs_distance(const Vec3& a, const Vec3& b);
double cam16ucs_distance(const Rgb8& a, const Rgb8& b);

// ---- registry ----------------------------------------------------------------------
enum class Category : std::uint8_t {
  PerceptuallyUniform,
  Sequential,
  Diverging,
  Cyclic,
  Miscellaneous
};

using Table = std::array<Rgb8, 256>;  // entry 0 = low end of the data range

// Exact, case-sensitive category names; nullopt for anything else.
std::optional<Category> parse_category(std::string_view name);
// Registered colormap names (aliases included) in registry order, all or one category.
std::vector<std::string_view> list_colormaps(std::optional<Category> category);
// The named table; "<name>_r" reverses a registered name (one suffix only).
std::optional<Table> colormap_table(std::string_view name);

// The same lookup as an index into the 122 stored tables (aliases share one), for
// callers that keep per-table results of their own.
inline constexpr std::size_t kStoredTables = 122;
struct TableRef {
  std::uint32_t index = 0;
  bool reversed = false;
};
std::optional<TableRef> find_colormap(std::string_view name);
Table stored_table(std::uint32_t index);  // index < kStoredTables
std::vector<std::string_view> list_palettes();
std::optional<std::span<const Rgb8>> categorical_palette(std::string_view name);

// ---- tables from stops and LUTs ----------------------------------------------------------
enum class InterpSpace : std::uint8_t { Oklab, Lab, Linear, Srgb };
// "lab", "linear", "srgb"; every other string is Oklab.
InterpSpace parse_interp_space(std::string_view name);

struct Stop {
  double position = 0.0;
  Rgb8 color{};
};

// Fails for an empty stop list.
base::Result<Table> table_from_stops(std::span<const Stop> stops, InterpSpace space);

inline constexpr std::size_t kLutBytes = 1024;
// Draw-ready RGBA LUT: each entry's r, g, b and the byte of clamp(alpha, 0, 1).
// Fails unless `table` has exactly 256 entries.
base::Result<std::array<std::uint8_t, kLutBytes>> rgba_lut(std::span<const Rgb8> table,
                                                           double alpha);

// ---- color-vision deficiency and metrics ------------------------------------------------
enum class CvdKind : std::uint8_t { Protanopia, Deuteranopia, Tritanopia };
// "protanopia", "deuteranopia", "tritanopia"; otherwise the error
// `unknown CVD kind "<name>"` with the name escaped as a string literal.
base::Result<CvdKind> parse_cvd_kind(std::string_view name);
Rgb8 simulate(const Rgb8& rgb, CvdKind kind);
// Worst-case distinguishability under `kind` of up to 16 samples of `table`, in [0, 1];
// NaN for fewer than two entries.
double cvd_safety_ratio(std::span<const Rgb8> table, CvdKind kind);
// Population standard deviation of the CAM16-UCS steps divided by their mean.
double perceptual_uniformity(std::span<const Rgb8> table);

}  // namespace trelvik::color
