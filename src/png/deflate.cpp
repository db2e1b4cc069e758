// Segment-parallel deflate: a segment ends with Z_SYNC_FLUSH (byte aligned, stream
// left open) except the last, which ends with Z_FINISH; concatenated they form one
// valid deflate stream. zlib's level-6 deflate is most of the time and its bytes
// are fixed, so the rest is kept off its path: each segment task filters its own
// slice and computes its Adler-32 and CRC-32, and the calling thread only joins.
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

namespace {

// Raw deflate of one segment at `level`, sync-flushed unless it is the last.
// Compresses into a scratch buffer of deflateBound bytes and keeps an exact-size
// copy, so no bound-sized buffer is zero-filled, kept or shrunk per segment.
void deflate_segment(const std::uint8_t* data, std::size_t len, bool last, DeflateSegment& seg,
                     int level = 6) {
  seg.length = len;
  seg.adler = adler32_of(data, len);
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw base::InternalError("deflate initialisation failed");
  std::size_t cap = deflateBound(&zs, len) + 16;
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[cap]);
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(len);
  zs.next_out = buf.get();
  zs.avail_out = static_cast<uInt>(cap);
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    const int rc = deflate(&zs, flush);
    const bool done = last ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out > 0);
    if (done) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      deflateEnd(&zs);
      throw base::InternalError("deflate failed");
    }
    const std::size_t used = cap - zs.avail_out;
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[cap * 2]);
    std::memcpy(bigger.get(), buf.get(), used);
    buf = std::move(bigger);
    cap *= 2;
    zs.next_out = buf.get() + used;
    zs.avail_out = static_cast<uInt>(cap - used);
  }
  seg.data.assign(buf.get(), buf.get() + (cap - zs.avail_out));
  seg.crc =
      static_cast<std::uint32_t>(crc32_z(crc32(0L, Z_NULL, 0), seg.data.data(), seg.data.size()));
  deflateEnd(&zs);
}

}  // namespace

// Filtering and compression fused per segment: row filter types are chosen first
// (parallel over rows, scoring only), then each segment task writes its own 256
// KiB slice of the filtered image into a private buffer and deflates it while it
// is still in cache. The whole filtered image never exists, and the only barrier
// before compression starts is the cheap scoring pass. Bytes equal
// filter_scanlines + deflate_parallel.
std::vector<DeflateSegment> filter_and_deflate(const std::uint8_t* pixels, std::size_t stride,
                                               std::uint32_t height, int level) {
  const std::size_t line = stride + 1;
  const std::size_t total = line * height;
  if (total == 0) return {};
  const std::vector<std::uint8_t> zeros(stride, 0);
  std::vector<std::uint8_t> types(height);
  base::parallel_for(
      height, std::max<std::size_t>(1, 65536 / line), [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) {
          const std::uint8_t* row = pixels + y * stride;
          types[y] = choose_filter(row, y == 0 ? zeros.data() : row - stride, stride);
        }
      });
  const std::size_t n = (total + kDeflateSegmentBytes - 1) / kDeflateSegmentBytes;
  std::vector<DeflateSegment> segs(n);
  base::parallel_for(n, 1, [&](std::size_t begin, std::size_t end) {
    std::unique_ptr<std::uint8_t[]> slice(new std::uint8_t[std::min(kDeflateSegmentBytes, total)]);
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t off = k * kDeflateSegmentBytes;
      const std::size_t len = std::min(kDeflateSegmentBytes, total - off);
      // Rows overlapping [off, end): row y holds its type byte at y * line and
      // filtered byte i at y * line + 1 + i.
      const std::size_t end_at = off + len;
      for (std::size_t y = off / line; y < height && y * line < end_at; ++y) {
        const std::size_t row_at = y * line;
        if (row_at >= off) slice[row_at - off] = types[y];
        const std::size_t from = off > row_at + 1 ? off - row_at - 1 : 0;
        const std::size_t stop = std::min(end_at, row_at + line);
        const std::size_t to = stop > row_at + 1 ? stop - row_at - 1 : 0;
        const std::uint8_t* row = pixels + y * stride;
        apply_filter_range(types[y], row, y == 0 ? zeros.data() : row - stride, from, to,
                           slice.get() + (row_at + 1 + from - off));
      }
      deflate_segment(slice.get(), len, k + 1 == n, segs[k], level);
    }
  });
  return segs;
}

std::vector<DeflateSegment> deflate_parallel(const std::uint8_t* data, std::size_t size) {
  const std::size_t n = (size + kDeflateSegmentBytes - 1) / kDeflateSegmentBytes;
  std::vector<DeflateSegment> segs(n);
  base::parallel_for(n, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t off = k * kDeflateSegmentBytes;
      deflate_segment(data + off, std::min(kDeflateSegmentBytes, size - off), k + 1 == n, segs[k]);
    }
  });
  return segs;
}

std::uint32_t combined_adler(const std::vector<DeflateSegment>& segments) {
  uLong a = 1;
  for (const DeflateSegment& s : segments)
    a = adler32_combine(a, s.adler, static_cast<z_off_t>(s.length));
  return static_cast<std::uint32_t>(a);
}

std::size_t compressed_size(const std::vector<DeflateSegment>& segs) {
  std::size_t n = 0;
  for (const DeflateSegment& s : segs)
    n += s.data.size();
  return n;
}

std::vector<std::uint8_t> frame_zlib(const std::uint8_t* pixels, std::size_t stride,
                                     std::uint32_t height) {
  std::vector<DeflateSegment> segs = filter_and_deflate(pixels, stride, height);
  std::vector<std::uint8_t> out;
  out.reserve(compressed_size(segs) + 8);
  append_zlib(out, segs);
  return out;
}

}  // namespace trelvik::png
