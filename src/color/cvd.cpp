// Color-vision deficiency simulation and the two colormap metrics built on the
// CAM16-UCS distance. Simulation uses the Machado, Oliveira & Fernandes (2009)
// full-dichromacy matrices on linear light. The metrics convert every table entry
// to CAM16-UCS once and reuse it for all the pairs and steps that touch it: the
// conversion dominates the cost, and the result is the same value each time.
#include <cmath>
#include <limits>
#include <string>

#include "color.h"

namespace trelvik::color {

namespace {

using Matrix = std::array<std::array<double, 3>, 3>;

// Machado, Oliveira & Fernandes (2009), severity 1.0; rows give R', G', B'.
constexpr Matrix kProtanopia = {{{0.152286, 1.052583, -0.204868},
                                 {0.114503, 0.786281, 0.099216},
                                 {-0.003882, -0.048116, 1.051998}}};
constexpr Matrix kDeuteranopia = {{{0.367322, 0.860646, -0.227968},
                                   {0.280085, 0.672501, 0.047413},
                                   {-0.011820, 0.042940, 0.968881}}};
constexpr Matrix kTritanopia = {{{1.255528, -0.076749, -0.178779},
                                 {-0.078411, 0.930809, 0.147602},
                                 {0.004733, 0.691367, 0.303900}}};

const Matrix& matrix_for(CvdKind kind) {
  switch (kind) {
    case CvdKind::Deuteranopia: return kDeuteranopia;
    case CvdKind::Tritanopia: return kTritanopia;
    case CvdKind::Protanopia: break;
  }
  return kProtanopia;
}

// The kind as a double-quoted literal, so an empty or odd name is visible in the
// message: quotes, backslashes and control characters are escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (ch >= 0x10) out += hex[ch >> 4];
          out += hex[ch & 15];
          out += '}';
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  out += '"';
  return out;
}

// Each color as CAM16-UCS (J', a', b').
std::vector<Vec3> to_ucs(const std::vector<Rgb8>& colors) {
  std::vector<Vec3> out;
  out.reserve(colors.size());
  for (const Rgb8& c : colors)
    out.push_back(ucs_to_jab(srgb_to_cam16ucs(c)));
  return out;
}

// Smallest pairwise distance, NaN distances ignored; +inf when no pair exists.
double min_pair_distance(const std::vector<Vec3>& ucs) {
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < ucs.size(); ++i)
    for (std::size_t j = i + 1; j < ucs.size(); ++j) {
      double d = jab_distance(ucs[i], ucs[j]);
      if (d < best) best = d;
    }
  return best;
}

}  // namespace

base::Result<CvdKind> parse_cvd_kind(std::string_view name) {
  if (name == "protanopia") return CvdKind::Protanopia;
  if (name == "deuteranopia") return CvdKind::Deuteranopia;
  if (name == "tritanopia") return CvdKind::Tritanopia;
  return base::fail("unknown CVD kind " + quoted(name));
}

Rgb8 simulate(const Rgb8& rgb, CvdKind kind) {
  const Matrix& m = matrix_for(kind);
  Vec3 c = srgb_to_linear(rgb);
  const double r = c[0], g = c[1], b = c[2];
  Vec3 out = {(m[0][1] * g + m[0][0] * r) + m[0][2] * b, m[1][2] * b + (m[1][1] * g + m[1][0] * r),
              (m[2][1] * g + m[2][0] * r) + m[2][2] * b};
  return linear_to_srgb(out);
}

double cvd_safety_ratio(std::span<const Rgb8> table, CvdKind kind) {
  const std::size_t n = table.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  std::vector<Rgb8> samples;
  if (n <= 16) {
    samples.assign(table.begin(), table.end());
  } else {
    for (std::size_t j = 0; j < 16; ++j)
      samples.push_back(table[j * (n - 1) / 15]);
  }
  const double d_orig = min_pair_distance(to_ucs(samples));
  if (d_orig <= 1e-9) return 1.0;
  for (Rgb8& s : samples)
    s = simulate(s, kind);
  const double d_sim = min_pair_distance(to_ucs(samples));
  const double ratio = d_sim / d_orig;
  if (ratio < 0.0) return 0.0;
  if (ratio > 1.0) return 1.0;
  return ratio;  // NaN (no pair at all) passes through
}

double perceptual_uniformity(std::span<const Rgb8> table) {
  const std::size_t n = table.size();
  if (n <= 2) return 0.0;
  std::vector<double> steps(n - 1);
  Vec3 prev = ucs_to_jab(srgb_to_cam16ucs(table[0]));
  for (std::size_t i = 0; i + 1 < n; ++i) {
    Vec3 next = ucs_to_jab(srgb_to_cam16ucs(table[i + 1]));
    steps[i] = jab_distance(prev, next);
    prev = next;
  }
  double sum = 0.0;
  for (double d : steps)
    sum += d;
  const double count = static_cast<double>(n - 1);
  const double mean = sum / count;
  if (mean <= 1e-9) return 0.0;
  double sq = 0.0;
  for (double d : steps)
    sq += (d - mean) * (d - mean);
  return std::sqrt(sq / count) / mean;
}

}  // namespace trelvik::color
