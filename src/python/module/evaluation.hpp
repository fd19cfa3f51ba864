#pragma once
/// The evaluation of optimisation candidates on native lattices: the internal operations that write a
/// candidate's variables, recalculate the lattice and fill its constraint and objective values, and
/// the parallel loop over a population. None of them needs the interpreter lock; each takes it only to
/// report a native failure through Python's unraisable-error hook, and carries on.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/sentinels.hpp"
#include "corvane_object.hpp"

namespace zolvex::python {

/// Constraint value of every constraint but the first of a candidate whose periodic one-turn matrix
/// is unstable.
inline constexpr double UNSTABLE_CONSTRAINT = INVALID_VALUE;
/// Penalty per further constraint in the constraint sum of such a candidate.
inline constexpr double UNSTABLE_PENALTY = 1e20;
/// Every constraint and objective value of a candidate that could not be evaluated: variables that
/// are not finite or lie outside their LOWER/UPPER bounds, a periodic lattice without closed orbit, a
/// native failure, or (objectives only) a periodic lattice that the candidate makes unstable. Also
/// replaces a value that is not a finite number (NaN or an infinity).
inline constexpr double INVALID_CANDIDATE_VALUE = INVALID_VALUE;
/// `stat.larger_monitor_dp` above this factor adds the tunes at the larger momentum deviation.
inline constexpr double LARGER_MONITOR_THRESHOLD = 1.0;

/// Creates the context names under which the internal operations report their failures. Called once
/// with the interpreter lock held, before any evaluation.
void init_evaluation_contexts();

/// How the constraint stage of a candidate ended.
enum class CandidateState { Evaluated, Unstable, Failed };

/// True when every value of x[0 ... nvar-1] is finite. LOWER and UPPER are the optimiser's search
/// box, not the lattice's domain: a finite value outside them is evaluated like any other.
bool admissible(const CppCorvane& lat, const double* x) noexcept;

/// Writes x[0 ... nvar-1] into the independent variables of `lat` (in `var_names` order), then
/// evaluates the dependent variables in their order. False when that failed (reported) or was stopped.
bool update_variables(CppCorvane& lat, const double* x) noexcept;

/// Recalculates `lat` for the candidate written into it, fills cv[0 ... count-1] with the constraint
/// values and returns the sum of their squares. A native failure is reported and fills every value
/// with INVALID_CANDIDATE_VALUE (sum infinite). `state`, when given, tells how the stage ended.
double update_constraints(CppCorvane& lat, double* cv, CandidateState* state = nullptr) noexcept;

/// Fills obj[0 ... count-1] with the weighted objective values and returns the sum of their squares;
/// the analyses that only the objectives need run when `feasible` or without lazy computation.
double update_optima(CppCorvane& lat, double* obj, bool feasible) noexcept;

/// One candidate: variables, constraints, then objectives (feasible when the constraint sum is 0.0).
/// The members of the chromaticity knobs start every candidate at k2 = 0, so that a row does not
/// depend on the candidates the worker evaluated before it.
/// A candidate that is not admissible, fails, or makes a periodic lattice unstable gets
/// INVALID_CANDIDATE_VALUE for every objective (and every constraint unless unstable, whose values
/// are the stability value and 1e10), the same result on every worker.
void update(CppCorvane& lat, const double* x, double* obj, double* cv) noexcept;

/// Row addresses of a population: row i of an array starts at base + i * row_stride bytes and holds
/// consecutive doubles.
struct PopulationRows {
    char* variables;
    char* objectives;
    char* cv;
    std::ptrdiff_t variables_stride;
    std::ptrdiff_t objectives_stride;
    std::ptrdiff_t cv_stride;

    const double* x(std::ptrdiff_t i) const {
        return reinterpret_cast<const double*>(variables + i * variables_stride);
    }
    double* obj(std::ptrdiff_t i) const { return reinterpret_cast<double*>(objectives + i * objectives_stride); }
    double* c(std::ptrdiff_t i) const { return reinterpret_cast<double*>(cv + i * cv_stride); }
};

/// Evaluates rows 0 ... m-1 with `nthreads` threads, the rows handed out one at a time (parallel_for):
/// thread t evaluates the rows it takes on `workers[t]`, so candidates of very different cost (an
/// unstable one against one that runs an aperture scan) keep every thread busy. Call without the interpreter
/// lock; `workers` must hold at least `nthreads` lattices, and these must agree on their table sizes with the
/// rows' widths. Returns the seconds the rows' evaluations took together (the threads' waits left out).
/// Throws Interrupted when stopped (rows not reached keep their values).
double evolution_parallel_loop(const std::vector<std::unique_ptr<CppCorvane>>& workers,
                               const PopulationRows& rows, std::ptrdiff_t m, int nthreads);

} // namespace zolvex::python
