#pragma once
/// Argument errors of the Python methods in plain words.
///
/// pybind11 answers a call whose arguments do not fit a method (a misspelt keyword, one argument too
/// many or too few) with a dump of the C++ signature. `def_argument_errors` registers, after the
/// method itself, a second overload that takes any arguments: pybind11 reaches it only when the call
/// does not bind to the method, and it raises the TypeError that Python raises for its own functions,
/// naming the method, the offending argument and the parameters the method takes. The method's help
/// text and signature stay those of its first registration.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "corvane_object.hpp"

namespace zolvex::python {

/// The parameters of a method after `self`, in order: the first `required` have no default.
struct MethodParameters {
    std::vector<std::string> names;
    std::size_t required = 0;
    /// Appended to the message of an unexpected keyword (for instance where the setting lives instead).
    std::string keyword_hint;
};

void def_argument_errors(py::class_<Corvane>& cls, const char* method, MethodParameters parameters);

} // namespace zolvex::python
