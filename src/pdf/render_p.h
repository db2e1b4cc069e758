// The scene walk of the PDF exporter: nodes mapped onto the document writer's
// operations. Kept apart from the writer so that the writer never sees a scene
// and the mapping rules (path conversion, stroke settings, glyph placement,
// image sizing, marker recording, group pushes) read in one place.
#pragma once

#include <map>
#include <optional>
#include <string_view>

#include "scene.h"
#include "writer_p.h"

namespace trelvik::pdf {

// The path in 32-bit coordinates; nullopt when it has fewer than two elements
// (empty, or a lone MoveTo) or a coordinate that is not finite.
std::optional<PathF> to_pdf_path(const scene::Path& path);

// Stroke settings: color, width, opacity min(a / 255, 1), cap and join one to
// one, miter limit 10, the dash with offset 0. nullopt for a stroke that draws
// nothing (width zero or not finite); a negative width strokes with its
// magnitude, and a dash PDF cannot carry (a negative or non-finite entry, or all
// zero) strokes solid, as the raster backend does.
std::optional<StrokeSettings> to_pdf_stroke(const scene::StrokeStyle& stroke);

class PdfRenderer {
 public:
  PdfRenderer(Document& document, double dpi, double page_w, double page_h)
      : doc_(document), dpi_(dpi), page_w_(page_w), page_h_(page_h) {}
  void render_node(const scene::Node& node);

 private:
  void path(const scene::PathNode& node);
  void text(const scene::TextNode& node);
  void image(const scene::ImageNode& node);
  void markers(const scene::MarkersNode& node);
  void group(const scene::Group& node);

  Document& doc_;
  // Fonts by buffer identity, loaded on first use; nullopt when loading failed.
  std::map<const void*, std::optional<FontId>> fonts_;
  scene::Transform ctm_ = scene::kIdentityTransform;
  double dpi_;
  double page_w_, page_h_;  // points
};

// Renders the scene as the document's only page; `alt` present makes it one
// Figure with that alternate text.
base::Result<void> render_into(Document& document, const scene::Scene& scene,
                               std::optional<std::string_view> alt, double dpi);

}  // namespace trelvik::pdf
