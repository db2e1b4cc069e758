// Animated PNG: the APNG extension's acTL / fcTL / fdAT chunks around zlib streams
// made by the same parallel filter-and-deflate as a still PNG. Frames arrive
// compressed as deflate segments that already carry their CRC-32, so the calling
// thread only copies bytes into one output reserved for the final size and folds
// the CRCs with crc32_combine; nothing is hashed or compressed twice.
#include <zlib.h>

#include <algorithm>

#include "png_p.h"

namespace trelvik::png {

namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Bytes of one frame's zlib stream: header, segments (or the empty final block
// when there are none), Adler-32.
std::size_t stream_size(const std::vector<DeflateSegment>& segs) {
  return compressed_size(segs) + (segs.empty() ? 4 : 2) + 4;
}

}  // namespace

void write_fctl(std::vector<std::uint8_t>& out, std::uint32_t sequence, std::uint32_t width,
                std::uint32_t height, std::uint16_t delay_num, std::uint16_t delay_den) {
  std::vector<std::uint8_t> d;
  d.reserve(26);
  put_u32(d, sequence);
  put_u32(d, width);
  put_u32(d, height);
  put_u32(d, 0);  // x_offset
  put_u32(d, 0);  // y_offset
  put_u16(d, delay_num);
  put_u16(d, delay_den);
  d.push_back(0);  // dispose_op: none
  d.push_back(0);  // blend_op: source
  write_chunk(out, "fcTL", d.data(), d.size());
}

std::vector<std::uint8_t> assemble_apng(std::vector<std::vector<DeflateSegment>>& frames,
                                        std::uint32_t width, std::uint32_t height,
                                        std::uint32_t pixels_per_metre, ApngTiming timing,
                                        std::size_t max_chunk) {
  // A chunk must hold at least one data byte after an fdAT sequence number.
  max_chunk = std::clamp<std::size_t>(max_chunk, 5, kMaxChunkData);
  std::size_t total = 128;
  for (const auto& f : frames) {
    const std::size_t bytes = stream_size(f);
    total += bytes + 64 + (bytes / (max_chunk - 4)) * 16;
  }
  std::vector<std::uint8_t> out;
  out.reserve(total);
  write_signature(out);
  write_ihdr(out, width, height);
  write_phys(out, pixels_per_metre);
  std::vector<std::uint8_t> actl;
  put_u32(actl, static_cast<std::uint32_t>(frames.size()));
  put_u32(actl, timing.infinite ? 0 : 1);
  write_chunk(out, "acTL", actl.data(), actl.size());
  std::uint32_t sequence = 0;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    write_fctl(out, sequence++, width, height, timing.delay_num, timing.delay_den);
    if (k == 0) {
      StreamChunks chunks(out, "IDAT", nullptr, max_chunk);
      write_zlib_chunks(chunks, frames[k]);
    } else {
      StreamChunks chunks(out, "fdAT", &sequence, max_chunk);
      write_zlib_chunks(chunks, frames[k]);
    }
  }
  write_chunk(out, "IEND", nullptr, 0);
  return out;
}

base::Result<std::vector<std::uint8_t>> encode_apng(
    std::span<const std::span<const std::uint8_t>> frames, std::uint32_t width,
    std::uint32_t height, double dpi, ApngTiming timing) {
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  for (std::size_t k = 0; k < frames.size(); ++k)
    if (auto ok = check_frame_len(frames[k].size(), stride, width, height, k); !ok)
      return std::unexpected(ok.error());
  std::vector<std::vector<DeflateSegment>> streams(frames.size());
  // One task per frame; each splits again into rows and segments inside.
  base::parallel_for(frames.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k)
      streams[k] = filter_and_deflate(frames[k].data(), stride, height);
  });
  return assemble_apng(streams, width, height, pixels_per_metre(dpi), timing);
}

}  // namespace trelvik::png
