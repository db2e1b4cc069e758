// Opened faces, shared by shaping, coverage tests, metrics and outlines. Opening
// a HarfBuzz face and font per call is a measurable share of shaping a short
// label and of drawing a glyph (see face.cpp), so faces are kept per font buffer
// (the identity the rest of the system uses for "the same font") in a small
// process-wide table.
#pragma once

#include <hb.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "outline.h"
#include "scene.h"

namespace trelvik::text {

// One Unicode character-map subtable that the coverage rule accepts.
struct CmapSubtable {
  std::uint16_t format = 0;
  const std::uint8_t* data = nullptr;  // start of the subtable inside the font bytes
  std::size_t size = 0;                // bytes available from `data` to the table end
};

struct OpenFace {
  base::SharedBytes keep;  // the bytes HarfBuzz reads; alive as long as this is
  hb_face_t* face = nullptr;
  hb_font_t* font = nullptr;  // scale = upem: positions and outlines in font units
  unsigned upem = 0;
  std::vector<CmapSubtable> cmap;
  EmBox em_box;  // see font_em_box

  OpenFace() = default;
  OpenFace(const OpenFace&) = delete;
  OpenFace& operator=(const OpenFace&) = delete;
  ~OpenFace();

  bool covers(char32_t c) const;
};

// The opened face of `font`, or nullptr when HarfBuzz cannot read it (no glyphs,
// or a face index beyond the collection). Thread-safe.
std::shared_ptr<const OpenFace> open_face(const scene::FontData& font);

// The same checks without touching the cache (for validating fresh loads).
bool is_usable_font(const std::vector<std::uint8_t>& bytes, std::uint32_t index);

}  // namespace trelvik::text
