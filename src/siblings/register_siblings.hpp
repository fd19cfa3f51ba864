#pragma once
// One registration function per area of the sibling module.
#include <pybind11/pybind11.h>

namespace zolvex::siblings {

/// KWD_NAMES, TWS_NAMES, LOC_NAMES, GLB_NAMES as tuples of names in index order.
void register_tables(pybind11::module_& m);

} // namespace zolvex::siblings
