// Scatter markers: one outline, built once and centred on the origin, plus the
// list of device positions. No per-point path is ever built, so the raster
// backend can pre-render the outline into tiles and stamp it, and the vector
// backends can define it once and reference it per position.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "draw.h"
#include "draw_p.h"

namespace trelvik::draw {

using scene::PathCommand;

namespace {

void append_polygon(scene::Path& path, std::initializer_list<scene::Point> pts) {
  bool first = true;
  for (const auto& p : pts) {
    path.push_back(first ? PathCommand::move_to(p) : PathCommand::line_to(p));
    first = false;
  }
  path.push_back(PathCommand::close());
}

scene::StrokeStyle marker_stroke(scene::Color color, double width) {
  scene::StrokeStyle s;
  s.color = color;
  s.width = width;
  s.cap = scene::CapStyle::Round;
  s.join = scene::JoinStyle::Round;
  return s;
}

// Walks the points, calling keep(i, px, py) for every finite device centre.
template <class Keep>
void walk_positions(std::span<const double> xs, std::span<const double> ys, std::size_t n,
                    const AxisMap& x, const AxisMap& y, Keep&& keep) {
  detail::with_scales(x.scale, y.scale, [&](auto fx, auto fy) {
    const double ax = x.a, bx = x.b, ay = y.a, by = y.b;
    for (std::size_t i = 0; i < n; ++i) {
      const double px = ax * fx(xs[i]) + bx;
      const double py = ay * fy(ys[i]) + by;
      if (detail::finite_point(px, py)) keep(i, px, py);
    }
  });
}

}  // namespace

void append_marker(scene::Path& path, std::string_view name, double r) {
  if (name.size() == 1) {
    switch (name[0]) {
      case '^': return append_polygon(path, {{0, -r}, {0.95 * r, 0.8 * r}, {-0.95 * r, 0.8 * r}});
      case 'v': return append_polygon(path, {{0, r}, {-0.95 * r, -0.8 * r}, {0.95 * r, -0.8 * r}});
      case 's': return append_polygon(path, {{-r, -r}, {r, -r}, {r, r}, {-r, r}});
      case 'D': return append_polygon(path, {{0, -r}, {0.8 * r, 0}, {0, r}, {-0.8 * r, 0}});
      case '+':
        path.push_back(PathCommand::move_to({-r, 0}));
        path.push_back(PathCommand::line_to({r, 0}));
        path.push_back(PathCommand::move_to({0, -r}));
        path.push_back(PathCommand::line_to({0, r}));
        return;
      case 'x':
        path.push_back(PathCommand::move_to({-r, -r}));
        path.push_back(PathCommand::line_to({r, r}));
        path.push_back(PathCommand::move_to({-r, r}));
        path.push_back(PathCommand::line_to({r, -r}));
        return;
      default: break;
    }
  }
  // 0.2-unit tolerance: four arcs up to a radius of about 1020 units, more
  // beyond so huge markers stay round; 4096 arcs at most.
  scene::append_circle(path, 0.0, 0.0, r, 0.2, 4096);
}

scene::MarkersNode markers_xform(std::span<const double> xs, std::span<const double> ys,
                                 const AxisMap& x, const AxisMap& y, std::string_view marker,
                                 double diameter, scene::Color fill,
                                 std::optional<scene::Color> edge, double edge_width) {
  scene::MarkersNode node;
  append_marker(node.marker, marker, diameter * 0.5);
  const std::size_t n = std::min(xs.size(), ys.size());
  node.positions.reserve(n);
  walk_positions(
      xs, ys, n, x, y, [&](std::size_t, double px, double py) __attribute__((always_inline)) {
        node.positions.push_back({px, py});
      });
  if (marker == "+" || marker == "x") {
    // Line markers cover no area: they are drawn by their stroke alone, never
    // thinner than one unit (std::max keeps 1.0 for a NaN width).
    node.stroke = marker_stroke(edge.value_or(fill), std::max(1.0, edge_width));
  } else {
    node.fill = fill;
    if (edge) node.stroke = marker_stroke(*edge, edge_width);
  }
  return node;
}

scene::MarkersNode markers_xform_colored(std::span<const double> xs, std::span<const double> ys,
                                         std::vector<scene::Color> colors, const AxisMap& x,
                                         const AxisMap& y, std::string_view marker, double diameter,
                                         std::optional<scene::Color> edge, double edge_width) {
  scene::MarkersNode node;
  append_marker(node.marker, marker, diameter * 0.5);
  const std::size_t n = std::min({xs.size(), ys.size(), colors.size()});
  node.positions.reserve(n);
  // Reserved at n: the appends below never reallocate.
  walk_positions(
      xs, ys, n, x, y, [&](std::size_t, double px, double py) __attribute__((always_inline)) {
        node.positions.push_back({px, py});
      });
  // The node takes over the caller's color list. When points were dropped, a
  // second walk (the same arithmetic, so the same points) compacts the colors
  // in place; doing it in the first walk made every byte store a possible
  // alias of the position list's pointers and halved that loop's speed.
  if (node.positions.size() < n) {
    std::size_t kept = 0;
    walk_positions(xs, ys, n, x, y,
                   [&](std::size_t i, double, double) { colors[kept++] = colors[i]; });
  }
  colors.resize(node.positions.size());
  if (!colors.empty()) node.fill = colors.front();
  node.colors = std::move(colors);
  if (edge) node.stroke = marker_stroke(*edge, edge_width);
  return node;
}

scene::MarkersNode markers_xform_colored(std::span<const double> xs, std::span<const double> ys,
                                         std::span<const scene::Color> colors, const AxisMap& x,
                                         const AxisMap& y, std::string_view marker, double diameter,
                                         std::optional<scene::Color> edge, double edge_width) {
  return markers_xform_colored(xs, ys, std::vector<scene::Color>(colors.begin(), colors.end()), x,
                               y, marker, diameter, edge, edge_width);
}

}  // namespace trelvik::draw
