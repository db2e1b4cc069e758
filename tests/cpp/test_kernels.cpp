// Contour stitching internals: contour_lines pairs edge keys through a small
// direct-mapped ring that relies on segments arriving in marching order, while
// stitch_polylines uses a hash over all keys and accepts any order. On noisy
// fields with holes (many short chains, loops and saddles) both must give the
// same polylines.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kernels.h"

using namespace trelvik::kernels;

namespace {

bool same(const Polyline& a, const Polyline& b) {
  return a.level == b.level && a.closed == b.closed && a.points == b.points;
}

}  // namespace

TEST(ContourStitch, RingIndexMatchesHashIndex) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> nd;
  for (auto [w, h] : {std::pair{2, 2}, {3, 17}, {64, 64}, {129, 33}, {1, 9}}) {
    std::vector<double> z(static_cast<std::size_t>(w * h));
    for (double& v : z)
      v = nd(rng);
    for (std::size_t i = 5; i < z.size(); i += 37)
      z[i] = NAN;
    const std::vector<double> levels{-1.0, -0.2, 0.0, 0.3, 1.5};
    auto fast = contour_lines(z.data(), z.size(), w, h, levels.data(), levels.size());
    ASSERT_TRUE(fast.has_value());
    std::vector<Polyline> slow;
    std::vector<std::uint8_t> rows;
    std::vector<IsoSeg> segs;
    for (std::size_t li = 0; li < levels.size(); ++li) {
      march_level(z.data(), w, h, levels[li], rows, segs);
      stitch_polylines(segs, li, slow);
    }
    ASSERT_EQ(fast->size(), slow.size()) << w << "x" << h;
    for (std::size_t i = 0; i < slow.size(); ++i)
      EXPECT_TRUE(same((*fast)[i], slow[i])) << i;
    if (w * h > 1000) {
      std::size_t closed = 0;
      for (const auto& p : slow)
        closed += p.closed;
      EXPECT_GT(closed, 10u);
      EXPECT_GT(slow.size() - closed, 10u);
    }
  }
}

TEST(ContourStitch, AnyOrderOfSegmentsGivesTheSameChains) {
  // A square loop given out of order, and an open chain given back to front.
  std::vector<IsoSeg> segs{{1, 0, 2, 1, 10, 11}, {0, 1, 1, 0, 13, 10}, {2, 1, 1, 2, 11, 12},
                           {1, 2, 0, 1, 12, 13}, {5, 5, 6, 5, 21, 22}, {4, 5, 5, 5, 20, 21}};
  std::vector<Polyline> out;
  stitch_polylines(segs, 3, out);
  ASSERT_EQ(out.size(), 2u);
  // Open chain first (first pass), entered from the open end of segment 4.
  EXPECT_FALSE(out[0].closed);
  EXPECT_EQ(out[0].points, (std::vector<std::pair<double, double>>{{6, 5}, {5, 5}, {4, 5}}));
  EXPECT_TRUE(out[1].closed);
  EXPECT_EQ(out[1].points,
            (std::vector<std::pair<double, double>>{{1, 0}, {2, 1}, {1, 2}, {0, 1}}));
  EXPECT_EQ(out[1].level, 3u);
}
