// The subscript of Corvane: lattice[key] (mapping subscript, and sequence item access with an int, so
// that iterating over a lattice yields its elements and stops at the IndexError of position `length`).
#include <pybind11/pybind11.h>

#include <cmath>

#include "../module/corvane_object.hpp"
#include "../module/native_call.hpp"
#include "pair_selectors.hpp"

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

/// One line that says what the object holds: its name, the number of positions, periodic or not, the
/// beam, and the state of the last calculation (the tunes, or the traces of an unstable ring).
py::str corvane_repr(py::handle self) {
    const py::object type_name = py::type::handle_of(self).attr("__name__");
    if (!py::isinstance<Corvane>(self) || !py::detail::is_holder_constructed(self.ptr()))
        return py::str("<{} (not initialised)>").format(type_name);
    Corvane& c = py::cast<Corvane&>(self);
    ObjectLock lock(c);
    if (!c.cpp)
        return py::str("<{} {!r}: holds no lattice>").format(type_name, c.name);
    const CppCorvane& lat = *c.cpp;
    const StatRecord& st = lat.stat;
    const bool giga = std::abs(st.energy) >= 1e9;
    py::str beam = py::str("{:g} {}V {}").format(st.energy * (giga ? 1e-9 : 1e-6), giga ? "Ge" : "Me",
                                                   st.particle == 2 ? "protons" : "electrons");
    py::str state;
    if (st.period && (std::abs(st.Trx) > 2.0 || std::abs(st.Try) > 2.0))
        state = py::str("unstable (one-turn traces {:.4g}, {:.4g}: no periodic optics)").format(st.Trx, st.Try);
    else if (lat.start_optics_invalid())
        state = py::str("no optics (start betax {:.4g}, betay {:.4g}: not both above 0)")
                    .format(lat.line_items[0]->tws(0, BETAX), lat.line_items[0]->tws(0, BETAY));
    else
        state = py::str("calculated (Qx {:.6f}, Qy {:.6f})").format(lat.glb[QX], lat.glb[QY]);
    return py::str("<{} {!r}: {} positions, {}, {}, {}>")
        .format(type_name, c.name, c.npositions(), st.period ? "periodic" : "transfer line", beam, state);
}

} // namespace

void register_access_methods(py::class_<Corvane>& cls) {
    cls.def("__repr__", &corvane_repr,
            "__repr__(self, /)\n--\n\n"
            "The lattice's name, positions, beam and the state of its last calculation.");
    // Iteration yields lattice[0], lattice[1], ... until the IndexError of position `length`: the
    // iterator Python makes for any object with an int subscript, made explicit so that type checkers
    // see that a lattice is iterable.
    cls.def(
        "__iter__",
        [](py::object self) {
            PyObject* it = PySeqIter_New(self.ptr());
            if (!it)
                throw py::error_already_set();
            return py::reinterpret_steal<py::object>(it);
        },
        "__iter__(self, /)\n--\n\nIterate over the element objects of the line, in line order.");
    cls.def(
        "__getitem__", [](py::object self, py::object key) {
            Corvane& c = corvane_of(self);
            check_subscript_text(key);
            ObjectLock lock(c);
            return c.getitem(key);
        },
        GETITEM_DOC);
}

} // namespace zolvex::python
