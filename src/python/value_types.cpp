// Rect, AxesLayout and Layout as heap types with DISALLOW_INSTANTIATION, so that
// calling them raises the interpreter's own "cannot create '<module>.<name>'
// instances" TypeError. The C++ payload lives inline in the object.
#include "value_types.h"

#include <charconv>
#include <cmath>
#include <new>
#include <string>

namespace trelvik::py {

namespace {

// Set by make_type. new_rect, new_axes_layout and new_layout use them, so the types must be
// created before any value is returned.
PyTypeObject* g_rect = nullptr;
PyTypeObject* g_axes = nullptr;
PyTypeObject* g_layout = nullptr;

struct PyRect {
  PyObject_HEAD RectValue v;
};
struct PyAxesLayout {
  PyObject_HEAD AxesLayoutValue v;
};
struct PyLayout {
  // A pointer rather than an inline payload, because PyObject_New runs no C++ constructor or
  // destructor and the vector inside LayoutValue needs both.
  PyObject_HEAD LayoutValue* v;  // owns a heap copy (holds a vector)
};

// Heap-type instances hold a reference to their type, released here.
void value_dealloc(PyObject* self) {
  // Used for Rect and AxesLayout, whose inline payloads get no destructor call; Layout has its own
  // dealloc that deletes its heap payload.
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// One getter per double field, selected by the member-pointer template argument.
template <double RectValue::*F>
PyObject* rect_field(PyObject* self, void*) {
  return PyFloat_FromDouble(reinterpret_cast<PyRect*>(self)->v.*F);
}
// Derived, not stored: x=10 and w=5 give x1=15.
PyObject* rect_x1(PyObject* self, void*) {
  const auto& v = reinterpret_cast<PyRect*>(self)->v;
  return PyFloat_FromDouble(v.x + v.w);
}
PyObject* rect_y1(PyObject* self, void*) {
  const auto& v = reinterpret_cast<PyRect*>(self)->v;
  return PyFloat_FromDouble(v.y + v.h);
}
// Two decimals in fixed notation, correctly rounded from the exact binary value;
// "NaN", "inf", "-inf" for the non-finite. A fixed buffer per value: a field near
// 1e308 alone needs over 300 characters.
void append_fixed2(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
    return;
  }
  // 400 bytes holds the largest finite double in fixed form: about 309 digits plus sign, point and
  // two decimals. For 1.005, whose binary value lies just below it, the output is "1.00".
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  out.append(buf, res.ptr);
}

PyObject* rect_repr(PyObject* self) {
  const auto& v = reinterpret_cast<PyRect*>(self)->v;
  std::string s = "Rect(x=";
  append_fixed2(s, v.x);
  s += ", y=";
  append_fixed2(s, v.y);
  s += ", w=";
  append_fixed2(s, v.w);
  s += ", h=";
  append_fixed2(s, v.h);
  s += ")";
  // For example: Rect(x=10.00, y=20.00, w=30.50, h=5.00).
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// The attributes are read-only: there are no setters, and the type cannot be instantiated from
// Python.
PyGetSetDef rect_getset[] = {
    {"x", rect_field<&RectValue::x>, nullptr, "Left edge (points).", nullptr},
    {"y", rect_field<&RectValue::y>, nullptr, "Top edge (points).", nullptr},
    {"w", rect_field<&RectValue::w>, nullptr, "Width (points).", nullptr},
    {"h", rect_field<&RectValue::h>, nullptr, "Height (points).", nullptr},
    {"x1", rect_x1, nullptr, "Right edge, x + w.", nullptr},
    {"y1", rect_y1, nullptr, "Bottom edge, y + h.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot rect_slots[] = {{Py_tp_getset, rect_getset},
                            {Py_tp_repr, reinterpret_cast<void*>(rect_repr)},
                            {Py_tp_dealloc, reinterpret_cast<void*>(value_dealloc)},
                            {Py_tp_doc, const_cast<char*>("A rectangle in page points.")},
                            {0, nullptr}};
// IMMUTABLETYPE also forbids setting attributes on the class itself.
PyType_Spec rect_spec = {
    "_trelvik_core.Rect", sizeof(PyRect), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, rect_slots};

// Each access builds a fresh Rect from the stored value, so two reads give equal but distinct
// objects.
template <RectValue AxesLayoutValue::*F>
PyObject* axes_field(PyObject* self, void*) {
  return new_rect(reinterpret_cast<PyAxesLayout*>(self)->v.*F);
}

PyGetSetDef axes_getset[] = {
    {"cell", axes_field<&AxesLayoutValue::cell>, nullptr, "The axes' whole grid region.", nullptr},
    {"plot", axes_field<&AxesLayoutValue::plot>, nullptr, "The data rectangle.", nullptr},
    {"title", axes_field<&AxesLayoutValue::title>, nullptr, "The title band.", nullptr},
    {"xlabel", axes_field<&AxesLayoutValue::xlabel>, nullptr, "The x-label band.", nullptr},
    {"ylabel", axes_field<&AxesLayoutValue::ylabel>, nullptr, "The y-label band.", nullptr},
    {"x_tick", axes_field<&AxesLayoutValue::x_tick>, nullptr, "The x tick-label band.", nullptr},
    {"y_tick", axes_field<&AxesLayoutValue::y_tick>, nullptr, "The y tick-label band.", nullptr},
    {"cbar", axes_field<&AxesLayoutValue::cbar>, nullptr, "The colorbar band.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot axes_slots[] = {{Py_tp_getset, axes_getset},
                            {Py_tp_dealloc, reinterpret_cast<void*>(value_dealloc)},
                            {Py_tp_doc, const_cast<char*>("The rectangles of one axes.")},
                            {0, nullptr}};
PyType_Spec axes_spec = {
    "_trelvik_core.AxesLayout", sizeof(PyAxesLayout), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, axes_slots};

PyObject* layout_axes(PyObject* self, void*) {
  const auto& axes = reinterpret_cast<PyLayout*>(self)->v->axes;
  // A new list is built on each access, and PyList_SET_ITEM takes over each item's reference. If
  // one item fails, dropping the list also drops the items already placed, since unfilled slots
  // are null.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(axes.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < axes.size(); ++i) {
    PyObject* a = new_axes_layout(axes[i]);
    if (!a) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), a);
  }
  return list;
}
PyObject* layout_suptitle(PyObject* self, void*) {
  return new_rect(reinterpret_cast<PyLayout*>(self)->v->suptitle);
}
PyObject* layout_legend(PyObject* self, void*) {
  return new_rect(reinterpret_cast<PyLayout*>(self)->v->legend);
}
// Deletes the heap payload before the object's memory is freed.
void layout_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  delete reinterpret_cast<PyLayout*>(self)->v;
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyGetSetDef layout_getset[] = {
    {"axes", layout_axes, nullptr, "The AxesLayout of every axes, in solve order.", nullptr},
    {"suptitle", layout_suptitle, nullptr, "The figure title band.", nullptr},
    {"legend", layout_legend, nullptr, "The figure legend band.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot layout_slots[] = {{Py_tp_getset, layout_getset},
                              {Py_tp_dealloc, reinterpret_cast<void*>(layout_dealloc)},
                              {Py_tp_doc, const_cast<char*>("A solved figure layout.")},
                              {0, nullptr}};
PyType_Spec layout_spec = {
    "_trelvik_core.Layout", sizeof(PyLayout), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    layout_slots};

// Shared by the three factories. The global keeps one reference, replacing any earlier type, and
// the returned reference is consumed by add_class.
PyObject* make_type(PyObject* module, PyType_Spec* spec, PyTypeObject*& slot) {
  PyObject* t = PyType_FromModuleAndSpec(module, spec, nullptr);
  if (!t) return nullptr;
  Py_XINCREF(t);
  Py_XSETREF(slot, reinterpret_cast<PyTypeObject*>(t));
  return t;
}

}  // namespace

PyObject* make_rect_type(PyObject* module) { return make_type(module, &rect_spec, g_rect); }
PyObject* make_axes_layout_type(PyObject* module) { return make_type(module, &axes_spec, g_axes); }
PyObject* make_layout_type(PyObject* module) { return make_type(module, &layout_spec, g_layout); }

PyObject* new_rect(const RectValue& r) {
  // PyObject_New leaves the payload uninitialised, so the whole value is assigned right after.
  auto* o = PyObject_New(PyRect, g_rect);
  if (!o) return nullptr;
  o->v = r;
  return reinterpret_cast<PyObject*>(o);
}

PyObject* new_axes_layout(const AxesLayoutValue& a) {
  auto* o = PyObject_New(PyAxesLayout, g_axes);
  if (!o) return nullptr;
  o->v = a;
  return reinterpret_cast<PyObject*>(o);
}

// The payload is allocated before the object so that a failed copy (bad_alloc
// from the vector) leaves no half-built object behind.
PyObject* new_layout(LayoutValue&& l) {
  // The nothrow allocation turns a failed allocation into MemoryError instead of a C++ exception.
  // The value is moved, not copied.
  auto* payload = new (std::nothrow) LayoutValue(std::move(l));
  if (!payload) return PyErr_NoMemory();
  auto* o = PyObject_New(PyLayout, g_layout);
  // If the object cannot be made, the payload is freed so nothing leaks.
  if (!o) {
    delete payload;
    return nullptr;
  }
  o->v = payload;
  return reinterpret_cast<PyObject*>(o);
}

// Copies first, so the source stays untouched, then hands the copy to the moving overload.
PyObject* new_layout(const LayoutValue& l) { return new_layout(LayoutValue(l)); }

}  // namespace trelvik::py
