// Unit tests of the PDF writer's internals that Python cannot reach one by one:
// the number format of content streams, the path builder's element rules, the
// segment-parallel zlib streams (checked by zlib's own inflate) and UTF-16 text
// strings.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "writer_p.h"

namespace trelvik::pdf {
namespace {

std::string num(double v, int decimals) {
  std::string s;
  append_number(s, v, decimals);
  return s;
}

TEST(PdfNumber, FixedPointWithoutTrailingZerosOrExponent) {
  EXPECT_EQ(num(0, 3), "0");
  EXPECT_EQ(num(-0.0, 3), "0");
  EXPECT_EQ(num(-0.0004, 3), "0");
  EXPECT_EQ(num(12.5, 3), "12.5");
  EXPECT_EQ(num(-3, 3), "-3");
  EXPECT_EQ(num(0.0005, 3), "0.001");  // half away from zero
  EXPECT_EQ(num(1.23456789, 9), "1.23456789");
  EXPECT_EQ(num(0.05, 4), "0.05");
  EXPECT_EQ(num(1e-7, 9), "0.0000001");
  // Whole numbers past 32 bits are written as reals; beyond 2^53 every digit.
  EXPECT_EQ(num(4294967296.0, 3), "4294967296.");
  EXPECT_EQ(num(-2147483648.0, 0), "-2147483648.");
  EXPECT_EQ(num(2147483647.0, 0), "2147483647");
  EXPECT_EQ(num(1e20, 3), "100000000000000000000.");
  const std::string big = num(std::numeric_limits<float>::max(), 3);
  EXPECT_EQ(big, "340282346638528859811704183484516925440.");
}

std::vector<PathF::Verb> verbs(const PathF& p) { return p.verbs; }
using V = PathF::Verb;

TEST(PdfPath, ElementRules) {
  {  // a lone MoveTo, and two MoveTos (the second replaces the first), are no path
    PathBuilder b;
    b.move_to(1, 2);
    EXPECT_FALSE(b.finish());
    PathBuilder c;
    c.move_to(1, 2);
    c.move_to(3, 4);
    EXPECT_FALSE(c.finish());
  }
  {  // MoveTo, MoveTo, LineTo: one subpath from the second point
    PathBuilder b;
    b.move_to(1, 2);
    b.move_to(3, 4);
    b.line_to(5, 6);
    auto p = b.finish();
    ASSERT_TRUE(p);
    EXPECT_EQ(verbs(*p), (std::vector<V>{V::Move, V::Line}));
    EXPECT_EQ(p->coords, (std::vector<float>{3, 4, 5, 6}));
    EXPECT_EQ(p->min_x, 3);
    EXPECT_EQ(p->max_y, 6);
  }
  {  // Close is not repeated; a segment after it reopens at the last point
    PathBuilder b;
    b.move_to(0, 0);
    b.line_to(10, 0);
    b.close();
    b.close();
    b.line_to(10, 10);
    auto p = b.finish();
    ASSERT_TRUE(p);
    EXPECT_EQ(verbs(*p), (std::vector<V>{V::Move, V::Line, V::Close, V::Move, V::Line}));
    EXPECT_EQ(p->coords, (std::vector<float>{0, 0, 10, 0, 10, 0, 10, 10}));
  }
  {  // a segment with no subpath at all starts one at the origin
    PathBuilder b;
    b.quad_to(1, 1, 2, 0);
    auto p = b.finish();
    ASSERT_TRUE(p);
    EXPECT_EQ(verbs(*p), (std::vector<V>{V::Move, V::Quad}));
  }
  for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
    PathBuilder b;
    b.move_to(0, 0);
    b.cubic_to(1, 1, bad, 2, 3, 3);
    EXPECT_FALSE(b.finish());
  }
}

std::vector<std::uint8_t> inflate_all(const std::vector<std::uint8_t>& z, std::size_t size) {
  std::vector<std::uint8_t> out(size + 1);
  uLongf len = static_cast<uLongf>(out.size());
  EXPECT_EQ(uncompress(out.data(), &len, z.data(), static_cast<uLong>(z.size())), Z_OK);
  out.resize(len);
  return out;
}

TEST(PdfZlib, SegmentedStreamsInflateToTheInput) {
  std::mt19937 rng(7);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{262144}, std::size_t{262145},
                           std::size_t{700001}}) {
    std::vector<std::uint8_t> data(size);
    for (auto& b : data)
      b = static_cast<std::uint8_t>(rng() % 7 + '0');
    for (int level : {1, 4, 6, 9}) {
      const auto z = zlib_compress(data.data(), data.size(), level);
      ASSERT_EQ((z[0] * 256 + z[1]) % 31, 0) << "zlib header check bits";
      EXPECT_EQ(inflate_all(z, size), data) << size << " bytes at level " << level;
    }
  }
}

TEST(PdfText, Utf16WithSurrogatesAndReplacement) {
  EXPECT_EQ(text_string(""), "<FEFF>");
  EXPECT_EQ(text_string("A\xC3\xA9"), "<FEFF004100E9>");
  EXPECT_EQ(text_string("\xF0\x9D\x90\x80"), "<FEFFD835DC00>");  // U+1D400
  EXPECT_EQ(text_string("\xFF"), "<FEFFFFFD>");                  // invalid UTF-8
}

}  // namespace
}  // namespace trelvik::pdf
