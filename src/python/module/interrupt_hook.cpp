// The native core's poll hook for Python: runs the interpreter's pending signal handlers on the thread
// that started a long computation and keeps the exception a handler raised (KeyboardInterrupt for
// Ctrl-C) until the interrupted call returns to Python.
#include <Python.h>

#include "base/interrupt.hpp"
#include "native_call.hpp"

namespace zolvex::python {

namespace {

/// The exception of the last signal handler that asked for a stop; read and written with the
/// interpreter lock held.
PyObject* kept_type = nullptr;
PyObject* kept_value = nullptr;
PyObject* kept_traceback = nullptr;

bool poll_python_signals() noexcept {
    const PyGILState_STATE gil = PyGILState_Ensure();
    const bool stop = PyErr_CheckSignals() != 0;
    if (stop) {
        Py_XDECREF(kept_type);
        Py_XDECREF(kept_value);
        Py_XDECREF(kept_traceback);
        PyErr_Fetch(&kept_type, &kept_value, &kept_traceback);
    }
    PyGILState_Release(gil);
    return stop;
}

} // namespace

void install_interrupt_hook() {
    interrupt::install_poll_hook(&poll_python_signals);
}

void restore_interrupt_error() {
    if (kept_type != nullptr) {
        PyErr_Restore(kept_type, kept_value, kept_traceback);
        kept_type = kept_value = kept_traceback = nullptr;
    } else {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
}

} // namespace zolvex::python
