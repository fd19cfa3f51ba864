#pragma once
// One registration function per area of the sibling module.
#include <pybind11/pybind11.h>

namespace zolvex::siblings {

/// KWD_NAMES, TWS_NAMES, LOC_NAMES, GLB_NAMES as tuples of names in index order.
void register_tables(pybind11::module_& m);

/// CppElement (the native element every Python Element holds), make_element, ELEMENT_KINDS.
void register_elements(pybind11::module_& m);

/// StatusRecord (one StatRecord with item access by field name), STAT_FIELDS, STAT_DERIVED_FIELDS,
/// STAT_DEFAULTS, PARTICLES.
void register_status(pybind11::module_& m);

/// check_text, the test of the Python doors that take text (the native doors use valid_text.hpp).
void register_text(pybind11::module_& m);

/// Token, tokenize, TOKEN_KINDS, KEYWORDS and CommandParser, with the translation of the parser's errors
/// to SyntaxError / ValueError / NameError.
void register_parser(pybind11::module_& m);

} // namespace zolvex::siblings
