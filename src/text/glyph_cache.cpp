// The process-wide cache of glyph outlines. Render threads (several renders at
// once, each on the pool, with the interpreter lock released) look glyphs up
// under one mutex; the outline itself is drawn outside it, and entries are
// immutable and shared, so a render keeps what it holds however the cache
// changes. Emptying the whole cache when it is full keeps the bound simple and
// strict: a page needing more distinct outlines than fit only loses the reuse.
#include <bit>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "outline.h"

namespace trelvik::text {

namespace {

// Map node, key and control block, roughly, per entry.
constexpr std::size_t kEntryOverhead = 96;

struct Key {
  const void* data;
  std::uint32_t index;
  std::uint32_t ppem_bits;
  std::uint16_t glyph;
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const {
    std::uint64_t h = reinterpret_cast<std::uintptr_t>(k.data);
    h = (h ^ (h >> 29)) * 0x9E3779B97F4A7C15ull;
    h ^= (static_cast<std::uint64_t>(k.ppem_bits) << 32) | (std::uint64_t{k.index} << 16) | k.glyph;
    h *= 0xC2B2AE3D27D4EB4Full;
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
};

struct Entry {
  // The buffer the outline was read from. Holding its control block means no
  // other buffer can share it, so "same owner" is "same buffer" even after the
  // address has been reused.
  std::weak_ptr<const std::vector<std::uint8_t>> owner;
  std::shared_ptr<const GlyphOutline> outline;
};

struct Cache {
  std::mutex mutex;
  std::unordered_map<Key, Entry, KeyHash> map;
  std::size_t bytes = 0;
  std::size_t limit = std::size_t{32} << 20;
};

Cache& cache() {
  static auto* c = new Cache();  // never destroyed: render threads may outlive statics
  return *c;
}

std::size_t entry_bytes(const GlyphOutline& o) { return o.bytes() + kEntryOverhead; }

bool same_owner(const std::weak_ptr<const std::vector<std::uint8_t>>& w, const base::SharedBytes& s) {
  return !w.owner_before(s) && !s.owner_before(w);
}

// Records what draw_glyph_outline delivers, with the bounds and the contour check.
class Recorder final : public OutlineSink {
 public:
  explicit Recorder(GlyphOutline& o) : o_(o) {}
  void move_to(float x, float y) override {
    if (state_ != State::Between) o_.closed_contours = false;
    state_ = State::Started;
    add(GlyphOutline::Verb::MoveTo, {x, y});
  }
  void line_to(float x, float y) override { segment(GlyphOutline::Verb::LineTo, {x, y}); }
  void quad_to(float cx, float cy, float x, float y) override {
    segment(GlyphOutline::Verb::QuadTo, {cx, cy, x, y});
  }
  void cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y) override {
    segment(GlyphOutline::Verb::CubicTo, {c1x, c1y, c2x, c2y, x, y});
  }
  void close() override {
    if (state_ != State::Drawn) o_.closed_contours = false;
    state_ = State::Between;
    o_.verbs.push_back(GlyphOutline::Verb::Close);
  }
  void finish() {
    if (state_ != State::Between) o_.closed_contours = false;
    if (o_.xy.empty()) o_.bounds = EmBox{};
  }

 private:
  enum class State : std::uint8_t { Between, Started, Drawn };
  void segment(GlyphOutline::Verb v, std::initializer_list<float> p) {
    if (state_ == State::Between) o_.closed_contours = false;
    state_ = State::Drawn;
    add(v, p);
  }
  void add(GlyphOutline::Verb v, std::initializer_list<float> p) {
    o_.verbs.push_back(v);
    for (auto it = p.begin(); it != p.end(); it += 2) {
      const float x = it[0], y = it[1];
      if (!std::isfinite(x) || !std::isfinite(y)) o_.finite = false;
      if (o_.xy.empty()) {
        o_.bounds = EmBox{x, y, x, y};
      } else {
        o_.bounds.x0 = std::fmin(o_.bounds.x0, x);
        o_.bounds.y0 = std::fmin(o_.bounds.y0, y);
        o_.bounds.x1 = std::fmax(o_.bounds.x1, x);
        o_.bounds.y1 = std::fmax(o_.bounds.y1, y);
      }
      o_.xy.push_back(x);
      o_.xy.push_back(y);
    }
  }
  GlyphOutline& o_;
  State state_ = State::Between;
};

void trim(Cache& c) {
  if (c.bytes > c.limit) {
    c.map.clear();
    c.bytes = 0;
  }
}

}  // namespace

void GlyphOutline::replay(OutlineSink& sink) const {
  const float* p = xy.data();
  for (Verb v : verbs) {
    switch (v) {
      case Verb::MoveTo:
        sink.move_to(p[0], p[1]);
        p += 2;
        break;
      case Verb::LineTo:
        sink.line_to(p[0], p[1]);
        p += 2;
        break;
      case Verb::QuadTo:
        sink.quad_to(p[0], p[1], p[2], p[3]);
        p += 4;
        break;
      case Verb::CubicTo:
        sink.cubic_to(p[0], p[1], p[2], p[3], p[4], p[5]);
        p += 6;
        break;
      case Verb::Close: sink.close(); break;
    }
  }
}

std::size_t GlyphOutline::bytes() const {
  return sizeof(GlyphOutline) + verbs.capacity() + xy.capacity() * sizeof(float);
}

std::shared_ptr<const GlyphOutline> glyph_outline(const scene::FontData& font,
                                                  std::uint16_t glyph_id, float ppem) {
  if (!font.data) return nullptr;
  const Key key{font.data.get(), font.index, std::bit_cast<std::uint32_t>(ppem), glyph_id};
  Cache& c = cache();
  {
    std::lock_guard lock(c.mutex);
    auto it = c.map.find(key);
    if (it != c.map.end() && same_owner(it->second.owner, font.data)) return it->second.outline;
  }
  auto made = std::make_shared<GlyphOutline>();
  Recorder rec(*made);
  if (!draw_glyph_outline(font, glyph_id, ppem, rec)) return nullptr;
  rec.finish();
  made->verbs.shrink_to_fit();
  made->xy.shrink_to_fit();
  std::shared_ptr<const GlyphOutline> out = std::move(made);
  const std::size_t add = entry_bytes(*out);
  std::lock_guard lock(c.mutex);
  if (add > c.limit) return out;
  auto [it, inserted] = c.map.try_emplace(key);
  if (!inserted) {
    if (same_owner(it->second.owner, font.data)) return it->second.outline;  // another thread won
    c.bytes -= entry_bytes(*it->second.outline);  // a dead buffer's entry
  }
  if (c.bytes + add > c.limit) {
    c.map.clear();
    c.bytes = 0;
    it = c.map.try_emplace(key).first;
  }
  it->second = Entry{font.data, out};
  c.bytes += add;
  return out;
}

std::size_t set_glyph_cache_limit(std::size_t bytes) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  const std::size_t previous = c.limit;
  c.limit = bytes;
  trim(c);
  return previous;
}

std::size_t glyph_cache_limit() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  return c.limit;
}

std::size_t glyph_cache_bytes() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  return c.bytes;
}

std::size_t glyph_cache_entries() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  return c.map.size();
}

}  // namespace trelvik::text
