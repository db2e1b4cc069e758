// Building 256-entry colormap tables from a few color stops, and scaling a table
// into the 1024-byte RGBA lookup table the colormapped drawing calls index.
// Interpolation runs per component in the chosen working space; Oklab is the
// default because its straight lines stay closest to even perceived steps. The
// stops are sorted stably on the IEEE total order, so NaN positions have a fixed
// place instead of making the sort's result depend on the input order.
#include <algorithm>
#include <bit>
#include <cmath>

#include "color.h"

namespace trelvik::color {

namespace {

// Orders doubles as IEEE 754 totalOrder does: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int64_t total_order_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

Vec3 to_space(const Rgb8& c, InterpSpace space) {
  switch (space) {
    case InterpSpace::Lab: return srgb_to_lab(c);
    case InterpSpace::Linear: return srgb_to_linear(c);
    case InterpSpace::Srgb: return {c[0] / 255.0, c[1] / 255.0, c[2] / 255.0};
    case InterpSpace::Oklab: break;
  }
  return srgb_to_oklab(c);
}

Rgb8 from_space(const Vec3& v, InterpSpace space) {
  switch (space) {
    case InterpSpace::Lab: return lab_to_srgb(v);
    case InterpSpace::Linear: return linear_to_srgb(v);
    case InterpSpace::Srgb: return {unit_to_byte(v[0]), unit_to_byte(v[1]), unit_to_byte(v[2])};
    case InterpSpace::Oklab: break;
  }
  return oklab_to_srgb(v);
}

}  // namespace

InterpSpace parse_interp_space(std::string_view name) {
  if (name == "lab") return InterpSpace::Lab;
  if (name == "linear") return InterpSpace::Linear;
  if (name == "srgb") return InterpSpace::Srgb;
  return InterpSpace::Oklab;
}

base::Result<Table> table_from_stops(std::span<const Stop> stops, InterpSpace space) {
  if (stops.empty()) return base::fail("table_from_stops needs at least one stop");
  std::vector<Stop> sorted(stops.begin(), stops.end());
  if (sorted.size() > 1)
    std::stable_sort(sorted.begin(), sorted.end(), [](const Stop& a, const Stop& b) {
      return total_order_key(a.position) < total_order_key(b.position);
    });

  std::vector<Vec3> comps;
  comps.reserve(sorted.size());
  for (const Stop& s : sorted)
    comps.push_back(to_space(s.color, space));

  const std::size_t n = sorted.size();
  const double p_first = sorted.front().position;
  const double p_last = sorted.back().position;
  Table table;
  for (std::size_t i = 0; i < 256; ++i) {
    const double t = static_cast<double>(i) / 255.0;
    Vec3 c = comps.back();
    if (t <= p_first) {
      c = comps.front();
    } else if (!(t >= p_last)) {
      for (std::size_t k = 0; k + 1 < n; ++k) {
        const double p0 = sorted[k].position, p1 = sorted[k + 1].position;
        if (!(p1 >= t)) continue;
        const double w = p1 > p0 ? (t - p0) / (p1 - p0) : 0.0;
        for (std::size_t j = 0; j < 3; ++j)
          c[j] = comps[k][j] + w * (comps[k + 1][j] - comps[k][j]);
        break;
      }
    }
    table[i] = from_space(c, space);
  }
  return table;
}

base::Result<std::array<std::uint8_t, kLutBytes>> rgba_lut(std::span<const Rgb8> table,
                                                           double alpha) {
  if (table.size() != 256) return base::fail("colormap_rgba_lut needs exactly 256 entries");
  std::uint8_t a = 0;
  if (alpha >= 1.0)
    a = 255;
  else if (alpha > 0.0)
    a = static_cast<std::uint8_t>(std::round(alpha * 255.0));
  std::array<std::uint8_t, kLutBytes> lut;
  for (std::size_t i = 0; i < 256; ++i) {
    lut[4 * i] = table[i][0];
    lut[4 * i + 1] = table[i][1];
    lut[4 * i + 2] = table[i][2];
    lut[4 * i + 3] = a;
  }
  return lut;
}

}  // namespace trelvik::color
