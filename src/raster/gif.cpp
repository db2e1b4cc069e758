// GIF89a frames and file: exact palettes, nearest-colour mapping, LZW and the
// byte layout. Rendered plots are mostly long runs of one colour, so both the
// palette scan and the mapping remember the previous pixel and look colours up
// in small hash tables instead of searching per pixel; the LZW dictionary is a
// hash of (prefix code, index) pairs reset at every clear code.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "gif_p.h"
#include "neuquant_p.h"

namespace trelvik::raster::gif {

namespace {

inline std::uint32_t rgb_of(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16;
}

inline std::uint32_t hash32(std::uint32_t v) { return v * 2654435761u; }

void put_u16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Entries of the local colour table: the smallest power of two >= max(n, 2).
std::size_t table_entries(std::size_t colours) {
  return std::bit_ceil(std::max<std::size_t>(colours, 2));
}

// Least-significant-bit-first packing of variable-width codes.
class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void put(std::uint32_t code, int width) {
    acc_ |= static_cast<std::uint64_t>(code) << bits_;
    bits_ += width;
    if (bits_ >= 32) {
      const std::uint32_t w = static_cast<std::uint32_t>(acc_);
      const std::uint8_t b[4] = {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                                 static_cast<std::uint8_t>(w >> 16),
                                 static_cast<std::uint8_t>(w >> 24)};
      out_.insert(out_.end(), b, b + 4);
      acc_ >>= 32;
      bits_ -= 32;
    }
  }
  void flush() {
    while (bits_ > 0) {
      out_.push_back(static_cast<std::uint8_t>(acc_));
      acc_ >>= 8;
      bits_ -= 8;
    }
    bits_ = 0;
  }

 private:
  std::vector<std::uint8_t>& out_;
  std::uint64_t acc_ = 0;
  int bits_ = 0;
};

}  // namespace

std::optional<IndexedFrame> exact_palette(const std::uint8_t* rgba, std::size_t pixels) {
  // 1024 slots for at most 256 colours keeps probes short; the key stores the
  // colour plus a presence bit.
  constexpr std::uint32_t kSlots = 1024, kPresent = 1u << 24;
  std::array<std::uint32_t, kSlots> keys{};
  std::array<std::uint8_t, kSlots> vals{};
  IndexedFrame f;
  f.indices.resize(pixels);
  std::uint32_t last = 0xFFFFFFFFu;
  std::uint8_t last_index = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint32_t c = rgb_of(rgba + i * 4);
    if (c != last) {
      std::uint32_t s = hash32(c) >> 22;
      while (keys[s] != 0 && keys[s] != (c | kPresent))
        s = (s + 1) & (kSlots - 1);
      if (keys[s] == 0) {
        if (n == 256) return std::nullopt;
        keys[s] = c | kPresent;
        vals[s] = static_cast<std::uint8_t>(n++);
        f.palette.push_back(static_cast<std::uint8_t>(c));
        f.palette.push_back(static_cast<std::uint8_t>(c >> 8));
        f.palette.push_back(static_cast<std::uint8_t>(c >> 16));
      }
      last = c;
      last_index = vals[s];
    }
    f.indices[i] = last_index;
  }
  if (n == 0) f.palette = {0, 0, 0};  // no pixels: one (unused) colour keeps the table valid
  return f;
}

std::vector<std::uint8_t> map_to_palette(const std::uint8_t* rgba, std::size_t pixels,
                                         const std::vector<std::uint8_t>& palette) {
  const NearestColour nearest(palette);
  // Direct-mapped cache of colours already looked up: a plot's anti-aliased
  // edges repeat a few thousand colours over the frame.
  constexpr std::uint32_t kBits = 15, kSize = 1u << kBits, kPresent = 1u << 24;
  std::vector<std::uint32_t> keys(kSize, 0);
  std::vector<std::uint8_t> vals(kSize);
  std::vector<std::uint8_t> out(pixels);
  std::uint32_t last = 0xFFFFFFFFu;
  std::uint8_t last_index = 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = rgba + i * 4;
    const std::uint32_t c = rgb_of(p);
    if (c != last) {
      const std::uint32_t s = hash32(c) >> (32 - kBits);
      if (keys[s] != (c | kPresent)) {
        keys[s] = c | kPresent;
        vals[s] = nearest.find(p[0], p[1], p[2]);
      }
      last = c;
      last_index = vals[s];
    }
    out[i] = last_index;
  }
  return out;
}

IndexedFrame palettize(const std::uint8_t* rgba, std::size_t pixels) {
  if (auto exact = exact_palette(rgba, pixels)) return std::move(*exact);
  IndexedFrame f;
  f.palette = neuquant_palette(rgba, pixels, kSampling);
  f.indices = map_to_palette(rgba, pixels, f.palette);
  return f;
}

int min_code_size(const std::vector<std::uint8_t>& indices) {
  std::uint8_t top = 0;
  for (std::uint8_t v : indices)
    top = std::max(top, v);
  return std::max(2, static_cast<int>(std::bit_width(top)));
}

std::vector<std::uint8_t> lzw_compress(const std::uint8_t* indices, std::size_t n, int min_code) {
  const std::uint32_t clear = 1u << min_code, end = clear + 1;
  // Keys are prefix code (12 bits) << 8 | index, plus one so 0 marks a free slot.
  constexpr std::uint32_t kBits = 13, kSlots = 1u << kBits, kMaxCodes = 4096;
  std::vector<std::uint32_t> keys(kSlots, 0);
  std::vector<std::uint16_t> codes(kSlots);
  std::vector<std::uint8_t> out;
  out.reserve(n / 4 + 16);
  BitWriter bits(out);
  int width = min_code + 1;
  std::uint32_t next = clear + 2;
  bits.put(clear, width);
  if (n > 0) {
    std::uint32_t prefix = indices[0];
    for (std::size_t i = 1; i < n; ++i) {
      const std::uint32_t key = (prefix << 8 | indices[i]) + 1;
      std::uint32_t s = hash32(key) >> (32 - kBits);
      while (keys[s] != 0 && keys[s] != key)
        s = (s + 1) & (kSlots - 1);
      if (keys[s] == key) {
        prefix = codes[s];
        continue;
      }
      bits.put(prefix, width);
      if (next < kMaxCodes) {
        // The decoder adds this entry one code later and widens its reads as
        // soon as its next entry would not fit, i.e. when `next` reaches 2^width.
        if (next >= (1u << width)) ++width;
        keys[s] = key;
        codes[s] = static_cast<std::uint16_t>(next++);
      } else {
        // Table full: start over rather than keep coding with a frozen table.
        bits.put(clear, width);
        std::fill(keys.begin(), keys.end(), 0);
        width = min_code + 1;
        next = clear + 2;
      }
      prefix = indices[i];
    }
    bits.put(prefix, width);
    if (next < kMaxCodes && next >= (1u << width)) ++width;
  }
  bits.put(end, width);
  bits.flush();
  return out;
}

EncodedFrame encode_frame(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  IndexedFrame f = palettize(rgba, pixels);
  EncodedFrame e;
  e.min_code = min_code_size(f.indices);
  e.codes = lzw_compress(f.indices.data(), f.indices.size(), e.min_code);
  e.palette = std::move(f.palette);
  return e;
}

// ---- File ------------------------------------------------------------------------

namespace {

std::size_t frame_size(const EncodedFrame& f) {
  const std::size_t blocks = (f.codes.size() + 254) / 255;
  return 8 + 10 + 3 * table_entries(f.palette.size() / 3) + 1 + f.codes.size() + blocks + 1;
}

}  // namespace

std::size_t file_size(const std::vector<EncodedFrame>& frames, bool infinite) {
  std::size_t n = 6 + 7 + 6 + (infinite ? 19 : 0) + 1;
  for (const EncodedFrame& f : frames)
    n += frame_size(f);
  return n;
}

void write_header(std::vector<std::uint8_t>& out, std::uint16_t width, std::uint16_t height) {
  const char* sig = "GIF89a";
  out.insert(out.end(), sig, sig + 6);
  put_u16(out, width);
  put_u16(out, height);
  // Global colour table present, colour resolution 0, unsorted, 2 entries; every
  // frame brings its own local table, the global one is never used.
  const std::uint8_t rest[3 + 6] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0};
  out.insert(out.end(), rest, rest + sizeof rest);
}

void write_loop(std::vector<std::uint8_t>& out) {
  const std::uint8_t head[3] = {0x21, 0xFF, 0x0B};
  out.insert(out.end(), head, head + 3);
  const char* app = "NETSCAPE2.0";
  out.insert(out.end(), app, app + 11);
  const std::uint8_t tail[5] = {0x03, 0x01, 0x00, 0x00, 0x00};  // sub-block: loop count 0
  out.insert(out.end(), tail, tail + 5);
}

base::Result<void> write_frame(std::vector<std::uint8_t>& out, const EncodedFrame& f,
                               std::uint32_t width, std::uint32_t height, std::uint16_t delay_cs) {
  const std::size_t colours = f.palette.size() / 3;
  if (f.palette.size() % 3 != 0 || colours < 1 || colours > 256)
    return base::fail("a frame palette must hold 1 to 256 colours, not " +
                      std::to_string(f.palette.size()) + " bytes");
  if (f.min_code < 2 || f.min_code > 8)
    return base::fail("LZW minimum code size " + std::to_string(f.min_code) + " is outside 2..8");
  if (width > kMaxSide || height > kMaxSide)
    return base::fail("frame of " + std::to_string(width) + " x " + std::to_string(height) +
                      " px exceeds 65535 px");
  const std::size_t entries = table_entries(colours);
  // Graphic control extension: disposal 1 (leave in place), no user input, no
  // transparent colour.
  const std::uint8_t gce[4] = {0x21, 0xF9, 0x04, 0x04};
  out.insert(out.end(), gce, gce + 4);
  put_u16(out, delay_cs);
  out.push_back(0);
  out.push_back(0);
  out.push_back(0x2C);
  put_u16(out, 0);
  put_u16(out, 0);
  put_u16(out, width);
  put_u16(out, height);
  out.push_back(static_cast<std::uint8_t>(0x80 | (std::countr_zero(entries) - 1)));
  out.insert(out.end(), f.palette.begin(), f.palette.end());
  out.insert(out.end(), (entries - colours) * 3, 0);
  out.push_back(static_cast<std::uint8_t>(f.min_code));
  for (std::size_t at = 0; at < f.codes.size(); at += 255) {
    const std::size_t len = std::min<std::size_t>(255, f.codes.size() - at);
    out.push_back(static_cast<std::uint8_t>(len));
    out.insert(out.end(), f.codes.begin() + static_cast<std::ptrdiff_t>(at),
               f.codes.begin() + static_cast<std::ptrdiff_t>(at + len));
  }
  out.push_back(0);
  return {};
}

void write_trailer(std::vector<std::uint8_t>& out) { out.push_back(0x3B); }

}  // namespace trelvik::raster::gif
