// Stamp tiles: the marker rasterized at its 64 subpixel phases, the row spans
// and opaque runs the blit and the culling walk read, and the per-band position
// lists a banded render hands each band.
#include "stamp_p.h"

namespace trelvik::raster {

using namespace stamping;

namespace {

// Seven transparent columns after every tile row, for the blit only (spans,
// culling runs and bounds are made before and use the tile's own width):
// the blitter then covers a row's span from its first column in whole
// eight-pixel steps wherever the target row has room, since a pixel of alpha 0
// leaves the target as it is. A 3 pt marker at 100 dpi spans about 6 of its 9
// columns, which otherwise ended in four- and one-pixel steps.
constexpr std::int32_t kTilePad = 7;

void pad_tile_rows(std::vector<PixelBuffer>& tiles, std::int32_t tile_w) {
  for (PixelBuffer& t : tiles) {
    const std::size_t from = static_cast<std::size_t>(tile_w) * 4;
    const std::size_t to = from + kTilePad * 4;
    std::vector<std::uint8_t> padded(to * t.height, 0);
    for (std::size_t row = 0; row < t.height; ++row)
      std::memcpy(padded.data() + row * to, t.data.data() + row * from, from);
    t.data = std::move(padded);
    t.width = static_cast<std::uint32_t>(tile_w + kTilePad);
  }
}

}  // namespace

std::optional<StampTiles> build_stamp_tiles(const scene::MarkersNode& node, const Transform& t) {
  auto path = to_raster_path(node.marker);
  if (!path) return std::nullopt;
  // Bounds of the outline under the linear part of T, control points included.
  double l = 0, top = 0, r = 0, b = 0;
  bool first = true;
  for (unsigned i = 0; i < path->storage.total_vertices(); ++i) {
    double vx, vy;
    if (!agg::is_vertex(path->storage.vertex(i, &vx, &vy))) continue;
    const double x = t[0] * vx + t[2] * vy, y = t[1] * vx + t[3] * vy;
    if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    if (first) {
      l = r = x;
      top = b = y;
      first = false;
    }
    l = std::min(l, x);
    r = std::max(r, x);
    top = std::min(top, y);
    b = std::max(b, y);
  }
  const std::int32_t x0 = sat_i32(std::floor(l - 1.5)), y0 = sat_i32(std::floor(top - 1.5));
  const std::int64_t tile_w = static_cast<std::int64_t>(sat_i32(std::ceil(r + 1.5))) - x0;
  const std::int64_t tile_h = static_cast<std::int64_t>(sat_i32(std::ceil(b + 1.5))) - y0;
  if (tile_w < 1 || tile_w > kMaxTile || tile_h < 1 || tile_h > kMaxTile) return std::nullopt;

  const bool has_colors = node.colors.has_value();
  std::optional<scene::Color> fill = node.fill;
  if (has_colors) fill = scene::Color{255, 255, 255, 255};
  const std::optional<RasterStroke> stroke =
      node.stroke ? std::optional<RasterStroke>(to_raster_stroke(*node.stroke)) : std::nullopt;

  StampTiles tiles;
  tiles.tile_w = static_cast<std::int32_t>(tile_w);
  tiles.tile_h = static_cast<std::int32_t>(tile_h);
  tiles.origin_x = static_cast<float>(-x0);
  tiles.origin_y = static_cast<float>(-y0);
  tiles.fill.reserve(64);
  if (has_colors && stroke) tiles.stroke.reserve(64);
  const std::size_t bytes = static_cast<std::size_t>(tile_w * tile_h * 4);
  for (int fy = 0; fy < 8; ++fy) {
    for (int fx = 0; fx < 8; ++fx) {
      PixelBuffer tile;
      tile.width = static_cast<std::uint32_t>(tile_w);
      tile.height = static_cast<std::uint32_t>(tile_h);
      tile.data.assign(bytes, 0);
      const Transform tt{t[0], t[1], t[2], t[3], fx * 0.125 - x0, fy * 0.125 - y0};
      const Target target{tile.data.data(), tile.width, tile.height};
      if (fill) fill_path(target, *path, *fill, node.even_odd, tt, nullptr);
      if (stroke) {
        if (has_colors) {
          PixelBuffer st;
          st.width = tile.width;
          st.height = tile.height;
          st.data.assign(bytes, 0);
          stroke_path(Target{st.data.data(), st.width, st.height}, *path, node.stroke->color,
                      *stroke, tt, nullptr);
          tiles.stroke.push_back(std::move(st));
        } else {
          stroke_path(target, *path, node.stroke->color, *stroke, tt, nullptr);
        }
      }
      tiles.fill.push_back(std::move(tile));
    }
  }
  add_tile_spans(tiles);
  pad_tile_rows(tiles.fill, tiles.tile_w);
  pad_tile_rows(tiles.stroke, tiles.tile_w);
  return tiles;
}

void assign_stamp_bands(StampTiles& tiles, const scene::MarkersNode& node, const Transform& t,
                        std::uint32_t band_rows, std::uint32_t band_count) {
  tiles.band_chunks.clear();
  tiles.band_count = 0;
  tiles.band_t = {t[0], t[1], t[2], t[3], t[4]};
  if (band_rows == 0 || band_count == 0) return;
  // Chunks of the list on the pool, each read from memory once: a first pass
  // makes every marker's entry and finds its bands, counting them; a second
  // copies the entries, still in cache, grouped by band and in list order.
  const std::size_t n = node.positions.size();
  constexpr std::size_t kChunk = 16384;
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  const double rows_total = static_cast<double>(band_rows) * band_count;
  // floor(k / band_rows) for integral 0 <= k <= 2^32 as floor((k + 0.5) *
  // (1 / band_rows)): the half keeps the product's rounding off the integers.
  const double inv_rows = 1.0 / band_rows;
  const Axis ax = axis_of(tiles.origin_x);
  tiles.band_chunks.resize(chunks);
  tiles.band_count = band_count;
  struct Listed {
    BandMarker e;
    std::uint32_t first, last;  // first > last: in no band
  };
  base::parallel_for(chunks, 1, [&](std::size_t cb, std::size_t ce) {
    // Per worker, reused: a fresh 400 KB buffer per chunk cost a page fault
    // per 4 KB.
    thread_local std::vector<Listed> listed;
    thread_local std::vector<std::uint32_t> at;
    listed.resize(kChunk);
    for (std::size_t c = cb; c < ce; ++c) {
      StampTiles::BandChunk& chunk = tiles.band_chunks[c];
      chunk.start.assign(std::size_t{band_count} + 1, 0);
      std::uint32_t* count = chunk.start.data() + 1;
      const std::size_t i0 = c * kChunk, i1 = std::min(n, i0 + kChunk);
      for (std::size_t i = i0; i < i1; ++i) {
        Listed& l = listed[i - i0];
        l.first = 1;
        l.last = 0;
        if (!band_free(ax, node, t, i, l.e)) continue;  // a NaN column
        // A band places the tile at row floor(row) or floor(row) + 1 (a phase
        // rounding up to 8 moves it down a pixel), up to the f32 rounding of
        // its own y_sum + t[5]: one row of slack each way (more for rows
        // beyond 2^30, where the double sum itself is coarse). Only rows with
        // ink count. A non-finite row draws nothing.
        const double row = l.e.y_sum + t[5] - tiles.origin_y;
        if (!(std::fabs(row) < 1e15)) continue;
        const double extra = std::fabs(row) >= 0x1p30 ? std::ceil(std::fabs(row) * 0x1p-30) : 0.0;
        const double floor_row = std::floor(row);
        const double top = floor_row - 1 - extra + tiles.ink_top;
        const double bottom = floor_row + 2 + extra + tiles.ink_bottom;  // one past
        if (bottom <= 0 || top >= rows_total) continue;
        l.first = static_cast<std::uint32_t>((std::max(top, 0.0) + 0.5) * inv_rows);
        l.last = std::min(
            static_cast<std::uint32_t>((std::min(bottom - 1, rows_total) + 0.5) * inv_rows),
            band_count - 1);
        for (std::uint32_t b = l.first; b <= l.last; ++b)
          ++count[b];
      }
      // counts become offsets (start[b] = entries of the bands before b)
      for (std::uint32_t b = 0; b < band_count; ++b)
        chunk.start[b + 1] += chunk.start[b];
      chunk.items.reset(new BandMarker[chunk.start[band_count]]);  // written below
      at.assign(chunk.start.begin(), chunk.start.end() - 1);
      for (std::size_t k = 0; k < i1 - i0; ++k) {
        const Listed& l = listed[k];
        for (std::uint32_t b = l.first; b <= l.last; ++b)
          chunk.items[at[b]++] = l.e;
      }
    }
    release_if_big(at);  // one counter per band: large only for very tall rasters
  });
}

namespace {

std::vector<std::uint8_t> row_spans(const PixelBuffer& tile) {
  std::vector<std::uint8_t> spans(std::size_t{tile.height} * 2, 0);
  for (std::uint32_t row = 0; row < tile.height; ++row) {
    const std::uint8_t* p = tile.data.data() + std::size_t{row} * tile.width * 4;
    std::uint32_t first = tile.width, end = 0;
    for (std::uint32_t c = 0; c < tile.width; ++c)
      if (p[c * 4 + 3] != 0) {
        first = std::min(first, c);
        end = c + 1;
      }
    if (end > 0) {
      spans[row * 2] = static_cast<std::uint8_t>(first);
      spans[row * 2 + 1] = static_cast<std::uint8_t>(end);
    }
  }
  return spans;
}

// Longest run of columns where `opaque(c)` holds, as (first, end); (0, 0) if none.
template <class Pred>
std::pair<std::uint8_t, std::uint8_t> longest_run(std::uint32_t w, Pred opaque) {
  std::uint32_t best_b = 0, best_e = 0;
  for (std::uint32_t c = 0; c < w;) {
    if (!opaque(c)) {
      ++c;
      continue;
    }
    const std::uint32_t b = c;
    while (c < w && opaque(c))
      ++c;
    if (c - b > best_e - best_b) best_b = b, best_e = c;
  }
  return {static_cast<std::uint8_t>(best_b), static_cast<std::uint8_t>(best_e)};
}

}  // namespace

void stamping::add_tile_spans(StampTiles& tiles) {
  tiles.fill_spans.clear();
  tiles.stroke_spans.clear();
  for (const PixelBuffer& t : tiles.fill)
    tiles.fill_spans.push_back(row_spans(t));
  for (const PixelBuffer& t : tiles.stroke)
    tiles.stroke_spans.push_back(row_spans(t));
  const std::size_t h = static_cast<std::size_t>(tiles.tile_h);
  const std::uint32_t w = static_cast<std::uint32_t>(tiles.tile_w);
  const std::size_t n = tiles.fill.size() * h * 2;
  tiles.touch_fill.assign(n, 0);
  tiles.touch_stroke.assign(n, 0);
  tiles.opaque_fill.assign(n, 0);
  tiles.opaque_stroke.assign(n, 0);
  const bool has_stroke = tiles.stroke.size() == tiles.fill.size();
  for (std::size_t k = 0; k < tiles.fill.size(); ++k)
    for (std::size_t row = 0; row < h; ++row) {
      const std::size_t at = (k * h + row) * 2;
      const std::uint8_t* f = tiles.fill[k].data.data() + row * w * 4;
      const std::uint8_t* st = has_stroke ? tiles.stroke[k].data.data() + row * w * 4 : nullptr;
      std::uint8_t fb = tiles.fill_spans[k][row * 2], fe = tiles.fill_spans[k][row * 2 + 1];
      if (st) {
        const std::uint8_t sb = tiles.stroke_spans[k][row * 2],
                           se = tiles.stroke_spans[k][row * 2 + 1];
        tiles.touch_stroke[at] = sb;
        tiles.touch_stroke[at + 1] = se;
        if (se > sb) {
          if (fe > fb) {
            fb = std::min(fb, sb);
            fe = std::max(fe, se);
          } else {
            fb = sb;
            fe = se;
          }
        }
        const auto os = longest_run(w, [&](std::uint32_t c) { return st[c * 4 + 3] == 255; });
        tiles.opaque_stroke[at] = os.first;
        tiles.opaque_stroke[at + 1] = os.second;
      }
      tiles.touch_fill[at] = fb;
      tiles.touch_fill[at + 1] = fe;
      const auto of = longest_run(
          w, [&](std::uint32_t c) { return f[c * 4 + 3] == 255 || (st && st[c * 4 + 3] == 255); });
      tiles.opaque_fill[at] = of.first;
      tiles.opaque_fill[at + 1] = of.second;
    }
  tiles.ink_top = tiles.tile_h;
  tiles.ink_bottom = 0;
  for (std::size_t k = 0; k < n; k += 2)
    if (tiles.touch_fill[k + 1] > tiles.touch_fill[k] ||
        tiles.touch_stroke[k + 1] > tiles.touch_stroke[k]) {
      const auto row = static_cast<std::int32_t>((k / 2) % h);
      tiles.ink_top = std::min(tiles.ink_top, row);
      tiles.ink_bottom = std::max(tiles.ink_bottom, row + 1);
    }
  if (tiles.ink_bottom <= tiles.ink_top) tiles.ink_top = tiles.ink_bottom = 0;
  double of_px = 0, os_px = 0;
  for (std::size_t k = 0; k < n; k += 2) {
    of_px += tiles.opaque_fill[k + 1] - tiles.opaque_fill[k];
    os_px += tiles.opaque_stroke[k + 1] - tiles.opaque_stroke[k];
  }
  const double count = static_cast<double>(std::max<std::size_t>(tiles.fill.size(), 1));
  tiles.opaque_fill_px = of_px / count;
  tiles.opaque_stroke_px = os_px / count;
  tiles.touch_fill_bits.clear();
  tiles.touch_stroke_bits.clear();
  tiles.opaque_fill_bits.clear();
  tiles.opaque_stroke_bits.clear();
  if (tiles.tile_w > StampTiles::kStampMaskWidth) return;
  const auto bits = [](const std::vector<std::uint8_t>& spans) {
    std::vector<std::uint64_t> out(spans.size() / 2, 0);
    for (std::size_t k = 0; k < out.size(); ++k)
      if (spans[k * 2 + 1] > spans[k * 2])
        out[k] = (~std::uint64_t{0} >> (64 - (spans[k * 2 + 1] - spans[k * 2]))) << spans[k * 2];
    return out;
  };
  tiles.touch_fill_bits = bits(tiles.touch_fill);
  tiles.touch_stroke_bits = bits(tiles.touch_stroke);
  tiles.opaque_fill_bits = bits(tiles.opaque_fill);
  tiles.opaque_stroke_bits = bits(tiles.opaque_stroke);
}

}  // namespace trelvik::raster
