// SVG text building blocks that Python only sees through whole documents: the
// fast fixed3 path against std::to_chars, the shortest forms, base64 against the
// RFC 4648 vectors, and escaping of bytes that are not UTF-8.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "svg_p.h"

using namespace trelvik::svg;

namespace {

// Wraps append_fixed3 in a fresh string so its output can be compared directly with the reference
// below.
std::string fixed3(double v) {
  std::string s;
  append_fixed3(s, v);
  return s;
}

// Reference result from std::to_chars in fixed notation with three decimals. The 420-byte buffer
// is larger than the longest such form of a double (309 integer digits, sign, point and three
// decimals, 314 in all), so the call cannot run out of room.
std::string exact_fixed3(double v) {
  char buf[420];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  return std::string(buf, r.ptr);
}

}  // namespace

TEST(SvgFixed3, FastPathAgreesWithExactRounding) {
  // A fixed seed keeps any failing value reproducible. Magnitudes span 1e-9 to 1e7 with a random
  // sign.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mag(-9, 7);
  for (int i = 0; i < 200000; ++i) {
    const double v = std::pow(10.0, mag(rng)) * (rng() & 1 ? -1 : 1);
    ASSERT_EQ(fixed3(v), exact_fixed3(v)) << v;
  }
  // Values whose scaled form sits on or next to a rounding boundary.
  for (long k = -5000; k <= 5000; ++k) {
    // For k = 62, half is 0.0625, which scales to exactly 62.5 thousandths. The nextafter
    // neighbours sit one ulp on either side of that tie.
    const double half = (k + 0.5) / 1000.0;
    for (double v : {half, std::nextafter(half, 0.0), std::nextafter(half, 1e9), k / 16.0,
                     k * 1000.0 + 0.0625, 2147482.9995 + k * 1e-7})
      ASSERT_EQ(fixed3(v), exact_fixed3(v)) << v;
  }
}

TEST(SvgFixed3, TiesGoToEvenAndSignsSurvive) {
  EXPECT_EQ(fixed3(0.0625), "0.062");  // exactly 62.5 thousandths
  EXPECT_EQ(fixed3(0.1875), "0.188");
  // Negative zero, and negatives that round to zero, keep the minus sign.
  EXPECT_EQ(fixed3(-0.0), "-0.000");
  EXPECT_EQ(fixed3(-0.0001), "-0.000");
  // 1e300 has 301 integer digits, plus the point and three decimals, giving 305 characters.
  EXPECT_EQ(fixed3(1e300).size(), 301u + 4u);
}

TEST(SvgShort, ShortestFormsWithoutExponent) {
  auto s64 = [](double v) {
    std::string s;
    append_short64(s, v);
    return s;
  };
  auto s32 = [](float v) {
    std::string s;
    append_short32(s, v);
    return s;
  };
  // Large values are written out in full, never with an exponent: 1e21 becomes 1 followed by 21
  // zeros.
  EXPECT_EQ(s64(1e21), "1000000000000000000000");
  EXPECT_EQ(s64(1e23), "100000000000000000000000");
  EXPECT_EQ(s64(-2.5e-5), "-0.000025");
  EXPECT_EQ(s64(640.5), "640.5");
  EXPECT_EQ(s64(1e-7), "0.0000001");
  EXPECT_EQ(s32(9.6f), "9.6");
  EXPECT_EQ(s32(1e20f), "100000000000000000000");
  EXPECT_EQ(s32(std::nanf("")), "NaN");
}

TEST(SvgBase64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  for (auto [in, want] : cases) {
    // The output starts as "x" to check that the encoding is appended after existing content.
    std::string out = "x";
    append_base64(out, reinterpret_cast<const std::uint8_t*>(in), std::strlen(in));
    EXPECT_EQ(out, std::string("x") + want);
  }
  // These bytes split into the 6-bit values 62, 63, 62, 63. That covers the two non-alphanumeric
  // alphabet characters, '+' and '/'.
  const std::uint8_t high[] = {0xFB, 0xFF, 0xBF};
  std::string out;
  append_base64(out, high, 3);
  EXPECT_EQ(out, "+/+/");
}

TEST(SvgEscape, InvalidUtf8AndForbiddenCodePointsBecomeReplacement) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\x01"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\t\n\r", "\t\n\r"},
      {"\xC3\xA9", "\xC3\xA9"},                                  // é kept
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xEF\xBF\xBF", "\xEF\xBF\xBD"},                          // U+FFFF
      {"\xF0\x9F\x98", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // truncated
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    append_escaped_text(out, in);
    EXPECT_EQ(out, want);
  }
  std::string out;
  // Escaping '<' alone still returns true. The return turns false when a replacement is made, as
  // for U+0001.
  EXPECT_TRUE(append_escaped_text(out, "a<b"));
  EXPECT_FALSE(append_escaped_text(out, "\x01"));
}
