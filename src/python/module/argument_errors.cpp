// The TypeError of a call whose arguments do not bind to a method (see argument_errors.hpp).
#include "argument_errors.hpp"

#include <algorithm>

namespace zolvex::python {

namespace {

// Joins the parameter names with commas, e.g. names {"filename", "filetype"} give "it takes
// filename, filetype"; this is the tail of most messages.
std::string takes(const MethodParameters& p) {
    if (p.names.empty())
        return "it takes no arguments";
    std::string text = "it takes ";
    for (std::size_t i = 0; i < p.names.size(); ++i)
        text += (i ? ", " : "") + p.names[i];
    return text;
}

// The TypeError is set as Python's error indicator before the throw, so pybind11 passes that
// exception itself to Python.
[[noreturn]] void raise_type_error(const std::string& msg) {
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw py::error_already_set();
}

/// The first mismatch between the call and the parameters, in the order Python reports them: too many
/// positional arguments, an unknown keyword, a keyword repeating a positional argument, a missing
/// required argument.
[[noreturn]] void raise_mismatch(const std::string& method, const MethodParameters& p, const py::args& args,
                                 const py::kwargs& kwargs) {
    const std::string call = method + "()";
    const std::size_t given = args.size();
    const std::size_t most = p.names.size();
    // For example, with required 1, two names and three arguments given, the message reads "takes
    // from 1 to 2 positional arguments but 3 were given".
    if (given > most) {
        if (most == 0)
            raise_type_error(call + " takes no arguments (" + std::to_string(given) + " given)");
        const std::string expected =
            p.required == most ? std::to_string(most) + " positional argument" + (most == 1 ? "" : "s")
                               : "from " + std::to_string(p.required) + " to " + std::to_string(most) +
                                     " positional arguments";
        raise_type_error(call + " takes " + expected + " but " + std::to_string(given) +
                         (given == 1 ? " was" : " were") + " given; " + takes(p));
    }
    for (auto item : kwargs) {
        const std::string key = py::str(item.first);
        const auto found = std::find(p.names.begin(), p.names.end(), key);
        if (found == p.names.end())
            raise_type_error(call + " got an unexpected keyword argument '" + key + "'; " + takes(p) +
                             p.keyword_hint);
        // A keyword whose parameter index is below the number of positional arguments names a
        // parameter that was already filled by position.
        if (static_cast<std::size_t>(found - p.names.begin()) < given)
            raise_type_error(call + " got multiple values for argument '" + key + "'");
    }
    // Only parameters after the positional ones can be missing, and a required one is still
    // satisfied when it is passed by keyword.
    for (std::size_t i = given; i < p.required; ++i)
        if (!kwargs.contains(py::str(p.names[i])))
            raise_type_error(call + " missing required argument '" + p.names[i] + "'; " + takes(p));
    // Reached when none of the checks above matched, for instance when every argument fits by name
    // and count but one has the wrong type.
    raise_type_error(call + ": the arguments do not fit; " + takes(p));
}

} // namespace

void def_argument_errors(py::class_<Corvane>& cls, const char* method, MethodParameters parameters) {
    // The declared py::object return type only completes the signature, because raise_mismatch
    // never returns.
    cls.def(method, [name = std::string(method), parameters](py::object, py::args args,
                                                              py::kwargs kwargs) -> py::object {
        raise_mismatch(name, parameters, args, kwargs);
    });
}

} // namespace zolvex::python
