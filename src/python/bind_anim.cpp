// scenes_to_gif and scenes_to_apng. Every scene of the list is borrowed for
// reading, in list order, before the interpreter lock is released, and stays
// borrowed until the bytes object exists, so no frame can change mid-render. A
// scene being written at that moment fails the call with the Scene API's own
// RuntimeError; borrows already taken are released by their destructors.
#include <span>

#include "convert.h"
#include "raster.h"
#include "scene_object.h"

namespace trelvik::py {
namespace {

// Read borrows of all scenes; false (with the RuntimeError set) at the first
// scene someone is writing.
bool borrow_all(const std::vector<SceneArg>& scenes, std::vector<ReadBorrow>& borrows,
                std::vector<const scene::Scene*>& frames) {
  borrows.reserve(scenes.size());
  frames.reserve(scenes.size());
  for (const SceneArg& s : scenes) {
    borrows.emplace_back(s.obj);
    if (!borrows.back().ok()) return false;
    frames.push_back(&borrows.back().scene());
  }
  return true;
}

PyObject* empty_list_error() {
  PyErr_SetString(PyExc_ValueError, "animation needs at least one frame");
  return nullptr;
}

PyObject* to_bytes(const std::vector<std::uint8_t>& data) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                   static_cast<Py_ssize_t>(data.size()));
}

PyObject* scenes_to_gif(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("scenes_to_gif", {"scenes", "scale", "delay_cs", "infinite"}, 3);
    std::vector<SceneArg> scenes;
    double scale = 1.0;
    std::uint16_t delay_cs = 0;
    bool infinite = true;
    if (!parse_args(sig, args, nargs, kw, scenes, scale, delay_cs, infinite)) return nullptr;
    if (scenes.empty()) return empty_list_error();
    std::vector<ReadBorrow> borrows;
    std::vector<const scene::Scene*> frames;
    if (!borrow_all(scenes, borrows, frames)) return nullptr;
    auto gif = without_gil([&] {
      return raster::scenes_to_gif(std::span<const scene::Scene* const>(frames), scale, delay_cs,
                                   infinite);
    });
    if (!gif) return raise_error(gif.error());
    return to_bytes(*gif);
  });
}

PyObject* scenes_to_apng(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("scenes_to_apng",
                               {"scenes", "dpi", "delay_num", "delay_den", "infinite"}, 4);
    std::vector<SceneArg> scenes;
    double dpi = 72.0;
    std::uint16_t delay_num = 0, delay_den = 0;
    bool infinite = true;
    if (!parse_args(sig, args, nargs, kw, scenes, dpi, delay_num, delay_den, infinite))
      return nullptr;
    if (scenes.empty()) return empty_list_error();
    std::vector<ReadBorrow> borrows;
    std::vector<const scene::Scene*> frames;
    if (!borrow_all(scenes, borrows, frames)) return nullptr;
    auto apng = without_gil([&] {
      return raster::scenes_to_apng(std::span<const scene::Scene* const>(frames), dpi, delay_num,
                                    delay_den, infinite);
    });
    if (!apng) return raise_error(apng.error());
    return to_bytes(*apng);
  });
}

const RegisterFunction reg_scenes_to_gif(
    fast_def("scenes_to_gif", scenes_to_gif,
             "scenes_to_gif(scenes, scale, delay_cs, infinite=True)\n--\n\n"
             "Encode a sequence of equally-sized [`Scene`]s as an animated GIF. `scale` =\n"
             "dpi/72 (device pixels per point); `delay_cs` = per-frame delay in\n"
             "centiseconds; `infinite` loops forever vs. plays once."));

const RegisterFunction reg_scenes_to_apng(
    fast_def("scenes_to_apng", scenes_to_apng,
             "scenes_to_apng(scenes, dpi, delay_num, delay_den, infinite=True)\n--\n\n"
             "Encode a sequence of equally-sized [`Scene`]s as an animated PNG (full\n"
             "color, no palette quantization). `delay_num`/`delay_den` give the per-frame\n"
             "delay in seconds; `infinite` loops forever vs. plays once."));

}  // namespace
}  // namespace trelvik::py
