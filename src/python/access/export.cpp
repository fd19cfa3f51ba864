// Export of the lattice as a text file for one of five targets, and the constructor line of the
// package's own script format.
//
// The element definitions of every target come from the sibling Line (Line.export) and the options
// block of the script from the sibling Status (Status.export); this file writes the framing around
// them: the script's header, imports and start optics, the energy and start-optics lines of OPA, and
// the beam and command lines of SAD. Files are opened with Python's open in text mode (default
// encoding and line ends) and closed at the end of every block, also when a write fails.
//
// Start optics are those at the exit of position 0 (the "START" marker) of the current worker. A
// column is written only when its magnitude exceeds 1e-10: zero, 1e-10 itself and NaN are left out, so
// a transfer line that starts from betax and betay only writes just those two.
#include <pybind11/pybind11.h>

#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "../module/corvane_object.hpp"
#include "output_methods.hpp"

namespace zolvex::python {

namespace {

/// The start-optics columns of the script and OPA files, in writing order.
constexpr const char* START_OPTICS_COLUMNS[] = {"betax", "betay", "alphax", "alphay", "etax", "etapx"};
/// Start values of at most this magnitude are not written.
constexpr double START_OPTICS_THRESHOLD = 1e-10;

/// Python's format(value, spec).
py::str format(py::handle value, const char* spec) {
    return state().builtins.attr("format")(value, spec);
}

/// Python's str of `obj`.
py::str text(py::handle obj) {
    return py::str(obj);
}

/// The concatenation of Python texts (user text makes no round trip through UTF-8).
py::str concat(std::initializer_list<py::object> parts) {
    py::list items;
    for (const py::object& p : parts)
        items.append(p);
    return py::str("").attr("join")(items);
}

py::str join(const char* sep, const std::vector<py::object>& parts) {
    py::list items;
    for (const py::object& p : parts)
        items.append(p);
    return py::str(sep).attr("join")(items);
}

/// Opens `filename` with `mode`, hands the file object to `body` and closes it, also when `body` fails
/// (what was written before the failure stays in the file).
template <class Body> void with_file(py::handle filename, const char* mode, Body&& body) {
    py::object f = state().builtins.attr("open")(filename, mode);
    try {
        body(f);
    } catch (...) {
        try {
            f.attr("close")();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable(py::str(std::string(CORVANE_QUALNAME) + ".export"));
        }
        throw;
    }
    f.attr("close")();
}

/// Writes `texts`, one write call each, to `filename` opened with `mode`.
void write_file(py::handle filename, const char* mode, std::initializer_list<py::object> texts) {
    with_file(filename, mode, [&](py::object& f) {
        for (const py::object& t : texts)
            f.attr("write")(t);
    });
}

/// (name, value) of every start-optics column above the threshold, in column order.
std::vector<std::pair<const char*, py::object>> start_optics(Corvane& c) {
    c.current();
    std::vector<std::pair<const char*, py::object>> out;
    for (const char* col : START_OPTICS_COLUMNS) {
        py::object v = c.get_field(py::str(col), 0);
        if (v.is_none())
            continue;
        if (std::abs(v.cast<double>()) > START_OPTICS_THRESHOLD)
            out.emplace_back(col, v);
    }
    return out;
}

py::str line_name(const Corvane& c) {
    return text(c.pyline.attr("name"));
}

/// The constructor line of the script: name=Class("name",stat,LINE,**tws0) and a line feed.
py::str constructor_line(const Corvane& c) {
    const py::str name = text(c.name);
    return concat({name, py::str("="), text(c.class_name), py::str("(\""), name, py::str("\",stat,"),
                   line_name(c), py::str(",**tws0)\n")});
}

void check_str_or_none(const char* arg_name, py::handle obj) {
    if (!obj.is_none() && !PyUnicode_Check(obj.ptr()))
        raise_argument_type(arg_name, "str", obj);
}

bool is(py::handle filetype, const char* target) {
    return !filetype.is_none() && py::str(target).equal(filetype);
}

void export_zolvex(py::object self, Corvane& c, py::handle filename, py::handle filetype) {
    write_file(filename, "w+", {py::str("lat=r\"\"\"\nfrom zolvex import*\n")});
    c.pyline.attr("export")(filename, filetype);
    write_file(filename, "a+",
               {py::str("\"\"\"\n"), py::str("from zolvex import*\n"), py::str("translate(lat)\n"),
                py::str("from zolvex.tools.translate import*\n")});
    c.stat.attr("export")(filename, filetype);

    // 'betax': 1.000000e+01 -- a negative value follows the colon without a space.
    std::vector<py::object> entries;
    for (auto& [col, v] : start_optics(c))
        entries.push_back(concat({py::str("'"), py::str(col), py::str("':"), format(v, "13.6e")}));
    const py::str tws0 = join(", ", entries);

    with_file(filename, "a+", [&](py::object& f) {
        f.attr("write")(concat({py::str("\ntws0={"), tws0, py::str("}\n")}));
        // Through the attribute, so that a subclass's own constructor line is written.
        f.attr("write")(self.attr("str")(filetype));
    });
}

void export_opa(Corvane& c, py::handle filename, py::handle filetype) {
    const double energy = status_record(c.stat).energy;
    std::vector<py::object> entries;
    for (auto& [col, v] : start_optics(c))
        entries.push_back(concat({py::str(col), py::str("="), format(v, "13.6e")}));
    write_file(filename, "w+",
               {concat({py::str("energy="), text(py::float_(energy * 1e-9)), py::str(";\r\n")}), // GeV
                concat({join("; ", entries), py::str(";\r\n")})});
    c.pyline.attr("export")(filename, filetype);
}

void export_sad(Corvane& c, py::handle filename, py::handle filetype) {
    c.pyline.attr("export")(filename, filetype);
    const StatRecord& record = status_record(c.stat);
    const double energy = record.energy;
    const bool period = record.period;
    c.current();
    py::object mass0 = c.get_field(py::str("mass0"), 0);
    write_file(filename, "a+",
               {py::str("CHARGE=1;\n"), concat({py::str("MASS="), text(mass0), py::str(";\n")}),
                // The total energy in eV is written as the momentum.
                concat({py::str("MOMENTUM="), text(py::float_(energy)), py::str(";\n")}),
                concat({py::str("FFS;\nUSE "), line_name(c), py::str(";\n"), py::str(period ? "CELL" : "INS"),
                        py::str(";\nCALC;\n")})});
}

void export_lattice(py::object self, py::object filename, py::object filetype) {
    Corvane& c = corvane_of(self);
    check_str_or_none("filename", filename);
    check_str_or_none("filetype", filetype);
    if (is(filetype, "zolvex"))
        export_zolvex(self, c, filename, filetype);
    else if (is(filetype, "opa"))
        export_opa(c, filename, filetype);
    else if (is(filetype, "sad"))
        export_sad(c, filename, filetype);
    else if (is(filetype, "madx") || is(filetype, "elegant"))
        c.pyline.attr("export")(filename, filetype);
}

py::object script_text(py::object self, py::object filetype) {
    Corvane& c = corvane_of(self);
    check_str_or_none("filetype", filetype);
    if (is(filetype, "zolvex"))
        return constructor_line(c);
    return py::none();
}

const char* const EXPORT_DOC =
    "export(self, /, filename, filetype=\"zolvex\")\n--\n\n"
    "export the lattice to the form of other simulation programs ( some detail of the transformation may "
    "be not correct)\n"
    "filename:  names of file to store the output lattice\n"
    "filetype:  \"zolvex\" (a Python script that rebuilds the lattice), \"elegant\", \"opa\", \"sad\" or "
    "\"madx\"\n\n"
    "The script holds the lattice text (read by translate), the status options as `stat`, the start\n"
    "optics as `tws0` and the constructor line (see str). Any other filetype writes nothing.";

const char* const STR_DOC =
    "str(self, /, filetype=\"zolvex\")\n--\n\n"
    "The constructor line of the script format, name=Class(\"name\",stat,LINE,**tws0) with a line feed,\n"
    "when filetype is \"zolvex\"; None for any other filetype.";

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
