// Text nodes: glyph outlines from the shared outline cache, culled per target by
// their own bounds, and filled. A banded render places every glyph once before
// the bands start (CachedText), so a band only tests boxes instead of asking the
// font for outlines and bounds: 2,000 labels touched every band's walk 47 times.
//
// Most glyphs are small and lie inside the image; those are filled by a dense
// cell accumulator instead of AGG's rasterizer, with the same pixels. The
// device vertices are made by the same operations the general fill applies
// (the path builder's f32 points, the f32 transform, AGG's curve subdivision,
// the band-grid split), then turned into AGG's 24.8 fixed point by its own
// rounding. From there a glyph's coverage depends only on the integer edges:
// each edge leaves cover and area in the cells it crosses (the same integer
// walk as AGG's cell rasterizer, so the same values), and a row's alpha is the
// running cover sum against each cell's area, as AGG's sweep computes it. Cells
// land in a small dense grid, so nothing is sorted and no spans are built: the
// per-glyph cost of the scanline machinery was a third of drawing text.
//
// Why clipping does not enter: the glyph lies inside the image's columns and
// rows, and a band's top and bottom are grid lines at which the split already
// cut every edge, so each edge lies wholly inside the band or wholly outside it,
// and the edges outside leave nothing in the band's rows. A curve beyond the band
// is flattened here where the general fill draws it as a line: neither leaves
// anything in the band's rows either. Anything else (a glyph on the image's
// edge, a huge glyph, a target whose rows are not grid lines, a cell budget
// lowered by a test) takes the general fill.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "device_p.h"
#include "outline.h"

namespace trelvik::raster {

// Every text node of a banded render with its glyphs placed: outlines fetched
// and device boxes made once. Bands find a node in a flat open-addressing table
// keyed by the node's address (a band visits every node: a map lookup per node
// and band missed the cache several times over) and skip a node whose rows miss
// theirs before touching its glyphs.
struct CachedTexts {
  struct Glyph {
    const text::GlyphOutline* outline;
    float ox, oy;          // glyph origin in scene space, as the fill takes it (f32)
    float x0, y0, x1, y1;  // device box (control points included), rounded outwards
  };
  struct Slot {
    const scene::TextNode* node = nullptr;
    float y0 = 0, y1 = 0;  // device rows of all the node's glyphs, rounded outwards
    std::uint32_t first = 0, count = 0;  // its glyphs in `glyphs`
    std::uint32_t transform = 0;         // index into `transforms`
    // A node of more than kIndexedGlyphs glyphs, which a band must not scan
    // whole (45,000 glyphs on a page of 6,500 bands), is looked up by rows:
    // index[lookup .. + short_count) are its glyphs at most kShortGlyphRows
    // tall sorted by their top (short_rows: the tallest of them), and the next
    // tall_count entries the taller ones in order.
    std::uint32_t lookup = 0, short_count = 0, tall_count = 0;
    float short_rows = 0;
  };
  // Every glyph of every node that can draw into the image, in drawing order.
  std::vector<Glyph> glyphs;
  std::vector<std::uint32_t> index;   // into `glyphs`, see Slot
  std::vector<Transform> transforms;  // the distinct T nodes were placed under
  std::vector<Slot> slots;            // a power of two, at most half full
  std::size_t used = 0;
  std::vector<std::shared_ptr<const text::GlyphOutline>> keep;
  // While the cache is built: outlines fetched so far, by font buffer, face,
  // size and glyph (labels repeat their letters, and the shared cache takes a
  // lock per lookup).
  struct Key {
    const void* data;
    std::uint32_t index, size_bits;
    std::uint16_t glyph;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.data) ^ (std::size_t{k.size_bits} * 0x9E3779B1u) ^
             (std::size_t{k.index} << 20) ^ k.glyph;
    }
  };
  std::unordered_map<Key, const text::GlyphOutline*, KeyHash> fetched;

  static std::size_t hash(const scene::TextNode* n) {
    const auto v = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(n));
    return static_cast<std::size_t>((v >> 4) * 0x9E3779B97F4A7C15ull >> 20);
  }
  const Slot* find(const scene::TextNode* n) const {
    if (slots.empty()) return nullptr;
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash(n) & mask;; i = (i + 1) & mask) {
      if (slots[i].node == n) return &slots[i];
      if (!slots[i].node) return nullptr;
    }
  }
  void insert(const Slot& s) {
    if (2 * (used + 1) > slots.size()) {
      std::vector<Slot> old(std::max<std::size_t>(64, slots.size() * 2));
      old.swap(slots);
      used = 0;
      for (const Slot& o : old)
        if (o.node) insert(o);
    }
    const std::size_t mask = slots.size() - 1;
    std::size_t i = hash(s.node) & mask;
    while (slots[i].node && slots[i].node != s.node)
      i = (i + 1) & mask;
    if (!slots[i].node) ++used;
    slots[i] = s;
  }
};

namespace {

std::atomic<GlyphFill> g_glyph_fill{GlyphFill::Auto};
std::atomic<std::uint64_t> g_accumulated{0};

// Glyphs larger than this (device px, either side) take the general fill: the
// grid stays small, and their area, not the scanline overhead, is their cost.
constexpr double kMaxAccumulatedPx = 256;
// Nodes of more glyphs are looked up per band through CachedTexts' index;
// smaller ones are scanned.
constexpr std::size_t kIndexedGlyphs = 64;
constexpr double kShortGlyphRows = 256;
// Edges per glyph beyond which it takes the general fill; below it no cell's
// cover or area sum can leave 32 bits (256 * 4096 * 512 < 2^31).
constexpr int kMaxAccumulatedEdges = 4096;

// Receives a glyph outline in points, y up, and appends it in scene space
// relative to the glyph origin.
class GlyphPen final : public text::OutlineSink {
 public:
  GlyphPen(float ox, float oy) : ox_(ox), oy_(oy) {}
  void move_to(float x, float y) override { b_.move_to(ox_ + x, oy_ - y); }
  void line_to(float x, float y) override { b_.line_to(ox_ + x, oy_ - y); }
  void quad_to(float cx, float cy, float x, float y) override {
    b_.quad_to(ox_ + cx, oy_ - cy, ox_ + x, oy_ - y);
  }
  void cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y) override {
    b_.cubic_to(ox_ + c1x, oy_ - c1y, ox_ + c2x, oy_ - c2y, ox_ + x, oy_ - y);
  }
  void close() override { b_.close(); }
  std::optional<RasterPath> finish() { return b_.finish(); }

 private:
  float ox_, oy_;
  PathBuilder b_;
};

struct Scratch {
  agg::curve3_div curve3;
  agg::curve4_div curve4;
  std::vector<std::int32_t> cover, area;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// The device vertices of a glyph outline whose contours are closed, as the
// general fill hands them on after flattening: points made by the path builder
// (origin + outline point in f32), transformed by AGG's affine, curves
// subdivided by AGG's curve classes from the last vertex handed on.
class GlyphSource {
 public:
  GlyphSource(const text::GlyphOutline& o, float ox, float oy, const agg::trans_affine& m,
              Scratch& s)
      : o_(o), ox_(ox), oy_(oy), m_(m), s_(s) {
    s_.curve3.approximation_scale(1.0);
    s_.curve4.approximation_scale(1.0);
  }
  void rewind(unsigned) {
    verb_ = 0;
    p_ = o_.xy.data();
    curve_ = 0;
  }
  unsigned vertex(double* x, double* y) {
    if (curve_ == 3 && !agg::is_stop(s_.curve3.vertex(x, y))) return line(*x, *y);
    if (curve_ == 4 && !agg::is_stop(s_.curve4.vertex(x, y))) return line(*x, *y);
    curve_ = 0;
    if (verb_ == o_.verbs.size()) return agg::path_cmd_stop;
    switch (o_.verbs[verb_++]) {
      case text::GlyphOutline::Verb::MoveTo:
        point(x, y);
        last_x_ = *x, last_y_ = *y;
        return agg::path_cmd_move_to;
      case text::GlyphOutline::Verb::LineTo: point(x, y); return line(*x, *y);
      case text::GlyphOutline::Verb::QuadTo: {
        double cx, cy, ex, ey;
        point(&cx, &cy);
        point(&ex, &ey);
        s_.curve3.init(last_x_, last_y_, cx, cy, ex, ey);
        s_.curve3.vertex(x, y);  // the start point, already handed on
        s_.curve3.vertex(x, y);
        curve_ = 3;
        return line(*x, *y);
      }
      case text::GlyphOutline::Verb::CubicTo: {
        double c1x, c1y, c2x, c2y, ex, ey;
        point(&c1x, &c1y);
        point(&c2x, &c2y);
        point(&ex, &ey);
        s_.curve4.init(last_x_, last_y_, c1x, c1y, c2x, c2y, ex, ey);
        s_.curve4.vertex(x, y);
        s_.curve4.vertex(x, y);
        curve_ = 4;
        return line(*x, *y);
      }
      case text::GlyphOutline::Verb::Close:
        *x = *y = 0;
        last_x_ = last_y_ = 0;
        return static_cast<unsigned>(agg::path_cmd_end_poly) | agg::path_flags_close;
    }
    return agg::path_cmd_stop;
  }

 private:
  unsigned line(double x, double y) {
    last_x_ = x, last_y_ = y;
    return agg::path_cmd_line_to;
  }
  void point(double* x, double* y) {
    const float px = ox_ + p_[0], py = oy_ - p_[1];
    p_ += 2;
    *x = px, *y = py;
    m_.transform(x, y);
  }

  const text::GlyphOutline& o_;
  float ox_, oy_;
  const agg::trans_affine& m_;
  Scratch& s_;
  std::size_t verb_ = 0;
  const float* p_ = nullptr;
  int curve_ = 0;
  double last_x_ = 0, last_y_ = 0;
};

// Cover and area per cell over a window of cells (columns c0 .., rows r0 .. of
// the target), for edges in 24.8 fixed point with rows relative to the target.
// Cells outside the window's rows are dropped (they are outside the target's).
class CellGrid {
 public:
  CellGrid(std::int32_t* cover, std::int32_t* area, int c0, int cols, int r0, int rows)
      : cover_(cover), area_(area), c0_(c0), cols_(cols), r0_(r0), rows_(rows) {}

  // Adds the edge from (x1, y1) to (x2, y2). Row by row it runs from the
  // point where it enters a row to where it leaves it; those points are
  // x1 + floor(k * dx / dy) steps, kept exact with a running remainder.
  void edge(int x1, int y1, int x2, int y2) {
    const int ey1 = y1 >> agg::poly_subpixel_shift, ey2 = y2 >> agg::poly_subpixel_shift;
    const int fy1 = y1 & agg::poly_subpixel_mask, fy2 = y2 & agg::poly_subpixel_mask;
    if (ey1 == ey2) {
      row(ey1, x1, fy1, x2, fy2);
      return;
    }
    if (std::max(ey1, ey2) < r0_ || std::min(ey1, ey2) >= r0_ + rows_) return;
    constexpr int kOne = agg::poly_subpixel_scale;
    const int dx = x2 - x1;
    int dy = y2 - y1, p, enter, step;
    if (dy > 0) {
      p = (kOne - fy1) * dx;
      enter = kOne;  // leaves each row at its bottom, enters the next at its top
      step = 1;
    } else {
      p = fy1 * dx;
      enter = 0;
      step = -1;
      dy = -dy;
    }
    int q = floor_div(p, dy), rem = p - q * dy;
    int x_from = x1 + q;
    row(ey1, x1, fy1, x_from, enter);
    int ey = ey1 + step;
    if (ey != ey2) {
      const int lift = floor_div(kOne * dx, dy), lift_rem = kOne * dx - lift * dy;
      rem -= dy;
      for (; ey != ey2; ey += step) {
        q = lift;
        rem += lift_rem;
        if (rem >= 0) {
          rem -= dy;
          ++q;
        }
        const int x_to = x_from + q;
        row(ey, x_from, kOne - enter, x_to, enter);
        x_from = x_to;
      }
    }
    row(ey2, x_from, kOne - enter, x2, fy2);
  }

 private:
  static int floor_div(int a, int b) {
    int q = a / b;
    if (a % b < 0) --q;
    return q;
  }
  void add(int ex, int ey, int cover, int area) {
    const std::size_t i = static_cast<std::size_t>(ey - r0_) * cols_ + (ex - c0_);
    cover_[i] += cover;
    area_[i] += area;
  }
  // The part of an edge inside row ey, from (x1, y1) to (x2, y2) with y in
  // 0 .. 256 of the row, across the cells of that row.
  [[gnu::always_inline]] void row(int ey, int x1, int y1, int x2, int y2) {
    if (y1 == y2 || ey < r0_ || ey >= r0_ + rows_) return;
    constexpr int kOne = agg::poly_subpixel_scale;
    int ex1 = x1 >> agg::poly_subpixel_shift;
    const int ex2 = x2 >> agg::poly_subpixel_shift;
    const int fx1 = x1 & agg::poly_subpixel_mask, fx2 = x2 & agg::poly_subpixel_mask;
    const int dy = y2 - y1;
    if (ex1 == ex2) {
      add(ex1, ey, dy, (fx1 + fx2) * dy);
      return;
    }
    int dx = x2 - x1, p, enter, step;
    if (dx > 0) {
      p = (kOne - fx1) * dy;
      enter = kOne;
      step = 1;
    } else {
      p = fx1 * dy;
      enter = 0;
      step = -1;
      dx = -dx;
    }
    int q = floor_div(p, dx), rem = p - q * dx;
    add(ex1, ey, q, (fx1 + enter) * q);
    int done = q;
    ex1 += step;
    if (ex1 != ex2) {
      const int lift = floor_div(kOne * dy, dx), lift_rem = kOne * dy - lift * dx;
      rem -= dx;
      for (; ex1 != ex2; ex1 += step) {
        q = lift;
        rem += lift_rem;
        if (rem >= 0) {
          rem -= dx;
          ++q;
        }
        add(ex1, ey, q, kOne * q);
        done += q;
      }
    }
    const int last = dy - done;
    add(ex2, ey, last, (fx2 + kOne - enter) * last);
  }

  std::int32_t* cover_;
  std::int32_t* area_;
  int c0_, cols_, r0_, rows_;
};

// Source-over of a premultiplied packed color at `cover`, as SolidRenderer blends.
void blend(std::uint32_t& d, std::uint32_t color, unsigned cover) {
  const std::uint32_t s = cover == 255 ? color : mul_pixel(color, cover);
  const std::uint32_t a = s >> 24;
  if (a == 255)
    d = s;
  else if (a != 0)
    d = d - mul_pixel(d, a) + s;
}

// Fills one glyph with the dense accumulator when that gives the general fill's
// pixels (see the top of the file); false, drawing nothing, otherwise.
bool accumulate_glyph(const Target& target, const text::GlyphOutline& o, float ox, float oy,
                      scene::Color color, const Transform& t, const std::uint8_t* mask) {
  if (g_glyph_fill.load(std::memory_order_relaxed) != GlyphFill::Auto) return false;
  if (!o.closed_contours || !o.finite || o.verbs.empty()) return false;
  if (!drawable(target) || !finite_transform(t)) return false;
  const agg::trans_affine m = to_agg(t);
  double bx0 = 0, by0 = 0, bx1 = 0, by1 = 0;
  {
    const float xs[2] = {ox + o.bounds.x0, ox + o.bounds.x1};
    const float ys[2] = {oy - o.bounds.y1, oy - o.bounds.y0};
    bool first = true;
    for (float fx : xs)
      for (float fy : ys) {
        double x = fx, y = fy;
        m.transform(&x, &y);
        if (first) {
          bx0 = bx1 = x, by0 = by1 = y;
          first = false;
        }
        bx0 = std::min(bx0, x), bx1 = std::max(bx1, x);
        by0 = std::min(by0, y), by1 = std::max(by1, y);
      }
  }
  if (!(bx1 - bx0 <= kMaxAccumulatedPx && by1 - by0 <= kMaxAccumulatedPx)) return false;  // NaN too
  if (!(bx0 >= 1 && bx1 <= target.width - 2.0)) return false;
  const double top = target.row_offset, bottom = top + target.height;
  if (!(by0 >= top + 1 && by1 <= bottom - 1)) {
    // Cut by the target's rows: only where those are grid lines of the image.
    if (target.grid_rows == 0 || !(by0 >= 1 && by1 <= target.image_height - 1.0)) return false;
    const std::uint64_t end = std::uint64_t{target.row_offset} + target.height;
    if (target.row_offset % target.grid_rows != 0 ||
        (end != target.image_height && end % target.grid_rows != 0))
      return false;
  }
  if (g_cell_budget.load(std::memory_order_relaxed) < kCellBudget) return false;
  const agg::rgba8 pc = agg::rgba8(color.r, color.g, color.b, color.a).premultiply();
  const std::uint32_t packed = static_cast<std::uint32_t>(pc.r) |
                               (static_cast<std::uint32_t>(pc.g) << 8) |
                               (static_cast<std::uint32_t>(pc.b) << 16) |
                               (static_cast<std::uint32_t>(pc.a) << 24);
  if (packed >> 24 == 0) return true;  // paints nothing, as SolidRenderer

  // Cells: the box's columns and the target's rows it covers. The vertices lie
  // in the box up to rounding (far below the 1/64 px allowed); one that does
  // not is caught below and the glyph takes the general fill.
  constexpr double kSlack = 1.0 / 64;
  const int c0 = static_cast<int>(std::floor(bx0 - kSlack));
  const int cols = static_cast<int>(std::floor(bx1 + kSlack)) - c0 + 1;
  const int r_img0 = static_cast<int>(std::floor(by0 - kSlack));
  const int r_img1 = static_cast<int>(std::floor(by1 + kSlack)) + 1;
  const int r0 = std::max(r_img0 - static_cast<int>(target.row_offset), 0);
  const int r1 = std::min(r_img1 - static_cast<int>(target.row_offset),
                          static_cast<int>(target.height));
  if (r0 >= r1) return true;
  const int rows = r1 - r0;
  Scratch& s = scratch();
  const std::size_t n = static_cast<std::size_t>(rows) * cols;
  if (s.cover.size() < n) {
    s.cover.assign(n, 0);
    s.area.assign(n, 0);
  }
  CellGrid grid(s.cover.data(), s.area.data(), c0, cols, r0, rows);

  // Vertices as the rasterizer takes them: closed subpaths, AGG's rounding to
  // 1/256 px, rows relative to the target.
  const std::int64_t row_shift = std::int64_t{target.row_offset} * agg::poly_subpixel_scale;
  // A vertex may lie on the grid's lower edge (row r_img1 at its top line): its
  // edges leave nothing in that row.
  const int x_lo = c0 * agg::poly_subpixel_scale, x_hi = (c0 + cols) * agg::poly_subpixel_scale - 1;
  const std::int64_t y_lo = std::int64_t{r_img0} * agg::poly_subpixel_scale - row_shift;
  const std::int64_t y_hi = std::int64_t{r_img1} * agg::poly_subpixel_scale - row_shift;
  auto feed = [&](auto& vs) {
    int sx = 0, sy = 0, cx = 0, cy = 0, edges = 0;
    bool lined = false;
    auto close = [&] {
      if (lined) {
        grid.edge(cx, cy, sx, sy);
        ++edges;
        cx = sx, cy = sy;
        lined = false;
      }
    };
    vs.rewind(0);
    for (;;) {
      double x = 0, y = 0;
      const unsigned cmd = vs.vertex(&x, &y);
      if (agg::is_stop(cmd)) break;
      if (agg::is_vertex(cmd)) {
        const int ix = RasterConv::xi(x);
        const double sy_px = y * static_cast<double>(agg::poly_subpixel_scale);
        const std::int64_t iy64 =
            static_cast<std::int64_t>(sy_px < 0.0 ? sy_px - 0.5 : sy_px + 0.5) - row_shift;
        if (ix < x_lo || ix > x_hi || iy64 < y_lo || iy64 > y_hi || edges >= kMaxAccumulatedEdges)
          return false;
        const int iy = static_cast<int>(iy64);
        if (agg::is_move_to(cmd)) {
          close();
          sx = cx = ix, sy = cy = iy;
        } else {
          grid.edge(cx, cy, ix, iy);
          ++edges;
          cx = ix, cy = iy;
          lined = true;
        }
      } else if (agg::is_close(cmd)) {
        close();
      }
    }
    close();
    return true;
  };
  GlyphSource src(o, ox, oy, m, s);
  // The split changes nothing where no grid line passes through the glyph's
  // rows (the usual case: a band holds most glyphs whole); it only adds work.
  bool ok;
  const double step = target.grid_rows;
  if (step == 0 || (std::floor((by0 - 1) / step) + 1) * step >= by1 + 1) {
    ok = feed(src);
  } else {
    SplitLongEdges<GlyphSource> split(src, target, Window{0, target.height, 0, target.width});
    ok = feed(split);
  }
  std::int32_t* cover = s.cover.data();
  std::int32_t* area = s.area.data();
  if (!ok) {
    std::fill(cover, cover + n, 0);
    std::fill(area, area + n, 0);
    return false;
  }
  // The sweep: a running cover sum per row, against each cell's own area.
  for (int r = 0; r < rows; ++r) {
    const std::size_t y = static_cast<std::size_t>(r0 + r);
    std::uint32_t* out = reinterpret_cast<std::uint32_t*>(target.data) + y * target.width + c0;
    const std::uint8_t* mrow = mask ? mask + y * target.width + c0 : nullptr;
    std::int32_t* cv = cover + static_cast<std::size_t>(r) * cols;
    std::int32_t* ar = area + static_cast<std::size_t>(r) * cols;
    int sum = 0;
    for (int c = 0; c < cols; ++c) {
      sum += cv[c];
      int a = (sum * 512 - ar[c]) >> 9;
      cv[c] = ar[c] = 0;
      if (a < 0) a = -a;
      if (a == 0) continue;
      unsigned cover_px = static_cast<unsigned>(std::min(a, 255));
      if (mrow) cover_px = (255 + cover_px * mrow[c]) >> 8;
      if (cover_px) blend(out[c], packed, cover_px);
    }
  }
  g_accumulated.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void fill_glyph(const Target& target, const text::GlyphOutline& o, float ox, float oy,
                scene::Color color, const Transform& t, const std::uint8_t* mask) {
  if (accumulate_glyph(target, o, ox, oy, color, t, mask)) return;
  GlyphPen pen(ox, oy);
  o.replay(pen);
  if (auto path = pen.finish()) fill_path(target, *path, color, false, t, mask);
}

// Device box of a glyph at (ox, oy) under T: the outline's bounds (control
// points included) mapped by T, widened by two pixels for rounding. None when
// the fill would draw nothing because a point is not finite in f32 (a NaN or
// infinite size or origin, or one past f32's range: the fill adds the origin
// to each point in f32, and the path builder drops a path with non-finite
// bounds) or T is not (the fill checks it). Such a glyph is skipped before any
// band replays its outline: at an infinite size, 10,000 glyphs were replayed
// in each of 6,500 bands. Otherwise the box is finite.
struct DeviceBox {
  double x0, y0, x1, y1;
};
std::optional<DeviceBox> glyph_device_box(const text::GlyphOutline& o, float ox, float oy,
                                          const Transform& t) {
  if (!o.finite || !finite_transform(t)) return std::nullopt;
  const double xs[2] = {static_cast<float>(ox + o.bounds.x0), static_cast<float>(ox + o.bounds.x1)};
  const double ys[2] = {static_cast<float>(oy - o.bounds.y1), static_cast<float>(oy - o.bounds.y0)};
  DeviceBox b{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
              -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (double x : xs)
    for (double y : ys) {
      // Bounds are points of the outline: the f32 sums above are the fill's.
      if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
      const double dx = t[0] * x + t[2] * y + t[4], dy = t[1] * x + t[3] * y + t[5];
      b.x0 = std::min(b.x0, dx), b.x1 = std::max(b.x1, dx);
      b.y0 = std::min(b.y0, dy), b.y1 = std::max(b.y1, dy);
    }
  return DeviceBox{b.x0 - 2, b.y0 - 2, b.x1 + 2, b.y1 + 2};
}

bool misses(const DeviceBox& b, const Target& target) {
  const double top = target.row_offset;
  return b.x1 < 0 || b.y1 < top || b.x0 > target.width || b.y0 > top + target.height;
}

void check_font(const scene::GlyphRun& run) {
  if (!run.font.data || !text::font_em_box(run.font)) throw base::InternalError("invalid font data");
}

}  // namespace

void set_glyph_fill(GlyphFill mode) { g_glyph_fill.store(mode, std::memory_order_relaxed); }

std::uint64_t accumulated_glyphs() { return g_accumulated.load(std::memory_order_relaxed); }

void render_text(const Target& target, const scene::TextNode& node, const Transform& t,
                 const std::uint8_t* mask, const RenderCache* cache) {
  if (cache && cache->texts) {
    const CachedTexts& c = *cache->texts;
    const CachedTexts::Slot* slot = c.find(&node);
    if (slot && c.transforms[slot->transform] == t) {
      const double top = target.row_offset, bottom = top + target.height;
      if (slot->y1 < top || slot->y0 > bottom) return;
      auto draw = [&](const CachedTexts::Glyph& g) {
        if (g.y1 < top || g.y0 > bottom || g.x1 < 0 || g.x0 > target.width) return;
        fill_glyph(target, *g.outline, g.ox, g.oy, node.color, t, mask);
      };
      if (slot->count <= kIndexedGlyphs) {
        for (std::uint32_t i = slot->first; i < slot->first + slot->count; ++i)
          draw(c.glyphs[i]);
        return;
      }
      // The short glyphs that can reach this band have their top in
      // [top - short_rows, bottom]; they are drawn with the tall ones in node
      // order (overlapping glyphs blend in that order).
      thread_local std::vector<std::uint32_t> pick;
      pick.clear();
      const double from = top - static_cast<double>(slot->short_rows) - 1;
      const std::uint32_t* shorts = c.index.data() + slot->lookup;
      const std::uint32_t* at = std::lower_bound(
          shorts, shorts + slot->short_count, from,
          [&](std::uint32_t i, double v) { return static_cast<double>(c.glyphs[i].y0) < v; });
      for (; at != shorts + slot->short_count && c.glyphs[*at].y0 <= bottom; ++at)
        pick.push_back(*at);
      const std::uint32_t* tall = shorts + slot->short_count;
      for (std::uint32_t k = 0; k < slot->tall_count; ++k)
        if (!(c.glyphs[tall[k]].y1 < top || c.glyphs[tall[k]].y0 > bottom)) pick.push_back(tall[k]);
      std::sort(pick.begin(), pick.end());
      for (std::uint32_t i : pick)
        draw(c.glyphs[i]);
      return;
    }
  }
  for (const scene::GlyphRun& run : node.runs) {
    check_font(run);
    for (const scene::PositionedGlyph& g : run.glyphs) {
      const auto outline = text::glyph_outline(run.font, g.glyph_id, run.size);
      if (!outline) throw base::InternalError("invalid font data");
      if (outline->xy.empty()) continue;
      const float ox = static_cast<float>(node.x + g.x);
      const float oy = static_cast<float>(node.y + g.y);
      const auto box = glyph_device_box(*outline, ox, oy, t);
      if (!box || misses(*box, target)) continue;
      fill_glyph(target, *outline, ox, oy, node.color, t, mask);
    }
  }
}

void cache_text(const scene::TextNode& node, const Transform& t, const Target& image,
                RenderCache& cache) {
  if (!cache.texts) cache.texts = std::make_shared<CachedTexts>();
  CachedTexts& c = *cache.texts;
  for (const scene::GlyphRun& run : node.runs)
    if (!run.font.data || !text::font_em_box(run.font)) return;  // the walk reports it
  const std::size_t first = c.glyphs.size();
  float y0 = std::numeric_limits<float>::infinity(), y1 = -std::numeric_limits<float>::infinity();
  auto lo = [](double v) {
    return std::nextafter(static_cast<float>(v), -std::numeric_limits<float>::infinity());
  };
  auto hi = [](double v) {
    return std::nextafter(static_cast<float>(v), std::numeric_limits<float>::infinity());
  };
  for (const scene::GlyphRun& run : node.runs) {
    for (const scene::PositionedGlyph& g : run.glyphs) {
      const CachedTexts::Key key{run.font.data.get(), run.font.index, std::bit_cast<std::uint32_t>(run.size),
                    g.glyph_id};
      auto [it, fresh] = c.fetched.try_emplace(key, nullptr);
      if (fresh) {
        auto got = text::glyph_outline(run.font, g.glyph_id, run.size);
        if (!got) {
          c.fetched.erase(it);
          c.glyphs.resize(first);
          return;
        }
        it->second = got.get();
        c.keep.push_back(std::move(got));
      }
      const text::GlyphOutline* o = it->second;
      if (o->xy.empty()) continue;
      const float ox = static_cast<float>(node.x + g.x);
      const float oy = static_cast<float>(node.y + g.y);
      const auto box = glyph_device_box(*o, ox, oy, t);
      if (!box || misses(*box, image)) continue;  // in no band
      const DeviceBox& b = *box;
      c.glyphs.push_back({o, ox, oy, lo(b.x0), lo(b.y0), hi(b.x1), hi(b.y1)});
      y0 = std::min(y0, c.glyphs.back().y0);
      y1 = std::max(y1, c.glyphs.back().y1);
    }
  }
  CachedTexts::Slot slot;
  slot.node = &node;
  slot.y0 = y0;
  slot.y1 = y1;
  slot.first = static_cast<std::uint32_t>(first);
  slot.count = static_cast<std::uint32_t>(c.glyphs.size() - first);
  if (slot.count > kIndexedGlyphs) {
    slot.lookup = static_cast<std::uint32_t>(c.index.size());
    for (std::uint32_t i = slot.first; i < slot.first + slot.count; ++i) {
      const double rows = static_cast<double>(c.glyphs[i].y1) - static_cast<double>(c.glyphs[i].y0);
      if (rows <= kShortGlyphRows) {
        c.index.push_back(i);
        slot.short_rows = std::max(slot.short_rows, static_cast<float>(rows));
      }
    }
    slot.short_count = static_cast<std::uint32_t>(c.index.size() - slot.lookup);
    std::stable_sort(
        c.index.begin() + slot.lookup, c.index.end(),
        [&](std::uint32_t a, std::uint32_t b) { return c.glyphs[a].y0 < c.glyphs[b].y0; });
    for (std::uint32_t i = slot.first; i < slot.first + slot.count; ++i)
      if (!(static_cast<double>(c.glyphs[i].y1) - static_cast<double>(c.glyphs[i].y0) <=
            kShortGlyphRows))
        c.index.push_back(i);
    slot.tall_count = static_cast<std::uint32_t>(c.index.size() - slot.lookup - slot.short_count);
  }
  auto same = std::find(c.transforms.begin(), c.transforms.end(), t);
  slot.transform = static_cast<std::uint32_t>(same - c.transforms.begin());
  if (same == c.transforms.end()) c.transforms.push_back(t);
  c.insert(slot);
}

}  // namespace trelvik::raster
