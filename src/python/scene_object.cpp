// The Scene class and its generic drawing methods (groups, paths, images). The
// borrow counter is an atomic so that a reader running with the interpreter lock
// released can finish (and decrement) without the lock.
#include "scene_object.h"

#include <cstring>
#include <string_view>

namespace trelvik::py {

namespace {

// Set by make_scene_type, which gives it its own reference; until then is_scene rejects
// everything.
PyTypeObject* g_scene_type = nullptr;

// Assumes self is a Scene instance; it does no type check.
SceneState* state_of(PyObject* self) { return reinterpret_cast<PyScene*>(self)->state; }

PyObject* scene_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // Both width and height are required, and each may be given positionally or by keyword.
    static const Signature sig("Scene", {"width", "height"}, 2);
    double width = 0, height = 0;
    if (!parse_tuple_args(sig, args, kwargs, width, height)) return nullptr;
    // The C++ state lives on the heap because tp_alloc only zeroes memory and runs no constructor,
    // while SceneState holds an atomic and a builder.
    auto* self = reinterpret_cast<PyScene*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->state = new SceneState();
    self->state->builder.scene.width = width;
    self->state->builder.scene.height = height;
    return reinterpret_cast<PyObject*>(self);
  });
}

// Frees the heap state, then the object, then the type reference that every heap-type instance
// holds. tp is read first because self is gone after tp_free.
void scene_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  try {
    delete state_of(self);
  } catch (...) {
    // Destructors of plain data do not throw; if one ever did, report it through
    // the unraisable hook rather than unwinding into the interpreter.
    raise_internal("failure while freeing a Scene");
    PyErr_WriteUnraisable(self);
  }
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* begin_group(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    // The six transform numbers are required; clip, opacity and clip_circle are optional.
    static const Signature sig("begin_group",
                               {"a", "b", "c", "d", "e", "f", "clip", "opacity", "clip_circle"}, 6);
    double a, b, c, d, e, f;
    std::optional<std::array<double, 4>> clip;
    float opacity = 1.0f;
    std::optional<std::array<double, 3>> circle;
    if (!parse_args(sig, args, nargs, kw, a, b, c, d, e, f, clip, opacity, circle)) return nullptr;
    // Taken only after all arguments are parsed. When another borrow holds the scene, ok() is
    // false with RuntimeError set and nothing is drawn. The borrow ends when w goes out of scope.
    WriteBorrow w(self);
    if (!w.ok()) return nullptr;
    scene::Group g;
    g.transform = {a, b, c, d, e, f};
    g.opacity = opacity;
    // When both are given, the circle clip wins and the rectangle is ignored; with neither, the
    // group has no clip.
    if (circle)
      g.clip = scene::clip_from_circle((*circle)[0], (*circle)[1], (*circle)[2]);
    else if (clip)
      g.clip = scene::clip_from_rect((*clip)[0], (*clip)[1], (*clip)[2], (*clip)[3]);
    w.builder().open_group(std::move(g));
    Py_RETURN_NONE;
  });
}

PyObject* end_group(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    WriteBorrow w(self);
    if (!w.ok()) return nullptr;
    w.builder().close_group();
    Py_RETURN_NONE;
  });
}

PyObject* add_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    // Only points is required; the others default to the values set below.
    static const Signature sig("add_path",
                               {"points", "stroke_color", "stroke_width", "fill_color", "close",
                                "dash", "cap", "join", "fill_rule"},
                               1);
    std::vector<std::tuple<double, double>> points;
    std::optional<scene::Color> stroke_color;
    double stroke_width = 1.0;
    std::optional<scene::Color> fill_color;
    bool close = false;
    std::optional<std::vector<float>> dash;
    std::string cap = "butt", join = "round", fill_rule = "nonzero";
    if (!parse_args(sig, args, nargs, kw, points, stroke_color, stroke_width, fill_color, close,
                    dash, cap, join, fill_rule))
      return nullptr;
    WriteBorrow w(self);
    if (!w.ok()) return nullptr;
    scene::PathNode node;
    // With no points the node gets an empty path but is still appended with its paint.
    if (!points.empty()) {
      // Reserves one slot per point plus one for an optional close. For example, three points with
      // close=True give move_to, line_to, line_to, close: four commands.
      node.path.reserve(points.size() + 1);
      node.path.push_back(
          scene::PathCommand::move_to({std::get<0>(points[0]), std::get<1>(points[0])}));
      for (std::size_t i = 1; i < points.size(); ++i)
        node.path.push_back(
            scene::PathCommand::line_to({std::get<0>(points[i]), std::get<1>(points[i])}));
      if (close) node.path.push_back(scene::PathCommand::close());
    }
    // Without stroke_color there is no stroke, and stroke_width, dash, cap and join are ignored.
    if (stroke_color)
      node.stroke = scene::make_stroke(*stroke_color, stroke_width, scene::parse_cap(cap),
                                       scene::parse_join(join), std::move(dash));
    node.fill = fill_color;
    // Any value other than exactly "evenodd" means nonzero filling.
    node.even_odd = fill_rule == "evenodd";
    w.builder().append(scene::Node{std::move(node)});
    Py_RETURN_NONE;
  });
}

PyObject* add_image(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    // The first seven arguments, rgba through h, are required.
    static const Signature sig(
        "add_image", {"rgba", "width", "height", "x", "y", "w", "h", "flip_x", "flip_y"}, 7);
    ByteArg rgba;
    std::uint32_t width = 0, height = 0;
    double x, y, wd, ht;
    bool flip_x = false, flip_y = false;
    if (!parse_args(sig, args, nargs, kw, rgba, width, height, x, y, wd, ht, flip_x, flip_y))
      return nullptr;
    WriteBorrow w(self);
    if (!w.ok()) return nullptr;
    std::vector<std::uint8_t> bytes = std::move(rgba.bytes);
    // Bytes per row, at 4 per RGBA8 pixel.
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    const std::size_t need = row * height;  // fits: 2^32 * 4 * 2^32 < 2^66 is not
    // True when row * height does not overflow size_t. The test divides instead of multiplying, so
    // the product is not relied on before it is checked.
    const bool need_fits = height == 0 || row <= SIZE_MAX / height;
    // Flipping happens only when the buffer holds at least width * height * 4 bytes. Otherwise, or
    // with no flip, the bytes pass on as given. A flipped copy keeps exactly need bytes and drops
    // any extra.
    if ((flip_x || flip_y) && need_fits && need > 0 && bytes.size() >= need) {
      std::vector<std::uint8_t> out(need);
      for (std::size_t i = 0; i < height; ++i) {
        // For width 2, height 3 and flip_y, output rows 0, 1, 2 come from source rows 2, 1, 0. If
        // flip_x is also set, the two 4-byte pixels inside each row are swapped as well.
        const std::size_t src_row = flip_y ? height - 1 - i : i;
        const std::uint8_t* src = bytes.data() + src_row * row;
        std::uint8_t* dst = out.data() + i * row;
        if (!flip_x) {
          std::memcpy(dst, src, row);
        } else {
          for (std::size_t j = 0; j < width; ++j)
            std::memcpy(dst + j * 4, src + (width - 1 - j) * 4, 4);
        }
      }
      bytes = std::move(out);
    }
    scene::ImageData img;
    // Width and height are stored as given, not derived from the byte count.
    img.rgba = base::make_shared_bytes(std::move(bytes));
    img.width = width;
    img.height = height;
    w.builder().append(scene::Node{scene::make_image_node(std::move(img), x, y, wd, ht)});
    Py_RETURN_NONE;
  });
}

// Namespace-scope registrars run during static initialisation and append to scene_method_registry.
// The text before "--" is the signature the interpreter exposes as __text_signature__.
const RegisterSceneMethod reg_begin_group(fast_def(
    "begin_group", begin_group,
    "begin_group($self, a, b, c, d, e, f, clip=None, opacity=1.0, clip_circle=None)\n--\n\n"
    "Open a group with the affine transform (a, b, c, d, e, f), an optional clip\n"
    "rectangle (x, y, w, h) or clip circle (cx, cy, r), and a group opacity.\n"
    "Later drawing calls go into it until `end_group`."));
const RegisterSceneMethod reg_end_group(
    noargs_def("end_group", end_group,
               "end_group($self)\n--\n\n"
               "Close the innermost open group and append it to its parent; does nothing\n"
               "when no group is open."));
const RegisterSceneMethod reg_add_path(
    fast_def("add_path", add_path,
             "add_path($self, points, stroke_color=None, stroke_width=1.0, fill_color=None, "
             "close=False, dash=None, cap=\"butt\", join=\"round\", fill_rule=\"nonzero\")\n--\n\n"
             "Append a polyline through `points`, optionally filled and/or stroked."));
const RegisterSceneMethod reg_add_image(
    fast_def("add_image", add_image,
             "add_image($self, rgba, width, height, x, y, w, h, flip_x=False, flip_y=False)\n--\n\n"
             "Append an RGBA8 image of width x height pixels drawn into the rectangle\n"
             "(x, y, w, h); mirroring is done only by the flips."));

// Scene methods in the documented order; a name registered by no bind file yet is
// simply absent.
constexpr const char* kMethodOrder[] = {"begin_group",
                                        "end_group",
                                        "add_path",
                                        "add_image",
                                        "add_line_xform",
                                        "add_band_xform",
                                        "add_markers_xform",
                                        "add_markers_xform_colored",
                                        "add_colormapped_image",
                                        "add_text",
                                        "measure_text",
                                        "font_vmetrics",
                                        "text_decorations",
                                        "missing_glyphs",
                                        "add_math",
                                        "measure_math",
                                        "math_unknown_commands",
                                        "to_png",
                                        "to_svg",
                                        "to_pdf",
                                        // Drawing without encoding, for benchmarks.
                                        "_render_rgba"};

// Computed once and kept static because the Scene type keeps pointers into this table. Entries
// follow kMethodOrder and end with a null sentinel.
std::vector<PyMethodDef>& ordered_methods() {
  static std::vector<PyMethodDef> defs = [] {
    std::vector<PyMethodDef> out;
    for (const char* name : kMethodOrder)
      for (const PyMethodDef& d : scene_method_registry())
        if (std::strcmp(d.ml_name, name) == 0) out.push_back(d);
    out.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    return out;
  }();
  return defs;
}

}  // namespace

PyObject* make_scene_type(PyObject* module) {
  // Any registered method missing from kMethodOrder makes type creation fail with SystemError
  // rather than being dropped.
  for (const PyMethodDef& d : scene_method_registry()) {
    bool known = false;
    for (const char* name : kMethodOrder)
      known = known || std::strcmp(d.ml_name, name) == 0;
    if (!known) {
      PyErr_Format(PyExc_SystemError, "Scene method %s is not in the method table", d.ml_name);
      return nullptr;
    }
  }
  // The static slots and spec outlive the type. The methods slot is filled at run time because the
  // ordered table is only built on first use.
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(scene_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(scene_dealloc)},
      {Py_tp_methods, nullptr},
      {Py_tp_doc, const_cast<char*>("Scene(width, height)\n--\n\nA scene under construction")},
      {0, nullptr}};
  slots[2].pfunc = ordered_methods().data();
  static PyType_Spec spec = {"_trelvik_core.Scene", sizeof(PyScene), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  // Binds the new type to this module, so the type keeps a reference to it.
  PyObject* t = PyType_FromModuleAndSpec(module, &spec, nullptr);
  if (!t) return nullptr;
  // One reference goes to g_scene_type, replacing any earlier type; the returned reference is
  // consumed by add_class.
  Py_INCREF(t);
  Py_XSETREF(g_scene_type, reinterpret_cast<PyTypeObject*>(t));
  return t;
}

PyTypeObject* scene_type() { return g_scene_type; }

bool is_scene(PyObject* o) { return g_scene_type && PyObject_TypeCheck(o, g_scene_type); }

// On success out holds a new strong reference and drops the one it held before. On failure out is
// left unchanged and TypeError is set.
bool convert(PyObject* o, SceneArg& out) {
  if (!is_scene(o)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'Scene'",
                 Py_TYPE(o)->tp_name);
    return false;
  }
  Py_INCREF(o);
  Py_XSETREF(out.obj, o);
  return true;
}

ReadBorrow::ReadBorrow(PyObject* self) {
  SceneState* st = state_of(self);
  // Loops until the count has been raised by exactly one from a non-negative value. A failed
  // compare_exchange_weak reloads v, so a writer that arrives in between is still seen.
  int v = st->borrow.load(std::memory_order_acquire);
  while (true) {
    if (v < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return;
    }
    if (st->borrow.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) break;
  }
  // On failure state_ stays null, so ok() is false and the destructor releases nothing.
  state_ = st;
}

// The moved-from borrow is emptied so that only one destructor decrements the count.
ReadBorrow::ReadBorrow(ReadBorrow&& other) noexcept : state_(other.state_) {
  other.state_ = nullptr;
}

ReadBorrow::~ReadBorrow() {
  // An atomic decrement needs no interpreter lock, which lets a reader finish on a thread that has
  // released it.
  if (state_) state_->borrow.fetch_sub(1, std::memory_order_acq_rel);
}

WriteBorrow::WriteBorrow(PyObject* self) {
  SceneState* st = state_of(self);
  int expected = 0;
  // Only a count of exactly 0 becomes -1, so any reader or another writer makes this fail.
  if (!st->borrow.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return;
  }
  state_ = st;
}

WriteBorrow::~WriteBorrow() {
  // A plain store of 0 is enough: while this writer holds -1, no other borrow can change the
  // count.
  if (state_) state_->borrow.store(0, std::memory_order_release);
}

}  // namespace trelvik::py
