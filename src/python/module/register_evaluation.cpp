// The optimiser's entry points: evolution (a population, one candidate per row, filled in place and
// evaluated in parallel on the worker pool) and calling an instance (one candidate on the current
// worker, returning new arrays).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/interrupt.hpp"
#include "corvane_object.hpp"
#include "engine/parallel_loop.hpp"
#include "evaluation.hpp"
#include "native_call.hpp"

namespace zolvex::python {

namespace {

/// A writable float64 buffer of `ndim` dimensions whose rows (the last dimension) are consecutive,
/// aligned doubles; rows may lie at any distance from each other. Refused otherwise.
class RowBuffer {
public:
    // Copying is disabled because each object owns one buffer export, and two copies would release
    // that export twice.
    RowBuffer(const RowBuffer&) = delete;
    RowBuffer& operator=(const RowBuffer&) = delete;

    // Requests the buffer with PyBUF_RECORDS, which asks for strides, format and write access. If
    // check() rejects the buffer, the export is released here before the rethrow, because the
    // destructor never runs for an object whose constructor threw.
    RowBuffer(py::handle obj, int ndim, const char* name) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_RECORDS) < 0)
            throw py::error_already_set();
        try {
            check(ndim, name);
        } catch (...) {
            PyBuffer_Release(&view_);
            throw;
        }
    }
    ~RowBuffer() { PyBuffer_Release(&view_); }

    // A 1-D buffer counts as a single row, so call() can use the same row accessors as
    // evolution().
    py::ssize_t rows() const { return view_.ndim == 2 ? view_.shape[0] : 1; }
    py::ssize_t cols() const { return view_.shape[view_.ndim - 1]; }
    char* base() const { return static_cast<char*>(view_.buf); }
    // For a 1-D buffer the stride is 0, so row(0) is the buffer's start and any index maps to it.
    std::ptrdiff_t row_stride() const { return view_.ndim == 2 ? view_.strides[0] : 0; }
    // Row i starts i row strides past the base. For example, a C-ordered (4, 3) array has a row
    // stride of 24 bytes, so row(2) begins 48 bytes in.
    double* row(py::ssize_t i) const { return reinterpret_cast<double*>(base() + i * row_stride()); }

private:
    Py_buffer view_{};

    // A missing format is treated as "B" and is therefore refused. Only a native, standard or
    // little-endian prefix is stripped, so "d" and "<d" pass while ">d" fails the comparison. The
    // itemsize must also be 8 bytes.
    void check(int ndim, const char* name) const {
        const char* fmt = view_.format ? view_.format : "B";
        if (*fmt == '@' || *fmt == '=' || *fmt == '<')
            ++fmt;
        if (std::strcmp(fmt, "d") != 0 || view_.itemsize != static_cast<py::ssize_t>(sizeof(double)))
            throw py::value_error(std::string("Buffer dtype mismatch, expected 'double' but got '") +
                                  (view_.format ? view_.format : "B") + "'");
        if (view_.ndim != ndim)
            throw py::value_error("Buffer has wrong number of dimensions (expected " + std::to_string(ndim) +
                                  ", got " + std::to_string(view_.ndim) + ")");
        // Each row is read and written as consecutive doubles from its first element.
        const py::ssize_t col_stride = view_.strides[ndim - 1];
        // The column stride is checked only when there are at least two columns. A one-column
        // array may have any stride, because only its first element is touched.
        if (view_.shape[ndim - 1] > 1 && col_stride != static_cast<py::ssize_t>(sizeof(double)))
            throw py::value_error(std::string("Input numpy array ") + name +
                                  " should have contiguous rows (8 bytes from one column to the next), but "
                                  "its column stride is " +
                                  std::to_string(col_stride) + " bytes!");
        const auto address = reinterpret_cast<std::uintptr_t>(view_.buf);
        // For a 2-D buffer the row stride must be a multiple of 8. Together with an aligned base
        // address, this keeps the first double of every row aligned, including for negative
        // strides.
        const bool row_aligned = ndim == 1 || view_.strides[0] % static_cast<py::ssize_t>(sizeof(double)) == 0;
        if (address % alignof(double) != 0 || !row_aligned)
            throw py::value_error(std::string("Input numpy array ") + name + " is not aligned to 8 bytes!");
    }
};

/// Table sizes of a lattice as the evaluation sees them.
struct Sizes {
    // These counts are taken from the lattice's tables. Each array's width must match one of them,
    // and every worker in a team must report the same three counts.
    std::uint64_t variables, optima, constraints;
    explicit Sizes(const CppCorvane& lat)
        : variables(lat.variables.nvar), optima(lat.optima.count), constraints(lat.constraints.count) {}
    // The defaulted comparison requires all three counts to be equal.
    bool operator==(const Sizes&) const = default;
};

// The width is cast to unsigned before comparing, so any width that differs from the variable
// count is refused.
void check_variables_width(py::ssize_t n, const Sizes& sizes) {
    if (static_cast<std::uint64_t>(n) != sizes.variables)
        throw py::value_error("Input numpy array:" + std::to_string(n) + " doesn't match the variables:" +
                              std::to_string(sizes.variables) + "!");
}

// A buffer may have more rows than `variables`. Only the first m rows are written and any extra
// rows keep their values.
void check_rows(const RowBuffer& buffer, const char* name, py::ssize_t m) {
    if (buffer.rows() < m)
        throw py::value_error(std::string("Input numpy array ") + name + " has " +
                              std::to_string(buffer.rows()) + " rows, fewer than the " + std::to_string(m) +
                              " rows of variables!");
}

// The lock is taken first, and all widths and row counts are checked before any row is evaluated.
// After that, the population runs either serially on the current worker or in parallel across the
// pool.
void evolution(py::object self, py::object variables_arg, py::object objectives_arg, py::object cv_arg) {
    Corvane& c = corvane_of(self);
    ObjectLock lock(c);
    CppCorvane& cur = c.current();
    const RowBuffer variables(variables_arg, 2, "variables");
    const RowBuffer objectives(objectives_arg, 2, "objectives");
    const RowBuffer cv(cv_arg, 2, "CV");

    // Every width is judged against the current worker's tables.
    const Sizes sizes(cur);
    check_variables_width(variables.cols(), sizes);
    if (static_cast<std::uint64_t>(objectives.cols()) != sizes.optima)
        throw py::value_error("Input numpy array:" + std::to_string(objectives.cols()) +
                              " doesn't match the optima:" + std::to_string(sizes.optima) + "!");
    if (static_cast<std::uint64_t>(cv.cols()) != sizes.constraints)
        throw py::value_error("Input numpy array: " + std::to_string(cv.cols()) +
                              " doesn't match the constraints:" + std::to_string(sizes.constraints) + "!");

    // The row count of `variables` decides how many candidates are evaluated.
    const py::ssize_t m = variables.rows();
    check_rows(objectives, "objectives", m);
    check_rows(cv, "CV", m);

    // No more workers than the rows are worth, at the cost the last evaluation measured for one
    // candidate (every row its own worker while that is not known).
    const std::int64_t worth =
        c.candidate_seconds > 0.0
            ? static_cast<std::int64_t>(std::min(
                  static_cast<double>(m) * c.candidate_seconds / SECONDS_PER_THREAD, static_cast<double>(m)))
            : static_cast<std::int64_t>(m);
    // The serial path is used with fewer than two kernels, fewer than two rows, or too little work
    // for two workers. For example, if one candidate costs a quarter of SECONDS_PER_THREAD, 10
    // rows give 2.5, which truncates to 2 and allows the parallel path, while 7 rows give 1.75,
    // which truncates to 1 and stays serial.
    if (c.nkernel < 2 || m < 2 || worth < 2) {
        double seconds = 0.0;
        run_native(cur, AfterStop::ResultsAndOptics, [&] {
            const auto start = std::chrono::steady_clock::now();
            for (py::ssize_t i = 0; i < m; ++i) {
                // The interrupt is checked before each row, so Ctrl-C leaves that row and every
                // later one unwritten.
                interrupt::check();
                update(cur, variables.row(i), objectives.row(i), cv.row(i));
            }
            // The time covers the whole loop, so the stored cost is an average. For example, 8
            // rows taking 0.04 s store 0.005 s per candidate.
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            interrupt::check();
        });
        // With zero rows there is no division, and the previous cost estimate is kept.
        if (m > 0)
            c.candidate_seconds = seconds / static_cast<double>(m);
        return;
    }

    // Thread t evaluates on worker t: every worker of the team must have the current worker's tables,
    // or a row would be read or written beyond its width.
    const auto team = static_cast<int>(std::min<std::int64_t>(
        {static_cast<std::int64_t>(m), c.nkernel, static_cast<std::int64_t>(c.pool.size()), worth}));
    // Every team member is checked before any evaluation starts. An empty slot raises
    // RuntimeError, and a worker whose counts differ raises ValueError, so a failed check writes
    // no rows.
    for (int t = 0; t < team; ++t) {
        const CppCorvane* worker = c.pool[static_cast<std::size_t>(t)].get();
        if (worker == nullptr)
            throw std::runtime_error("worker " + std::to_string(t) + " of the pool holds no lattice");
        const Sizes own(*worker);
        if (!(own == sizes))
            throw py::value_error("Worker " + std::to_string(t) + " is out of step with the current worker: " +
                                  std::to_string(own.variables) + " variables, " + std::to_string(own.optima) +
                                  " optima and " + std::to_string(own.constraints) + " constraints instead of " +
                                  std::to_string(sizes.variables) + ", " + std::to_string(sizes.optima) +
                                  " and " + std::to_string(sizes.constraints) + "!");
    }
    // Only base addresses and row strides are passed, so the parallel loop finds row i of each
    // array as base plus i times stride, the same way row() does.
    const PopulationRows rows{variables.base(),      objectives.base(),      cv.base(),
                              variables.row_stride(), objectives.row_stride(), cv.row_stride()};
    double seconds = 0.0;
    run_native(cur, AfterStop::ResultsAndOptics,
               [&] { seconds = evolution_parallel_loop(c.pool, rows, m, team); });
    // The parallel path is reached only with at least two rows, so m is nonzero here.
    c.candidate_seconds = seconds / static_cast<double>(m);
}

// Evaluates one candidate on the current worker, never on the pool.
py::tuple call(py::object self, py::object x_arg) {
    Corvane& c = corvane_of(self);
    ObjectLock lock(c);
    CppCorvane& cur = c.current();
    // X must be a 1-D float64 buffer whose length equals the variable count.
    const RowBuffer x(x_arg, 1, "X");
    const Sizes sizes(cur);
    check_variables_width(x.cols(), sizes);
    // The output arrays are sized from the current worker's tables and filled with zeros, so any
    // value that update leaves unwritten reads 0.
    py::array_t<double> cv(static_cast<py::ssize_t>(sizes.constraints));
    py::array_t<double> objectives(static_cast<py::ssize_t>(sizes.optima));
    std::fill_n(cv.mutable_data(), cv.size(), 0.0);
    std::fill_n(objectives.mutable_data(), objectives.size(), 0.0);
    // The raw pointers are taken before run_native, so the lambda writes directly into the arrays
    // being returned.
    double* cv_out = cv.mutable_data();
    double* obj_out = objectives.mutable_data();
    run_native(cur, AfterStop::ResultsAndOptics, [&] {
        const auto start = std::chrono::steady_clock::now();
        update(cur, x.row(0), obj_out, cv_out);
        // The time is stored before the interrupt check, so a Ctrl-C raised afterwards still
        // leaves the measurement in place.
        c.candidate_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        interrupt::check();
    });
    // The constraint values come first and the objectives second, matching the order in CALL_DOC.
    return py::make_tuple(cv, objectives);
}

// The first line followed by "--" and a blank line follows CPython's text-signature convention, so
// the signature is read from this line and the rest is shown as the docstring.
const char* const EVOLUTION_DOC =
    "evolution(self, /, variables, objectives, CV)\n--\n\n"
    "Evaluate a population of optimisation candidates, one per row, and fill `objectives` and `CV`\n"
    "in place.\n\n"
    "Row i of `variables` holds candidate i, column j the j-th variable (\"VAR\" statements, in order).\n"
    "Each candidate is written into a lattice, which is recalculated; its constraint values go into row\n"
    "i of `CV` (a satisfied constraint is 0) and its objective values, times their weights, into row i\n"
    "of `objectives`. With at least two workers in use (set_parallel) and two rows, the rows are\n"
    "evaluated in parallel, thread t on worker t, without the interpreter lock, on no more workers\n"
    "than the rows are worth (about 5 ms of evaluation each, at the time one candidate took in the\n"
    "object's last evaluation); otherwise one after the other on the current worker. In parallel the rows "
    "are handed out one at a time to the threads that\n"
    "are free, so which worker evaluates a row (and which candidate a worker holds afterwards) may\n"
    "change from call to call; the rows' values do not. Candidates that make a periodic lattice\n"
    "unstable get the stability value in column 0 of `CV`, 1e10 in every other column and 1e10 for\n"
    "every objective.\n"
    "A candidate is infeasible, and is not evaluated, when one of its values is not finite: then\n"
    "every constraint and every objective reads 1e10. LOWER and UPPER (in either order) are the\n"
    "optimiser's search box: a finite value outside it is evaluated like any other.\n"
    "The same 1e10 replaces a constraint or objective that evaluates to NaN, and every value of a\n"
    "candidate for which a periodic lattice has no closed orbit or whose evaluation failed (the\n"
    "failure goes to the unraisable-error hook). So no\n"
    "failure reads as a feasible candidate or as a valid objective value, and serial and parallel\n"
    "evaluation give the same rows. With lazy_compute, an infeasible candidate skips the analyses\n"
    "that only the objectives need; their results read 1e12 (not computed).\n\n"
    "The call holds the object's lock. Ctrl-C stops it with KeyboardInterrupt: rows not reached keep\n"
    "their values, and the current worker's whole-line results are those from before the call (a\n"
    "following calc() recalculates the lattice with the variables it holds).\n\n"
    "Parameters\n----------\n"
    "variables : numpy.ndarray of float64, shape (M, number of variables)\n"
    "objectives : numpy.ndarray of float64, shape (M, number of objectives), written\n"
    "CV : numpy.ndarray of float64, shape (M, number of constraints), written\n"
    "    Writable arrays whose rows are contiguous.";

const char* const CALL_DOC =
    "__call__(self, /, X)\n--\n\n"
    "Evaluate one candidate `X` (float64, one value per variable) on the current worker.\n\n"
    "Returns\n-------\n(CV, objectives) : tuple of two new float64 arrays\n"
    "    The constraint values and the weighted objective values of the candidate.";

} // namespace

// init_evaluation_contexts runs once when the methods are registered, before either method can be
// called.
void register_evaluation_methods(py::class_<Corvane>& cls) {
    init_evaluation_contexts();
    cls.def("evolution", &evolution, py::arg("variables"), py::arg("objectives"), py::arg("CV"), EVOLUTION_DOC);
    cls.def("__call__", &call, py::arg("X"), CALL_DOC);
}

} // namespace zolvex::python
