// HarfBuzz draws the outline; we only adapt its callbacks to OutlineSink. The
// face comes from the shared table of opened faces (face_p.h): render threads
// draw glyph after glyph of one face, and reopening it per glyph cost more than
// drawing the outline. HarfBuzz fonts are immutable here, so threads share them.
#include "outline.h"

#include <hb.h>

#include <algorithm>
#include <cmath>

#include "face_p.h"

namespace trelvik::text {

namespace {

OutlineSink& sink_of(void* data) { return *static_cast<OutlineSink*>(data); }

void on_move(hb_draw_funcs_t*, void* d, hb_draw_state_t*, float x, float y, void*) {
  sink_of(d).move_to(x, y);
}
void on_line(hb_draw_funcs_t*, void* d, hb_draw_state_t*, float x, float y, void*) {
  sink_of(d).line_to(x, y);
}
void on_quad(hb_draw_funcs_t*, void* d, hb_draw_state_t*, float cx, float cy, float x, float y,
             void*) {
  sink_of(d).quad_to(cx, cy, x, y);
}
void on_cubic(hb_draw_funcs_t*, void* d, hb_draw_state_t*, float c1x, float c1y, float c2x,
              float c2y, float x, float y, void*) {
  sink_of(d).cubic_to(c1x, c1y, c2x, c2y, x, y);
}
void on_close(hb_draw_funcs_t*, void* d, hb_draw_state_t*, void*) { sink_of(d).close(); }

hb_draw_funcs_t* draw_funcs() {
  static hb_draw_funcs_t* funcs = [] {
    hb_draw_funcs_t* f = hb_draw_funcs_create();
    hb_draw_funcs_set_move_to_func(f, on_move, nullptr, nullptr);
    hb_draw_funcs_set_line_to_func(f, on_line, nullptr, nullptr);
    hb_draw_funcs_set_quadratic_to_func(f, on_quad, nullptr, nullptr);
    hb_draw_funcs_set_cubic_to_func(f, on_cubic, nullptr, nullptr);
    hb_draw_funcs_set_close_path_func(f, on_close, nullptr, nullptr);
    hb_draw_funcs_make_immutable(f);
    return f;
  }();
  return funcs;
}

}  // namespace

bool draw_glyph_outline(const scene::FontData& font, std::uint16_t glyph_id, float ppem,
                        OutlineSink& sink) {
  const auto face = open_face(font);
  if (!face) return false;
  // The cached font is at scale = upem, so the outline arrives in exact font
  // units and one multiply by ppem / upem gives points at any size.
  struct Scaled final : OutlineSink {
    OutlineSink& out;
    float k;
    Scaled(OutlineSink& o, float kk) : out(o), k(kk) {}
    void move_to(float x, float y) override { out.move_to(x * k, y * k); }
    void line_to(float x, float y) override { out.line_to(x * k, y * k); }
    void quad_to(float cx, float cy, float x, float y) override {
      out.quad_to(cx * k, cy * k, x * k, y * k);
    }
    void cubic_to(float a, float b, float c, float d, float x, float y) override {
      out.cubic_to(a * k, b * k, c * k, d * k, x * k, y * k);
    }
    void close() override { out.close(); }
  } scaled(sink, ppem / static_cast<float>(face->upem));
  hb_font_get_glyph_shape(face->font, glyph_id, draw_funcs(), &scaled);
  return true;
}

std::optional<EmBox> glyph_box(const scene::FontData& font, std::uint16_t glyph_id, float ppem) {
  const auto face = open_face(font);
  if (!face) return std::nullopt;
  hb_glyph_extents_t ext{};
  if (!hb_font_get_glyph_extents(face->font, glyph_id, &ext)) return std::nullopt;
  const float k = ppem / static_cast<float>(face->upem);
  const float ax = static_cast<float>(ext.x_bearing) * k;
  const float bx = static_cast<float>(ext.x_bearing + ext.width) * k;
  const float ay = static_cast<float>(ext.y_bearing + ext.height) * k;
  const float by = static_cast<float>(ext.y_bearing) * k;
  const float pad = std::fabs(k);
  return EmBox{std::min(ax, bx) - pad, std::min(ay, by) - pad, std::max(ax, bx) + pad,
               std::max(ay, by) + pad};
}

std::optional<EmBox> font_em_box(const scene::FontData& font) {
  const auto face = open_face(font);
  if (!face) return std::nullopt;
  return face->em_box;
}

}  // namespace trelvik::text
