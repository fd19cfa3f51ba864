// The native part of the sibling layer: the field tables for the constants module (and, as the layer
// grows, the native element, status, lexer and parser types).
#include <pybind11/pybind11.h>

#include "register_siblings.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_siblings, m) {
    m.doc() = "Native objects of the zolvex sibling layer";
    zolvex::siblings::register_tables(m);
}
