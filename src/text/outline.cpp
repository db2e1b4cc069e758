// HarfBuzz draws the outline; we only adapt its callbacks to OutlineSink. A face
// is created per call from the shared bytes (no copy: the blob borrows them for
// the duration of the call), which keeps this free of shared mutable state.
#include "outline.h"

#include <hb.h>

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
  if (!font.data || font.data->empty()) return false;
  hb_blob_t* blob = hb_blob_create_or_fail(reinterpret_cast<const char*>(font.data->data()),
                                           static_cast<unsigned>(font.data->size()),
                                           HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  if (!blob) return false;
  hb_face_t* face = hb_face_create(blob, font.index);
  hb_blob_destroy(blob);
  const unsigned upem = hb_face_get_upem(face);
  if (hb_face_get_glyph_count(face) == 0 || upem == 0) {
    hb_face_destroy(face);
    return false;
  }
  hb_font_t* hbfont = hb_font_create(face);
  hb_face_destroy(face);
  // HarfBuzz scales outlines by scale / upem with an integer scale; asking for
  // 64 units per point and dividing afterwards keeps sub-point precision at small
  // sizes instead of rounding the em to whole points.
  const int scale = static_cast<int>(ppem * 64.0f + (ppem >= 0 ? 0.5f : -0.5f));
  hb_font_set_scale(hbfont, scale, scale);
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
  } scaled(sink, scale != 0 ? ppem / static_cast<float>(scale) : 0.0f);
  hb_font_get_glyph_shape(hbfont, glyph_id, draw_funcs(), &scaled);
  hb_font_destroy(hbfont);
  return true;
}

}  // namespace trelvik::text
