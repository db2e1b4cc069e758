// Nearest-colour search in a palette of up to 256 colours, shared by the GIF
// encoder's mapping of pixels to NeuQuant palettes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace trelvik::raster::gif {

// The palette sorted by green with, for every green value, where its entries
// start. A search walks outwards from the pixel's green and stops on each side
// once the green difference alone reaches the best distance found, which on a
// spread-out palette visits a few dozen entries instead of 256.
class NearestColour {
 public:
  explicit NearestColour(const std::vector<std::uint8_t>& palette_rgb);
  // Index (into the palette as given) of the colour of smallest squared RGB
  // distance; the lowest such index on ties.
  std::uint8_t find(int r, int g, int b) const;

 private:
  struct Entry {
    std::int32_t r, g, b, index;
  };
  std::vector<Entry> sorted_;
  std::array<std::int32_t, 257> start_{};  // first entry with green >= g
};

}  // namespace trelvik::raster::gif
