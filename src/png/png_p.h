// Pieces the encoder's files share and nothing outside src/png/ needs.
#pragma once

#include <cstdint>
#include <vector>

#include "png.h"

namespace trelvik::png {

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Sum of the segments' compressed bytes.
std::size_t compressed_size(const std::vector<DeflateSegment>& segments);

// Header, segments (released once copied), an empty final block when there is no
// data at all (so the stream stays decodable), Adler-32 trailer.
void append_zlib(std::vector<std::uint8_t>& out, std::vector<DeflateSegment>& segments);

}  // namespace trelvik::png
