// Module functions of the color library: conversions, the colormap and palette
// registry, tables from stops, RGBA LUTs, CVD simulation and colormap metrics.
// All keep the interpreter lock: each call is microseconds of work on a handful of
// values, less than a release and reacquire would cost. Tables go back to Python
// through a dedicated builder (tuples of cached small ints, no generic dispatch)
// because listing and sampling all 127 maps is a common host start-up path.
#include "color.h"
#include "convert.h"

namespace trelvik::py {
namespace {

using color::Rgb8;
using color::Vec3;

// Returns a new reference to an (r, g, b) tuple, or null with the Python error set only when the
// tuple itself cannot be allocated; PyTuple_SET_ITEM takes over each int's reference, so nothing
// here needs releasing.
PyObject* rgb_tuple(const Rgb8& c) {
  PyObject* t = PyTuple_New(3);
  if (!t) return nullptr;
  for (Py_ssize_t i = 0; i < 3; ++i) {
    // 0..255 are interned small ints: this never allocates and cannot fail.
    PyTuple_SET_ITEM(t, i, PyLong_FromLong(c[static_cast<std::size_t>(i)]));
  }
  return t;
}

// Builds a new list with one fresh tuple per color, in span order; an empty span gives an empty
// list. On failure every tuple made so far is released with the list.
PyObject* rgb_list(std::span<const Rgb8> colors) {
  // Slots start null and each PyList_SET_ITEM takes over the tuple's reference, so every slot must
  // be filled before the list reaches Python.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(colors.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < colors.size(); ++i) {
    PyObject* t = rgb_tuple(colors[i]);
    // Dropping the partly filled list releases the tuples already stored; list deallocation skips
    // the slots still null.
    if (!t) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), t);
  }
  return list;
}

// Same fill pattern as rgb_list, with each name decoded from UTF-8 into a str. A name that fails
// to decode or allocate drops the whole list and returns null with the error set.
PyObject* name_list(const std::vector<std::string_view>& names) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(names.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyObject* s =
        PyUnicode_FromStringAndSize(names[i].data(), static_cast<Py_ssize_t>(names[i].size()));
    if (!s) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
  }
  return list;
}

// The entry tuples of each stored table, built on first use and kept for the
// process. Every call still returns a new list, but the immutable (r, g, b) tuples
// in it are shared: creating and freeing 256 tuples per call made the sweep over
// all 127 maps take 2.3 ms; sharing them brings it to about 0.13 ms. Guarded by
// the interpreter lock, like every other access to Python objects.
PyObject* stored_table_list(std::uint32_t index) {
  // One slot per stored table, null until first use. The references held here are never released,
  // so each shared list lives as long as the process.
  static std::array<PyObject*, color::kStoredTables> cache{};
  // at() throws on an index past kStoredTables instead of reading outside the array; the reference
  // lets the writes below land in the cache itself.
  PyObject*& slot = cache.at(index);
  // The result is a borrowed reference owned by the cache: callers copy or slice it and must never
  // hand it out or release it.
  if (slot) return slot;
  PyObject* built = rgb_list(color::stored_table(index));
  // Allocation may run the garbage collector and, through a finalizer, a nested
  // call that filled the slot already: keep the first list, drop ours.
  if (!built) return nullptr;
  if (slot)
    Py_DECREF(built);
  else
    slot = built;
  // Whichever branch ran, the slot now holds the single list every later call returns.
  return slot;
}

// ---- color spaces -----------------------------------------------------------------
// One entry point per conversion, all of the same shape: one 3-tuple in, one out.
template <class In, class Out, Out (*Fn)(const In&)>
PyObject* convert_one(const char* fn_name, const char* param, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kw) {
  // Parses exactly one required argument into In, calls Fn, and converts its Out back with to_py.
  // The Signature is rebuilt on each call from the name and parameter passed in.
  return guarded([&]() -> PyObject* {
    const Signature sig(fn_name, {param}, 1);
    // Zero-initialised before parsing, so Fn never sees an indeterminate value.
    In value{};
    if (!parse_args(sig, args, nargs, kw, value)) return nullptr;
    return to_py(Fn(value));
  });
}

// Each use defines a module function and calls the color:: function of the same identifier, with
// #NAME as the name in argument errors. Python name, binding and library function therefore cannot
// drift apart.
#define TRELVIK_CONVERSION(NAME, PARAM, IN, OUT)                                     \
  PyObject* NAME(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) { \
    return convert_one<IN, OUT, color::NAME>(#NAME, PARAM, args, nargs, kw);         \
  }

// For example, this line defines srgb_to_oklab, which calls convert_one<Rgb8, Vec3,
// color::srgb_to_oklab>("srgb_to_oklab", "rgb", ...): an (r, g, b) tuple in, a 3-float result out.
TRELVIK_CONVERSION(srgb_to_oklab, "rgb", Rgb8, Vec3)
TRELVIK_CONVERSION(oklab_to_srgb, "lab", Vec3, Rgb8)
TRELVIK_CONVERSION(srgb_to_oklch, "rgb", Rgb8, Vec3)
TRELVIK_CONVERSION(oklch_to_srgb, "lch", Vec3, Rgb8)
TRELVIK_CONVERSION(srgb_to_lab, "rgb", Rgb8, Vec3)
TRELVIK_CONVERSION(lab_to_srgb, "lab", Vec3, Rgb8)
TRELVIK_CONVERSION(srgb_to_xyz, "rgb", Rgb8, Vec3)
TRELVIK_CONVERSION(xyz_to_srgb, "xyz", Vec3, Rgb8)
TRELVIK_CONVERSION(srgb_to_linear, "rgb", Rgb8, Vec3)
TRELVIK_CONVERSION(linear_to_srgb, "rgb", Vec3, Rgb8)
TRELVIK_CONVERSION(srgb_to_cam16ucs, "rgb", Rgb8, Vec3)
TRELVIK_CONVERSION(cam16ucs_to_srgb, "ucs", Vec3, Rgb8)
#undef TRELVIK_CONVERSION

PyObject* cam16ucs_distance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Both colors must be given; each is parsed like the single argument of the conversions, and the
  // distance comes back as a Python number.
  return guarded([&]() -> PyObject* {
    static const Signature sig("cam16ucs_distance", {"a", "b"}, 2);
    Rgb8 a{}, b{};
    if (!parse_args(sig, args, nargs, kw, a, b)) return nullptr;
    return to_py(color::cam16ucs_distance(a, b));
  });
}

// ---- registry ---------------------------------------------------------------------
PyObject* colormap_table(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // An unknown name gives None rather than an error. A known one is served from the shared cached
  // list, reversed when find_colormap reports the `_r` form.
  return guarded([&]() -> PyObject* {
    static const Signature sig("colormap_table", {"name"}, 1);
    std::string name;
    if (!parse_args(sig, args, nargs, kw, name)) return nullptr;
    std::optional<color::TableRef> ref = color::find_colormap(name);
    if (!ref) Py_RETURN_NONE;
    // Borrowed from the cache, so it is never released here.
    PyObject* shared = stored_table_list(ref->index);
    if (!shared) return nullptr;
    // The slice is a fresh list sharing the cached tuples, so a caller that mutates its result
    // cannot corrupt the cache.
    if (!ref->reversed) return PyList_GetSlice(shared, 0, 256);
    // Reversed order: item i is cached entry 255 - i, so item 0 is entry 255 and item 255 is entry
    // 0.
    PyObject* list = PyList_New(256);
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < 256; ++i) {
      // PyList_GET_ITEM returns a borrowed tuple, and PyList_SET_ITEM takes over a reference. The
      // increment first keeps the cached tuple's count balanced.
      PyObject* item = PyList_GET_ITEM(shared, 255 - i);
      Py_INCREF(item);
      PyList_SET_ITEM(list, i, item);
    }
    return list;
  });
}

PyObject* colormap_table_from_stops(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kw) {
  // Stops are copied into color::Stop in the order given, with no sorting here, and `space` is
  // mapped by parse_interp_space. The table comes back as fresh tuples, not the cache.
  return guarded([&]() -> PyObject* {
    static const Signature sig("colormap_table_from_stops", {"stops", "space"}, 2);
    std::vector<std::tuple<double, Rgb8>> stops;
    std::string space;
    if (!parse_args(sig, args, nargs, kw, stops, space)) return nullptr;
    std::vector<color::Stop> native;
    native.reserve(stops.size());
    // Structured bindings unpack each parsed (position, color) pair.
    for (const auto& [pos, rgb] : stops)
      native.push_back({pos, rgb});
    auto table = color::table_from_stops(native, color::parse_interp_space(space));
    // An empty stop list is bad input like any other: ValueError, not the
    // broken-invariant type that `except Exception` in the host would not catch.
    if (!table) return raise_error(table.error());
    return rgb_list(*table);
  });
}

// Unknown palette names give None, as colormap_table does, so hosts can test for registration
// without catching an exception.
PyObject* categorical_palette(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("categorical_palette", {"name"}, 1);
    std::string name;
    if (!parse_args(sig, args, nargs, kw, name)) return nullptr;
    auto colors = color::categorical_palette(name);
    if (!colors) Py_RETURN_NONE;
    return rgb_list(*colors);
  });
}

// The category argument is optional (zero required). Absent or None lists every colormap; a string
// that parse_category rejects yields an empty list, not an error.
PyObject* list_colormaps(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("list_colormaps", {"category"}, 0);
    std::optional<std::string> category;
    if (!parse_args(sig, args, nargs, kw, category)) return nullptr;
    if (!category) return name_list(color::list_colormaps(std::nullopt));
    std::optional<color::Category> cat = color::parse_category(*category);
    // A fresh empty list, so the result type stays a list in every case.
    if (!cat) return PyList_New(0);
    return name_list(color::list_colormaps(cat));
  });
}

// Takes no arguments; the second parameter is the unused slot of the no-argument calling
// convention, matching its noargs_def registration.
PyObject* list_palettes(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* { return name_list(color::list_palettes()); });
}

PyObject* colormap_rgba_lut(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Both table and alpha are required (two of two). Errors from rgba_lut are raised as Python
  // exceptions, and a successful LUT is copied into a new bytes object.
  return guarded([&]() -> PyObject* {
    static const Signature sig("colormap_rgba_lut", {"table", "alpha"}, 2);
    std::vector<Rgb8> table;
    double alpha = 1.0;
    if (!parse_args(sig, args, nargs, kw, table, alpha)) return nullptr;
    auto lut = color::rgba_lut(table, alpha);
    if (!lut) return raise_error(lut.error());
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(lut->data()),
                                     static_cast<Py_ssize_t>(lut->size()));
  });
}

// ---- CVD and metrics --------------------------------------------------------------------
PyObject* simulate_cvd(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // The kind string is checked first; an unrecognised kind raises through raise_error instead of
  // falling back to some default deficiency.
  return guarded([&]() -> PyObject* {
    static const Signature sig("simulate_cvd", {"rgb", "kind"}, 2);
    Rgb8 rgb{};
    std::string kind;
    if (!parse_args(sig, args, nargs, kw, rgb, kind)) return nullptr;
    auto k = color::parse_cvd_kind(kind);
    if (!k) return raise_error(k.error());
    return to_py(color::simulate(rgb, *k));
  });
}

PyObject* cvd_safety_ratio(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Same kind check as simulate_cvd. The parsed table is handed over whole, and the ratio is
  // converted with to_py.
  return guarded([&]() -> PyObject* {
    static const Signature sig("cvd_safety_ratio", {"table", "kind"}, 2);
    std::vector<Rgb8> table;
    std::string kind;
    if (!parse_args(sig, args, nargs, kw, table, kind)) return nullptr;
    auto k = color::parse_cvd_kind(kind);
    if (!k) return raise_error(k.error());
    return to_py(color::cvd_safety_ratio(table, *k));
  });
}

PyObject* perceptual_uniformity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // The only argument is the parsed table; the roughness score comes straight from
  // color::perceptual_uniformity.
  return guarded([&]() -> PyObject* {
    static const Signature sig("perceptual_uniformity", {"table"}, 1);
    std::vector<Rgb8> table;
    if (!parse_args(sig, args, nargs, kw, table)) return nullptr;
    return to_py(color::perceptual_uniformity(table));
  });
}

// ---- registration (module.cpp orders them) ------------------------------------------------
const RegisterFunction reg_colormap_table(
    fast_def("colormap_table", colormap_table,
             "colormap_table(name)\n--\n\n"
             "A built-in colormap's exact 256-entry RGB table (`_r` suffix reverses it).\n"
             "`None` if `name` is not registered."));

// Each RegisterFunction is a namespace-scope constant, so its registration happens while this
// file's static objects are initialised, before the module can be used.
const RegisterFunction reg_colormap_table_from_stops(
    fast_def("colormap_table_from_stops", colormap_table_from_stops,
             "colormap_table_from_stops(stops, space)\n--\n\n"
             "Build a 256-entry RGB table from `(position, color)` stops, interpolated\n"
             "in `space` (`\"oklab\"` (default/unrecognized), `\"lab\"`, `\"linear\"`, or\n"
             "`\"srgb\"`). Mirrors `Colormap(name, stops=...)`'s construction path."));

const RegisterFunction reg_categorical_palette(
    fast_def("categorical_palette", categorical_palette,
             "categorical_palette(name)\n--\n\n"
             "A built-in categorical/qualitative palette's colors by name (`None` if\n"
             "unregistered)."));

const RegisterFunction reg_list_colormaps(
    fast_def("list_colormaps", list_colormaps,
             "list_colormaps(category=None)\n--\n\n"
             "Names of built-in continuous colormaps, optionally filtered to one\n"
             "category (`\"sequential\"`, `\"diverging\"`, `\"cyclic\"`,\n"
             "`\"perceptually_uniform\"`, `\"miscellaneous\"`)."));

// Registered with noargs_def, not fast_def, because list_palettes has the two-parameter
// no-argument signature.
const RegisterFunction reg_list_palettes(
    noargs_def("list_palettes", list_palettes,
               "list_palettes()\n--\n\n"
               "Names of built-in categorical/qualitative palettes."));

// The 256-entry check the docstring promises is performed by color::rgba_lut; this binding only
// forwards its error.
const RegisterFunction reg_colormap_rgba_lut(
    fast_def("colormap_rgba_lut", colormap_rgba_lut,
             "colormap_rgba_lut(table, alpha)\n--\n\n"
             "Alpha-scale a 256-entry RGB table into a draw-ready 1024-byte RGBA LUT\n"
             "(replaces the per-entry Python loop that `Colormap` used to build its LUT with).\n"
             "Errors if `table` is not exactly 256 entries."));

// The text before "\n--\n\n" is the signature line CPython exposes as __text_signature__, so it
// must match the Signature's parameter names.
const RegisterFunction reg_srgb_to_oklab(
    fast_def("srgb_to_oklab", srgb_to_oklab,
             "srgb_to_oklab(rgb)\n--\n\n"
             "sRGB (as `(r, g, b)` bytes 0-255) -> Oklab (`L` in `[0, 1]`, `a`/`b`\n"
             "roughly `[-0.4, 0.4]`)."));

const RegisterFunction reg_oklab_to_srgb(
    fast_def("oklab_to_srgb", oklab_to_srgb,
             "oklab_to_srgb(lab)\n--\n\n"
             "Oklab -> sRGB bytes (out-of-gamut input is clipped per channel)."));

const RegisterFunction reg_srgb_to_oklch(
    fast_def("srgb_to_oklch", srgb_to_oklch,
             "srgb_to_oklch(rgb)\n--\n\n"
             "sRGB -> Oklch (`L` in `[0, 1]`, `chroma` >= 0, `hue` degrees)."));

const RegisterFunction reg_oklch_to_srgb(fast_def("oklch_to_srgb", oklch_to_srgb,
                                                  "oklch_to_srgb(lch)\n--\n\n"
                                                  "Oklch -> sRGB bytes."));

const RegisterFunction reg_srgb_to_lab(fast_def("srgb_to_lab", srgb_to_lab,
                                                "srgb_to_lab(rgb)\n--\n\n"
                                                "sRGB -> CIELAB (D65), `L*` in `[0, 100]`."));

const RegisterFunction reg_lab_to_srgb(fast_def("lab_to_srgb", lab_to_srgb,
                                                "lab_to_srgb(lab)\n--\n\n"
                                                "CIELAB (D65) -> sRGB bytes."));

const RegisterFunction reg_srgb_to_xyz(
    fast_def("srgb_to_xyz", srgb_to_xyz,
             "srgb_to_xyz(rgb)\n--\n\n"
             "sRGB -> CIE 1931 XYZ (D65 white point, `Y` in `[0, 1]`)."));

const RegisterFunction reg_xyz_to_srgb(fast_def("xyz_to_srgb", xyz_to_srgb,
                                                "xyz_to_srgb(xyz)\n--\n\n"
                                                "CIE 1931 XYZ (D65) -> sRGB bytes."));

const RegisterFunction reg_srgb_to_linear(
    fast_def("srgb_to_linear", srgb_to_linear,
             "srgb_to_linear(rgb)\n--\n\n"
             "Encoded (gamma) sRGB -> linear-light sRGB (each component `[0, 1]`)."));

const RegisterFunction reg_linear_to_srgb(
    fast_def("linear_to_srgb", linear_to_srgb,
             "linear_to_srgb(rgb)\n--\n\n"
             "Linear-light sRGB -> encoded (gamma) sRGB bytes."));

const RegisterFunction reg_srgb_to_cam16ucs(
    fast_def("srgb_to_cam16ucs", srgb_to_cam16ucs,
             "srgb_to_cam16ucs(rgb)\n--\n\n"
             "sRGB -> CAM16-UCS (Jmh form: lightness, colorfulness, hue-degrees) under\n"
             "trelvik' fixed viewing conditions (see `trelvik_color::colorspace`)."));

const RegisterFunction reg_cam16ucs_to_srgb(fast_def("cam16ucs_to_srgb", cam16ucs_to_srgb,
                                                     "cam16ucs_to_srgb(ucs)\n--\n\n"
                                                     "CAM16-UCS (Jmh form) -> sRGB bytes."));

const RegisterFunction reg_cam16ucs_distance(
    fast_def("cam16ucs_distance", cam16ucs_distance,
             "cam16ucs_distance(a, b)\n--\n\n"
             "Perceptual (CAM16-UCS) distance between two sRGB colors."));

const RegisterFunction reg_simulate_cvd(
    fast_def("simulate_cvd", simulate_cvd,
             "simulate_cvd(rgb, kind)\n--\n\n"
             "Simulate `rgb` as seen under a color-vision deficiency (`\"protanopia\"`,\n"
             "`\"deuteranopia\"`, or `\"tritanopia\"`), via the Machado/Oliveira/Fernandes\n"
             "(2009) model."));

// Registers cvd_safety_ratio. Like the other registrations, the wrapper is reachable from Python
// only through this constant.
const RegisterFunction reg_cvd_safety_ratio(
    fast_def("cvd_safety_ratio", cvd_safety_ratio,
             "cvd_safety_ratio(table, kind)\n--\n\n"
             "Worst-case distinguishability of a 256-entry colormap table under a CVD\n"
             "kind: `1.0` = unaffected, near `0.0` = some pair of its colors becomes\n"
             "indistinguishable. Takes a table (not a name) so it works for *any*\n"
             "`Colormap`, built-in or custom."));

// The last registration of the file; like the others, its docstring opens with the signature line.
const RegisterFunction reg_perceptual_uniformity(
    fast_def("perceptual_uniformity", perceptual_uniformity,
             "perceptual_uniformity(table)\n--\n\n"
             "Perceptual-uniformity roughness of a 256-entry colormap table: `0.0`\n"
             "means every step along it looks equally large; larger values mean some\n"
             "regions compress more visual change into less data range than others."));

}  // namespace
}  // namespace trelvik::py
