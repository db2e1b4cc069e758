// Pieces the encoder's files share and nothing outside src/png/ needs.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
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

// Writes one frame's zlib stream as chunks of `type`. fdAT chunks start with a
// sequence number taken from (and advancing) `sequence`; IDAT chunks have none.
// A new chunk is opened only when the current one reaches max_chunk data bytes.
// `crc`, when given to append(), is the CRC-32 of all n bytes: it is folded in
// with crc32_combine when the bytes go into one chunk instead of being read
// again on the calling thread.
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

// A zlib stream of `segments` through `chunks`: header, segments (released once
// copied; an empty final block when there are none), the combined Adler-32,
// then the last chunk closed.
void write_zlib_chunks(StreamChunks& chunks, std::vector<DeflateSegment>& segments);

}  // namespace trelvik::png
