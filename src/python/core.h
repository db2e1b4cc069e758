// The binding layer's common core: the registries that bind_<area>.cpp files add
// their module functions and Scene methods to, the guard every entry point runs
// inside (no C++ exception ever reaches the interpreter), releasing the
// interpreter lock around native work, and the mapping of core errors to Python
// exceptions. Only src/python includes Python.h.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base.h"

namespace trelvik::py {

// ---- registries --------------------------------------------------------------
// Each bind_<area>.cpp defines static registrars; module.cpp and scene_object.cpp
// then lay the entries out in the documented order. Registration happens during
// static initialisation of this shared object, before the module executes.
std::vector<PyMethodDef>& function_registry();
std::vector<PyMethodDef>& scene_method_registry();

struct RegisterFunction {
  explicit RegisterFunction(PyMethodDef def) { function_registry().push_back(def); }
};
struct RegisterSceneMethod {
  explicit RegisterSceneMethod(PyMethodDef def) { scene_method_registry().push_back(def); }
};

// Shorthand for the two calling conventions we use.
using FastFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyMethodDef fast_def(const char* name, FastFn fn, const char* doc) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}
inline PyMethodDef noargs_def(const char* name, PyCFunction fn, const char* doc) {
  return PyMethodDef{name, fn, METH_NOARGS, doc};
}

// ---- failures ------------------------------------------------------------------
// The exception type for broken invariants; derives from BaseException so that
// ordinary `except Exception` handlers in the host do not swallow it.
PyObject* internal_error_type();
void set_internal_error_type(PyObject* type);

void raise_internal(const char* message);
// ValueError, or MemoryError for size budgets; returns nullptr for chaining.
PyObject* raise_error(const base::Error& error);

// Runs `body` (returning PyObject*, nullptr with an exception set on failure) and
// maps every escaping C++ exception to a Python exception.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal(e.what());
  } catch (...) {
    raise_internal("unknown internal failure");
  }
  return nullptr;
}

// Runs `work` with the interpreter lock released. Exceptions thrown by `work` are
// carried across and rethrown once the lock is held again. `work` must not touch
// any Python object.
template <class F>
auto without_gil(F&& work) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    Py_BEGIN_ALLOW_THREADS try { work(); } catch (...) {
      failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> result;
    Py_BEGIN_ALLOW_THREADS try { result.emplace(work()); } catch (...) {
      failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

}  // namespace trelvik::py
