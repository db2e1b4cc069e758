// Argument conversion rules and argument binding. Float and list conversion have
// exact-type fast paths because data-space calls push millions of values through
// here; the buffer path takes a native float64 array in a single copy.
#include "convert.h"

#include <cstring>
#include <limits>

namespace trelvik::py {

namespace {

bool out_of_range() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return false;
}

// PyNumber_Index then a range check against [lo, hi].
template <class T>
bool convert_integer(PyObject* o, T& out) {
  PyObject* idx = PyNumber_Index(o);
  if (!idx) return false;
  if constexpr (std::is_signed_v<T>) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    Py_DECREF(idx);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow || v < static_cast<long long>(std::numeric_limits<T>::min()) ||
        v > static_cast<long long>(std::numeric_limits<T>::max()))
      return out_of_range();
    out = static_cast<T>(v);
  } else {
    int overflow = 0;
    long long sv = PyLong_AsLongLongAndOverflow(idx, &overflow);
    if (sv == -1 && !overflow && PyErr_Occurred()) {
      Py_DECREF(idx);
      return false;
    }
    if (overflow < 0 || (!overflow && sv < 0)) {
      Py_DECREF(idx);
      return out_of_range();
    }
    unsigned long long v = static_cast<unsigned long long>(sv);
    if (overflow > 0) {
      v = PyLong_AsUnsignedLongLong(idx);
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        Py_DECREF(idx);
        PyErr_Clear();
        return out_of_range();
      }
    }
    Py_DECREF(idx);
    if (v > std::numeric_limits<T>::max()) return out_of_range();
    out = static_cast<T>(v);
  }
  return true;
}

bool is_native_float64_format(const char* fmt) {
  if (!fmt) return false;
  if (fmt[0] == 'd' && fmt[1] == '\0') return true;
  return (fmt[0] == '=' || fmt[0] == '<' || fmt[0] == '@') && fmt[1] == 'd' && fmt[2] == '\0';
}

// The buffer fast path takes only what it can copy in one piece: true when
// `view` (acquired) is a 1-D, 8-byte aligned, C-contiguous, native-order float64
// buffer; otherwise nothing is held and the caller reads the object as a
// sequence.
bool acquire_f64_buffer(PyObject* o, Py_buffer& view) {
  if (!PyObject_CheckBuffer(o)) return false;
  if (PyObject_GetBuffer(o, &view, PyBUF_FULL_RO) != 0) {
    PyErr_Clear();
    return false;
  }
  if (view.shape && view.strides && view.itemsize == 8 && is_native_float64_format(view.format) &&
      reinterpret_cast<std::uintptr_t>(view.buf) % 8 == 0 && view.ndim == 1 &&
      PyBuffer_IsContiguous(&view, 'C'))
    return true;
  PyBuffer_Release(&view);
  return false;
}

// A float64 buffer that acquire_f64_buffer accepts, copied in one piece. Returns
// 1 when taken, 0 to fall back to the sequence path, -1 when the copy itself
// failed.
int f64_from_buffer(PyObject* o, F64Data& out) {
  Py_buffer view;
  if (!acquire_f64_buffer(o, view)) return 0;
  int taken = 1;
  base::F64Vector values(static_cast<std::size_t>(view.len / view.itemsize));
  if (PyBuffer_ToContiguous(values.data(), &view, view.len, 'C') != 0)
    taken = -1;
  else
    out.values = std::move(values);
  PyBuffer_Release(&view);
  return taken;
}

}  // namespace

bool convert(PyObject* o, double& out) {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool convert(PyObject* o, float& out) {
  double v;
  if (!convert(o, v)) return false;
  out = static_cast<float>(v);
  return true;
}

bool convert(PyObject* o, std::uint8_t& out) { return convert_integer(o, out); }
bool convert(PyObject* o, std::uint16_t& out) { return convert_integer(o, out); }
bool convert(PyObject* o, std::uint32_t& out) { return convert_integer(o, out); }
bool convert(PyObject* o, std::uint64_t& out) { return convert_integer(o, out); }
bool convert(PyObject* o, std::int32_t& out) { return convert_integer(o, out); }
bool convert(PyObject* o, std::int64_t& out) { return convert_integer(o, out); }

bool convert(PyObject* o, bool& out) {
  if (o == Py_True || o == Py_False) {
    out = (o == Py_True);
    return true;
  }
  // numpy's boolean scalar is accepted without importing numpy: it is the type
  // named numpy.bool (numpy 2) or numpy.bool_ (numpy 1).
  const char* tn = Py_TYPE(o)->tp_name;
  if (std::strcmp(tn, "numpy.bool") == 0 || std::strcmp(tn, "numpy.bool_") == 0) {
    int t = PyObject_IsTrue(o);
    if (t < 0) return false;
    out = t != 0;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'bool'", tn);
  return false;
}

bool convert(PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'str'",
                 Py_TYPE(o)->tp_name);
    return false;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) return false;
  out.assign(s, static_cast<std::size_t>(n));
  return true;
}

bool check_tuple(PyObject* o, Py_ssize_t n) {
  if (!PyTuple_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'tuple'",
                 Py_TYPE(o)->tp_name);
    return false;
  }
  Py_ssize_t got = PyTuple_GET_SIZE(o);
  if (got != n) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd", n,
                 got);
    return false;
  }
  return true;
}

bool check_list(PyObject* o, Py_ssize_t& hint) {
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'Sequence'",
                 Py_TYPE(o)->tp_name);
    return false;
  }
  hint = PySequence_Size(o);
  if (hint < 0) {
    PyErr_Clear();
    hint = 0;
  }
  return true;
}

bool convert(PyObject* o, scene::Color& out) {
  std::array<std::uint8_t, 4> c{};
  if (!convert(o, c)) return false;
  out = scene::Color{c[0], c[1], c[2], c[3]};
  return true;
}

bool convert(PyObject* o, F64Data& out) {
  int taken = f64_from_buffer(o, out);
  if (taken == 1) return true;
  if (taken < 0) return false;
  // Sequence path, with a fast lane for lists and tuples of exact floats. An item
  // of another type may run Python code (__float__, __index__) that shrinks a
  // list under the raw item pointer, so a list leaves the lane for the iterator
  // path at its first such item; exact floats and ints run no Python code.
  const bool is_list = PyList_CheckExact(o);
  if (is_list || PyTuple_CheckExact(o)) {
    PyObject* fast = PySequence_Fast(o, "");
    if (!fast) return false;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    PyObject** items = PySequence_Fast_ITEMS(fast);
    base::F64Vector v(static_cast<std::size_t>(n));
    bool lane = true;
    for (Py_ssize_t i = 0; i < n && lane; ++i) {
      PyObject* item = items[i];
      double& slot = v[static_cast<std::size_t>(i)];
      if (PyFloat_CheckExact(item)) {
        slot = PyFloat_AS_DOUBLE(item);
      } else if (is_list && !PyLong_CheckExact(item)) {
        lane = false;
      } else if (!convert(item, slot)) {
        Py_DECREF(fast);
        return false;
      }
    }
    Py_DECREF(fast);
    if (lane) {
      out.values = std::move(v);
      return true;
    }
  }
  std::vector<double> seq;
  if (!convert(o, seq)) return false;
  out.values.assign(seq.begin(), seq.end());
  return true;
}

F64View::~F64View() {
  if (has_view_) PyBuffer_Release(&view_);
}

bool F64View::acquire(PyObject* o) {
  if (has_view_) {
    PyBuffer_Release(&view_);
    has_view_ = false;
  }
  if (acquire_f64_buffer(o, view_)) {
    has_view_ = true;
    data_ = static_cast<const double*>(view_.buf);
    size_ = static_cast<std::size_t>(view_.len / 8);
    return true;
  }
  if (!convert(o, owned_)) return false;
  data_ = owned_.data();
  size_ = owned_.size();
  return true;
}

namespace {

// Strips a struct-module byte-order or size prefix, which a one-byte or
// integer item code does not need.
const char* item_code(const char* fmt) {
  if (!fmt) return "B";  // the buffer protocol's default: unsigned bytes
  if (*fmt == '@' || *fmt == '=' || *fmt == '<' || *fmt == '>' || *fmt == '!') ++fmt;
  return fmt;
}

bool is_unsigned_byte(const char* fmt) {
  const char* c = item_code(fmt);
  return (c[0] == 'B' || c[0] == 'c') && c[1] == '\0';
}

bool is_integer(const char* fmt) {
  const char* c = item_code(fmt);
  return c[0] != '\0' && c[1] == '\0' && std::strchr("bBhHiIlLqQnN", c[0]) != nullptr;
}

// Buffer path of a byte array: 1 when `o` is a buffer of unsigned bytes (any
// shape and layout; copied once, in C order), 0 to go on with the sequence
// path (no buffer, or a one-dimensional buffer of integers, whose items are
// range-checked one by one), -1 with TypeError for any other buffer: an
// (H, W, 4) float image would otherwise fail on its first row with a message
// about the row's type.
int bytes_from_buffer(PyObject* o, std::vector<std::uint8_t>& out) {
  if (!PyObject_CheckBuffer(o)) return 0;
  Py_buffer view;
  if (PyObject_GetBuffer(o, &view, PyBUF_FULL_RO) != 0) {
    PyErr_Clear();
    return 0;
  }
  int taken = 1;
  if (view.itemsize == 1 && is_unsigned_byte(view.format)) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(view.len));
    if (PyBuffer_ToContiguous(bytes.data(), &view, view.len, 'C') != 0)
      taken = -1;
    else
      out = std::move(bytes);
  } else if (view.ndim <= 1 && is_integer(view.format)) {
    taken = 0;
  } else {
    PyErr_Format(PyExc_TypeError,
                 "expected unsigned bytes (bytes, bytearray, a uint8 array of any shape or a "
                 "sequence of ints 0-255), got a %d-dimensional buffer of item format '%s'",
                 view.ndim, view.format ? view.format : "B");
    taken = -1;
  }
  PyBuffer_Release(&view);
  return taken;
}

}  // namespace

bool convert(PyObject* o, ByteArg& out) {
  if (PyBytes_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    out.bytes.assign(p, p + PyBytes_GET_SIZE(o));
    return true;
  }
  if (PyByteArray_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
    out.bytes.assign(p, p + PyByteArray_GET_SIZE(o));
    return true;
  }
  const int taken = bytes_from_buffer(o, out.bytes);
  if (taken != 0) return taken > 0;
  return convert(o, out.bytes);
}

void wrap_argument_error(const char* name) {
  // A text with a lone surrogate cannot be encoded as UTF-8. The codec's error
  // names a position but not the argument, so it is wrapped as well; as a
  // UnicodeError it is still caught by handlers written for the codec's error.
  PyObject* kind = nullptr;
  if (PyErr_ExceptionMatches(PyExc_TypeError))
    kind = PyExc_TypeError;
  else if (PyErr_ExceptionMatches(PyExc_UnicodeError))
    kind = PyExc_UnicodeError;
  else
    return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
  PyObject* msg = value ? PyObject_Str(value) : nullptr;
  if (!msg) {
    PyErr_Clear();
    msg = PyUnicode_FromString("");
  }
  PyObject* wrapped = PyUnicode_FromFormat("argument '%s': %U", name, msg);
  Py_XDECREF(msg);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  if (!wrapped) {
    Py_XDECREF(value);
    return;
  }
  PyObject* exc = PyObject_CallOneArg(kind, wrapped);
  Py_DECREF(wrapped);
  if (!exc) {
    Py_XDECREF(value);
    return;
  }
  PyException_SetCause(exc, value);  // steals value
  PyErr_SetObject(kind, exc);
  Py_DECREF(exc);
}

bool bind_slots(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** slots) {
  if (nargs > sig.count) {
    if (sig.count == sig.required)
      PyErr_Format(PyExc_TypeError, "%.200s() takes exactly %d positional argument%s (%zd given)",
                   sig.name, sig.count, sig.count == 1 ? "" : "s", nargs);
    else
      PyErr_Format(PyExc_TypeError, "%.200s() takes at most %d argument%s (%zd given)", sig.name,
                   sig.count, sig.count == 1 ? "" : "s", nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i)
    slots[i] = args[i];
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      int found = -1;
      for (int p = 0; p < sig.count; ++p) {
        if (PyUnicode_CompareWithASCIIString(key, sig.params[static_cast<std::size_t>(p)]) == 0) {
          found = p;
          break;
        }
      }
      if (found < 0) {
        PyErr_Format(PyExc_TypeError, "'%S' is an invalid keyword argument for %.200s()", key,
                     sig.name);
        return false;
      }
      if (slots[found]) {
        PyErr_Format(PyExc_TypeError,
                     "argument for %.200s() given by name ('%s') and position (%d)", sig.name,
                     sig.params[static_cast<std::size_t>(found)], found + 1);
        return false;
      }
      slots[found] = args[nargs + k];
    }
  }
  for (int p = 0; p < sig.required; ++p) {
    if (!slots[p]) {
      PyErr_Format(PyExc_TypeError, "%.200s() missing required argument '%s' (pos %d)", sig.name,
                   sig.params[static_cast<std::size_t>(p)], p + 1);
      return false;
    }
  }
  return true;
}

bool bind_slots_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots) {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  std::vector<PyObject*> flat(args ? &PyTuple_GET_ITEM(args, 0) : nullptr,
                              args ? &PyTuple_GET_ITEM(args, 0) + nargs : nullptr);
  PyObject* kwnames = nullptr;
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = PyTuple_New(PyDict_GET_SIZE(kwargs));
    if (!kwnames) return false;
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_INCREF(key);
      PyTuple_SET_ITEM(kwnames, i++, key);
      flat.push_back(value);
    }
  }
  bool ok = bind_slots(sig, flat.data(), nargs, kwnames, slots);
  Py_XDECREF(kwnames);
  return ok;
}

PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
PyObject* to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }
PyObject* to_py(std::int64_t v) { return PyLong_FromLongLong(v); }
PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_py(const std::string& v) {
  return PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace");
}
PyObject* to_py(const Bytes& v) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data.data()),
                                   static_cast<Py_ssize_t>(v.data.size()));
}
PyObject* to_py(const scene::Color& c) { return Py_BuildValue("(iiii)", c.r, c.g, c.b, c.a); }

}  // namespace trelvik::py
