// The read-only value classes Rect, AxesLayout and Layout. They cannot be created
// from Python; the layout binding builds them from these plain records, and every
// attribute read hands out a fresh copy.
#pragma once

#include <vector>

#include "core.h"

namespace trelvik::py {

struct RectValue {
  double x = 0, y = 0, w = 0, h = 0;
};

struct AxesLayoutValue {
  RectValue cell, plot, title, xlabel, ylabel, x_tick, y_tick, cbar;
};

struct LayoutValue {
  std::vector<AxesLayoutValue> axes;
  RectValue suptitle, legend;
};

// Called by the module's execution step, in this order; each returns a new
// reference to the type and remembers it for the constructors below.
PyObject* make_rect_type(PyObject* module);
PyObject* make_axes_layout_type(PyObject* module);
PyObject* make_layout_type(PyObject* module);

PyObject* new_rect(const RectValue& r);
PyObject* new_axes_layout(const AxesLayoutValue& a);
PyObject* new_layout(const LayoutValue& l);
PyObject* new_layout(LayoutValue&& l);

}  // namespace trelvik::py
