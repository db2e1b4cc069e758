// Internals of the tick labeller that Python only reaches for zero decimals:
// exact fixed-point text with ties to even at any precision, the "-0" rule, and
// binary exponentiation for negative powers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ticks.h"

namespace trelvik::layout {
namespace {

TEST(FixedLabel, RoundsTheExactBinaryValueTiesToEven) {
  struct Case {
    double v;
    unsigned d;
    const char* text;
  } cases[] = {
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {0.1, 17, "0.10000000000000001"},  // exact expansion, not "0.1"
      {1.005, 2, "1.00"},                // 1.005 is 1.00499999999999989...
      {-0.004, 2, "0.00"},               // would be "-0.00"
      {-0.0, 3, "0.000"},
      {-0.006, 2, "-0.01"},
      {1e21, 0, "1000000000000000000000"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fixed_label(c.v, c.d), c.text) << c.v << " " << c.d;
}

TEST(FixedLabel, NonFinite) {
  EXPECT_EQ(fixed_label(std::numeric_limits<double>::infinity(), 3), "inf");
  EXPECT_EQ(fixed_label(-std::numeric_limits<double>::infinity(), 0), "-inf");
  EXPECT_EQ(fixed_label(std::nan(""), 2), "NaN");
  EXPECT_EQ(fixed_label(-std::nan(""), 2), "NaN");
}

TEST(Powi, NegativeExponentIsTheReciprocal) {
  EXPECT_EQ(powi(10.0, 0), 1.0);
  EXPECT_EQ(powi(10.0, 22), 1e22);  // every partial product is exact
  EXPECT_EQ(powi(10.0, -3), 1.0 / 1000.0);
  EXPECT_EQ(powi(2.0, -1074), 0.0);  // 2^1074 overflows, its reciprocal is 0
  EXPECT_EQ(powi(10.0, std::numeric_limits<std::int64_t>::min()), 0.0);
}

}  // namespace
}  // namespace trelvik::layout
