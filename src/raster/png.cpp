// PNG encoder (PNG spec, ISO/IEC 15948): adaptive filtering per row and
// segment-parallel deflate. A segment ends with Z_SYNC_FLUSH (byte aligned, stream
// left open) except the last, which ends with Z_FINISH; concatenated they form one
// valid deflate stream. Buffers are released as soon as the next stage has its
// copy (pixels after filtering, filtered bytes after deflate, each segment once
// appended) so peak memory stays near two raster sizes.
#include "png.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace trelvik::raster {

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Sum of |v| with each byte read as a signed 8-bit number.
std::uint64_t score(const std::uint8_t* row, std::size_t n) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int v = static_cast<std::int8_t>(row[i]);
    s += static_cast<std::uint64_t>(v < 0 ? -v : v);
  }
  return s;
}

inline std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

}  // namespace

void write_signature(std::vector<std::uint8_t>& out) {
  static const std::uint8_t sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  out.insert(out.end(), sig, sig + 8);
}

void write_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::uint8_t* data,
                 std::size_t size) {
  put_u32(out, static_cast<std::uint32_t>(size));
  const std::size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  if (size) out.insert(out.end(), data, data + size);
  const uLong crc = crc32_z(crc32(0L, Z_NULL, 0), out.data() + type_at, size + 4);
  put_u32(out, static_cast<std::uint32_t>(crc));
}

void write_ihdr(std::vector<std::uint8_t>& out, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> d;
  put_u32(d, width);
  put_u32(d, height);
  const std::uint8_t rest[5] = {8, 6, 0, 0, 0};
  d.insert(d.end(), rest, rest + 5);
  write_chunk(out, "IHDR", d.data(), d.size());
}

void write_phys(std::vector<std::uint8_t>& out, std::uint32_t ppm) {
  std::vector<std::uint8_t> d;
  put_u32(d, ppm);
  put_u32(d, ppm);
  d.push_back(1);
  write_chunk(out, "pHYs", d.data(), d.size());
}

base::Result<void> check_frame_len(std::size_t bytes, std::size_t stride, std::uint32_t width,
                                   std::uint32_t height, std::optional<std::size_t> frame) {
  const auto need = base::checked_mul(stride, height);
  if (need && *need == bytes) return {};
  const std::string subject = frame ? "frame " + std::to_string(*frame) : "pixel buffer";
  std::string exp_text;
  if (need) {
    exp_text = std::to_string(*need);
  } else {
    // stride * height beyond size_t: print the exact 128-bit product.
    unsigned __int128 p = static_cast<unsigned __int128>(stride) * height;
    while (p > 0) {
      exp_text.insert(exp_text.begin(), static_cast<char>('0' + static_cast<int>(p % 10)));
      p /= 10;
    }
  }
  return base::fail(subject + " is " + std::to_string(bytes) + " bytes, expected " + exp_text +
                    " for " + std::to_string(width) + " x " + std::to_string(height));
}

void apply_filter(std::uint8_t type, const std::uint8_t* row, const std::uint8_t* prev,
                  std::size_t stride, std::uint8_t* out) {
  constexpr std::size_t bpp = 4;
  const std::size_t head = std::min(bpp, stride);
  switch (type) {
    case 0: std::memcpy(out, row, stride); return;
    case 1:
      for (std::size_t i = 0; i < head; ++i) out[i] = row[i];
      for (std::size_t i = bpp; i < stride; ++i)
        out[i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
      return;
    case 2:
      for (std::size_t i = 0; i < stride; ++i) out[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
      return;
    case 3:
      for (std::size_t i = 0; i < head; ++i)
        out[i] = static_cast<std::uint8_t>(row[i] - (prev[i] >> 1));
      for (std::size_t i = bpp; i < stride; ++i)
        out[i] = static_cast<std::uint8_t>(row[i] - ((row[i - bpp] + prev[i]) >> 1));
      return;
    case 4:
      for (std::size_t i = 0; i < head; ++i)
        out[i] = static_cast<std::uint8_t>(row[i] - prev[i]);  // paeth(0, b, 0) = b
      for (std::size_t i = bpp; i < stride; ++i)
        out[i] = static_cast<std::uint8_t>(row[i] - paeth(row[i - bpp], prev[i], prev[i - bpp]));
      return;
    default: std::memcpy(out, row, stride); return;
  }
}

std::vector<std::uint8_t> filter_scanlines(const std::uint8_t* pixels, std::size_t stride,
                                           std::uint32_t height) {
  const std::size_t line = stride + 1;
  std::vector<std::uint8_t> out(line * height);
  const std::vector<std::uint8_t> zeros(stride, 0);
  const std::size_t grain = std::max<std::size_t>(1, 65536 / line);
  base::parallel_for(height, grain, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint8_t> scratch(stride), best(stride);
    for (std::size_t y = begin; y < end; ++y) {
      const std::uint8_t* row = pixels + y * stride;
      const std::uint8_t* prev = y == 0 ? zeros.data() : row - stride;
      std::uint8_t* dst = out.data() + y * line;
      std::uint64_t best_score = UINT64_MAX;
      std::uint8_t best_type = 0;
      for (std::uint8_t type = 0; type < 5; ++type) {
        // Filter straight into the output slot first; later candidates go to
        // scratch and replace it only when strictly better.
        std::uint8_t* target = type == 0 ? dst + 1 : scratch.data();
        apply_filter(type, row, prev, stride, target);
        const std::uint64_t s = score(target, stride);
        if (s < best_score) {
          best_score = s;
          best_type = type;
          if (type != 0) std::memcpy(dst + 1, target, stride);
        }
        if (best_score == 0) break;  // nothing later can win a tie
      }
      dst[0] = best_type;
    }
  });
  return out;
}

std::vector<DeflateSegment> deflate_parallel(const std::uint8_t* data, std::size_t size) {
  const std::size_t n = (size + kDeflateSegmentBytes - 1) / kDeflateSegmentBytes;
  std::vector<DeflateSegment> segs(n);
  base::parallel_for(n, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t off = k * kDeflateSegmentBytes;
      const std::size_t len = std::min(kDeflateSegmentBytes, size - off);
      const bool last = k + 1 == n;
      DeflateSegment& seg = segs[k];
      seg.length = len;
      seg.adler = static_cast<std::uint32_t>(adler32_z(adler32(0L, Z_NULL, 0), data + off, len));
      z_stream zs{};
      if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw base::InternalError("deflate initialisation failed");
      seg.data.resize(deflateBound(&zs, len) + 16);
      zs.next_in = const_cast<Bytef*>(data + off);
      zs.avail_in = static_cast<uInt>(len);
      zs.next_out = seg.data.data();
      zs.avail_out = static_cast<uInt>(seg.data.size());
      const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
      for (;;) {
        const int rc = deflate(&zs, flush);
        const bool done = last ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out > 0);
        if (done) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
          deflateEnd(&zs);
          throw base::InternalError("deflate failed");
        }
        const std::size_t used = seg.data.size() - zs.avail_out;
        seg.data.resize(seg.data.size() * 2);
        zs.next_out = seg.data.data() + used;
        zs.avail_out = static_cast<uInt>(seg.data.size() - used);
      }
      seg.data.resize(seg.data.size() - zs.avail_out);
      seg.data.shrink_to_fit();
      deflateEnd(&zs);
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

namespace {

// Header, segments (released once copied), an empty final block when there is no
// data at all (so the stream stays decodable), Adler-32 trailer.
void append_zlib(std::vector<std::uint8_t>& out, std::vector<DeflateSegment>& segs) {
  const std::uint32_t adler = combined_adler(segs);
  out.push_back(0x78);
  out.push_back(0x9C);
  if (segs.empty()) {
    out.push_back(0x03);
    out.push_back(0x00);
  }
  for (DeflateSegment& s : segs) {
    out.insert(out.end(), s.data.begin(), s.data.end());
    s.data = {};
  }
  put_u32(out, adler);
}

std::size_t compressed_size(const std::vector<DeflateSegment>& segs) {
  std::size_t n = 0;
  for (const DeflateSegment& s : segs) n += s.data.size();
  return n;
}

}  // namespace

namespace {

// Appends bytes to IDAT chunks of at most `max_chunk` data bytes, patching each
// chunk's length and CRC when it is closed.
class IdatWriter {
 public:
  IdatWriter(std::vector<std::uint8_t>& out, std::size_t max_chunk) : out_(out), max_(max_chunk) {}
  void append(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
      if (!open_) open();
      const std::size_t take = std::min(n, max_ - size_);
      out_.insert(out_.end(), data, data + take);
      size_ += take;
      data += take;
      n -= take;
      if (size_ == max_) close();
    }
  }
  void finish() {
    if (open_) close();
  }

 private:
  void open() {
    at_ = out_.size();
    put_u32(out_, 0);
    out_.insert(out_.end(), {'I', 'D', 'A', 'T'});
    size_ = 0;
    open_ = true;
  }
  void close() {
    for (int i = 0; i < 4; ++i) out_[at_ + i] = static_cast<std::uint8_t>(size_ >> (24 - 8 * i));
    const uLong crc = crc32_z(crc32(0L, Z_NULL, 0), out_.data() + at_ + 4, size_ + 4);
    put_u32(out_, static_cast<std::uint32_t>(crc));
    open_ = false;
  }
  std::vector<std::uint8_t>& out_;
  std::size_t max_;
  std::size_t at_ = 0, size_ = 0;
  bool open_ = false;
};

}  // namespace

void write_idat(std::vector<std::uint8_t>& out, std::vector<DeflateSegment>& segments,
                std::size_t max_chunk) {
  IdatWriter w(out, std::clamp<std::size_t>(max_chunk, 1, kMaxChunkData));
  const std::uint32_t adler = combined_adler(segments);
  const std::uint8_t header[4] = {0x78, 0x9C, 0x03, 0x00};
  w.append(header, segments.empty() ? 4 : 2);
  for (DeflateSegment& s : segments) {
    w.append(s.data.data(), s.data.size());
    s.data = {};
  }
  const std::uint8_t trailer[4] = {static_cast<std::uint8_t>(adler >> 24), static_cast<std::uint8_t>(adler >> 16),
                                   static_cast<std::uint8_t>(adler >> 8), static_cast<std::uint8_t>(adler)};
  w.append(trailer, 4);
  w.finish();
}

std::vector<std::uint8_t> frame_zlib(const std::uint8_t* pixels, std::size_t stride,
                                     std::uint32_t height) {
  std::vector<DeflateSegment> segs;
  {
    const std::vector<std::uint8_t> filtered = filter_scanlines(pixels, stride, height);
    segs = deflate_parallel(filtered.data(), filtered.size());
  }
  std::vector<std::uint8_t> out;
  out.reserve(compressed_size(segs) + 8);
  append_zlib(out, segs);
  return out;
}

std::uint32_t pixels_per_metre(double dpi) {
  const double v = std::round(dpi / 0.0254);
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

void unpremultiply(std::vector<std::uint8_t>& data) {
  const std::size_t pixels = data.size() / 4;
  base::parallel_for(pixels, 1 << 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      std::uint8_t* p = data.data() + i * 4;
      const std::uint8_t a = p[3];
      if (a == 255) continue;
      if (a == 0) {
        p[0] = p[1] = p[2] = 0;
        continue;
      }
      const double k = a / 255.0;
      for (int c = 0; c < 3; ++c) {
        const double v = std::clamp(p[c] / k + 0.5, 0.0, 255.0);
        p[c] = static_cast<std::uint8_t>(v);
      }
    }
  });
}

base::Result<std::vector<std::uint8_t>> scene_to_png(const scene::Scene& scene, double dpi,
                                                     bool transparent) {
  if (!std::isfinite(dpi) || !(dpi > 0)) dpi = 72.0;
  auto rendered = render_pixmap(scene, dpi / 72.0, transparent);
  if (!rendered) return std::unexpected(rendered.error());
  PixelBuffer pixels = std::move(*rendered);
  if (transparent) unpremultiply(pixels.data);
  const std::size_t stride = static_cast<std::size_t>(pixels.width) * 4;
  if (auto ok = check_frame_len(pixels.data.size(), stride, pixels.width, pixels.height,
                                std::nullopt);
      !ok)
    return std::unexpected(ok.error());

  std::vector<DeflateSegment> segs;
  {
    std::vector<std::uint8_t> filtered = filter_scanlines(pixels.data.data(), stride, pixels.height);
    pixels.data = {};
    segs = deflate_parallel(filtered.data(), filtered.size());
  }

  // IDAT is written in place so the zlib stream is never held twice.
  std::vector<std::uint8_t> out;
  out.reserve(compressed_size(segs) + 128);
  write_signature(out);
  write_ihdr(out, pixels.width, pixels.height);
  write_phys(out, pixels_per_metre(dpi));
  write_idat(out, segs);
  write_chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace trelvik::raster
