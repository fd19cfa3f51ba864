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
// a transfer line that starts from betax and betay only writes just those two. Each value is written as
// Python's repr, the shortest text that reads back as the same double, so that the file starts the
// line from the very optics the lattice holds.
//
// Everything written is what the current worker computes with: its placements and element values
// (after a correction, a parse or an assignment they differ from the caller's element objects until
// save(), and the caller's Line may have been changed since the lattice was built) and its status
// record. They are written through a new Line and a new Status made from the worker, so that the
// caller's objects stay as they are.
#include <pybind11/pybind11.h>

#include <algorithm>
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

/// The five targets, in the order they are tried.
constexpr const char* FILETYPES[] = {"zolvex", "opa", "sad", "madx", "elegant"};

/// The writer of the package's lattice text (escaped literals, the constructor line).
py::module_ script_writer() {
    return py::module_::import("zolvex.core.writers.script");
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

/// The constructor line of the script: name=Class("name",stat,LINE,**tws0) and a line feed, with the
/// name as an escaped literal (and the variable `lattice` for a name that is no plain identifier).
py::str constructor_line(const Corvane& c) {
    return script_writer().attr("constructor_line")(c.name, c.class_name, c.pyline.attr("name"));
}

/// The text of a start value in the script: its repr, or a float call for an infinite value (the
/// script has no name `inf`).
py::object start_value_text(py::handle v) {
    const double x = v.cast<double>();
    if (std::isinf(x))
        return py::str(x > 0 ? "float(\"inf\")" : "float(\"-inf\")");
    return py::repr(py::float_(x));
}

/// The line the current worker computes with, as a new Line: its placements (element names and
/// reversed flags position by position, the "START" and "END" markers included) and, per element name,
/// an element object of the native kind holding the worker's values. It is built from the native line,
/// not from the Python line the lattice was made from, which can be changed afterwards (an element
/// inserted into `pyline` is no part of the lattice).
py::object current_line(Corvane& c) {
    CppCorvane& lat = c.current();
    py::module_ siblings = py::module_::import("zolvex.core._siblings");
    py::object make_element = siblings.attr("make_element");
    py::dict natives; // element name -> a native element object holding the worker's first copy
    py::list placements;
    py::list differing; // repr of each name whose occurrences differ
    for (std::uint64_t p = 0; p <= lat.length && p < lat.line_items.size(); ++p) {
        const LineItem* item = lat.line_items[p];
        if (item == nullptr || item->element == nullptr)
            throw std::runtime_error("position " + std::to_string(p) + " of the lattice holds no element");
        const CppElement& e = *item->element;
        py::str key(e.name);
        if (p == 0) {
            // The lattice's own start marker carries no parameters; it is written as the Marker a Line
            // starts with (whose only parameter, l = 0, changes nothing).
            natives[key] = state().marker_type(key).attr("cpp_elem");
        } else if (!natives.contains(key)) {
            py::object native = make_element(e.kind, key);
            if (lat.copy_element_by_name(py::cast<CppElement*>(native)) != 0)
                throw std::runtime_error("the lattice holds no element copy named " + e.name);
            natives[key] = native;
            // With expand set every occurrence has its own copy, which a variable may have moved alone;
            // one definition per name cannot hold them all.
            const auto found = lat.element_copies.find(e.name);
            if (found != lat.element_copies.end() && !found->second.empty()) {
                const CppElement& first = *found->second.front();
                if (std::any_of(found->second.begin(), found->second.end(), [&](const CppElement* x) {
                        return x->params != first.params || x->nslice != first.nslice;
                    }))
                    differing.append(py::repr(key));
            }
        }
        placements.append(py::make_tuple(natives[key], py::bool_(item->reversed)));
    }
    if (py::len(differing) > 0) {
        const std::string message =
            py::str("Corvane.export: the occurrences of {} hold different values (expand is set); the file "
                    "holds the values of the first occurrence of each")
                .format(py::str(", ").attr("join")(differing))
                .cast<std::string>();
        if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0)
            throw py::error_already_set();
    }
    return py::module_::import("zolvex.core.elements").attr("_line_of")(c.pyline.attr("name"), placements);
}

/// The status record the current worker computes with, as a new Status object (its options; the
/// derived fields are not written by any export).
py::object current_status(Corvane& c) {
    const StatRecord& record = c.current().stat;
    return state().status_type.attr("from_bytes")(
        py::bytes(reinterpret_cast<const char*>(&record), sizeof(StatRecord)));
}

/// Line.export of the current line: `append` writes after what this file wrote before.
void export_line(py::handle line, py::handle filename, py::handle filetype, bool append) {
    py::dict kwargs;
    if (append)
        kwargs["append"] = py::bool_(true);
    line.attr("export")(filename, filetype, **kwargs);
}

void check_str_or_none(const char* arg_name, py::handle obj) {
    if (!obj.is_none() && !PyUnicode_Check(obj.ptr()))
        raise_argument_type(arg_name, "str", obj);
}

bool is(py::handle filetype, const char* target) {
    return !filetype.is_none() && py::str(target).equal(filetype);
}

void export_zolvex(py::object self, Corvane& c, py::handle filename, py::handle filetype) {
    py::object line = current_line(c);
    write_file(filename, "w+", {py::str("lat=r\"\"\"\nfrom zolvex import*\n")});
    export_line(line, filename, filetype, true);
    write_file(filename, "a+",
               {py::str("\"\"\"\n"), py::str("from zolvex import*\n"), py::str("translate(lat)\n"),
                py::str("from zolvex.tools.translate import*\n")});
    current_status(c).attr("export")(filename, filetype);

    // 'betax': 10.0, 'alphax': -0.5
    std::vector<py::object> entries;
    for (auto& [col, v] : start_optics(c))
        entries.push_back(concat({py::str("'"), py::str(col), py::str("': "), start_value_text(v)}));
    const py::str tws0 = join(", ", entries);

    with_file(filename, "a+", [&](py::object& f) {
        f.attr("write")(concat({py::str("\ntws0={"), tws0, py::str("}\n")}));
        // Through the attribute, so that a subclass's own constructor line is written.
        f.attr("write")(self.attr("str")(filetype));
    });
}

void export_opa(Corvane& c, py::handle filename, py::handle filetype) {
    py::object line = current_line(c);
    const double energy = c.current().stat.energy;
    std::vector<py::object> entries;
    for (auto& [col, v] : start_optics(c))
        entries.push_back(concat({py::str(col), py::str("="), py::repr(py::float_(v.cast<double>()))}));
    write_file(filename, "w+",
               {concat({py::str("energy="), text(py::float_(energy * 1e-9)), py::str(";\r\n")}), // GeV
                concat({join("; ", entries), py::str(";\r\n")})});
    export_line(line, filename, filetype, true);
}

void export_sad(Corvane& c, py::handle filename, py::handle filetype) {
    py::object line = current_line(c);
    export_line(line, filename, filetype, false);
    // USE names the line as the file defines it (a name SAD cannot take, such as CELL, is renamed).
    const py::object used_name =
        py::module_::import("zolvex.core.writers").attr("written_line_name")(filetype, line);
    const StatRecord& record = c.current().stat;
    const double energy = record.energy;
    const bool period = record.period;
    c.current();
    py::object mass0 = c.get_field(py::str("mass0"), 0);
    write_file(filename, "a+",
               {py::str("CHARGE=1;\n"), concat({py::str("MASS="), text(mass0), py::str(";\n")}),
                // The total energy in eV is written as the momentum.
                concat({py::str("MOMENTUM="), text(py::float_(energy)), py::str(";\n")}),
                concat({py::str("FFS;\nUSE "), used_name, py::str(";\n"), py::str(period ? "CELL" : "INS"),
                        py::str(";\nCALC;\n")})});
}

/// MAD-X needs the beam before USE: the particle and its total energy (GeV) from the status record.
void export_madx(Corvane& c, py::handle filename, py::handle filetype) {
    export_line(current_line(c), filename, filetype, false);
    const StatRecord& record = c.current().stat;
    const char* particle = record.particle == 2 ? "PROTON" : "ELECTRON";
    write_file(filename, "a+",
               {concat({py::str("BEAM, PARTICLE="), py::str(particle), py::str(", ENERGY="),
                        text(py::float_(record.energy / 1e9)), py::str(";\n")})});
}

/// A filetype that names no target must not read as success: nothing is written and the error names
/// the five (the comparison is exact, so "MADX" is refused too).
[[noreturn]] void refuse_filetype(py::handle filetype) {
    std::vector<py::object> names;
    for (const char* t : FILETYPES)
        names.push_back(concat({py::str("\""), py::str(t), py::str("\"")}));
    throw py::value_error(py::str("Corvane.export: unknown filetype {!r}; the filetypes are {} (lower case)")
                              .format(filetype, join(", ", names))
                              .cast<std::string>());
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
    else if (is(filetype, "madx"))
        export_madx(c, filename, filetype);
    else if (is(filetype, "elegant"))
        export_line(current_line(c), filename, filetype, false);
    else
        refuse_filetype(filetype);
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
