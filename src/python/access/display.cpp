// The display command: one view of the current worker printed to standard output. Three tables are
// printed by the native lattice itself (element parameters, optics, whole-line results); four listings
// of the command tables (named expressions, variables, constraints, objectives) are formatted here with
// Python's format mini-language and printed with Python's print.
//
// The native tables write to the core's console (the process's std::cout), the listings to Python's
// sys.stdout. So that the two appear in the order they were printed when both reach one terminal or
// file, sys.stdout is flushed before a native table and the console after it.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

#include "../module/corvane_object.hpp"
#include "../module/native_call.hpp"
#include "base/console.hpp"
#include "output_methods.hpp"
#include "siblings/valid_text.hpp"

namespace zolvex::python {

namespace {

/// The rule above and below the rows of a listing.
const std::string RULE(60, '=');

/// Builds one line of a listing from fields, each formatted by Python's `format(value, spec)`.
class ListingLine {
public:
    ListingLine& add(py::handle value, const char* spec) {
        parts_.append(state().builtins.attr("format")(value, spec));
        return *this;
    }
    ListingLine& add(const char* text, const char* spec) { return add(py::str(text), spec); }
    ListingLine& text(const char* text) {
        parts_.append(py::str(text));
        return *this;
    }
    /// Prints the line with Python's print.
    void print() const { state().builtins.attr("print")(py::str("").attr("join")(parts_)); }

private:
    py::list parts_;
};

void print_text(const std::string& text) {
    state().builtins.attr("print")(py::str(text));
}

/// Native text as Python text (strict UTF-8: invalid bytes raise UnicodeDecodeError).
py::str utf8(const std::string& s) {
    return py::str(s);
}

void flush_python_stdout() {
    PyObject* out = PySys_GetObject("stdout"); // borrowed
    if (out == nullptr || out == Py_None)
        return;
    py::handle(out).attr("flush")();
}

void native_table(CppCorvane& lat, int type, bool detail) {
    flush_python_stdout();
    try {
        lat.display_table(type, detail);
    } catch (...) {
        console::stream().flush();
        throw;
    }
    console::stream().flush();
}

// Each listing copies what it shows out of the tables before the first line is printed: print runs
// Python code (sys.stdout may be any object), which could change the tables while they are listed.

void list_expressions(const CppCorvane& lat) {
    const ExpressionTable& t = lat.expressions;
    struct Row {
        std::size_t index;
        std::string name;
        double value;
    };
    std::vector<Row> rows;
    for (std::size_t i = 0; i < t.id_names.size(); ++i) {
        const auto found = t.entries.find(t.id_names[i]);
        if (found == t.entries.end() || found->second == nullptr)
            continue; // a listed name without a node has no value (as in lattice["ID"])
        rows.push_back({i, t.id_names[i], found->second->value});
    }
    ListingLine().add("ID", "30").add("total:", "10").add(py::int_(t.id_count), ">20").print();
    print_text(RULE);
    for (const Row& r : rows)
        ListingLine()
            .add(py::int_(r.index), "<4")
            .text(":")
            .add(utf8(r.name), "25")
            .add(py::float_(r.value), ">30.6e")
            .print();
    print_text(RULE);
}

void list_variables(const CppCorvane& lat) {
    const VariableTable& t = lat.variables;
    struct Row {
        std::string name;
        double lower, upper, step;
    };
    // Every name and node is looked up before the first line, so a broken table prints nothing.
    std::vector<Row> rows;
    for (std::uint64_t i = 0; i < t.nvar; ++i) {
        if (i >= t.var_names.size())
            throw std::runtime_error("variable " + std::to_string(i) + " of " + std::to_string(t.nvar) +
                                     " has no name");
        const auto found = t.vars.find(t.var_names[i]);
        const auto* node = found == t.vars.end() ? nullptr : dynamic_cast<const VariableNode*>(found->second);
        if (!node)
            throw std::runtime_error("variable '" + t.var_names[i] + "' has no variable node");
        rows.push_back({t.var_names[i], node->lower, node->upper, node->step});
    }
    if (t.ncovar > t.covar_names.size())
        throw std::runtime_error("the lattice lists " + std::to_string(t.covar_names.size()) +
                                 " dependent variables, fewer than " + std::to_string(t.ncovar));
    const std::vector<std::string> covars(t.covar_names.begin(),
                                          t.covar_names.begin() + static_cast<std::ptrdiff_t>(t.ncovar));
    const std::uint64_t nvar = t.nvar;

    ListingLine()
        .add("VAR", "30")
        .add("total:", "10")
        .add(py::int_(nvar + covars.size()), "<5")
        .add("CoVar:", "10")
        .add(py::int_(covars.size()), ">5")
        .print();
    print_text(RULE);
    for (std::size_t i = 0; i < rows.size(); ++i)
        ListingLine()
            .add(py::int_(i), "<4")
            .text(":NAME=")
            .add(utf8(rows[i].name), "25")
            .text(", LOWER=")
            .add(py::float_(rows[i].lower), "13.6")
            .text(", UPPER=")
            .add(py::float_(rows[i].upper), "13.6")
            .text(", STEP=")
            .add(py::float_(rows[i].step), "13.6")
            .text(";")
            .print();
    for (std::size_t j = 0; j < covars.size(); ++j)
        ListingLine()
            .add(py::int_(nvar + j), "<4")
            .text(":")
            .add(utf8(covars[j]), "36")
            .add("CoVar", "20")
            .print();
    print_text(RULE);
}

void list_constraints(const CppCorvane& lat) {
    const ConstraintSet& t = lat.constraints;
    if (t.count > t.texts.size())
        throw std::runtime_error("the lattice holds " + std::to_string(t.texts.size()) +
                                 " constraint texts, fewer than " + std::to_string(t.count));
    const std::vector<std::string> texts(t.texts.begin(),
                                         t.texts.begin() + static_cast<std::ptrdiff_t>(t.count));
    ListingLine().add("CONSTRAINT", "30").add("total:", "10").add(py::int_(texts.size()), ">20").print();
    print_text(RULE);
    for (std::size_t i = 0; i < texts.size(); ++i)
        ListingLine().add(py::int_(i), "<4").text(":").add(utf8(texts[i]), "56").print();
    print_text(RULE);
}

void list_objectives(const CppCorvane& lat) {
    const OptimaSet& t = lat.optima;
    if (t.count > t.texts.size() || t.count > t.weights.size())
        throw std::runtime_error("the lattice holds " + std::to_string(t.texts.size()) +
                                 " objective texts and " + std::to_string(t.weights.size()) +
                                 " weights, fewer than " + std::to_string(t.count));
    const auto count = static_cast<std::ptrdiff_t>(t.count);
    const std::vector<std::string> texts(t.texts.begin(), t.texts.begin() + count);
    const std::vector<double> weights(t.weights.begin(), t.weights.begin() + count);
    ListingLine().add("OPTIMIZE", "30").add("total:", "10").add(py::int_(texts.size()), ">20").print();
    print_text(RULE);
    for (std::size_t i = 0; i < texts.size(); ++i)
        ListingLine()
            .add(py::int_(i), "<4")
            .text(":")
            .add(utf8(texts[i]), "36")
            // A positive weight minimises; a negative, zero or NaN weight maximises.
            .add(weights[i] > 0.0 ? "MINIMIZE" : "MAXIMIZE", ">20")
            .print();
    print_text(RULE);
}

void display(py::object self, py::object token, py::object detail_arg) {
    Corvane& c = corvane_of(self);
    ObjectLock lock(c);
    if (!token.is_none() && !PyUnicode_Check(token.ptr()))
        raise_argument_type("token", "str", token);
    zolvex::siblings::check_text(token, "display: the token");
    const int truth = PyObject_IsTrue(detail_arg.ptr());
    if (truth < 0)
        throw py::error_already_set();
    const bool detail = truth != 0;
    auto is = [&](const char* word) { return !token.is_none() && py::str(word).equal(token); };
    if (is("KWD"))
        native_table(c.current(), 0, detail);
    else if (is("TWS"))
        native_table(c.current(), 1, detail);
    else if (is("DVTs"))
        native_table(c.current(), 4, detail);
    else if (is("ID"))
        list_expressions(c.current());
    else if (is("VAR"))
        list_variables(c.current());
    else if (is("CONSTRAINT"))
        list_constraints(c.current());
    else if (is("OPTIMIZE"))
        list_objectives(c.current());
}

const char* const DISPLAY_DOC =
    "display(self, /, token, detail=False)\n--\n\n"
    "Print one view of the lattice (current worker) to standard output; returns None.\n\n"
    "    \"KWD\"         element parameters of every position (None where an element lacks one)\n"
    "    \"TWS\"         optics at every position; detail=True: every slice of sliced elements\n"
    "    \"DVTs\"        whole-line results from dQx to inv_tau\n"
    "    \"ID\"          named expressions with their values from the last evaluation\n"
    "    \"VAR\"         variables with their bounds and steps, then the dependent variables\n"
    "    \"CONSTRAINT\"  constraint texts\n"
    "    \"OPTIMIZE\"    objective texts, MINIMIZE for a positive weight, else MAXIMIZE\n\n"
    "Any other token prints nothing. The three tables are printed by the native core, the four\n"
    "listings by Python's print.";

} // namespace

void register_display(py::class_<Corvane>& cls) {
    cls.def("display", &display, py::arg("token"), py::arg("detail") = false, DISPLAY_DOC);
}

} // namespace zolvex::python
