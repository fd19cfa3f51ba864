// The subscript of Corvane: lattice[key] (mapping subscript, and sequence item access with an int, so
// that iterating over a lattice yields its elements and stops at the IndexError of position `length`).
#include <pybind11/pybind11.h>

#include "../module/corvane_object.hpp"
#include "../module/native_call.hpp"

namespace zolvex::python {

namespace {

const char* const GETITEM_DOC =
    "__getitem__(self, key, /)\n--\n\n"
    "Read the lattice through the indexing language.\n\n"
    "    lattice[3], lattice[-1], lattice[1:4], lattice[[1, 2]]   element objects by position\n"
    "    lattice[\"QF\"], lattice[\"Q.*\"]                            by name / regex (full match)\n"
    "    lattice[\"emitx\"], lattice[[\"Qx\", \"Qy\"]]                whole-line results\n"
    "    lattice[\"VAR\"], [\"CONSTRAINT\"], [\"OPTIMIZE\"], [\"ID\"]   command tables' current values\n"
    "    lattice[\"STAT\"], [\"KWD\"], [\"TWS\"], [\"LOC\"], [\"GLB\"]    status record, name dictionaries\n"
    "    lattice[sel, qty]                                         quantities over positions\n\n"
    "In a pair, `sel` is an int, a slice, a name or regex, or a list of ints or of names, and `qty` is\n"
    "an element parameter, optics column or location field name or a list of them. One position and\n"
    "one quantity give a float (None when the element does not carry it); otherwise the result is\n"
    "(positions, values) with values a float64 array (NaN where a quantity is absent): shape (n, nk)\n"
    "for several positions and quantities, else one dimension.";

} // namespace

void register_access_methods(py::class_<Corvane>& cls) {
    cls.def(
        "__getitem__", [](py::object self, py::object key) {
            Corvane& c = corvane_of(self);
            ObjectLock lock(c);
            return c.getitem(key);
        },
        GETITEM_DOC);
}

} // namespace zolvex::python
