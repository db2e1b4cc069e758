// Unit tests of the data-space drawing core: the exact node contents (path
// commands, stroke settings, positions, value planes) that Python cannot read
// back directly. Pixel-level behaviour is tested from Python through to_png.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "draw.h"

namespace trelvik::draw {
namespace {

using scene::CommandKind;
using scene::PathCommand;
using scene::Point;

// Quiet NaN, the non-finite input the tests use to break runs, drop points and leave colors out.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Scale factor 1, offset 0 and a default ScaleFn. AffineMapAndUnequalLengths shows the default
// scale passes values through unchanged, so device coordinates equal data values.
const AxisMap kIdentity{1.0, 0.0, {}};

// Builds an axis whose device coordinate is a * forward(v) + b, the formula reference_line spells
// out. Unknown scale names parse to Linear.
AxisMap scaled(const char* scale, double a = 1.0, double b = 0.0) {
  return AxisMap{a, b, ScaleFn::parse(scale)};
}

// Takes the run by value so the caller's points stay untouched, and gives simplify_run a fresh
// output vector. The threshold defaults to 0.1, as in the pinned cases.
std::vector<Point> simplified(std::vector<Point> run, double t = 0.1) {
  std::vector<Point> out;
  simplify_run(run, t, out);
  return out;
}

// Turns a path into one letter per command by indexing "MLQCZ" with the kind's underlying value,
// so two separate two-point runs read "MLML". This needs CommandKind's values to be 0..4 in that
// order.
std::string kinds(const scene::Path& path) {
  std::string s;
  for (const auto& c : path)
    s += "MLQCZ"[static_cast<int>(c.kind)];
  return s;
}

// ---- scales ---------------------------------------------------------------------

TEST(ScaleFnParse, NamesAndSymlogThresholds) {
  // The linthresh column is read only for Symlog rows.
  struct Case {
    const char* name;
    ScaleKind kind;
    double linthresh;
  };
  // Only exact lowercase names are recognised, and the text after "symlog:" must be a whole finite
  // positive number with no spaces. Anything else after the colon keeps the default threshold 1.0.
  // That covers negatives, zero, inf, nan, 1e999 overflowing to infinity, and a second colon. Any
  // other name, the empty one included, falls back to Linear.
  const Case cases[] = {
      {"linear", ScaleKind::Linear, 1.0},
      {"log", ScaleKind::Log, 1.0},
      {"logit", ScaleKind::Logit, 1.0},
      {"symlog", ScaleKind::Symlog, 1.0},
      {"symlog:0.5", ScaleKind::Symlog, 0.5},
      {"symlog:+2.5e1", ScaleKind::Symlog, 25.0},
      {"symlog:1e-310", ScaleKind::Symlog, 1e-310},  // subnormal counts as positive
      {"symlog:-2", ScaleKind::Symlog, 1.0},
      {"symlog:0", ScaleKind::Symlog, 1.0},
      {"symlog:inf", ScaleKind::Symlog, 1.0},
      {"symlog:nan", ScaleKind::Symlog, 1.0},
      {"symlog:", ScaleKind::Symlog, 1.0},
      {"symlog: 2", ScaleKind::Symlog, 1.0},
      {"symlog:2 ", ScaleKind::Symlog, 1.0},
      {"symlog:abc", ScaleKind::Symlog, 1.0},
      {"symlog:+-1", ScaleKind::Symlog, 1.0},
      {"symlog:1e999", ScaleKind::Symlog, 1.0},
      {"symlog:1:2", ScaleKind::Symlog, 1.0},
      {"Symlog", ScaleKind::Linear, 1.0},
      {"log10", ScaleKind::Linear, 1.0},
      {"LOG", ScaleKind::Linear, 1.0},
      {"symlogx:2", ScaleKind::Linear, 1.0},
      {"", ScaleKind::Linear, 1.0},
  };
  for (const auto& c : cases) {
    const ScaleFn s = ScaleFn::parse(c.name);
    EXPECT_EQ(s.kind, c.kind) << c.name;
    if (c.kind == ScaleKind::Symlog) {
      EXPECT_EQ(s.linthresh, c.linthresh) << c.name;
    }
  }
}

// The pinned symlog numbers fit |v| * kSymlogLinScale inside the threshold and t *
// (kSymlogLinScale + log10(|v| / t)) beyond it, with the sign kept. With t = 1: 10 gives
// kSymlogLinScale + 1 = 2.111..., and 0.5 gives half of 1.111..., which is 0.5555....
TEST(ScaleFnForward, ExactValuesAndDomains) {
  const ScaleFn symlog = ScaleFn::parse("symlog");
  EXPECT_EQ(symlog.forward(0.5), 0.5555555555555556);
  EXPECT_EQ(symlog.forward(10.0), 2.111111111111111);
  EXPECT_EQ(symlog.forward(-10.0), -2.111111111111111);
  EXPECT_EQ(symlog.forward(1.0), kSymlogLinScale);  // branches meet at |v| = t
  EXPECT_TRUE(std::isnan(symlog.forward(kNaN)));
  const ScaleFn sym2 = ScaleFn::parse("symlog:2");
  // With t = 2: 200 / 2 = 100, log10 gives 2, so the result is 2 * (2 + kSymlogLinScale).
  EXPECT_DOUBLE_EQ(sym2.forward(200.0), 2.0 * (2.0 + kSymlogLinScale));

  // Log is base 10. Zero and negatives have no logarithm and come back NaN instead of raising.
  const ScaleFn log = ScaleFn::parse("log");
  EXPECT_EQ(log.forward(1000.0), 3.0);
  EXPECT_TRUE(std::isnan(log.forward(0.0)));
  EXPECT_TRUE(std::isnan(log.forward(-1.0)));

  // Logit is log10(p / (1 - p)): 0.5 gives log10(1) = 0, 0.9 gives log10(9). The open ends 0 and 1
  // are NaN.
  const ScaleFn logit = ScaleFn::parse("logit");
  EXPECT_EQ(logit.forward(0.5), 0.0);
  EXPECT_DOUBLE_EQ(logit.forward(0.9), std::log10(9.0));
  EXPECT_TRUE(std::isnan(logit.forward(0.0)));
  EXPECT_TRUE(std::isnan(logit.forward(1.0)));

  // An unknown name parses to Linear, which returns the value unchanged, negatives included.
  EXPECT_EQ(ScaleFn::parse("bogus").forward(-7.25), -7.25);
}

// ---- simplification -------------------------------------------------------------

TEST(SimplifyRun, PinnedCases) {
  // Each row pairs a run with the exact points simplify_run keeps at threshold 0.1.
  struct Case {
    std::vector<Point> in, out;
  };
  const Case cases[] = {
      // small wiggles collapse; the last point is always kept
      {{{0, 0}, {1, 0.05}, {2, 0}, {3, 0.05}, {4, 0}}, {{0, 0}, {3, 0.05}, {4, 0}}},
      // doubling back along the direction without passing the anchor: the far
      // point is absorbed, the candidate being the latest point
      {{{0, 0}, {10, 0}, {5, 0}}, {{0, 0}, {5, 0}}},
      // returning exactly to the start: not repeated
      {{{0, 0}, {5, 0}, {0, 0}}, {{0, 0}}},
      // a real turn keeps the corner
      {{{0, 0}, {10, 0}, {10, 10}}, {{0, 0}, {10, 0}, {10, 10}}},
      // deviations on both sides add up (sqrt L + sqrt R > t)
      {{{0, 0}, {1, 0.06}, {2, -0.06}, {3, 0}}, {{0, 0}, {1, 0.06}, {2, -0.06}, {3, 0}}},
      // going behind the anchor emits the candidate
      {{{0, 0}, {5, 0}, {-5, 0}}, {{0, 0}, {5, 0}, {-5, 0}}},
      // points within t of the anchor are passed over
      {{{0, 0}, {0.05, 0}, {0.08, 0.01}, {3, 0}}, {{0, 0}, {3, 0}}},
      // a straight run collapses to its ends
      {{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}, {{0, 0}, {4, 4}}},
  };
  // The default threshold 0.1 applies to every row.
  for (const auto& c : cases)
    EXPECT_EQ(simplified(c.in), c.out);
}

TEST(SimplifyRun, ZigZagKeepsEveryPoint) {
  // y alternates 0, 1, 0, ... so every point is a turn of height 1, ten times the threshold, and
  // none can be dropped.
  std::vector<Point> run(1000);
  for (std::size_t i = 0; i < run.size(); ++i)
    run[i] = {double(i), double(i % 2)};
  std::vector<Point> out;
  simplify_run(run, 0.1, out);
  EXPECT_EQ(out, run);
}

// ---- lines ----------------------------------------------------------------------

scene::PathNode line(std::vector<double> xs, std::vector<double> ys, AxisMap x = kIdentity,
                     AxisMap y = kIdentity, bool simplify = true, double t = 0.1) {
  // A line with default stroke settings, identity axes and thinning on at threshold 0.1 unless the
  // caller overrides them.
  return line_xform(xs, ys, x, y, scene::StrokeStyle{}, simplify, t);
}

TEST(LineXform, NonFinitePointsBreakRuns) {
  // zero on a log axis breaks the line into two runs of two points
  auto node = line({1, 10, 0, 100, 1000}, {1, 2, 3, 4, 5}, scaled("log", 10.0, 5.0));
  // Worked through a = 10, b = 5 on log x: 1 goes to 10*0+5 = 5, 10 to 15, 0 to NaN (the break),
  // 100 to 25, 1000 to 35. y is untouched, so (0, 3) is simply missing.
  EXPECT_EQ(kinds(node.path), "MLML");
  EXPECT_EQ(node.path[0].p, (Point{5, 1}));
  EXPECT_EQ(node.path[1].p, (Point{15, 2}));
  EXPECT_EQ(node.path[2].p, (Point{25, 4}));
  EXPECT_EQ(node.path[3].p, (Point{35, 5}));

  // A lone finite point between NaNs still opens a run, giving a single MoveTo.
  EXPECT_EQ(kinds(line({kNaN, 1, kNaN}, {0, 2, 0}).path), "M");
  // An infinite y in the middle splits the line into two one-point runs.
  EXPECT_EQ(kinds(line({1, 2, 3}, {0, INFINITY, 0}).path), "MM");
  auto empty = line({kNaN, kNaN}, {1, 2});
  EXPECT_TRUE(empty.path.empty());
  // With no finite point the path is empty, yet the node still carries its stroke.
  EXPECT_TRUE(empty.stroke.has_value());
  EXPECT_TRUE(line({}, {}).path.empty());
}

TEST(LineXform, AffineMapAndUnequalLengths) {
  // Only two y values, so just two points are drawn. y is mapped as -2 * 5 + 100 = 90 and -2 * 6 +
  // 100 = 88.
  auto node = line({0, 1, 2, 3}, {5, 6}, kIdentity, AxisMap{-2.0, 100.0, {}});
  ASSERT_EQ(kinds(node.path), "ML");
  EXPECT_EQ(node.path[0].p, (Point{0, 90}));
  EXPECT_EQ(node.path[1].p, (Point{1, 88}));
}

TEST(LineXform, SimplificationSwitches) {
  const std::vector<double> xs{0, 1, 2, 3, 4}, ys{0, 0.05, 0, 0.05, 0};
  // The same wiggle as the first pinned case, thinned to 3 of 5 points.
  EXPECT_EQ(line(xs, ys).path.size(), 3u);
  EXPECT_EQ(line(xs, ys, kIdentity, kIdentity, false).path.size(), 5u);
  // A threshold of zero, a negative one or NaN all turn thinning off. In reference_line NaN fails
  // the t > 0 test just as the others do.
  EXPECT_EQ(line(xs, ys, kIdentity, kIdentity, true, 0.0).path.size(), 5u);
  EXPECT_EQ(line(xs, ys, kIdentity, kIdentity, true, -1.0).path.size(), 5u);
  EXPECT_EQ(line(xs, ys, kIdentity, kIdentity, true, kNaN).path.size(), 5u);
  // a two-point run is never touched, even when both points coincide
  EXPECT_EQ(line({1, 1}, {1, 1}).path.size(), 2u);
  // each run is simplified on its own
  EXPECT_EQ(kinds(line({0, 5, 0, kNaN, 0, 10, 5}, {0, 0, 0, 0, 1, 1, 1}).path), "MML");
}

// The plain two-pass definition: map every point, cut runs at non-finite
// points, simplify each whole run (k >= 3 with thinning on), write the kept
// points. line_xform streams instead; both must give the same commands.
scene::Path reference_line(const std::vector<double>& xs, const std::vector<double>& ys,
                           const AxisMap& x, const AxisMap& y, bool simplify, double t) {
  scene::Path path;
  std::vector<Point> run, kept;
  // Writes out the pending run as MoveTo followed by LineTos, thinning it only when thinning is
  // on, t > 0 and it holds at least 3 points. It is called at each non-finite point and once at
  // the end. An empty run writes nothing, so consecutive breaks add no commands.
  auto flush = [&] {
    const std::vector<Point>* pts = &run;
    if (simplify && t > 0 && run.size() >= 3) {
      simplify_run(run, t, kept);
      pts = &kept;
    }
    for (std::size_t i = 0; i < pts->size(); ++i)
      path.push_back(i == 0 ? PathCommand::move_to((*pts)[i]) : PathCommand::line_to((*pts)[i]));
    run.clear();
  };
  // Points beyond the shorter input are ignored, matching line_xform.
  for (std::size_t i = 0; i < std::min(xs.size(), ys.size()); ++i) {
    // A point is dropped if either coordinate maps to a non-finite value, whether from the input
    // or from the scale (log of zero).
    const Point p{x.a * x.scale.forward(xs[i]) + x.b, y.a * y.scale.forward(ys[i]) + y.b};
    if (std::isfinite(p.x) && std::isfinite(p.y))
      run.push_back(p);
    else
      flush();
  }
  flush();
  return path;
}

TEST(LineXform, StreamingWalkMatchesTwoPassDefinition) {
  // Random walks with steps around the threshold (so every branch of the walk
  // is taken), runs of every short length between NaN breaks, repeated points,
  // reversals, and huge coordinates whose products overflow.
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> step(0.0, 1.0);
  int compared = 0;
  for (int trial = 0; trial < 400; ++trial) {
    // The first 300 trials use up to 40 points, so short runs between breaks are common. The last
    // 100 use up to 3000.
    const std::size_t n = 1 + rng() % (trial < 300 ? 40 : 3000);
    // The step size ranges from 10^-2 to 10^2, so steps fall well below, near and well above the
    // thresholds of 0.1 to 0.3.
    const double scale = std::pow(10.0, unit(rng) * 4 - 2);  // step size vs threshold
    // One trial in four has no breaks. The rest make up to 40% of the points non-finite.
    const double nan_rate = trial % 4 == 0 ? 0.0 : unit(rng) * 0.4;
    std::vector<double> xs(n), ys(n);
    double px = 0, py = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double r = unit(rng);
      // About 10% of points repeat the previous one exactly, 5% mirror x to behind the origin, and
      // the rest take a random step.
      if (r < 0.1) {
        // repeat the previous point exactly
      } else if (r < 0.15) {
        px = -px;  // jump behind
      } else {
        // On every third trial x mostly steps backward (the -0.2 factor), so the walk doubles back
        // along its direction often.
        px +=
            std::fabs(step(rng)) * scale * (trial % 3 == 0 ? -0.2 : 1.0) + step(rng) * scale * 0.3;
        py += step(rng) * scale;
      }
      xs[i] = px;
      ys[i] = py;
      // One coordinate, chosen at random, is set to NaN two times in three and to infinity
      // otherwise.
      if (unit(rng) < nan_rate) (rng() % 2 ? xs[i] : ys[i]) = rng() % 3 ? kNaN : INFINITY;
      // Trials 7, 57, 107, ... put x at plus or minus 1e300 on about a fifth of their points.
      if (trial % 50 == 7 && unit(rng) < 0.2) xs[i] = (rng() % 2 ? 1 : -1) * 1e300;
    }
    // The checks run in order: every 7th trial uses t = 0 (thinning off), else every 11th uses
    // infinity, else 0.1, 0.2 or 0.3. Trial 77 therefore gets 0.
    const double t = trial % 7 == 0 ? 0.0 : (trial % 11 == 0 ? INFINITY : 0.1 * (1 + rng() % 3));
    const bool simplify = trial % 13 != 5;
    // Every fifth trial uses log x, so the walk's negative and zero x values also break runs.
    const char* xscale = trial % 5 == 1 ? "log" : "linear";
    // y is flipped and offset (-1.5 and 3) as a device y axis would be. x gets a random factor in
    // [1, 2) and offset in [0, 1).
    const AxisMap x = scaled(xscale, 1 + unit(rng), unit(rng)), y = scaled("linear", -1.5, 3.0);
    const scene::PathNode node = line_xform(xs, ys, x, y, scene::StrokeStyle{}, simplify, t);
    const scene::Path want = reference_line(xs, ys, x, y, simplify, t);
    ASSERT_EQ(node.path, want) << "trial " << trial << " n " << n;
    ++compared;
  }
  // ASSERT_EQ returns from the test at the first mismatch, so this count shows all 400 trials were
  // compared.
  EXPECT_EQ(compared, 400);
}

TEST(LineXform, ThinnedShortPathIsTrimmed) {
  // Many short lines must not each keep a block sized for half their input.
  std::vector<double> xs(10000), ys(10000);
  for (std::size_t i = 0; i < xs.size(); ++i)
    xs[i] = ys[i] = static_cast<double>(i);
  const auto node = line(xs, ys);
  // 10000 points on one diagonal thin down to their two ends.
  ASSERT_EQ(node.path.size(), 2u);  // a straight run collapses to its ends
  // The capacity bound checks that the path's storage shrinks to what was kept, not to the size
  // reserved for the input.
  EXPECT_LE(node.path.capacity(), 4u);
}

TEST(LineXform, StrokeSettingNames) {
  // Only the exact lowercase names "square" and "round" are recognised. Any other cap name,
  // "Round" and "projecting" included, gives Butt.
  EXPECT_EQ(scene::parse_cap("square"), scene::CapStyle::Square);
  EXPECT_EQ(scene::parse_cap("round"), scene::CapStyle::Round);
  EXPECT_EQ(scene::parse_cap("Round"), scene::CapStyle::Butt);
  EXPECT_EQ(scene::parse_cap("projecting"), scene::CapStyle::Butt);
  // Joins work the same way: "miter" and "bevel" exactly, anything else is Round.
  EXPECT_EQ(scene::parse_join("miter"), scene::JoinStyle::Miter);
  EXPECT_EQ(scene::parse_join("bevel"), scene::JoinStyle::Bevel);
  EXPECT_EQ(scene::parse_join("Miter"), scene::JoinStyle::Round);
}

// ---- bands ----------------------------------------------------------------------

std::vector<Point> ring_points(const scene::PathNode& node) {
  // The ring's vertices in order. Close commands carry no point and are skipped.
  std::vector<Point> pts;
  for (const auto& c : node.path)
    if (c.kind != CommandKind::Close) pts.push_back(c.p);
  return pts;
}

TEST(BandXform, RingOrderAndSwap) {
  const scene::Color fill{1, 2, 3, 4};
  auto node = band_xform(std::vector<double>{0, 1}, std::vector<double>{10, 11},
                         std::vector<double>{20, 21}, kIdentity, kIdentity, fill, false);
  ASSERT_TRUE(node);
  EXPECT_EQ(kinds(node->path), "MLLLZ");
  // The ring runs forward along lo, then back along hi: (0,10), (1,11), then (1,21), (0,20). It is
  // filled with the nonzero rule and no stroke.
  EXPECT_EQ(ring_points(*node), (std::vector<Point>{{0, 10}, {1, 11}, {1, 21}, {0, 20}}));
  EXPECT_EQ(node->fill, fill);
  EXPECT_FALSE(node->stroke);
  EXPECT_FALSE(node->even_odd);

  // swapped: x from lo then hi reversed, y from seq; x_scale still on device x
  auto swapped = band_xform(std::vector<double>{0, 1}, std::vector<double>{10, 100},
                            std::vector<double>{1000, 10000}, scaled("log"), kIdentity, fill, true);
  ASSERT_TRUE(swapped);
  // Swapped, lo and hi become device x through the log scale: 10 goes to 1, 100 to 2, 10000 to 4
  // and 1000 to 3. seq becomes y, giving (1,0), (2,1), (4,1), (3,0).
  EXPECT_EQ(ring_points(*swapped), (std::vector<Point>{{1, 0}, {2, 1}, {4, 1}, {3, 0}}));
}

TEST(BandXform, TooFewRingPoints) {
  const scene::Color fill{};
  const std::vector<double> one{1};
  // A single point on each edge makes a ring of two points, too few for an area, so there is no
  // node.
  EXPECT_FALSE(band_xform(one, one, one, kIdentity, kIdentity, fill, false));
  const std::vector<double> nan2{kNaN, kNaN}, nan3{kNaN, kNaN, kNaN};
  // With every hi value NaN only the two lo points remain, still too few. Three lo points in the
  // next call make a triangle.
  EXPECT_FALSE(band_xform(std::vector<double>{0, 1}, std::vector<double>{0, 1}, nan2, kIdentity,
                          kIdentity, fill, false));
  auto three = band_xform(std::vector<double>{0, 1, 2}, std::vector<double>{5, 6, 7}, nan3,
                          kIdentity, kIdentity, fill, false);
  ASSERT_TRUE(three);
  EXPECT_EQ(kinds(three->path), "MLLZ");
  // a skipped point does not split the ring; extra elements are ignored
  auto gap = band_xform(std::vector<double>{0, 1, 2, 3}, std::vector<double>{0, kNaN, 0},
                        std::vector<double>{1, 1, 1, 1, 1}, kIdentity, kIdentity, fill, false);
  ASSERT_TRUE(gap);
  EXPECT_EQ(ring_points(*gap), (std::vector<Point>{{0, 0}, {2, 0}, {2, 1}, {1, 1}, {0, 1}}));
}

// ---- markers --------------------------------------------------------------------

scene::Path marker(const char* name, double r) {
  // Marker outlines are appended around the origin, so an empty path shows one marker alone.
  scene::Path p;
  append_marker(p, name, r);
  return p;
}

TEST(AppendMarker, PolygonOutlines) {
  EXPECT_EQ(marker("s", 5.0),
            (scene::Path{PathCommand::move_to({-5, -5}), PathCommand::line_to({5, -5}),
                         PathCommand::line_to({5, 5}), PathCommand::line_to({-5, 5}),
                         PathCommand::close()}));
  // With y down, the triangle's apex is at -r. For r = 5 the base sits at y = 4 and half-width
  // 4.75, that is 0.8r and 0.95r. "v" is the same shape mirrored.
  EXPECT_EQ(marker("^", 5.0),
            (scene::Path{PathCommand::move_to({0, -5}), PathCommand::line_to({4.75, 4}),
                         PathCommand::line_to({-4.75, 4}), PathCommand::close()}));
  EXPECT_EQ(marker("v", 5.0),
            (scene::Path{PathCommand::move_to({0, 5}), PathCommand::line_to({-4.75, -4}),
                         PathCommand::line_to({4.75, -4}), PathCommand::close()}));
  // The diamond's height is r and its half-width 4, that is 0.8r.
  EXPECT_EQ(marker("D", 5.0),
            (scene::Path{PathCommand::move_to({0, -5}), PathCommand::line_to({4, 0}),
                         PathCommand::line_to({0, 5}), PathCommand::line_to({-4, 0}),
                         PathCommand::close()}));
  // "+" is two open strokes, horizontal first. Its fourth point (0, 5) ends the vertical one.
  EXPECT_EQ(kinds(marker("+", 5.0)), "MLML");
  EXPECT_EQ(marker("+", 5.0)[3].p, (Point{0, 5}));
  EXPECT_EQ(kinds(marker("x", 5.0)), "MLML");
  EXPECT_EQ(marker("x", 5.0)[3].p, (Point{5, -5}));
}

TEST(AppendMarker, CircleArcs) {
  // Any name outside the polygon and stroke set falls back to the circle: empty, doubled and
  // capitalised names alike.
  for (const char* name : {"o", ".", "*", "oo", "", "ss", "S"}) {
    const auto p = marker(name, 5.0);
    EXPECT_EQ(kinds(p), "MCCCCZ") << name;
    EXPECT_EQ(p[0].p, (Point{5, 0}));
    EXPECT_EQ(p[4].p, (Point{5, 0}));   // last arc ends exactly on the start
    EXPECT_NEAR(p[1].p.y, 5.0, 1e-12);  // y down: the first arc runs to the bottom
    // Each quarter circle is one cubic whose control points sit at 0.551915024494 * r along the
    // tangent.
    EXPECT_NEAR(p[1].c1.y, 5.0 * 0.551915024494, 1e-12);
  }
  EXPECT_EQ(kinds(marker("o", 10000.0)), "MCCCCCCCZ");  // ceil((1.1163 * 50000)^(1/6)) = 7
  // A NaN or infinite radius keeps the four-arc circle of 6 commands instead of taking its arc
  // count from the size.
  EXPECT_EQ(marker("o", kNaN).size(), 6u);
  EXPECT_EQ(marker("o", INFINITY).size(), 6u);
}

TEST(MarkersXform, PaintRules) {
  const std::vector<double> xs{1, 2}, ys{3, 4};
  const scene::Color red{255, 0, 0, 255}, blue{0, 0, 255, 255};

  // A stroke-only marker with no edge color is stroked in the face color. A width below 1 (0.5
  // here) becomes 1, with round cap and join and no dash.
  auto plus = markers_xform(xs, ys, kIdentity, kIdentity, "+", 10.0, red, std::nullopt, 0.5);
  EXPECT_FALSE(plus.fill);
  ASSERT_TRUE(plus.stroke);
  EXPECT_EQ(plus.stroke->color, red);
  EXPECT_EQ(plus.stroke->width, 1.0);
  EXPECT_EQ(plus.stroke->cap, scene::CapStyle::Round);
  EXPECT_EQ(plus.stroke->join, scene::JoinStyle::Round);
  EXPECT_FALSE(plus.stroke->dash);

  // With an edge color the stroke takes it, and width 3 is kept. A NaN width below falls back to
  // 1.
  auto cross = markers_xform(xs, ys, kIdentity, kIdentity, "x", 10.0, red, blue, 3.0);
  EXPECT_FALSE(cross.fill);
  EXPECT_EQ(cross.stroke->color, blue);
  EXPECT_EQ(cross.stroke->width, 3.0);
  auto nan_width = markers_xform(xs, ys, kIdentity, kIdentity, "x", 10.0, red, blue, kNaN);
  EXPECT_EQ(nan_width.stroke->width, 1.0);

  // Area markers are filled with the face color. With no edge color they get no stroke, and
  // uniform markers carry no per-point colors.
  auto dot = markers_xform(xs, ys, kIdentity, kIdentity, "o", 10.0, red, std::nullopt, 2.0);
  EXPECT_EQ(dot.fill, red);
  EXPECT_FALSE(dot.stroke);
  EXPECT_FALSE(dot.colors);
  auto edged = markers_xform(xs, ys, kIdentity, kIdentity, "s", 10.0, red, blue, 0.25);
  EXPECT_EQ(edged.fill, red);
  EXPECT_EQ(edged.stroke->width, 0.25);  // no minimum for area markers
  EXPECT_EQ(edged.positions, (std::vector<Point>{{1, 3}, {2, 4}}));
}

TEST(MarkersXform, ColoredDropsColorsWithPoints) {
  const std::vector<scene::Color> colors{{1, 1, 1, 255}, {2, 2, 2, 255}, {3, 3, 3, 255}};
  // x maps as 2x + 1, giving 1, 3 and 5. Log y gives 0, NaN and 2. The second point is dropped
  // along with its color.
  auto node =
      markers_xform_colored(std::vector<double>{0, 1, 2}, std::vector<double>{1, -1, 100}, colors,
                            AxisMap{2.0, 1.0, {}}, scaled("log"), "+", 4.0, std::nullopt, 1.0);
  EXPECT_EQ(node.positions, (std::vector<Point>{{1, 0}, {5, 2}}));
  ASSERT_TRUE(node.colors);
  EXPECT_EQ(*node.colors, (std::vector<scene::Color>{colors[0], colors[2]}));
  // The fill is colors[0], which is also the first kept point's color.
  EXPECT_EQ(node.fill, colors[0]);
  EXPECT_FALSE(node.stroke);  // no line-marker rule here

  // shortest of the three lengths; all dropped leaves empty lists and no fill
  auto none = markers_xform_colored(std::vector<double>{kNaN, 1}, std::vector<double>{1, 1},
                                    std::span(colors).first(1), kIdentity, kIdentity, "o", 4.0,
                                    scene::Color{9, 9, 9, 9}, 0.5);
  EXPECT_TRUE(none.positions.empty());
  ASSERT_TRUE(none.colors);
  EXPECT_TRUE(none.colors->empty());
  EXPECT_FALSE(none.fill);
  ASSERT_TRUE(none.stroke);
  EXPECT_EQ(none.stroke->width, 0.5);
}

// ---- colormapping ---------------------------------------------------------------

std::vector<std::uint8_t> ramp_lut() {
  // Entry k has red k and green 255 - k, so a pixel's red byte reads back its table index.
  std::vector<std::uint8_t> lut(kLutBytes);
  for (int k = 0; k < 256; ++k) {
    lut[4 * k] = static_cast<std::uint8_t>(k);
    lut[4 * k + 1] = static_cast<std::uint8_t>(255 - k);
    lut[4 * k + 2] = 7;
    lut[4 * k + 3] = 255;
  }
  return lut;
}

TEST(ColorMapper, IndexRounding) {
  // The index is position * 255, rounded half away from zero and clamped to 0..255. NaN gives 0.
  EXPECT_EQ(ColorMapper::index_of(0.0), 0);
  EXPECT_EQ(ColorMapper::index_of(0.5), 128);  // 127.5 rounds away from zero
  EXPECT_EQ(ColorMapper::index_of(1.0), 255);
  EXPECT_EQ(ColorMapper::index_of(kNaN), 0);
  // 0.5 / 255 * 255 = 0.5, which rounds up to 1.
  EXPECT_EQ(ColorMapper::index_of(1.0 / 255.0 * 0.5), 1);  // 0.5 -> 1
  EXPECT_EQ(ColorMapper::index_of(2.0), 255);              // capped
}

TEST(ColorMapper, SpansAndNorms) {
  const auto lut = ramp_lut();
  struct Case {
    const char* norm;
    double vmin, vmax, v;
    int index;  // -1: no color
  };
  // The rows pin these results: equal bounds (5, 5) and reversed bounds (1, 0) both send a value
  // half a unit above vmin to the middle entry 128. Log 1..100 maps 10 to 128. A value whose own
  // transform is not finite gets kNoColor: 0 or negative under log, NaN, infinity, 1 under logit.
  // The log row with vmin 0 gives index 0 instead.
  const Case cases[] = {
      {"linear", 0, 1, -3, 0},        {"linear", 0, 1, 7, 255},      {"linear", 5, 5, 5, 0},
      {"linear", 5, 5, 5.5, 128},     {"linear", 5, 5, 7, 255},      {"linear", 1, 0, 1.5, 128},
      {"log", 1, 100, 10, 128},       {"log", 1, 100, 0, -1},        {"log", 1, 100, -3, -1},
      {"log", 0, 100, 10, 0},         {"symlog", -10, 10, 0, 128},   {"linear", 0, 1, kNaN, -1},
      {"linear", 0, 1, INFINITY, -1}, {"logit", 0.1, 0.9, 0.5, 128}, {"logit", 0.1, 0.9, 1, -1},
  };
  for (const auto& c : cases) {
    const ColorMapper m(lut.data(), c.norm, c.vmin, c.vmax);
    const std::vector<double> v{c.v};
    std::uint16_t idx = 0;
    // Writes one 16-bit index per input value into the given buffer.
    map_indices(v, m, &idx);
    EXPECT_EQ(idx, c.index < 0 ? kNoColor : c.index) << c.norm << " " << c.v;
  }
  // log with vmin 0: lo is NaN, so t is NaN and the index 0
  const ColorMapper nan_lo(lut.data(), "log", 0.0, 100.0);
  // Here the NaN comes from the bounds, not the value, so the value still gets a color: entry 0 by
  // index_of's NaN rule. The span reads 1.0.
  EXPECT_TRUE(std::isnan(*nan_lo.position(10.0)));
  EXPECT_EQ(nan_lo.span(), 1.0);
}

// Dereferences the result, so callers ASSERT success first.
const scene::ImageData& image_of(const base::Result<scene::ImageNode>& node) { return node->image; }

TEST(ColormappedImage, OrientationAndField) {
  const auto lut = ramp_lut();
  // a b / c d with values mapping to distinct entries
  const std::vector<double> field{0.0, 1.0 / 3, 2.0 / 3, 1.0};
  struct Case {
    bool origin_upper, flip_x;
    std::vector<int> order;  // source index per output pixel
  };
  // For the row-major 2 x 2 field "a b / c d": origin upper keeps the rows, lower swaps them, and
  // flip_x mirrors each row. order lists which source value lands at each output pixel.
  const Case cases[] = {{true, false, {0, 1, 2, 3}},
                        {false, false, {2, 3, 0, 1}},
                        {true, true, {1, 0, 3, 2}},
                        {false, true, {3, 2, 1, 0}}};
  for (const auto& c : cases) {
    auto node = colormapped_image(field, 2, 2, 0.0, 1.0, lut, "linear", c.origin_upper, c.flip_x, 0,
                                  0, 10, 10);
    ASSERT_TRUE(node);
    const auto& img = image_of(node);
    ASSERT_TRUE(img.field);
    for (int p = 0; p < 4; ++p) {
      const double v = field[c.order[p]];
      // The value plane stores floats. For a linear 0..1 map the stored number equals the value
      // itself.
      EXPECT_EQ((*img.field->values)[p], static_cast<float>(v));
      EXPECT_EQ((*img.rgba)[4 * p], ColorMapper::index_of(v));
    }
    EXPECT_EQ(*img.field->lut, lut);
  }
}

TEST(ColormappedImage, TransparentGapsAndRect) {
  const auto lut = ramp_lut();
  const std::vector<double> field{kNaN, 0.5, -1.0, 2.0, 99};  // one extra value ignored
  // Log bounds with vmin 0, a 2 x 2 image placed at (10, 20) with size -4 by -6. Only the first 4
  // values are read.
  auto node = colormapped_image(field, 2, 2, 0.0, 1.0, lut, "log", true, false, 10, 20, -4, -6);
  ASSERT_TRUE(node);
  const auto& img = image_of(node);
  EXPECT_EQ(img.width, 2u);
  EXPECT_EQ(img.height, 2u);
  const auto& rgba = *img.rgba;
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(rgba[k], 0);  // NaN
  for (int k = 8; k < 12; ++k)
    EXPECT_EQ(rgba[k], 0);  // negative under log
  // The value plane holds NaN where the pixel got no color.
  EXPECT_TRUE(std::isnan((*img.field->values)[0]));
  EXPECT_TRUE(std::isnan((*img.field->values)[2]));
  EXPECT_EQ(rgba[15], 255);
  // log with vmin 0: finite values get entry 0 and a NaN position
  EXPECT_EQ(rgba[4], 0);
  EXPECT_EQ(rgba[7], 255);
  // The finite 0.5 is opaque at entry 0, yet its plane value is NaN, matching position() for these
  // bounds.
  EXPECT_TRUE(std::isnan((*img.field->values)[1]));
  // a negative size moves the rectangle, it does not mirror the pixels
  EXPECT_EQ(node->x0, 6);
  EXPECT_EQ(node->x1, 10);
  EXPECT_EQ(node->y0, 14);
  EXPECT_EQ(node->y1, 20);
}

// Values that stress the vector mapping: boundaries, half-way index points,
// non-finite values, extremes, signed zeros, plus uniform noise.
std::vector<double> awkward_values(std::size_t n, std::uint32_t seed) {
  std::vector<double> v;
  const double specials[] = {0.0,
                             -0.0,
                             1.0,
                             0.5,
                             0.5 / 255,
                             254.5 / 255,
                             127.5 / 255,
                             kNaN,
                             INFINITY,
                             -INFINITY,
                             1e308,
                             -1e308,
                             5e-324,
                             -1.0,
                             2.0,
                             std::nextafter(1.0, 2.0),
                             std::nextafter(0.0, -1.0)};
  // A xorshift generator seeded from seed, plus 1 so a zero seed still gives a nonzero state. The
  // same seed always yields the same list.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // About one draw in five picks a special value. The rest take 53 random bits scaled to [0, 1),
    // then stretched to [-1, 2), so many fall outside the 0..1 bounds.
    if (x % 5 == 0)
      v.push_back(specials[(x >> 8) % std::size(specials)]);
    else
      v.push_back(static_cast<double>(x >> 11) / 9007199254740992.0 * 3.0 - 1.0);
  }
  return v;
}

TEST(ColormappedImage, VectorPathMatchesScalar) {
  const auto lut = ramp_lut();
  // Bounds cover normal, narrow, equal, reversed and NaN cases, plus a span of 2e300.
  const double bounds[][2] = {{0, 1}, {0.25, 0.75}, {5, 5}, {1, 0}, {kNaN, 1}, {-1e300, 1e300}};
  for (const auto& b : bounds) {
    const ColorMapper m(lut.data(), "linear", b[0], b[1]);
    // Lengths 7, 8 and 9 sit on either side of a multiple of 8, and 1000 is long. The two paths
    // must give identical indices.
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 1000u}) {
      const auto v = awkward_values(n, static_cast<std::uint32_t>(n + 1));
      std::vector<std::uint16_t> fast(n), plain(n);
      map_indices(v, m, fast.data());
      {
        // Within this scope the SIMD level is lowered to Sse2, the level the test treats as the
        // plain path. It returns when the scope ends.
        const base::ScopedSimdLevel scalar(base::SimdLevel::Sse2);
        map_indices(v, m, plain.data());
      }
      EXPECT_EQ(fast, plain) << b[0] << " " << b[1] << " n=" << n;
    }
    // Odd and small widths with 3 rows, in all four orientation modes, so row remainders and flips
    // run through both paths.
    for (std::uint32_t w : {1u, 3u, 4u, 5u, 13u}) {
      const std::uint32_t h = 3;
      const auto v = awkward_values(std::size_t{w} * h, w);
      for (int mode = 0; mode < 4; ++mode) {
        const bool upper = mode & 1, flip = mode & 2;
        auto fast = colormapped_image(v, w, h, b[0], b[1], lut, "linear", upper, flip, 0, 0, 1, 1);
        const auto plain = [&] {
          const base::ScopedSimdLevel scalar(base::SimdLevel::Sse2);
          return colormapped_image(v, w, h, b[0], b[1], lut, "linear", upper, flip, 0, 0, 1, 1);
        }();
        ASSERT_TRUE(fast && plain);
        EXPECT_EQ(*fast->image.rgba, *plain->image.rgba) << "w=" << w << " mode=" << mode;
        const auto& pf = *fast->image.field->values;
        const auto& pp = *plain->image.field->values;
        ASSERT_EQ(pf.size(), pp.size());
        // A byte comparison, because == on floats would pass NaNs with different bits and treat
        // -0.0 as equal to 0.0.
        EXPECT_EQ(0, std::memcmp(pf.data(), pp.data(), pf.size() * sizeof(float)))
            << "value plane bits differ, w=" << w << " mode=" << mode;
      }
    }
  }
}

TEST(ColormappedImage, ShortInputsAreRejected) {
  const auto lut = ramp_lut();
  const std::vector<double> three{1, 2, 3};
  auto short_values = colormapped_image(three, 2, 2, 0, 1, lut, "linear", true, false, 0, 0, 1, 1);
  ASSERT_FALSE(short_values);
  // Messages give the counts, and the product w * h is checked against the values given.
  EXPECT_EQ(short_values.error().message, "values holds 3 numbers but width * height is 4 (2 x 2)");
  const std::vector<std::uint8_t> short_lut(768);
  auto bad_lut = colormapped_image(three, 3, 1, 0, 1, short_lut, "linear", true, false, 0, 0, 1, 1);
  ASSERT_FALSE(bad_lut);
  // The table needs 256 entries of 4 bytes. The 768 bytes given fall short.
  EXPECT_EQ(bad_lut.error().message, "lut holds 768 bytes but 1024 (256 RGBA entries) are needed");
  // a huge claimed size is refused before anything is allocated
  auto huge = colormapped_image(three, 4000000000u, 4000000000u, 0, 1, lut, "linear", true, false,
                                0, 0, 1, 1);
  // The claimed 4e9 x 4e9 image fails before any buffer of that size is made.
  ASSERT_FALSE(huge);
  // an empty image is valid
  EXPECT_TRUE(colormapped_image({}, 0, 5, 0, 1, lut, "linear", true, false, 0, 0, 1, 1));
}

}  // namespace
}  // namespace trelvik::draw
