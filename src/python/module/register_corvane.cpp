// The Python type Corvane: instance layout, collector support, destruction, read-only attributes,
// construction, and the refused operations (subscript deletion, pickling, copying).
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <thread>

#include "corvane_object.hpp"
#include "siblings/native/command_parser.hpp"

namespace zolvex::python {

void Corvane::unbind_parsers(const CppCorvane* lat) noexcept {
    for (py::object& ref : bound_parsers) {
        try {
            py::handle target = PyWeakref_GetObject(ref.ptr());
            if (!target || target.is_none() || !py::isinstance<zolvex::siblings::CommandParser>(target))
                continue;
            auto& p = py::cast<zolvex::siblings::CommandParser&>(target);
            if (lat == nullptr || p.lattice() == lat)
                p.unbind();
        } catch (...) {
            PyErr_Clear();
        }
    }
}

void Corvane::link_status() {
    unlink_status();
    auto& holder = py::cast<zolvex::siblings::StatusHolder&>(stat);
    holder.add_listener(&status_link);
    linked_status = &holder;
}

void Corvane::unlink_status() noexcept {
    if (linked_status)
        linked_status->remove_listener(&status_link);
    linked_status = nullptr;
}

namespace {

/// Lattices of more positions than this are freed on a thread of their own.
constexpr std::uint64_t BACKGROUND_RELEASE_POSITIONS = 100000;

/// Deletes the workers. Freeing a line of a million placed elements takes a third of a second (two
/// blocks per position, all over the memory): such lattices go to a detached thread, so that `del`,
/// and above all Ctrl-C during the construction of one, return at once. Nothing else refers to them.
void release_workers(std::vector<std::unique_ptr<CppCorvane>>& pool) noexcept {
    std::vector<std::unique_ptr<CppCorvane>> large;
    for (auto& lat : pool) {
        if (lat && lat->length > BACKGROUND_RELEASE_POSITIONS)
            large.push_back(std::move(lat));
        lat.reset();
    }
    pool.clear();
    if (large.empty())
        return;
    try {
        std::thread([doomed = std::move(large)]() mutable { doomed.clear(); }).detach();
    } catch (...) {
        // No thread to be had: the function object that held them has freed them here.
    }
}

} // namespace

Corvane::~Corvane() {
    // The Status outlives this object when someone else holds it: it must not call back into it.
    unlink_status();
    // Parsers first: any parser still alive forgets its lattice before the lattice is deleted.
    unbind_parsers(nullptr);
    cpp = nullptr;
    release_workers(pool);
}

Corvane& corvane_of(py::handle self) {
    if (!py::isinstance<Corvane>(self))
        raise_format(PyExc_TypeError, "descriptor requires a '{}' object but received a '{}'",
                     CORVANE_QUALNAME, py::type::handle_of(self).attr("__name__"));
    // An instance made by Corvane.__new__ alone has no C++ object behind it.
    if (!py::detail::is_holder_constructed(self.ptr()))
        throw std::runtime_error(std::string(Py_TYPE(self.ptr())->tp_name) +
                                 " object is not initialised: build it with Corvane(name, Status, line)");
    return py::cast<Corvane&>(self);
}

std::string Corvane::name_utf8() const {
    return name.attr("encode")("utf-8").cast<std::string>();
}

std::int64_t Corvane::npositions() const {
    return length.is_none() ? 0 : to_int64(length);
}

CppCorvane& Corvane::current() const {
    if (!cpp)
        throw std::runtime_error("this Corvane holds no lattice");
    return *cpp;
}

py::list Corvane::line_elems() const {
    py::object elems = pyline.attr("elems");
    if (!PyList_Check(elems.ptr()))
        raise_format(PyExc_TypeError, "Line.elems must be a list, not {}",
                     py::type::handle_of(elems).attr("__name__"));
    return py::reinterpret_borrow<py::list>(elems);
}

namespace {

// ------------------------------------------------------------------ collector support

int corvane_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!py::detail::is_holder_constructed(self))
        return 0;
    auto& c = py::cast<Corvane&>(py::handle(self));
    Py_VISIT(c.parser_pool.ptr());
    Py_VISIT(c.length.ptr());
    Py_VISIT(c.pyline.ptr());
    Py_VISIT(c.stat.ptr());
    Py_VISIT(c.elems_index.ptr());
    Py_VISIT(c.parser.ptr());
    Py_VISIT(c.cache_parser.ptr());
    return 0;
}

/// Drops the seven object attributes; the workers stay until destruction.
int corvane_clear(PyObject* self) {
    if (!py::detail::is_holder_constructed(self))
        return 0;
    auto& c = py::cast<Corvane&>(py::handle(self));
    c.unlink_status();
    // Swap first, release after: a destructor run by a release sees the attribute already None.
    py::object old[7] = {std::move(c.parser_pool), std::move(c.length),      std::move(c.pyline),
                         std::move(c.stat),        std::move(c.elems_index), std::move(c.parser),
                         std::move(c.cache_parser)};
    c.parser_pool = py::none();
    c.length = py::none();
    c.pyline = py::none();
    c.stat = py::none();
    c.elems_index = py::none();
    c.parser = py::none();
    c.cache_parser = py::none();
    for (py::object& o : old)
        o = py::object();
    return 0;
}

const char* const CLASS_DOC =
    "Corvane(name, Status, arg, **kargs)\n"
    "--\n\n"
    "A lattice: the sibling Line it was built from, the Status that carries its options and a pool of\n"
    "native worker lattices, each bound to its own command parser.\n\n"
    "Parameters\n----------\n"
    "name : str\n    Lattice name.\n"
    "Status : zolvex.core.utils.Status\n    Options and beam parameters; the lattice copies its record and\n"
    "    writes back what it derives (traces, slice counts).\n"
    "arg : zolvex.core.elements.Line\n    The line; it gains the markers \"START\" and \"END\" in place.\n"
    "**kargs\n    Start optics (any optics column name, e.g. betax=12.5) and start survey values\n"
    "    (Gx, Gy, Gz, thetax, thetay, thetaz).\n\n"
    "Notes\n-----\n"
    "Every method (indexing and assignment included) holds a lock of the object while it works on the\n"
    "native lattices, so calls from several Python threads run one after the other, each on one\n"
    "consistent lattice; the long native loops release the interpreter lock meanwhile. Ctrl-C stops\n"
    "them within about 0.1 s with KeyboardInterrupt and leaves the whole-line results and on-momentum\n"
    "optics as they were before the call.\n";

} // namespace

py::class_<Corvane> register_corvane_type(py::module_& m) {
    py::class_<Corvane> cls(m, "Corvane", CLASS_DOC, py::custom_type_setup([](PyHeapTypeObject* heap_type) {
                                auto* type = &heap_type->ht_type;
                                type->tp_flags |= Py_TPFLAGS_HAVE_GC;
                                type->tp_traverse = corvane_traverse;
                                type->tp_clear = corvane_clear;
                            }));
    // No weak-reference slot: PyType_Ready inherited the one of pybind11's base object; the instances
    // of Corvane itself refuse weak references (a Python subclass may add its own slot).
    reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_weaklistoffset = 0;

    cls.def(
        "__init__",
        [](py::detail::value_and_holder& v_h, py::object name, py::object status, py::object arg,
           py::kwargs kargs) {
            auto obj = std::make_unique<Corvane>();
            obj->construct(py::handle(reinterpret_cast<PyObject*>(v_h.inst)), name, status, arg, kargs);
            v_h.value_ptr() = obj.release();
        },
        py::detail::is_new_style_constructor(), py::arg("name"), py::arg("Status"), py::arg("arg"),
        "__init__(self, /, name, Status, arg, **kargs)\n--\n\n"
        "Build the lattice from the Line `arg` and the Status `Status` (see the class help).");
    // pybind11 ignores __init__ on an instance that is built already, so that `lattice.__init__(...)`
    // would seem to rebuild the lattice and change nothing. A Python __init__ in front of the native
    // one refuses it.
    {
        py::dict scope;
        scope["__builtins__"] = py::module_::import("builtins");
        py::exec(R"(
def make_init(native_init, is_built):
    def __init__(self, /, name, Status, arg, **kargs):
        if is_built(self):
            raise RuntimeError(f"{type(self).__name__}.__init__ was called on a lattice that is built "
                               "already; it would not be rebuilt: build a new Corvane instead")
        native_init(self, name, Status, arg, **kargs)
    return __init__
)",
                 scope);
        py::object native_init = cls.attr("__init__");
        py::cpp_function is_built([](py::handle self) {
            return py::isinstance<Corvane>(self) && py::detail::is_holder_constructed(self.ptr());
        });
        py::object init = scope["make_init"](native_init, is_built);
        init.attr("__doc__") =
            py::str("Build the lattice from the Line `arg` and the Status `Status` (see the class "
                    "help); refused on a lattice that is built already.");
        init.attr("__module__") = py::str("zolvex.core.corvane");
        init.attr("__qualname__") = py::str("Corvane.__init__");
        cls.attr("__init__") = init;
    }

    auto ro = [&](const char* attr, auto getter, const char* doc) {
        cls.def_property_readonly(
            attr, [getter](py::object self) { return getter(corvane_of(self)); }, doc);
    };
    ro("nkernel", [](const Corvane& c) { return c.nkernel; }, "Number of workers in use.");
    ro(
        "current_worker", [](const Corvane& c) { return c.current_worker; },
        "The index last given to set_worker, or -1.");
    ro(
        "initial_worker", [](const Corvane& c) { return c.initial_worker; },
        "Bookkeeping index of set_worker, -1 when unset.");
    ro("parser_pool", [](const Corvane& c) { return c.parser_pool; }, "One parser per worker.");
    ro(
        "length", [](const Corvane& c) { return c.length; },
        "Number of positions of the line, the markers START and END included.");
    ro("pyline", [](const Corvane& c) { return c.pyline; }, "The Line the lattice was built from.");
    ro("stat", [](const Corvane& c) { return c.stat; }, "The Status object of the lattice.");
    ro(
        "elems_index", [](const Corvane& c) { return c.elems_index; },
        "Element name -> list of its positions in the line.");
    ro("parser", [](const Corvane& c) { return c.parser; }, "The parser of the current worker.");
    ro("cache_parser", [](const Corvane& c) { return c.cache_parser; }, "Always None.");

    cls.def(
        "__delitem__",
        [](py::object self, py::object) {
            raise_format(PyExc_NotImplementedError, "Subscript deletion not supported by {}",
                         py::str(Py_TYPE(self.ptr())->tp_name));
        },
        "__delitem__(self, key, /)\n--\n\nRefused: a lattice has no deletable items.");
    return cls;
}

void register_refusals(py::class_<Corvane>& cls) {
    cls.def(
        "__reduce__",
        [](py::object self) {
            raise_format(PyExc_TypeError, "{} objects cannot be pickled or copied: they own native lattices",
                         py::str(Py_TYPE(self.ptr())->tp_name));
        },
        "__reduce__(self, /)\n--\n\nRefused: a lattice cannot be pickled or copied.");
    // pybind11 runs a bound "__setstate__" as a constructor and ignores it on a built instance, so the
    // refusal is a plain Python function.
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    py::exec(R"(
def __setstate__(self, state):
    """Refused: a lattice cannot be unpickled."""
    raise TypeError(f"{type(self).__module__}.{type(self).__qualname__} objects cannot be pickled or "
                    "copied: they own native lattices")
)",
             scope);
    py::object setstate = scope["__setstate__"];
    setstate.attr("__module__") = py::str("zolvex.core.corvane");
    setstate.attr("__qualname__") = py::str("Corvane.__setstate__");
    cls.attr("__setstate__") = setstate;
}

} // namespace zolvex::python
