/*
 * Publishes four field-name tables as Python tuple attributes of the module, each name at its
 * table index, so Python code can look a name up by position.
 */
#include <pybind11/pybind11.h>

#include "register_siblings.hpp"
#include "vocabulary/field_names.hpp"

namespace py = pybind11;

namespace zolvex::siblings {

namespace {
py::tuple as_tuple(const FieldTable& table) {
    py::tuple names(table.size());
    // Each name goes to the slot of its own index, not in iteration order, so the indices are
    // expected to fill 0 ... size-1.
    for (const auto& [index, name] : table) names[static_cast<std::size_t>(index)] = py::str(name);
    return names;
}
} // namespace

void register_tables(py::module_& m) {
    m.attr("KWD_NAMES") = as_tuple(KWD_NAMES);
    m.attr("TWS_NAMES") = as_tuple(TWS_NAMES);
    m.attr("LOC_NAMES") = as_tuple(LOC_NAMES);
    m.attr("GLB_NAMES") = as_tuple(GLB_NAMES);
}

} // namespace zolvex::siblings
