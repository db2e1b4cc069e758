// The SVG writer: one pass over the scene in drawing order. Attribute order and
// number formats are fixed so that a document is a pure function of the scene
// and the dpi (byte-identical across runs and threads). Images are the only
// costly nodes: they are resampled to the embedding size (from their values when
// they carry a colormap field) and PNG-encoded with the shared encoder.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <type_traits>
#include <variant>

#include "png.h"
#include "svg.h"
#include "svg_p.h"

namespace trelvik::svg {
namespace {

using scene::CommandKind;

// Deflate level of embedded images. A 500 x 500 heatmap embedded at 778 x 500 px
// deflates in a third of the time of level 6 for 25% more PNG bytes (2% of the
// document around it), and its encoding was 90% of to_svg for a busy figure.
constexpr int kImageDeflateLevel = 4;

// Each coordinate is written with three decimals and followed by one blank, so every command token
// ends in exactly one blank. append_path_data relies on this to trim only the last one.
void append_point(std::string& out, const scene::Point& p) {
  append_fixed3(out, p.x);
  out.push_back(' ');
  append_fixed3(out, p.y);
  out.push_back(' ');
}

void append_path_data(std::string& out, const scene::Path& path) {
  // start marks where this path's text begins, so the final pop_back can only remove a blank this
  // call wrote. An empty path appends nothing and pops nothing, which gives "".
  const std::size_t start = out.size();
  for (const scene::PathCommand& c : path) {
    switch (c.kind) {
      case CommandKind::MoveTo:
        out.push_back('M');
        append_point(out, c.p);
        break;
      case CommandKind::LineTo:
        out.push_back('L');
        append_point(out, c.p);
        break;
      case CommandKind::QuadTo:
        out.push_back('Q');
        append_point(out, c.c1);
        append_point(out, c.p);
        break;
      case CommandKind::CubicTo:
        out.push_back('C');
        append_point(out, c.c1);
        append_point(out, c.c2);
        append_point(out, c.p);
        break;
      // Close also ends in a blank to keep the one-blank rule. MoveTo(1,2) then Close gives
      // "M1.000 2.000 Z ", which the trim turns into "M1.000 2.000 Z".
      case CommandKind::Close: out += "Z "; break;
    }
  }
  if (out.size() > start) out.pop_back();  // every token ends in exactly one blank
}

// ` name="a/255"`, only for a translucent alpha.
void append_alpha(std::string& out, const char* name, std::uint8_t a) {
  // An opaque alpha writes no attribute. a = 128 gives 128 / 255 = 0.50196..., written as "0.502".
  if (a == 255) return;
  out.push_back(' ');
  out += name;
  out += "=\"";
  append_fixed3(out, a / 255.0);
  out.push_back('"');
}

// A missing fill is written as fill="none", because SVG's default fill is black. even_odd adds
// fill-rule only when set, since nonzero is the SVG default.
void append_fill(std::string& out, const std::optional<scene::Color>& fill, bool even_odd) {
  if (fill) {
    out += " fill=\"";
    append_hex(out, fill->r, fill->g, fill->b);
    out.push_back('"');
    append_alpha(out, "fill-opacity", fill->a);
  } else {
    out += " fill=\"none\"";
  }
  if (even_odd) out += " fill-rule=\"evenodd\"";
}

// with_dash is false only for the marker group, so markers never get a stroke-dasharray. Cap and
// join values other than the ones tested here write no attribute, which leaves the SVG defaults.
void append_stroke(std::string& out, const std::optional<scene::StrokeStyle>& stroke,
                   bool with_dash) {
  if (!stroke) {
    out += " stroke=\"none\"";
    return;
  }
  out += " stroke=\"";
  append_hex(out, stroke->color.r, stroke->color.g, stroke->color.b);
  out += "\" stroke-width=\"";
  append_fixed3(out, stroke->width);
  out.push_back('"');
  append_alpha(out, "stroke-opacity", stroke->color.a);
  if (stroke->cap == scene::CapStyle::Round) out += " stroke-linecap=\"round\"";
  if (stroke->cap == scene::CapStyle::Square) out += " stroke-linecap=\"square\"";
  if (stroke->join == scene::JoinStyle::Round) out += " stroke-linejoin=\"round\"";
  if (stroke->join == scene::JoinStyle::Bevel) out += " stroke-linejoin=\"bevel\"";
  if (with_dash && stroke->dash) {
    out += " stroke-dasharray=\"";
    bool first = true;
    for (float d : *stroke->dash) {
      if (!first) out.push_back(',');
      first = false;
      append_fixed3(out, d);
    }
    out.push_back('"');
  }
}

// Writes v in decimal. 24 bytes hold the 20 digits of the largest uint64.
void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

}  // namespace

std::string path_data(const scene::Path& path) {
  std::string out;
  append_path_data(out, path);
  return out;
}

void collect_fonts(const std::vector<scene::Node>& nodes, FontNames& font_names,
                   std::string& style) {
  // Depth first without recursion: (list, next index) frames.
  std::vector<std::pair<const std::vector<scene::Node>*, std::size_t>> stack{{&nodes, 0}};
  while (!stack.empty()) {
    auto& [list, index] = stack.back();
    if (index == list->size()) {
      stack.pop_back();
      continue;
    }
    // index is advanced before emplace_back, because growing the stack can move its frames and
    // leave list and index dangling. The next pass rebinds them from back().
    const scene::Node& node = (*list)[index++];
    if (const auto* group = std::get_if<scene::Group>(&node.payload)) {
      stack.emplace_back(&group->children, 0);
      continue;
    }
    const auto* text = std::get_if<scene::TextNode>(&node.payload);
    if (!text) continue;
    for (const scene::GlyphRun& run : text->runs) {
      // Fonts are told apart by the address of their shared buffer, not by their bytes. Two equal
      // copies in separate buffers get two @font-face rules.
      const std::vector<std::uint8_t>* data = run.font.data.get();
      if (!data) continue;
      bool known = false;
      for (const auto& entry : font_names)
        known = known || entry.first == data;
      if (known) continue;
      // The number is the entry count before the insertion, so the first font is TrelvikFont0, the
      // next TrelvikFont1, and so on.
      std::string name = "TrelvikFont";
      append_u64(name, font_names.size());
      style += "@font-face{font-family:'";
      style += name;
      style += "';src:url(data:font/ttf;base64,";
      append_base64(style, data->data(), data->size());
      style += ") format('truetype');}\n";
      font_names.emplace_back(data, std::move(name));
    }
  }
}

// Linear lookup by buffer address. It returns null for a run whose font has no data or was never
// registered, so collect_fonts must run over the same nodes before writing, as scene_to_svg does.
const std::string* SvgWriter::family_of(const scene::FontData& font) const {
  for (const auto& entry : font_names_)
    if (entry.first == font.data.get()) return &entry.second;
  return nullptr;
}

void SvgWriter::write_path(const scene::PathNode& node) {
  std::string& out = body_;
  out += "<path d=\"";
  append_path_data(out, node.path);
  out.push_back('"');
  append_fill(out, node.fill, node.even_odd);
  append_stroke(out, node.stroke, true);
  out += "/>\n";
}

// Each non-empty run becomes one <text> with an x and a y list. Each glyph gets its own absolute
// position, its offset plus the node origin, so the viewer places every character itself.
void SvgWriter::write_text(const scene::TextNode& node) {
  std::string& out = body_;
  for (const scene::GlyphRun& run : node.runs) {
    if (run.glyphs.empty()) continue;
    out += "<text x=\"";
    bool first = true;
    for (const scene::PositionedGlyph& g : run.glyphs) {
      if (!first) out.push_back(' ');
      first = false;
      append_fixed3(out, static_cast<double>(g.x) + node.x);
    }
    out += "\" y=\"";
    first = true;
    for (const scene::PositionedGlyph& g : run.glyphs) {
      if (!first) out.push_back(' ');
      first = false;
      append_fixed3(out, static_cast<double>(g.y) + node.y);
    }
    out += "\" font-family=\"'";
    const std::string* family = family_of(run.font);
    // Without an embedded font the family is written as 'sans-serif'; the unquoted sans-serif
    // after it is the fallback either way.
    out += family ? *family : std::string("sans-serif");
    out += "', sans-serif\" font-size=\"";
    append_short32(out, run.size);
    out += "\" fill=\"";
    append_hex(out, node.color.r, node.color.g, node.color.b);
    out.push_back('"');
    append_alpha(out, "opacity", node.color.a);
    out += " xml:space=\"preserve\">";
    // ascii_ is sticky: once any run writes a non-ASCII byte, it stays false for the whole
    // document.
    if (!append_escaped_text(out, run.text)) ascii_ = false;
    out += "</text>\n";
  }
}

void SvgWriter::write_image(const scene::ImageNode& whole) {
  // page_part decides, under the current ctm and dpi, whether the image is off the page (Nothing),
  // cropped to a part (Part), or kept whole. It also gives the pixel size to embed.
  const scene::PagePart cut = scene::page_part(whole, ctm_, dpi_, page_w_, page_h_);
  if (cut.kind == scene::PagePart::Kind::Nothing) return;
  const scene::ImageNode& node = cut.kind == scene::PagePart::Kind::Part ? cut.part : whole;
  // The node's corners are normalized when it is made; taken again here so the
  // element is right for any node (min/max keep the first operand when one is
  // NaN).
  const double x = std::min(node.x0, node.x1), y = std::min(node.y0, node.y1);
  const double w = std::max(node.x0, node.x1) - x, h = std::max(node.y0, node.y1) - y;
  const std::uint32_t width = cut.width, height = cut.height;
  const scene::ImageData* pixels = &node.image;
  scene::ImageData resampled;
  // Resampling happens only when the embedding size differs from the stored grid; otherwise the
  // node's own pixels are encoded.
  if (width != node.image.width || height != node.image.height) {
    resampled = node.image.resampled_to(width, height, false);
    pixels = &resampled;
  }
  // No valid PNG exists for an empty grid or a short buffer: such an image is
  // left out rather than written as a broken reference.
  if (pixels->width == 0 || pixels->height == 0 || !pixels->rgba) return;
  // The checked products keep width*4*height from overflowing. A 3 x 2 image needs 3*4*2 = 24
  // bytes, and any other buffer length skips the image.
  const auto stride = base::checked_mul(pixels->width, 4);
  const auto bytes = stride ? base::checked_mul(*stride, pixels->height) : std::nullopt;
  if (!bytes || pixels->rgba->size() != *bytes) return;
  auto png = png::encode_rgba(pixels->rgba->data(), *bytes, pixels->width, pixels->height,
                              std::nullopt, kImageDeflateLevel);
  if (!png) return;
  // The resampled pixels are released before the base64 text grows body_, so both do not peak
  // together.
  resampled = {};
  std::string& out = body_;
  out += "<image x=\"";
  append_fixed3(out, x);
  out += "\" y=\"";
  append_fixed3(out, y);
  out += "\" width=\"";
  append_fixed3(out, w);
  out += "\" height=\"";
  append_fixed3(out, h);
  // preserveAspectRatio="none" stretches the pixels to exactly w x h, whose aspect may differ from
  // width x height.
  out += "\" preserveAspectRatio=\"none\" xlink:href=\"data:image/png;base64,";
  append_base64(out, png->data(), png->size());
  out += "\"/>\n";
}

void SvgWriter::write_markers(const scene::MarkersNode& node) {
  // With no positions, neither the shape in defs nor the group is written.
  if (node.positions.empty()) return;
  std::string id = "m";
  // Marker ids come from their own counter (m0, m1, ...), separate from the clip ids, so the two
  // never collide.
  append_u64(id, next_marker_id_++);
  defs_ += "<path id=\"";
  defs_ += id;
  defs_ += "\" d=\"";
  append_path_data(defs_, node.marker);
  defs_ += "\"/>\n";

  std::string& out = body_;
  out += "<g";
  append_fill(out, node.fill, node.even_odd);
  append_stroke(out, node.stroke, false);
  out += ">\n";
  // With per-marker colors, only as many markers as there are colors are written, which keeps
  // colors[i] in range. Positions beyond them are dropped.
  const std::size_t n =
      node.colors ? std::min(node.positions.size(), node.colors->size()) : node.positions.size();
  // One <use> is about 50 bytes; reserving up front avoids repeated regrowth of
  // a body that is mostly markers.
  out.reserve(out.size() + n * 64);
  for (std::size_t i = 0; i < n; ++i) {
    out += "<use xlink:href=\"#";
    out += id;
    out += "\" x=\"";
    append_fixed3(out, node.positions[i].x);
    out += "\" y=\"";
    append_fixed3(out, node.positions[i].y);
    out.push_back('"');
    if (node.colors) {
      const scene::Color& c = (*node.colors)[i];
      out += " fill=\"";
      append_hex(out, c.r, c.g, c.b);
      out.push_back('"');
      // The per-<use> fill overrides the group's fill for that marker only.
      append_alpha(out, "fill-opacity", c.a);
    }
    out += "/>\n";
  }
  out += "</g>\n";
}

void SvgWriter::open_group(const scene::Group& group) {
  std::string& out = body_;
  out += "<g";
  const scene::Transform& t = group.transform;
  bool identity = true;
  // All six entries must equal the identity exactly for the transform attribute to be left out.
  for (std::size_t i = 0; i < 6; ++i)
    identity = identity && t[i] == scene::kIdentityTransform[i];
  if (!identity) {
    out += " transform=\"matrix(";
    for (std::size_t i = 0; i < 6; ++i) {
      if (i) out.push_back(',');
      append_fixed3(out, t[i]);
    }
    out += ")\"";
  }
  // Opacity is written only below 1. A NaN opacity compares false and writes nothing.
  if (1.0f > group.opacity) {
    out += " opacity=\"";
    append_fixed3(out, group.opacity);
    out.push_back('"');
  }
  if (group.clip) {
    std::string id = "clip";
    // clipPathUnits="userSpaceOnUse" reads the clip path in the user space of the group that
    // references it, that is, inside its transform.
    append_u64(id, next_clip_id_++);
    defs_ += "<clipPath id=\"";
    defs_ += id;
    defs_ += "\" clipPathUnits=\"userSpaceOnUse\"><path d=\"";
    append_path_data(defs_, group.clip->path);
    defs_.push_back('"');
    if (group.clip->even_odd) defs_ += " clip-rule=\"evenodd\"";
    defs_ += "/></clipPath>\n";
    out += " clip-path=\"url(#";
    out += id;
    out += ")\"";
  }
  out += ">\n";
}

// Group payloads fall through every branch and write nothing; render_node opens groups itself.
void SvgWriter::write_leaf(const scene::Node& node) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, scene::PathNode>)
          write_path(n);
        else if constexpr (std::is_same_v<T, scene::TextNode>)
          write_text(n);
        else if constexpr (std::is_same_v<T, scene::ImageNode>)
          write_image(n);
        else if constexpr (std::is_same_v<T, scene::MarkersNode>)
          write_markers(n);
      },
      node.payload);
}

void SvgWriter::render_node(const scene::Node& node) {
  const auto* root = std::get_if<scene::Group>(&node.payload);
  if (!root) {
    write_leaf(node);
    return;
  }
  // Groups nest as deep as the caller made them: an explicit stack of (group,
  // next child, ctm outside the group) instead of recursion.
  struct Frame {
    const scene::Group* group;
    std::size_t next;
    scene::Transform outer_ctm;
  };
  std::vector<Frame> stack;
  auto enter = [&](const scene::Group& g) {
    open_group(g);
    // The frame keeps the ctm from outside the group, and it is restored when the group closes.
    // Meanwhile ctm_ includes this group's transform, so write_image's page_part sees the image's
    // full placement.
    stack.push_back({&g, 0, ctm_});
    ctm_ = scene::compose(ctm_, g.transform);
  };
  enter(*root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.group->children.size()) {
      ctm_ = top.outer_ctm;
      stack.pop_back();
      body_ += "</g>\n";
      continue;
    }
    const scene::Node& child = top.group->children[top.next++];
    // enter pushes onto stack, which may reallocate. top must not be used after it, and the loop
    // re-reads back() on the next pass.
    if (const auto* g = std::get_if<scene::Group>(&child.payload))
      enter(*g);  // invalidates `top`
    else
      write_leaf(child);
  }
}

std::size_t SvgDocument::size() const {
  std::size_t n = 0;
  for (const std::string& p : parts)
    n += p.size();
  return n;
}

std::string SvgDocument::text() const {
  std::string out;
  // Reserving the summed size lets the join copy each part once without regrowth.
  out.reserve(size());
  for (const std::string& p : parts)
    out += p;
  return out;
}

base::Result<SvgDocument> scene_to_svg(const scene::Scene& scene, double dpi) {
  // The image check runs before any text is built, so a failing scene costs no encoding work.
  if (auto fits = scene::check_embedded_images(scene.nodes, dpi, scene.width, scene.height,
                                               "to_svg");
      !fits)
    return std::unexpected(fits.error());
  FontNames font_names;
  std::string style;
  // Fonts are collected before any node is written, so family_of sees every font that a text node
  // uses.
  collect_fonts(scene.nodes, font_names, style);
  SvgWriter writer(font_names, dpi, scene.width, scene.height);
  for (const scene::Node& node : scene.nodes)
    writer.render_node(node);

  SvgDocument doc;
  doc.ascii = writer.ascii();
  std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\""
      " xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"";
  // width and height are in points, and the viewBox uses the same numbers, so one user unit is one
  // point.
  append_short64(head, scene.width);
  head += "pt\" height=\"";
  append_short64(head, scene.height);
  head += "pt\" viewBox=\"0 0 ";
  append_short64(head, scene.width);
  head.push_back(' ');
  append_short64(head, scene.height);
  head += "\">\n";
  // The style sheet sits inside <defs>. When style is present, head ends with "<defs><style>\n".
  const bool has_defs = !style.empty() || !writer.defs().empty();
  if (has_defs) {
    head += "<defs>";
    if (!style.empty()) head += "<style>\n";
  }
  doc.parts.push_back(std::move(head));
  if (!style.empty()) {
    doc.parts.push_back(std::move(style));
    doc.parts.emplace_back("</style>");
  }
  if (has_defs) {
    // When only style is present, defs_ is empty but still carries the closing </defs> tag, so the
    // parts always close what head opened.
    writer.defs() += "</defs>\n";
    doc.parts.push_back(std::move(writer.defs()));
  }
  writer.body() += "</svg>\n";
  doc.parts.push_back(std::move(writer.body()));
  return doc;
}

}  // namespace trelvik::svg
