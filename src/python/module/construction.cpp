// Construction of a lattice from a sibling Line and Status: the line gains its "START" and "END"
// markers, the first worker is created from the status record, the positions of every element name
// are recorded, the start optics and survey values are applied, and the first parser is bound to the
// calculated worker. Also the internal operations start_cppcorvane and _parse.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstring>
#include <string>

#include "base/stat_fields.hpp"
#include "corvane_object.hpp"
#include "native_call.hpp"
#include "siblings/native/command_lexer.hpp"
#include "siblings/native/command_parser.hpp"
#include "siblings/native/status_holder.hpp"
#include "siblings/valid_text.hpp"

namespace zolvex::python {

namespace {

/// The start survey values accepted as keywords, tested in this order after the optics columns.
const char* const GEOMETRY_KEYS[] = {"Gx", "Gy", "Gz", "thetax", "thetay", "thetaz"};

/// Runs the pending signal handlers on every 1024th element of a loop over the line: the loops of a
/// line of a million elements take seconds with the interpreter lock held, and Ctrl-C must end them.
void check_signals_every_1024(std::size_t i) {
    if ((i & 1023u) == 0 && PyErr_CheckSignals() != 0)
        throw py::error_already_set();
}

/// `obj` must be an Element (or of a subclass): the TypeError of a typed conversion otherwise.
void check_element(py::handle obj) {
    const py::object& element_type = state().element_type;
    const int is = PyObject_IsInstance(obj.ptr(), element_type.ptr());
    if (is < 0)
        throw py::error_already_set();
    if (!is)
        raise_format(PyExc_TypeError, "Cannot convert {} to {}", py::str(Py_TYPE(obj.ptr())->tp_name),
                     element_type.attr("__name__"));
}

/// The native element of an Element object.
CppElement* native_element(py::handle elem) {
    py::object cpp_elem = elem.attr("cpp_elem");
    if (!py::isinstance<CppElement>(cpp_elem))
        raise_format(PyExc_TypeError, "The native element of {!r} is a {}, not a CppElement", elem,
                     py::type::handle_of(cpp_elem).attr("__name__"));
    return py::cast<CppElement*>(cpp_elem);
}

/// A dictionary value used as an index into a native table of `count` entries.
int table_index(py::handle value, int count, const char* table) {
    const int k = to_int32(value);
    if (k < 0 || k >= count)
        throw py::index_error(std::string("index ") + std::to_string(k) + " of the " + table +
                              " table is outside 0 ... " + std::to_string(count - 1));
    return k;
}

double to_double(py::handle value) {
    const double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred())
        throw py::error_already_set();
    return v;
}

/// A start value given as a keyword: a finite number. A transfer line without positive beta
/// functions at the start is built all the same, with a warning: it has no optics (see
/// warn_if_no_optics), while its survey, matrices and tracking stand.
double start_value(py::handle key, py::handle value) {
    const double v = to_double(value);
    if (!std::isfinite(v))
        raise_format(PyExc_ValueError, "The start value {} = {} is not finite", key, py::float_(v));
    return v;
}

/// A bending magnet with an angle and no length bends the orbit through an infinite curvature (the
/// optics become NaN): refused before the element reaches a lattice.
void check_bend(const CppElement& e, py::handle line_name) {
    if (kind_traits(e.kind).bends() && e.param(L) == 0.0 && e.param(ANGLE) != 0.0) {
        const std::string_view type_name = kind_python_name(e.kind);
        raise_format(PyExc_ValueError,
                     "{} {!r} of line {!r} has the angle {} and length 0: a bend needs a length (or "
                     "angle 0)",
                     py::str(type_name.data(), type_name.size()), py::str(e.name), line_name,
                     py::float_(e.param(ANGLE)));
    }
}

/// True when a token list holds a statement that defines something (a variable, constraint,
/// objective or knob); a list of expressions only defines nothing.
bool defines_something(py::handle tokens) {
    for (py::handle token : tokens) {
        const int kind = py::cast<int>(token.attr("kind"));
        if (kind == zolvex::siblings::TOK_VAR || kind == zolvex::siblings::TOK_CONSTRAINT ||
            kind == zolvex::siblings::TOK_OPTIMIZE || kind == zolvex::siblings::TOK_CHROM)
            return true;
    }
    return false;
}

/// True when `a` and `b` hold the same options: every byte but the fields a lattice derives and the
/// revolution frequency.
bool same_options(const StatRecord& a, const StatRecord& b) {
    StatRecord merged = a;
    copy_options(merged, b);
    return std::memcmp(&merged, &a, sizeof(StatRecord)) == 0;
}

/// Removes `tokens` from the end of `history` when it is the last entry.
void drop_last(py::handle history, py::handle tokens) {
    py::object last = py::reinterpret_steal<py::object>(PySequence_GetItem(history.ptr(), -1));
    if (!last)
        PyErr_Clear();
    else if (last.is(tokens))
        history.attr("pop")();
}

} // namespace

void Corvane::construct(py::handle self, py::handle name0, py::handle stat0, py::handle arg,
                        const py::dict& kargs) {
    ModuleState& st = state();
    // Argument types. The name names every native lattice of the pool (as UTF-8 bytes) and the
    // script's variable: a str. None has no text to encode: Python's AttributeError for the missing
    // attribute, whatever the other arguments are; any other type is the argument's TypeError.
    if (name0.is_none())
        throw py::attribute_error("The lattice name is None, which has no 'encode' to give the UTF-8 bytes "
                                  "that name the native lattices: give the name as a str");
    if (!PyUnicode_Check(name0.ptr()))
        raise_argument_type("name", "str", name0);
    zolvex::siblings::check_text(name0, "the lattice name");
    if (!stat0.is_none()) {
        const int is = PyObject_IsInstance(stat0.ptr(), st.status_type.ptr());
        if (is < 0)
            throw py::error_already_set();
        if (!is)
            raise_argument_type("Status", "zolvex.core.utils.Status", stat0);
    }

    // ------------------------------------------------------------ creation stage
    self_object = self.ptr();
    name = py::reinterpret_borrow<py::object>(name0);
    class_name = py::type::handle_of(self).attr("__name__");
    const std::string name_bytes = name_utf8();
    stat = py::reinterpret_borrow<py::object>(stat0);
    elems_index = py::dict();
    cpp = nullptr;
    parser = py::none();
    pool.clear();
    parser_pool = py::list();
    current_worker = -1;
    initial_worker = -1;
    nkernel = 1;

    if (PyUnicode_Check(arg.ptr()))
        // A name alone builds no line and no lattice, and nothing can be computed without them.
        throw py::type_error("A lattice is built from a Line: a str as third argument builds no lattice");
    {
        const int is = PyObject_IsInstance(arg.ptr(), st.line_type.ptr());
        if (is < 0)
            throw py::error_already_set();
        if (!is)
            throw py::value_error("Third arg is invalid!");
    }
    // Checks that leave the caller's line untouched when they refuse it.
    if (stat.is_none())
        throw py::type_error("A Status object is needed to build a lattice from a Line, not None");
    pyline = py::reinterpret_borrow<py::object>(arg);
    py::list elems = line_elems();
    py::object flags_obj = pyline.attr("reverse_flags");
    if (!PyList_Check(flags_obj.ptr()))
        raise_format(PyExc_TypeError, "Line.reverse_flags must be a list, not {}",
                     py::type::handle_of(flags_obj).attr("__name__"));
    py::list flags = py::reinterpret_borrow<py::list>(flags_obj);
    if (elems.empty())
        throw py::value_error("The line holds no element");
    if (flags.size() != elems.size())
        raise_format(PyExc_ValueError, "The line has {} elements but {} reversed flags", elems.size(),
                     flags.size());

    py::str start_name("START"), end_name("END");
    if (py::object(elems[elems.size() - 1].attr("name")).not_equal(end_name)) {
        elems.append(st.marker_type(end_name));
        flags.append(py::bool_(false));
    }
    if (py::object(elems[0].attr("name")).not_equal(start_name)) {
        elems.insert(0, st.marker_type(start_name));
        flags.insert(0, py::bool_(false));
    }
    const std::size_t n = elems.size();
    const StatRecord record = status_record(stat); // a copy of the whole 256-byte record
    pool.push_back(std::make_unique<CppCorvane>(name_bytes, static_cast<std::size_t>(record.particle),
                                                record.energy, n - 1, record));
    cpp = pool.back().get();

    // ------------------------------------------------------------ __init__
    // Positions of every element name, in increasing order.
    py::dict index = py::reinterpret_borrow<py::dict>(elems_index);
    for (std::size_t i = 0; i < elems.size(); ++i) {
        check_signals_every_1024(i);
        py::object elem = elems[i];
        check_element(elem);
        py::object ename = elem.attr("name");
        py::int_ pos(i);
        if (index.contains(ename)) {
            elem.attr("positions").attr("append")(pos);
            index[ename].attr("append")(pos);
        } else {
            py::list own;
            own.append(pos);
            elem.attr("positions") = own;
            py::list positions;
            positions.append(pos);
            index[ename] = positions;
        }
    }

    // Start optics (into optics row 0 of position 0 and into tws0) and start survey values.
    py::object tws_index = shared(TWS_INDEX_OBJ);
    py::object loc_index = shared(LOC_INDEX_OBJ);
    for (auto [key, value] : kargs) {
        zolvex::siblings::check_text(key, "the start value keyword");
        if (tws_index.contains(key)) {
            const double v = start_value(key, value);
            const int k = table_index(tws_index[key], TWS_COUNT, "TWS");
            cpp->line_items[0]->tws(0, k) = v;
            cpp->tws0[k] = v;
            continue;
        }
        bool geometry = false;
        for (const char* g : GEOMETRY_KEYS)
            if (py::str(g).equal(key)) {
                geometry = true;
                break;
            }
        if (!geometry)
            raise_format(PyExc_ValueError, "Unexpected initial optics or geometry parameter {}!", key);
        const int k = table_index(loc_index[key], LOC_COUNT, "LOC");
        cpp->line_items[0]->loc[k] = start_value(key, value);
    }

    parser = start_cppcorvane(*cpp);
    parser_pool.attr("append")(parser);
    // A change of the Status that another thread made while this lattice was built (its calculation
    // runs without the interpreter lock) reached the lattices linked then: this one takes it here, and
    // every later change through the link, registered with no release of the interpreter lock in
    // between.
    const StatRecord& now = status_record(stat);
    if (!same_options(cpp->stat, now))
        take_status_options(now);
    link_status();
    // Stack level 2: the caller of the Python __init__ in front of the native one.
    warn_if_no_optics(*cpp, 2);
}

void warn_if_no_optics(const CppCorvane& lat, int stacklevel) {
    if (!lat.line_optics_invalid())
        return;
    std::string message;
    if (lat.start_optics_invalid())
        message = "The transfer line starts from betax = " +
                  std::string(py::str(py::float_(lat.line_items[0]->tws(0, BETAX)))) +
                  ", betay = " + std::string(py::str(py::float_(lat.line_items[0]->tws(0, BETAY)))) +
                  " (the keywords betax, betay, or position 0's optics as assigned): without positive "
                  "beta functions at the start gamma = (1 + alpha^2) / beta has no value and the line "
                  "has no optics, so its optics and the results that depend on them read 1e10; the "
                  "survey, the transfer matrices and tracking are computed";
    else if (std::isnan(lat.line_items[0]->loc[CODX]))
        message = "No closed orbit found at dp0 = " + std::string(py::str(py::float_(lat.stat.dp0))) +
                  ": the results that depend on the periodic optics read 1e10";
    else
        message = "The one-turn matrix is unstable (Trx = " + std::string(py::str(py::float_(lat.stat.Trx))) +
                  ", Try = " + std::string(py::str(py::float_(lat.stat.Try))) +
                  "; stable needs |Trx| < 2 and |Try| < 2): the results that depend on the periodic optics "
                  "read 1e10";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), stacklevel) < 0)
        throw py::error_already_set();
}

void evaluate_constraints(CppCorvane& lat) {
    for (std::size_t k = 0; k < lat.constraints.count && k < lat.constraints.exprs.size(); ++k)
        if (lat.constraints.exprs[k])
            lat.constraints.exprs[k]->evaluate();
}

py::object Corvane::start_cppcorvane(CppCorvane& lat) {
    ModuleState& st = state();
    py::object new_parser = st.parser_type(elems_index);
    bound_parsers.push_back(py::weakref(new_parser));

    py::list elems = line_elems();
    py::object flags = pyline.attr("reverse_flags");
    for (std::size_t i = 1; i < elems.size(); ++i) {
        check_signals_every_1024(i);
        py::object elem = elems[i];
        check_element(elem);
        CppElement* native = native_element(elem);
        if (!has_element_class(native->kind))
            raise_format(PyExc_ValueError,
                         "{} elements are carried for export only; a lattice cannot contain them (element {!r} "
                         "of line {!r}): build the lattice from a line without them",
                         element_type_name(native->kind), py::str(native->name), pyline.attr("name"));
        check_bend(*native, pyline.attr("name"));
        const bool reversed = py::bool_(flags[py::int_(i)]);
        lat.append(native, reversed);
    }

    py::cast<zolvex::siblings::CommandParser&>(new_parser).bind_lattice(&lat);
    if (lat.stat.period)
        parse_text(new_parser, py::str(STABILITY_CONSTRAINT));

    length = py::int_(lat.length + 1);
    // The first calculation of a long line can take seconds (driving terms): stoppable, and other
    // Python threads go on meanwhile (no one else can see this lattice yet).
    run_native(lat, AfterStop::Results, [&] { lat.calculate(); });
    const double dp0 = lat.stat.dp0;
    lat.store_off_momentum_RDTs(dp0, true);
    lat.store_off_momentum_RDTs(dp0 - lat.stat.off_rdts_observer, false);
    lat.store_off_momentum_RDTs(dp0 + lat.stat.off_rdts_observer, false);
    // What the lattice derived from its line (slice counts, traces, revolution frequency) goes back
    // into the Status; the options stay the Status's own, for another thread may have changed them
    // since the lattice copied them (the lattice takes such a change when it is linked).
    StatRecord& shared = status_record(stat);
    StatRecord derived = lat.stat;
    copy_options(derived, shared);
    shared = derived;
    run_native(lat, AfterStop::Results, [&] { lat.twiss(); });
    // The stability constraint (and any other) reads this lattice from the start, not 0 until calc().
    evaluate_constraints(lat);
    return new_parser;
}

py::object Corvane::parse_text(py::handle parser_obj, py::handle code) {
    py::object lexer = parser_obj.attr("lexer");
    state().lexer_type.attr("tokenize")(lexer, code);
    py::object tokens = lexer.attr("tokens");
    py::object history = parser_obj.attr("history");
    history.attr("append")(tokens);
    try {
        py::object result = parser_obj.attr("parse")();
        // The history is replayed into parsers that missed it: a text of expressions only (values to
        // read, as in an optimisation loop) defines nothing a replay needs, and keeping it would grow
        // the history with every call.
        if (!defines_something(tokens))
            drop_last(history, tokens);
        return result;
    } catch (py::error_already_set&) {
        // A refused text changed none of the lattice's tables: it leaves the history as well, so that
        // a replay of the history into another parser does not meet it again.
        try {
            drop_last(history, tokens);
        } catch (py::error_already_set&) {
            // The parse error is the one to report.
        }
        throw;
    }
}

} // namespace zolvex::python
