// Stamping a node: markers placed at their 1/8-pixel phase and blitted from the
// node's tiles, in list order or from a band's list. Dense nodes are culled
// first: walking the list backwards, a marker whose pixels later markers all
// overwrite with alpha 255 is skipped (a 1e6-marker scatter on a 889 x 667 px
// page blits 0.30e6 of its 1.24e6 band entries). Together with leaner band
// lists that cut the stamping CPU of that scatter about 2.5 times.
#include "stamp_p.h"

namespace trelvik::raster {

using namespace stamping;

namespace {

void draw_exact(const Target& target, const scene::MarkersNode& node, const RasterPath& path,
                const Transform& t, const std::uint8_t* mask, const CachedMarkers* huge) {
  const std::optional<RasterStroke> stroke =
      node.stroke ? std::optional<RasterStroke>(to_raster_stroke(*node.stroke)) : std::nullopt;
  const double margin = stroke ? stroke_margin(*stroke, t) : 0.0;
  for (std::size_t i = 0; i < node.positions.size(); ++i) {
    const scene::Point p = node.positions[i];
    Transform ti = t;
    ti[4] = t[0] * p.x + t[2] * p.y + t[4];
    ti[5] = t[1] * p.x + t[3] * p.y + t[5];
    if (misses_target(path, ti, margin, target)) continue;
    if (huge) {
      // The same pixels from the outlines made once (see CachedMarkers).
      static constexpr Transform kIdentity{1, 0, 0, 1, 0, 0};
      const std::optional<RasterPath>* fill = i < huge->fills.size() ? &huge->fills[i] : nullptr;
      if (fill && *fill && !misses_target(**fill, kIdentity, 0, target)) {
        // Reading a path storage moves its iterator: bands fill from their own copy.
        const RasterPath own = **fill;
        if (node.colors && i < node.colors->size())
          fill_path(target, own, (*node.colors)[i], node.even_odd, kIdentity, mask);
        else if (node.fill)
          fill_path(target, own, *node.fill, node.even_odd, kIdentity, mask);
      }
      if (stroke && i < huge->strokes.size()) {
        if (huge->strokes[i]) stroke_outline(target, *huge->strokes[i], node.stroke->color, ti, mask);
      } else if (stroke && huge->stroke) {
        stroke_outline(target, *huge->stroke, node.stroke->color, ti, mask, ti[5] - t[5]);
      }
      continue;
    }
    if (node.colors && i < node.colors->size())
      fill_path(target, path, (*node.colors)[i], node.even_odd, ti, mask);
    else if (node.fill)
      fill_path(target, path, *node.fill, node.even_odd, ti, mask);
    if (stroke) stroke_path(target, path, node.stroke->color, *stroke, ti, mask);
  }
}

void blit_marker(const Target& target, const StampTiles& tiles, const std::uint8_t* mask,
                 std::int32_t x, std::int32_t y, std::size_t k, Fill fill,
                 const scene::Color* tint) {
  const std::int32_t tw = static_cast<std::int32_t>(target.width);
  const std::int32_t th = static_cast<std::int32_t>(target.height);
  if (fill != Fill::None)
    blit_tile(target.data, tw, th, tiles.fill[k], x, y, mask, fill == Fill::Tinted ? tint : nullptr,
              k < tiles.fill_spans.size() ? tiles.fill_spans[k].data() : nullptr);
  if (!tiles.stroke.empty())
    blit_tile(target.data, tw, th, tiles.stroke[k], x, y, mask, nullptr,
              k < tiles.stroke_spans.size() ? tiles.stroke_spans[k].data() : nullptr);
}

std::atomic<StampCulling> g_culling{StampCulling::Auto};

// Culling pays where markers pile up: with their opaque pixels covering the
// target c times, about (1 + ln(c * touched / opaque)) / c of them stay
// visible. Measured on 3 pt circles at 100 dpi (7 opaque px of 23 touched,
// c counted over a band's entries), the walk is repaid from c = 7 (about 5e5
// markers on a 889 x 667 px page); 1e6 markers blit a third of their tiles
// and spend 30% less CPU in stamping.
constexpr double kCullMinCover = 7.0;

// Bit rows of "sealed" pixels: bit c of a row (little-endian words, so byte
// c / 8, bit c % 8) is set once a later marker writes pixel c with alpha 255.
// Ranges are [a, b) with a < b; a range that fits one unaligned 64-bit load
// (any span up to 57 px) is one load, the rest go word by word. The buffers
// carry one spare word so that load may run past the last row.
[[gnu::always_inline]] inline std::uint64_t load_bits(const std::uint64_t* row, std::uint32_t a) {
  std::uint64_t v;
  std::memcpy(&v, reinterpret_cast<const std::uint8_t*>(row) + (a >> 3), 8);
  return v;
}

[[gnu::always_inline]] inline bool all_set(const std::uint64_t* row, std::uint32_t a,
                                           std::uint32_t b) {
  const std::uint32_t s = a & 7, len = b - a;
  if (s + len <= 64) {
    const std::uint64_t m = (~std::uint64_t{0} >> (64 - len)) << s;
    return (load_bits(row, a) & m) == m;
  }
  const std::uint32_t wa = a >> 6, wb = (b - 1) >> 6;
  const std::uint64_t ma = ~std::uint64_t{0} << (a & 63);
  const std::uint64_t mb = ~std::uint64_t{0} >> (63 - ((b - 1) & 63));
  if ((row[wa] & ma) != ma) return false;
  for (std::uint32_t w = wa + 1; w < wb; ++w)
    if (row[w] != ~std::uint64_t{0}) return false;
  return (row[wb] & mb) == mb;
}

// Sets bits [a, b) of row, only where `full` (pixels of mask coverage 255) has
// them when there is a mask.
template <bool kMask>
[[gnu::always_inline]] inline void seal(std::uint64_t* row, const std::uint64_t* full,
                                        std::uint32_t a, std::uint32_t b) {
  const std::uint32_t s = a & 7, len = b - a;
  if (s + len <= 64) {
    std::uint64_t m = (~std::uint64_t{0} >> (64 - len)) << s;
    if constexpr (kMask) m &= load_bits(full, a);
    const std::uint64_t v = load_bits(row, a) | m;
    std::memcpy(reinterpret_cast<std::uint8_t*>(row) + (a >> 3), &v, 8);
    return;
  }
  const std::uint32_t wa = a >> 6, wb = (b - 1) >> 6;
  const auto put = [&](std::uint32_t w, std::uint64_t bits) {
    row[w] |= kMask ? bits & full[w] : bits;
  };
  put(wa, ~std::uint64_t{0} << (a & 63));
  for (std::uint32_t w = wa + 1; w < wb; ++w)
    put(w, ~std::uint64_t{0});
  put(wb, ~std::uint64_t{0} >> (63 - ((b - 1) & 63)));
}

struct Placed {
  std::int32_t x, y;
  std::uint8_t tile;
  Fill fill;
  scene::Color tint;
};
static_assert(sizeof(Placed) == 16);

// A span of tile row `row` at column x, clipped to [0, tw); empty as a >= b.
struct Cols {
  std::int64_t a, b;
};
[[gnu::always_inline]] inline Cols cols_of(const std::uint8_t* spans, std::int64_t row,
                                           std::int64_t x, std::int64_t tw) {
  return {std::max<std::int64_t>(0, x + spans[row * 2]),
          std::min<std::int64_t>(tw, x + spans[row * 2 + 1])};
}

// The markers a stamp walk visits, as BandMarker entries in list order: a
// band's lists (spans over the chunks), or the node's whole list.
struct ListSource {
  const std::span<const BandMarker>* spans;
  std::size_t count;
  template <class F>
  void forward(F f) const {
    for (std::size_t s = 0; s < count; ++s)
      for (const BandMarker& e : spans[s])
        f(e);
  }
  template <class F>
  void reverse(F f) const {
    for (std::size_t s = count; s-- > 0;)
      for (std::size_t k = spans[s].size(); k-- > 0;)
        f(spans[s][k]);
  }
  // Every `step`-th entry, for estimates.
  template <class F>
  void sample(std::size_t step, F f) const {
    std::size_t skip = 0;
    for (std::size_t s = 0; s < count; ++s) {
      std::size_t k = skip;
      for (; k < spans[s].size(); k += step)
        f(spans[s][k]);
      skip = k - spans[s].size();
    }
  }
};

struct NodeSource {
  Axis ax;  // the tiles' x origin
  const scene::MarkersNode& node;
  const Transform& t;
  template <class F>
  void forward(F f) const {
    BandMarker e;
    for (std::size_t i = 0; i < node.positions.size(); ++i)
      if (band_free(ax, node, t, i, e)) f(e);
  }
  template <class F>
  void reverse(F f) const {
    BandMarker e;
    for (std::size_t i = node.positions.size(); i-- > 0;)
      if (band_free(ax, node, t, i, e)) f(e);
  }
  template <class F>
  void sample(std::size_t step, F f) const {
    BandMarker e;
    for (std::size_t i = 0; i < node.positions.size(); i += step)
      if (band_free(ax, node, t, i, e)) f(e);
  }
};

// Reverse walk: keeps, in reverse list order, the markers that change at least
// one pixel no later marker overwrites opaquely (sealing a pixel needs alpha
// 255 from the tile, the tint and the mask), then blits those in list order,
// exactly as the plain walk would. A marker whose touched pixels are all
// sealed seals nothing new (its opaque run lies inside them), so the seal is
// only written for shown markers.
template <bool kMask, class Source>
void stamp_culled(const Target& target, const StampTiles& tiles, const Transform& t,
                  const std::uint8_t* mask, std::size_t n, const Source& source) {
  const std::int64_t tw = target.width, th = target.height;
  const std::size_t words = (target.width + 63) / 64;
  thread_local std::vector<std::uint64_t> sealed, full;
  thread_local std::vector<Placed> shown;
  sealed.assign(words * target.height + 1, 0);
  if constexpr (kMask) {
    full.assign(words * target.height + 1, 0);
    for (std::uint32_t r = 0; r < target.height; ++r) {
      const std::uint8_t* m = mask + std::size_t{r} * target.width;
      std::uint64_t* f = full.data() + r * words;
      for (std::uint32_t c = 0; c < target.width; ++c)
        if (m[c] == 255) f[c >> 6] |= std::uint64_t{1} << (c & 63);
    }
  }
  shown.clear();
  shown.reserve(n);
  // Everything the walk reads from the tiles, in locals: the seal writes go
  // through byte pointers, which may alias any field, and would reload them.
  const std::int64_t h = tiles.tile_h, tile_w = tiles.tile_w;
  const std::size_t tile_bytes = static_cast<std::size_t>(h) * 2;
  const double t5 = t[5];
  const Axis ay = axis_of(tiles.origin_y);
  const bool masks = !tiles.touch_fill_bits.empty();
  const std::uint64_t* const touch_bits_fill = tiles.touch_fill_bits.data();
  const std::uint64_t* const touch_bits_stroke = tiles.touch_stroke_bits.data();
  const std::uint64_t* const opaque_bits_fill = tiles.opaque_fill_bits.data();
  const std::uint64_t* const opaque_bits_stroke = tiles.opaque_stroke_bits.data();
  const std::uint8_t* const touch_fill = tiles.touch_fill.data();
  const std::uint8_t* const touch_stroke = tiles.touch_stroke.data();
  const std::uint8_t* const opaque_fill = tiles.opaque_fill.data();
  const std::uint8_t* const opaque_stroke = tiles.opaque_stroke.data();
  std::uint64_t* const sealed_words = sealed.data();
  std::uint8_t* const sealed_bytes = reinterpret_cast<std::uint8_t*>(sealed_words);
  const std::uint64_t* const full_words = kMask ? full.data() : nullptr;
  const std::uint8_t* const full_bytes = reinterpret_cast<const std::uint8_t*>(full_words);
  const std::size_t stride = words * 8;
  source.reverse([&](const BandMarker& e) {
    std::int32_t yi, fy;
    if (!place_axis(static_cast<float>(e.y_sum + t5), ay, yi, fy)) return;
    const std::int64_t x = column_of(e.packed), y = yi;
    const Fill fill = fill_of(e.packed);
    const std::int64_t r0 = std::max<std::int64_t>(0, -y), r1 = std::min<std::int64_t>(h, th - y);
    if (r0 >= r1 || x >= tw || x + tile_w <= 0) return;
    const std::size_t tile = static_cast<std::size_t>(phase_x_of(e.packed) + 8 * fy);
    const bool fill_opaque = fill == Fill::Plain || (fill == Fill::Tinted && e.tint >> 24 == 255);
    if (masks && x >= 0 && x + tile_w <= tw) {
      // Wholly inside the row: one unaligned word per row covers the tile
      // (bits from column x & ~7), checked against the row masks at once.
      const std::uint32_t xs = static_cast<std::uint32_t>(x), sh = xs & 7;
      const std::uint64_t* touch =
          (fill == Fill::None ? touch_bits_stroke : touch_bits_fill) + tile * h;
      std::uint8_t* row_at = sealed_bytes + static_cast<std::size_t>(y) * stride + (xs >> 3);
      std::uint64_t open = 0;
      for (std::int64_t row = r0; row < r1; ++row) {
        std::uint64_t v;
        std::memcpy(&v, row_at + row * stride, 8);
        open |= touch[row] & ~(v >> sh);
      }
      if (open == 0) return;  // hidden
      const std::uint64_t* opaque =
          (fill_opaque ? opaque_bits_fill : opaque_bits_stroke) + tile * h;
      const std::uint8_t* full_at =
          kMask ? full_bytes + static_cast<std::size_t>(y) * stride + (xs >> 3) : nullptr;
      for (std::int64_t row = r0; row < r1; ++row) {
        std::uint64_t add = opaque[row] << sh;
        if (add == 0) continue;
        if constexpr (kMask) {
          std::uint64_t f;
          std::memcpy(&f, full_at + row * stride, 8);
          add &= f;
        }
        std::uint64_t v;
        std::memcpy(&v, row_at + row * stride, 8);
        v |= add;
        std::memcpy(row_at + row * stride, &v, 8);
      }
      shown.push_back({static_cast<std::int32_t>(x), yi, static_cast<std::uint8_t>(tile), fill,
                       unpack_color(e.tint)});
      return;
    }
    const std::size_t off = tile * tile_bytes;
    const std::uint8_t* touch = (fill == Fill::None ? touch_stroke : touch_fill) + off;
    std::uint64_t* base = sealed_words + static_cast<std::size_t>(y) * words;
    std::int64_t row = r0;
    for (; row < r1; ++row) {
      const Cols c = cols_of(touch, row, x, tw);
      if (c.a < c.b && !all_set(base + row * static_cast<std::int64_t>(words),
                                static_cast<std::uint32_t>(c.a), static_cast<std::uint32_t>(c.b)))
        break;
    }
    if (row == r1) return;  // hidden
    const std::uint8_t* opaque = (fill_opaque ? opaque_fill : opaque_stroke) + off;
    for (row = r0; row < r1; ++row) {
      const Cols c = cols_of(opaque, row, x, tw);
      if (c.a >= c.b) continue;
      const std::size_t at = static_cast<std::size_t>(y + row) * words;
      seal<kMask>(sealed_words + at, kMask ? full_words + at : nullptr,
                  static_cast<std::uint32_t>(c.a), static_cast<std::uint32_t>(c.b));
    }
    shown.push_back({static_cast<std::int32_t>(x), yi, static_cast<std::uint8_t>(tile), fill,
                     unpack_color(e.tint)});
  });
  for (std::size_t k = shown.size(); k-- > 0;) {
    const Placed& v = shown[k];
    blit_marker(target, tiles, mask, v.x, v.y, v.tile, v.fill, &v.tint);
  }
  // The buffers stay with the worker for the next band, but not beyond a few
  // MB each: a huge single-band node must not pin its lists for the process.
  release_if_big(shown);
  release_if_big(sealed);
  release_if_big(full);
}

template <class Source>
void stamp_list(const Target& target, const StampTiles& tiles, const Transform& t,
                const std::uint8_t* mask, std::size_t n, const Source& source) {
  const StampCulling mode = g_culling.load(std::memory_order_relaxed);
  bool cull = mode == StampCulling::On;
  if (mode == StampCulling::Auto && n > 0) {
    // How many times the markers' opaque pixels would cover the target, from
    // the opaque runs of the tiles and a sample of the fills' opacity.
    std::size_t seen = 0, opaque = 0;
    source.sample(std::max<std::size_t>(n / 64, 1), [&](const BandMarker& e) {
      const Fill fill = fill_of(e.packed);
      ++seen;
      opaque += fill == Fill::Plain || (fill == Fill::Tinted && e.tint >> 24 == 255);
    });
    const double share = seen ? static_cast<double>(opaque) / seen : 0.0;
    const double px = share * tiles.opaque_fill_px + (1 - share) * tiles.opaque_stroke_px;
    cull = static_cast<double>(n) * px >=
           kCullMinCover * static_cast<double>(target.width) * target.height;
  }
  if (cull && !tiles.touch_fill.empty()) {
    mask ? stamp_culled<true>(target, tiles, t, mask, n, source)
         : stamp_culled<false>(target, tiles, t, mask, n, source);
    return;
  }
  const double t5 = t[5];
  const Axis ay = axis_of(tiles.origin_y);
  source.forward([&](const BandMarker& e) {
    std::int32_t y, fy;
    if (!place_axis(static_cast<float>(e.y_sum + t5), ay, y, fy)) return;
    const scene::Color tint = unpack_color(e.tint);
    blit_marker(target, tiles, mask, column_of(e.packed), y,
                static_cast<std::size_t>(phase_x_of(e.packed) + 8 * fy), fill_of(e.packed), &tint);
  });
}

// Stamps `node` into target: from band `band`'s lists when given, else from
// the whole list.
void stamp(const Target& target, const scene::MarkersNode& node, const StampTiles& tiles,
           const Transform& t, const std::uint8_t* mask, std::optional<std::uint32_t> band) {
  if (band) {
    thread_local std::vector<std::span<const BandMarker>> spans;
    spans.clear();
    std::size_t n = 0;
    for (const StampTiles::BandChunk& c : tiles.band_chunks) {
      const std::uint32_t b = c.start[*band], e = c.start[*band + 1];
      if (b < e) spans.emplace_back(c.items.get() + b, e - b);
      n += e - b;
    }
    stamp_list(target, tiles, t, mask, n, ListSource{spans.data(), spans.size()});
    release_if_big(spans);
    return;
  }
  stamp_list(target, tiles, t, mask, node.positions.size(),
             NodeSource{axis_of(tiles.origin_x), node, t});
}

}  // namespace

bool stamp_axis(float v, float origin, std::int32_t& at, std::int32_t& phase) {
  return place_axis(v, axis_of(origin), at, phase);
}

void set_stamp_culling(StampCulling mode) { g_culling.store(mode, std::memory_order_relaxed); }

void render_markers(const Target& target, const scene::MarkersNode& node, const Transform& t_image,
                    const std::uint8_t* mask, const RenderCache* cache) {
  if (cache)
    if (auto it = cache->huge_markers.find(&node); it != cache->huge_markers.end()) {
      // Its outlines were made once; a band only reads them.
      draw_exact(target, node, it->second->bounds, t_image, mask, it->second.get());
      return;
    }
  auto path = to_raster_path(node.marker);
  if (!path) return;
  // Stamps are placed in the target's own rows; exact draws rasterize under
  // the image's T like every path.
  const Transform t = target_rows(t_image, target);
  if (node.positions.size() >= kStampMinMarkers) {
    if (cache) {
      auto it = cache->stamps.find(&node);
      if (it != cache->stamps.end()) {
        const StampTiles& tiles = it->second;
        std::optional<std::uint32_t> band;
        if (cache->band_rows > 0 && tiles.band_count > 0 &&
            std::equal(tiles.band_t.begin(), tiles.band_t.end(), t.begin())) {
          const std::uint32_t b = target.row_offset / cache->band_rows;
          if (b < tiles.band_count) band = b;
        }
        stamp(target, node, tiles, t, mask, band);
        return;
      }
    } else if (auto tiles = build_stamp_tiles(node, t)) {
      stamp(target, node, *tiles, t, mask, std::nullopt);
      return;
    }
  }
  draw_exact(target, node, *path, t_image, mask, nullptr);
}

}  // namespace trelvik::raster
