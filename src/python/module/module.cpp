// The extension module zolvex.core.corvane: start-up from the import to a usable `Corvane` type.
//
// pybind11's multi-phase initialisation gives the create step (a second import in the same
// interpreter returns the module already executed) and runs the body below as the exec step, once.
#include <pybind11/pybind11.h>

#include <Python.h>

#include <atomic>
#include <string>

#include "corvane_object.hpp"
#include "native_call.hpp"

namespace py = pybind11;

namespace {

/// Identifier of the interpreter the module was first loaded into (-1 before the first load).
std::atomic<std::int64_t> main_interpreter_id{-1};

/// One interpreter per process: the native lattices and the module-wide state belong to the first
/// interpreter that imports the module.
void check_interpreter() {
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1)
        throw py::error_already_set();
    std::int64_t expected = -1;
    if (!main_interpreter_id.compare_exchange_strong(expected, current) && expected != current)
        throw py::import_error(
            "Interpreter change detected - this module can only be loaded into one interpreter per process.");
}

/// A warning (not an error) when the running Python is not the minor version the module was built for.
void check_python_version() {
    py::object info = py::module_::import("sys").attr("version_info");
    const int major = info.attr("major").cast<int>();
    const int minor = info.attr("minor").cast<int>();
    if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
        const std::string msg = "compile time Python version " + std::to_string(PY_MAJOR_VERSION) + "." +
                                std::to_string(PY_MINOR_VERSION) +
                                " of module 'zolvex.core.corvane' does not match runtime version " +
                                std::to_string(major) + "." + std::to_string(minor);
        if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 1) < 0)
            throw py::error_already_set();
    }
}

} // namespace

namespace {

void exec_corvane(py::module_& m) {
    check_interpreter();
    check_python_version();

    // Help texts carry their own first line "name(self, /, arg=default, ...)\n--\n\n", from which
    // Python's introspection reads the names and defaults of every method.
    py::options options;
    options.disable_function_signatures();

    // The sibling types and shared objects first: a failed check leaves no type registered, so the
    // import can be tried again.
    zolvex::python::import_siblings(m);
    zolvex::python::register_exception_translator();
    zolvex::python::install_interrupt_hook();

    // The type with its slots and attributes, then the Python methods in the order of the type's
    // method table.
    auto cls = zolvex::python::register_corvane_type(m);
    zolvex::python::register_pool_methods(cls);
    zolvex::python::register_evaluation_methods(cls);
    zolvex::python::register_analysis_methods(cls);
    zolvex::python::register_tracking_methods(cls);
    zolvex::python::register_output_methods(cls);
    zolvex::python::register_optics_sampling(cls);
    zolvex::python::register_aperture_boundary(cls);
    zolvex::python::register_refusals(cls);
    zolvex::python::register_access_methods(cls);
}

/// The exec step: the body above once per interpreter (the create step returns the executed module
/// on a second import). A failure keeps its own exception type, gains the traceback entry
/// "init zolvex.core.corvane" and fails the import.
int corvane_exec(PyObject* pm) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(pm);
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            exec_corvane(m);
            py::detail::cache_completed_module(m);
        }
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
    }
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_ImportError, "init zolvex.core.corvane");
    _PyTraceback_Add("init zolvex.core.corvane", __FILE__, __LINE__);
    return -1;
}

} // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_corvane() {
    PYBIND11_CHECK_PYTHON_VERSION
    try {
        py::detail::ensure_internals();
        static py::detail::slots_array slots = py::detail::init_slots(&corvane_exec);
        static PyModuleDef def{PyModuleDef_HEAD_INIT, "corvane", nullptr, 0,      nullptr,
                               slots.data(),          nullptr,   nullptr, nullptr};
        return PyModuleDef_Init(&def);
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}
