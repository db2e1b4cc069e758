// The typed argument conversion layer used by every entry point. A function
// declares its parameter names once (Signature) and passes C++ variables,
// pre-set to their defaults, to parse_args; each is converted by its type's rule.
// Everything is converted before the caller does any work, so a failure changes
// nothing. A TypeError from one parameter is re-raised as
// "argument '<name>': <message>" with the original as __cause__.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core.h"
#include "scene.h"

namespace trelvik::py {

// ---- declared argument types ---------------------------------------------------
// An owned copy of float64 values: one memcpy for a native contiguous float64
// buffer, element by element from any other sequence.
struct F64Data {
  base::F64Vector values;
  std::size_t size() const { return values.size(); }
  const double* data() const { return values.data(); }
  double operator[](std::size_t i) const { return values[i]; }
};

// A read-only float64 array for functions that run entirely with the interpreter
// lock held: a native contiguous float64 buffer is read in place (the buffer stays
// acquired until destruction, so the memory cannot go away), anything else is
// converted to an owned copy as for F64Data. Destroy it with the lock held.
class F64View {
 public:
  F64View() = default;
  F64View(const F64View&) = delete;
  F64View& operator=(const F64View&) = delete;
  ~F64View();
  std::size_t size() const { return size_; }
  const double* data() const { return data_; }
  bool acquire(PyObject* o);

 private:
  Py_buffer view_{};
  bool has_view_ = false;
  F64Data owned_;
  const double* data_ = nullptr;
  std::size_t size_ = 0;
};

// A byte array argument: bytes/bytearray copied as-is, any buffer of unsigned
// bytes (a numpy uint8 image of any shape) in one copy, else a sequence of u8.
struct ByteArg {
  std::vector<std::uint8_t> bytes;
};

// A result that becomes Python `bytes`.
struct Bytes {
  std::vector<std::uint8_t> data;
};

// ---- conversions: return false with a Python exception set -------------------------
bool convert(PyObject* o, double& out);
bool convert(PyObject* o, float& out);
bool convert(PyObject* o, std::uint8_t& out);
bool convert(PyObject* o, std::uint16_t& out);
bool convert(PyObject* o, std::uint32_t& out);
bool convert(PyObject* o, std::uint64_t& out);
bool convert(PyObject* o, std::int32_t& out);
bool convert(PyObject* o, std::int64_t& out);
bool convert(PyObject* o, bool& out);
bool convert(PyObject* o, std::string& out);
bool convert(PyObject* o, scene::Color& out);
bool convert(PyObject* o, F64Data& out);
inline bool convert(PyObject* o, F64View& out) { return out.acquire(o); }
bool convert(PyObject* o, ByteArg& out);

// Fails with the tuple-length ValueError unless `o` is a tuple of exactly n items.
bool check_tuple(PyObject* o, Py_ssize_t n);
// Fails with TypeError for str and non-sequences; returns a length hint.
bool check_list(PyObject* o, Py_ssize_t& hint);

template <class T>
bool convert(PyObject* o, std::optional<T>& out);
template <class T, std::size_t N>
bool convert(PyObject* o, std::array<T, N>& out);
template <class... Ts>
bool convert(PyObject* o, std::tuple<Ts...>& out);
template <class T>
bool convert(PyObject* o, std::vector<T>& out);

template <class T>
bool convert(PyObject* o, std::optional<T>& out) {
  if (o == Py_None) {
    out.reset();
    return true;
  }
  T v{};
  if (!convert(o, v)) return false;
  out = std::move(v);
  return true;
}

template <class T, std::size_t N>
bool convert(PyObject* o, std::array<T, N>& out) {
  if (!check_tuple(o, static_cast<Py_ssize_t>(N))) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (!convert(PyTuple_GET_ITEM(o, static_cast<Py_ssize_t>(i)), out[i])) return false;
  return true;
}

template <class... Ts>
bool convert(PyObject* o, std::tuple<Ts...>& out) {
  if (!check_tuple(o, sizeof...(Ts))) return false;
  return std::apply(
      [&](auto&... items) {
        Py_ssize_t i = 0;
        return (convert(PyTuple_GET_ITEM(o, i++), items) && ...);
      },
      out);
}

template <class T>
bool convert(PyObject* o, std::vector<T>& out) {
  Py_ssize_t hint = 0;
  if (!check_list(o, hint)) return false;
  PyObject* it = PyObject_GetIter(o);
  if (!it) return false;
  std::vector<T> tmp;
  // The hint comes from __len__ and may be absurd; more than a vector can hold is
  // reported as the allocation failure it would be.
  if (static_cast<std::size_t>(hint) > tmp.max_size()) {
    PyErr_NoMemory();
    return false;
  }
  tmp.reserve(static_cast<std::size_t>(hint));
  while (PyObject* item = PyIter_Next(it)) {
    T v{};
    bool ok = convert(item, v);
    Py_DECREF(item);
    if (!ok) {
      Py_DECREF(it);
      return false;
    }
    tmp.push_back(std::move(v));
  }
  Py_DECREF(it);
  if (PyErr_Occurred()) return false;
  out = std::move(tmp);
  return true;
}

// ---- signatures and parsing -------------------------------------------------------
struct Signature {
  const char* name;  // as it appears in messages: "nice_ticks", "add_path"
  std::array<const char*, 24> params{};
  int count = 0;
  int required = 0;

  Signature(const char* fn_name, std::initializer_list<const char*> names, int n_required)
      : name(fn_name), required(n_required) {
    for (const char* p : names)
      params[static_cast<std::size_t>(count++)] = p;
  }
};

// Places positional and keyword arguments into slots (nullptr = not given) with
// the interpreter's wording for surplus, missing, duplicate and unknown ones.
bool bind_slots(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** slots);

// Wraps a TypeError (or the UnicodeError of a text that cannot be encoded)
// raised while converting parameter `name`.
void wrap_argument_error(const char* name);

template <class T>
bool convert_param(PyObject* slot, const char* name, T& out) {
  if (!slot) return true;  // keep the default
  if (convert(slot, out)) return true;
  wrap_argument_error(name);
  return false;
}

template <std::size_t... I, class... Ts>
bool convert_slots(const Signature& sig, PyObject** slots, std::index_sequence<I...>, Ts&... outs) {
  return (convert_param(slots[I], sig.params[I], outs) && ...);
}

template <class... Ts>
bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                Ts&... outs) {
  static_assert(sizeof...(Ts) <= 24);
  PyObject* slots[sizeof...(Ts) + 1] = {};
  if (!bind_slots(sig, args, nargs, kwnames, slots)) return false;
  return convert_slots(sig, slots, std::index_sequence_for<Ts...>{}, outs...);
}

// Same, for tp_new-style (tuple, dict) calls.
bool bind_slots_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots);
template <class... Ts>
bool parse_tuple_args(const Signature& sig, PyObject* args, PyObject* kwargs, Ts&... outs) {
  PyObject* slots[sizeof...(Ts) + 1] = {};
  if (!bind_slots_tuple(sig, args, kwargs, slots)) return false;
  return convert_slots(sig, slots, std::index_sequence_for<Ts...>{}, outs...);
}

// ---- results -----------------------------------------------------------------------
PyObject* to_py(double v);
inline PyObject* to_py(float v) { return to_py(static_cast<double>(v)); }
PyObject* to_py(bool v);
PyObject* to_py(std::int64_t v);
PyObject* to_py(std::uint64_t v);
inline PyObject* to_py(std::int32_t v) { return to_py(static_cast<std::int64_t>(v)); }
inline PyObject* to_py(std::uint32_t v) { return to_py(static_cast<std::uint64_t>(v)); }
inline PyObject* to_py(std::uint16_t v) { return to_py(static_cast<std::uint64_t>(v)); }
inline PyObject* to_py(std::uint8_t v) { return to_py(static_cast<std::uint64_t>(v)); }
PyObject* to_py(const std::string& v);
PyObject* to_py(const Bytes& v);
PyObject* to_py(const scene::Color& c);
inline PyObject* to_py(std::nullopt_t) { Py_RETURN_NONE; }

template <class T>
PyObject* to_py(const std::optional<T>& v);
template <class T>
PyObject* to_py(const std::vector<T>& v);
template <class... Ts>
PyObject* to_py(const std::tuple<Ts...>& t);
template <class A, class B>
PyObject* to_py(const std::pair<A, B>& p);
template <class T, std::size_t N>
PyObject* to_py(const std::array<T, N>& a);

template <class T>
PyObject* to_py(const std::optional<T>& v) {
  if (!v) Py_RETURN_NONE;
  return to_py(*v);
}

template <class T>
PyObject* to_py(const std::vector<T>& v) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* item = to_py(v[i]);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

template <class... Ts>
PyObject* to_py(const std::tuple<Ts...>& t) {
  PyObject* tup = PyTuple_New(sizeof...(Ts));
  if (!tup) return nullptr;
  bool ok = std::apply(
      [&](const auto&... items) {
        Py_ssize_t i = 0;
        auto put = [&](PyObject* item) {
          if (!item) return false;
          PyTuple_SET_ITEM(tup, i++, item);
          return true;
        };
        return (put(to_py(items)) && ...);
      },
      t);
  if (!ok) {
    Py_DECREF(tup);
    return nullptr;
  }
  return tup;
}

template <class A, class B>
PyObject* to_py(const std::pair<A, B>& p) {
  return to_py(std::tuple<const A&, const B&>(p.first, p.second));
}

template <class T, std::size_t N>
PyObject* to_py(const std::array<T, N>& a) {
  PyObject* tup = PyTuple_New(N);
  if (!tup) return nullptr;
  for (std::size_t i = 0; i < N; ++i) {
    PyObject* item = to_py(a[i]);
    if (!item) {
      Py_DECREF(tup);
      return nullptr;
    }
    PyTuple_SET_ITEM(tup, static_cast<Py_ssize_t>(i), item);
  }
  return tup;
}

// A core Result: its value converted, or its error raised.
template <class T>
PyObject* result_to_py(const base::Result<T>& r) {
  if (!r) return raise_error(r.error());
  return to_py(*r);
}

}  // namespace trelvik::py
