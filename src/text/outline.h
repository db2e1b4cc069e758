// Glyph outlines for the renderers. The outline comes straight from the font,
// unhinted, scaled so that one em equals `ppem` units: the raster backend asks for
// ppem = the run's size in points, so coordinates arrive in points, y up.
#pragma once

#include <cstdint>
#include <optional>

#include "scene.h"

namespace trelvik::text {

// Receives one glyph outline in the order the font defines it.
struct OutlineSink {
  virtual ~OutlineSink() = default;
  virtual void move_to(float x, float y) = 0;
  virtual void line_to(float x, float y) = 0;
  virtual void quad_to(float cx, float cy, float x, float y) = 0;
  virtual void cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y) = 0;
  virtual void close() = 0;
};

// Draws glyph `glyph_id` of `font` into `sink`. Returns false when the face
// cannot be read (the sink then received nothing). Safe to call from several
// threads at once.
bool draw_glyph_outline(const scene::FontData& font, std::uint16_t glyph_id, float ppem,
                        OutlineSink& sink);

// A box, in em units (font units / unitsPerEm, y up), that holds every glyph of
// the face: the head table's global bounds joined with the em square and widened
// by half an em, because some fonts leave stale values there. Lets a renderer
// skip glyphs far outside the pixels it is drawing without reading outlines.
// nullopt when the face cannot be read.
struct EmBox {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
std::optional<EmBox> font_em_box(const scene::FontData& font);

// The bounds the font records for one glyph, in points at `ppem` (y up),
// widened by one font unit; nullopt when the face cannot be read or the glyph
// has no extents. Cheap for TrueType outlines (the glyph header); for CFF it
// costs about as much as drawing the glyph.
std::optional<EmBox> glyph_box(const scene::FontData& font, std::uint16_t glyph_id, float ppem);

}  // namespace trelvik::text
