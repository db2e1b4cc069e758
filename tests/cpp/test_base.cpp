// Base helpers: the float formatting rule of messages and documents, overflow
// checks, recycling of large buffers, and the pool wrapper.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "base.h"

using namespace trelvik::base;

TEST(FormatFloat, ShortestFixedNotation) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {640.0, "640"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {123456.789, "123456.789"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_float(c.v), c.text) << c.v;
  // The subnormal minimum: 323 zeros after the point, then its digits "5".
  EXPECT_EQ(format_float(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(format_float(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(format_float(-std::numeric_limits<double>::infinity()), "-inf");
  // Round trip over awkward values.
  for (double v :
       {0.3, 1.0 / 3.0, 9007199254740993.0, 1.7976931348623157e308, 2.2250738585072014e-308}) {
    EXPECT_EQ(std::stod(format_float(v)), v);
    EXPECT_EQ(format_float(v).find('e'), std::string::npos);
  }
}

TEST(CheckedArithmetic, DetectsOverflow) {
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(checked_mul(3, 4), std::optional<std::size_t>(12));
  EXPECT_FALSE(checked_mul(max / 2 + 1, 2));
  EXPECT_FALSE(checked_add(max, 1));
  EXPECT_EQ(checked_add(max - 1, 1), std::optional<std::size_t>(max));
}

TEST(BulkAllocator, LargeBlocksAreRecycledAndBounded) {
  const std::size_t big = std::size_t{8} << 20;
  void* a = bulk_allocate(big);
  bulk_deallocate(a, big);
  void* b = bulk_allocate(big);  // same size again: the cached block comes back
  EXPECT_EQ(a, b);
  bulk_deallocate(b, big);
  // A request far smaller than the cached block does not take it.
  void* c = bulk_allocate(std::size_t{4} << 20);
  EXPECT_NE(c, b);
  bulk_deallocate(c, std::size_t{4} << 20);
  // Blocks larger than the cache bound are simply freed.
  const std::size_t huge = std::size_t{300} << 20;
  void* d = bulk_allocate(huge);
  bulk_deallocate(d, huge);
  F64Vector v(3);
  v[2] = 1.5;
  EXPECT_EQ(v[2], 1.5);
}

TEST(Pool, CoversEveryIndexOnce) {
  std::vector<std::atomic<int>> hits(100000);
  parallel_for(hits.size(), 1000, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      hits[i]++;
  });
  for (const auto& h : hits)
    ASSERT_EQ(h.load(), 1);
  EXPECT_GE(pool_concurrency(), 1u);
}
