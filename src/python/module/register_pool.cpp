// The worker pool: growing it (set_parallel), choosing the current worker (set_worker), bringing a
// parser up to date (update_parser), command text for every worker in use (parse), and copying the
// current worker's element values back into the Python element objects (save, _save).
#include <pybind11/pybind11.h>

#include <cstring>

#include "corvane_object.hpp"
#include "engine/parallel_loop.hpp"
#include "native_call.hpp"
#include "siblings/native/command_parser.hpp"
#include "siblings/valid_text.hpp"

namespace zolvex::python {

namespace {

void check_parser(const char* arg_name, py::handle obj) {
    const int is = PyObject_IsInstance(obj.ptr(), state().parser_type.ptr());
    if (is < 0)
        throw py::error_already_set();
    if (!is)
        raise_argument_type(arg_name, "Parser", obj);
}

/// Brings worker `dst` to the state of the current worker `src` as far as assignments set it: every
/// element parameter, the location block and exit optics row of every position (apertures,
/// misalignments, start values), the start optics, the status record, the whole-line results and the
/// variables' bounds and steps. The command tables themselves come from the parser's history.
void sync_worker(CppCorvane& dst, const CppCorvane& src) {
    for (const auto& [name, copies] : src.element_copies) {
        const auto found = dst.element_copies.find(name);
        if (found == dst.element_copies.end())
            continue;
        for (std::size_t k = 0; k < copies.size() && k < found->second.size(); ++k)
            found->second[k]->params = copies[k]->params;
    }
    const std::size_t positions = std::min(src.line_items.size(), dst.line_items.size());
    for (std::size_t p = 0; p < positions; ++p) {
        const LineItem& from = *src.line_items[p];
        LineItem& to = *dst.line_items[p];
        std::memcpy(to.loc, from.loc, sizeof(double) * LOC_COUNT);
        std::memcpy(to.tws[-1], from.tws[-1], sizeof(double) * TWS_COUNT);
    }
    std::memcpy(dst.tws0, src.tws0, sizeof(double) * TWS_COUNT);
    std::memcpy(dst.glb, src.glb, sizeof(double) * GLB_COUNT);
    dst.stat = src.stat;
    for (const auto& [name, node] : src.variables.vars) {
        const auto found = dst.variables.vars.find(name);
        const auto* from = dynamic_cast<const VariableNode*>(node);
        auto* to = found == dst.variables.vars.end() ? nullptr : dynamic_cast<VariableNode*>(found->second);
        if (from != nullptr && to != nullptr) {
            to->lower = from->lower;
            to->upper = from->upper;
            to->step = from->step;
        }
    }
}

void set_parallel(py::object self, py::object nkernel_arg) {
    Corvane& c = corvane_of(self);
    ObjectLock lock(c);
    const int requested = to_int32(nkernel_arg);
    // -1 takes the default count (OMP_NUM_THREADS when set, else every processor); a larger request
    // than the processors gives the processor count.
    const int num_thread = processor_count();
    const int default_threads = default_thread_count();
    const std::string name_bytes = c.name_utf8();
    const std::size_t init_pool = py::len(c.parser_pool);
    // The element objects receive the current worker's values, so new workers start from them.
    self.attr("save")();

    std::int64_t target;
    if (requested == -1)
        target = default_threads;
    else if (requested > num_thread)
        target = num_thread;
    else if (requested < 1)
        throw py::value_error("nkernel should not be 0 or minus number(other than -1)!");
    else
        target = requested;

    // nkernel counts complete workers only (a lattice with its bound parser): it is raised after the
    // new workers are built, and a failure while building one leaves it at the complete ones.
    CppCorvane& cur = c.current();
    for (std::int64_t i = static_cast<std::int64_t>(init_pool); i < target; ++i) {
        const StatRecord record = status_record(c.stat);
        auto lat =
            std::make_unique<CppCorvane>(name_bytes, static_cast<std::size_t>(record.particle), record.energy,
                                         static_cast<std::size_t>(c.npositions() - 1), record);
        // Position 0 of the current worker: all location fields and optics row 0, and the start optics
        // the user gave, so that a transfer line starts from the same optics on every worker.
        std::memcpy(lat->line_items[0]->loc, cur.line_items[0]->loc, sizeof(double) * LOC_COUNT);
        std::memcpy(lat->line_items[0]->tws[0], cur.line_items[0]->tws[0], sizeof(double) * TWS_COUNT);
        std::memcpy(lat->tws0, cur.tws0, sizeof(double) * TWS_COUNT);
        py::object new_parser;
        try {
            new_parser = c.start_cppcorvane(*lat);
        } catch (...) {
            // The half-built lattice dies here: a parser bound to it must forget it first.
            c.unbind_parsers(lat.get());
            c.nkernel = std::min<std::int64_t>(target, static_cast<std::int64_t>(c.pool.size()));
            throw;
        }
        c.pool.push_back(std::move(lat));
        c.parser_pool.attr("append")(new_parser);
    }
    c.nkernel = target;
    // Every worker in use, old or new, evaluates with the current worker's statements, element values
    // and settings: a worker above an earlier, smaller nkernel missed the parses and assignments since.
    // A worker whose history is longer than the current parser's cannot be brought back; evolution
    // refuses to use it.
    const std::size_t current_history = py::len(c.parser.attr("history"));
    for (std::int64_t i = 0; i < target; ++i) {
        CppCorvane& worker = *c.pool[static_cast<std::size_t>(i)];
        if (&worker == &cur)
            continue;
        py::object worker_parser = c.parser_pool[py::int_(i)];
        if (py::len(worker_parser.attr("history")) <= current_history)
            self.attr("update_parser")(worker_parser, c.parser);
        sync_worker(worker, cur);
    }
}

void update_parser(py::object /*self*/, py::object parser1, py::object parser0) {
    check_parser("parser1", parser1);
    check_parser("parser0", parser0);
    py::object history0 = parser0.attr("history");
    py::object history1 = parser1.attr("history");
    const std::size_t len0 = py::len(history0);
    const std::size_t len1 = py::len(history1);
    if (len0 < len1)
        throw py::value_error("first parser should bee updated by second parser!");
    py::object lexer = parser1.attr("lexer");
    for (std::size_t i = len1; i < len0; ++i) {
        py::object entry = history0[py::int_(i)];
        if (!PyList_Check(entry.ptr()))
            raise_format(PyExc_TypeError, "Expected list, got {}",
                         py::type::handle_of(entry).attr("__name__"));
        lexer.attr("tokens") = entry;
        lexer.attr("token_pos") = py::int_(0);
        lexer.attr("token_count") = py::int_(py::len(entry));
        history1.attr("append")(entry);
        parser1.attr("parse")();
    }
}

void set_worker(py::object self, py::object index_arg) {
    Corvane& c = corvane_of(self);
    ObjectLock lock(c);
    const std::int64_t index = to_int64(index_arg);
    py::object parser0 = c.parser;
    const auto n = static_cast<std::int64_t>(py::len(c.parser_pool));
    if (index < 0 || index >= n || index >= static_cast<std::int64_t>(c.pool.size()))
        throw py::value_error("index should less than size of thread pool " + std::to_string(n) +
                              " and no less than 0, while " + std::to_string(index) + " is given!");
    c.cpp = c.pool[static_cast<std::size_t>(index)].get();
    c.parser = c.parser_pool[py::int_(index)];
    self.attr("update_parser")(c.parser, parser0);
    if (c.initial_worker == -1) {
        c.initial_worker = index;
        c.current_worker = index;
    } else if (index == c.initial_worker) {
        c.initial_worker = -1;
        c.current_worker = -1;
    } else {
        c.current_worker = index;
    }
}

py::object parse(py::object self, py::object code) {
    Corvane& c = corvane_of(self);
    ObjectLock lock(c);
    if (!code.is_none() && !PyUnicode_Check(code.ptr()))
        raise_argument_type("code", "str", code);
    // A str holding lone surrogates (text decoded with errors="surrogateescape", say) has no UTF-8
    // form, so the parsers cannot read it.
    zolvex::siblings::check_text(code, "parse: the command text");
    py::object value = py::none();
    for (std::int64_t i = c.nkernel - 1; i >= 0; --i)
        value = c.parse_text(c.parser_pool[py::int_(i)], code);
    return value;
}

void save_elements(py::object self) {
    Corvane& c = corvane_of(self);
    ObjectLock lock(c);
    CppCorvane& lat = c.current();
    py::object elems_dict = c.pyline.attr("elems_dict");
    for (auto& [key, copies] : lat.element_copies) {
        if (key == "START" || key == "END" || copies.empty())
            continue;
        copy_element_values(lat, key, elems_dict[py::str(key)]);
    }
}

} // namespace

void copy_element_values(CppCorvane& lat, const std::string& key, py::handle elem) {
    py::object cpp_elem = elem.attr("cpp_elem");
    if (!py::isinstance<CppElement>(cpp_elem))
        raise_format(PyExc_TypeError, "The native element of {!r} is a {}, not a CppElement", elem,
                     py::type::handle_of(cpp_elem).attr("__name__"));
    auto* target = py::cast<CppElement*>(cpp_elem);
    const auto found = lat.element_copies.find(key);
    if (found == lat.element_copies.end() || found->second.empty())
        raise_format(PyExc_RuntimeError, "The lattice holds no element named {}", py::str(key));
    // The assignment copies the kind code but not the C++ class: an element object of another kind
    // under the same name would afterwards be copied as a class it is not.
    const int kind = found->second.front()->kind;
    if (target->kind != kind)
        raise_format(PyExc_TypeError,
                     "Element {} of the line is a {}, the lattice's copy a {}: the line was changed after the "
                     "lattice was built; build a new lattice from it",
                     py::str(key), element_type_name(target->kind), element_type_name(kind));
    lat.copy_element_by_name(target);
}

namespace {

const char* const PARSE_DOC =
    "parse(self, /, code)\n--\n\n"
    "Parse command text on every worker in use (from the last to worker 0); returns worker 0's result.\n\n"
    "    VAR,NAME=$TTQ[1-8]$[0].k1, LOWER=-3, UPPER=3,STEP=1e-6;\n"
    "    VAR,TTQ8[0].l:=2/TTQ7[0].k2;\n"
    "    CONSTRAINT,EXPR:= DIM(ABS(END[0].betax-4.7428944),1e-2)/4+DIM(ABS(END[0].betay-3.0217133),1e-2)/4;\n"
    "    OPTIMIZE,EXPR:=2e-0*(DIM(dnux_dJx,1e4 )+DIM(-5000,dnux_dJx ) +DIM(dnux_dJy,1e4 )+DIM(-5000,dnux_dJy "
    ")   );\n"
    "    CHROM,AIM_DQX=1.0,KNOB=CCXS1;\n"
    "    CHROM,AIM_DQY=1.65,KNOB=CCYS1;\n"
    "    #above are the rules of set optimization parameters\n"
    "    h11001;h00111;dnux_dJx;dnuy_dJy;START[0].betax #will return a list of 5 values before\n";

} // namespace

void register_pool_methods(py::class_<Corvane>& cls) {
    cls.def("set_parallel", &set_parallel, py::arg("nkernel") = -1,
            "set_parallel(self, /, nkernel=-1)\n--\n\n"
            "Use `nkernel` workers. -1 takes OMP_NUM_THREADS when it is set (at most the processors this\n"
            "process may run on), else every such processor; a larger `nkernel` than the processors gives\n"
            "the processor count.\n"
            "The pool only grows; new workers start from the current element values and replay the\n"
            "current parser's history.");
    cls.def("update_parser", &update_parser, py::arg("parser1"), py::arg("parser0"),
            "update_parser(self, /, parser1, parser0)\n--\n\n"
            "Replay into `parser1` the texts that `parser0` parsed beyond `parser1`'s history.");
    cls.def("set_worker", &set_worker, py::arg("index") = 0,
            "set_worker(self, /, index=0)\n--\n\n"
            "Make worker `index` the current one; its parser catches up with the previous one.");
    cls.def(
        "eval",
        [](py::object, py::object expr) {
            if (!expr.is_none() && !PyUnicode_Check(expr.ptr()))
                raise_argument_type("expr", "str", expr);
            zolvex::siblings::check_text(expr, "eval: the expression");
        },
        py::arg("expr"), "eval(self, /, expr)\n--\n\nAccepted and ignored.");
    cls.def("parse", &parse, py::arg("code"), PARSE_DOC);
    cls.def("_save", &save_elements,
            "_save(self, /)\n--\n\n"
            "Copy every element of the current worker into the native element of the Line's element object.");
    cls.def(
        "save", [](py::object self) { self.attr("_save")(); },
        "save(self, /)\n--\n\nCopy the current worker's element values back into the Line's element "
        "objects.");
}

} // namespace zolvex::python
