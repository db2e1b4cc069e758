// Nice axis ticks for a linear axis: a step of 1, 2, 2.5 or 5 times a power of
// ten, ticks on its multiples inside the limits with their floating-point noise
// cleaned to 12 significant digits, and labels in fixed notation with just
// enough decimals to show the step (never an exponent, never "-0").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base.h"

namespace trelvik::layout {

struct Tick {
  double value;
  std::string label;
};

// Upper bound on the ticks of one call; asking for more (a huge max_ticks, or a
// range whose step degenerates) is refused instead of allocated.
inline constexpr std::int64_t kMaxTicks = 1 << 20;

// Ticks for [vmin, vmax] (either order) with at most about max(max_ticks, 2)
// ticks, ascending. Fails only when the limits' difference overflows to
// infinity or more than kMaxTicks ticks would be needed.
base::Result<std::vector<Tick>> nice_ticks(double vmin, double vmax, std::uint64_t max_ticks);

// x raised to an integer power by binary exponentiation (reciprocal of the
// positive power for a negative exponent). Exposed for the unit tests.
double powi(double x, std::int64_t e);

// v in fixed notation with `decimals` digits after the point, correctly rounded
// from v's exact binary value (ties to even); "inf", "-inf", "NaN"; a result
// that reads as negative zero ("-0.00") loses its sign.
std::string fixed_label(double v, unsigned decimals);

}  // namespace trelvik::layout
