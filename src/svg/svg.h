// Scene -> SVG document. Text stays <text> with the fonts embedded as base64
// @font-face rules, markers are one <defs> shape plus a <use> per position, and
// only images become pixels (PNG at the export dpi, re-derived from their values
// when they carry a colormap field). The writer walks groups with an explicit
// stack, so nesting depth is bounded by memory, not by the thread's stack.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "scene.h"

namespace trelvik::svg {

// SVG path data: one token per command ("M1.000 2.000", "L..", "Q..", "C..",
// "Z"), coordinates with exactly three decimals, tokens separated by one blank.
// An empty path gives "".
std::string path_data(const scene::Path& path);

// Embedded fonts by the identity of their shared byte buffer, in the order first
// met; the family name of entry n is "TrelvikFont{n}".
using FontNames = std::vector<std::pair<const std::vector<std::uint8_t>*, std::string>>;

// Walks `nodes` depth first (text nodes and group children, in drawing order) and,
// for every glyph run whose font buffer is not yet in `font_names`, registers it
// and appends one @font-face rule with the whole file in base64 to `style`.
void collect_fonts(const std::vector<scene::Node>& nodes, FontNames& font_names,
                   std::string& style);

// The state of one document being written.
class SvgWriter {
 public:
  SvgWriter(const FontNames& font_names, double dpi, double page_w, double page_h)
      : font_names_(font_names), dpi_(dpi), page_w_(page_w), page_h_(page_h) {}

  // Appends the node and its descendants to body() and defs().
  void render_node(const scene::Node& node);

  std::string& body() { return body_; }
  std::string& defs() { return defs_; }
  // False once any text outside ASCII has been written.
  bool ascii() const { return ascii_; }

 private:
  void write_path(const scene::PathNode& node);
  void write_text(const scene::TextNode& node);
  void write_image(const scene::ImageNode& node);
  void write_markers(const scene::MarkersNode& node);
  // Writes the group's start tag and returns true; the caller renders children.
  void open_group(const scene::Group& group);
  void write_leaf(const scene::Node& node);
  const std::string* family_of(const scene::FontData& font) const;

  std::string body_;
  std::string defs_;
  const FontNames& font_names_;
  std::uint64_t next_clip_id_ = 0;
  std::uint64_t next_marker_id_ = 0;
  double dpi_;
  double page_w_, page_h_;  // points
  scene::Transform ctm_ = scene::kIdentityTransform;
  bool ascii_ = true;
};

// The finished document as consecutive pieces (header, defs, body, end tag),
// kept apart so the caller can copy them straight into its own string object
// instead of joining them first.
struct SvgDocument {
  std::vector<std::string> parts;
  bool ascii = true;  // every byte < 0x80

  std::size_t size() const;
  std::string text() const;  // the pieces joined
};

// The whole document for `scene`; `dpi` sizes embedded images (200 when not
// positive and finite). Fails only with scene::check_embedded_images' error
// ("to_svg would embed images of ..."), before anything is written.
base::Result<SvgDocument> scene_to_svg(const scene::Scene& scene, double dpi);

}  // namespace trelvik::svg
