#pragma once
/// The Python lattice type `zolvex.core.corvane.Corvane`: one lattice made of the sibling `Line` it was
/// built from, the sibling `Status` that carries its options, and a pool of native lattices (the
/// workers), each bound to its own sibling `Parser`. This header declares the C++ object that the
/// pybind11 type holds, its internal operations (not reachable from Python) and the module-wide state
/// filled at start-up: the sibling types, the shared objects of the sibling modules and the Python
/// modules `re`, `numpy` and `math`.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/stat_record.hpp"
#include "engine/corvane.hpp"
#include "siblings/native/status_holder.hpp"

namespace zolvex::python {

namespace py = pybind11;

/// Qualified name of the type; also the prefix of the unraisable-error contexts.
inline constexpr const char* CORVANE_QUALNAME = "zolvex.core.corvane.Corvane";

/// The one command text the system submits itself: the stability test of a periodic line, satisfied
/// (zero) while both traces of the one-turn matrix at "END" are at most 2 in magnitude.
inline constexpr const char* STABILITY_CONSTRAINT =
    "CONSTRAINT,EXPR:=DIM(ABS(END[0].R11+END[0].R22),2)+DIM(ABS(END[0].R33+END[0].R44),2 );";

// ---------------------------------------------------------------------------------------------------
// Module-wide state

/// The shared objects published by the sibling modules, in import order.
enum SharedObject : int {
    KWD_INDEX_OBJ,
    INDEX_KWD_OBJ,
    TWS_INDEX_OBJ,
    INDEX_TWS_OBJ,
    LOC_INDEX_OBJ,
    INDEX_LOC_OBJ,
    GLB_INDEX_OBJ,
    INDEX_GLB_OBJ,
    ALL_INDEX_OBJ,
    ELEM_INDEX_OBJ,
    INDEX_ELEM_OBJ,
    POSITION_DEPEND_NAMES_OBJ,
    DEFAULT_ELEM_KARGS_OBJ,
    TOKEN_ENUM_OBJ,
    ENUM_TOKEN_OBJ,
    VALUE2ENUM_OBJ,
    STAT_INDEPEND_FIELDS_OBJ,
    PARTICLES_MAP_OBJ,
    DEFAULT_STATUS_OBJ,
    SHARED_OBJECT_COUNT
};

/// Everything the module imports at start-up. Created once by the module's exec step and kept for the
/// life of the process: the module of an extension is never unloaded, and keeping the references
/// means that no destructor touches Python during interpreter finalisation.
struct ModuleState {
    py::object line_type, element_type, marker_type;
    py::object lexer_type, parser_type, status_type;
    /// The sibling module of each shared object and its name; the object is read from the module at
    /// each use, so a later rebinding in the sibling module is seen.
    py::object shared_module[SHARED_OBJECT_COUNT];
    py::str shared_name[SHARED_OBJECT_COUNT];
    py::object re, np, math, builtins;
};

/// The state filled by the exec step (valid while the module lives).
ModuleState& state();
/// Current value of a shared object.
py::object shared(SharedObject which);
/// Copies the lattice's first copy of the element named `key` into the native element of `elem`, the
/// line's element object of that name (TypeError when it holds no native element or one of another
/// type, RuntimeError when the lattice has no copy of that name).
void copy_element_values(CppCorvane& lat, const std::string& key, py::handle elem);
/// One RuntimeWarning when `lat` has no optics: a periodic line without periodic optics (an unstable
/// one-turn matrix, naming its traces, or no closed orbit) or a transfer line without positive start
/// beta functions (naming them); nothing otherwise. A warning turned into an error propagates as that
/// error.
void warn_if_no_optics(const CppCorvane& lat, int stacklevel = 1);
/// Evaluates every constraint of `lat`, so that their cached values (the "CONSTRAINT" key) are current.
void evaluate_constraints(CppCorvane& lat);
/// The element type name of a native kind code ("Quadrupole" for 4, "RFCavity" for 31), as the sibling
/// module names it; "kind <code>" for a code it does not know.
py::str element_type_name(int kind);

/// Runs the start-up imports and checks (sibling types, shared objects, re/numpy/math); throws the
/// Python error of the first failing step. `m` is the module being executed.
void import_siblings(py::module_& m);

// ---------------------------------------------------------------------------------------------------
// Helpers shared by the sources of the module

/// Raises `exc_type` with `fmt.format(args...)`, formatted by Python (values rendered by `format`, no
/// UTF-8 round trip of user text).
template <class... Args> [[noreturn]] void raise_format(PyObject* exc_type, const char* fmt, Args&&... args) {
    py::object msg = py::str(fmt).format(std::forward<Args>(args)...);
    PyErr_SetObject(exc_type, msg.ptr());
    throw py::error_already_set();
}

/// Python's name of the type of `obj` (`type(obj).__name__`).
std::string type_name(py::handle obj);
/// The TypeError of an argument of the wrong type, in Python's wording for typed arguments.
[[noreturn]] void raise_argument_type(const char* arg_name, const char* expected, py::handle got);
/// An int of Python converted to a signed 32-bit integer (objects with __index__ accepted): TypeError
/// for a non-integer, OverflowError outside the range.
int to_int32(py::handle obj);
/// Same, to a signed 64-bit integer.
std::int64_t to_int64(py::handle obj);

/// The record inside a sibling `Status` object.
StatRecord& status_record(py::handle status);
/// The options of `record` (every field but the ones a lattice derives) into `lat`, with the beam
/// energy, rest energy and Lorentz factor of its results derived again.
void take_options(CppCorvane& lat, const StatRecord& record) noexcept;

/// `convert_status_to_dict`: the 47 keyed fields of `record` as a new dict in record order.
py::dict convert_status_to_dict(const StatRecord& record);

// ---------------------------------------------------------------------------------------------------
// The lattice object

class Corvane {
public:
    /// The lattice name (str or None); its UTF-8 bytes name every native lattice of the pool.
    py::object name = py::none();
    /// Name of the instance's type, `type(self).__name__`.
    py::object class_name = py::none();
    /// Number of workers in use.
    std::int64_t nkernel = 1;
    /// Seconds one candidate's evaluation took on the last evaluation of this object (its rows' mean;
    /// 0 before the first): how many workers the next population is worth.
    double candidate_seconds = 0.0;
    /// The index last given to set_worker, or -1.
    std::int64_t current_worker = -1;
    /// Bookkeeping index of set_worker, -1 when unset.
    std::int64_t initial_worker = -1;
    /// The current worker: always one of `pool`, never owned separately.
    CppCorvane* cpp = nullptr;
    /// The workers, index-aligned with `parser_pool`.
    std::vector<std::unique_ptr<CppCorvane>> pool;

    // Python attributes (read-only from Python); traversed and cleared by the collector.
    py::object parser_pool = py::none();
    py::object length = py::none();
    py::object pyline = py::none();
    py::object stat = py::none();
    py::object elems_index = py::none();
    py::object parser = py::none();
    py::object cache_parser = py::none();

    /// Serialises the native work on this object (see native_call.hpp); timed, so that a thread
    /// waiting for it can look for signals meanwhile.
    std::recursive_timed_mutex native_mutex;
    /// The Python object of this lattice (borrowed: it owns this object). A change of the Status holds
    /// a reference to it while it waits for other lattices, so that this one stays alive meanwhile.
    PyObject* self_object = nullptr;

    /// Weak references to every parser this object bound to one of its workers: a Python parser can
    /// outlive its lattice, so each one still alive is unbound before the workers are deleted.
    std::vector<py::object> bound_parsers;

    /// Unbinds every parser still alive that is bound to `lat` (to any worker when null).
    void unbind_parsers(const CppCorvane* lat) noexcept;

    /// The lattice's ear on its Status object: a change made through the Status (r.stat["energy"] =
    /// 6e9, load_bytes) reaches the workers as an assignment through the lattice does, in every
    /// lattice of the Status or in none.
    struct StatusLink final : zolvex::siblings::StatusListener {
        Corvane* owner;
        explicit StatusLink(Corvane* c) : owner(c) {}
        /// Takes the object lock (an interruptible wait; the optics an interrupted call left are
        /// propagated first) and runs `then` holding it. Interrupted, it raises the signal handler's
        /// exception.
        void hold(const std::function<void()>& then) override;
        void take(const StatRecord& record) noexcept override;
    };
    StatusLink status_link{this};
    /// The record of `stat` while the link is registered there (null otherwise).
    zolvex::siblings::StatusHolder* linked_status = nullptr;
    /// Registers the link with the record of `stat` (once the first worker is built).
    void link_status();
    /// Removes the link again; call before `stat` is let go.
    void unlink_status() noexcept;
    /// The options of `record` (every field but the ones a lattice derives) into workers 0 ...
    /// nkernel-1, with the beam energy, rest energy and Lorentz factor of their results derived again.
    void take_status_options(const StatRecord& record) noexcept;

    Corvane() = default;
    Corvane(const Corvane&) = delete;
    Corvane& operator=(const Corvane&) = delete;
    ~Corvane();

    // ------------------------------------------------------------ construction
    /// The creation stage and __init__ in order: markers, first worker, positions, start values, parser.
    void construct(py::handle self, py::handle name0, py::handle stat0, py::handle arg,
                   const py::dict& kargs);
    /// Fills `lat` from the line, binds a new parser to it, parses the stability constraint of a
    /// periodic line, calculates, registers the driving-term names, copies the record back into the
    /// Status object and propagates the optics. Returns the parser.
    py::object start_cppcorvane(CppCorvane& lat);
    /// Tokenizes `code` into the parser's lexer, records the token list in the parser's history and
    /// parses it; a refused text is taken out of the history again.
    py::object parse_text(py::handle parser, py::handle code);

    // ------------------------------------------------------------ field accessors
    /// One named quantity at one position of the current worker: float, or None when the element does
    /// not carry the parameter or no table knows the name.
    py::object get_field(py::handle key, int index = 0);
    /// Writes one named quantity into the current worker and, with more than one worker in use, into
    /// workers 0 ... nkernel-1. Reports nothing.
    void set_field(py::handle key, int index, double value);
    /// Writes into one lattice; a failure goes to the unraisable-error hook.
    void set_field_on(CppCorvane& lat, py::handle key, int index, double value);

    // ------------------------------------------------------------ indexing language
    py::object getitem(py::handle arg);

    /// The UTF-8 bytes of `name` (AttributeError for None, as `name.encode` would raise).
    std::string name_utf8() const;
    /// The lattice line's element list and flags.
    py::list line_elems() const;
    /// Number of positions (the Python attribute `length`) as a C++ integer.
    std::int64_t npositions() const;
    /// The current worker; RuntimeError when the object has none.
    CppCorvane& current() const;
};

/// The C++ object of a Python instance: TypeError when `self` is no Corvane, RuntimeError when it was
/// created without being initialised (Corvane.__new__ alone).
Corvane& corvane_of(py::handle self);

// ---------------------------------------------------------------------------------------------------
// Registration, one function per area, called from the module source

void register_exception_translator();
/// Reports the native or Python exception being handled (call from inside a catch block) to the
/// unraisable-error hook, translated by the module's exception table, with `context` (or
/// "zolvex.core.corvane.Corvane." + `operation`) as its object. Takes the interpreter lock for that.
void report_unraisable(PyObject* context) noexcept;
void report_unraisable(const char* operation) noexcept;
/// Creates the type (collector support, no instance dict, no weak references), its attributes,
/// construction, subscript deletion refusal.
py::class_<Corvane> register_corvane_type(py::module_& m);
/// `__reduce__` and `__setstate__`, both refusing.
void register_refusals(py::class_<Corvane>& cls);
void register_pool_methods(py::class_<Corvane>& cls);
void register_evaluation_methods(py::class_<Corvane>& cls);
void register_analysis_methods(py::class_<Corvane>& cls);
void register_tracking_methods(py::class_<Corvane>& cls);
void register_output_methods(py::class_<Corvane>& cls);
void register_optics_sampling(py::class_<Corvane>& cls);
void register_aperture_boundary(py::class_<Corvane>& cls);
void register_access_methods(py::class_<Corvane>& cls);

} // namespace zolvex::python
