// The PDF exporter: a scene written as a one-page PDF 1.7 document by our own
// writer. Paths stay vectors, text stays text (Type 0 fonts subset with
// hb-subset, ToUnicode maps and /ActualText where glyphs and characters do not
// pair up), images are embedded at the vector documents' sizing rule with their
// alpha as a soft mask. With `tagged` the page is one Figure structure element
// carrying alternate text, plus metadata. Only reads the scene.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base.h"
#include "scene.h"

namespace trelvik::pdf {

struct PdfOptions {
  bool tagged = false;
  std::optional<std::string> title;  // tagged documents only
  std::optional<std::string> alt;    // tagged documents only; "figure" when absent
  double dpi = 200.0;                // embedded raster resolution; 200 when not positive and finite
};

// Deepest group nesting written (deeper scenes fail instead of exhausting the
// stack of the recursive walk).
inline constexpr std::size_t kMaxGroupDepth = 1000;

// Scene.to_pdf. Fails with "figure size must be positive, got {w} x {h} pt" when
// the page size is not positive and finite as a 32-bit float (or reaches the
// 32-bit float limit), the nesting message beyond kMaxGroupDepth,
// scene::check_embedded_images' error ("to_pdf would embed images of ...", a
// MemoryError), or "PDF serialization failed: {why}".
base::Result<std::vector<std::uint8_t>> scene_to_pdf(const scene::Scene& scene,
                                                     const PdfOptions& options);

}  // namespace trelvik::pdf
