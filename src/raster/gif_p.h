// The GIF89a encoder of the animation export: pixels in, bytes out, nothing of
// scenes. A frame is reduced to at most 256 colours (an exact palette when it has
// that few, else NeuQuant), its indices LZW-compressed, and the file written from
// such frames. Frames are independent, so the costly part (palette and LZW) runs
// per frame on any thread; only the final concatenation is sequential.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base.h"

namespace trelvik::raster::gif {

// GIF89a stores sizes as u16 (GIF89a section 18).
inline constexpr std::uint32_t kMaxSide = 65535;
// NeuQuant's sampling factor: one pixel in ten trains the network.
inline constexpr int kSampling = 10;

// A frame reduced to a palette. Alpha is ignored: animation frames are opaque.
struct IndexedFrame {
  std::vector<std::uint8_t> palette;  // n RGB triples, 1 <= n <= 256
  std::vector<std::uint8_t> indices;  // one entry per pixel, rows top to bottom
};

// The pixels' own colours, in order of first appearance, with each pixel's index,
// when `pixels` RGBA8 pixels hold at most 256 distinct colours; else nullopt.
std::optional<IndexedFrame> exact_palette(const std::uint8_t* rgba, std::size_t pixels);

// 256 colours (RGB triples) learnt by NeuQuant (Dekker 1994: a one-dimensional
// self-organising map of 256 neurons trained on every `sampling`-th pixel in a
// prime-stride order). Frames under 503 pixels train on every pixel.
std::vector<std::uint8_t> neuquant_palette(const std::uint8_t* rgba, std::size_t pixels,
                                           int sampling);

// Every pixel's index of its nearest palette colour (squared RGB distance).
std::vector<std::uint8_t> map_to_palette(const std::uint8_t* rgba, std::size_t pixels,
                                         const std::vector<std::uint8_t>& palette);

// exact_palette, or NeuQuant with kSampling and the nearest-colour mapping.
IndexedFrame palettize(const std::uint8_t* rgba, std::size_t pixels);

// Bits needed for the largest index that occurs, at least 2: the LZW minimum
// code size (GIF89a section 22).
int min_code_size(const std::vector<std::uint8_t>& indices);

// GIF's variable-width LZW (GIF89a appendix F) of `n` indices, each < 2^min_code:
// a clear code first, code width growing from min_code + 1 to 12, a clear code
// whenever the 4096-entry table is full, an end code last; codes packed least
// significant bit first. Not yet cut into sub-blocks.
std::vector<std::uint8_t> lzw_compress(const std::uint8_t* indices, std::size_t n, int min_code);

// One frame ready to be written.
struct EncodedFrame {
  std::vector<std::uint8_t> palette;  // n RGB triples, 1 <= n <= 256
  int min_code = 2;
  std::vector<std::uint8_t> codes;  // lzw_compress output
};

// palettize, min_code_size and lzw_compress of one width x height frame.
EncodedFrame encode_frame(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height);

// ---- File ------------------------------------------------------------------------

// Bytes write_header + write_loop (when infinite) + write_frame for each frame +
// write_trailer produce.
std::size_t file_size(const std::vector<EncodedFrame>& frames, bool infinite);

// "GIF89a", the logical screen descriptor (width, height, a 2-entry global table),
// and that table: two black entries.
void write_header(std::vector<std::uint8_t>& out, std::uint16_t width, std::uint16_t height);

// The NETSCAPE2.0 application extension with loop count 0 (loop forever).
void write_loop(std::vector<std::uint8_t>& out);

// Graphic control extension (disposal 1, `delay_cs`), image descriptor of a full
// width x height frame at (0, 0) with a local table of the smallest power of two
// >= max(n, 2) entries, the table, then the LZW data in sub-blocks of at most 255
// bytes and the block terminator. Fails, writing nothing, for a frame no GIF can
// hold (palette not 1..256 colours, code size outside 2..8, side beyond 65535).
base::Result<void> write_frame(std::vector<std::uint8_t>& out, const EncodedFrame& frame,
                               std::uint32_t width, std::uint32_t height, std::uint16_t delay_cs);

// The trailer byte 0x3B.
void write_trailer(std::vector<std::uint8_t>& out);

}  // namespace trelvik::raster::gif
