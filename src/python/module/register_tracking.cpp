// Multi-turn tracking of a beam through the current worker in shared batches on several threads with
// the interpreter lock released (each row as if tracked alone); and the local momentum acceptance at
// chosen positions, the steps of every side of every position riding shared batches of the same tracker.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <sstream>
#include <vector>

#include "argument_errors.hpp"
#include "base/interrupt.hpp"
#include "corvane_object.hpp"
#include "engine/batch_tracking.hpp"
#include "engine/parallel_loop.hpp"
#include "engine/shared_batches.hpp"
#include "limit_warning.hpp"
#include "native_call.hpp"

namespace zolvex::python {

namespace {

/// The largest turn number accepted (inclusive).
constexpr int MAX_TURNS = 1000000;

/// A two-dimensional, row-major contiguous, writable float64 buffer of `obj`. Anything else is refused
/// with a message that says what track() takes and how to make it: TypeError for an object that is no
/// array (a list of rows), ValueError for an array of another dtype, shape or memory layout.
struct Beam {
    Py_buffer view{};
    Beam(const Beam&) = delete;
    Beam& operator=(const Beam&) = delete;
    [[noreturn]] static void refuse(PyObject* exc_type, py::handle what) {
        raise_format(exc_type,
                     "track() takes beam0 as a C-contiguous, writable float64 numpy array of shape (N, 7) or "
                     "(N, 9), one row x, px, y, py, z, dp, loss[, lossturn, losspos] per particle "
                     "(numpy.array(rows, dtype=float) makes one); got {}",
                     what);
    }
    explicit Beam(py::handle obj) {
        if (!PyObject_CheckBuffer(obj.ptr()))
            refuse(PyExc_TypeError, py::str(type_name(obj)));
        if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE) < 0) {
            // A strided view or a read-only array: the exporter says which.
            py::error_already_set e;
            refuse(e.matches(PyExc_TypeError) ? PyExc_TypeError : PyExc_ValueError,
                   py::str("{} ({})").format(type_name(obj), e.value()));
        }
        const char* fmt = view.format ? view.format : "B";
        if (*fmt == '@' || *fmt == '=' || *fmt == '<')
            ++fmt;
        if (std::strcmp(fmt, "d") != 0 || view.itemsize != 8) {
            const std::string format = fmt;
            PyBuffer_Release(&view);
            refuse(PyExc_ValueError, py::hasattr(obj, "dtype") ? py::str("dtype {}").format(obj.attr("dtype"))
                                                               : py::str("buffer format '{}'").format(format));
        }
        if (view.ndim != 2) {
            const int nd = view.ndim;
            PyBuffer_Release(&view);
            refuse(PyExc_ValueError, py::str("{} dimension{}").format(nd, nd == 1 ? "" : "s"));
        }
    }
    ~Beam() { PyBuffer_Release(&view); }
    py::ssize_t rows() const { return view.shape[0]; }
    py::ssize_t cols() const { return view.shape[1]; }
    const double* data() const { return static_cast<const double*>(view.buf); }
};

py::object track(py::object self, py::object beam0, py::object start_pos, py::object end_pos,
                 py::object nturn0_arg, py::object nturn1_arg, py::object npara) {
    Corvane& c = corvane_of(self);
    ObjectLock lock(c);
    CppCorvane& lat = c.current();
    Beam beam(beam0);
    const int start = to_int32(start_pos);
    const int end = to_int32(end_pos);
    const int nturn0 = to_int32(nturn0_arg);
    const int nturn1 = to_int32(nturn1_arg);

    // A number: 1 ... the processors. None: OMP_NUM_THREADS when set, else every processor, but no
    // more than the work is worth (after the checks below).
    const int max_threads = processor_count();
    int threads = 0;
    if (!npara.is_none()) {
        py::object builtins = state().builtins;
        threads =
            to_int32(builtins.attr("min")(py::int_(max_threads), builtins.attr("max")(npara, py::int_(1))));
    }

    // Positions count from the end when negative: -1 is the last position ("END"), -length-1 is 0.
    const auto length = static_cast<long long>(lat.length);
    auto check_position = [&](long long position0, const char* arg_name) -> unsigned {
        if (-length - 1 <= position0 && position0 <= -1)
            return static_cast<unsigned>(position0 + length + 1);
        if (0 <= position0 && position0 <= length)
            return static_cast<unsigned>(position0);
        throw py::value_error(std::string(arg_name) + " should be int between [" +
                              std::to_string(-length - 1) + "," + std::to_string(length) + "], but " +
                              std::to_string(position0) + " is given!  ");
    };
    const unsigned nbegin = check_position(start, "start_pos");
    const unsigned nend = check_position(end, "end_pos");
    if (nturn1 < nturn0)
        throw py::value_error("nturn0 should be no more than nturn1!");
    if (nturn0 < 1 || nturn0 > MAX_TURNS)
        throw py::value_error("nturn0 should be int between [1," + std::to_string(MAX_TURNS) + "], but " +
                              std::to_string(nturn0) + " is given!  ");
    if (nturn1 < 1 || nturn1 > MAX_TURNS)
        throw py::value_error("nturn1 should be int between [1," + std::to_string(MAX_TURNS) + "], but " +
                              std::to_string(nturn1) + " is given!  ");

    const py::ssize_t num_particles = beam.rows();
    const py::ssize_t num_col = beam.cols();
    if (num_col != 7 && num_col != 9)
        throw py::value_error("Shape of beam0 should be (N,7) or (N,9)!");
    py::array_t<double> beam1({num_particles, py::ssize_t{9}});
    double* out = beam1.mutable_data();
    for (py::ssize_t i = 0; i < num_particles; ++i) {
        double* row = out + 9 * i;
        const double* in = beam.data() + num_col * i;
        for (int j = 0; j < 9; ++j)
            row[j] = j < num_col ? in[j] : 0.0;
    }
    lat.check_track_range(nbegin, nend, static_cast<unsigned>(nturn0), static_cast<unsigned>(nturn1));
    if (threads == 0)
        threads =
            std::min(default_thread_count(),
                     worth_threads(static_cast<std::size_t>(num_particles),
                                   course_passes(lat.length + 1, nbegin, nend, static_cast<unsigned>(nturn0),
                                                 static_cast<unsigned>(nturn1))));

    if (num_particles > 0) {
        // The first failing particle's exception is raised after the loop; tracking only reads the
        // lattice, so an interrupted run leaves it as it was.
        // The rows ride shared batches a few turns at a time, re-packed as particles are lost; every
        // row ends as if tracked alone, so neither the batches nor the thread count change a result.
        const BatchTracker tracker(lat);
        run_native(lat, AfterStop::Results, [&] {
            tracker.track_beam(out, static_cast<std::size_t>(num_particles), nbegin, nend,
                               static_cast<unsigned>(nturn0), static_cast<unsigned>(nturn1), threads);
        });
    }
    return beam1;
}

// ---------------------------------------------------------------------------------------------------
// Local momentum acceptance

/// Step of the trial momentum deviations (relative) and the number of steps on each side: the search
/// tries +-0.001, +-0.002, ... +-0.019.
constexpr double MA_DP_STEP = 0.001;
constexpr int MA_STEPS = 19;
/// Vertical start offset (m) of the positive-side trial particles, so that a vertical instability can
/// show; the negative side starts with every coordinate but the momentum at 0.
constexpr double MA_Y_OFFSET = 1e-8;

/// A side of the search: its limit, or the exception that ended it.
struct MASide {
    double limit = 0.0;
    std::exception_ptr failure;
};

/// The side searches of `LMA` as rows of shared batches (track_shared_batches). Side 2 i is the
/// positive, side 2 i + 1 the negative side of the i-th sorted position p: particles of growing |dp|
/// (0.001, 0.002, ... 0.019, with y = MA_Y_OFFSET on the positive side, every other coordinate 0),
/// each tracked from p in turn 1 until it has passed p in turn `nturns`, until the first loss; the
/// limit is the last deviation that survived before it (0.0 when even 0.001 is lost). Row id
/// s MA_STEPS + k is step k + 1 of side s.
///
/// A side may have `depth` steps under way at once: the steps after its first undecided one are
/// speculative (needed only if every step before them survives). The results are read in step order
/// as the sequential search reads them, so the limits do not depend on `depth`; a step beyond the
/// first loss (or failure) is never read, and leaves at the end of its piece. With depth 1 no
/// deviation beyond the first loss is tried.
///
/// The sides of all positions share the batches of one staggered course of nturns turns from the ring
/// start: a row enters its first turn at p and leaves its last turn at p, riding with the rows of the
/// other positions over the stretches they share; the element passes, and so the row, are those of
/// one tracking from p to p.
struct MASearch {
    enum : unsigned char { OPEN = 0, SURVIVED = 1, LOST = 2, FAILED = 3 };
    const std::int32_t* points;
    std::vector<MASide>& sides;
    std::size_t depth;
    std::vector<unsigned char> issued;       ///< steps of each side started (steps 1 ... issued)
    std::vector<unsigned char> consumed;     ///< steps of each side read in order
    std::vector<unsigned char> done;         ///< 1: the side's search has ended
    std::vector<unsigned char> result;       ///< of each step: OPEN (not started or under way) or its end
    std::vector<unsigned char> failed_at;    ///< lowest step of each side that threw (MA_STEPS: none)
    std::vector<std::exception_ptr> failure; ///< its exception
    std::size_t cursor = 0, spare_cursor = 0;
    std::size_t unstarted = 0, spare = 0; ///< needed and speculative steps that may start now

    MASearch(const std::int32_t* p, std::vector<MASide>& s, std::size_t d)
        : points(p), sides(s), depth(d), issued(s.size(), 0), consumed(s.size(), 0), done(s.size(), 0),
          result(s.size() * MA_STEPS, OPEN), failed_at(s.size(), MA_STEPS), failure(s.size()) {
        for (std::size_t side = 0; side < s.size(); ++side)
            count(side, 1);
    }
    /// Whether the step `side` needs next (its first undecided one) may start now.
    std::size_t needed_open(std::size_t side) const {
        return !done[side] && issued[side] == consumed[side] ? 1 : 0;
    }
    /// The speculative steps of `side` (beyond its first undecided one) that may start now.
    std::size_t spare_open(std::size_t side) const {
        if (done[side])
            return 0;
        const std::size_t end = std::min<std::size_t>(consumed[side] + depth, MA_STEPS);
        const std::size_t from = std::max<std::size_t>(issued[side], consumed[side] + 1);
        return end > from ? end - from : 0;
    }
    /// Adds (sign 1) or removes (sign -1) what `side` may start to or from the counts.
    void count(std::size_t side, int sign) {
        if (sign > 0) {
            unstarted += needed_open(side);
            spare += spare_open(side);
        } else {
            unstarted -= needed_open(side);
            spare -= spare_open(side);
        }
    }
    std::size_t capacity() const { return sides.size() * depth; }
    std::size_t waiting() const { return unstarted; }
    bool halted() const { return false; }
    /// Claims a step of the next side, in turn, for which `open` says there is one.
    template <class Open> bool claim(std::size_t& id, std::size_t& at, const Open& open) {
        while (open(at) == 0)
            at = (at + 1) % sides.size();
        count(at, -1);
        id = at * MA_STEPS + issued[at]++;
        count(at, 1);
        at = (at + 1) % sides.size();
        return true;
    }
    bool next(std::size_t& id) {
        return unstarted > 0 && claim(id, cursor, [this](std::size_t s) { return needed_open(s); });
    }
    bool next_spare(std::size_t& id) {
        return unstarted == 0 && spare > 0 &&
               claim(id, spare_cursor, [this](std::size_t s) { return spare_open(s); });
    }
    static std::size_t side_of(std::size_t id) { return id / MA_STEPS; }
    unsigned position(std::size_t id) const { return static_cast<unsigned>(points[side_of(id) / 2]); }
    /// The momentum deviation of step k + 1 of a side: the step count times MA_DP_STEP.
    static double deviation(std::size_t side, std::size_t k) {
        const int sign = side % 2 == 0 ? 1 : -1;
        return static_cast<double>(sign * static_cast<int>(k + 1)) * MA_DP_STEP;
    }
    bool start(std::size_t id, double* row) const {
        std::fill_n(row, 9, 0.0);
        if (side_of(id) % 2 == 0)
            row[Y] = MA_Y_OFFSET;
        row[DP] = deviation(side_of(id), id % MA_STEPS);
        return true;
    }
    unsigned entry(std::size_t id) const { return position(id); }
    unsigned exit(std::size_t id) const { return position(id); }
    void complete(std::size_t, double*) const {}
    bool wanted(std::size_t id) const { return !done[side_of(id)]; }
    void finish(std::size_t id, const double* row) {
        result[id] = row[LOSS] != 0.0 ? LOST : SURVIVED; // the pass marks a loss with 1.0
        advance(side_of(id));
    }
    void fail(std::size_t id, std::exception_ptr e) {
        const std::size_t side = side_of(id);
        result[id] = FAILED;
        if (id % MA_STEPS < failed_at[side]) {
            failed_at[side] = static_cast<unsigned char>(id % MA_STEPS);
            failure[side] = e;
        }
        advance(side);
    }
    /// Reads the ended steps of `side` in step order.
    void advance(std::size_t side) {
        if (done[side])
            return; // a step beyond the end of the search
        count(side, -1);
        const unsigned char* r = &result[side * MA_STEPS];
        while (!done[side] && consumed[side] < issued[side] && r[consumed[side]] != OPEN) {
            const std::size_t k = consumed[side];
            if (r[k] == SURVIVED) {
                sides[side].limit = deviation(side, k);
                done[side] = ++consumed[side] == MA_STEPS;
            } else {
                if (r[k] == FAILED)
                    sides[side].failure = failure[side];
                done[side] = 1;
            }
        }
        count(side, 1);
    }
};

/// The loop of `LMA` over the two sides of every position (MASearch) on `threads` threads. Row i of
/// `lma` receives (lower limit, upper limit) only when both sides of position i complete; a native
/// failure of a side goes to Python's unraisable-error hook under `_MA` (the positive side's when both
/// fail, once per position, in position order) and leaves the row as it was. An interruption ends
/// the whole loop. `sides` is the work storage, 2 n entries.
void LMA_parallel_loop(const CppCorvane& ring, const std::int32_t* points, double* lma, py::ssize_t n,
                       unsigned nturns, int threads, std::vector<MASide>& sides) {
    const BatchTracker tracker(ring);
    // On one thread the sequential search; on more, steps enough ahead to fill SPARE_GROUP lanes on
    // every thread.
    const std::size_t batch_rows = static_cast<std::size_t>(threads) * SPARE_GROUP;
    const std::size_t depth =
        threads > 1 ? std::clamp<std::size_t>((batch_rows + sides.size() - 1) / sides.size(), 1, MA_STEPS)
                    : 1;
    MASearch search(points, sides, depth);
    track_shared_batches(threads, tracker.full_turns(nturns), search,
                         [&](double* rows, unsigned m, unsigned b, unsigned e, unsigned t0, unsigned t1) {
                             tracker.track(rows, m, b, e, t0, t1);
                         });
    for (py::ssize_t i = 0; i < n; ++i) {
        const MASide& upper = sides[static_cast<std::size_t>(2 * i)];
        const MASide& lower = sides[static_cast<std::size_t>(2 * i + 1)];
        if (upper.failure || lower.failure) {
            try {
                std::rethrow_exception(upper.failure ? upper.failure : lower.failure);
            } catch (...) {
                report_unraisable("_MA");
            }
            continue;
        }
        lma[2 * i] = lower.limit;
        lma[2 * i + 1] = upper.limit;
    }
}

/// One UserWarning for the positions where a side survived every step of the search: the acceptance
/// there is at least +-0.019, and the search cannot say how much larger it is.
void warn_at_search_end(const std::int32_t* points, const double* lma, py::ssize_t n) {
    const double end = static_cast<double>(MA_STEPS) * MA_DP_STEP;
    std::ostringstream sides;
    std::size_t count = 0;
    for (py::ssize_t i = 0; i < n; ++i) {
        if (i > 0 && points[i] == points[i - 1])
            continue; // a position given twice has the same result
        const bool low = lma[2 * i] == -end, high = lma[2 * i + 1] == end;
        if (!low && !high)
            continue;
        if (count == 12) {
            sides << ", ...";
            ++count;
            break;
        }
        const char* which = low && high ? " (both sides)" : low ? " (negative side)" : " (positive side)";
        sides << (count > 0 ? ", " : "") << points[i] << which;
        ++count;
    }
    if (count == 0)
        return;
    std::ostringstream text;
    text << "LMA: the momentum acceptance reached the end of the search, +-" << end << ", at position"
         << (count > 1 ? "s " : " ") << sides.str()
         << ": there it is at least that, not that (the search tries +-0.001 ... +-" << end << " only)";
    warn_at_limit(text.str());
}

/// The default of LMA's `npara`, told apart from a count given: the call then takes up to
/// MA_DEFAULT_THREADS threads, as many as its work is worth.
PyObject* lma_default_threads = nullptr;
constexpr int MA_DEFAULT_THREADS = 10;

py::object LMA(py::object self, py::object ref_points, py::object nturns_arg, py::object npara_arg) {
    Corvane& c = corvane_of(self);
    ObjectLock lock(c);
    // None passes the type test and fails in sorted(), as documented.
    if (!ref_points.is_none() && !PyList_Check(ref_points.ptr()))
        raise_argument_type("ref_points", "list", ref_points);
    const int nturns = to_int32(nturns_arg);
    const bool given = npara_arg.ptr() != lma_default_threads;
    const int npara = given ? to_int32(npara_arg) : MA_DEFAULT_THREADS;
    CppCorvane& lat = c.current();

    ModuleState& st = state();
    py::object sorted_points = st.builtins.attr("sorted")(ref_points);
    auto points = py::cast<py::array_t<std::int32_t, py::array::c_style>>(
        st.np.attr("array")(sorted_points, py::arg("dtype") = st.np.attr("int32")));
    const py::ssize_t num_ref = points.size();

    // The tracker's contract: positions 0 ... length (a negative position would become a huge
    // unsigned one) and at least one turn.
    const std::int32_t* p = points.data();
    for (py::ssize_t i = 0; i < num_ref; ++i)
        if (p[i] < 0 || static_cast<std::uint64_t>(p[i]) > lat.length)
            throw py::value_error("ref_points should be int between [0," + std::to_string(lat.length) +
                                  "], but " + std::to_string(p[i]) + " is given!");
    if (nturns < 1 || nturns > MAX_TURNS)
        throw py::value_error("nturns should be int between [1," + std::to_string(MAX_TURNS) + "], but " +
                              std::to_string(nturns) + " is given!");
    // Thread count as for track: 1 ... the processor count (a team of 2**31 threads would exhaust
    // memory), and no more than the trials (the steps of two sides per position); the default no more
    // than the work is worth.
    const long long trials = 2 * static_cast<long long>(num_ref) * MA_STEPS;
    const int threads =
        loop_threads(given ? npara
                           : std::min(npara, worth_threads(static_cast<std::size_t>(trials),
                                                           static_cast<double>(nturns) *
                                                               static_cast<double>(lat.length + 1))),
                     trials);

    // The result array bears the method's name: row i for the i-th smallest position.
    py::array_t<double, py::array::c_style> lma({num_ref, py::ssize_t{2}});
    double* out = lma.mutable_data();
    std::fill_n(out, 2 * num_ref, 0.0);
    std::vector<MASide> sides(2 * static_cast<std::size_t>(num_ref));
    if (num_ref > 0)
        run_native(lat, AfterStop::Results, [&] {
            LMA_parallel_loop(lat, p, out, num_ref, static_cast<unsigned>(nturns), threads, sides);
        });
    py::object result = st.np.attr("asarray")(lma);
    warn_at_search_end(p, out, num_ref);
    return result;
}

} // namespace

void register_tracking_methods(py::class_<Corvane>& cls) {
    cls.def(
        "track", &track, py::arg("beam0"), py::arg("start_pos") = 0, py::arg("end_pos") = -1,
        py::arg("nturn0") = 1, py::arg("nturn1") = 1, py::arg("npara") = py::none(),
        "track(self, /, beam0, start_pos=0, end_pos=-1, nturn0=1, nturn1=1, npara=None)\n--\n\n"
        "Track a beam from position `start_pos` in turn `nturn0` to `end_pos` in turn `nturn1`.\n\n"
        "Parameters\n----------\n"
        "beam0 : numpy.ndarray of float64, shape (N, 7) or (N, 9), C-contiguous\n"
        "    Particle rows x, px, y, py, z, dp, loss[, lossturn, losspos]; not modified.\n"
        "start_pos, end_pos : int\n    Positions of the line; negative values count from the end (-1 is "
        "END).\n"
        "nturn0, nturn1 : int\n    First and last turn, 1 <= nturn0 <= nturn1 <= 1000000.\n"
        "npara : int or None\n    Thread count, limited to 1 ... the processors this process may run on and\n"
        "    to the number of particles. None: OMP_NUM_THREADS when it is set, else the processor count,\n"
        "    but no more threads than the work is worth (about 2**20 particle-element passes each, a few\n"
        "    milliseconds; so a short call of a few particles runs on one thread).\n\n"
        "Returns\n-------\nnumpy.ndarray, shape (N, 9)\n"
        "    The beam after tracking: survivors have loss 0, lossturn nturn1 + 1 and losspos -1; lost\n"
        "    particles loss 1 with the turn and position of the loss.");
    // A default object of its own (the signature shows npara=10), kept alive by the method's record.
    py::object default_threads = py::module_::import("builtins").attr("object")();
    lma_default_threads = default_threads.ptr();
    cls.def(
        "LMA", &LMA, py::arg("ref_points"), py::arg("nturns") = 1000, py::arg("npara") = default_threads,
        "LMA(self, /, ref_points, nturns=1000, npara=10)\n--\n\n"
        "Local momentum acceptance at the positions `ref_points`.\n\n"
        "At each position p particles start on the design orbit at the entrance of p with momentum\n"
        "deviations of +-0.001, +-0.002, ... +-0.019 (the positive side with y = 1e-8) and are tracked\n"
        "until they have passed p for the `nturns`-th time (nturns - 1 full turns and the element at p\n"
        "once more); each side stops at its first lost particle.\n\n"
        "Parameters\n----------\n"
        "ref_points : list of int\n    Positions of the line, 0 ... length - 1.\n"
        "nturns : int\n    Turns of each test, 1 ... 1000000.\n"
        "npara : int\n    Thread count, limited to 1 ... the processor count and to the trials (19 steps\n"
        "    on each of two sides per position). Not given: up to 10, but no more threads than the work\n"
        "    is worth (about 2**20 particle-element passes each, a few milliseconds). On several threads\n"
        "    each side tracks some of its next steps before the earlier ones are decided; the limits are\n"
        "    those of the search one step after the other.\n\n"
        "Returns\n-------\nnumpy.ndarray, shape (len(ref_points), 2)\n"
        "    Row i is (negative limit, positive limit) at the i-th smallest position: the last deviation\n"
        "    of each side that survived before the first loss (0.0 when even +-0.001 is lost).");
    def_argument_errors(cls, "track", {{"beam0", "start_pos", "end_pos", "nturn0", "nturn1", "npara"}, 1});
    def_argument_errors(cls, "LMA", {{"ref_points", "nturns", "npara"}, 1});
}

} // namespace zolvex::python
