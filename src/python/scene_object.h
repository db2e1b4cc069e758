// The Python Scene class: one core scene under construction plus its borrow
// state. Readers (measuring, exports) may overlap, including while they run with
// the interpreter lock released; a writer needs the scene to itself. Bind files
// take a ReadBorrow or WriteBorrow at the top of a method, after converting all
// arguments.
#pragma once

#include <atomic>

#include "convert.h"
#include "scene.h"

namespace trelvik::py {

struct SceneState {
  scene::SceneBuilder builder;
  // 0 free, n > 0 readers, -1 one writer.
  std::atomic<int> borrow{0};
};

struct PyScene {
  PyObject_HEAD SceneState* state;
};

PyObject* make_scene_type(PyObject* module);
PyTypeObject* scene_type();
bool is_scene(PyObject* o);

// Shared borrow; ok() is false (with RuntimeError "Already mutably borrowed" set)
// when a writer holds the scene. Releases on destruction; may be destroyed
// without the interpreter lock.
class ReadBorrow {
 public:
  explicit ReadBorrow(PyObject* self);
  ~ReadBorrow();
  ReadBorrow(ReadBorrow&& other) noexcept;
  ReadBorrow(const ReadBorrow&) = delete;
  ReadBorrow& operator=(const ReadBorrow&) = delete;
  ReadBorrow& operator=(ReadBorrow&&) = delete;
  bool ok() const { return state_ != nullptr; }
  const scene::Scene& scene() const { return state_->builder.scene; }

 private:
  SceneState* state_ = nullptr;
};

// Exclusive borrow; ok() is false (with RuntimeError "Already borrowed" set) when
// anyone else holds the scene.
class WriteBorrow {
 public:
  explicit WriteBorrow(PyObject* self);
  ~WriteBorrow();
  WriteBorrow(const WriteBorrow&) = delete;
  WriteBorrow& operator=(const WriteBorrow&) = delete;
  bool ok() const { return state_ != nullptr; }
  scene::SceneBuilder& builder() { return state_->builder; }

 private:
  SceneState* state_ = nullptr;
};

// A `Scene` argument (e.g. the frames of an animation): a strong reference to
// the Python object, so the scene outlives the call even if the caller's list
// changes while the lock is released.
struct SceneArg {
  PyObject* obj = nullptr;
  SceneArg() = default;
  SceneArg(const SceneArg& o) : obj(o.obj) { Py_XINCREF(obj); }
  SceneArg(SceneArg&& o) noexcept : obj(o.obj) { o.obj = nullptr; }
  SceneArg& operator=(SceneArg o) noexcept {
    std::swap(obj, o.obj);
    return *this;
  }
  ~SceneArg() { Py_XDECREF(obj); }
};
bool convert(PyObject* o, SceneArg& out);

}  // namespace trelvik::py
