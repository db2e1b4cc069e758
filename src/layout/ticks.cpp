// Nice ticks. The step search and the cleaning run in plain double arithmetic in
// a fixed order so that tick values are reproducible bit for bit; the label text
// comes from std::to_chars with a precision, which formats the exact binary value
// (ties to even) rather than the shortest round-trip digits. Two guards go beyond
// the formulas: a range whose difference overflows, or one that would need more
// than kMaxTicks ticks, is refused, and the tick loop stops where k += 1.0 no
// longer advances (beyond 2^53), after one tick, instead of spinning forever.
#include "ticks.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace trelvik::layout {

namespace {

// The nice step for a range r and tick budget n (L = n - 1 + 1e-9).
double nice_step(double r, double n, double limit) {
  if (r == 0.0 || !std::isfinite(r)) return 1.0;
  const double k = std::pow(10.0, std::floor(std::log10(r / n)));
  for (double c : {k, k + k, 2.5 * k, 5.0 * k})
    if (r / c <= limit) return c;
  return k * 10.0;
}

// Float to i64 with NaN -> 0 and saturation at the ends of the range.
std::int64_t saturating_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// v rounded to 12 significant digits; zero and non-finite values unchanged.
double clean12(double v) {
  if (v == 0.0 || !std::isfinite(v)) return v;
  double e = std::floor(std::log10(std::fabs(v)));
  std::int64_t ei = std::isnan(e)
                        ? 0
                        : static_cast<std::int64_t>(std::clamp(e, static_cast<double>(INT32_MIN),
                                                               static_cast<double>(INT32_MAX)));
  const double p = powi(10.0, 11 - ei);
  if (std::isfinite(p) && p != 0.0) v = std::round(v * p) / p;
  return v;
}

// Digits after the point needed to show step t exactly enough (0..17).
unsigned label_decimals(double t) {
  if (t == 0.0 || !std::isfinite(t)) return 0;
  const double a = std::fabs(t);
  for (unsigned d = 0; d <= 16; ++d) {
    const double y = powi(10.0, d) * a;
    if (y >= 0.999999999 && std::fabs(y - std::round(y)) < y * 1e-6) return d;
  }
  return 17;
}

}  // namespace

double powi(double x, std::int64_t e) {
  const bool neg = e < 0;
  std::uint64_t bits = neg ? 0 - static_cast<std::uint64_t>(e) : static_cast<std::uint64_t>(e);
  double result = 1.0;
  double base = x;
  while (bits != 0) {
    if (bits & 1) result *= base;
    bits >>= 1;
    if (bits != 0) base *= base;
  }
  return neg ? 1.0 / result : result;
}

std::string fixed_label(double v, unsigned decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == 0.0) v = 0.0;
  // 309 integer digits + point + 17 decimals + sign fit comfortably.
  char buf[400];
  auto res =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, static_cast<int>(decimals));
  std::string s(buf, res.ptr);
  if (s.size() >= 2 && s[0] == '-' && s[1] == '0' &&
      s.find_first_not_of("0.", 1) == std::string::npos)
    s.erase(0, 1);
  return s;
}

base::Result<std::vector<Tick>> nice_ticks(double vmin, double vmax, std::uint64_t max_ticks) {
  const double n = static_cast<double>(std::max<std::uint64_t>(max_ticks, 2));
  const double limit = (n - 1.0) + 1e-9;
  const bool any_nan = std::isnan(vmin) || std::isnan(vmax);
  const double lo = vmin <= vmax ? vmin : vmax;
  const double hi = (vmax < vmin || any_nan) ? vmin : vmax;

  std::vector<double> values;
  double label_step = 1.0;
  if (!std::isfinite(lo) || !std::isfinite(hi) || vmin == vmax) {
    values.push_back(lo);
  } else {
    const double r = hi - lo;
    if (!std::isfinite(r))
      return base::fail(
          "cannot place ticks: the difference between the limits overflows to infinity");
    const double s = nice_step(r, n, limit);
    label_step = nice_step(std::fmax(vmin, vmax) - std::fmin(vmin, vmax), n, limit);
    const double eps = 1e-9 * s;
    const double first = std::ceil((lo - eps) / s);
    const double last = std::floor((eps + hi) / s);
    const std::int64_t span = saturating_i64(last - first);
    // A step that underflowed to zero (subnormal ranges) has no multiples to
    // offer: treat it like a range without a multiple inside.
    if (span < 0 || !(s > 0.0)) {
      values = {lo, hi};
    } else {
      if (span >= kMaxTicks)
        return base::fail("cannot place ticks: " + std::to_string(span) +
                          " steps exceed the limit of " + std::to_string(kMaxTicks) + " ticks");
      values.reserve(static_cast<std::size_t>(span) + 1);
      for (double k = first; k <= last + 0.5; k += 1.0) {
        double v = clean12(s * k);
        if (v == 0.0) v = 0.0;
        values.push_back(v);
        if (k + 1.0 == k) break;  // beyond 2^53 the count would never advance
      }
    }
  }

  const unsigned d = label_decimals(label_step);
  std::vector<Tick> out;
  out.reserve(values.size());
  for (double v : values)
    out.push_back(Tick{v, fixed_label(v, d)});
  return out;
}

}  // namespace trelvik::layout
