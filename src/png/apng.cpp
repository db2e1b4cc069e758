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

// Writes one frame's zlib stream as chunks of `type`. fdAT chunks start with a
// sequence number taken from (and advancing) `sequence`; IDAT chunks have none.
// A new chunk is opened only when the current one reaches max_chunk data bytes.
class StreamChunks {
 public:
  StreamChunks(std::vector<std::uint8_t>& out, const char (&type)[5], std::uint32_t* sequence,
               std::size_t max_chunk)
      : out_(out), type_(type), sequence_(sequence), max_(max_chunk) {}

  void append(const std::uint8_t* data, std::size_t n,
              std::optional<std::uint32_t> crc = std::nullopt) {
    while (n > 0) {
      if (!open_) open();
      const std::size_t take = std::min(n, max_ - size_);
      out_.insert(out_.end(), data, data + take);
      crc_ = crc && take == n ? crc32_combine(crc_, *crc, static_cast<z_off_t>(n))
                              : crc32_z(crc_, data, take);
      crc.reset();  // covers the whole piece only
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
    out_.insert(out_.end(), type_, type_ + 4);
    size_ = 0;
    if (sequence_) {
      put_u32(out_, (*sequence_)++);
      size_ = 4;
    }
    crc_ = crc32_z(crc32(0L, Z_NULL, 0), out_.data() + at_ + 4, 4 + size_);
    open_ = true;
  }
  void close() {
    for (int i = 0; i < 4; ++i)
      out_[at_ + i] = static_cast<std::uint8_t>(size_ >> (24 - 8 * i));
    put_u32(out_, static_cast<std::uint32_t>(crc_));
    open_ = false;
  }

  std::vector<std::uint8_t>& out_;
  const char* type_;
  std::uint32_t* sequence_;
  std::size_t max_;
  std::size_t at_ = 0, size_ = 0;
  uLong crc_ = 0;
  bool open_ = false;
};

// Bytes of one frame's zlib stream: header, segments (or the empty final block
// when there are none), Adler-32.
std::size_t stream_size(const std::vector<DeflateSegment>& segs) {
  return compressed_size(segs) + (segs.empty() ? 4 : 2) + 4;
}

void write_stream(StreamChunks& chunks, std::vector<DeflateSegment>& segs) {
  const std::uint32_t adler = combined_adler(segs);
  const std::uint8_t header[4] = {0x78, 0x9C, 0x03, 0x00};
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
      write_stream(chunks, frames[k]);
    } else {
      StreamChunks chunks(out, "fdAT", &sequence, max_chunk);
      write_stream(chunks, frames[k]);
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
