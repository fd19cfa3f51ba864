#pragma once
/// The two halves of a pair subscript lattice[sel, qty], shared by the reading side (lattice[sel, qty])
/// and the writing side (lattice[sel, qty] = value) of the indexing language, so that both accept the
/// same selectors and refuse the others with the same messages.
#include <pybind11/pybind11.h>

#include "../module/corvane_object.hpp"

namespace zolvex::python {

/// The positions named by the position selector `sel` of a pair subscript, as Python ints in
/// 0 ... length-1: an int (negative counts from the end), a slice over the positions, an element name
/// or a regular expression matched in full against the element names, or a list of ints (order and
/// repeats kept) or of names (positions merged in ascending order). Raises the selector's ValueError,
/// IndexError, TypeError or KeyError otherwise.
py::list resolve_positions(const Corvane& c, py::handle sel);

/// The quantity names of the quantity selector `qty` of a pair subscript: one name or a list of
/// distinct names, each an element parameter, optics column or location field
/// (`POSITION_DEPEND_NAMES`). Raises the selector's ValueError or TypeError otherwise.
py::list resolve_quantities(py::handle qty);

/// Refuses a subscript with text that has no UTF-8 form (a str key, or a str in the pair or in one
/// of its lists) with the ValueError of every door that takes text, before any name is looked up.
void check_subscript_text(py::handle key);

} // namespace zolvex::python
