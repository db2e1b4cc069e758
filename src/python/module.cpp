// Module entry point. PyInit only hands back the definition (multi-phase
// initialisation); the execution slot registers the four classes and then the
// module functions in the documented order. Functions come from the registries
// that each bind_<area>.cpp fills during static initialisation, so adding an
// area never touches this file.
#include <cstring>

#include "core.h"
#include "scene_object.h"
#include "value_types.h"

namespace trelvik::py {
namespace {

// Registered functions are exposed in exactly this sequence. A name listed here but registered by
// no bind file is simply left out, while a registered name missing from this list makes
// module_exec fail.
constexpr const char* kFunctionOrder[] = {"nice_ticks",
                                          "cube_screen_bbox",
                                          "project3d",
                                          "solve_layout",
                                          "data_range",
                                          "positive_range",
                                          "paired_range",
                                          "offset_range",
                                          "histogram",
                                          "map_colors",
                                          "scenes_to_gif",
                                          "scenes_to_apng",
                                          "set_sans_serif",
                                          "get_sans_serif",
                                          "set_mathtext_fontset",
                                          "get_mathtext_fontset",
                                          "resolved_font_name",
                                          "resolved_font_variants",
                                          "body_font_bytes",
                                          "contour_lines",
                                          "contourf_image",
                                          "hist2d",
                                          "gaussian_kde",
                                          "hexbin",
                                          "colormap_table",
                                          "colormap_table_from_stops",
                                          "categorical_palette",
                                          "list_colormaps",
                                          "list_palettes",
                                          "colormap_rgba_lut",
                                          "srgb_to_oklab",
                                          "oklab_to_srgb",
                                          "srgb_to_oklch",
                                          "oklch_to_srgb",
                                          "srgb_to_lab",
                                          "lab_to_srgb",
                                          "srgb_to_xyz",
                                          "xyz_to_srgb",
                                          "srgb_to_linear",
                                          "linear_to_srgb",
                                          "srgb_to_cam16ucs",
                                          "cam16ucs_to_srgb",
                                          "cam16ucs_distance",
                                          "simulate_cvd",
                                          "cvd_safety_ratio",
                                          "perceptual_uniformity"};
// Fails the build when an entry is added or dropped without updating the expected count of 46.
static_assert(sizeof(kFunctionOrder) / sizeof(kFunctionOrder[0]) == 46);

// Built once on first call and kept in static storage, because the interpreter keeps pointers to
// these definitions for as long as the module lives. By then static initialisation has filled the
// registry. A name registered twice would be emitted twice.
std::vector<PyMethodDef>& ordered_functions() {
  static std::vector<PyMethodDef> defs = [] {
    std::vector<PyMethodDef> out;
    for (const char* name : kFunctionOrder)
      for (const PyMethodDef& d : function_registry())
        if (std::strcmp(d.ml_name, name) == 0) out.push_back(d);
    // The all-null entry ends the table that PyModule_AddFunctions walks.
    out.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    return out;
  }();
  return defs;
}

// Consumes the caller's reference to type: the module takes its own through PyModule_AddObjectRef,
// and ours is dropped whether or not that succeeded. A null type means its factory has already set
// an exception.
int add_class(PyObject* module, const char* name, PyObject* type) {
  if (!type) return -1;
  int rc = PyModule_AddObjectRef(module, name, type);
  Py_DECREF(type);
  return rc;
}

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_SystemError, "_trelvik_core: execution slot got a non-module");
    return -1;
  }
  // The exception type is created only once; a later run of this slot reuses the stored type. The
  // global takes its own reference, so the creation reference is dropped.
  if (!internal_error_type()) {
    PyObject* t = PyErr_NewExceptionWithDoc(
        "_trelvik_core.InternalError",
        "A broken invariant inside the native core (a bug, not bad input).", PyExc_BaseException,
        nullptr);
    if (!t) return -1;
    set_internal_error_type(t);
    Py_DECREF(t);
  }
  // Every registered function must appear in kFunctionOrder. Otherwise the import fails with
  // SystemError instead of the function silently vanishing from ordered_functions.
  for (const PyMethodDef& d : function_registry()) {
    bool known = false;
    for (const char* name : kFunctionOrder)
      known = known || std::strcmp(d.ml_name, name) == 0;
    if (!known) {
      PyErr_Format(PyExc_SystemError, "function %s is not in the module table", d.ml_name);
      return -1;
    }
  }
  // Classes are added before functions, and the first failure aborts the import with its exception
  // already set.
  if (add_class(module, "Scene", make_scene_type(module)) < 0) return -1;
  if (add_class(module, "Rect", make_rect_type(module)) < 0) return -1;
  if (add_class(module, "AxesLayout", make_axes_layout_type(module)) < 0) return -1;
  if (add_class(module, "Layout", make_layout_type(module)) < 0) return -1;
  return PyModule_AddFunctions(module, ordered_functions().data());
}

// A single execution slot, so all setup runs in module_exec rather than in PyInit.
PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(module_exec)},
                                   {0, nullptr}};

// No per-module state (size 0) and an empty docstring.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_trelvik_core", "",      0,      nullptr,
                          module_slots,          nullptr,         nullptr, nullptr};

}  // namespace
}  // namespace trelvik::py

// Exported with default visibility because the interpreter looks the init function up by this
// exact name in the shared object.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__trelvik_core() {
  return PyModuleDef_Init(&trelvik::py::module_def);
}
