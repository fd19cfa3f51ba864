// The one translation of native exceptions into Python exceptions for every function of this module.
#include <pybind11/pybind11.h>

#include <exception>
#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "base/interrupt.hpp"
#include "corvane_object.hpp"
#include "native_call.hpp"

namespace zolvex::python {

namespace {

void set(PyObject* type, const char* msg) {
    PyErr_SetString(type, msg);
}

/// Catch clauses from the most derived class to the least derived: ios_base::failure derives from
/// system_error (a runtime_error); overflow, range and underflow errors are runtime errors;
/// invalid_argument, domain_error, out_of_range and length_error are logic errors.
void translate(std::exception_ptr p) {
    if (!p)
        return;
    // A Python error already pending wins over the native exception that followed it.
    if (PyErr_Occurred())
        return;
    try {
        std::rethrow_exception(p);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::cast_error& e) {
        set(PyExc_TypeError, e.what());
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const Interrupted&) {
        // A stop asked for by a signal handler: that handler's exception (KeyboardInterrupt).
        restore_interrupt_error();
    } catch (const std::bad_alloc& e) {
        set(PyExc_MemoryError, e.what());
    } catch (const std::ios_base::failure& e) {
        set(PyExc_OSError, e.what());
    } catch (const std::overflow_error& e) {
        set(PyExc_OverflowError, e.what());
    } catch (const std::range_error& e) {
        set(PyExc_ArithmeticError, e.what());
    } catch (const std::underflow_error& e) {
        set(PyExc_ArithmeticError, e.what());
    } catch (const std::invalid_argument& e) {
        set(PyExc_ValueError, e.what());
    } catch (const std::domain_error& e) {
        set(PyExc_ValueError, e.what());
    } catch (const std::out_of_range& e) {
        set(PyExc_IndexError, e.what());
    } catch (const std::bad_cast& e) {
        set(PyExc_TypeError, e.what());
    } catch (const std::bad_typeid& e) {
        set(PyExc_TypeError, e.what());
    } catch (const std::exception& e) {
        // length_error, the other logic and runtime errors, and every other standard exception.
        set(PyExc_RuntimeError, e.what());
    } catch (...) {
        set(PyExc_RuntimeError, "Unknown exception");
    }
}

} // namespace

void register_exception_translator() {
    py::register_local_exception_translator(translate);
}

void report_unraisable(PyObject* context) noexcept {
    const PyGILState_STATE gil = PyGILState_Ensure();
    // The exception being handled becomes the Python exception of the module's table.
    translate(std::current_exception());
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    PyErr_WriteUnraisable(context);
    PyGILState_Release(gil);
}

void report_unraisable(const char* operation) noexcept {
    const PyGILState_STATE gil = PyGILState_Ensure();
    PyObject* context = PyUnicode_FromString((std::string(CORVANE_QUALNAME) + "." + operation).c_str());
    report_unraisable(context);
    Py_XDECREF(context);
    PyGILState_Release(gil);
}

} // namespace zolvex::python
