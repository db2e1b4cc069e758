// The render walk: device size, background, the node tree with composed
// transforms, clip masks, group layers, text (glyphs.cpp) and images sized to about
// their device size. Large busy scenes render in bands of at most 32 rows on the
// pool; the images and marker stamps every band needs are made once, before the
// bands start, so bands only read shared data and write their own rows.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "agg_p.h"
#include "pixel.h"
#include "raster_p.h"

namespace trelvik::raster {

namespace {

constexpr std::size_t kCachedStrokeMinCommands = 1000;
constexpr double kCachedStrokeMinWidthPx = 2000;

// ---- small numeric helpers ----------------------------------------------------------

std::uint64_t sat_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::uint32_t sat_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// min / max that return the other operand when one is NaN.
double nmin(double a, double b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::min(a, b)); }
double nmax(double a, double b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::max(a, b)); }

struct Box {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool any = false;
  void add(double x, double y) {
    if (!any) {
      x0 = x1 = x;
      y0 = y1 = y;
      any = true;
      return;
    }
    x0 = nmin(x0, x);
    x1 = nmax(x1, x);
    y0 = nmin(y0, y);
    y1 = nmax(y1, y);
  }
};

Box path_box(const scene::Path& path) {
  Box b;
  for (const scene::PathCommand& c : path) {
    switch (c.kind) {
      case scene::CommandKind::MoveTo:
      case scene::CommandKind::LineTo: b.add(c.p.x, c.p.y); break;
      case scene::CommandKind::QuadTo:
        b.add(c.c1.x, c.c1.y);
        b.add(c.p.x, c.p.y);
        break;
      case scene::CommandKind::CubicTo:
        b.add(c.c1.x, c.c1.y);
        b.add(c.c2.x, c.c2.y);
        b.add(c.p.x, c.p.y);
        break;
      case scene::CommandKind::Close: break;
    }
  }
  return b;  // empty box at the origin when there are no points
}

Box map_box(const Box& b, const Transform& t, bool linear_only) {
  const double e = linear_only ? 0 : t[4], f = linear_only ? 0 : t[5];
  Box out;
  const double xs[2] = {b.x0, b.x1}, ys[2] = {b.y0, b.y1};
  for (double x : xs)
    for (double y : ys)
      out.add(t[0] * x + t[2] * y + e, t[1] * x + t[3] * y + f);
  return out;
}

// ---- images -------------------------------------------------------------------------

void render_image(const Target& target, const scene::ImageNode& node, const Transform& t,
                  const std::uint8_t* mask, const RenderCache* cache) {
  const auto [tw, th] = scene::image_target_size(node, t);
  const PixelBuffer* buffer = nullptr;
  std::optional<PixelBuffer> made;
  if (cache) {
    auto it = cache->images.find({node.image.rgba.get(), tw, th});
    if (it != cache->images.end()) buffer = &it->second;
  }
  const double w = node.x1 - node.x0, h = node.y1 - node.y0;
  if (!buffer) {
    // At its own grid an image is drawn straight from its bytes when the
    // transform allows (no full-size premultiplied copy).
    const scene::ImageData& im = node.image;
    if (tw == im.width && th == im.height && im.width > 0 && im.height > 0 && im.rgba &&
        im.rgba->size() == std::size_t{im.width} * im.height * 4) {
      const Transform m =
          compose(t, Transform{w / im.width, 0, 0, h / im.height, node.x0, node.y0});
      if (draw_image(target, ImageView{im.rgba->data(), im.width, im.height, true}, m, mask))
        return;
    }
    made = image_pixmap(node.image, tw, th);
    if (!made) return;
    buffer = &*made;
  }
  const Transform m =
      compose(t, Transform{w / buffer->width, 0, 0, h / buffer->height, node.x0, node.y0});
  draw_image(target, ImageView{buffer->data.data(), buffer->width, buffer->height, false}, m, mask);
}

// ---- groups -------------------------------------------------------------------------

// Source-over of a premultiplied layer with a global opacity.
void composite_layer(const Target& target, const std::vector<std::uint8_t>& layer, float opacity) {
  const std::uint32_t alpha =
      static_cast<std::uint32_t>(std::lround(std::clamp(opacity, 0.0f, 1.0f) * 255));
  if (alpha == 0) return;
  const std::size_t n = static_cast<std::size_t>(target.width) * target.height;
  std::uint8_t* d = target.data;
  const std::uint8_t* s = layer.data();
  for (std::size_t i = 0; i < n; ++i, d += 4, s += 4) {
    if (s[3] == 0) continue;
    std::uint32_t r = s[0], g = s[1], b = s[2], a = s[3];
    if (alpha != 255) {
      r = base::div255(r * alpha);
      g = base::div255(g * alpha);
      b = base::div255(b * alpha);
      a = base::div255(a * alpha);
    }
    base::over(d, r, g, b, a);
  }
}

void render_group(const Target& target, const scene::Group& group, const Transform& t,
                  const std::uint8_t* mask, const RenderCache* cache) {
  const Transform tg = compose(t, group.transform);
  const std::size_t pixels = static_cast<std::size_t>(target.width) * target.height;
  std::vector<std::uint8_t> own_mask;
  const std::uint8_t* group_mask = mask;
  if (group.clip) {
    if (auto clip = to_raster_path(group.clip->path)) {
      own_mask.assign(pixels, 0);
      fill_mask(own_mask.data(), target, *clip, group.clip->even_odd, tg);
      if (mask) {
        for (std::size_t i = 0; i < pixels; ++i) {
          const std::uint32_t pq = static_cast<std::uint32_t>(own_mask[i]) * mask[i] + 128;
          own_mask[i] = static_cast<std::uint8_t>((pq + (pq >> 8)) >> 8);
        }
      }
      group_mask = own_mask.data();
    }
  }
  const float opacity = std::isnan(group.opacity) ? 1.0f : group.opacity;
  if (opacity < 1.0f) {
    if (target.width > kMaxTargetWidth) return;
    std::vector<std::uint8_t> layer(pixels * 4, 0);
    Target lt = target;
    lt.data = layer.data();
    for (const scene::Node& child : group.children)
      render_node(lt, child, tg, group_mask, cache);
    composite_layer(target, layer, opacity);
  } else {
    for (const scene::Node& child : group.children)
      render_node(target, child, tg, group_mask, cache);
  }
}

void fill_background(std::uint8_t* data, std::size_t pixels, bool transparent) {
  if (transparent)
    std::memset(data, 0, pixels * 4);
  else
    std::memset(data, 255, pixels * 4);
}

}  // namespace

// ---- public ---------------------------------------------------------------------------

void render_node(const Target& target, const scene::Node& node, const Transform& t,
                 const std::uint8_t* mask, const RenderCache* cache) {
  switch (node.kind()) {
    case scene::NodeKind::Path: {
      const auto& p = std::get<scene::PathNode>(node.payload);
      if (!p.fill && !p.stroke) return;
      if (cache && p.stroke) {
        auto it = cache->strokes.find(&p);
        if (it != cache->strokes.end() &&
            it->second->outline.linear == std::array<double, 4>{t[0], t[1], t[2], t[3]}) {
          const CachedStroke& c = *it->second;
          const RasterStroke stroke = to_raster_stroke(*p.stroke);
          if (misses_target(c.bounds, t, stroke_margin(stroke, t), target)) return;
          // Reading a path storage moves its iterator: bands fill from their own copy.
          if (p.fill)
            if (auto path = to_raster_path(p.path))
              fill_path(target, *path, *p.fill, p.even_odd, t, mask);
          stroke_outline(target, c.outline, p.stroke->color, t, mask);
          return;
        }
      }
      std::optional<RasterStroke> stroke;
      if (p.stroke) stroke = to_raster_stroke(*p.stroke);
      const double margin = stroke ? stroke_margin(*stroke, t) : 0.0;
      if (const auto box = command_box(p.path); box && misses_target(*box, t, margin, target))
        return;
      auto path = to_raster_path(p.path);
      if (!path) return;
      if (misses_target(*path, t, margin, target)) return;
      if (p.fill) fill_path(target, *path, *p.fill, p.even_odd, t, mask);
      if (stroke) stroke_path(target, *path, p.stroke->color, *stroke, t, mask);
      return;
    }
    case scene::NodeKind::Text:
      render_text(target, std::get<scene::TextNode>(node.payload), t, mask, cache);
      return;
    case scene::NodeKind::Image:
      render_image(target, std::get<scene::ImageNode>(node.payload), t, mask, cache);
      return;
    case scene::NodeKind::Markers:
      render_markers(target, std::get<scene::MarkersNode>(node.payload), t, mask, cache);
      return;
    case scene::NodeKind::Group:
      render_group(target, std::get<scene::Group>(node.payload), t, mask, cache);
      return;
  }
}

std::uint64_t scene_work(const std::vector<scene::Node>& nodes, const Transform& t) {
  std::uint64_t total = 0;
  for (const scene::Node& node : nodes) {
    std::uint64_t cost = 0;
    switch (node.kind()) {
      case scene::NodeKind::Path: {
        const auto& p = std::get<scene::PathNode>(node.payload);
        const Box b = map_box(path_box(p.path), t, false);
        cost = sat_mul(p.path.size(), sat_u64(nmax(b.y1 - b.y0, 1)));
        break;
      }
      case scene::NodeKind::Text: {
        const auto& tn = std::get<scene::TextNode>(node.payload);
        for (const scene::GlyphRun& run : tn.runs)
          cost = sat_add(cost,
                         sat_mul(run.glyphs.size(), sat_u64(nmax(run.size * std::fabs(t[3]), 1))));
        break;
      }
      case scene::NodeKind::Image: {
        const auto& im = std::get<scene::ImageNode>(node.payload);
        Box src;
        src.add(im.x0, im.y0);
        src.add(im.x1, im.y1);
        const Box b = map_box(src, t, false);
        cost = sat_u64(nmax((b.x1 - b.x0) * (b.y1 - b.y0), 0)) / 32;
        break;
      }
      case scene::NodeKind::Markers: {
        const auto& m = std::get<scene::MarkersNode>(node.payload);
        const Box b = map_box(path_box(m.marker), t, true);
        cost = sat_mul(m.positions.size(), sat_u64(nmax(b.x1 - b.x0, 1) * nmax(b.y1 - b.y0, 1)));
        break;
      }
      case scene::NodeKind::Group: {
        const auto& g = std::get<scene::Group>(node.payload);
        cost = scene_work(g.children, compose(t, g.transform));
        break;
      }
    }
    total = sat_add(total, cost);
  }
  return total;
}

// Bands of 32 rows, but at most 4096 of them: every band walks the scene and
// replays every long outline near its rows, and a page of millions of rows made
// that walk hundreds of thousands of times. Only pages taller than 131,072
// rows get longer bands.
static std::uint64_t band_count(std::uint32_t height) {
  return std::min<std::uint64_t>((static_cast<std::uint64_t>(height) + 31) / 32, 4096);
}

std::uint32_t band_rows(std::uint32_t width, std::uint32_t height, std::uint64_t work) {
  const std::uint64_t n = band_count(height);
  if (static_cast<std::uint64_t>(width) * height >= 250000 && work >= 400000 && n >= 2)
    return static_cast<std::uint32_t>((height + n - 1) / n);
  return height;
}

std::optional<PixelBuffer> image_pixmap(const scene::ImageData& image, std::uint32_t tw,
                                        std::uint32_t th) {
  scene::ImageData resized;
  const scene::ImageData* use = &image;
  if (tw != image.width || th != image.height) {
    resized = image.resampled_to(tw, th);
    use = &resized;
  }
  if (use->width == 0 || use->height == 0 || !use->rgba) return std::nullopt;
  if (use->width > kMaxTargetWidth) return std::nullopt;
  const std::size_t need = static_cast<std::size_t>(use->width) * use->height * 4;
  if (use->rgba->size() != need) return std::nullopt;
  PixelBuffer out;
  out.width = use->width;
  out.height = use->height;
  out.data.resize(need);
  base::premultiply(use->rgba->data(), out.data.data(), need / 4);
  return out;
}

void build_render_cache(const std::vector<scene::Node>& nodes, const Transform& t,
                        RenderCache& cache) {
  for (const scene::Node& node : nodes) {
    switch (node.kind()) {
      case scene::NodeKind::Image: {
        const auto& im = std::get<scene::ImageNode>(node.payload);
        const auto [tw, th] = scene::image_target_size(im, t);
        // Bands draw an image at its own grid straight from its bytes when the
        // transform is axis-aligned (with room for every band's row shift), so
        // no premultiplied copy is kept for it.
        const scene::ImageData& d = im.image;
        if (tw == d.width && th == d.height && d.width > 0 && d.height > 0 && d.rgba &&
            d.rgba->size() == std::size_t{d.width} * d.height * 4 &&
            axis_aligned_image(compose(t, Transform{(im.x1 - im.x0) / d.width, 0, 0,
                                                    (im.y1 - im.y0) / d.height, im.x0, im.y0}),
                               d.width, d.height, 5e7))
          break;
        if (auto buf = image_pixmap(im.image, tw, th))
          cache.images[{im.image.rgba.get(), tw, th}] = std::move(*buf);
        break;
      }
      case scene::NodeKind::Path: {
        // Every band would run the stroker over the whole of a long path, or
        // over the long arcs of a very wide one (a 1e6 pt round-capped line on
        // a page of 43,000 bands took minutes); its outline is made once here
        // and each band replays the part near its rows.
        const auto& p = std::get<scene::PathNode>(node.payload);
        if (!p.stroke) break;
        const double width_px =
            std::fabs(p.stroke->width) * std::sqrt(std::fabs(t[0] * t[3] - t[1] * t[2]));
        if (p.path.size() < kCachedStrokeMinCommands && !(width_px >= kCachedStrokeMinWidthPx))
          break;
        auto path = to_raster_path(p.path);
        if (!path) break;
        auto outline =
            make_stroke_outline(*path, to_raster_stroke(*p.stroke), t, true, cache.image_width);
        if (!outline) break;
        path->storage.free_all();  // only the bounds are kept
        // When the render ends the outline's arrays go back for the next render.
        cache.strokes[&p] = std::shared_ptr<const CachedStroke>(
            new CachedStroke{std::move(*path), std::move(*outline)}, [](const CachedStroke* c) {
              recycle_outline(std::move(const_cast<CachedStroke*>(c)->outline));
              delete c;
            });
        break;
      }
      case scene::NodeKind::Markers: {
        const auto& m = std::get<scene::MarkersNode>(node.payload);
        if (m.positions.size() >= kStampMinMarkers)
          if (auto tiles = build_stamp_tiles(m, t)) {
            assign_stamp_bands(*tiles, m, t, cache.band_rows, cache.band_count);
            cache.stamps[&m] = std::move(*tiles);
            break;
          }
        // Drawn exactly: a marker far larger than the page is prepared once
        // instead of in every band.
        // The stroke counts: a small marker with an edge a million points
        // wide is as large.
        const Box b = map_box(path_box(m.marker), t, true);
        const double edge =
            m.stroke ? std::fabs(m.stroke->width) *
                           std::sqrt(std::fabs(t[0] * t[3] - t[1] * t[2]))
                     : 0.0;
        if (!(b.x1 - b.x0 + edge > kHugeMarkerPx || b.y1 - b.y0 + edge > kHugeMarkerPx)) break;
        auto marker = to_raster_path(m.marker);
        if (!marker) break;
        const Target image{nullptr, cache.image_width, cache.image_height,
                           0,       cache.grid_rows,   cache.image_height};
        CachedMarkers cm;
        const bool fills = m.fill || m.colors;
        const bool own_strokes = m.stroke && m.positions.size() <= CachedMarkers::kMaxOwnStrokes;
        for (const scene::Point p : m.positions) {
          if (!fills && !own_strokes) break;
          Transform ti = t;
          ti[4] = t[0] * p.x + t[2] * p.y + t[4];
          ti[5] = t[1] * p.x + t[3] * p.y + t[5];
          if (fills) cm.fills.push_back(device_fill_path(*marker, ti, image));
          if (own_strokes)
            cm.strokes.push_back(make_stroke_outline(*marker, to_raster_stroke(*m.stroke), ti, true,
                                                     cache.image_width));
        }
        if (m.stroke && !own_strokes)
          cm.stroke = make_stroke_outline(*marker, to_raster_stroke(*m.stroke), t);
        marker->storage.free_all();
        cm.bounds = std::move(*marker);
        cache.huge_markers[&m] = std::make_shared<const CachedMarkers>(std::move(cm));
        break;
      }
      case scene::NodeKind::Text: {
        const Target image{nullptr, cache.image_width, cache.image_height,
                           0,       cache.grid_rows,   cache.image_height};
        cache_text(std::get<scene::TextNode>(node.payload), t, image, cache);
        break;
      }
      case scene::NodeKind::Group: {
        const auto& g = std::get<scene::Group>(node.payload);
        build_render_cache(g.children, compose(t, g.transform), cache);
        break;
      }
    }
  }
}

base::Result<PixelBuffer> render_pixmap(const scene::Scene& scene, double scale, bool transparent,
                                        Banding banding) {
  if (!std::isfinite(scale) || !(scale > 0)) scale = 1.0;
  auto device = [&](double v) -> std::uint32_t {
    const double r = std::round(v * scale);
    if (std::isnan(r)) return 1;
    return sat_u32(std::max(r, 1.0));
  };
  const std::uint32_t width = device(scene.width), height = device(scene.height);
  const double bytes = static_cast<double>(width) * height * 4;
  if (bytes > 4e9) {
    std::string gb(16, '\0');
    const int len = std::snprintf(gb.data(), gb.size(), "%.1f", bytes / 1e9);
    gb.resize(static_cast<std::size_t>(std::max(len, 0)));
    return base::fail("raster would be " + std::to_string(width) + " x " + std::to_string(height) +
                      " px (" + gb + " GB, limit 4 GB); reduce the figure size or the dpi");
  }
  // AGG keeps cell coordinates in 24.8 fixed point in an int, so x beyond 2^23
  // device px overflows and fills the wrong columns; such a raster is refused
  // like one that cannot be allocated. (Rows are band-relative, see below.)
  if (width > kMaxTargetWidth || width > kMaxRasterCoord)
    return base::fail("cannot allocate a " + std::to_string(width) + " x " +
                      std::to_string(height) + " px raster");
  // The walk recurses once per group level on pool threads with small stacks;
  // a pathological nesting is refused instead of overflowing them.
  const std::size_t depth = scene::group_depth(scene.nodes);
  if (depth > kMaxGroupDepth)
    return base::fail("groups are nested " + std::to_string(depth) + " levels deep; at most " +
                      std::to_string(kMaxGroupDepth) + " can be rendered");

  PixelBuffer out;
  out.width = width;
  out.height = height;
  try {
    out.data.resize(static_cast<std::size_t>(width) * height * 4);
  } catch (const std::bad_alloc&) {
    return base::fail("cannot allocate a " + std::to_string(width) + " x " +
                      std::to_string(height) + " px raster");
  }
  const Transform base_t{scale, 0, 0, scale, 0, 0};

  // The band grid is fixed by the height alone, so every banding choice splits
  // edges at the same rows.
  const std::uint64_t max_bands = band_count(height);
  const std::uint32_t grid = static_cast<std::uint32_t>((height + max_bands - 1) / max_bands);
  std::uint32_t rows = height;
  if (banding == Banding::Forced)
    rows = grid;
  else if (banding == Banding::Auto)
    rows = band_rows(width, height, scene_work(scene.nodes, base_t));
  // Each nested group may hold a layer and a mask the size of its target, so a
  // deep tree rendered in one piece needs depth x the whole raster (999 levels
  // on a 500 x 500 px page: 1 GB). Bands bound every layer to at most 32 rows,
  // and tall rasters need band-relative rows for the same fixed-point reason
  // as the width check above. Banded output equals single-band output.
  if (banding == Banding::Auto && (depth > kLayerDepthForBands || height > kMaxRasterCoord))
    rows = grid;
  const std::uint32_t bands = (height + rows - 1) / rows;
  {
    // Worst case of live layer bytes: RGBA layer + mask per level, per worker.
    const double workers = bands > 1 ? static_cast<double>(base::pool_concurrency()) : 1.0;
    const double layer_bytes = static_cast<double>(depth) * width * rows * 5.0 * workers;
    if (layer_bytes > kMaxLayerBytes) {
      const double per_level = static_cast<double>(width) * rows * 5.0 * workers;
      const auto allowed = static_cast<std::size_t>(kMaxLayerBytes / per_level);
      return base::fail("groups are nested " + std::to_string(depth) + " levels deep; at most " +
                        std::to_string(allowed) + " can be rendered");
    }
  }

  std::optional<RenderCache> cache;
  if (bands > 1) {
    const RenderScope scope;
    cache.emplace();
    cache->band_rows = rows;
    cache->band_count = bands;
    cache->image_width = width;
    cache->image_height = height;
    cache->grid_rows = grid;
    build_render_cache(scene.nodes, base_t, *cache);
  }
  const RenderCache* cache_ptr = cache ? &*cache : nullptr;
  auto render_band = [&](std::uint32_t k) {
    const RenderScope scope;
    const std::uint32_t y0 = k * rows;
    const std::uint32_t h = std::min(rows, height - y0);
    const Target band{
        out.data.data() + static_cast<std::size_t>(y0) * width * 4, width, h, y0, grid, height};
    fill_background(band.data, static_cast<std::size_t>(width) * h, transparent);
    // T stays the image's: the band's rows are taken off in the rasterizer (and
    // by the consumers that index target rows), after every number is made.
    for (const scene::Node& node : scene.nodes)
      render_node(band, node, base_t, nullptr, cache_ptr);
  };
  if (bands > 1) {
    base::parallel_for(bands, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e; ++k)
        render_band(static_cast<std::uint32_t>(k));
    });
  } else {
    render_band(0);
  }
  return out;
}

}  // namespace trelvik::raster
