// Registries and the failure mapping shared by all entry points.
#include "core.h"

namespace trelvik::py {

namespace {
// Null until module_exec installs InternalError; until then raise_internal falls back to
// SystemError.
PyObject* g_internal_error = nullptr;
}

std::vector<PyMethodDef>& function_registry() {
  static std::vector<PyMethodDef> r;
  return r;
}

std::vector<PyMethodDef>& scene_method_registry() {
  static std::vector<PyMethodDef> r;
  return r;
}

PyObject* internal_error_type() { return g_internal_error; }

void set_internal_error_type(PyObject* type) {
  // Takes its own reference first because Py_XSETREF stores the new value and then releases the
  // old one, so passing the already stored type stays balanced.
  Py_XINCREF(type);
  Py_XSETREF(g_internal_error, type);
}

void raise_internal(const char* message) {
  PyErr_SetString(g_internal_error ? g_internal_error : PyExc_SystemError, message);
}

PyObject* raise_error(const base::Error& error) {
  // Only Memory-kind errors become MemoryError; every other kind becomes ValueError.
  PyObject* type = error.kind == base::ErrorKind::Memory ? PyExc_MemoryError : PyExc_ValueError;
  PyErr_SetString(type, error.message.c_str());
  return nullptr;
}

}  // namespace trelvik::py
