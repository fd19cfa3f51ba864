// Start-up imports of the module: the type objects of numpy and of the sibling modules with their
// checks, the nineteen shared objects of the sibling modules, and `re`, `numpy` and `math`; plus the
// small conversion helpers that every source of the module shares.
#include <pybind11/pybind11.h>

#include <Python.h>

#include <climits>
#include <cstddef>
#include <string>

#include "corvane_object.hpp"
#include "siblings/native/command_parser.hpp"
#include "siblings/native/status_holder.hpp"

namespace zolvex::python {

namespace {

ModuleState* module_state = nullptr;

/// What the module relies on in an imported type's instances.
enum class Layout {
    /// Used through Python attributes only: any instance size serves.
    Any,
    /// The builtin `type`: the module's type is a heap type, so the running interpreter's type objects
    /// must be at least as large as the PyHeapTypeObject it was compiled against; larger warns.
    HeapType,
    /// Must derive from the sibling layer's native status record (the module copies its 256 bytes);
    /// the instance must be at least the native type's size; larger warns.
    StatusRecord,
    /// Must derive from the sibling layer's native command parser (the module binds it to a lattice);
    /// at least the native type's size; larger is accepted (the Python subclass adds its dict).
    CommandParser,
};

struct ImportedType {
    const char* module;
    const char* name;
    Layout layout;
};

/// The imported type objects, in import order.
const ImportedType IMPORTED_TYPES[] = {
    {"builtins", "type", Layout::HeapType},
    {"numpy", "dtype", Layout::Any},
    {"numpy", "flatiter", Layout::Any},
    {"numpy", "broadcast", Layout::Any},
    {"numpy", "ndarray", Layout::Any},
    {"numpy", "generic", Layout::Any},
    {"numpy", "number", Layout::Any},
    {"numpy", "integer", Layout::Any},
    {"numpy", "signedinteger", Layout::Any},
    {"numpy", "unsignedinteger", Layout::Any},
    {"numpy", "inexact", Layout::Any},
    {"numpy", "floating", Layout::Any},
    {"numpy", "complexfloating", Layout::Any},
    {"numpy", "flexible", Layout::Any},
    {"numpy", "character", Layout::Any},
    {"numpy", "ufunc", Layout::Any},
    {"zolvex.core.elements", "Line", Layout::Any},
    {"zolvex.core.elements", "Element", Layout::Any},
    {"zolvex.core.elements", "Marker", Layout::Any},
    {"zolvex.core.elements", "Drift", Layout::Any},
    {"zolvex.core.elements", "ExactDrift", Layout::Any},
    {"zolvex.core.elements", "Dipole", Layout::Any},
    {"zolvex.core.elements", "Quadrupole", Layout::Any},
    {"zolvex.core.elements", "Sextupole", Layout::Any},
    {"zolvex.core.elements", "Octupole", Layout::Any},
    {"zolvex.core.elements", "Tuning", Layout::Any},
    {"zolvex.core.elements", "Girder", Layout::Any},
    {"zolvex.core.elements", "RFCavity", Layout::Any},
    {"zolvex.core.elements", "Wiggler", Layout::Any},
    {"zolvex.core.parser.lexer", "Token", Layout::Any},
    {"zolvex.core.parser.lexer", "Lexer", Layout::Any},
    {"zolvex.core.parser.parser", "Parser", Layout::CommandParser},
    {"zolvex.core.utils", "Status", Layout::StatusRecord},
};

struct SharedEntry {
    const char* module;
    const char* name;
};

/// The shared objects, in import order (the order of SharedObject).
const SharedEntry SHARED_ENTRIES[SHARED_OBJECT_COUNT] = {
    {"zolvex.core.interface.constants", "KWD_INDEX"},
    {"zolvex.core.interface.constants", "INDEX_KWD"},
    {"zolvex.core.interface.constants", "TWS_INDEX"},
    {"zolvex.core.interface.constants", "INDEX_TWS"},
    {"zolvex.core.interface.constants", "LOC_INDEX"},
    {"zolvex.core.interface.constants", "INDEX_LOC"},
    {"zolvex.core.interface.constants", "GLB_INDEX"},
    {"zolvex.core.interface.constants", "INDEX_GLB"},
    {"zolvex.core.interface.constants", "ALL_INDEX"},
    {"zolvex.core.interface.constants", "ELEM_INDEX"},
    {"zolvex.core.interface.constants", "INDEX_ELEM"},
    {"zolvex.core.interface.constants", "POSITION_DEPEND_NAMES"},
    {"zolvex.core.interface.constants", "DEFAULT_ELEM_KARGS"},
    {"zolvex.core.parser.lexer", "token_enum"},
    {"zolvex.core.parser.lexer", "enum_token"},
    {"zolvex.core.parser.parser", "value2enum"},
    {"zolvex.core.utils", "STAT_INDEPEND_FIELDS"},
    {"zolvex.core.utils", "PARTICLES_MAP"},
    {"zolvex.core.utils", "DEFAULT_STATUS"},
};

/// tp_basicsize of a registered pybind11 type of the sibling layer.
template <class T> Py_ssize_t native_basicsize() {
    const py::handle t = py::type::of<T>();
    return reinterpret_cast<PyTypeObject*>(t.ptr())->tp_basicsize;
}

void warn(const std::string& msg) {
    if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 1) < 0)
        throw py::error_already_set();
}

py::object import_type(const ImportedType& entry) {
    py::object mod = py::module_::import(entry.module);
    py::object obj = mod.attr(entry.name);
    const std::string qual = std::string(entry.module) + "." + entry.name;
    if (!PyType_Check(obj.ptr()))
        throw py::type_error(qual + " is not a type object");
    auto* type = reinterpret_cast<PyTypeObject*>(obj.ptr());

    Py_ssize_t min_size = 0;
    bool warn_larger = false;
    switch (entry.layout) {
    case Layout::Any:
        return obj;
    case Layout::HeapType:
        min_size = static_cast<Py_ssize_t>(sizeof(PyHeapTypeObject));
        warn_larger = true;
        break;
    case Layout::StatusRecord:
        if (!PyType_IsSubtype(
                type, reinterpret_cast<PyTypeObject*>(py::type::of<zolvex::siblings::StatusHolder>().ptr())))
            throw py::type_error(qual + " does not derive from zolvex.core._siblings.StatusRecord");
        min_size = native_basicsize<zolvex::siblings::StatusHolder>();
        warn_larger = true;
        break;
    case Layout::CommandParser:
        if (!PyType_IsSubtype(
                type, reinterpret_cast<PyTypeObject*>(py::type::of<zolvex::siblings::CommandParser>().ptr())))
            throw py::type_error(qual + " does not derive from zolvex.core._siblings.CommandParser");
        min_size = native_basicsize<zolvex::siblings::CommandParser>();
        break;
    }
    const Py_ssize_t size = type->tp_basicsize;
    if (size < min_size)
        throw py::value_error(qual + " has instance size " + std::to_string(size) + ", expected at least " +
                              std::to_string(min_size) + "; it does not match the build of this module");
    if (size > min_size && warn_larger)
        warn(qual + " has instance size " + std::to_string(size) + ", expected " + std::to_string(min_size) +
             "; it may not match the build of this module");
    return obj;
}

} // namespace

ModuleState& state() {
    if (!module_state)
        throw std::logic_error("zolvex.core.corvane is not initialised");
    return *module_state;
}

py::object shared(SharedObject which) {
    ModuleState& s = state();
    return s.shared_module[which].attr(s.shared_name[which]);
}

py::str element_type_name(int kind) {
    py::object names = shared(INDEX_ELEM_OBJ);
    py::object name = names.attr("get")(py::int_(kind));
    if (PyUnicode_Check(name.ptr()))
        return name;
    return py::str("kind {}").format(kind);
}

void import_siblings(py::module_& m) {
    auto st = std::make_unique<ModuleState>();
    st->builtins = py::module_::import("builtins");
    m.attr("__builtins__") = st->builtins;

    for (const ImportedType& entry : IMPORTED_TYPES) {
        py::object type = import_type(entry);
        const std::string name = entry.name;
        if (std::string(entry.module) == "zolvex.core.elements") {
            if (name == "Line")
                st->line_type = type;
            else if (name == "Element")
                st->element_type = type;
            else if (name == "Marker")
                st->marker_type = type;
        } else if (name == "Lexer") {
            // The lexer's one operation the module calls: tokenize, taken from the type itself so that
            // an override in an instance or subclass is not used.
            py::object op = py::reinterpret_steal<py::object>(PyObject_GetAttrString(type.ptr(), "tokenize"));
            if (!op || !PyCallable_Check(op.ptr())) {
                PyErr_Clear();
                throw std::runtime_error("zolvex.core.parser.lexer.Lexer publishes no tokenize operation");
            }
            st->lexer_type = type;
        } else if (name == "Parser") {
            st->parser_type = type;
        } else if (name == "Status") {
            st->status_type = type;
        }
    }

    for (int i = 0; i < SHARED_OBJECT_COUNT; ++i) {
        const SharedEntry& entry = SHARED_ENTRIES[i];
        py::object mod = py::module_::import(entry.module);
        if (!py::hasattr(mod, entry.name))
            throw py::import_error(std::string(entry.module) + " does not export the object " + entry.name);
        st->shared_module[i] = mod;
        st->shared_name[i] = py::str(entry.name);
    }

    st->re = py::module_::import("re");
    m.attr("re") = st->re;
    st->np = py::module_::import("numpy");
    m.attr("np") = st->np;
    st->math = py::module_::import("math");
    m.attr("math") = st->math;
    // Kept for the life of the process (see ModuleState).
    module_state = st.release();
}

// ---------------------------------------------------------------------------------------------------
// Helpers

std::string type_name(py::handle obj) {
    return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

void raise_argument_type(const char* arg_name, const char* expected, py::handle got) {
    raise_format(PyExc_TypeError, "Argument '{}' has incorrect type (expected {}, got {})", arg_name,
                 expected, py::type::handle_of(got).attr("__name__"));
}

namespace {
long long to_long_long(py::handle obj, long long lo, long long hi) {
    PyObject* index = PyNumber_Index(obj.ptr());
    if (!index)
        throw py::error_already_set();
    py::object number = py::reinterpret_steal<py::object>(index);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred())
        throw py::error_already_set();
    if (overflow || v < lo || v > hi) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        throw py::error_already_set();
    }
    return v;
}
} // namespace

int to_int32(py::handle obj) {
    return static_cast<int>(to_long_long(obj, INT_MIN, INT_MAX));
}

std::int64_t to_int64(py::handle obj) {
    return static_cast<std::int64_t>(to_long_long(obj, LLONG_MIN, LLONG_MAX));
}

StatRecord& status_record(py::handle status) {
    if (!py::isinstance<zolvex::siblings::StatusHolder>(status))
        raise_format(PyExc_TypeError, "Expected a zolvex.core.utils.Status object, got {}",
                     py::type::handle_of(status).attr("__name__"));
    return py::cast<zolvex::siblings::StatusHolder&>(status).record;
}

} // namespace zolvex::python
