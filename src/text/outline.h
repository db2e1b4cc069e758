// Glyph outlines for the renderers. The outline comes straight from the font,
// unhinted, scaled so that one em equals `ppem` units: the raster backend asks for
// ppem = the run's size in points, so coordinates arrive in points, y up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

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

// One glyph's outline exactly as draw_glyph_outline hands it to a sink, kept
// so that renderers read a glyph once per face and size instead of once per
// occurrence (2,000 labels drew 40,000 glyphs of some 60 outlines).
struct GlyphOutline {
  enum class Verb : std::uint8_t { MoveTo, LineTo, QuadTo, CubicTo, Close };
  std::vector<Verb> verbs;
  std::vector<float> xy;  // the verbs' points in order as (x, y) pairs: points, y up
  // Bounds of every point, control points included (so of the curves too); all
  // zero for an empty outline.
  EmBox bounds;
  // Every contour is a move-to, at least one segment and a close, with nothing
  // else between contours (how HarfBuzz draws). A consumer that applies the
  // usual subpath rules may then take the verbs as they stand.
  bool closed_contours = true;
  bool finite = true;  // every coordinate is finite

  // Hands the outline to `sink` as draw_glyph_outline did.
  void replay(OutlineSink& sink) const;
  // Memory held, for the cache bound.
  std::size_t bytes() const;
};

// The outline of `glyph_id` at `ppem` (see draw_glyph_outline), from a
// process-wide cache shared by every render thread; nullptr when the face
// cannot be read. Entries are keyed by font buffer, face index, glyph and ppem
// (bit for bit), and an entry never outlives the identity of its buffer: a new
// buffer at a freed one's address is a different key. The cache holds at most
// glyph_cache_limit() bytes; past it, it is emptied (outlines already handed
// out stay valid).
std::shared_ptr<const GlyphOutline> glyph_outline(const scene::FontData& font,
                                                  std::uint16_t glyph_id, float ppem);

// Bytes the glyph cache may hold (default 32 MiB) and holds now, and the
// number of outlines in it. set_glyph_cache_limit also trims the cache to the
// new bound; it returns the previous bound.
std::size_t set_glyph_cache_limit(std::size_t bytes);
std::size_t glyph_cache_limit();
std::size_t glyph_cache_bytes();
std::size_t glyph_cache_entries();

}  // namespace trelvik::text
