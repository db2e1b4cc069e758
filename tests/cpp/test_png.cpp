// Unit tests of the PNG encoder's internals: the segment-parallel deflate
// stream, IDAT chunking and CRCs, the SIMD row filters against a plain
// per-filter reference at every SIMD level, the vector Adler-32, and the
// unpremultiply table.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "base.h"
#include "pixel.h"
#include "png.h"

namespace trelvik::png {
namespace {

// ---- PNG stream ---------------------------------------------------------------------

std::vector<std::uint8_t> inflate_raw(const std::vector<std::uint8_t>& in, std::size_t expect) {
  std::vector<std::uint8_t> out(expect + 16);
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(DeflateParallel, SegmentBoundaries) {
  for (std::size_t size : {std::size_t{262144}, std::size_t{262145}, std::size_t{3 * 262144 + 7}}) {
    std::vector<std::uint8_t> data(size);
    std::mt19937 rng(static_cast<unsigned>(size));
    for (std::size_t i = 0; i < size; ++i)
      data[i] = static_cast<std::uint8_t>((i / 300) ^ (rng() % 4));
    auto segs = deflate_parallel(data.data(), data.size());
    ASSERT_EQ(segs.size(), (size + 262143) / 262144);
    EXPECT_EQ(segs.back().length, size - (segs.size() - 1) * 262144);
    std::vector<std::uint8_t> joined;
    for (const auto& s : segs)
      joined.insert(joined.end(), s.data.begin(), s.data.end());
    EXPECT_EQ(inflate_raw(joined, size), data);
    EXPECT_EQ(combined_adler(segs),
              adler32(adler32(0, nullptr, 0), data.data(), static_cast<uInt>(size)));
  }
  EXPECT_EQ(deflate_parallel(nullptr, 0).size(), 0u);
}

TEST(FrameZlib, DecodesToFilteredRowsAndHandlesEmptyInput) {
  const std::vector<std::uint8_t> px = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::vector<std::uint8_t> z = frame_zlib(px.data(), 8, 2);
  std::vector<std::uint8_t> out(64);
  uLongf len = out.size();
  ASSERT_EQ(uncompress(out.data(), &len, z.data(), z.size()), Z_OK);
  ASSERT_EQ(len, 18u);
  // A stream with no data still decodes (to nothing).
  const std::vector<std::uint8_t> empty = frame_zlib(nullptr, 0, 0);
  len = out.size();
  EXPECT_EQ(uncompress(out.data(), &len, empty.data(), empty.size()), Z_OK);
  EXPECT_EQ(len, 0u);
}

TEST(WriteIdat, SplitsOnlyBeyondTheChunkLimit) {
  std::vector<std::uint8_t> data(300000);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  for (std::size_t limit : {kMaxChunkData, std::size_t{1000}, std::size_t{1}}) {
    auto segs = deflate_parallel(data.data(), data.size());
    std::vector<std::uint8_t> out;
    write_idat(out, segs, limit);
    // Walk the chunks: every one is IDAT with a valid CRC and at most `limit` bytes.
    std::vector<std::uint8_t> stream;
    std::size_t pos = 0, chunks = 0;
    while (pos < out.size()) {
      const std::size_t len =
          (std::size_t{out[pos]} << 24) | (out[pos + 1] << 16) | (out[pos + 2] << 8) | out[pos + 3];
      ASSERT_LE(len, limit);
      ASSERT_EQ(std::string(out.begin() + pos + 4, out.begin() + pos + 8), "IDAT");
      const uLong crc = crc32(0, out.data() + pos + 4, static_cast<uInt>(len + 4));
      const std::size_t at = pos + 8 + len;
      ASSERT_EQ(crc,
                (uLong{out[at]} << 24) | (out[at + 1] << 16) | (out[at + 2] << 8) | out[at + 3]);
      stream.insert(stream.end(), out.begin() + pos + 8, out.begin() + at);
      pos = at + 4;
      ++chunks;
    }
    EXPECT_EQ(chunks, limit == kMaxChunkData ? 1u : (stream.size() + limit - 1) / limit);
    std::vector<std::uint8_t> back(data.size());
    uLongf n = back.size();
    ASSERT_EQ(uncompress(back.data(), &n, stream.data(), stream.size()), Z_OK);
    EXPECT_EQ(back, data);
  }
}

// ---- row filters: SIMD scorer and writer against a plain per-filter reference -----

std::uint8_t ref_predictor(int type, const std::uint8_t* row, const std::uint8_t* prev,
                           std::size_t i) {
  const int a = i >= 4 ? row[i - 4] : 0, b = prev[i], c = i >= 4 ? prev[i - 4] : 0;
  switch (type) {
    case 1: return static_cast<std::uint8_t>(a);
    case 2: return static_cast<std::uint8_t>(b);
    case 3: return static_cast<std::uint8_t>((a + b) / 2);
    case 4: {
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
    }
    default: return 0;
  }
}

std::vector<std::uint8_t> ref_filtered(int type, const std::uint8_t* row, const std::uint8_t* prev,
                                       std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(row[i] - ref_predictor(type, row, prev, i));
  return out;
}

std::uint64_t ref_score(const std::vector<std::uint8_t>& f) {
  std::uint64_t s = 0;
  for (std::uint8_t v : f)
    s += static_cast<std::uint64_t>(std::abs(static_cast<int>(static_cast<std::int8_t>(v))));
  return s;
}

// Pairs (prev, row) of the kinds that take different paths: random bytes, small
// steps (so Sub/Average/Paeth win), a row equal to the one above, zero rows,
// uniform rows, extreme bytes (0x80 scores 128), and a zero row above.
std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> row_pairs(
    std::size_t n, std::mt19937& rng) {
  auto random_row = [&] {
    std::vector<std::uint8_t> r(n);
    for (auto& v : r)
      v = static_cast<std::uint8_t>(rng());
    return r;
  };
  auto smooth_row = [&] {
    std::vector<std::uint8_t> r(n);
    for (std::size_t i = 0; i < n; ++i)
      r[i] = static_cast<std::uint8_t>((i >= 4 ? r[i - 4] : rng()) + rng() % 5 - 2);
    return r;
  };
  auto uniform_row = [&] {
    std::vector<std::uint8_t> r(n);
    const std::uint8_t px[4] = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                                static_cast<std::uint8_t>(rng()), 255};
    for (std::size_t i = 0; i < n; ++i)
      r[i] = px[i % 4];
    return r;
  };
  auto extreme_row = [&] {
    std::vector<std::uint8_t> r(n);
    const std::uint8_t pick[4] = {0, 0x7F, 0x80, 0xFF};
    for (auto& v : r)
      v = pick[rng() % 4];
    return r;
  };
  const std::vector<std::uint8_t> zero(n, 0);
  std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> out;
  for (int rep = 0; rep < 3; ++rep) {
    auto r = random_row(), s = smooth_row(), u = uniform_row(), e = extreme_row();
    out.push_back({random_row(), r});
    out.push_back({s, smooth_row()});
    out.push_back({smooth_row(), s});
    out.push_back({r, r});
    out.push_back({s, s});
    out.push_back({u, u});
    out.push_back({zero, u});
    out.push_back({r, zero});
    out.push_back({zero, zero});
    out.push_back({zero, s});
    out.push_back({e, extreme_row()});
    out.push_back({uniform_row(), u});
    auto near = r;  // equal to the row above except for its very last byte
    near.back() ^= 1;
    out.push_back({r, near});
  }
  return out;
}

// Every level this CPU runs (a cap above the CPU's level would test nothing new).
std::vector<base::SimdLevel> levels_to_test() {
  std::vector<base::SimdLevel> v = {base::SimdLevel::Sse2};
  if (base::simd_level() == base::SimdLevel::Avx2) v.push_back(base::SimdLevel::Avx2);
  return v;
}

TEST(RowFilter, ScoresChoiceAndBytesMatchPlainReference) {
  std::mt19937 rng(11);
  std::vector<std::size_t> strides;
  for (std::size_t px = 1; px <= 40; ++px)
    strides.push_back(px * 4);
  for (std::size_t n : {1, 2, 3, 5, 7, 17, 35, 4000, 4004, 4096 * 4 + 12})
    strides.push_back(n);
  for (std::size_t n : strides) {
    for (const auto& [prev, row] : row_pairs(n, rng)) {
      std::array<std::uint64_t, 5> want{};
      std::array<std::vector<std::uint8_t>, 5> filtered;
      for (int t = 0; t < 5; ++t) {
        filtered[t] = ref_filtered(t, row.data(), prev.data(), n);
        want[t] = ref_score(filtered[t]);
      }
      const auto want_type =
          static_cast<std::uint8_t>(std::min_element(want.begin(), want.end()) - want.begin());
      for (base::SimdLevel level : levels_to_test()) {
        base::ScopedSimdLevel cap(level);
        ASSERT_EQ(filter_scores(row.data(), prev.data(), n), want)
            << "stride " << n << " level " << int(level);
        ASSERT_EQ(choose_filter(row.data(), prev.data(), n), want_type) << "stride " << n;
      }
      for (int t = 0; t < 5; ++t) {
        std::vector<std::uint8_t> got(n);
        apply_filter(static_cast<std::uint8_t>(t), row.data(), prev.data(), n, got.data());
        ASSERT_EQ(got, filtered[t]) << "type " << t << " stride " << n;
        // A slice written alone equals the same slice of the whole row.
        const std::size_t from = rng() % (n + 1), to = from + rng() % (n - from + 1);
        std::vector<std::uint8_t> part(to - from + 1, 0xAB);
        apply_filter_range(static_cast<std::uint8_t>(t), row.data(), prev.data(), from, to,
                           part.data());
        ASSERT_TRUE(std::equal(part.begin(), part.end() - 1,
                               filtered[t].begin() + static_cast<std::ptrdiff_t>(from)));
        ASSERT_EQ(part.back(), 0xAB) << "wrote past the slice";
      }
    }
  }
}

TEST(RowFilter, FilterScanlinesUsesTheReferenceChoice) {
  std::mt19937 rng(5);
  for (std::size_t w : {1, 3, 9, 40, 333}) {
    const std::size_t n = w * 4, h = 13;
    std::vector<std::uint8_t> px;
    for (const auto& pair : row_pairs(n, rng)) {
      if (px.size() / n == h) break;
      px.insert(px.end(), pair.second.begin(), pair.second.end());
    }
    const auto out = filter_scanlines(px.data(), n, static_cast<std::uint32_t>(h));
    ASSERT_EQ(out.size(), h * (n + 1));
    const std::vector<std::uint8_t> zero(n, 0);
    for (std::size_t y = 0; y < h; ++y) {
      const std::uint8_t* row = px.data() + y * n;
      const std::uint8_t* prev = y ? row - n : zero.data();
      std::uint64_t best = UINT64_MAX;
      int type = 0;
      for (int t = 0; t < 5; ++t) {
        const std::uint64_t s = ref_score(ref_filtered(t, row, prev, n));
        if (s < best) best = s, type = t;
      }
      const std::uint8_t* got = out.data() + y * (n + 1);
      ASSERT_EQ(got[0], type) << "row " << y;
      ASSERT_EQ(std::vector<std::uint8_t>(got + 1, got + 1 + n), ref_filtered(type, row, prev, n));
    }
  }
}

// frame_zlib filters each 256 KiB segment on its own; its stream must equal
// filtering the whole image and then deflating it, byte for byte, also where rows
// straddle segment boundaries or are longer than a segment.
TEST(FrameZlib, FusedFilterDeflateEqualsTwoStagePath) {
  std::mt19937 rng(3);
  struct Size {
    std::size_t w, h;
  };
  for (Size sz :
       {Size{1, 1}, Size{7, 3}, Size{889, 667}, Size{65535, 2}, Size{70000, 3}, Size{300, 873}}) {
    const std::size_t n = sz.w * 4;
    std::vector<std::uint8_t> px(n * sz.h);
    // Blocks of noise, flat runs and repeated rows, so all filter types and both
    // shortcuts appear.
    for (std::size_t y = 0; y < sz.h; ++y) {
      std::uint8_t* row = px.data() + y * n;
      const int kind = static_cast<int>(rng() % 4);
      if (kind == 0 && y > 0)
        std::memcpy(row, row - n, n);
      else if (kind == 1)
        std::memset(row, 0, n);
      else
        for (std::size_t i = 0; i < n; ++i)
          row[i] = static_cast<std::uint8_t>(kind == 2 ? rng() : (i / 64) * 7 + rng() % 3);
    }
    const auto filtered = filter_scanlines(px.data(), n, static_cast<std::uint32_t>(sz.h));
    auto segs = deflate_parallel(filtered.data(), filtered.size());
    std::vector<std::uint8_t> want = {0x78, 0x9C};
    for (const auto& s : segs)
      want.insert(want.end(), s.data.begin(), s.data.end());
    const std::uint32_t adler = combined_adler(segs);
    for (int k = 3; k >= 0; --k)
      want.push_back(static_cast<std::uint8_t>(adler >> (8 * k)));
    ASSERT_EQ(frame_zlib(px.data(), n, static_cast<std::uint32_t>(sz.h)), want)
        << sz.w << " x " << sz.h;
  }
}

TEST(Adler32, VectorPathMatchesZlib) {
  if (base::simd_level() != base::SimdLevel::Avx2) GTEST_SKIP() << "no AVX2 on this CPU";
  std::mt19937 rng(8);
  // All-0xFF input gives the largest lane sums; lengths cross the 32-byte step
  // and the 32 KiB reduction block.
  for (std::uint8_t fill : {std::uint8_t{0xFF}, std::uint8_t{0}, std::uint8_t{1}}) {
    for (std::size_t n : {0, 1, 31, 32, 33, 5552, 32767, 32768, 32769, 65600, 262144, 1000003}) {
      std::vector<std::uint8_t> v(n, fill);
      if (fill == 1)
        for (auto& b : v)
          b = static_cast<std::uint8_t>(rng());
      ASSERT_EQ(adler32_of(v.data(), n), adler32_z(adler32(0, nullptr, 0), v.data(), n)) << n;
    }
  }
}

TEST(Unpremultiply, EveryValueAlphaPairMatchesTheDoubleFormula) {
  // Pixel (c, 255 - c, c ^ 0x5A, a) for every c and a, in runs that mix opaque
  // and translucent neighbours; odd total so the last pixel has no partner.
  std::vector<std::uint8_t> px;
  for (int a = 0; a < 256; ++a)
    for (int c = 0; c < 256; ++c)
      px.insert(px.end(),
                {std::uint8_t(c), std::uint8_t(255 - c), std::uint8_t(c ^ 0x5A), std::uint8_t(a)});
  px.insert(px.end(), {7, 8, 9, 200});
  auto expect = [](int c, int a) {
    if (a == 255) return c;
    if (a == 0) return 0;
    return static_cast<int>(std::clamp(c / (a / 255.0) + 0.5, 0.0, 255.0));
  };
  // Sorted by alpha (long uniform runs), then shuffled (mixed groups of four).
  std::mt19937 rng(2);
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1)
      for (std::size_t i = px.size() / 4 - 1; i > 0; --i)
        std::swap_ranges(px.begin() + 4 * i, px.begin() + 4 * i + 4,
                         px.begin() + 4 * (rng() % (i + 1)));
    auto straight = px;
    base::unpremultiply(straight.data(), straight.size() / 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
      const int a = px[i + 3];
      ASSERT_EQ(straight[i + 3], a);
      for (int k = 0; k < 3; ++k)
        ASSERT_EQ(straight[i + k], expect(px[i + k], a)) << "c " << int(px[i + k]) << " a " << a;
    }
  }
}

// Segment CRCs are folded into the chunk CRC only for segments a chunk holds
// whole; here the first segment is split over chunks and the short last one
// lands whole in a chunk that already holds bytes. Segments without a CRC are
// hashed directly.
TEST(WriteIdat, ChunkCrcsWithWholeAndSplitSegments) {
  std::vector<std::uint8_t> data(262144 + 40);
  std::mt19937 rng(4);
  for (auto& b : data)
    b = static_cast<std::uint8_t>(rng() % 16);
  for (std::size_t limit : {std::size_t{50000}, std::size_t{7}, kMaxChunkData, std::size_t{0}}) {
    auto segs = deflate_parallel(data.data(), data.size());
    ASSERT_EQ(segs.size(), 2u);
    ASSERT_LT(segs[1].data.size(), 100u);
    if (limit == 0) {  // segments without a known CRC (built elsewhere): one chunk
      limit = kMaxChunkData;
      for (auto& seg : segs)
        seg.crc.reset();
    }
    std::vector<std::uint8_t> out;
    write_idat(out, segs, limit);
    std::size_t pos = 0;
    while (pos < out.size()) {
      const std::size_t len =
          (std::size_t{out[pos]} << 24) | (out[pos + 1] << 16) | (out[pos + 2] << 8) | out[pos + 3];
      const std::size_t at = pos + 8 + len;
      ASSERT_EQ(crc32(0, out.data() + pos + 4, static_cast<uInt>(len + 4)),
                (uLong{out[at]} << 24) | (out[at + 1] << 16) | (out[at + 2] << 8) | out[at + 3])
          << "limit " << limit;
      pos = at + 4;
    }
  }
}

TEST(CheckFrameLen, Messages) {
  EXPECT_TRUE(check_frame_len(32, 8, 2, 4, std::nullopt).has_value());
  auto e = check_frame_len(31, 8, 2, 4, std::nullopt);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "pixel buffer is 31 bytes, expected 32 for 2 x 4");
  e = check_frame_len(0, 8, 2, 4, std::size_t{3});
  EXPECT_EQ(e.error().message, "frame 3 is 0 bytes, expected 32 for 2 x 4");
}

}  // namespace
}  // namespace trelvik::png
