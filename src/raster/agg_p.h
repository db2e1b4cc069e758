// The rasterizer adapter's interface: scene paths and strokes turned into AGG
// vertex sources and filled into premultiplied RGBA8 targets or 8-bit coverage
// masks (path.cpp, fill.cpp, stroke.cpp, image.cpp; AGG's rasterizer itself only
// through agg_config_p.h). Every geometry goes through one device-space stage
// (device_p.h) that makes coordinates safe for AGG's 24.8 fixed point and splits
// edges whose device dx reaches 16384 px (the packaged rasterizer_cells_aa::line()
// draws such edges twice); the rasterizer clips in double precision to the target.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <agg_path_storage.h>

#include "raster_p.h"

namespace trelvik::raster {

struct RasterContext;

// While alive, the rasterizing calls of this thread share one rasterizer and
// scanline (freed at the end of the scope). Without a scope each call makes its
// own.
class RenderScope {
 public:
  RenderScope();
  ~RenderScope();
  RenderScope(const RenderScope&) = delete;
  RenderScope& operator=(const RenderScope&) = delete;

 private:
  std::unique_ptr<RasterContext> own_;
  RasterContext* previous_;
};

// A path as the rasterizer takes it: coordinates narrowed to f32, with the
// path-builder rules applied (see PathBuilder). Points counts every stored
// coordinate pair, control points included.
struct RasterPath {
  agg::path_storage storage;
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;  // bounds, control points included
};

// Incremental builder with the usual rules: a move-to right after a move-to
// replaces the pending start point; a close after a close or before any segment
// is dropped; a segment after a close starts a new subpath at the closed
// subpath's start. finish() gives none for fewer than two points or non-finite
// bounds.
class PathBuilder {
 public:
  void move_to(float x, float y);
  void line_to(float x, float y);
  void quad_to(float cx, float cy, float x, float y);
  void cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y);
  void close();
  std::optional<RasterPath> finish();

 private:
  void start_segment();
  void add_point(float x, float y);

  RasterPath path_;
  bool pending_move_ = false;
  bool open_ = false;  // a subpath has been started
  bool just_closed_ = false;
  float move_x_ = 0, move_y_ = 0;
  float start_x_ = 0, start_y_ = 0;
  std::size_t points_ = 0;
  bool finite_ = true;
};

std::optional<RasterPath> to_raster_path(const scene::Path& path);

struct RasterStroke {
  float width = 1;
  scene::CapStyle cap = scene::CapStyle::Butt;
  scene::JoinStyle join = scene::JoinStyle::Round;
  std::vector<double> dash;  // empty = solid; else an even number of entries
};

RasterStroke to_raster_stroke(const scene::StrokeStyle& style);

// True when `path` under T, grown by `margin` device pixels, cannot touch the
// target: such a path is skipped (bands see most paths of a busy scene miss
// them). Conservative: control points bound curves, NaN never culls.
bool misses_target(const RasterPath& path, const Transform& t, double margin, const Target& target);

// Bounds in path coordinates, control points included.
struct PathBox {
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};
bool misses_target(const PathBox& box, const Transform& t, double margin, const Target& target);

// The bounds of every point of a scene path narrowed to f32 as to_raster_path
// narrows them: never smaller than the converted path's bounds, so a path this
// box shows to miss a target is skipped before it is converted (each band of a
// busy scene converted every path only to find most of them elsewhere). None
// for an empty path or a non-finite coordinate.
std::optional<PathBox> command_box(const scene::Path& path);

// Device pixels a stroke can reach beyond its path: half the width times the
// miter limit 4, under the largest stretch of T, plus anti-aliasing.
double stroke_margin(const RasterStroke& stroke, const Transform& t);

// Source-over fill / stroke with a straight-alpha color, anti-aliased, under T
// (narrowed to f32) and an optional coverage mask the size of the target.
void fill_path(const Target& target, const RasterPath& path, scene::Color color, bool even_odd,
               const Transform& t, const std::uint8_t* mask);
void stroke_path(const Target& target, const RasterPath& path, scene::Color color,
                 const RasterStroke& stroke, const Transform& t, const std::uint8_t* mask);

// Allocator whose value-less construct leaves the element uninitialised: the
// outline's large arrays are written in full by parallel passes, so zeroing
// them first would only fault their pages in on one thread.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A stroke's outline in path coordinates, made once for every band of a render
// (it depends only on the linear part of T). A band replays only the vertices
// it needs: a line-to whose neighbours and itself all lie above (or all below)
// the band's rows is passed over. y_lo / y_hi hold, per vertex, the lowest and
// highest device y of that vertex and its two neighbours under the T the
// outline was made for (-inf / +inf for a vertex every band must see: a
// non-line-to, one next to a non-vertex or the ends, or a NaN y nearby).
struct StrokeOutline {
  std::vector<std::uint8_t> cmds;                   // AGG path commands with flags
  std::vector<double, UninitAllocator<double>> xy;  // one pair per command
  std::vector<float, UninitAllocator<float>> y_lo, y_hi;
  // Per run of kOutlineChunk vertices: the lowest y_lo and highest y_hi; and
  // the same per run of kOutlineGroup chunks, so that a band passes over most
  // of a long outline a group at a time.
  std::vector<float> chunk_lo, chunk_hi;
  std::vector<float> group_lo, group_hi;
  std::array<double, 4> linear{};  // linear part of T
};

inline constexpr std::size_t kOutlineChunk = 16;
inline constexpr std::size_t kOutlineGroup = 64;

// None when the stroke draws nothing under T. A solid stroke of a path of
// move-tos and line-tos is made on the pool (the same outline the serial
// stroker gives, which `parallel` false forces). With `columns` > 0, every run
// of outline vertices that T puts wholly left of column 0 or wholly right of
// `columns` is reduced to its first and last vertex, which gives the same
// pixels in those columns under any T with the same x (see BorderCover): the
// joins of a stroke far wider than the page are long arcs beside it.
std::optional<StrokeOutline> make_stroke_outline(const RasterPath& path, const RasterStroke& stroke,
                                                 const Transform& t, bool parallel = true,
                                                 double columns = 0);

// Hands an outline that is no longer needed back for the next
// make_stroke_outline to reuse its arrays (see stroke.cpp).
void recycle_outline(StrokeOutline&& outline);

// Paints a made outline: the same pixels stroke_path gives under a T with the
// same linear part. `shift` is how much lower T puts the outline than the T it
// was made for (device rows).
void stroke_outline(const Target& target, const StrokeOutline& outline, scene::Color color,
                    const Transform& t, const std::uint8_t* mask, double shift = 0);

// A marker node drawn exactly whose marker is far larger than the page, prepared
// once for a banded render (every band drawing its thousands of clamped curves
// took minutes on tall pages): per position the fill in device space, reduced
// (see device_fill_path), and one stroke outline for every position.
struct CachedMarkers {
  RasterPath bounds;  // the marker's bounds only (empty storage), for misses_target
  std::vector<std::optional<RasterPath>> fills;
  std::optional<StrokeOutline> stroke;
  // For up to kMaxOwnStrokes positions, an outline per position made under its
  // own T with the runs beside the image reduced (see make_stroke_outline): a
  // stroke far wider than the page has joins that are long arcs beside it,
  // which every band replayed for every position. Empty: `stroke` serves all.
  std::vector<std::optional<StrokeOutline>> strokes;
  static constexpr std::size_t kMaxOwnStrokes = 256;
};

// Device pixels beyond which a marker counts as far larger than any page.
inline constexpr double kHugeMarkerPx = 1e6;

// `path` under T in device space, as the rasterizer would see it in `image`:
// curves flattened (those wholly beside the image as lines), and every run of
// vertices wholly on one side of the image (left, right, above, below) reduced to
// its first and last vertex, which gives the same cells. Drawn under the identity
// it gives the pixels fill_path gives under T.
std::optional<RasterPath> device_fill_path(const RasterPath& path, const Transform& t,
                                           const Target& image);

// A large stroked path node prepared once for a banded render.
struct CachedStroke {
  RasterPath bounds;  // bounds only (empty storage), for misses_target
  StrokeOutline outline;
};

// Coverage of `path` under T into a zeroed mask of `geometry`'s size (its pixel
// pointer is not used).
void fill_mask(std::uint8_t* mask, const Target& geometry, const RasterPath& path, bool even_odd,
               const Transform& t);

// Pixels an image is drawn from: premultiplied (a PixelBuffer), or straight
// alpha (an image's own bytes at its own grid, premultiplied on the fly, which
// spares a full-size copy).
struct ImageView {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0, height = 0;
  bool straight = false;
};

// True when M (image pixels to device) is an unmirrored axis-aligned scale and
// translation within +-limit device px: the case draw_image handles with its
// own loop, and the only one where a straight view can be drawn.
bool axis_aligned_image(const Transform& m, std::uint32_t width, std::uint32_t height,
                        double limit = 1e8);

// Draws `image` so that its pixel grid maps through M (image pixel coordinates to
// device), nearest-neighbour, source-over, under the mask. Returns false, drawing
// nothing, for a straight view under a transform that is not axis-aligned.
bool draw_image(const Target& target, const ImageView& image, const Transform& m,
                const std::uint8_t* mask);

}  // namespace trelvik::raster
