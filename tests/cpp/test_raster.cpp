// Unit tests of raster internals Python cannot reach: the resampling filter and
// both resampling paths, banded against single-band rendering, the parallel
// polyline stroke outline against the serial stroker, marker stamping
// (phases, the 64-marker threshold, tiles at target edges, tints, masks, the
// integer blit at every SIMD level).
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "agg_p.h"
#include "base.h"
#include "raster.h"
#include "scene.h"

namespace trelvik::raster {
namespace {

using scene::Color;
using scene::Node;
using scene::PathCommand;
using scene::Point;

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// ---- resampling ---------------------------------------------------------------------

struct TapCase {
  std::uint32_t src, dst;
  std::vector<std::vector<std::pair<std::uint32_t, float>>> taps;
};

TEST(BoxFilter, TapsAndWeights) {
  const TapCase cases[] = {
      {4, 2, {{{0, 0.5f}, {1, 0.5f}}, {{2, 0.5f}, {3, 0.5f}}}},
      {3, 2, {{{0, 2.f / 3}, {1, 1.f / 3}}, {{1, 1.f / 3}, {2, 2.f / 3}}}},
      {2, 4, {{{0, 1.f}}, {{0, 1.f}}, {{1, 1.f}}, {{1, 1.f}}}},
      {3, 1, {{{0, 1.f / 3}, {1, 1.f / 3}, {2, 1.f / 3}}}},
      {1, 1, {{{0, 1.f}}}},
  };
  for (const TapCase& c : cases) {
    const scene::AxisTaps t = scene::AxisTaps::box_filter(c.src, c.dst);
    ASSERT_EQ(t.offsets.size(), c.dst + 1u);
    EXPECT_EQ(t.offsets[0], 0u);
    for (std::uint32_t i = 0; i < c.dst; ++i) {
      const auto& want = c.taps[i];
      ASSERT_EQ(t.offsets[i + 1] - t.offsets[i], want.size())
          << c.src << "->" << c.dst << " #" << i;
      for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(t.taps[t.offsets[i] + k].index, want[k].first);
        EXPECT_NEAR(t.taps[t.offsets[i] + k].weight, want[k].second, 1e-6);
      }
    }
  }
}

TEST(BoxFilter, LargeReductionsSumToOne) {
  const scene::AxisTaps t = scene::AxisTaps::box_filter(1000, 7);
  for (std::size_t i = 0; i + 1 < t.offsets.size(); ++i) {
    double sum = 0;
    for (std::uint32_t k = t.offsets[i]; k < t.offsets[i + 1]; ++k)
      sum += t.taps[k].weight;
    EXPECT_NEAR(sum, 1.0, 1e-5);
  }
  EXPECT_EQ(t.taps.front().index, 0u);
  EXPECT_EQ(t.taps.back().index, 999u);
}

std::vector<std::uint8_t> test_lut() {
  std::vector<std::uint8_t> lut(1024);
  for (int i = 0; i < 256; ++i) {
    lut[i * 4] = static_cast<std::uint8_t>(i);
    lut[i * 4 + 1] = static_cast<std::uint8_t>(255 - i);
    lut[i * 4 + 2] = 7;
    lut[i * 4 + 3] = 200;
  }
  return lut;
}

scene::ImageData field_image(std::vector<float> values, std::uint32_t w, std::uint32_t h) {
  scene::ImageData img;
  img.width = w;
  img.height = h;
  img.rgba = base::make_shared_bytes(std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0));
  return img.with_field(std::move(values), test_lut());
}

TEST(Resample, FieldAveragesValidValuesAndScalesAlphaByCoverage) {
  // [0, NaN] -> entry 0 at half coverage: alpha trunc(0.5 * 200 + 0.5) = 100.
  scene::ImageData r = field_image({0.0f, kNaNf}, 2, 1).resampled_to(1, 1);
  ASSERT_TRUE(r.field);
  EXPECT_EQ(*r.rgba, (std::vector<std::uint8_t>{0, 255, 7, 100}));
  EXPECT_EQ((*r.field->values)[0], 0.0f);
  EXPECT_EQ(r.field->lut->size(), 1024u);

  r = field_image({kNaNf, kNaNf}, 2, 1).resampled_to(1, 1);
  EXPECT_EQ(*r.rgba, (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_TRUE(std::isnan((*r.field->values)[0]));

  // Out-of-range values clamp to the table ends; the mean of 0.2 and 0.4 is 0.3
  // -> round(76.5) = 77.
  r = field_image({1.7f, -3.0f, 0.2f, 0.4f}, 4, 1).resampled_to(4, 1);
  EXPECT_EQ((*r.rgba)[0], 255);
  EXPECT_EQ((*r.rgba)[4], 0);
  r = field_image({0.2f, 0.4f}, 2, 1).resampled_to(1, 1);
  EXPECT_EQ((*r.rgba)[0], 77);
  EXPECT_EQ((*r.rgba)[3], 200);
}

TEST(Resample, FieldMatchesDirectTwoDimensionalAverage) {
  // Many output rows (made in parallel chunks, reusing shared source rows) must
  // each be the weighted mean of the finite values under their box, down and up.
  // Holes everywhere, or only in a few rows (an infinity among them), so that
  // rows with and without holes meet under one box.
  const std::uint32_t pw = 203, ph = 157;
  for (int pattern = 0; pattern < 2; ++pattern) {
    std::vector<float> values(std::size_t{pw} * ph);
    for (std::uint32_t y = 0; y < ph; ++y)
      for (std::uint32_t x = 0; x < pw; ++x) {
        const bool hole = pattern == 0 ? (x * 7 + y * 13) % 29 == 0 : y % 10 == 3 && x % 17 == 5;
        const float hole_value = pattern == 1 && x == 5 ? INFINITY : kNaNf;
        values[std::size_t{y} * pw + x] =
            hole ? hole_value : 0.5f + 0.45f * std::sin(0.11f * x) * std::cos(0.07f * y);
      }
    const scene::ImageData img = field_image(values, pw, ph);
    // 70001 columns take the path for very wide outputs, in column blocks.
    for (auto [tw, th] :
         {std::pair<std::uint32_t, std::uint32_t>{61, 47}, {97, 400}, {203, 33}, {70001, 3}}) {
      const scene::ImageData r = img.resampled_to(tw, th);
      ASSERT_TRUE(r.field);
      const auto tx = scene::AxisTaps::box_filter(pw, tw), ty = scene::AxisTaps::box_filter(ph, th);
      for (std::uint32_t oy = 0; oy < th; ++oy)
        for (std::uint32_t ox = 0; ox < tw; ++ox) {
          double s = 0, w = 0;
          for (auto a = ty.offsets[oy]; a < ty.offsets[oy + 1]; ++a)
            for (auto b = tx.offsets[ox]; b < tx.offsets[ox + 1]; ++b) {
              const float v = values[std::size_t{ty.taps[a].index} * pw + tx.taps[b].index];
              if (!std::isfinite(v)) continue;
              const double wt = double{ty.taps[a].weight} * tx.taps[b].weight;
              s += wt * v;
              w += wt;
            }
          const float got = (*r.field->values)[std::size_t{oy} * tw + ox];
          if (w > 0) {
            ASSERT_NEAR(got, s / w, 1e-5) << tw << "x" << th << " at " << ox << "," << oy;
            // alpha is the covered weight times the entry's alpha (200)
            ASSERT_NEAR((*r.rgba)[(std::size_t{oy} * tw + ox) * 4 + 3], w * 200, 1.0);
          } else {
            ASSERT_TRUE(std::isnan(got));
          }
        }
    }
  }
}

TEST(Resample, FieldVectorPathEqualsScalarPathBitForBit) {
  // The AVX2 horizontal taps are padded per group of four columns and the row
  // finish rounds and clamps in lanes; every byte and every value bit must be
  // the scalar loop's. Widths not a multiple of four leave a scalar tail;
  // values run past both table ends; rows with holes take the general path
  // between all-finite rows; rows of 0.5 give means of exactly 0.5, the tie
  // 127.5 of the index rounding; 1000 -> 7 has more taps per column than the
  // lanes take.
  if (base::simd_level() != base::SimdLevel::Avx2) GTEST_SKIP() << "no AVX2 on this CPU";
  const std::uint32_t pw = 1000, ph = 37;
  std::vector<float> values(std::size_t{pw} * ph);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-0.3f, 1.3f);
  for (std::size_t k = 0; k < values.size(); ++k)
    values[k] = (k / pw) % 9 == 4 && k % 13 == 0 ? kNaNf : (k / pw) % 9 == 7 ? 0.5f : u(rng);
  const scene::ImageData img = field_image(values, pw, ph);
  for (auto [tw, th] : {std::pair<std::uint32_t, std::uint32_t>{1, 1},
                        {3, 5},
                        {5, 12},
                        {7, 37},
                        {333, 20},
                        {444, 37},
                        {999, 74},
                        {1000, 11},
                        {2501, 3}}) {
    const scene::ImageData fast = img.resampled_to(tw, th);
    const base::ScopedSimdLevel scalar(base::SimdLevel::Sse2);
    const scene::ImageData plain = img.resampled_to(tw, th);
    ASSERT_TRUE(fast.field && plain.field);
    EXPECT_EQ(*fast.rgba, *plain.rgba) << tw << "x" << th;
    const std::vector<float>& a = *fast.field->values;
    const std::vector<float>& b = *plain.field->values;
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << tw << "x" << th;
  }
}

TEST(Resample, PixelsAreAveragedPremultiplied) {
  scene::ImageData img;
  img.width = 2;
  img.height = 1;
  img.rgba = base::make_shared_bytes({255, 0, 0, 255, 0, 0, 0, 0});
  const scene::ImageData r = img.resampled_to(1, 1);
  EXPECT_FALSE(r.field);
  EXPECT_EQ(*r.rgba, (std::vector<std::uint8_t>{255, 0, 0, 128}));
}

TEST(Resample, BothPassOrdersAgreeWithDirectAverage) {
  // 6x4 -> 3x1 runs vertical first (3*4 > 6*1), 4x6 -> 1x3 horizontal first.
  std::mt19937 rng(11);
  for (auto [w, h, tw, th] : {std::array<std::uint32_t, 4>{6, 4, 3, 1}, {4, 6, 1, 3}}) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < px.size(); ++i)
      px[i] = (i % 4 == 3) ? 255 : rng() % 256;
    scene::ImageData img;
    img.width = w;
    img.height = h;
    img.rgba = base::make_shared_bytes(px);
    const scene::ImageData r = img.resampled_to(tw, th);
    const std::uint32_t bw = w / tw, bh = h / th;
    for (std::uint32_t y = 0; y < th; ++y)
      for (std::uint32_t x = 0; x < tw; ++x)
        for (int c = 0; c < 3; ++c) {
          double sum = 0;
          for (std::uint32_t j = 0; j < bh; ++j)
            for (std::uint32_t i = 0; i < bw; ++i)
              sum += px[((y * bh + j) * w + x * bw + i) * 4 + c];
          EXPECT_NEAR((*r.rgba)[(y * tw + x) * 4 + c], sum / (bw * bh), 0.51);
        }
  }
}

TEST(Resample, ZeroSizeOrBadByteCountCopiesBytes) {
  scene::ImageData img;
  img.width = 2;
  img.height = 2;
  img.rgba = base::make_shared_bytes({1, 2, 3, 4, 5});
  scene::ImageData r = img.resampled_to(1, 1);
  EXPECT_EQ(*r.rgba, *img.rgba);
  EXPECT_EQ(r.width, 1u);
  img.rgba = base::make_shared_bytes(std::vector<std::uint8_t>(16, 9));
  r = img.resampled_to(0, 3);
  EXPECT_EQ(r.width, 0u);
  EXPECT_EQ(r.height, 3u);
  EXPECT_EQ(r.rgba->size(), 16u);
  EXPECT_FALSE(image_pixmap(r, 0, 3).has_value());
}

// ---- banding --------------------------------------------------------------------------

scene::Path rect_path(double x, double y, double w, double h) {
  return {PathCommand::move_to({x, y}), PathCommand::line_to({x + w, y}),
          PathCommand::line_to({x + w, y + h}), PathCommand::line_to({x, y + h}),
          PathCommand::close()};
}

scene::Path circle_marker(double r) {
  const double k = 0.5523 * r;
  return {PathCommand::move_to({r, 0}),
          PathCommand::cubic_to({r, k}, {k, r}, {0, r}),
          PathCommand::cubic_to({-k, r}, {-r, k}, {-r, 0}),
          PathCommand::cubic_to({-r, -k}, {-k, -r}, {0, -r}),
          PathCommand::cubic_to({k, -r}, {r, -k}, {r, 0}),
          PathCommand::close()};
}

scene::Scene busy_scene() {
  // 500 closed 10-command paths, each spanning 100 device rows at scale 1.
  scene::Scene s;
  s.width = s.height = 1000;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> u(0, 900);
  for (int i = 0; i < 500; ++i) {
    const double x = u(rng), y = u(rng) + 0.25 * (i % 4);
    scene::PathNode p;
    p.path.push_back(PathCommand::move_to({x, y}));
    for (int k = 1; k <= 8; ++k)
      p.path.push_back(PathCommand::line_to({x + 12.5 * k, y + (k % 2 ? 100.0 : 100.0 * k / 8)}));
    p.path.push_back(PathCommand::close());
    p.fill = Color{static_cast<std::uint8_t>(i % 256), 80, 160, 180};
    if (i % 3 == 0)
      p.stroke = scene::StrokeStyle{Color{0, 0, 0, 255}, 1.5, std::vector<float>{4, 2}};
    s.nodes.push_back(Node{std::move(p)});
  }
  return s;
}

TEST(Banding, CostEstimateAndBandRows) {
  const scene::Scene s = busy_scene();
  const Transform id{1, 0, 0, 1, 0, 0};
  EXPECT_EQ(scene_work(s.nodes, id), 500000u);
  EXPECT_EQ(band_rows(1000, 1000, 500000), 32u);    // 31 bands of 32, last one 8 rows
  EXPECT_EQ(band_rows(1000, 1000, 399999), 1000u);  // not busy enough
  EXPECT_EQ(band_rows(499, 500, 10000000), 500u);   // too small
  EXPECT_EQ(band_rows(100000, 32, 10000000), 32u);  // one band's worth of rows
  EXPECT_EQ(band_rows(1000, 131072, 500000), 32u);  // 4096 bands of 32
  EXPECT_EQ(band_rows(69, 13888889, 500000), 3391u);  // at most 4096 bands
}

TEST(Banding, BandedRenderEqualsSingleBand) {
  scene::Scene s = busy_scene();
  // Add what the render cache serves (an image, stamped markers) and what bands
  // make privately (a clip mask and an opacity layer).
  scene::Group g;
  g.clip = scene::ClipPath{rect_path(100, 50, 700, 800), false};
  g.opacity = 0.6f;
  scene::MarkersNode m;
  m.marker = circle_marker(5);
  // Markers everywhere, many straddling band boundaries (multiples of 32 rows).
  std::mt19937 mrng(9);
  std::uniform_real_distribution<double> mx(-5, 1005), frac(0, 1);
  for (int i = 0; i < 3000; ++i)
    m.positions.push_back({mx(mrng), 32.0 * (i % 33) + (i % 3 ? frac(mrng) * 6 - 3 : 0.5)});
  m.fill = Color{200, 0, 0, 255};
  m.stroke = scene::StrokeStyle{Color{0, 0, 0, 255}, 1.0, std::nullopt};
  g.children.push_back(Node{std::move(m)});
  scene::ImageData img;
  img.width = 50;
  img.height = 40;
  std::vector<std::uint8_t> px(50 * 40 * 4);
  for (std::size_t i = 0; i < px.size(); ++i)
    px[i] = static_cast<std::uint8_t>(i * 7);
  img.rgba = base::make_shared_bytes(px);
  g.children.push_back(Node{scene::make_image_node(img, 200, 300, 333, 222)});
  // At its own grid: drawn straight from its bytes, in every band.
  scene::ImageData native = img;
  native.rgba = base::make_shared_bytes(std::vector<std::uint8_t>(px.rbegin(), px.rend()));
  g.children.push_back(Node{scene::make_image_node(native, 600.5, 97, 50, 40)});
  s.nodes.push_back(Node{std::move(g)});

  auto single = render_pixmap(s, 1.0, false, Banding::Single);
  auto banded = render_pixmap(s, 1.0, false, Banding::Forced);
  auto automatic = render_pixmap(s, 1.0, false, Banding::Auto);
  ASSERT_TRUE(single && banded && automatic);
  ASSERT_EQ(single->data.size(), 1000u * 1000 * 4);
  EXPECT_TRUE(single->data == banded->data);
  EXPECT_TRUE(single->data == automatic->data);
}

TEST(Banding, LongStrokesReplayedPerBandEqualSingleBand) {
  // Long stroked paths have their outline made once and replayed by each band,
  // which passes over outline runs far from its rows: the result must not move.
  scene::Scene s;
  s.width = 700;
  s.height = 500;
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0, 40);
  auto polyline = [&](int n, double y0, bool gaps, double jitter) {
    scene::Path p;
    for (int i = 0; i < n; ++i) {
      const scene::Point q{5 + 690.0 * i / n, y0 + 150 * std::sin(i * 0.01) + jitter * noise(rng)};
      const bool start = i == 0 || (gaps && i % 997 == 0);
      p.push_back(start ? PathCommand::move_to(q) : PathCommand::line_to(q));
    }
    return p;
  };
  const struct {
    double width;
    scene::CapStyle cap;
    scene::JoinStyle join;
    std::optional<std::vector<float>> dash;
    bool close;
  } cases[] = {
      {1.5, scene::CapStyle::Butt, scene::JoinStyle::Round, std::nullopt, false},
      {3.0, scene::CapStyle::Round, scene::JoinStyle::Miter, std::nullopt, true},
      {1.0, scene::CapStyle::Square, scene::JoinStyle::Bevel, std::vector<float>{6, 3}, false},
  };
  scene::Group g;  // a transform with a fractional offset and a stretch
  g.transform = {1.1, 0, 0, 0.9, -20.3, 30.7};
  int k = 0;
  for (const auto& c : cases) {
    scene::PathNode p;
    // The first is smooth: long runs of its outline lie wholly outside a band.
    p.path = polyline(20000, 120.0 + 130 * k, k != 1, k == 0 ? 0.0 : 1.0);
    if (c.close) p.path.push_back(PathCommand::close());
    p.stroke = scene::StrokeStyle{Color{static_cast<std::uint8_t>(60 * k), 90, 200, 200}, c.width,
                                  c.dash, c.cap, c.join};
    if (k == 1) p.fill = Color{250, 200, 0, 90};
    (k == 2 ? g.children : s.nodes).push_back(Node{std::move(p)});
    ++k;
  }
  s.nodes.push_back(Node{std::move(g)});
  for (double scale : {1.0, 1.37}) {
    auto single = render_pixmap(s, scale, false, Banding::Single);
    auto banded = render_pixmap(s, scale, false, Banding::Forced);
    ASSERT_TRUE(single && banded);
    EXPECT_TRUE(single->data == banded->data) << "scale " << scale;
    std::size_t inked = 0;
    for (std::size_t i = 0; i < single->data.size(); i += 4)
      inked += single->data[i + 1] != 255;
    EXPECT_GT(inked, single->data.size() / 4 / 10);  // the strokes are really drawn
  }
}

// Dense random geometry: random-walk strokes (solid and dashed) and filled
// random polygons of `n` vertices each on a 300 x 200 pt page.
scene::Scene dense_scene(std::mt19937& rng, int n) {
  scene::Scene s;
  s.width = 300;
  s.height = 200;
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> step(0, 25);
  for (int k = 0; k < 3; ++k) {
    scene::PathNode p;
    double y = 100;
    for (int i = 0; i < n; ++i) {
      y = std::clamp(y + step(rng), -20.0, 220.0);
      const Point q{300.0 * i / n, y};
      p.path.push_back(i == 0 ? PathCommand::move_to(q) : PathCommand::line_to(q));
    }
    if (k == 2) {  // a filled polygon
      p.path.push_back(PathCommand::close());
      p.fill = Color{200, 120, 0, 160};
      p.even_odd = n % 2 == 0;
    } else {
      p.stroke =
          scene::StrokeStyle{Color{static_cast<std::uint8_t>(90 * k), 60, 220, 230}, 0.5 + k,
                             k == 1 ? std::optional<std::vector<float>>({4, 2}) : std::nullopt,
                             scene::CapStyle::Round, scene::JoinStyle::Round};
    }
    s.nodes.push_back(Node{std::move(p)});
  }
  return s;
}

struct CellBudgetOverride {
  explicit CellBudgetOverride(double cells) { set_cell_budget(cells); }
  ~CellBudgetOverride() { set_cell_budget(0); }
};

TEST(CellBudget, SplitRendersMatchCompleteRenders) {
  // A rasterization whose cells would pass AGG's block limit is split into
  // windows (AGG would drop the cells past it). A small budget splits these
  // scenes as a huge one is split at the real limit: down the band grid, then
  // rows, then columns. Each split render must equal the banded render with the
  // same budget byte for byte, and the unsplit render (complete: far under the
  // limit) up to rounding where a window border cuts an edge (1/256 px per cut
  // edge; a pixel that several cut edges cross adds theirs up). Lost cells
  // show as differences of tens to hundreds.
  std::mt19937 rng(17);
  for (int n : {400, 4000}) {
    const scene::Scene s = dense_scene(rng, n);
    const auto complete = render_pixmap(s, 1.0, false, Banding::Single);
    ASSERT_TRUE(complete);
    for (double budget : {20000.0, 3000.0}) {
      const CellBudgetOverride small(budget);
      const auto single = render_pixmap(s, 1.0, false, Banding::Single);
      const auto banded = render_pixmap(s, 1.0, false, Banding::Forced);
      ASSERT_TRUE(single && banded);
      EXPECT_TRUE(single->data == banded->data) << n << " " << budget;
      int worst = 0;
      std::size_t off = 0;
      for (std::size_t i = 0; i < single->data.size(); ++i) {
        const int d = std::abs(int{single->data[i]} - int{complete->data[i]});
        worst = std::max(worst, d);
        off += d > 0;
      }
      std::size_t inked = 0;
      for (std::size_t i = 0; i < complete->data.size(); i += 4)
        inked += complete->data[i + 1] < 250;
      EXPECT_LE(worst, 8) << n << " " << budget;
      EXPECT_LT(off, complete->data.size() / 10) << n << " " << budget;
      EXPECT_GT(inked, complete->data.size() / 4 / 20) << n;  // the scene is really drawn
    }
  }
}

// Coverage piled up in one pixel past 32-bit sums: `layers` turns around the
// square (a, a)-(a + 20, a + 20), one subpath, on a 40 x 40 page.
scene::Scene wound_square(int layers, bool even_odd, double a = 10) {
  scene::Scene s;
  s.width = s.height = 40;
  scene::PathNode p;
  const double b = a + 20;
  for (int i = 0; i < layers; ++i) {
    p.path.push_back(i == 0 ? PathCommand::move_to({a, a}) : PathCommand::line_to({a, a}));
    p.path.push_back(PathCommand::line_to({b, a}));
    p.path.push_back(PathCommand::line_to({b, b}));
    p.path.push_back(PathCommand::line_to({a, b}));
  }
  p.path.push_back(PathCommand::close());
  p.fill = Color{0, 0, 0, 255};
  p.even_odd = even_odd;
  s.nodes.push_back(Node{std::move(p)});
  return s;
}

TEST(Coverage, WindingPastThirtyTwoBitsIsNotWrapped) {
  // Winding 32768 inside the square: 32768 * 256 * 512 = 2^32, which 32-bit
  // sums wrap to exactly 0, so the square came out empty (and the sanitizer
  // build reported the overflow). Nonzero saturates to the one-layer square;
  // even-odd keeps the parity of the true count.
  const auto once = render_pixmap(wound_square(1, false), 1.0, false, Banding::Single);
  scene::Scene blank;
  blank.width = blank.height = 40;
  const auto empty = render_pixmap(blank, 1.0, false, Banding::Single);
  ASSERT_TRUE(once && empty);
  ASSERT_NE(once->data, empty->data);
  const struct {
    int layers;
    bool even_odd, inked;
  } cases[] = {
      {32768, false, true}, {65536, false, true}, {32769, true, true}, {32768, true, false}};
  for (const auto& c : cases) {
    for (Banding b : {Banding::Single, Banding::Forced}) {
      const auto got = render_pixmap(wound_square(c.layers, c.even_odd), 1.0, false, b);
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->data == (c.inked ? once : empty)->data)
          << c.layers << (c.even_odd ? " even-odd" : " nonzero");
    }
  }
  // Edges inside pixels (their area sums overflowed too): every pixel the square
  // touches at all is covered many times over, so it is fully black.
  const auto half = render_pixmap(wound_square(1, false, 10.5), 1.0, false, Banding::Single);
  const auto piled = render_pixmap(wound_square(32768, false, 10.5), 1.0, false, Banding::Single);
  ASSERT_TRUE(half && piled);
  std::vector<std::uint8_t> want = half->data;
  for (std::size_t i = 0; i < want.size(); i += 4)
    if (want[i] != 255) want[i] = want[i + 1] = want[i + 2] = 0;
  EXPECT_TRUE(piled->data == want);
}

TEST(Coverage, ThousandsOfSubPixelDashesInOnePixel) {
  // Ten thousand round-capped dashes of 1e-6 px inside one pixel, and the same
  // polyline retraced: one cell gathers more than 2^31 of area while the
  // rasterizer stays in it. The pixel is simply covered; nothing far from it is.
  for (bool dashed : {true, false}) {
    scene::Scene s;
    s.width = 4;
    s.height = 40;
    scene::PathNode p;
    for (int i = 0; i < 10000; ++i) {
      const Point q{dashed ? i * 1e-6 : 0.5 + 1e-3 * (i % 2), dashed ? (i % 5) * 1e-5 : 0.5};
      p.path.push_back(i == 0 ? PathCommand::move_to(q) : PathCommand::line_to(q));
    }
    p.stroke =
        scene::StrokeStyle{Color{0, 0, 0, 255}, 1.0,
                           dashed ? std::optional<std::vector<float>>({1e-6f, 0.f}) : std::nullopt,
                           scene::CapStyle::Round, scene::JoinStyle::Round};
    s.nodes.push_back(Node{std::move(p)});
    const auto got = render_pixmap(s, 1.0, false, Banding::Single);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data[0], 0) << dashed;  // pixel (0, 0): black, alpha saturated
    for (std::uint32_t y = 0; y < 40; ++y)
      for (std::uint32_t x = 0; x < 4; ++x)
        if (x > 1 || y > 1)
          EXPECT_EQ(got->data[(y * 4 + x) * 4], 255) << dashed << " " << x << "," << y;
  }
}

// Shapes reaching far beside the page: wide strokes (solid and dashed, every
// cap and join) and fills of both rules whose vertices lie left of, right of,
// above and below a 120 x 90 page, under a clip and a fractional transform.
scene::Scene beside_scene(std::mt19937& rng) {
  scene::Scene s;
  s.width = 120;
  s.height = 90;
  std::uniform_real_distribution<double> x(-300, 420), y(-200, 290), w(0.5, 400);
  scene::Group g;
  g.transform = {1.03, 0.11, -0.07, 0.97, 0.37, -0.61};
  g.clip = scene::ClipPath{rect_path(-10, 5, 100, 70), false};
  const scene::CapStyle caps[] = {scene::CapStyle::Butt, scene::CapStyle::Round,
                                  scene::CapStyle::Square};
  const scene::JoinStyle joins[] = {scene::JoinStyle::Miter, scene::JoinStyle::Round,
                                    scene::JoinStyle::Bevel};
  for (int k = 0; k < 24; ++k) {
    scene::PathNode p;
    const int n = 3 + k % 7;
    for (int i = 0; i < n; ++i)
      p.path.push_back(i == 0 ? PathCommand::move_to({x(rng), y(rng)})
                              : PathCommand::line_to({x(rng), y(rng)}));
    const auto c = static_cast<std::uint8_t>(40 + 9 * k);
    if (k % 3 == 0) {
      p.path.push_back(PathCommand::close());
      p.fill = Color{c, 90, 200, 120};
      p.even_odd = k % 2 == 0;
    } else {
      p.stroke = scene::StrokeStyle{
          Color{c, 30, 90, 150}, k % 4 == 1 ? w(rng) : 0.5 + k % 5,
          k % 3 == 1 ? std::optional<std::vector<float>>({3, 2, 0.5, 2}) : std::nullopt,
          caps[k % 3], joins[(k / 3) % 3]};
    }
    (k % 5 == 0 ? g.children : s.nodes).push_back(Node{std::move(p)});
  }
  s.nodes.push_back(Node{std::move(g)});
  return s;
}

// Border routing on or off for a scope; on again after it.
struct BorderRouting {
  explicit BorderRouting(bool on) { set_border_routing(on); }
  ~BorderRouting() { set_border_routing(true); }
};

TEST(BorderCover, SameBytesAsAggBorderCells) {
  // Edge pieces beside the window are summed per row (left) or dropped
  // (right) instead of becoming AGG's cells along the clip box's sides; every
  // painted pixel must come out exactly as with those cells, whole renders,
  // bands, and windows the cell budget splits down to single rows and columns.
  std::mt19937 rng(23);
  for (int round = 0; round < 6; ++round) {
    const scene::Scene s = beside_scene(rng);
    for (double budget : {0.0, 1500.0}) {
      const CellBudgetOverride cells(budget);
      for (Banding b : {Banding::Single, Banding::Forced}) {
        const double scale = round % 2 ? 1.0 : 2.31;
        const auto routed = render_pixmap(s, scale, round % 3 == 0, b);
        std::optional<base::Result<PixelBuffer>> agg_cells;
        {
          const BorderRouting off(false);
          agg_cells = render_pixmap(s, scale, round % 3 == 0, b);
        }
        ASSERT_TRUE(routed && agg_cells && *agg_cells);
        EXPECT_TRUE(routed->data == (*agg_cells)->data) << round << " " << budget;
      }
    }
  }
}

TEST(BorderCover, DashesAcrossATallPageStayInBounds) {
  // Thousands of dashes 1e9 pt wide on a page one pixel wide: each dash covers
  // every row, and all but the first lie right of the page. The pixels must
  // equal the render with AGG's border cells.
  scene::Scene s;
  s.width = 1;
  s.height = 3000;
  scene::PathNode p;
  p.path = {PathCommand::move_to({0, 50}), PathCommand::line_to({4000, 50}),
            PathCommand::line_to({4000, 0})};
  p.stroke = scene::StrokeStyle{Color{0, 0, 0, 255}, 1e9, std::vector<float>{1, 1},
                                scene::CapStyle::Square, scene::JoinStyle::Round};
  s.nodes.push_back(Node{std::move(p)});
  const auto routed = render_pixmap(s, 1.0, false, Banding::Auto);
  std::optional<base::Result<PixelBuffer>> agg_cells;
  {
    const BorderRouting off(false);
    agg_cells = render_pixmap(s, 1.0, false, Banding::Auto);
  }
  ASSERT_TRUE(routed && agg_cells && *agg_cells);
  EXPECT_TRUE(routed->data == (*agg_cells)->data);
  EXPECT_EQ(routed->data[1500 * 4 + 3], 255);
}

TEST(BorderCover, OutlineReducedBesideColumnsPaintsTheSame) {
  // Outline runs wholly left or right of the image's columns are reduced to
  // their first and last vertex when the outline is made; replayed into the
  // whole image or into bands, it must paint exactly what the full outline
  // paints, with border routing on and off.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(0, 1);
  const scene::CapStyle caps[] = {scene::CapStyle::Butt, scene::CapStyle::Round,
                                  scene::CapStyle::Square};
  const scene::JoinStyle joins[] = {scene::JoinStyle::Miter, scene::JoinStyle::Round,
                                    scene::JoinStyle::Bevel};
  constexpr std::uint32_t kW = 40, kH = 300, kGrid = 32;
  for (int trial = 0; trial < 12; ++trial) {
    scene::Path path;
    for (int i = 0; i < 200; ++i) {
      const Point q{kW * (0.2 + 0.6 * u(rng)) + (trial % 2 ? 60 * std::sin(i * 0.3) : 0),
                    kH * i / 200.0};
      path.push_back(i == 0 ? PathCommand::move_to(q) : PathCommand::line_to(q));
    }
    if (trial % 4 == 3) path.push_back(PathCommand::close());
    auto raster_path = to_raster_path(path);
    ASSERT_TRUE(raster_path);
    const scene::StrokeStyle style{
        Color{0, 0, 0, 200}, trial % 3 == 0 ? 5.0 : 150.0 + 900 * u(rng),
        trial % 5 == 1 ? std::optional<std::vector<float>>({7, 3}) : std::nullopt,
        caps[trial % 3], joins[(trial / 3) % 3]};
    const RasterStroke stroke = to_raster_stroke(style);
    const Transform t{1.0, 0.0, trial % 2 ? 0.05 : 0.0, 1.0, 0.4, -0.3};
    auto full = make_stroke_outline(*raster_path, stroke, t, true, 0);
    auto reduced = make_stroke_outline(*raster_path, stroke, t, true, kW);
    ASSERT_TRUE(full && reduced);
    if (trial % 3 != 0) {
      EXPECT_LT(reduced->cmds.size(), full->cmds.size()) << trial;
    }
    for (bool routing : {true, false}) {
      const BorderRouting mode(routing);
      for (std::uint32_t rows : {kH, kGrid}) {
        std::vector<std::uint8_t> a(kW * kH * 4, 255), b(kW * kH * 4, 255);
        for (std::uint32_t y0 = 0; y0 < kH; y0 += rows) {
          const std::uint32_t h = std::min(rows, kH - y0);
          const std::size_t off = std::size_t{y0} * kW * 4;
          stroke_outline(Target{a.data() + off, kW, h, y0, kGrid, kH}, *full, style.color, t,
                         nullptr);
          stroke_outline(Target{b.data() + off, kW, h, y0, kGrid, kH}, *reduced, style.color, t,
                         nullptr);
        }
        EXPECT_TRUE(a == b) << trial << " rows " << rows << " routing " << routing;
      }
    }
  }
}

TEST(BorderCover, MarkersWithEdgesFarWiderThanThePage) {
  // A marker whose edge is far wider than the page has its outline made once
  // per position (runs beside the image reduced) for a banded render; the
  // pixels must equal the single-band render, which strokes it directly.
  for (bool round_join : {false, true}) {
    scene::Scene s;
    s.width = 3;
    s.height = 400;
    scene::MarkersNode m;
    for (int i = 0; i < 5; ++i)
      m.positions.push_back({0.5 + 0.4 * i, 60.0 * i + 13.7});
    // Open, so that the edge's two sides do not cancel out.
    m.marker = {PathCommand::move_to({0, -3}), PathCommand::line_to({3, 2}),
                PathCommand::line_to({-3, 2})};
    m.stroke = scene::StrokeStyle{Color{0, 0, 0, 128}, 2e6, std::nullopt, scene::CapStyle::Butt,
                                  round_join ? scene::JoinStyle::Round : scene::JoinStyle::Miter};
    s.nodes.push_back(Node{std::move(m)});
    const auto single = render_pixmap(s, 1.0, false, Banding::Single);
    const auto banded = render_pixmap(s, 1.0, false, Banding::Forced);
    ASSERT_TRUE(single && banded);
    EXPECT_TRUE(single->data == banded->data) << round_join;
    std::size_t edged = 0;  // pixels the translucent black edges darken
    for (std::size_t i = 0; i < single->data.size(); i += 4)
      edged += single->data[i] < 200;
    EXPECT_GT(edged, single->data.size() / 4 / 2) << round_join;
  }
}

TEST(Banding, ShortRasterSplitsAtGridLinesLikeBands) {
  // On a raster of a few bands' height, edges are split at the band grid
  // lines from a small table of those lines; a single-band render must stay
  // equal to the banded one (where the clip box cuts at the same lines).
  scene::Scene s;
  s.width = 300;
  s.height = 150;
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0, 1);
  scene::PathNode p;
  double y = 75;
  for (int i = 0; i < 20000; ++i) {
    y = std::clamp(y + 2.5 * noise(rng), 2.0, 148.0);
    const scene::Point q{2 + 296.0 * i / 20000, y};
    p.path.push_back(i == 0 ? PathCommand::move_to(q) : PathCommand::line_to(q));
  }
  p.stroke = scene::StrokeStyle{Color{31, 119, 180, 255}, 0.75, std::nullopt,
                                scene::CapStyle::Round, scene::JoinStyle::Round};
  s.nodes.push_back(Node{std::move(p)});
  for (double scale : {1.0, 1.3}) {
    auto single = render_pixmap(s, scale, false, Banding::Single);
    auto banded = render_pixmap(s, scale, false, Banding::Forced);
    ASSERT_TRUE(single && banded);
    EXPECT_TRUE(single->data == banded->data) << "scale " << scale;
  }
}

TEST(Banding, ParallelPolylineOutlineEqualsSerialStroker) {
  // Long solid polylines have their outline made in parallel chunks from the
  // stroker's own caps and joins; it must equal the serial stroker's outline
  // command for command and bit for bit: subpaths of every short length, lone
  // move-tos, exact and near repeats (which the stroker filters), reversals,
  // coordinates beyond the clamp, every cap and join, negative widths.
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> unit(0, 1);
  std::normal_distribution<double> step(0, 1);
  const scene::CapStyle caps[] = {scene::CapStyle::Butt, scene::CapStyle::Round,
                                  scene::CapStyle::Square};
  const scene::JoinStyle joins[] = {scene::JoinStyle::Miter, scene::JoinStyle::Round,
                                    scene::JoinStyle::Bevel};
  int compared = 0;
  for (int trial = 0; trial < 60; ++trial) {
    const int n =
        trial < 40 ? 1 + static_cast<int>(rng() % 40) : 3000 + static_cast<int>(rng() % 9000);
    const double size = std::pow(10.0, unit(rng) * 3 - 1);
    scene::Path path;
    double x = 100, y = 100;
    for (int i = 0; i < n; ++i) {
      const double r = unit(rng);
      if (r < 0.05) {
        // exact repeat
      } else if (r < 0.08) {
        x += 1e-15;  // closer than the stroker's coincidence epsilon
      } else if (r < 0.11) {
        x -= 3 * size;  // sharp reversal
      } else {
        x += std::fabs(step(rng)) * size;
        y += step(rng) * size;
      }
      if (trial % 10 == 3 && unit(rng) < 0.01) y = (rng() % 2 ? 1 : -1) * 1e12;
      const bool start = i == 0 || unit(rng) < (trial % 3 == 0 ? 0.2 : 0.005);
      path.push_back(start ? PathCommand::move_to({x, y}) : PathCommand::line_to({x, y}));
    }
    // An open subpath that returns exactly to its start (not a closed one).
    if (trial % 5 == 2) {
      auto it = std::find_if(path.rbegin(), path.rend(), [](const PathCommand& c) {
        return c.kind == scene::CommandKind::MoveTo;
      });
      path.push_back(PathCommand::line_to(it->p));
    }
    auto raster_path = to_raster_path(path);
    if (!raster_path) continue;
    scene::StrokeStyle style{Color{0, 0, 0, 255},
                             (trial % 7 == 6 ? -1.0 : 1.0) * (0.3 + unit(rng) * 6), std::nullopt,
                             caps[trial % 3], joins[(trial / 3) % 3]};
    const RasterStroke stroke = to_raster_stroke(style);
    const double sc = 0.5 + unit(rng) * 3;
    const Transform t{sc, trial % 4 == 1 ? 0.3 : 0.0, 0, sc * 0.8, 13.25, -7.5};
    auto fast = make_stroke_outline(*raster_path, stroke, t, true);
    auto serial = make_stroke_outline(*raster_path, stroke, t, false);
    ASSERT_EQ(fast.has_value(), serial.has_value()) << "trial " << trial;
    if (!fast) continue;
    ASSERT_EQ(fast->cmds, serial->cmds) << "trial " << trial;
    ASSERT_EQ(fast->xy.size(), serial->xy.size());
    if (!fast->xy.empty())
      ASSERT_EQ(std::memcmp(fast->xy.data(), serial->xy.data(), fast->xy.size() * sizeof(double)),
                0)
          << "trial " << trial;
    EXPECT_EQ(fast->y_lo, serial->y_lo);
    EXPECT_EQ(fast->chunk_hi, serial->chunk_hi);
    ++compared;
  }
  EXPECT_GE(compared, 55);
}

// ---- marker stamping ------------------------------------------------------------------

struct Canvas {
  std::uint32_t w, h;
  std::vector<std::uint8_t> px;
  Canvas(std::uint32_t w_, std::uint32_t h_) : w(w_), h(h_), px(std::size_t{w_} * h_ * 4, 0) {}
  Target target() { return Target{px.data(), w, h}; }
  int alpha(std::uint32_t x, std::uint32_t y) const { return px[(std::size_t{y} * w + x) * 4 + 3]; }
};

scene::MarkersNode markers_at(std::size_t n, double x, double y, double r = 3) {
  scene::MarkersNode m;
  m.marker = circle_marker(r);
  m.fill = Color{0, 0, 0, 255};
  for (std::size_t i = 0; i < n; ++i)
    m.positions.push_back({x, y});
  return m;
}

std::vector<std::uint8_t> draw_markers(const scene::MarkersNode& m, std::uint32_t w = 24,
                                       std::uint32_t h = 20, const std::uint8_t* mask = nullptr) {
  Canvas c(w, h);
  render_markers(c.target(), m, Transform{1, 0, 0, 1, 0, 0}, mask, nullptr);
  return c.px;
}

TEST(Stamping, SixtyFourMarkersStampSixtyThreeDrawExactly) {
  // 10.0 and 10.06 share phase 0: stamped they land on identical pixels, drawn
  // exactly they do not.
  EXPECT_EQ(draw_markers(markers_at(64, 10.0, 10.0)), draw_markers(markers_at(64, 10.06, 10.0)));
  EXPECT_NE(draw_markers(markers_at(63, 10.0, 10.0)), draw_markers(markers_at(63, 10.06, 10.0)));
}

TEST(Stamping, PhaseChoice) {
  const auto at = [](double x, double y) { return draw_markers(markers_at(64, x, y)); };
  // 0.07 * 8 = 0.56 rounds to phase 1, the tile of x = 10.125.
  EXPECT_NE(at(10.07, 10.0), at(10.0, 10.0));
  EXPECT_EQ(at(10.07, 10.0), at(10.125, 10.0));
  // 0.95 * 8 = 7.6 rounds to 8 = phase 0, placed one pixel right.
  EXPECT_EQ(at(10.95, 10.0), at(11.0, 10.0));
  // The same rules on y.
  EXPECT_EQ(at(10.0, 9.97), at(10.0, 10.0));
  EXPECT_EQ(at(10.0, 9.93), at(10.0, 9.875));
}

TEST(Stamping, StampedMatchesExactUpToQuantisation) {
  scene::MarkersNode m = markers_at(0, 0, 0);
  m.stroke = scene::StrokeStyle{Color{0, 0, 255, 255}, 1.0, std::nullopt};
  for (int i = 0; i < 64; ++i)
    m.positions.push_back({6.0 + (i % 8) * 10 + 0.25, 6.0 + (i / 8) * 10 + 0.5});
  scene::MarkersNode half = m;
  half.positions.resize(32);
  scene::MarkersNode rest = m;
  rest.positions.erase(rest.positions.begin(), rest.positions.begin() + 32);
  Canvas stamped(90, 90), exact(90, 90);
  const Transform id{1, 0, 0, 1, 0, 0};
  render_markers(stamped.target(), m, id, nullptr, nullptr);
  render_markers(exact.target(), half, id, nullptr, nullptr);
  render_markers(exact.target(), rest, id, nullptr, nullptr);
  // Phases 2/8 and 4/8 are exact positions, so only rounding differs.
  int worst = 0;
  for (std::size_t i = 0; i < stamped.px.size(); ++i)
    worst = std::max(worst, std::abs(stamped.px[i] - exact.px[i]));
  EXPECT_LE(worst, 2);
}

TEST(Stamping, OversizedMarkerIsDrawnExactly) {
  // A 100 px wide marker does not fit a 96 px tile: 64 copies are drawn exactly,
  // so a 0.06 px shift changes the pixels.
  const auto big = [](double x) {
    scene::MarkersNode m = markers_at(64, x, 60, 50);
    return draw_markers(m, 120, 120);
  };
  EXPECT_NE(big(60.0), big(60.06));
}

TEST(Stamping, TilesAreClippedAtTargetEdges) {
  // Markers straddling every edge and far outside; a guard band around a view
  // into a larger buffer must stay untouched.
  scene::MarkersNode m = markers_at(0, 0, 0, 4);
  for (double x : {-3.0, 0.5, 19.5, 23.0, -1e9, 1e9})
    for (double y : {-2.0, 9.5, 19.0, 1e12})
      m.positions.push_back({x, y});
  while (m.positions.size() < 64)
    m.positions.push_back({10, 10});
  ASSERT_TRUE(build_stamp_tiles(m, Transform{1, 0, 0, 1, 0, 0}).has_value());
  std::vector<std::uint8_t> buf(std::size_t{20} * 40 * 4, 77);
  Target band{buf.data() + std::size_t{20} * 10 * 4, 20, 20};  // rows 10..29 only
  std::fill(band.data, band.data + std::size_t{20} * 20 * 4, 0);
  render_markers(band, m, Transform{1, 0, 0, 1, 0, 0}, nullptr, nullptr);
  for (std::size_t i = 0; i < std::size_t{20} * 10 * 4; ++i)
    ASSERT_EQ(buf[i], 77);
  for (std::size_t i = std::size_t{20} * 30 * 4; i < buf.size(); ++i)
    ASSERT_EQ(buf[i], 77);
  EXPECT_EQ(band.data[(std::size_t{10} * 20 + 0) * 4 + 3], 255);   // the marker at (0.5, 9.5)
  EXPECT_EQ(band.data[(std::size_t{10} * 20 + 19) * 4 + 3], 255);  // and at (19.5, 9.5)
}

TEST(Stamping, NonFinitePositionsDrawNothing) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  for (std::size_t n : {std::size_t{1}, std::size_t{64}}) {
    scene::MarkersNode m = markers_at(0, 0, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const double bad[4][2] = {{nan, 5}, {5, nan}, {inf, 5}, {-inf, -inf}};
      m.positions.push_back({bad[i % 4][0], bad[i % 4][1]});
    }
    EXPECT_EQ(draw_markers(m), std::vector<std::uint8_t>(24 * 20 * 4, 0)) << n;
  }
}

TEST(Stamping, PerMarkerColorsTintFillsAndKeepStrokeUntinted) {
  scene::MarkersNode m;
  m.marker = rect_path(-4, -4, 8, 8);
  m.stroke = scene::StrokeStyle{Color{0, 0, 0, 255}, 2.0, std::nullopt};
  m.colors.emplace();
  for (int i = 0; i < 64; ++i) {
    m.positions.push_back({10.0 + 20 * (i % 8), 10.0 + 20 * (i / 8)});
    m.colors->push_back(i % 2 ? Color{0, 0, 255, 255} : Color{255, 0, 0, 255});
  }
  ASSERT_EQ(build_stamp_tiles(m, Transform{1, 0, 0, 1, 0, 0})->stroke.size(), 64u);
  Canvas c(170, 170);
  render_markers(c.target(), m, Transform{1, 0, 0, 1, 0, 0}, nullptr, nullptr);
  auto px = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &c.px[(std::size_t{y} * 170 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(10, 10), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(px(30, 10), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(px(6, 10), (std::vector<int>{0, 0, 0, 255}));  // the edge, on x = 6
  EXPECT_EQ(px(26, 10), (std::vector<int>{0, 0, 0, 255}));
}

TEST(Stamping, MaskCutsStampedMarkersLikeExactOnes) {
  Canvas mask_canvas(24, 20);
  std::vector<std::uint8_t> mask(24 * 20, 0);
  for (std::uint32_t y = 0; y < 20; ++y)
    for (std::uint32_t x = 0; x < 11; ++x)
      mask[y * 24 + x] = x == 10 ? 128 : 255;
  const auto stamped = draw_markers(markers_at(64, 10.0, 10.0), 24, 20, mask.data());
  const auto exact = draw_markers(markers_at(1, 10.0, 10.0), 24, 20, mask.data());
  for (std::uint32_t y = 0; y < 20; ++y)
    for (std::uint32_t x = 11; x < 24; ++x)
      ASSERT_EQ(stamped[(y * 24 + x) * 4 + 3], 0);
  // 64 coincident copies saturate where one copy is partial; compare coverage
  // presence instead of value.
  for (std::size_t p = 0; p < mask.size(); ++p)
    EXPECT_EQ(stamped[p * 4 + 3] > 0, exact[p * 4 + 3] > 0) << p;
}

// ---- occlusion culling and band lists of stamped markers -------------------------------

// Restores automatic culling when a test ends, pass or fail.
struct CullingMode {
  explicit CullingMode(StampCulling m) { set_stamp_culling(m); }
  ~CullingMode() { set_stamp_culling(StampCulling::Auto); }
};

scene::Path triangle_marker(double r) {
  return {PathCommand::move_to({0, -r}), PathCommand::line_to({r, r}),
          PathCommand::line_to({-r, r}), PathCommand::close()};
}

Color random_color(std::mt19937& rng, int opaque_in) {
  auto byte = [&] { return static_cast<std::uint8_t>(rng() & 255); };
  return Color{byte(), byte(), byte(), rng() % opaque_in ? byte() : std::uint8_t{255}};
}

// A dense random markers node: piles of markers (so most are hidden), positions
// over the edges and far off the page, a few non-finite ones, fills and tints
// with and without alpha, with or without an edge, colors lists of every length.
scene::MarkersNode random_markers(std::mt19937& rng, double w, double h) {
  scene::MarkersNode m;
  const double r = 1.0 + (rng() % 60) / 10.0;
  switch (rng() % 3) {
    case 0: m.marker = circle_marker(r); break;
    case 1: m.marker = rect_path(-r, -r, 2 * r, 2 * r); break;
    default: m.marker = triangle_marker(r); break;
  }
  std::uniform_real_distribution<double> ux(-8, w + 8), uy(-8, h + 8);
  const std::size_t n = 64 + rng() % 3000;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned k = rng() % 200;
    if (k == 0)
      m.positions.push_back({std::nan(""), uy(rng)});
    else if (k == 1)
      m.positions.push_back({ux(rng), std::numeric_limits<double>::infinity()});
    else if (k == 2)
      m.positions.push_back({ux(rng) + 1e7, -3e9});
    else
      m.positions.push_back({ux(rng), uy(rng)});
  }
  if (rng() % 4) m.fill = random_color(rng, 4);
  if (rng() % 2) {
    m.stroke = scene::StrokeStyle{random_color(rng, 2), 0.5 + (rng() % 20) / 10.0, std::nullopt};
  }
  if (rng() % 3) {
    m.colors.emplace();
    const std::size_t nc = rng() % 3 ? n : rng() % n;  // sometimes shorter
    for (std::size_t i = 0; i < nc; ++i)
      m.colors->push_back(random_color(rng, 5));
  }
  m.even_odd = rng() % 2;
  return m;
}

TEST(StampCulling, RandomScenesMatchWithCullingOnAndOff) {
  // Whole renders, single-band and banded, with clip masks (rectangles, circles,
  // nested) and opacity layers: culling must not change a single byte.
  std::mt19937 rng(2024);
  for (int trial = 0; trial < 40; ++trial) {
    scene::Scene s;
    s.width = 40 + rng() % 260;
    s.height = 30 + rng() % 200;
    const double scale = trial % 3 ? 1.0 : 1.37;
    const int nodes = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < nodes; ++k) {
      scene::MarkersNode m = random_markers(rng, s.width, s.height);
      if (rng() % 2) {
        s.nodes.push_back(Node{std::move(m)});
        continue;
      }
      scene::Group g;
      if (rng() % 2) {
        g.clip = scene::ClipPath{
            rect_path(s.width * 0.1 + 0.3, s.height * 0.2 + 0.6, s.width * 0.7, s.height * 0.5),
            false};
      } else {
        g.clip = scene::ClipPath{circle_marker(s.height * 0.4), false};
        g.transform = {1, 0, 0, 1, s.width / 2 + 0.3, s.height / 2 - 0.2};
        for (Point& p : m.positions)
          p = {p.x - g.transform[4], p.y - g.transform[5]};
      }
      if (rng() % 3 == 0) g.opacity = 0.6f;
      g.children.push_back(Node{std::move(m)});
      s.nodes.push_back(Node{std::move(g)});
    }
    const bool transparent = rng() % 2;
    for (Banding banding : {Banding::Single, Banding::Forced}) {
      std::optional<base::Result<PixelBuffer>> on, off;
      {
        CullingMode mode(StampCulling::On);
        on.emplace(render_pixmap(s, scale, transparent, banding));
      }
      {
        CullingMode mode(StampCulling::Off);
        off.emplace(render_pixmap(s, scale, transparent, banding));
      }
      ASSERT_TRUE(*on && *off);
      ASSERT_TRUE((**on).data == (**off).data)
          << "trial " << trial << " banded " << (banding == Banding::Forced);
    }
  }
}

TEST(StampCulling, MarkersOverRandomTargetsAndMasks) {
  // Straight into targets that already hold pixels (some with channels above
  // alpha) through masks of mostly full, some partial and some zero coverage.
  std::mt19937 rng(77);
  for (int trial = 0; trial < 60; ++trial) {
    const std::uint32_t w = 20 + rng() % 100, h = 10 + rng() % 60;
    scene::MarkersNode m = random_markers(rng, w, h);
    Canvas on(w, h);
    for (auto& v : on.px)
      v = static_cast<std::uint8_t>(rng() & 255);
    Canvas off = on;
    std::vector<std::uint8_t> mask(std::size_t{w} * h);
    for (auto& v : mask) {
      const unsigned k = rng() % 10;
      v = k < 7 ? 255 : k < 9 ? static_cast<std::uint8_t>(rng() & 255) : 0;
    }
    const std::uint8_t* mp = trial % 2 ? mask.data() : nullptr;
    const Transform t{1, 0, 0, 1, 0.25 * (trial % 4), -0.5 * (trial % 3)};
    {
      CullingMode mode(StampCulling::On);
      render_markers(on.target(), m, t, mp, nullptr);
    }
    {
      CullingMode mode(StampCulling::Off);
      render_markers(off.target(), m, t, mp, nullptr);
    }
    ASSERT_EQ(on.px, off.px) << trial;
  }
}

TEST(StampCulling, BandListsGiveTheSameBandsAsTheWholeList) {
  // Each band stamped from its own list equals the band stamped from every
  // marker of the node, also far down a tall image where f32 rows are coarse
  // and positions sit right on band boundaries.
  std::mt19937 rng(5);
  constexpr std::uint32_t kRows = 32, kWidth = 200;
  for (std::uint32_t first_band : {0u, 93750u, 187500u}) {  // rows 0, 3e6, 6e6
    const double offset = static_cast<double>(first_band) * kRows;
    scene::MarkersNode m = random_markers(rng, kWidth, 5 * kRows);
    const std::size_t own_colors = m.colors ? m.colors->size() : 0;
    const bool full_colors = m.colors && own_colors == m.positions.size();
    for (int i = 0; i < 400; ++i)  // on and around band boundaries, all phases
      m.positions.push_back(
          {(i * 7) % kWidth + 0.1 * (i % 10), kRows * (i % 6) + (i % 5) * 0.0625 - 0.125});
    if (full_colors) m.colors->resize(m.positions.size(), Color{9, 8, 7, 255});
    for (Point& p : m.positions)
      p.y += offset;
    const std::uint32_t bands = first_band + 5;
    const Transform t{1, 0, 0, 1, 0, 0};
    auto tiles = build_stamp_tiles(m, t);
    ASSERT_TRUE(tiles.has_value());
    assign_stamp_bands(*tiles, m, t, kRows, bands);
    RenderCache cache;
    cache.band_rows = kRows;
    cache.band_count = bands;
    cache.stamps[&m] = std::move(*tiles);
    std::size_t inked = 0;
    for (std::uint32_t b = first_band; b < bands; ++b) {
      Canvas listed(kWidth, kRows), whole(kWidth, kRows);
      // T maps to the image's rows; the band target holds rows b * kRows on.
      const Target lt{listed.px.data(), kWidth, kRows, b * kRows, kRows, kRows * bands};
      const Target wt{whole.px.data(), kWidth, kRows, b * kRows, kRows, kRows * bands};
      render_markers(lt, m, t, nullptr, &cache);
      render_markers(wt, m, t, nullptr, nullptr);
      ASSERT_EQ(listed.px, whole.px) << "band " << b;
      for (std::size_t i = 3; i < whole.px.size(); i += 4)
        inked += whole.px[i] != 0;
    }
    EXPECT_GT(inked, 1000u);  // the bands really hold markers
  }
}

TEST(StampAxis, MatchesThePlainRule) {
  // The placement rule written out with floor and round in double.
  const auto plain = [](float v, float origin, std::int32_t& at, std::int32_t& phase) {
    if (std::isnan(v)) return false;
    const auto round_half_away = [](double x) {
      return std::copysign(std::floor(std::fabs(x) + 0.5), x);
    };
    const auto sat = [](double x) -> std::int32_t {
      if (std::isnan(x)) return 0;
      return static_cast<std::int32_t>(std::clamp(x, -2147483648.0, 2147483647.0));
    };
    const float frac = v - std::floor(v);
    const double f = round_half_away(static_cast<double>(frac * 8.0f));
    phase = f >= 0 && f <= 8 ? static_cast<std::int32_t>(f) % 8 : 0;
    at = sat(round_half_away(v - origin - static_cast<float>(phase) * 0.125f));
    return true;
  };
  std::vector<float> values = {0.0f,
                               -0.0f,
                               0.5f,
                               -0.5f,
                               0.0625f,
                               -0.0625f,
                               0.9375f,
                               10.95f,
                               10.07f,
                               1e-30f,
                               -1e-30f,
                               4194303.9f,
                               4194304.0f,
                               -4194304.5f,
                               8388607.5f,
                               3e9f,
                               -3e9f,
                               1e30f,
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(),
                               std::nextafter(0.5f, 0.0f),
                               std::nextafter(0.0625f, 1.0f)};
  std::mt19937 rng(8);
  for (int i = 0; i < 200000; ++i) {
    const int e = static_cast<int>(rng() % 26) - 3;  // magnitudes 2^-3 .. 2^22
    const float v = std::ldexp(static_cast<float>(rng() % (1u << 24)) / (1u << 24), e) *
                    (rng() % 2 ? 1.0f : -1.0f);
    values.push_back(v);
    values.push_back(std::nextafter(std::round(v * 16) / 16, v));  // near sixteenths
  }
  for (float v : values)
    for (float origin : {0.0f, 3.0f, 12.0f, 97.0f}) {
      std::int32_t at = 1, phase = 1, want_at = 2, want_phase = 2;
      const bool ok = stamp_axis(v, origin, at, phase);
      ASSERT_EQ(ok, plain(v, origin, want_at, want_phase)) << v;
      if (!ok) continue;
      ASSERT_EQ(phase, want_phase) << v << " " << origin;
      ASSERT_EQ(at, want_at) << v << " " << origin;
    }
  std::int32_t at, phase;
  EXPECT_FALSE(stamp_axis(std::numeric_limits<float>::quiet_NaN(), 0.0f, at, phase));
}

// The blit's per-channel arithmetic, written out plainly.
void reference_blit(std::uint8_t* target, int tw, int th, const PixelBuffer& tile, int x, int y,
                    const std::uint8_t* mask, const Color* tint) {
  auto d255 = [](std::uint32_t v) { return (v + 127) / 255; };
  for (int row = 0; row < static_cast<int>(tile.height); ++row)
    for (int col = 0; col < static_cast<int>(tile.width); ++col) {
      const int px = x + col, py = y + row;
      if (px < 0 || py < 0 || px >= tw || py >= th) continue;
      const std::uint8_t* s = &tile.data[(std::size_t(row) * tile.width + col) * 4];
      std::uint8_t* d = target + (std::size_t(py) * tw + px) * 4;
      const std::uint32_t cov = mask ? mask[std::size_t(py) * tw + px] : 255;
      if (s[3] == 0 || cov == 0) continue;
      std::uint32_t c[4] = {s[0], s[1], s[2], s[3]};
      if (tint) {
        if (s[3] * tint->a < 128) continue;
        const std::uint32_t A = d255(s[3] * tint->a);
        c[0] = d255(A * tint->r);
        c[1] = d255(A * tint->g);
        c[2] = d255(A * tint->b);
        c[3] = A;
      }
      for (auto& v : c)
        v = d255(v * cov);
      const std::uint32_t k = 255 - c[3];
      const std::uint32_t na = std::min<std::uint32_t>(255, c[3] + d255(d[3] * k));
      for (int i = 0; i < 3; ++i)
        d[i] = static_cast<std::uint8_t>(std::min(na, c[i] + d255(d[i] * k)));
      d[3] = static_cast<std::uint8_t>(na);
    }
}

TEST(BlitTile, MatchesPlainArithmeticWithAndWithoutRowSpans) {
  // Random tiles with empty margins, targets (some channels above alpha, which
  // the cap at the new alpha must handle), masks, tints and clipped offsets.
  std::mt19937 rng(11);
  auto byte = [&] { return static_cast<std::uint8_t>(rng() & 255); };
  for (int trial = 0; trial < 300; ++trial) {
    PixelBuffer tile;
    tile.width = 1 + rng() % 9;
    tile.height = 1 + rng() % 9;
    tile.data.assign(std::size_t(tile.width) * tile.height * 4, 0);
    for (std::uint32_t r = 0; r < tile.height; ++r)
      for (std::uint32_t c = 0; c < tile.width; ++c) {
        if (rng() % 3 == 0 || c == 0 || r + 1 == tile.height) continue;  // margins
        std::uint8_t* p = &tile.data[(std::size_t(r) * tile.width + c) * 4];
        p[3] = rng() % 4 == 0 ? 255 : byte();
        for (int i = 0; i < 3; ++i)
          p[i] = static_cast<std::uint8_t>(p[3] ? rng() % (p[3] + 1) : 0);
      }
    // row spans as the stamp tiles carry them
    std::vector<std::uint8_t> spans(tile.height * 2, 0);
    for (std::uint32_t r = 0; r < tile.height; ++r) {
      int first = -1, end = 0;
      for (std::uint32_t c = 0; c < tile.width; ++c)
        if (tile.data[(std::size_t(r) * tile.width + c) * 4 + 3]) {
          if (first < 0) first = static_cast<int>(c);
          end = static_cast<int>(c) + 1;
        }
      if (first >= 0) {
        spans[r * 2] = static_cast<std::uint8_t>(first);
        spans[r * 2 + 1] = static_cast<std::uint8_t>(end);
      }
    }
    const int tw = 7, th = 6;
    std::vector<std::uint8_t> target(tw * th * 4), mask(tw * th);
    for (auto& v : target)
      v = byte();
    for (auto& v : mask)
      v = rng() % 3 == 0 ? 255 : byte();
    const Color tint{byte(), byte(), byte(),
                     static_cast<std::uint8_t>(rng() % 3 ? 255 : rng() & 255)};
    const int x = static_cast<int>(rng() % 14) - 5, y = static_cast<int>(rng() % 12) - 5;
    const std::uint8_t* m = trial % 2 ? mask.data() : nullptr;
    const Color* t = trial % 3 ? &tint : nullptr;
    auto want = target, plain = target, spanned = target;
    reference_blit(want.data(), tw, th, tile, x, y, m, t);
    blit_tile(plain.data(), tw, th, tile, x, y, m, t);
    blit_tile(spanned.data(), tw, th, tile, x, y, m, t, spans.data());
    ASSERT_EQ(plain, want) << trial;
    ASSERT_EQ(spanned, want) << trial;
  }
}

class WideRows : public ::testing::TestWithParam<base::SimdLevel> {};

TEST_P(WideRows, MatchPlainArithmetic) {
  // Rows long enough for the eight- and four-pixel blends and their tails,
  // with spans that end short of the clipped row (the blends run on over their
  // zero-alpha columns), tiles of white coverage as colored stamps have, opaque
  // and translucent tints, masks with zeros, and targets whose channels exceed
  // their alpha. Narrow is the SSE2 path every CPU takes without AVX2.
  const base::ScopedSimdLevel cap(GetParam());
  std::mt19937 rng(21);
  auto byte = [&] { return static_cast<std::uint8_t>(rng() & 255); };
  for (int trial = 0; trial < 400; ++trial) {
    PixelBuffer tile;
    tile.width = 4 + rng() % 40;
    tile.height = 1 + rng() % 6;
    tile.data.assign(std::size_t(tile.width) * tile.height * 4, 0);
    std::vector<std::uint8_t> spans(tile.height * 2, 0);
    const bool white = trial % 2;
    for (std::uint32_t r = 0; r < tile.height; ++r) {
      const std::uint32_t b = rng() % tile.width, e = b + rng() % (tile.width - b + 1);
      if (e > b) {
        spans[r * 2] = static_cast<std::uint8_t>(b);
        spans[r * 2 + 1] = static_cast<std::uint8_t>(e);
      }
      for (std::uint32_t c = b; c < e; ++c) {
        std::uint8_t* p = &tile.data[(std::size_t(r) * tile.width + c) * 4];
        p[3] = c == b || c + 1 == e ? static_cast<std::uint8_t>(1 + rng() % 255)
               : rng() % 3          ? 255
                                    : byte();
        for (int i = 0; i < 3; ++i)
          p[i] = white ? p[3] : static_cast<std::uint8_t>(rng() % (p[3] + 1));
      }
    }
    const int tw = 30, th = 8;
    std::vector<std::uint8_t> target(tw * th * 4), mask(tw * th);
    for (auto& v : target)
      v = byte();
    for (auto& v : mask)
      v = rng() % 4 == 0 ? 0 : rng() % 2 ? 255 : byte();
    const Color tint{byte(), byte(), byte(), static_cast<std::uint8_t>(rng() % 2 ? 255 : byte())};
    const int x = static_cast<int>(rng() % 40) - 10, y = static_cast<int>(rng() % 10) - 2;
    const std::uint8_t* m = trial % 3 == 0 ? mask.data() : nullptr;
    const Color* t = trial % 4 ? &tint : nullptr;
    auto want = target, got = target;
    reference_blit(want.data(), tw, th, tile, x, y, m, t);
    blit_tile(got.data(), tw, th, tile, x, y, m, t, spans.data());
    ASSERT_EQ(got, want) << trial;
  }
}

INSTANTIATE_TEST_SUITE_P(BlitTile, WideRows,
                         ::testing::Values(base::SimdLevel::Avx2, base::SimdLevel::Sse2));

TEST(BlitTile, IntegerArithmetic) {
  PixelBuffer tile;
  tile.width = 2;
  tile.height = 1;
  tile.data = {100, 50, 0, 200, 10, 20, 30, 255};
  struct Case {
    const std::uint8_t* mask;
    const Color* tint;
    std::vector<std::uint8_t> want;
  };
  const std::uint8_t half[2] = {128, 255};
  const Color tint{255, 128, 0, 128};
  const Color faint{255, 255, 255, 0};
  const Case cases[] = {
      // untinted, unmasked: pixel 0 source-over (k = 55), pixel 1 plain copy
      {nullptr,
       nullptr,
       {100 + (40 * 55 + 127) / 255, 50 + (40 * 55 + 127) / 255, 0 + (40 * 55 + 127) / 255,
        std::min(255, 200 + (40 * 55 + 127) / 255), 10, 20, 30, 255}},
      // mask 128 on pixel 0: source scaled to (50, 25, 0, 100), k = 155
      {half,
       nullptr,
       {50 + (40 * 155 + 127) / 255, 25 + (40 * 155 + 127) / 255, (40 * 155 + 127) / 255,
        100 + (40 * 155 + 127) / 255, 10, 20, 30, 255}},
      // tint: A = (200*128 + 127) / 255 = 100, (100*255+127)/255 = 100, ...
      {nullptr,
       &tint,
       {100 + (40 * 155 + 127) / 255, 50 + (40 * 155 + 127) / 255, (40 * 155 + 127) / 255,
        100 + (40 * 155 + 127) / 255, 128 + (40 * 127 + 127) / 255, 64 + (40 * 127 + 127) / 255,
        (40 * 127 + 127) / 255, 128 + (40 * 127 + 127) / 255}},
      // a tint with alpha 0 leaves A < 128: nothing is drawn
      {nullptr, &faint, {40, 40, 40, 40, 40, 40, 40, 40}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> target(8, 40);
    blit_tile(target.data(), 2, 1, tile, 0, 0, c.mask, c.tint);
    EXPECT_EQ(target, c.want);
  }
  // fully outside or partly outside: only the overlapping column is written
  std::vector<std::uint8_t> target(8, 40);
  blit_tile(target.data(), 2, 1, tile, 5, 0, nullptr, nullptr);
  blit_tile(target.data(), 2, 1, tile, 0, -1, nullptr, nullptr);
  EXPECT_EQ(target, std::vector<std::uint8_t>(8, 40));
  blit_tile(target.data(), 2, 1, tile, -1, 0, nullptr, nullptr);
  EXPECT_EQ(target, (std::vector<std::uint8_t>{10, 20, 30, 255, 40, 40, 40, 40}));
}

}  // namespace
}  // namespace trelvik::raster
