// The retained scene graph: a strictly hierarchical tree of plain-data drawing
// primitives in page points (origin top-left, y down). Producers (the Python Scene
// methods) append; backends only read, often from several threads at once, which
// is why the only shared parts are the atomically counted image and font buffers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base.h"

namespace trelvik::scene {

// Affine map [a b c d e f]: (x, y) -> (a x + c y + e, b x + d y + f). Group
// transforms, and the page-to-device maps the exporters compose them into.
using Transform = std::array<double, 6>;

inline constexpr Transform kIdentityTransform{1, 0, 0, 1, 0, 0};

// outer after inner: compose(o, i) maps p to o(i(p)).
Transform compose(const Transform& outer, const Transform& inner);

// Straight-alpha RGBA8; an array of colors is a plain byte array.
struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Color&, const Color&) = default;
};
static_assert(sizeof(Color) == 4);

struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

enum class CommandKind : std::uint8_t { MoveTo, LineTo, QuadTo, CubicTo, Close };

// One path element. Unused points are zero: LineTo/MoveTo use p, QuadTo c1 and p,
// CubicTo c1, c2 and p. A flat struct (rather than a variant) keeps paths of a
// million points one contiguous allocation.
struct PathCommand {
  CommandKind kind = CommandKind::MoveTo;
  Point c1, c2, p;

  static PathCommand move_to(Point p) { return {CommandKind::MoveTo, {}, {}, p}; }
  static PathCommand line_to(Point p) { return {CommandKind::LineTo, {}, {}, p}; }
  static PathCommand quad_to(Point c, Point p) { return {CommandKind::QuadTo, c, {}, p}; }
  static PathCommand cubic_to(Point c1, Point c2, Point p) {
    return {CommandKind::CubicTo, c1, c2, p};
  }
  static PathCommand close() { return {CommandKind::Close, {}, {}, {}}; }
  friend bool operator==(const PathCommand&, const PathCommand&) = default;
};

using Path = std::vector<PathCommand>;

enum class CapStyle : std::uint8_t { Butt = 0, Round = 1, Square = 2 };
enum class JoinStyle : std::uint8_t { Miter = 0, Round = 1, Bevel = 2 };

// Cap and join names as the Python surface takes them: "square" / "round", else
// butt; "miter" / "bevel", else round.
CapStyle parse_cap(std::string_view name);
JoinStyle parse_join(std::string_view name);

struct StrokeStyle {
  Color color;
  double width = 1.0;                      // local units (points before transforms)
  std::optional<std::vector<float>> dash;  // never fewer than 2 entries when present
  CapStyle cap = CapStyle::Butt;
  JoinStyle join = JoinStyle::Round;
};

struct PathNode {
  Path path;
  std::optional<StrokeStyle> stroke;
  std::optional<Color> fill;
  bool even_odd = false;
};

// A face inside a font file; equal faces share the buffer and the index.
struct FontData {
  base::SharedBytes data;
  std::uint32_t index = 0;
  friend bool operator==(const FontData& a, const FontData& b) {
    return a.data == b.data && a.index == b.index;
  }
};

struct PositionedGlyph {
  float x = 0;                // pen position relative to the node origin, points
  float y = 0;                // offset from the baseline, points, positive = down
  float advance = 0;          // points
  std::uint32_t cluster = 0;  // byte offset into the run's text
  std::uint16_t glyph_id = 0;
};

struct GlyphRun {
  std::vector<PositionedGlyph> glyphs;
  std::string text;  // UTF-8 source of the run, for selectable vector text
  FontData font;
  float size = 0;  // points; one font unit = size / unitsPerEm points
};

struct TextNode {
  std::vector<GlyphRun> runs;
  double x = 0, y = 0;  // left end of the baseline
  Color color;
};

// Per-pixel normalized values (f32, NaN = no value) and the 256-entry RGBA table
// that produced the pixels; lets backends re-derive colors at another size.
struct ImageField {
  base::SharedFloats values;
  base::SharedBytes lut;  // 1024 bytes
};

// A rectangle of an image's pixel grid: columns [x0, x1), rows [y0, y1), in
// pixels, fractional.
struct SourceWindow {
  double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};

struct ImageData {
  base::SharedBytes rgba;  // width*height*4 bytes when valid; backends check
  std::optional<ImageField> field;
  std::uint32_t width = 0, height = 0;

  // Replaces any previous field.
  ImageData with_field(std::vector<float> values, std::vector<std::uint8_t> lut) const;
  // The image at another pixel grid; see resample.cpp for the two paths. With
  // keep_field false a colormapped image's copy carries its pixels only: the
  // vector exporters embed pixels and would hold a second, unused
  // width * height * 4 bytes of values.
  ImageData resampled_to(std::uint32_t width, std::uint32_t height, bool keep_field = true) const;
  // The part `win` (in source pixels, fractional) of the image at a pixel grid
  // of width x height, averaged over each output pixel's footprint as
  // resampled_to averages; resampled_to is the whole image as the window.
  ImageData resampled_window(const SourceWindow& win, std::uint32_t width, std::uint32_t height,
                             bool keep_field = true) const;
};

// The separable area-averaging filter of one axis, `src` samples to `dst`
// samples: output sample i reads taps[offsets[i] .. offsets[i + 1]], pairs of
// (source index, weight) in increasing source order whose weights sum to 1.
struct AxisTaps {
  struct Tap {
    std::uint32_t index = 0;
    float weight = 0;
  };
  std::vector<std::uint32_t> offsets;  // dst + 1 entries, offsets[0] = 0
  std::vector<Tap> taps;

  // Requires src >= 1 and dst >= 1 (with src == 0 every output has no taps).
  static AxisTaps box_filter(std::uint32_t src, std::uint32_t dst);
  // The same filter from the source interval [lo, hi] (within [0, src]) to
  // dst samples.
  static AxisTaps box_filter(std::uint32_t src, std::uint32_t dst, double lo, double hi);
};

struct ImageNode {
  ImageData image;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // normalized: x0 <= x1, y0 <= y1
};

// Pixel grid an exporter draws or embeds an image node at, under T (the node's
// points to device pixels or export units): about the size the destination
// covers, but the image's own grid along an axis it enlarges more than 8x (so
// heatmap cells stay sharp and cheap), at most 16,000,000 pixels (shrunk evenly,
// each side at least 1 and at most 16,000,000, so a grid one pixel high still
// stays within the cap). The image's own grid when it is empty or the size is
// not finite.
std::pair<std::uint32_t, std::uint32_t> image_target_size(const ImageNode& node,
                                                          const Transform& t);

// Pixel grid at which a vector document (SVG, PDF) embeds an image node drawn
// under `ctm` (the node's points to page points), for a raster resolution of
// `dpi` (200 when not positive and finite). Unlike the raster rule, an image
// keeps its own grid while it has at least one pixel per point on the page: a
// vector page has no device grid to match, and re-encoding a heatmap at a
// larger size only makes the file bigger. Per axis, with p the pixel count, e the
// page extent in points and t = e * dpi / 72: t when p > t (downsample); p when
// p < 2; t when p < e (upsample a coarse image); else p. At most 16,000,000
// pixels (shrunk evenly, each side at least 1 and at most 16,000,000); the
// image's own grid when it is empty or t is not positive and finite.
std::pair<std::uint32_t, std::uint32_t> embed_image_size(const ImageNode& node,
                                                         const Transform& ctm, double dpi);

// What of an image node a vector page of page_w x page_h points can show under
// `ctm` (the node's points to page points): the node itself, nothing, or
// `part`, the node's rectangle cut to the page and two embedded pixels more on
// each side, with pixels resampled from that window of the source at the pixel
// density embed_image_size gives the whole node (no colormap values: they are
// applied). `part` is embedded at its own grid. Only a node whose whole
// embedding would pass 4,000,000 pixels is cut: a coarse image stretched far
// past the page is upsampled along its whole extent, millions of pixels for
// the few hundred points that show. Ordinary images stay whole, as editors
// expect them.
struct PagePart {
  enum class Kind : std::uint8_t { Whole, Nothing, Part } kind = Kind::Whole;
  ImageNode part;
  // The grid to embed at: embed_image_size of the node when Whole, the part's
  // own grid when Part.
  std::uint32_t width = 0, height = 0;
};
PagePart page_part(const ImageNode& node, const Transform& ctm, double dpi, double page_w,
                   double page_h);

struct MarkersNode {
  Path marker;  // centred on (0, 0)
  std::vector<Point> positions;
  std::optional<std::vector<Color>> colors;  // parallel to positions
  std::optional<StrokeStyle> stroke;
  std::optional<Color> fill;
  bool even_odd = false;
};

struct ClipPath {
  Path path;
  bool even_odd = false;
};

struct Node;

struct Group {
  std::vector<Node> children;
  std::optional<ClipPath> clip;
  Transform transform = kIdentityTransform;
  float opacity = 1.0f;

  Group() = default;
  Group(Group&&) noexcept = default;
  Group& operator=(Group&&) noexcept = default;
  Group(const Group&) = default;
  Group& operator=(const Group&) = default;
  // Tears nested groups down iteratively: nesting depth is up to the caller,
  // and a recursive destructor would overflow the stack for deep trees.
  ~Group();
};

enum class NodeKind : std::uint8_t { Path, Text, Image, Markers, Group };

struct Node {
  std::variant<PathNode, TextNode, ImageNode, MarkersNode, Group> payload;
  NodeKind kind() const { return static_cast<NodeKind>(payload.index()); }
};

// Deepest group nesting below `nodes` (0 without groups), counted without
// recursion so any depth can be measured before a recursive walk refuses it.
std::size_t group_depth(const std::vector<Node>& nodes);

// Most RGBA bytes one vector document may embed, summed over its images at
// their embed_image_size: the same 4 GB the numeric kernels allow a table. Each
// image is capped at 16,000,000 pixels, but a scene of many coarse images on a
// huge page would otherwise upsample every one of them to the cap.
inline constexpr double kMaxEmbeddedImageBytes = 4e9;

// Ok, or the ErrorKind::Memory error "{format} would embed images of {n}
// pixels ({x.x} GB of RGBA, limit 4 GB); lower the dpi or draw fewer or smaller
// images" when the images under `nodes` (walked with their groups'
// transforms, only those whose buffer fits their size, each as page_part cuts
// it) would embed more than kMaxEmbeddedImageBytes at `dpi`.
base::Result<void> check_embedded_images(const std::vector<Node>& nodes, double dpi,
                                         double page_w, double page_h,
                                         std::string_view format);

struct Scene {
  std::vector<Node> nodes;
  double width = 0, height = 0;
};

// A scene plus the stack of groups opened and not yet closed: what the Python
// Scene object owns. Backends only ever see `scene`.
struct SceneBuilder {
  Scene scene;
  std::vector<Group> open_groups;

  void append(Node node);  // to the top open group, else to the root
  void open_group(Group group);
  void close_group();  // no-op when nothing is open
};

// A stroke as producers store it: a dash list of fewer than two entries means a
// solid line and is dropped.
StrokeStyle make_stroke(Color color, double width, CapStyle cap, JoinStyle join,
                        std::optional<std::vector<float>> dash);

// Appends a closed circle of cubic arcs centred on (cx, cy), accurate to
// `tolerance` units: four arcs while |r| / tolerance < 5099.96, more beyond, at
// most `max_arcs`. With y down the arcs run clockwise on the page and the last
// one ends exactly on the start point.
void append_circle(Path& path, double cx, double cy, double r, double tolerance,
                   std::size_t max_arcs);

// Clip regions built from the Python surface (non-zero rule).
ClipPath clip_from_rect(double x, double y, double w, double h);
ClipPath clip_from_circle(double cx, double cy, double r);

// Corner normalization of an image destination (x, y, w, h); a NaN operand makes
// min/max return the other one.
ImageNode make_image_node(ImageData image, double x, double y, double w, double h);

}  // namespace trelvik::scene
