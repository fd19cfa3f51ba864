#pragma once
/// Registration of the writing and output side of Corvane: item assignment, the display command and
/// the export and script text methods. `register_output_methods` (declared in corvane_object.hpp) calls
/// the three in this order.
#include <pybind11/pybind11.h>

#include "../module/corvane_object.hpp"

namespace zolvex::python {

/// `__setitem__`: lattice[arg] = value.
void register_assignment(py::class_<Corvane>& cls);
/// `display(token, detail=False)`.
void register_display(py::class_<Corvane>& cls);
/// `export(filename, filetype="zolvex")` and `str(filetype="zolvex")`.
void register_export(py::class_<Corvane>& cls);

} // namespace zolvex::python
