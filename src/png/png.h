// PNG encoding of RGBA8 pixels, for every exporter: the raster export writes whole
// images, the SVG and PDF writers embed images, the animated-PNG writer builds
// frames from the same chunks and zlib streams. Pixels in, bytes out: this
// library knows nothing of scenes or renderers.
//
// Large figures spend most of their export time here, so scanlines are filtered
// in parallel (per row, the filter with the smallest sum of absolute signed bytes)
// and the filtered image is deflated in independent 256 KiB segments in parallel,
// joined into one zlib stream by sync flushes and a combined Adler-32 (RFC 1950),
// without recompression.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base.h"

namespace trelvik::png {

inline constexpr std::size_t kDeflateSegmentBytes = 262144;

// PNG chunk data lengths are limited to 2^31 - 1 bytes (PNG 5.3).
inline constexpr std::size_t kMaxChunkData = 0x7FFFFFFF;

// ---- Container ------------------------------------------------------------------

// The 8-byte PNG signature.
void write_signature(std::vector<std::uint8_t>& out);
// Appends one chunk: length, type, data, CRC-32 of type and data (PNG 5.3).
void write_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::uint8_t* data,
                 std::size_t size);
// IHDR for 8-bit RGBA, no interlace.
void write_ihdr(std::vector<std::uint8_t>& out, std::uint32_t width, std::uint32_t height);
// pHYs with the same value for x and y, unit metre.
void write_phys(std::vector<std::uint8_t>& out, std::uint32_t pixels_per_metre);

// clamp(round(dpi / 0.0254)) as u32.
std::uint32_t pixels_per_metre(double dpi);

// Ok when bytes == stride * height; else "{subject} is {bytes} bytes, expected
// {stride*height} for {width} x {height}", subject "pixel buffer" or "frame {i}".
base::Result<void> check_frame_len(std::size_t bytes, std::size_t stride, std::uint32_t width,
                                   std::uint32_t height, std::optional<std::size_t> frame);

// ---- Row filters ----------------------------------------------------------------

// One filtered row (without its type byte), filter type 0..4, 4 bytes per pixel;
// `prev` is the previous row (all zeros above the first row).
void apply_filter(std::uint8_t type, const std::uint8_t* row, const std::uint8_t* prev,
                  std::size_t stride, std::uint8_t* out);

// Bytes [from, to) of the filtered row (from <= to <= stride), written to out[0 ..
// to - from); equal to the same slice of apply_filter's output.
void apply_filter_range(std::uint8_t type, const std::uint8_t* row, const std::uint8_t* prev,
                        std::size_t from, std::size_t to, std::uint8_t* out);

// Scores of filter types 0..4 for one row: the sum over its stride bytes of
// |filtered byte read as int8|. Runs at base::simd_level().
std::array<std::uint64_t, 5> filter_scores(const std::uint8_t* row, const std::uint8_t* prev,
                                           std::size_t stride);

// The filter type of smallest score, the lower type on equal scores.
std::uint8_t choose_filter(const std::uint8_t* row, const std::uint8_t* prev, std::size_t stride);

// height rows of 1 + stride bytes: chosen type byte, filtered row. Parallel over
// rows.
std::vector<std::uint8_t> filter_scanlines(const std::uint8_t* pixels, std::size_t stride,
                                           std::uint32_t height);

// ---- zlib stream ----------------------------------------------------------------

// Adler-32 (RFC 1950) of `size` bytes from the start value 1: vectorised at
// SimdLevel::Avx2, else zlib's adler32_z.
std::uint32_t adler32_of(const std::uint8_t* data, std::size_t size);

struct DeflateSegment {
  std::vector<std::uint8_t> data;  // raw deflate; sync-flushed unless last
  std::uint32_t adler = 1;         // Adler-32 of the uncompressed bytes
  std::size_t length = 0;          // uncompressed length
  // CRC-32 (PNG) of `data`, folded into the IDAT chunk's CRC by write_idat; when
  // unset, write_idat hashes the bytes itself.
  std::optional<std::uint32_t> crc;
};

// ceil(size / 262144) segments compressed in parallel at level 6.
std::vector<DeflateSegment> deflate_parallel(const std::uint8_t* data, std::size_t size);

// Filtering fused with deflate: the segments of filter_scanlines(pixels) as
// deflate_parallel would make them, without the whole filtered image existing.
// `level` is zlib's deflate level (1-9).
std::vector<DeflateSegment> filter_and_deflate(const std::uint8_t* pixels, std::size_t stride,
                                               std::uint32_t height, int level = 6);

// Adler-32 of the whole input, folded from the segments' values.
std::uint32_t combined_adler(const std::vector<DeflateSegment>& segments);

// Appends the zlib stream of `segments` (header, segments, combined Adler-32; an
// empty final block when there are none) as IDAT chunks: one chunk unless the
// stream exceeds `max_chunk` bytes, which only a raster of over 2 GB of
// incompressible pixels reaches. Releases each segment's bytes once copied.
void write_idat(std::vector<std::uint8_t>& out, std::vector<DeflateSegment>& segments,
                std::size_t max_chunk = kMaxChunkData);

// Complete zlib stream of one image: filtering plus parallel deflate. `pixels`
// must hold stride * height bytes (check_frame_len first).
std::vector<std::uint8_t> frame_zlib(const std::uint8_t* pixels, std::size_t stride,
                                     std::uint32_t height);

// ---- Whole image ----------------------------------------------------------------

// A complete PNG of straight-alpha RGBA8 pixels (width * height * 4 bytes, rows top
// to bottom): signature, IHDR, pHYs when `pixels_per_metre` is set, one IDAT (see
// write_idat), IEND, deflated at `level`. Fails with check_frame_len's message
// when the size is wrong.
base::Result<std::vector<std::uint8_t>> encode_rgba(const std::uint8_t* pixels, std::size_t bytes,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::optional<std::uint32_t> pixels_per_metre,
                                                    int level = 6);

// ---- Animated PNG (APNG extension: acTL, fcTL, fdAT) ------------------------------

// Appends one fcTL chunk: sequence number, a full-size frame at (0, 0), delay
// delay_num / delay_den seconds written unchanged (0 / 0 included), dispose_op 0
// (none), blend_op 0 (source).
void write_fctl(std::vector<std::uint8_t>& out, std::uint32_t sequence, std::uint32_t width,
                std::uint32_t height, std::uint16_t delay_num, std::uint16_t delay_den);

struct ApngTiming {
  std::uint16_t delay_num = 0, delay_den = 0;
  bool infinite = true;  // acTL num_plays 0 (loop forever), else 1
};

// The APNG file of frames already compressed (each frame's segments as
// filter_and_deflate makes them; released once copied): signature, IHDR, pHYs,
// acTL, then per frame its fcTL and its zlib stream (IDAT for frame 0, which is
// also the default image; fdAT after), IEND. Sequence numbers run over fcTL and
// fdAT without gaps: 0, then 2k - 1 and 2k for frame k. Each stream is one chunk
// unless it exceeds `max_chunk` data bytes (only beyond 2 GB of compressed
// frame), where it continues in further chunks with the next sequence numbers.
// The output is reserved once for its final size.
std::vector<std::uint8_t> assemble_apng(std::vector<std::vector<DeflateSegment>>& frames,
                                        std::uint32_t width, std::uint32_t height,
                                        std::uint32_t pixels_per_metre, ApngTiming timing,
                                        std::size_t max_chunk = kMaxChunkData);

// Whole APNG of straight-alpha RGBA8 frames, each width * height * 4 bytes: every
// length checked in frame order first (check_frame_len with the frame index), then
// the frames compressed in parallel, then assemble_apng. `dpi` must already be
// finite and positive; it only sets pHYs.
base::Result<std::vector<std::uint8_t>> encode_apng(
    std::span<const std::span<const std::uint8_t>> frames, std::uint32_t width,
    std::uint32_t height, double dpi, ApngTiming timing);

}  // namespace trelvik::png
