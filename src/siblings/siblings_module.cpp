// The native part of the sibling layer: the field tables for the constants module, the native element,
// the status record holder, the test of text, the command lexer's tokens and the command parser.
#include <pybind11/pybind11.h>

#include "register_siblings.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_siblings, m) {
    m.doc() = "Native objects of the zolvex sibling layer";
    zolvex::siblings::register_tables(m);
    zolvex::siblings::register_elements(m);
    zolvex::siblings::register_status(m);
    zolvex::siblings::register_text(m);
    zolvex::siblings::register_parser(m);
}
