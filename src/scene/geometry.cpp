// Format-free geometry every exporter shares: transform composition, the image
// sizing rules, the cap/join names and the group depth. The raster, SVG and PDF
// walks take these from here so a figure comes out the same in every format.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "scene.h"

namespace trelvik::scene {

Transform compose(const Transform& o, const Transform& i) {
  return {o[0] * i[0] + o[2] * i[1],        o[1] * i[0] + o[3] * i[1],
          o[0] * i[2] + o[2] * i[3],        o[1] * i[2] + o[3] * i[3],
          o[0] * i[4] + o[2] * i[5] + o[4], o[1] * i[4] + o[3] * i[5] + o[5]};
}

namespace {

std::uint32_t sat_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

constexpr double kMaxImagePixels = 16000000.0;

// Shrinks a grid of w x h pixels (both rounded, at least 1) evenly to about
// kMaxImagePixels. An even shrink alone does not bound the product: a side that
// rounds below one pixel is raised to 1 and the other keeps its share, so a
// 2 x 2 image stretched along a 2^31 pt side became a 93-million-pixel row. The
// longer side is therefore also held to kMaxImagePixels (it only binds when the
// shorter one is a single pixel).
void cap_pixels(double& w, double& h) {
  if (w * h <= kMaxImagePixels) return;
  const double k = std::sqrt(kMaxImagePixels / (w * h));
  w = std::min(std::max(std::round(w * k), 1.0), kMaxImagePixels);
  h = std::min(std::max(std::round(h * k), 1.0), kMaxImagePixels);
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> image_target_size(const ImageNode& node,
                                                          const Transform& t) {
  const std::uint32_t pw = node.image.width, ph = node.image.height;
  const double w = node.x1 - node.x0, h = node.y1 - node.y0;
  const double dw = std::hypot(t[0] * w, t[1] * w);
  const double dh = std::hypot(t[2] * h, t[3] * h);
  double tw = dw, th = dh;
  if (pw < dw && dw / pw > 8) tw = pw;
  if (ph < dh && dh / ph > 8) th = ph;
  if (pw == 0 || ph == 0 || !std::isfinite(tw) || tw <= 0 || !std::isfinite(th) || th <= 0)
    return {pw, ph};
  tw = std::max(std::round(tw), 1.0);
  th = std::max(std::round(th), 1.0);
  cap_pixels(tw, th);
  return {sat_u32(tw), sat_u32(th)};
}

namespace {

// min/max that return the first operand when either is NaN.
double min_first(double a, double b) { return std::isnan(a) || std::isnan(b) ? a : std::min(a, b); }
double max_first(double a, double b) { return std::isnan(a) || std::isnan(b) ? a : std::max(a, b); }

double embed_axis(std::uint32_t p, double extent, double target) {
  if (p > target) return target;
  if (p < 2) return p;
  if (p < extent) return target;
  return p;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> embed_image_size(const ImageNode& node,
                                                         const Transform& ctm, double dpi) {
  const std::uint32_t pw = node.image.width, ph = node.image.height;
  const double w = max_first(node.x0, node.x1) - min_first(node.x0, node.x1);
  const double h = max_first(node.y0, node.y1) - min_first(node.y0, node.y1);
  const double ew = std::hypot(ctm[0] * w, ctm[1] * w);
  const double eh = std::hypot(ctm[2] * h, ctm[3] * h);
  const double eff = dpi > 0 && std::isfinite(dpi) ? dpi : 200.0;
  const double tw = ew * eff / 72.0, th = eh * eff / 72.0;
  if (pw == 0 || ph == 0 || !(tw > 0) || !std::isfinite(tw) || !(th > 0) || !std::isfinite(th))
    return {pw, ph};
  double cw = std::max(std::round(embed_axis(pw, ew, tw)), 1.0);
  double ch = std::max(std::round(embed_axis(ph, eh, th)), 1.0);
  cap_pixels(cw, ch);
  return {sat_u32(cw), sat_u32(ch)};
}

namespace {

// page_part's decision and sizes, without the pixels.
struct PageWindow {
  PagePart::Kind kind = PagePart::Kind::Whole;
  double x0 = 0, x1 = 0, y0 = 0, y1 = 0;  // the part's rectangle, node points
  SourceWindow source;                     // the same in source pixels
  std::uint32_t width = 0, height = 0;     // the grid embedded (the whole's or the part's)
};

PageWindow page_window(const ImageNode& node, const Transform& ctm, double dpi, double page_w,
                       double page_h) {
  PageWindow out;
  const auto [ew, eh] = embed_image_size(node, ctm, dpi);
  out.width = ew;
  out.height = eh;
  const std::uint32_t pw = node.image.width, ph = node.image.height;
  const double w = node.x1 - node.x0, h = node.y1 - node.y0;
  if (pw == 0 || ph == 0 || !(w > 0) || !(h > 0) || !std::isfinite(w) || !std::isfinite(h))
    return out;
  if (!(static_cast<double>(ew) * eh > 4e6)) return out;
  // Embedded pixels per point of the node along each axis, by the rule of
  // embed_image_size before its cap (which a window far smaller than the
  // node does not need).
  const double eff = dpi > 0 && std::isfinite(dpi) ? dpi : 200.0;
  const double ex = std::hypot(ctm[0] * w, ctm[1] * w), ey = std::hypot(ctm[2] * h, ctm[3] * h);
  const double dx = embed_axis(pw, ex, ex * eff / 72.0) / w;
  const double dy = embed_axis(ph, ey, ey * eff / 72.0) / h;
  if (!(dx > 0) || !(dy > 0) || !std::isfinite(dx) || !std::isfinite(dy)) return out;
  // The page's corners in the node's points.
  const double det = ctm[0] * ctm[3] - ctm[1] * ctm[2];
  if (!std::isfinite(det) || det == 0) return out;
  double ux0 = INFINITY, ux1 = -INFINITY, uy0 = INFINITY, uy1 = -INFINITY;
  for (const auto& [px, py] : {std::pair{0.0, 0.0}, std::pair{page_w, 0.0},
                               std::pair{0.0, page_h}, std::pair{page_w, page_h}}) {
    const double ox = px - ctm[4], oy = py - ctm[5];
    const double ux = (ctm[3] * ox - ctm[2] * oy) / det, uy = (ctm[0] * oy - ctm[1] * ox) / det;
    if (!std::isfinite(ux) || !std::isfinite(uy)) return out;
    ux0 = std::min(ux0, ux);
    ux1 = std::max(ux1, ux);
    uy0 = std::min(uy0, uy);
    uy1 = std::max(uy1, uy);
  }
  // The window over the page, with two embedded pixels to spare on each side.
  const double wx0 = std::max(node.x0, ux0 - 2 / dx), wx1 = std::min(node.x1, ux1 + 2 / dx);
  const double wy0 = std::max(node.y0, uy0 - 2 / dy), wy1 = std::min(node.y1, uy1 + 2 / dy);
  if (!(wx1 > wx0) || !(wy1 > wy0)) {
    out.kind = PagePart::Kind::Nothing;
    return out;
  }
  if (wx0 <= node.x0 && wx1 >= node.x1 && wy0 <= node.y0 && wy1 >= node.y1) return out;
  const double tw = std::max(std::round((wx1 - wx0) * dx), 1.0);
  const double th = std::max(std::round((wy1 - wy0) * dy), 1.0);
  if (!(tw * th < static_cast<double>(ew) * eh) || tw * th > 16e6) return out;
  out.kind = PagePart::Kind::Part;
  out.x0 = wx0;
  out.x1 = wx1;
  out.y0 = wy0;
  out.y1 = wy1;
  out.source = {(wx0 - node.x0) / w * pw, (wx1 - node.x0) / w * pw, (wy0 - node.y0) / h * ph,
                (wy1 - node.y0) / h * ph};
  out.width = static_cast<std::uint32_t>(tw);
  out.height = static_cast<std::uint32_t>(th);
  return out;
}

}  // namespace

PagePart page_part(const ImageNode& node, const Transform& ctm, double dpi, double page_w,
                   double page_h) {
  const PageWindow win = page_window(node, ctm, dpi, page_w, page_h);
  PagePart out;
  out.kind = win.kind;
  out.width = win.width;
  out.height = win.height;
  if (win.kind != PagePart::Kind::Part) return out;
  out.part.image = node.image.resampled_window(win.source, win.width, win.height, false);
  out.part.x0 = win.x0;
  out.part.x1 = win.x1;
  out.part.y0 = win.y0;
  out.part.y1 = win.y1;
  return out;
}

CapStyle parse_cap(std::string_view name) {
  if (name == "square") return CapStyle::Square;
  if (name == "round") return CapStyle::Round;
  return CapStyle::Butt;
}

JoinStyle parse_join(std::string_view name) {
  if (name == "miter") return JoinStyle::Miter;
  if (name == "bevel") return JoinStyle::Bevel;
  return JoinStyle::Round;
}

std::size_t group_depth(const std::vector<Node>& nodes) {
  std::vector<std::pair<const std::vector<Node>*, std::size_t>> stack{{&nodes, 0}};
  std::size_t deepest = 0;
  while (!stack.empty()) {
    const auto [list, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    for (const Node& n : *list)
      if (n.kind() == NodeKind::Group)
        stack.emplace_back(&std::get<Group>(n.payload).children, depth + 1);
  }
  return deepest;
}

base::Result<void> check_embedded_images(const std::vector<Node>& nodes, double dpi,
                                         double page_w, double page_h,
                                         std::string_view format) {
  // Depth first without recursion: (list, next index, ctm of the list).
  struct Frame {
    const std::vector<Node>* list;
    std::size_t next;
    Transform ctm;
  };
  std::vector<Frame> stack{{&nodes, 0, kIdentityTransform}};
  double pixels = 0;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.list->size()) {
      stack.pop_back();
      continue;
    }
    const Node& node = (*top.list)[top.next++];
    if (const auto* g = std::get_if<Group>(&node.payload)) {
      const Transform ctm = compose(top.ctm, g->transform);
      stack.push_back({&g->children, 0, ctm});  // invalidates `top`
      continue;
    }
    const auto* im = std::get_if<ImageNode>(&node.payload);
    if (!im || !im->image.rgba ||
        im->image.rgba->size() / 4 !=
            static_cast<std::uint64_t>(im->image.width) * im->image.height)
      continue;
    const PageWindow win = page_window(*im, top.ctm, dpi, page_w, page_h);
    if (win.kind != PagePart::Kind::Nothing) pixels += static_cast<double>(win.width) * win.height;
  }
  if (!(pixels * 4 > kMaxEmbeddedImageBytes)) return {};
  char text[96];
  std::snprintf(text, sizeof text, " would embed images of %.0f pixels (%.1f GB of RGBA", pixels,
                pixels * 4 / 1e9);
  std::string msg(format);
  msg += text;
  msg += ", limit 4 GB); lower the dpi or draw fewer or smaller images";
  return base::fail(std::move(msg), base::ErrorKind::Memory);
}

}  // namespace trelvik::scene
