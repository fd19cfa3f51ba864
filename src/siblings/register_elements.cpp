// The native element of the sibling layer. Every Python `Element` holds one `CppElement` (by
// std::unique_ptr); the lattice module casts it to `CppElement*` to copy it into a lattice and to save
// the lattice's copy back into it. The class is registered globally so that such a cast works from
// another extension module.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <limits>
#include <memory>

#include "register_siblings.hpp"
#include "siblings/native/carried_element.hpp"
#include "siblings/valid_text.hpp"
#include "vocabulary/field_names.hpp"

namespace py = pybind11;

namespace zolvex::siblings {

namespace {

// Binds the native element to Python as CppElement, with read-only properties, parameter access by
// KWD index, copying, and the module attributes ELEMENT_KINDS and MAX_NSLICE. Every method that
// takes a key first calls check_key, which refuses any index outside 0 ... KWD_COUNT-1 with
// ValueError before a table or map is touched. set_param keeps two members in step: params holds
// the values, and param_keys holds the order in which keys were first set. params() reads both to
// build its dictionary. make_element and copy turn a null result into ValueError.
void check_key(int key) {
    if (key < 0 || key >= KWD_COUNT)
        throw py::value_error("element parameter index " + std::to_string(key) +
                              " is outside the KWD table (0 ... " + std::to_string(KWD_COUNT - 1) + ")");
}

/// Inserts or replaces a parameter; "nslice" also sets the slice count (a whole number from 1 to
/// MAX_NSLICE) and drops slice matrices built for the old count.
void set_param(CppElement& e, int key, double value) {
    // The key is checked first, so the KWD_NAMES.at lookup below never throws.
    check_key(key);
    const std::string& name = KWD_NAMES.at(key);
    // NaN and infinities are refused before anything is written, so a refused value leaves the
    // element as it was.
    if (!std::isfinite(value))
        throw py::value_error("parameter '" + name + "' of element '" + e.name + "' must be finite, not " +
                              std::to_string(value));
    if (key == NSLICE) {
        // The floor test refuses fractions: 2.5 floors to 2, and 2 != 2.5. The bounds then refuse
        // 0 and anything above MAX_NSLICE.
        if (value != std::floor(value) || value < 1.0 || value > static_cast<double>(MAX_NSLICE))
            throw py::value_error("nslice of element '" + e.name + "' must be a whole number from 1 to " +
                                  std::to_string(MAX_NSLICE) + ", not " + std::to_string(value));
        // The value is a whole number in 1 ... MAX_NSLICE at this point, so the conversion is
        // exact.
        const auto n = static_cast<std::uint64_t>(value);
        // Setting the same count again keeps the slice matrices; only a different count drops
        // them.
        if (n != e.nslice)
            e.slice_matrices.reset();
        e.nslice = n;
    }
    // nslice is stored in params as well, so param(NSLICE) and params() report it like any other
    // key.
    e.params[key] = value;
    // Setting a key again keeps its first place: with param_keys [3, 7], setting 3 leaves [3, 7].
    bool listed = false;
    for (int k : e.param_keys)
        listed = listed || k == key;
    if (!listed)
        e.param_keys.push_back(key);
}

} // namespace

void register_elements(py::module_& m) {
    py::class_<CppElement, std::unique_ptr<CppElement>>(
        m, "CppElement",
        "Native element: kind code, slice count, name, parameters (by KWD index) and 6x6 matrix.\n\n"
        "Created with make_element(kind, name); parameters are set with set_param.")
        .def_property_readonly(
            "kind", [](const CppElement& e) { return e.kind; }, "Element kind code.")
        .def_property_readonly(
            "name", [](const CppElement& e) { return e.name; }, "Element name.")
        .def_property_readonly(
            "nslice", [](const CppElement& e) { return e.nslice; }, "Slice count (>= 1).")
        .def_property_readonly(
            "param_keys", [](const CppElement& e) { return e.param_keys; },
            "KWD indices of the parameters the element carries, in display order.")
        .def_property_readonly(
            "positions", [](const CppElement& e) { return e.positions; },
            "Line positions of this native copy (filled by a lattice for its own copies).")
        .def_property_readonly(
            "R", [](const CppElement& e) { return std::vector<double>(e.R, e.R + 36); },
            "The 6x6 transfer matrix, row-major, as 36 floats.")
        .def(
            "param",
            [](const CppElement& e, int key) {
                check_key(key);
                // A valid key the element does not carry gives 0.0, so has_param is the only way
                // to tell it from a stored zero.
                return e.param(key);
            },
            py::arg("key"), "Value of parameter `key` (a KWD index); 0.0 when the element does not carry it.")
        .def(
            "has_param",
            [](const CppElement& e, int key) {
                check_key(key);
                return e.params.count(key) != 0;
            },
            py::arg("key"), "True when the element carries parameter `key`.")
        .def("set_param", &set_param, py::arg("key"), py::arg("value"),
             "Insert or replace parameter `key` (a KWD index); a new key is appended to param_keys.")
        .def(
            "params",
            [](const CppElement& e) {
                py::dict d;
                // Listed keys come first, in param_keys order. Keys present in params but missing
                // from param_keys follow in map order, and contains() stops a key from appearing
                // twice.
                for (int k : e.param_keys)
                    if (e.params.count(k))
                        d[py::int_(k)] = e.params.at(k);
                for (const auto [k, v] : e.params)
                    if (!d.contains(py::int_(k)))
                        d[py::int_(k)] = v;
                return d;
            },
            "Dictionary KWD index -> value, in param_keys order.")
        .def(
            "copy",
            [](const CppElement& e) {
                auto c = copy_element(e);
                // copy_element returns null for a kind it cannot copy; this becomes ValueError
                // instead of None.
                if (!c)
                    throw py::value_error("element '" + e.name + "' has no copyable kind");
                return c;
            },
            "An independent copy of the same kind.")
        .def("__repr__", [](const CppElement& e) {
            return "<CppElement '" + e.name + "' kind " + std::to_string(e.kind) + ", " +
                   std::to_string(e.params.size()) + " parameters>";
        });

    m.def(
        "make_element",
        [](int kind, const py::str& name) {
            // text_utf8 refuses a name that has no UTF-8 form before any element is built.
            auto e = make_element(kind, text_utf8(name, "the element name"));
            if (!e)
                throw py::value_error("no element kind has the code " + std::to_string(kind));
            return e;
        },
        py::arg("kind"), py::arg("name"), "A new native element of kind code `kind` without parameters.");

    // ELEMENT_KINDS maps each kind name to the code that make_element takes.
    py::dict kinds;
    for (const auto& [name, code] : element_type_codes())
        kinds[py::str(name)] = code;
    m.attr("ELEMENT_KINDS") = kinds;
    m.attr("MAX_NSLICE") = MAX_NSLICE;
}

} // namespace zolvex::siblings
