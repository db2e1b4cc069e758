// Internals of the raster exporter shared between its files: render targets,
// the render walk's pieces, marker stamp tiles and their band lists. Everything
// here only reads the scene; the one piece of state, the RenderCache, is built
// before bands start and then shared read-only between them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base.h"
#include "raster.h"
#include "scene.h"

namespace trelvik::raster {

// Scene (points) to device pixels.
using scene::compose;
using scene::Transform;

// A writable view of premultiplied pixels: the whole image, one band or a layer.
// Always width * height * 4 bytes, width <= kMaxTargetWidth. It holds the
// image's device rows row_offset .. row_offset + height: the transforms the
// walk passes map to the image's device pixels, never to the band's, so every
// band computes the numbers a single-band render does (a consumer that indexes
// the target's own rows takes row_offset off itself; see target_rows).
//
// Band geometry: edges are split where they cross a multiple of `grid_rows`
// (device rows of the whole image, strictly inside 0..image_height) that lies
// within this target's rows. A single-band render splits at every band
// boundary, a band only at its own two, so the pieces inside a band are the
// same numbers in both and banded output equals single-band output.
struct Target {
  std::uint8_t* data = nullptr;
  std::uint32_t width = 0, height = 0;
  std::uint32_t row_offset = 0;  // first device row of the image covered
  std::uint32_t grid_rows = 0;   // 0: no splitting (tiles)
  std::uint32_t image_height = 0;
};

// T (to the image's device pixels) as it maps to `target`'s own rows.
inline Transform target_rows(Transform t, const Target& target) {
  t[5] -= static_cast<double>(target.row_offset);
  return t;
}

// Widest buffer the rasterizer can address (its row stride is a signed 32-bit
// byte count).
inline constexpr std::uint32_t kMaxTargetWidth = 536870911;
// Largest device coordinate AGG's 24.8 fixed-point cells hold in an int.
inline constexpr std::uint32_t kMaxRasterCoord = 8388607;
// Group nesting beyond which a render is banded so layers stay band-sized.
inline constexpr std::size_t kLayerDepthForBands = 8;
// Budget for the group layers alive at once in one render.
inline constexpr double kMaxLayerBytes = 4e9;

// 64 renderings of one marker at the 8 x 8 subpixel phases; tile i = fx + 8 * fy
// holds the marker centred at (origin + (fx / 8, fy / 8)). Stroke tiles exist only
// for per-marker colors, where fill tiles hold pure white coverage to be tinted.
struct StampTiles {
  std::vector<PixelBuffer> fill;
  std::vector<PixelBuffer> stroke;
  std::int32_t tile_w = 0, tile_h = 0;  // each in 1..96
  float origin_x = 0, origin_y = 0;     // (-x0, -y0)
  // In a banded render: per band, the markers (in list order) whose tile may
  // touch it, so a band does not scan every marker of the node. Bands differ
  // only in T's row offset (t[5]), so each entry carries what does not depend
  // on it: the tile column and x phase, the row sum before the offset, and the
  // fill to blit. A band reading the node's lists would miss the cache on
  // nearly every marker.
  enum class Fill : std::uint8_t { None, Plain, Tinted };
  // 16 bytes: y_sum = t[1] * x + t[3] * y before adding t[5]; `packed` holds
  // the tile column clamped to +-2^25 (beyond, a tile misses every target),
  // the x phase and the Fill; `tint` is the fill color as r | g << 8 | b << 16
  // | a << 24 when the fill is Tinted.
  struct BandMarker {
    double y_sum;
    std::uint32_t packed;
    std::uint32_t tint;
  };
  // The list is cut into chunks of consecutive markers; within a chunk the
  // entries are grouped by band: band b's are items[start[b] .. start[b + 1])
  // in list order, and a band's whole list is the concatenation over chunks.
  struct BandChunk {
    std::unique_ptr<BandMarker[]> items;
    std::vector<std::uint32_t> start;  // band_count + 1 offsets
  };
  std::vector<BandChunk> band_chunks;
  std::uint32_t band_count = 0;  // 0: no band lists
  // T's a..e the lists were made under; a band under other ones ignores them.
  std::array<double, 5> band_t{};
  // Per tile, per row: the first column and one past the last column with
  // non-zero alpha (0, 0 for an empty row), so blits skip the empty margins.
  std::vector<std::vector<std::uint8_t>> fill_spans, stroke_spans;
  // Occlusion culling, per tile and row (two bytes per row, tile k at offset
  // k * tile_h * 2, empty as (0, 0)). `touch_*`: the columns a marker may
  // change: with its fill blitted (hull of the fill and stroke spans) or with
  // its stroke alone. `opaque_*`: one run of columns it certainly overwrites
  // with alpha 255 (before any mask): fill (opaque tint or none) or stroke,
  // or stroke alone.
  std::vector<std::uint8_t> touch_fill, touch_stroke, opaque_fill, opaque_stroke;
  // Tile rows [ink_top, ink_bottom) hold every non-empty row of every tile.
  std::int32_t ink_top = 0, ink_bottom = 0;
  // Mean pixels per tile of the opaque runs (fill or stroke, stroke alone).
  double opaque_fill_px = 0, opaque_stroke_px = 0;
  // The same spans as bit masks (bit j = tile column j), one word per tile
  // row, for tiles at most kStampMaskWidth wide (empty otherwise).
  static constexpr std::int32_t kStampMaskWidth = 57;
  std::vector<std::uint64_t> touch_fill_bits, touch_stroke_bits, opaque_fill_bits,
      opaque_stroke_bits;
};

// Occlusion culling of stamped markers (a marker whose every pixel a later
// marker of the same node overwrites opaquely is not blitted). Auto culls
// where the markers' opaque pixels cover the target several times over; On
// and Off are for tests that compare both paths. Process-wide; set it only in
// tests.
enum class StampCulling : std::uint8_t { Auto, On, Off };
void set_stamp_culling(StampCulling mode);

// Cells one rasterization may gather before it is split into windows (0:
// the default, just under AGG's limit). Process-wide; set it only in tests, to
// split ordinary scenes as far as a huge one would be.
void set_cell_budget(double cells);

// Whether edge pieces beside a rasterization's window skip AGG's cells (on by
// default). Process-wide; set it only in tests that compare both paths.
void set_border_routing(bool on);

// The blit blends eight pixels at a time at SimdLevel::Avx2 and four with SSE2
// otherwise.

// Where a stamp goes along one axis for a marker at device coordinate v:
// phase = round((v - floor(v)) * 8) mod 8 and at = round(v - origin - phase / 8)
// in f32, halves away from zero, saturating (NaN or overflow gives phase 0).
// False for a NaN v, which is not stamped.
bool stamp_axis(float v, float origin, std::int32_t& at, std::int32_t& phase);

// Assets made once before a banded render, keyed by the identity of objects
// that live in the scene for the whole render.
struct CachedStroke;   // agg_p.h
struct CachedMarkers;  // agg_p.h
struct CachedTexts;    // glyphs.cpp

struct RenderCache {
  std::map<std::tuple<const void*, std::uint32_t, std::uint32_t>, PixelBuffer> images;
  std::unordered_map<const scene::MarkersNode*, StampTiles> stamps;
  // Stroke outlines of long path nodes (see agg_p.h).
  std::unordered_map<const scene::PathNode*, std::shared_ptr<const CachedStroke>> strokes;
  // Exactly drawn marker nodes far larger than the page (see agg_p.h).
  std::unordered_map<const scene::MarkersNode*, std::shared_ptr<const CachedMarkers>> huge_markers;
  // Text nodes with their glyphs' outlines and device boxes (see glyphs.cpp).
  std::shared_ptr<CachedTexts> texts;
  // Band layout the stamps' position lists are built for (0 rows: none).
  std::uint32_t band_rows = 0, band_count = 0;
  // The image's device size and band grid.
  std::uint32_t image_width = 0, image_height = 0, grid_rows = 0;
};

// Draws one node into `target` under T and an optional coverage mask (one byte
// per target pixel), using the cache's images and stamps when given.
void render_node(const Target& target, const scene::Node& node, const Transform& t,
                 const std::uint8_t* mask, const RenderCache* cache);

// Cost estimate behind the banding decision (saturating u64 sums).
std::uint64_t scene_work(const std::vector<scene::Node>& nodes, const Transform& t);

// Number of rows per band (== height when not banded).
std::uint32_t band_rows(std::uint32_t width, std::uint32_t height, std::uint64_t work);

void build_render_cache(const std::vector<scene::Node>& nodes, const Transform& t,
                        RenderCache& cache);

// Premultiplied pixels of `image` at (tw, th), resampled when the grid differs;
// none for an empty grid or pixel bytes that do not match it.
std::optional<PixelBuffer> image_pixmap(const scene::ImageData& image, std::uint32_t tw,
                                        std::uint32_t th);

// Draws a text node: its glyphs filled under T, from the cache's placed glyphs
// when it holds them for this T.
void render_text(const Target& target, const scene::TextNode& node, const Transform& t,
                 const std::uint8_t* mask, const RenderCache* cache);

// Places a text node's glyphs under T once for every band of `image` (outlines
// fetched, device boxes made, glyphs that draw nothing in it dropped); a node
// whose font cannot be read is left to the walk.
void cache_text(const scene::TextNode& node, const Transform& t, const Target& image,
                RenderCache& cache);

// How glyphs are filled: Auto uses the dense accumulator wherever it gives the
// rasterizer's pixels; Rasterizer sends every glyph through AGG's rasterizer.
// Process-wide; set it only in tests that compare the two.
enum class GlyphFill : std::uint8_t { Auto, Rasterizer };
void set_glyph_fill(GlyphFill mode);
// Glyphs the accumulator has filled since the process started (for tests).
std::uint64_t accumulated_glyphs();

// Marker nodes with fewer positions are drawn exactly: making 64 tiles would
// cost more than it saves.
inline constexpr std::size_t kStampMinMarkers = 64;

// Marker stamping: exact drawing below kStampMinMarkers positions or when tiles
// cannot be made.
void render_markers(const Target& target, const scene::MarkersNode& node, const Transform& t,
                    const std::uint8_t* mask, const RenderCache* cache);

// Tiles of `node`'s marker under the linear part of T; none when the outline does
// not convert or the tile would not fit 1..96 pixels per side.
std::optional<StampTiles> build_stamp_tiles(const scene::MarkersNode& node, const Transform& t);

// Fills tiles.band_chunks for bands of `band_rows` rows of the image T maps
// into (a position is listed in every band its tile may touch).
void assign_stamp_bands(StampTiles& tiles, const scene::MarkersNode& node, const Transform& t,
                        std::uint32_t band_rows, std::uint32_t band_count);

// Source-over of one premultiplied tile at integer (x, y), clipped to the target,
// through an optional mask and an optional tint (integer arithmetic throughout).
// `spans` (two bytes per tile row, see StampTiles) only limits the columns read;
// the result is the same without it.
void blit_tile(std::uint8_t* target, std::int32_t tw, std::int32_t th, const PixelBuffer& tile,
               std::int32_t x, std::int32_t y, const std::uint8_t* mask, const scene::Color* tint,
               const std::uint8_t* spans = nullptr);

}  // namespace trelvik::raster
