// Scene.to_pdf. Arguments are converted and a read borrow taken with the
// interpreter lock held; the document is built and serialized without the lock
// (the borrow keeps the scene unchanged), and the bytes object made afterwards.
#include "convert.h"
#include "pdf.h"
#include "scene_object.h"

namespace trelvik::py {
namespace {

PyObject* to_pdf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static const Signature sig("to_pdf", {"tagged", "title", "alt", "dpi"}, 0);
    pdf::PdfOptions options;
    if (!parse_args(sig, args, nargs, kw, options.tagged, options.title, options.alt, options.dpi))
      return nullptr;
    ReadBorrow borrow(self);
    if (!borrow.ok()) return nullptr;
    const scene::Scene& scene = borrow.scene();
    auto doc = without_gil([&] { return pdf::scene_to_pdf(scene, options); });
    if (!doc) return raise_error(doc.error());
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(doc->data()),
                                     static_cast<Py_ssize_t>(doc->size()));
  });
}

const RegisterSceneMethod reg_to_pdf(
    fast_def("to_pdf", to_pdf,
             "to_pdf($self, tagged=False, title=None, alt=None, dpi=...)\n--\n\n"
             "Render to PDF bytes (real, embedded/subsetted, editable text). When\n"
             "`tagged` is set, emit a tagged/accessible PDF whose content is one\n"
             "`Figure` structure element carrying `alt` text, plus document metadata."));

}  // namespace
}  // namespace trelvik::py
