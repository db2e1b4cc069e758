// The PDF document writer: our own serializer for the one-page documents the
// scene walk produces. It owns PDF 1.7 syntax (objects, a classic cross-reference
// table, the trailer), zlib content streams, the drawing state (transform, clip
// and opacity stacks; fill and stroke), Type 0 fonts subset with hb-subset,
// images with soft masks, recorded drawings as Form XObjects, marked content, the
// structure tree and metadata. Nothing here knows the scene graph; render.cpp
// maps nodes onto these operations. Output is deterministic: the same calls give
// the same bytes (no dates, object numbers in call order, hashed ids).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base.h"
#include "scene.h"

namespace trelvik::pdf {

// A path with single-precision coordinates, as every writer operation takes it.
// Built only through PathBuilder, so it is never empty and its points are finite.
struct PathF {
  enum class Verb : std::uint8_t { Move, Line, Quad, Cubic, Close };
  std::vector<Verb> verbs;
  std::vector<float> coords;  // x, y pairs: 1 per Move/Line, 2 per Quad, 3 per Cubic
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};

// Accumulates path elements: a MoveTo right after a MoveTo replaces the pending
// start point, a segment with no open subpath starts one at the last point, and
// Close is never repeated. finish() is empty for fewer than two elements or
// non-finite bounds.
class PathBuilder {
 public:
  void reserve(std::size_t commands);
  void move_to(float x, float y);
  void line_to(float x, float y);
  void quad_to(float cx, float cy, float x, float y);
  void cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y);
  void close();
  std::optional<PathF> finish();

 private:
  void open_subpath();
  PathF path_;
  bool move_required_ = true;
};

// f32 affine [a b c d e f], same convention as scene::Transform.
using MatrixF = std::array<float, 6>;

struct FillSettings {
  scene::Color color;  // alpha ignored; see opacity
  float opacity = 1;   // [0, 1]
  bool even_odd = false;
};

struct StrokeSettings {
  scene::Color color;
  float width = 1;
  float opacity = 1;
  scene::CapStyle cap = scene::CapStyle::Butt;
  scene::JoinStyle join = scene::JoinStyle::Miter;
  float miter_limit = 10;
  std::vector<float> dash;  // empty: solid
  float dash_offset = 0;
};

// One glyph of a run, in units of the font size (em): the pen advances by
// `advance`, the glyph is drawn at pen + x_offset, raised by y_offset (up).
struct GlyphEntry {
  std::uint16_t id = 0;
  std::uint32_t text_begin = 0, text_end = 0;  // byte range of the run's text
  float advance = 0;
  float x_offset = 0;
  float y_offset = 0;
  float y_advance = 0;
};

struct FontId {
  std::size_t index = 0;
};
// Positions in the document's XObject resources.
struct ImageId {
  std::size_t xobject = 0;
};
struct FormId {
  std::size_t xobject = 0;
};

class Document {
 public:
  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The only page: its content starts from [1 0 0 -1 0 H] so that drawing uses
  // the scene's y-down point coordinates. Width and height positive and finite.
  void start_page(float width, float height);

  // Every push is undone by one pop, innermost first. A transform with a
  // non-finite entry is the caller's to refuse (push_transform requires finite).
  void push_transform(const MatrixF& m);
  void push_clip(const PathF& path, bool even_odd);
  // Everything until the matching pop is composited as one isolated
  // transparency group painted with this constant alpha.
  void push_opacity(float alpha);
  void pop();

  void set_fill(std::optional<FillSettings> fill);
  void set_stroke(std::optional<StrokeSettings> stroke);
  // Fill, then stroke, with the current settings; nothing when neither is set.
  void draw_path(const PathF& path);

  // Parses the face; nullopt for data it cannot use (no outlines it can embed).
  std::optional<FontId> load_font(const base::SharedBytes& data, std::uint32_t index);
  // Glyphs painted with the current fill at (x, y) in the current (y-down)
  // space. Extraction returns `text`: glyphs map to their byte ranges through
  // the font's ToUnicode map, or the run is wrapped in an /ActualText span when
  // that map cannot say it exactly (ligatures, one character drawn by several
  // glyphs, reordered clusters, a glyph already standing for other text).
  void draw_glyph_run(float x, float y, FontId font, float size, std::span<const GlyphEntry> glyphs,
                      std::string_view text);

  // width * height * 4 bytes of straight-alpha RGBA8 (the caller checks); alpha
  // becomes a soft mask unless every pixel is opaque.
  ImageId create_image(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height);
  // Into the rectangle (0, 0)-(width, height) of the current space, row 0 at y 0.
  void draw_image(ImageId image, float width, float height);

  // Drawing operations between begin_recording and end_recording go into a
  // separate content stream (a Form XObject) instead of the page; pushes inside
  // must be balanced. draw_recording paints it at the current transform.
  void begin_recording();
  FormId end_recording();
  void draw_recording(FormId form);

  // A marked-content sequence tagged `tag` around what follows; returns its
  // MCID. Only on the page stream, not nested in pushes.
  int begin_marked_content(std::string_view tag);
  void end_marked_content();

  // The document becomes tagged: one Figure element with alternate text owning
  // the page's marked content `mcid`.
  void set_structure_tree(std::string alt, int mcid);
  // Info dictionary and XMP metadata; language goes to the catalog's /Lang.
  void set_metadata(std::optional<std::string> title, std::string language, std::string producer);

  // The PDF bytes, or the description of what failed.
  base::Result<std::vector<std::uint8_t>> finish();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- helpers shared with the tests ---------------------------------------------------------

// A PDF number for v: fixed-point rounded to `decimals` places without trailing
// zeros ("12.5", "-3", "0"), a decimal point kept for magnitudes beyond 32-bit
// integers (readers store integers in 32 bits), never an exponent. Finite v only.
void append_number(std::string& out, double v, int decimals);

// A PDF text string: UTF-16BE with byte-order mark, as a hex string <FEFF...>.
// Invalid UTF-8 reads as U+FFFD.
std::string text_string(std::string_view utf8);

// A zlib stream (RFC 1950) of `size` bytes at deflate `level` (1-9), deflated in
// parallel 256 KiB segments.
std::vector<std::uint8_t> zlib_compress(const std::uint8_t* data, std::size_t size, int level);

}  // namespace trelvik::pdf
