// The PNG container (PNG 5): signature, chunks with their CRC-32, IHDR, pHYs, the
// zlib stream spread over IDAT chunks, and the whole-image encoder the exporters
// share.
#include "png_p.h"

#include <emmintrin.h>
#include <immintrin.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

namespace trelvik::png {

// The eight fixed bytes that open every PNG; they go out before IHDR.
void write_signature(std::vector<std::uint8_t>& out) {
  static const std::uint8_t sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  out.insert(out.end(), sig, sig + 8);
}

// Layout is big-endian length, four-byte type, data, then CRC-32 over the type and data only, not
// the length.
void write_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::uint8_t* data,
                 std::size_t size) {
  put_u32(out, static_cast<std::uint32_t>(size));
  // The offset of the type is kept so the CRC covers exactly size + 4 bytes, starting at the type.
  const std::size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  // With size 0, as for IEND, data may be null, so nothing is inserted.
  if (size) out.insert(out.end(), data, data + size);
  const uLong crc = crc32_z(crc32(0L, Z_NULL, 0), out.data() + type_at, size + 4);
  put_u32(out, static_cast<std::uint32_t>(crc));
}

void write_ihdr(std::vector<std::uint8_t>& out, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> d;
  put_u32(d, width);
  put_u32(d, height);
  // Bit depth 8, colour type 6 (RGBA), then compression, filter and interlace methods all 0.
  const std::uint8_t rest[5] = {8, 6, 0, 0, 0};
  d.insert(d.end(), rest, rest + 5);
  write_chunk(out, "IHDR", d.data(), d.size());
}

void write_phys(std::vector<std::uint8_t>& out, std::uint32_t ppm) {
  std::vector<std::uint8_t> d;
  put_u32(d, ppm);
  put_u32(d, ppm);
  // Unit specifier 1 means pixels per metre; the same value goes to both axes, so pixels are
  // square.
  d.push_back(1);
  write_chunk(out, "pHYs", d.data(), d.size());
}

base::Result<void> check_frame_len(std::size_t bytes, std::size_t stride, std::uint32_t width,
                                   std::uint32_t height, std::optional<std::size_t> frame) {
  // checked_mul is empty when stride * height overflows size_t; the message then still reports the
  // true expected size.
  const auto need = base::checked_mul(stride, height);
  if (need && *need == bytes) return {};
  const std::string subject = frame ? "frame " + std::to_string(*frame) : "pixel buffer";
  std::string exp_text;
  if (need) {
    exp_text = std::to_string(*need);
  } else {
    // stride * height beyond size_t: print the exact 128-bit product.
    unsigned __int128 p = static_cast<unsigned __int128>(stride) * height;
    // Decimal digits come out least significant first and are inserted at the front, e.g. 120
    // gives "0", "20", "120".
    while (p > 0) {
      exp_text.insert(exp_text.begin(), static_cast<char>('0' + static_cast<int>(p % 10)));
      p /= 10;
    }
  }
  return base::fail(subject + " is " + std::to_string(bytes) + " bytes, expected " + exp_text +
                    " for " + std::to_string(width) + " x " + std::to_string(height));
}

// Header, segments (released once copied), an empty final block when there is no
// data at all (so the stream stays decodable), Adler-32 trailer.
void append_zlib(std::vector<std::uint8_t>& out, std::vector<DeflateSegment>& segs) {
  // The Adler-32 of the uncompressed data is folded from per-segment values, so no byte is hashed
  // again here.
  const std::uint32_t adler = combined_adler(segs);
  // zlib header: deflate with a 32 KiB window, with check bits that make 0x789C a multiple of 31.
  out.push_back(0x78);
  out.push_back(0x9C);
  if (segs.empty()) {
    // An empty final fixed-Huffman block, written only when there are no segments.
    out.push_back(0x03);
    out.push_back(0x00);
  }
  for (DeflateSegment& s : segs) {
    out.insert(out.end(), s.data.begin(), s.data.end());
    s.data = {};
  }
  put_u32(out, adler);
}

// Same stream as append_zlib, but routed through StreamChunks and passing each segment's
// precomputed CRC-32 with its bytes.
void write_zlib_chunks(StreamChunks& chunks, std::vector<DeflateSegment>& segs) {
  const std::uint32_t adler = combined_adler(segs);
  const std::uint8_t header[4] = {0x78, 0x9C, 0x03, 0x00};
  // The array holds the header plus the empty final block; all 4 bytes are sent only when segs is
  // empty.
  chunks.append(header, segs.empty() ? 4 : 2);
  for (DeflateSegment& s : segs) {
    chunks.append(s.data.data(), s.data.size(), s.crc);
    s.data = {};
  }
  const std::uint8_t trailer[4] = {
      static_cast<std::uint8_t>(adler >> 24), static_cast<std::uint8_t>(adler >> 16),
      static_cast<std::uint8_t>(adler >> 8), static_cast<std::uint8_t>(adler)};
  chunks.append(trailer, 4);
  chunks.finish();
}

void write_idat(std::vector<std::uint8_t>& out, std::vector<DeflateSegment>& segments,
                std::size_t max_chunk) {
  // The chunk limit is clamped so every IDAT carries at least 1 and at most kMaxChunkData bytes.
  StreamChunks chunks(out, "IDAT", nullptr, std::clamp<std::size_t>(max_chunk, 1, kMaxChunkData));
  write_zlib_chunks(chunks, segments);
}

std::uint32_t pixels_per_metre(double dpi) {
  // There are 0.0254 metres to an inch, so 72 dpi gives 2834.6, which rounds to 2835.
  const double v = std::round(dpi / 0.0254);
  // A negated comparison also catches NaN, zero and negative dpi, which all become 0.
  if (!(v > 0)) return 0;
  // Values that would not fit in 32 bits saturate at the largest unsigned 32-bit value.
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

base::Result<std::vector<std::uint8_t>> encode_rgba(const std::uint8_t* pixels, std::size_t bytes,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::optional<std::uint32_t> ppm, int level) {
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  if (auto ok = check_frame_len(bytes, stride, width, height, std::nullopt); !ok)
    return std::unexpected(ok.error());
  std::vector<DeflateSegment> segs = filter_and_deflate(pixels, stride, height, level);
  // IDAT is written in place so the zlib stream is never held twice.
  std::vector<std::uint8_t> out;
  // The reservation is the compressed size plus room for the signature, IHDR, pHYs, IEND and chunk
  // framing.
  out.reserve(compressed_size(segs) + 128);
  write_signature(out);
  write_ihdr(out, width, height);
  if (ppm) write_phys(out, *ppm);
  write_idat(out, segs);
  write_chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace trelvik::png
