// Scene-building rules that Python cannot observe directly: clip arc counts,
// image rectangle normalisation, and the stored form of short dash lists.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "scene.h"

using namespace trelvik::scene;

namespace {

std::size_t cubic_count(const ClipPath& c) {
  std::size_t n = 0;
  for (const auto& cmd : c.path)
    n += cmd.kind == CommandKind::CubicTo;
  return n;
}

}  // namespace

TEST(ClipCircle, ArcCountFollowsTolerance) {
  struct Case {
    double r;
    std::size_t arcs;
  } cases[] = {{1.0, 4}, {254.99, 4}, {-254.99, 4}, {255.0, 5}, {1000.0, 6}};
  for (const auto& c : cases)
    EXPECT_EQ(cubic_count(clip_from_circle(0, 0, c.r)), c.arcs) << c.r;
}

TEST(ClipCircle, LastArcEndsExactlyOnStart) {
  for (double r : {10.0, 1000.0, 12345.678}) {
    ClipPath c = clip_from_circle(3.5, -2.25, r);
    ASSERT_GE(c.path.size(), 3u);
    EXPECT_EQ(c.path.front().kind, CommandKind::MoveTo);
    EXPECT_EQ(c.path.back().kind, CommandKind::Close);
    const auto& last = c.path[c.path.size() - 2];
    EXPECT_EQ(last.p.x, c.path.front().p.x);
    EXPECT_EQ(last.p.y, c.path.front().p.y);
  }
}

TEST(ClipCircle, RunsClockwiseOnThePage) {
  // With y down, the first arc from (cx + r, cy) heads towards larger y.
  ClipPath c = clip_from_circle(0, 0, 10);
  EXPECT_NEAR(c.path[1].p.x, 0.0, 1e-12);
  EXPECT_NEAR(c.path[1].p.y, 10.0, 1e-12);
  EXPECT_NEAR(c.path[1].c1.y, 10 * 0.551915024494, 1e-12);
}

TEST(ClipRect, NegativeSizeIsNotNormalised) {
  ClipPath c = clip_from_rect(10, 20, -5, -8);
  ASSERT_EQ(c.path.size(), 5u);
  EXPECT_EQ(c.path[2].p, (Point{5, 12}));
}

TEST(ImageNode, RectangleIsNormalised) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double x, y, w, h, x0, y0, x1, y1;
  } cases[] = {
      {10, 20, -5, -8, 5, 12, 10, 20},
      {10, 20, 5, 8, 10, 20, 15, 28},
  };
  for (const auto& c : cases) {
    ImageNode n = make_image_node(ImageData{}, c.x, c.y, c.w, c.h);
    EXPECT_EQ(n.x0, c.x0);
    EXPECT_EQ(n.y0, c.y0);
    EXPECT_EQ(n.x1, c.x1);
    EXPECT_EQ(n.y1, c.y1);
  }
  // A NaN size makes both corners the finite operand.
  ImageNode n = make_image_node(ImageData{}, 10, 20, nan, 8);
  EXPECT_EQ(n.x0, 10);
  EXPECT_EQ(n.x1, 10);
}

TEST(Stroke, ShortDashListsAreStoredAsSolid) {
  EXPECT_FALSE(make_stroke({}, 1, CapStyle::Butt, JoinStyle::Round, std::vector<float>{3.0f}).dash);
  EXPECT_FALSE(make_stroke({}, 1, CapStyle::Butt, JoinStyle::Round, std::vector<float>{}).dash);
  auto st = make_stroke({}, 1, CapStyle::Butt, JoinStyle::Round, std::vector<float>{3.0f, 1.0f});
  ASSERT_TRUE(st.dash);
  EXPECT_EQ(st.dash->size(), 2u);
}

TEST(SceneBuilder, GroupsNestAndClosingNothingIsANoOp) {
  SceneBuilder b;
  b.close_group();
  EXPECT_TRUE(b.scene.nodes.empty());
  b.open_group(Group{});
  b.open_group(Group{});
  b.append(Node{PathNode{}});
  EXPECT_TRUE(b.scene.nodes.empty());  // open groups are not part of the scene
  b.close_group();
  b.close_group();
  ASSERT_EQ(b.scene.nodes.size(), 1u);
  const auto& outer = std::get<Group>(b.scene.nodes[0].payload);
  ASSERT_EQ(outer.children.size(), 1u);
  const auto& inner = std::get<Group>(outer.children[0].payload);
  ASSERT_EQ(inner.children.size(), 1u);
  EXPECT_EQ(inner.children[0].kind(), NodeKind::Path);
}

TEST(SceneBuilder, DeepNestingIsFreedWithoutRecursion) {
  // Deep enough to overflow any thread stack with a recursive destructor.
  SceneBuilder b;
  for (int i = 0; i < 1000000; ++i)
    b.open_group(Group{});
  b.append(Node{PathNode{}});
  for (int i = 0; i < 1000000; ++i)
    b.close_group();
  ASSERT_EQ(b.scene.nodes.size(), 1u);
  b.scene.nodes.clear();  // must return rather than crash
  SUCCEED();
}
