// Unit tests of animation internals Python cannot reach: an APNG frame stream
// continued over several fdAT chunks (only a frame of over 2 GB compressed does
// that), and NeuQuant's vector kernels against the plain ones.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base.h"
#include "gif_p.h"
#include "png.h"

namespace trelvik {
namespace {

// A chunk's four-letter type and its payload, without the length and CRC fields around it.
struct Chunk {
  std::string type;
  std::vector<std::uint8_t> data;
};

// PNG stores lengths, CRCs and sequence numbers as big-endian 32-bit values.
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Skips the 8-byte signature, then reads each chunk as length, type, data and CRC, checking every
// CRC and that the last chunk ends exactly at the end of the file.
std::vector<Chunk> parse_chunks(const std::vector<std::uint8_t>& file) {
  std::vector<Chunk> out;
  std::size_t pos = 8;
  while (pos < file.size()) {
    const std::uint32_t len = be32(file.data() + pos);
    Chunk c{std::string(file.begin() + pos + 4, file.begin() + pos + 8),
            std::vector<std::uint8_t>(file.begin() + pos + 8, file.begin() + pos + 8 + len)};
    // The CRC covers the type and data, len + 4 bytes starting at the type field.
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), file.data() + pos + 4, len + 4);
    EXPECT_EQ(be32(file.data() + pos + 8 + len), crc) << c.type;
    out.push_back(std::move(c));
    // 12 bytes are the length, type and CRC fields around the data.
    pos += 12 + len;
  }
  EXPECT_EQ(pos, file.size());
  return out;
}

// Seeded noise is the same on every run; the test relies on it staying at least 4,800 bytes per
// frame once compressed.
std::vector<std::uint8_t> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v)
    b = static_cast<std::uint8_t>(rng());
  return v;
}

TEST(Apng, StreamsLongerThanAChunkContinueWithTheNextSequenceNumbers) {
  const std::uint32_t w = 40, h = 30;
  std::vector<std::vector<std::uint8_t>> pixels = {noise(w * h * 4, 1), noise(w * h * 4, 2),
                                                   noise(w * h * 4, 3)};
  std::vector<std::vector<png::DeflateSegment>> frames;
  for (const auto& p : pixels)
    frames.push_back(png::filter_and_deflate(p.data(), w * 4, h));
  // The test requires every chunk's data to be at most 1,000 bytes, so each frame's compressed
  // stream has to continue over several chunks.
  const auto file = png::assemble_apng(frames, w, h, 2835, {1, 10, true}, 1000);
  const auto chunks = parse_chunks(file);
  // fcTL and fdAT share one sequence counter starting at 0; IDAT carries no sequence number.
  std::uint32_t next_seq = 0;
  std::vector<std::vector<std::uint8_t>> streams(3);
  // Starts at -1 so the first fcTL makes it 0; frame 0's data is IDAT and later frames use fdAT.
  int frame = -1;
  for (const Chunk& c : chunks) {
    ASSERT_LE(c.data.size(), 1000u);
    if (c.type == "fcTL") {
      EXPECT_EQ(be32(c.data.data()), next_seq++);
      ++frame;
    } else if (c.type == "fdAT") {
      EXPECT_EQ(be32(c.data.data()), next_seq++);
      ASSERT_GE(frame, 1);
      // Drops fdAT's leading 4-byte sequence number so only the stream bytes are joined.
      streams[static_cast<std::size_t>(frame)].insert(
          streams[static_cast<std::size_t>(frame)].end(), c.data.begin() + 4, c.data.end());
    } else if (c.type == "IDAT") {
      EXPECT_EQ(frame, 0);
      streams[0].insert(streams[0].end(), c.data.begin(), c.data.end());
    }
  }
  EXPECT_EQ(frame, 2);
  for (std::size_t k = 0; k < 3; ++k) {
    // Each frame's pieces join into one zlib stream of its filtered rows.
    std::vector<std::uint8_t> raw((w * 4 + 1) * h);
    // Each row gains one filter byte: (40 × 4 + 1) × 30 = 4,830 bytes.
    uLongf len = raw.size();
    ASSERT_EQ(uncompress(raw.data(), &len, streams[k].data(), streams[k].size()), Z_OK);
    EXPECT_EQ(len, raw.size());
    std::vector<std::uint8_t> expect = png::filter_scanlines(pixels[k].data(), w * 4, h);
    EXPECT_EQ(raw, expect);
  }
}

TEST(NeuQuant, VectorKernelsLearnThePlainPalette) {
  // A smooth gradient with a few small saturated patches, like a plot frame.
  const std::size_t w = 320, h = 200;
  std::vector<std::uint8_t> px(w * h * 4);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (y * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      // Diagonal stripes where (x + y) % 97 < 5 give saturated blue patches.
      p[2] = static_cast<std::uint8_t>((x + y) % 97 < 5 ? 250 : 40);
      p[3] = 255;
    }
  const auto vector = raster::gif::neuquant_palette(px.data(), w * h, raster::gif::kSampling);
  std::vector<std::uint8_t> plain;
  {
    // The cap lasts only inside the braces, so this call runs at SSE2 while the first ran at the
    // machine's level.
    base::ScopedSimdLevel cap(base::SimdLevel::Sse2);
    plain = raster::gif::neuquant_palette(px.data(), w * h, raster::gif::kSampling);
  }
  EXPECT_EQ(vector, plain);
  // 256 colours of three bytes each.
  EXPECT_EQ(vector.size(), 256u * 3);
}

}  // namespace
}  // namespace trelvik
