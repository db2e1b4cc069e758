// Building rules of the scene graph: appending, group stack, clip shapes and image
// rectangles. The circle uses cubic arcs sized for a 0.05-unit tolerance so clips
// stay exact at poster sizes without bloating small ones past four arcs.
#include "scene.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace trelvik::scene {

Group::~Group() {
  if (children.empty()) return;
  std::vector<Node> pending = std::move(children);
  while (!pending.empty()) {
    Node node = std::move(pending.back());
    pending.pop_back();
    if (auto* g = std::get_if<Group>(&node.payload)) {
      for (auto& child : g->children)
        pending.push_back(std::move(child));
      g->children.clear();
    }
    // `node` goes here with no grandchildren left, so this never recurses deeper.
  }
}

void SceneBuilder::append(Node node) {
  if (!open_groups.empty())
    open_groups.back().children.push_back(std::move(node));
  else
    scene.nodes.push_back(std::move(node));
}

void SceneBuilder::open_group(Group group) { open_groups.push_back(std::move(group)); }

void SceneBuilder::close_group() {
  if (open_groups.empty()) return;
  Group g = std::move(open_groups.back());
  open_groups.pop_back();
  append(Node{std::move(g)});
}

StrokeStyle make_stroke(Color color, double width, CapStyle cap, JoinStyle join,
                        std::optional<std::vector<float>> dash) {
  StrokeStyle st;
  st.color = color;
  st.width = width;
  st.cap = cap;
  st.join = join;
  if (dash && dash->size() >= 2) st.dash = std::move(dash);
  return st;
}

ClipPath clip_from_rect(double x, double y, double w, double h) {
  ClipPath c;
  c.path = {PathCommand::move_to({x, y}), PathCommand::line_to({x + w, y}),
            PathCommand::line_to({x + w, y + h}), PathCommand::line_to({x, y + h}),
            PathCommand::close()};
  return c;
}

void append_circle(Path& path, double cx, double cy, double r, double tolerance,
                   std::size_t max_arcs) {
  const double s = std::fabs(r) / tolerance;
  std::size_t n = 4;
  double k = 0.551915024494;
  if (s >= 5099.959200326397) {
    const double arcs = std::ceil(std::pow(1.1163 * s, 1.0 / 6.0));
    // An infinite radius has no sensible arc count (its coordinates are not
    // finite anyway): it keeps four arcs. Absurd radii stop at max_arcs.
    if (std::isfinite(arcs)) {
      n = static_cast<std::size_t>(std::min(arcs, static_cast<double>(max_arcs)));
      k = (4.0 / 3.0) * std::tan((std::numbers::pi / 2.0) / static_cast<double>(n));
    }
  }
  path.reserve(path.size() + n + 2);
  path.push_back(PathCommand::move_to({cx + r, cy}));
  const double step = 2.0 * std::numbers::pi / static_cast<double>(n);
  for (std::size_t i = 1; i <= n; ++i) {
    const double t1 = static_cast<double>(i) * step;
    const double t0 = t1 - step;
    const double s0 = std::sin(t0), c0 = std::cos(t0);
    double s1 = std::sin(t1), c1 = std::cos(t1);
    if (i == n) {
      s1 = 0.0;
      c1 = 1.0;
    }
    path.push_back(PathCommand::cubic_to({cx + r * (c0 - k * s0), cy + r * (s0 + k * c0)},
                                         {cx + r * (c1 + k * s1), cy + r * (s1 - k * c1)},
                                         {cx + r * c1, cy + r * s1}));
  }
  path.push_back(PathCommand::close());
}

ClipPath clip_from_circle(double cx, double cy, double r) {
  // 1024 arcs meet the 0.05-unit tolerance up to r = 5e16.
  ClipPath c;
  append_circle(c.path, cx, cy, r, 0.05, 1024);
  return c;
}

namespace {
double nan_min(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? a : b;
}
double nan_max(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}
}  // namespace

ImageNode make_image_node(ImageData image, double x, double y, double w, double h) {
  ImageNode n;
  n.image = std::move(image);
  n.x0 = nan_min(x, x + w);
  n.x1 = nan_max(x, x + w);
  n.y0 = nan_min(y, y + h);
  n.y1 = nan_max(y, y + h);
  return n;
}

ImageData ImageData::with_field(std::vector<float> values, std::vector<std::uint8_t> lut) const {
  ImageData out = *this;
  out.field = ImageField{std::make_shared<const std::vector<float>>(std::move(values)),
                         base::make_shared_bytes(std::move(lut))};
  return out;
}

}  // namespace trelvik::scene
