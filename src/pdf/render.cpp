// Scene -> PDF: the walk over the scene's nodes with the group stack, mapping
// each onto the document writer. Everything handed to the writer is a 32-bit
// float that has been checked finite, so a hostile scene (NaN, infinities,
// sizes past the float range) makes parts of the page empty, never an invalid
// file. Markers without per-marker colors are recorded once as a Form XObject
// and placed per position: the content grows by one transform and one
// reference per marker.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base.h"
#include "pdf.h"
#include "render_p.h"

namespace trelvik::pdf {

namespace {

// Narrows nothing itself; callers convert doubles to float first, so a double past the float range
// arrives here as infinity and is refused like NaN.
bool finite_f32(float v) { return std::isfinite(v); }

// Alpha over 255, capped at 1; for example a = 128 gives about 0.502.
float opacity_of(scene::Color c) { return std::min(static_cast<float>(c.a / 255.0), 1.0f); }

FillSettings fill_of(scene::Color c, bool even_odd) {
  return FillSettings{c, opacity_of(c), even_odd};
}

// min/max that return the first operand when either is NaN (the image
// rectangle is re-normalized this way by every vector writer).
double min_first(double a, double b) { return std::isnan(a) || std::isnan(b) ? a : std::min(a, b); }
double max_first(double a, double b) { return std::isnan(a) || std::isnan(b) ? a : std::max(a, b); }

// The buffer must hold exactly four bytes per pixel, with the products checked for overflow: a 3 x
// 2 image needs 24 bytes, and a product that overflows counts as invalid.
bool image_valid(const scene::ImageData& im) {
  if (im.width == 0 || im.height == 0 || !im.rgba) return false;
  const auto px = base::checked_mul(im.width, im.height);
  const auto bytes = px ? base::checked_mul(*px, 4) : std::nullopt;
  return bytes && im.rgba->size() == *bytes;
}

}  // namespace

// Each coordinate is narrowed to float before it reaches the builder, so a double too large for a
// float becomes infinite and finish() yields nullopt.
std::optional<PathF> to_pdf_path(const scene::Path& path) {
  PathBuilder b;
  b.reserve(path.size());
  auto f = [](double v) { return static_cast<float>(v); };
  for (const scene::PathCommand& c : path) {
    switch (c.kind) {
      case scene::CommandKind::MoveTo: b.move_to(f(c.p.x), f(c.p.y)); break;
      case scene::CommandKind::LineTo: b.line_to(f(c.p.x), f(c.p.y)); break;
      case scene::CommandKind::QuadTo: b.quad_to(f(c.c1.x), f(c.c1.y), f(c.p.x), f(c.p.y)); break;
      case scene::CommandKind::CubicTo:
        b.cubic_to(f(c.c1.x), f(c.c1.y), f(c.c2.x), f(c.c2.y), f(c.p.x), f(c.p.y));
        break;
      case scene::CommandKind::Close: b.close(); break;
    }
  }
  return b.finish();
}

// The magnitude is taken before the check, so a width of -2 strokes at 2; the dash loop starts
// from `ok` false for an empty list and needs one positive entry, so {3, -1} and {0, 0} both
// stroke solid.
std::optional<StrokeSettings> to_pdf_stroke(const scene::StrokeStyle& stroke) {
  StrokeSettings s;
  s.color = stroke.color;
  s.width = std::fabs(static_cast<float>(stroke.width));
  if (!finite_f32(s.width) || s.width == 0) return std::nullopt;
  s.opacity = opacity_of(stroke.color);
  s.cap = stroke.cap;
  s.join = stroke.join;
  s.miter_limit = 10.0f;
  if (stroke.dash) {
    bool ok = !stroke.dash->empty();
    bool any = false;
    for (float v : *stroke.dash) {
      ok = ok && v >= 0 && finite_f32(v);
      any = any || v > 0;
    }
    if (ok && any) s.dash = *stroke.dash;
  }
  s.dash_offset = 0;
  return s;
}

// Each kind is matched with the payload alternative of the same name; group recurses back here for
// its children.
void PdfRenderer::render_node(const scene::Node& node) {
  switch (node.kind()) {
    case scene::NodeKind::Path: path(std::get<scene::PathNode>(node.payload)); break;
    case scene::NodeKind::Text: text(std::get<scene::TextNode>(node.payload)); break;
    case scene::NodeKind::Image: image(std::get<scene::ImageNode>(node.payload)); break;
    case scene::NodeKind::Markers: markers(std::get<scene::MarkersNode>(node.payload)); break;
    case scene::NodeKind::Group: group(std::get<scene::Group>(node.payload)); break;
  }
}

// Fill and stroke are set as the writer's current state before draw_path; an unusable stroke still
// lets the fill draw.
void PdfRenderer::path(const scene::PathNode& node) {
  if (!node.fill && !node.stroke) return;
  auto p = to_pdf_path(node.path);
  if (!p) return;
  doc_.set_fill(node.fill ? std::optional(fill_of(*node.fill, node.even_odd)) : std::nullopt);
  doc_.set_stroke(node.stroke ? to_pdf_stroke(*node.stroke) : std::nullopt);
  doc_.draw_path(*p);
}

// Glyph geometry is divided by the run's size because the writer scales by it; x offsets are taken
// against a pen advanced by each glyph's advance, and y is negated.
void PdfRenderer::text(const scene::TextNode& node) {
  const float x = static_cast<float>(node.x), y = static_cast<float>(node.y);
  if (!finite_f32(x) || !finite_f32(y)) return;
  doc_.set_fill(fill_of(node.color, false));
  doc_.set_stroke(std::nullopt);
  std::vector<GlyphEntry> entries;
  for (const scene::GlyphRun& run : node.runs) {
    if (run.glyphs.empty()) continue;
    // Keyed by the font buffer's address; a failed load is cached as nullopt, so the same font is
    // never retried.
    auto [it, fresh] = fonts_.try_emplace(run.font.data.get());
    if (fresh) it->second = doc_.load_font(run.font.data, run.font.index);
    // A font the writer cannot read: this run is left out, the page goes on.
    if (!it->second) continue;
    const float size = run.size;
    if (!finite_f32(size) || size == 0) continue;
    entries.clear();
    entries.reserve(run.glyphs.size());
    // Cluster indices are 32-bit, so the text length is clamped to that range.
    const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(run.text.size(), UINT32_MAX));
    float pen = 0;
    bool finite = true;
    for (std::size_t i = 0; i < run.glyphs.size(); ++i) {
      const scene::PositionedGlyph& g = run.glyphs[i];
      GlyphEntry e;
      e.id = g.glyph_id;
      e.text_begin = g.cluster;
      // A glyph's text runs from its cluster to the next glyph's cluster; when the next cluster is
      // smaller (as in right-to-left runs) the range collapses to empty at its own start. For
      // example, size 10, first glyph advance 6, second at x 6.5 gives x_offset (6.5 - 6) / 10 =
      // 0.05.
      const std::uint32_t next = i + 1 < run.glyphs.size() ? run.glyphs[i + 1].cluster : len;
      e.text_end = std::min(std::max(next, e.text_begin), len);
      e.advance = g.advance / size;
      e.x_offset = (g.x - pen) / size;
      e.y_offset = -g.y / size;
      e.y_advance = 0;
      pen += g.advance;
      finite = finite && finite_f32(e.advance) && finite_f32(e.x_offset) &&
               finite_f32(e.y_offset) && finite_f32(e.y_offset * size);
      entries.push_back(e);
    }
    // One non-finite value anywhere, including the offset scaled back by size, leaves out the
    // whole run rather than a part of it.
    if (!finite) continue;
    doc_.draw_glyph_run(x, y, *it->second, size, entries, run.text);
  }
}

void PdfRenderer::image(const scene::ImageNode& whole) {
  // page_part reduces the image to the part visible on the page at the current transform and
  // resolution, and gives the pixel size to embed.
  const scene::PagePart cut = scene::page_part(whole, ctm_, dpi_, page_w_, page_h_);
  if (cut.kind == scene::PagePart::Kind::Nothing) return;
  const scene::ImageNode& node = cut.kind == scene::PagePart::Kind::Part ? cut.part : whole;
  // Zero-sized images and pixel data of the wrong length draw nothing.
  if (!image_valid(node.image)) return;
  // With a NaN corner the first operand is kept, so fx or fw becomes NaN and the check below drops
  // the image.
  const double x0 = min_first(node.x0, node.x1), x1 = max_first(node.x0, node.x1);
  const double y0 = min_first(node.y0, node.y1), y1 = max_first(node.y0, node.y1);
  const float fx = static_cast<float>(x0), fy = static_cast<float>(y0);
  const float fw = static_cast<float>(x1 - x0), fh = static_cast<float>(y1 - y0);
  if (!finite_f32(fx) || !finite_f32(fy) || !(fw > 0) || !(fh > 0) || !finite_f32(fw) ||
      !finite_f32(fh))
    return;
  const std::uint32_t tw = cut.width, th = cut.height;
  const scene::ImageData* use = &node.image;
  scene::ImageData resampled;
  // Resampled only when the embedding size differs from the pixel data; the result is checked
  // again because resampling may produce no usable buffer.
  if (tw != node.image.width || th != node.image.height) {
    resampled = node.image.resampled_to(tw, th, false);
    if (!image_valid(resampled)) return;
    use = &resampled;
  }
  // The transform moves the origin to the lower corner; the pop after draw_image keeps pushes and
  // pops paired.
  doc_.push_transform({1, 0, 0, 1, fx, fy});
  const ImageId id = doc_.create_image(use->rgba->data(), use->width, use->height);
  doc_.draw_image(id, fw, fh);
  doc_.pop();
}

void PdfRenderer::markers(const scene::MarkersNode& node) {
  if (node.positions.empty()) return;
  auto p = to_pdf_path(node.marker);
  if (!p) return;
  const std::optional<StrokeSettings> stroke =
      node.stroke ? to_pdf_stroke(*node.stroke) : std::nullopt;
  auto at = [](const scene::Point& q) {
    return std::pair{static_cast<float>(q.x), static_cast<float>(q.y)};
  };
  // Per-marker colors rule out a shared recording: each marker sets its own fill and stroke, and
  // only as many markers as both lists cover are drawn.
  if (node.colors) {
    const std::size_t n = std::min(node.positions.size(), node.colors->size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto [px, py] = at(node.positions[i]);
      if (!finite_f32(px) || !finite_f32(py)) continue;
      doc_.push_transform({1, 0, 0, 1, px, py});
      doc_.set_fill(fill_of((*node.colors)[i], node.even_odd));
      doc_.set_stroke(stroke);
      doc_.draw_path(*p);
      doc_.pop();
    }
    return;
  }
  // Without per-marker colors the marker is recorded once as a form; with neither fill nor usable
  // stroke nothing is recorded.
  if (!node.fill && !stroke) return;
  doc_.begin_recording();
  doc_.set_fill(node.fill ? std::optional(fill_of(*node.fill, node.even_odd)) : std::nullopt);
  doc_.set_stroke(stroke);
  doc_.draw_path(*p);
  const FormId form = doc_.end_recording();
  for (const scene::Point& q : node.positions) {
    const auto [px, py] = at(q);
    if (!finite_f32(px) || !finite_f32(py)) continue;
    doc_.push_transform({1, 0, 0, 1, px, py});
    doc_.draw_recording(form);
    doc_.pop();
  }
}

void PdfRenderer::group(const scene::Group& g) {
  // Counts what this group pushed so exactly that many pops undo it after the children, in reverse
  // order.
  int pushes = 0;
  const scene::Transform& t = g.transform;
  if (t != scene::kIdentityTransform) {  // NaN entries compare unequal
    const MatrixF m{static_cast<float>(t[0]), static_cast<float>(t[1]), static_cast<float>(t[2]),
                    static_cast<float>(t[3]), static_cast<float>(t[4]), static_cast<float>(t[5])};
    const double det = static_cast<double>(m[0]) * m[3] - static_cast<double>(m[1]) * m[2];
    // A transform that is not finite, or flattens the plane, shows nothing of
    // the group; PDF has no way to write the former.
    if (!std::all_of(m.begin(), m.end(), finite_f32) || det == 0) return;
    doc_.push_transform(m);
    ++pushes;
  }
  if (g.clip) {
    if (auto clip = to_pdf_path(g.clip->path)) {
      doc_.push_clip(*clip, g.clip->even_odd);
      ++pushes;
    }
  }
  // NaN fails this comparison, so it pushes nothing; an opacity below 0 is pushed as 1.
  if (1.0f > g.opacity) {
    doc_.push_opacity(g.opacity >= 0.0f && g.opacity <= 1.0f ? g.opacity : 1.0f);
    ++pushes;
  }
  // ctm_ follows the group's transform for page_part in image(); it is restored after the children
  // so siblings see the parent's transform.
  const scene::Transform saved = ctm_;
  ctm_ = scene::compose(ctm_, t);
  for (const scene::Node& child : g.children)
    render_node(child);
  ctm_ = saved;
  for (int i = 0; i < pushes; ++i)
    doc_.pop();
}

base::Result<void> render_into(Document& document, const scene::Scene& scene,
                               std::optional<std::string_view> alt, double dpi) {
  const float w = static_cast<float>(scene.width), h = static_cast<float>(scene.height);
  // Sizes from 3.402823364973241e38 up round to the largest float or beyond;
  // they are refused with the same message as non-finite ones.
  constexpr double kLimit = 3.402823364973241e38;
  // Every check happens before start_page, so a refused scene leaves the document without a page.
  if (!(w > 0) || !(h > 0) || !finite_f32(w) || !finite_f32(h) || !(scene.width < kLimit) ||
      !(scene.height < kLimit))
    return base::fail("figure size must be positive, got " + base::format_float(scene.width) +
                      " x " + base::format_float(scene.height) + " pt");
  // Depth is measured up front because group() recurses once per level; refusing here keeps the
  // walk's stack bounded.
  const std::size_t depth = scene::group_depth(scene.nodes);
  if (depth > kMaxGroupDepth)
    return base::fail("groups are nested " + std::to_string(depth) + " levels deep; at most " +
                      std::to_string(kMaxGroupDepth) + " can be written");
  if (auto fits = scene::check_embedded_images(scene.nodes, dpi, scene.width, scene.height,
                                               "to_pdf");
      !fits)
    return std::unexpected(fits.error());
  document.start_page(w, h);
  PdfRenderer renderer(document, dpi, scene.width, scene.height);
  std::optional<int> mcid;
  // One marked-content sequence wraps all nodes; its id links the single Figure element written by
  // set_structure_tree.
  if (alt) mcid = document.begin_marked_content("Figure");
  for (const scene::Node& node : scene.nodes)
    renderer.render_node(node);
  if (mcid) {
    document.end_marked_content();
    document.set_structure_tree(std::string(*alt), *mcid);
  }
  return {};
}

base::Result<std::vector<std::uint8_t>> scene_to_pdf(const scene::Scene& scene,
                                                     const PdfOptions& options) {
  Document doc;
  base::Result<void> page;
  // Untagged pages get no alt, hence no marked content; tagged ones default the alternate text to
  // "figure".
  if (!options.tagged) {
    page = render_into(doc, scene, std::nullopt, options.dpi);
  } else {
    page = render_into(doc, scene, options.alt ? std::string_view(*options.alt) : "figure",
                       options.dpi);
    // Metadata is written only when the page succeeded, since a failure returns before finish.
    if (page) doc.set_metadata(options.title, "en", "trelvik");
  }
  if (!page) return std::unexpected(page.error());
  auto bytes = doc.finish();
  if (!bytes) return base::fail("PDF serialization failed: " + bytes.error().message);
  return bytes;
}

}  // namespace trelvik::pdf
