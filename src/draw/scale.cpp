// Axis scale names and forward functions. Parsing never fails: plotting code
// passes whatever the user typed, and an unknown name drawing on a linear axis
// is friendlier than an exception in the middle of a save. The symlog threshold
// rides in the name ("symlog:0.5") so one string describes the whole scale.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "draw.h"
#include "draw_p.h"

namespace trelvik::draw {

namespace {

// Decimal number with optional sign and exponent, or the words for infinity and
// NaN; the whole text must be consumed (no blanks).
std::optional<double> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;  // "+-1"
  }
  if (s.empty()) return std::nullopt;
  double v = 0.0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Some library versions report subnormal results as out of range; strtod
    // returns the nearest value (subnormal, zero or infinity) for the caller's
    // positive-and-finite test to judge.
    const std::string copy(s);
    return std::strtod(copy.c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

ScaleFn ScaleFn::parse(std::string_view name) {
  if (name == "log") return {ScaleKind::Log, 1.0};
  if (name == "logit") return {ScaleKind::Logit, 1.0};
  if (name == "symlog") return {ScaleKind::Symlog, 1.0};
  const auto colon = name.find(':');
  if (colon != std::string_view::npos && name.substr(0, colon) == "symlog") {
    const auto t = parse_decimal(name.substr(colon + 1));
    if (t && std::isfinite(*t) && *t > 0.0) return {ScaleKind::Symlog, *t};
    return {ScaleKind::Symlog, 1.0};
  }
  return {ScaleKind::Linear, 1.0};
}

double ScaleFn::forward(double v) const {
  return detail::with_scale(*this, [v](auto f) { return f(v); });
}

}  // namespace trelvik::draw
