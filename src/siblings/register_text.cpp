// The test of text for the Python doors of the package (element and line names, lattice texts, file
// names and types): the one that the native doors apply, so that every door refuses a str without a
// UTF-8 form with the same ValueError.
#include <pybind11/pybind11.h>

#include <string>

#include "register_siblings.hpp"
#include "siblings/valid_text.hpp"

namespace py = pybind11;

namespace zolvex::siblings {

void register_text(py::module_& m) {
    m.def(
        "check_text",
        [](py::handle text, const py::str& what, bool file_name) {
            check_text(text, std::string(what), file_name);
        },
        py::arg("text"), py::arg("what"), py::arg("file_name") = false,
        "Raise ValueError \"{what} '...' is not valid text: ...\" when the str `text` holds a lone\n"
        "surrogate (which has no UTF-8 form); anything else passes. With `file_name`, U+DC80 ... U+DCFF\n"
        "pass: they are the bytes of a file name that is not UTF-8, as os.fsdecode gives them.");
}

} // namespace zolvex::siblings
