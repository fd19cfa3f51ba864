// Export of the lattice and the constructor line of its script. The files are written by the Python
// writers (zolvex.core.writers: the targets, their framing and their element forms); this file checks
// the argument types and hands them what only the native lattice knows: the current worker's
// placements, element values, status record, rest energy and start optics, as plain data.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "../module/corvane_object.hpp"
#include "../module/native_call.hpp"
#include "output_methods.hpp"
#include "siblings/valid_text.hpp"

namespace zolvex::python {

namespace {

py::module_ writers() {
    return py::module_::import("zolvex.core.writers");
}

void check_str_or_none(const char* arg_name, py::handle obj) {
    if (!obj.is_none() && !PyUnicode_Check(obj.ptr()))
        raise_argument_type(arg_name, "str", obj);
}

/// The values of an element copy: ((KWD index, value), ...) in display order.
py::tuple element_values(const CppElement& e) {
    py::tuple values(e.param_keys.size());
    for (std::size_t i = 0; i < e.param_keys.size(); ++i)
        values[i] = py::make_tuple(e.param_keys[i], e.param(e.param_keys[i]));
    return values;
}

/// What the writers read from the current worker (zolvex.core.writers.common.LatticeData): its
/// placements position by position, the "START" and "END" markers included; per element name, the
/// kind and the values of the worker's first copy (every name but the start marker's, which carries no
/// parameters); the names whose copies differ; the status record; the result "mass0"; the optics row
/// at the exit of position 0. It comes from the native line, not from the Python line the lattice was
/// made from, which can be changed afterwards (an element inserted into `pyline` is no part of it).
/// Also the location fields of position 0, where the start survey values lie.
py::object lattice_data(Corvane& c) {
    CppCorvane& lat = c.current();
    py::list placements;
    py::dict elements;
    py::list differing;
    std::string start_name;
    for (std::uint64_t p = 0; p <= lat.length && p < lat.line_items.size(); ++p) {
        const LineItem* item = lat.line_items[p];
        if (item == nullptr || item->element == nullptr)
            throw std::runtime_error("position " + std::to_string(p) + " of the lattice holds no element");
        const CppElement& e = *item->element;
        py::str key(e.name);
        placements.append(py::make_tuple(key, py::bool_(item->reversed)));
        if (p == 0) {
            start_name = e.name;
            continue;
        }
        if (e.name == start_name || elements.contains(key))
            continue;
        const auto found = lat.element_copies.find(e.name);
        if (found == lat.element_copies.end() || found->second.empty())
            throw std::runtime_error("the lattice holds no element copy named " + e.name);
        const CppElement& first = *found->second.front();
        elements[key] = py::make_tuple(first.kind, element_values(first));
        // With expand set every occurrence has its own copy, which a variable may have moved alone.
        if (std::any_of(found->second.begin(), found->second.end(), [&](const CppElement* x) {
                return x->params != first.params || x->nslice != first.nslice;
            }))
            differing.append(key);
    }
    py::list start, start_location;
    const LineItem& start_item = *lat.line_items.at(0);
    for (int k = 0; k < start_item.tws.cols; ++k)
        start.append(start_item.tws(-1, k));
    for (int k = 0; k < LOC_COUNT; ++k)
        start_location.append(start_item.loc[k]);
    const py::bytes status(reinterpret_cast<const char*>(&lat.stat), sizeof(StatRecord));
    return py::module_::import("zolvex.core.writers.common")
        .attr("LatticeData")(py::arg("placements") = placements, py::arg("elements") = elements,
                             py::arg("differing") = differing, py::arg("status") = status,
                             py::arg("mass0") = c.get_field(py::str("mass0"), 0),
                             py::arg("start") = py::tuple(start),
                             py::arg("start_location") = py::tuple(start_location));
}

void export_lattice(py::object self, py::object filename, py::object filetype) {
    Corvane& c = corvane_of(self);
    check_str_or_none("filename", filename);
    check_str_or_none("filetype", filetype);
    zolvex::siblings::check_text(filename, "export: the file name", true);
    zolvex::siblings::check_text(filetype, "export: the filetype");
    py::object data;
    {
        // The worker is read as one lattice: not while another thread's call (correctchrom, a
        // calculation) changes its values.
        ObjectLock lock(c);
        data = lattice_data(c);
    }
    writers().attr("export_lattice")(self, filename, filetype, data);
}

py::object script_text(py::object self, py::object filetype) {
    Corvane& c = corvane_of(self);
    check_str_or_none("filetype", filetype);
    zolvex::siblings::check_text(filetype, "str: the filetype");
    return writers().attr("constructor_text")(filetype, c.name, c.class_name, c.pyline);
}

const char* const EXPORT_DOC =
    "export(self, /, filename, filetype=\"zolvex\")\n--\n\n"
    "export the lattice to the form of other simulation programs ( some detail of the transformation may "
    "be not correct)\n"
    "filename:  names of file to store the output lattice\n"
    "filetype:  \"zolvex\" (a Python script that rebuilds the lattice), \"elegant\", \"opa\", \"sad\" or "
    "\"madx\"\n\n"
    "Every target holds the lattice as it is now: the current worker's element values (also after\n"
    "correctchrom, parse or assignment without save(); the Line's element objects are not changed).\n"
    "The script holds the lattice text (read by translate), the status options as `stat`, the start\n"
    "optics as `tws0` and the constructor line (see str). The MAD-X file ends with a BEAM statement\n"
    "(particle and energy of the status record). Element types a target cannot represent are written\n"
    "as a drift or marker and named in a UserWarning; so are names a target cannot take as they are,\n"
    "with the name the file gives them. Any other filetype raises ValueError and writes nothing.";

const char* const STR_DOC =
    "str(self, /, filetype=\"zolvex\")\n--\n\n"
    "The constructor line of the script format, name=Class(\"name\",stat,LINE,**tws0) with a line feed,\n"
    "when filetype is \"zolvex\"; None for any other filetype. The name is written as an escaped string\n"
    "literal; a name that is not a plain identifier is bound to the variable `lattice` instead.";

} // namespace

void register_export(py::class_<Corvane>& cls) {
    cls.def("export", &export_lattice, py::arg("filename"), py::arg("filetype") = "zolvex", EXPORT_DOC);
    cls.def("str", &script_text, py::arg("filetype") = "zolvex", STR_DOC);
}

void register_output_methods(py::class_<Corvane>& cls) {
    register_display(cls);
    register_export(cls);
    register_assignment(cls);
}

} // namespace zolvex::python
