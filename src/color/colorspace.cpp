// Single-color conversions between sRGB bytes and linear light, XYZ, CIELAB, Oklab,
// Oklch and CAM16-UCS. The constants, the operation order of the matrix sums, the
// clamps and the byte rounding are fixed so results are reproducible to the bit:
// colormap tables built from them must not drift by a byte between platforms.
// Byte decoding goes through a 256-entry table and the CAM16 viewing-condition
// parameters are derived once; both are pure functions of constants.
#include <cmath>
#include <limits>

#include "color.h"

namespace trelvik::color {

namespace {

// The white point that srgb_to_xyz clamps to and that the Lab conversions divide X and Z by; Y
// needs no division because the white has Y = 1.
constexpr double kWhiteX = 0.95047;
constexpr double kWhiteY = 1.0;
constexpr double kWhiteZ = 1.08883;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kDegToRad = 0.017453292519943295;
// With kSin2, lets srgb_to_cam16ucs get cos(h + 2) by angle addition, cos h cos 2 - sin h sin 2,
// from the opponent vector's own cosine and sine.
constexpr double kCos2 = -0.4161468365471424;  // cos(2 rad)
constexpr double kSin2 = 0.9092974268256817;   // sin(2 rad)

double clamp_to(double v, double lo, double hi) {
  // NaN passes through: callers that must not return NaN replace it themselves.
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// Unlike clamp_to, NaN fails the comparison and becomes 0, so chroma and M' are never NaN.
double positive_or_zero(double v) { return v > 0.0 ? v : 0.0; }

// Piecewise sRGB decode: linear near black, a 2.4 power above, with the power's argument formed by
// one fused multiply-add. The clamp keeps byte 255 at exactly 1 despite rounding in the power
// branch.
double decode_exact(std::uint8_t byte) {
  double c = static_cast<double>(byte) / 255.0;
  double lin = c <= 0.04045 ? c * 0.07739938080495357
                            : std::pow(std::fma(c, 0.9478672985781991, 0.05213270142180095), 2.4);
  return clamp_to(lin, 0.0, 1.0);
}

// Built on first use under the language's thread-safe static initialisation, so decode and
// decode_channel give exactly decode_exact's value without calling pow.
const std::array<double, 256>& decode_table() {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    for (int i = 0; i < 256; ++i)
      t[static_cast<std::size_t>(i)] = decode_exact(static_cast<std::uint8_t>(i));
    return t;
  }();
  return table;
}

Vec3 decode(const Rgb8& rgb) {
  const auto& t = decode_table();
  return {t[rgb[0]], t[rgb[1]], t[rgb[2]]};
}

// Each channel saturates on its own in encode_channel: above 1 gives 255, negative or NaN gives 0.
Rgb8 encode(const Vec3& lin) {
  return {encode_channel(lin[0]), encode_channel(lin[1]), encode_channel(lin[2])};
}

// Unclamped; the brackets fix the order of the additions so the sums round the same on every
// platform. Do not regroup them.
Vec3 linear_to_xyz_raw(const Vec3& l) {
  return {(0.4124564 * l[0] + 0.3575761 * l[1]) + 0.1804375 * l[2],
          (0.2126729 * l[0] + 0.7151522 * l[1]) + 0.072175 * l[2],
          (0.0193339 * l[0] + 0.119192 * l[1]) + 0.9503041 * l[2]};
}

// Each row keeps its own fixed summation order. Out-of-gamut XYZ gives negative or above-1 linear
// values, which encode then saturates.
Vec3 xyz_to_linear(const Vec3& v) {
  const double x = v[0], y = v[1], z = v[2];
  return {(3.2404542 * x - 1.5371385 * y) - 0.4985314 * z,
          0.041556 * z + (1.8760108 * y - 0.969266 * x),
          (-0.2040259 * y + 0.0556434 * x) + 1.0572252 * z};
}

// Cube root above the threshold, linear segment below it. For white (t = 1) fy = 1, so L* = 116 -
// 16 = 100.
double lab_f(double t) {
  return t > 0.008856451679035631 ? std::cbrt(t) : t * 7.787037037037037 + 0.13793103448275862;
}

// Inverse of lab_f; its threshold is lab_f's threshold carried through the cube root.
double lab_g(double f) {
  return f > 0.20689655172413793 ? f * f * f : (f - 0.13793103448275862) * 0.12841854934601665;
}

// Hue in degrees into [0, 360); a rounding result of exactly 360 and subnormal
// remainders become 0 so that equal colors never report two different hues.
double normalize_hue(double h) {
  // The floor-based modulo lifts negatives into range: -30 gives -30 + 360 = 330.
  h = h - std::floor(h / 360.0) * 360.0;
  // A tiny negative such as -1e-17 rounds to exactly 360 after the addition, so it is folded to 0.
  if (h >= 360.0 || std::fpclassify(h) == FP_SUBNORMAL) h = 0.0;
  return h;
}

// ---- CAM16 ----------------------------------------------------------------------
// Li et al. (2017), "Comprehensive color solutions: CAM16, CAT16, and CAM16-UCS".
constexpr double kM16[3][3] = {{0.401288, 0.650173, -0.051461},
                               {-0.250268, 1.204414, 0.045854},
                               {-0.002079, 0.048952, 0.953127}};

// Filled once by make_cam16_params and read by both directions through cam16(), so forward and
// inverse always use identical constants.
struct Cam16Params {
  double fl;          // luminance-level adaptation factor F_L
  double fl_quarter;  // F_L^0.25 (colorfulness from chroma)
  double n, z, nbb, ncb;
  double c, nc;
  double d_rgb[3];  // per-channel degree-of-adaptation gains
  double aw;        // achromatic response of the white
  double eta;       // (1.64 - 0.29^n)^0.73
  double m16_inv[3][3];
};

// Signed response plus a 0.1 offset; x = 0 gives exactly 0.1. decompress undoes both steps.
double compress(double x, double fl) {
  double p = std::pow(fl * std::fabs(x) / 100.0, 0.42);
  double r = 400.0 * p / (p + 27.13);
  return (x < 0.0 ? -r : r) + 0.1;
}

double decompress(double ra, double fl) {
  double x = ra - 0.1;
  double ax = std::fabs(x);
  double r = 100.0 / fl * std::pow(27.13 * ax / (400.0 - ax), 1.0 / 0.42);
  return x < 0.0 ? -r : r;
}

// Adjugate divided by the determinant; called only on kM16 while the parameters are built.
void invert3(const double m[3][3], double out[3][3]) {
  double a = m[0][0], b = m[0][1], c = m[0][2];
  double d = m[1][0], e = m[1][1], f = m[1][2];
  double g = m[2][0], h = m[2][1], i = m[2][2];
  double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
  double det = a * A + b * B + c * C;
  out[0][0] = A / det;
  out[1][0] = B / det;
  out[2][0] = C / det;
  out[0][1] = -(b * i - c * h) / det;
  out[1][1] = (a * i - c * g) / det;
  out[2][1] = -(a * h - b * g) / det;
  out[0][2] = (b * f - c * e) / det;
  out[1][2] = -(a * f - c * d) / det;
  out[2][2] = (a * e - b * d) / det;
}

// The white is on the Y = 100 scale CAM16 works in, while the rest of this code uses Y = 1;
// srgb_to_cam16ucs and cam16ucs_to_srgb rescale by 100 at each end.
Cam16Params make_cam16_params() {
  Cam16Params p{};
  const double white[3] = {95.047, 100.0, 108.883};
  const double la = 40.0;
  const double yb = 20.0;
  const double f = 1.0;
  p.c = 0.69;
  p.nc = 1.0;

  // The degree of adaptation d, clamped to [0, 1] next.
  double d = f * (1.0 - (1.0 / 3.6) * std::exp((-la - 42.0) / 92.0));
  d = d < 0.0 ? 0.0 : (d > 1.0 ? 1.0 : d);

  double k = 1.0 / (5.0 * la + 1.0);
  double k4 = k * k * k * k;
  p.fl = 0.2 * k4 * (5.0 * la) + 0.1 * (1.0 - k4) * (1.0 - k4) * std::cbrt(5.0 * la);
  p.fl_quarter = std::pow(p.fl, 0.25);
  // With Y_b = 20 and white Y = 100, n = 0.2.
  p.n = yb / white[1];
  p.z = 1.48 + std::sqrt(p.n);
  p.nbb = 0.725 * std::pow(1.0 / p.n, 0.2);
  p.ncb = p.nbb;
  p.eta = std::pow(1.64 - std::pow(0.29, p.n), 0.73);

  double rgb_w[3];
  for (int r = 0; r < 3; ++r)
    rgb_w[r] = kM16[r][0] * white[0] + kM16[r][1] * white[1] + kM16[r][2] * white[2];
  double ra_w[3];
  for (int r = 0; r < 3; ++r) {
    // The gains are chosen so that gain times the white's response equals d * 100 + (1 - d) * that
    // response, which pulls every channel toward the same value.
    p.d_rgb[r] = d * white[1] / rgb_w[r] + 1.0 - d;
    ra_w[r] = compress(p.d_rgb[r] * rgb_w[r], p.fl);
  }
  // The same achromatic formula that srgb_to_cam16ucs applies to each color, so the white gives A
  // = aw and therefore J = 100.
  p.aw = (2.0 * ra_w[0] + ra_w[1] + 0.05 * ra_w[2] - 0.305) * p.nbb;
  invert3(kM16, p.m16_inv);
  return p;
}

const Cam16Params& cam16() {
  static const Cam16Params params = make_cam16_params();
  return params;
}

}  // namespace

// ---- shared per-channel rules ---------------------------------------------------------

double decode_channel(std::uint8_t byte) { return decode_table()[byte]; }

// The !(e > 0) test also catches NaN. std::round rounds halves away from zero: 0.5 gives 127.5,
// then 128.
std::uint8_t unit_to_byte(double e) {
  if (e > 1.0) return 255;
  if (!(e > 0.0)) return 0;
  return static_cast<std::uint8_t>(std::round(e * 255.0));
}

// NaN fails the threshold test, goes through pow as NaN, and unit_to_byte turns it into 0. x = 1
// gives 1.055 - 0.055 = 1, then 255.
std::uint8_t encode_channel(double x) {
  double e = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 0.4166666666666667) - 0.055;
  return unit_to_byte(e);
}

// ---- public conversions ------------------------------------------------------------------

Vec3 srgb_to_linear(const Rgb8& rgb) { return decode(rgb); }

Rgb8 linear_to_srgb(const Vec3& rgb) { return encode(rgb); }

// The clamp keeps matrix round-off from pushing sRGB white past the white point, so CAM16 sees A
// at most aw for white.
Vec3 srgb_to_xyz(const Rgb8& rgb) {
  Vec3 v = linear_to_xyz_raw(decode(rgb));
  return {clamp_to(v[0], 0.0, kWhiteX), clamp_to(v[1], 0.0, kWhiteY), clamp_to(v[2], 0.0, kWhiteZ)};
}

Rgb8 xyz_to_srgb(const Vec3& xyz) { return encode(xyz_to_linear(xyz)); }

// Starts from the unclamped XYZ and clamps only the final L*, a* and b* to their documented
// ranges.
Vec3 srgb_to_lab(const Rgb8& rgb) {
  Vec3 v = linear_to_xyz_raw(decode(rgb));
  double fx = lab_f(v[0] / kWhiteX);
  double fy = lab_f(v[1]);
  double fz = lab_f(v[2] / kWhiteZ);
  return {clamp_to(116.0 * fy - 16.0, 0.0, 100.0), clamp_to((fx - fy) * 500.0, -128.0, 127.0),
          clamp_to((fy - fz) * 200.0, -128.0, 127.0)};
}

// Multiplies by the reciprocals of the forward 116, 500 and 200 scales.
Rgb8 lab_to_srgb(const Vec3& lab) {
  double fy = (lab[0] + 16.0) * 0.008620689655172414;
  double fx = fy + lab[1] * 0.002;
  double fz = fy - lab[2] * 0.005;
  Vec3 xyz = {lab_g(fx) * kWhiteX, lab_g(fy), lab_g(fz) * kWhiteZ};
  return encode(xyz_to_linear(xyz));
}

// Oklab: Ottosson (2020), linear sRGB -> LMS, cube root, LMS' -> Lab.
Vec3 srgb_to_oklab(const Rgb8& rgb) {
  Vec3 c = decode(rgb);
  double l = 0.4122214708 * c[0] + 0.5363325363 * c[1] + 0.0514459929 * c[2];
  double m = 0.2119034982 * c[0] + 0.6806995451 * c[1] + 0.1073969566 * c[2];
  double s = 0.0883024619 * c[0] + 0.2817188376 * c[1] + 0.6299787005 * c[2];
  // l, m and s are at least 0 here, because decoded channels lie in [0, 1].
  double l_ = std::cbrt(l), m_ = std::cbrt(m), s_ = std::cbrt(s);
  double L = 0.2104542553 * l_ + 0.7936177850 * m_ - 0.0040720468 * s_;
  double a = 1.9779984951 * l_ - 2.4285922050 * m_ + 0.4505937099 * s_;
  double b = 0.0259040371 * l_ + 0.7827717662 * m_ - 0.8086757660 * s_;
  return {clamp_to(L, 0.0, 1.0), a, b};
}

// Cubes in place of the forward cube roots. Colors outside the gamut come out of the matrix
// outside [0, 1] and are saturated per channel by encode.
Rgb8 oklab_to_srgb(const Vec3& lab) {
  const double L = lab[0], a = lab[1], b = lab[2];
  double l_ = L + 0.3963377774 * a + 0.2158037573 * b;
  double m_ = L - 0.1055613458 * a - 0.0638541728 * b;
  double s_ = L - 0.0894841775 * a - 1.291485548 * b;
  double l = l_ * l_ * l_, m = m_ * m_ * m_, s = s_ * s_ * s_;
  Vec3 lin = {4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
              -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
              -0.0041960863 * l - 0.7034186147 * m + 1.707614701 * s};
  return encode(lin);
}

Vec3 srgb_to_oklch(const Rgb8& rgb) {
  Vec3 lab = srgb_to_oklab(rgb);
  double chroma = positive_or_zero(std::hypot(lab[1], lab[2]));
  // Negating both arguments and adding pi moves atan2's (-pi, pi] to [0, 2pi]; normalize_hue then
  // folds a result of 360 to 0.
  double hue = (std::atan2(-lab[2], -lab[1]) + M_PI) * kRadToDeg;
  return {lab[0], chroma, normalize_hue(hue)};
}

// Negative chroma is treated as gray. Any hue in degrees is accepted, since cos and sin are
// periodic.
Rgb8 oklch_to_srgb(const Vec3& lch) {
  double chroma = positive_or_zero(lch[1]);
  double h = lch[2] * kDegToRad;
  return oklab_to_srgb({lch[0], chroma * std::cos(h), chroma * std::sin(h)});
}

Vec3 srgb_to_cam16ucs(const Rgb8& rgb) {
  const Cam16Params& p = cam16();
  Vec3 xyz = srgb_to_xyz(rgb);
  // Rescales to the Y = 100 white used by the parameters.
  for (double& v : xyz)
    v *= 100.0;

  double ra[3];
  for (int r = 0; r < 3; ++r) {
    double v = kM16[r][0] * xyz[0] + kM16[r][1] * xyz[1] + kM16[r][2] * xyz[2];
    ra[r] = compress(p.d_rgb[r] * v, p.fl);
  }
  double a = ra[0] - 12.0 * ra[1] / 11.0 + ra[2] / 11.0;
  double b = (ra[0] + ra[1] - 2.0 * ra[2]) / 9.0;
  double h_rad = std::atan2(b, a);
  // cos(h + 2) from the opponent vector itself, sparing one cosine per color.
  double r = std::hypot(a, b);
  // For an achromatic color (r = 0), hue direction 0 is used so that e_t stays finite.
  double cos_h = r > 0.0 ? a / r : 1.0, sin_h = r > 0.0 ? b / r : 0.0;
  double e_t = 0.25 * ((cos_h * kCos2 - sin_h * kSin2) + 3.8);
  double A = (2.0 * ra[0] + ra[1] + 0.05 * ra[2] - 0.305) * p.nbb;
  double J = 100.0 * std::pow(A / p.aw, p.c * p.z);
  double t = (50000.0 / 13.0 * p.nc * p.ncb * e_t * r) / (ra[0] + ra[1] + 21.0 / 20.0 * ra[2]);
  double C = std::pow(t, 0.9) * std::sqrt(J / 100.0) * p.eta;
  double M = C * p.fl_quarter;

  // J' of J = 100 is 170 / 1.7 = 100. M' is log-compressed colorfulness.
  double jp = clamp_to(1.7 * J / (1.0 + 0.007 * J), 0.0, 100.0);
  double mp = positive_or_zero(std::log(1.0 + 0.0228 * M) / 0.0228);
  return {jp, mp, normalize_hue(h_rad * kRadToDeg)};
}

Rgb8 cam16ucs_to_srgb(const Vec3& ucs) {
  const Cam16Params& p = cam16();
  // Inverts J' = 1.7 J / (1 + 0.007 J); J' = 100 gives 100 / 1 = 100.
  double J = positive_or_zero(ucs[0] / (1.7 - 0.007 * ucs[0]));
  double M = positive_or_zero((std::exp(0.0228 * ucs[1]) - 1.0) / 0.0228);
  // Wraps the hue into (-180, 180]: 270 gives ceil(0.25) = 1, so -90; 180 stays 180.
  double h_deg = ucs[2] - std::ceil((180.0 + ucs[2]) / 360.0 - 1.0) * 360.0;
  double h = h_deg * kDegToRad;
  // Handles black before t, where J = 0 would make sqrt(J / 100) a zero divisor.
  if (J == 0.0) return xyz_to_srgb({0.0, 0.0, 0.0});

  double C = M / p.fl_quarter;
  double t = std::pow(C / (std::sqrt(J / 100.0) * p.eta), 1.0 / 0.9);
  double e_t = 0.25 * (std::cos(h + 2.0) + 3.8);
  double A = p.aw * std::pow(J / 100.0, 1.0 / (p.c * p.z));
  double p1 = 50000.0 / 13.0 * p.nc * p.ncb * e_t;
  double p2 = A / p.nbb + 0.305;  // 2 Ra + Ga + Ba / 20, offsets included
  double cos_h = std::cos(h), sin_h = std::sin(h);
  // Solving t = p1 * |ab| / (Ra + Ga + 21/20 Ba) for the opponent magnitude; this
  // form has no division by sin or cos, so it is defined at every hue and at t = 0.
  double gamma = 23.0 * p2 * t / (23.0 * p1 + 11.0 * t * cos_h + 108.0 * t * sin_h);
  double a = gamma * cos_h, b = gamma * sin_h;
  // Solves the linear system formed by the definitions of A, a and b in srgb_to_cam16ucs back to
  // the three compressed responses.
  double ra[3] = {(460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0,
                  (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0,
                  (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0};
  double rgb[3];
  for (int r = 0; r < 3; ++r)
    rgb[r] = decompress(ra[r], p.fl) / p.d_rgb[r];
  Vec3 xyz;
  for (int r = 0; r < 3; ++r)
    xyz[static_cast<std::size_t>(r)] =
        (p.m16_inv[r][0] * rgb[0] + p.m16_inv[r][1] * rgb[1] + p.m16_inv[r][2] * rgb[2]) / 100.0;
  return xyz_to_srgb(xyz);
}

Vec3 ucs_to_jab(const Vec3& jmh) {
  double h = jmh[2] * kDegToRad;
  return {jmh[0], jmh[1] * std::cos(h), jmh[1] * std::sin(h)};
}

double jab_distance(const Vec3& u, const Vec3& v) {
  double dj = u[0] - v[0], da = u[1] - v[1], db = u[2] - v[2];
  return std::sqrt(dj * dj + da * da + db * db);
}

// Converts both colors on every call; loops that compare many colors call ucs_to_jab once per
// color and then jab_distance.
double ucs_distance(const Vec3& u, const Vec3& v) {
  return jab_distance(ucs_to_jab(u), ucs_to_jab(v));
}

double cam16ucs_distance(const Rgb8& a, const Rgb8& b) {
  return ucs_distance(srgb_to_cam16ucs(a), srgb_to_cam16ucs(b));
}

}  // namespace trelvik::color
