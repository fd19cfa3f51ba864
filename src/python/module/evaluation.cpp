// Evaluation of optimisation candidates: a candidate's variables are written into a native lattice,
// the lattice is recalculated, the analyses that the constraint and objective expressions need are
// run, and the expressions are evaluated into the caller's rows. These operations run without the
// interpreter lock (several threads, each on its own worker lattice); a native failure is converted
// to its Python exception and handed to the unraisable-error hook under the operation's name, and the
// evaluation goes on.
#include "evaluation.hpp"

#include <pybind11/detail/exception_translation.h>
#include <pybind11/pybind11.h>

#include "base/interrupt.hpp"
#include "engine/parallel_loop.hpp"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace zolvex::python {

namespace {

enum Context : int { VARIABLES_CONTEXT, CONSTRAINTS_CONTEXT, OPTIMA_CONTEXT, CONTEXT_COUNT };

/// The qualified names under which the three operations report. Created once and kept for the life of
/// the process, so that reporting from a worker thread allocates no name.
PyObject* contexts[CONTEXT_COUNT] = {nullptr, nullptr, nullptr};

/// Reports the exception being handled (call from inside a catch block) under the operation's name.
void report_failure(Context which) noexcept { report_unraisable(contexts[which]); }

bool needs(const std::unordered_map<std::uint64_t, bool>& table, std::uint64_t key) {
    const auto found = table.find(key);
    return found != table.end() && found->second;
}

/// The value of expression k of a table (0.0 for a missing node).
double evaluate_at(const std::vector<AST*>& exprs, std::size_t k) {
    return k < exprs.size() && exprs[k] != nullptr ? exprs[k]->evaluate() : 0.0;
}

/// Dynamic aperture of the on-momentum scan (no boundary output) or the off-momentum aperture, after
/// the on-momentum optics are propagated again.
void run_aperture(CppCorvane& lat) {
    lat.twiss();
    if (lat.stat.off_or_on_DA)
        lat.compute_DA(nullptr);
    else
        lat.compute_off_DA();
}

/// Driving terms, and the off-momentum driving terms when the status asks for them.
void run_driving_terms(CppCorvane& lat) {
    lat.compute_driving_terms();
    if (lat.stat.off_momentum_rdts) {
        lat.compute_off_momentum_RDTs();
        lat.twiss();
    }
}

/// Sets k2 of every member of the chromaticity knobs in use to 0. A candidate's knob values are
/// computed from its optics without the knob sextupoles (their own share is taken out of the
/// chromaticity); starting every candidate from that state, rather than from the strengths the
/// previous candidate on this worker left behind, makes a row independent of which rows were evaluated
/// before it: off momentum those strengths act on the orbit and the optics, on momentum they still
/// change the rounding of the chromaticity that is taken out.
void reset_knob_members(CppCorvane& lat) {
    const ChromKnobs& knobs = lat.chrom_knobs;
    const ChromKnob* family[2] = {knobs.use_x ? &knobs.knob_x : nullptr,
                                  knobs.use_y ? &knobs.knob_y : nullptr};
    for (const ChromKnob* knob : family) {
        if (knob == nullptr)
            continue;
        for (const std::uint64_t p : knob->set_positions) {
            if (p > lat.length || p >= lat.line_items.size() || lat.line_items[p] == nullptr)
                continue; // refused by the correction itself
            CppElement* e = lat.line_items[p]->element;
            if (e != nullptr && e->params.count(K2) != 0)
                e->params[K2] = 0.0;
        }
    }
}

/// A constraint or objective value that is not a finite number (NaN, or an infinity such as LOG(0) or
/// 1/0) cannot read as satisfied or as a result: a minimiser would take -inf as the best candidate
/// there is, and +inf would overflow the sums of squares it compares.
double reported(double value) {
    return std::isfinite(value) ? value : INVALID_CANDIDATE_VALUE;
}

} // namespace

bool admissible(const CppCorvane& lat, const double* x) noexcept {
    const VariableTable& table = lat.variables;
    const std::size_t n = static_cast<std::size_t>(table.nvar);
    for (std::size_t j = 0; j < n && j < table.var_names.size(); ++j)
        if (!std::isfinite(x[j]))
            return false;
    return true;
}

void init_evaluation_contexts() {
    static const char* const names[CONTEXT_COUNT] = {"_update_variables", "_update_constraints",
                                                     "_update_optima"};
    for (int i = 0; i < CONTEXT_COUNT; ++i) {
        if (contexts[i])
            continue;
        const std::string name = std::string(CORVANE_QUALNAME) + "." + names[i];
        contexts[i] = PyUnicode_FromString(name.c_str());
        if (!contexts[i])
            throw py::error_already_set();
    }
}

bool update_variables(CppCorvane& lat, const double* x) noexcept {
    try {
        VariableTable& table = lat.variables;
        const std::size_t n = static_cast<std::size_t>(table.nvar);
        for (std::size_t j = 0; j < n && j < table.var_names.size(); ++j) {
            const auto found = table.vars.find(table.var_names[j]);
            if (found == table.vars.end())
                continue;
            auto* var = dynamic_cast<VariableNode*>(found->second);
            if (var != nullptr && var->ref != nullptr && var->ref->target != nullptr)
                var->ref->assign(x[j]);
        }
        // Dependent variables recompute their bound quantity from the independent ones, in order.
        for (const std::string& name : table.covar_names) {
            const auto found = table.covars.find(name);
            if (found != table.covars.end() && found->second != nullptr)
                found->second->evaluate();
        }
        return true;
    } catch (const Interrupted&) {
        return false;
    } catch (...) {
        report_failure(VARIABLES_CONTEXT);
        return false;
    }
}

double update_constraints(CppCorvane& lat, double* cv, CandidateState* state) noexcept {
    if (state)
        *state = CandidateState::Failed;
    try {
        StatRecord& stat = lat.stat;
        ConstraintSet& constraints = lat.constraints;
        const std::uint64_t count = constraints.count;

        // The closed-orbit search writes position 0's orbit only when it converges; otherwise the
        // lattice keeps the transfer matrices of an earlier candidate, and this candidate's results
        // would depend on what the worker evaluated before. A NaN put there first tells a failed search.
        double& start_orbit_x = lat.line_items[0]->loc[CODX];
        start_orbit_x = std::numeric_limits<double>::quiet_NaN();

        // Linear optics and whole-ring results of the candidate, without the driving-term engines.
        const bool drivingterms = stat.computedrivingterms;
        auto calculate_linear = [&] {
            stat.computedrivingterms = false;
            try {
                lat.calculate();
            } catch (...) {
                stat.computedrivingterms = drivingterms;
                throw;
            }
            stat.computedrivingterms = drivingterms;
        };
        calculate_linear();
        if ((stat.period && std::isnan(start_orbit_x)) || lat.start_optics_invalid()) {
            // No closed orbit, or a transfer line without start optics: no constraint can be met and
            // no result is this candidate's.
            std::fill_n(cv, count, INVALID_CANDIDATE_VALUE);
            return std::numeric_limits<double>::infinity();
        }

        // Constraint 0 of a periodic lattice is its stability test: positive when a trace of the
        // one-turn matrix exceeds 2 in magnitude. Without any constraint there is no test to read.
        const double b = stat.period && count > 0 ? evaluate_at(constraints.exprs, 0) : 0.0;
        if (b > 0.0) {
            for (std::uint64_t k = 0; k < count; ++k)
                cv[k] = UNSTABLE_CONSTRAINT;
            cv[0] = reported(b);
            if (state)
                *state = CandidateState::Unstable;
            return static_cast<double>(count - 1) * UNSTABLE_PENALTY + cv[0] * cv[0];
        }

        // Whether the optics rows may have been left other than a full propagation leaves them: by a
        // chromaticity correction or an analysis (settle_optics adds the engine's own cases).
        bool disturbed = false;
        const ChromKnobs& knobs = lat.chrom_knobs;
        if (knobs.use_x || knobs.use_y) {
            disturbed = true;
            const double dqx = knobs.use_x && knobs.knob_x.aim ? knobs.knob_x.aim->evaluate() : 0.0;
            const double dqy = knobs.use_y && knobs.knob_y.aim ? knobs.knob_y.aim->evaluate() : 0.0;
            lat.correct_chromaticity(dqx, dqy);
            // Off momentum the knob sextupoles steer the closed orbit and focus along it: the whole-ring
            // results of the calculation above belong to the ring before the correction.
            if (stat.dp0 != 0.0)
                calculate_linear();
        }

        const auto& need = constraints.needs;
        if (needs(need, NEED_DRIVING_TERMS) && drivingterms) {
            disturbed = true;
            run_driving_terms(lat);
        }
        if (needs(need, NEED_HIGH_ORDER_CHROM) && (stat.second_order_chrom || stat.third_order_chrom)) {
            disturbed = true;
            lat.compute_high_order_chromaticity(stat.dp);
            // A new start and propagation: the rows are those a propagation writes, whatever the
            // correction or the driving terms left before.
            lat.twiss();
            disturbed = false;
        }
        if (needs(need, NEED_LARGE_OFF_MOMENTUM_TUNES)) {
            disturbed = true;
            lat.compute_large_off_momentum_tunes(stat.monitor_dp);
        }
        if (needs(need, NEED_TUNE_SPREAD)) {
            disturbed = true;
            lat.compute_off_momentum_sum_square(stat.rf_dp);
        }
        if (needs(need, NEED_APERTURE)) {
            disturbed = true;
            run_aperture(lat);
        }

        // The analyses leave off-momentum optics rows behind: the on-momentum ones again.
        lat.settle_optics(disturbed, false);

        // Named expressions first: their cached values are what the constraints and objectives read.
        ExpressionTable& expressions = lat.expressions;
        for (const std::string& id : expressions.id_names) {
            const auto found = expressions.entries.find(id);
            if (found != expressions.entries.end() && found->second != nullptr)
                found->second->evaluate();
        }

        double sum = 0.0;
        for (std::uint64_t k = 0; k < count; ++k) {
            cv[k] = reported(evaluate_at(constraints.exprs, static_cast<std::size_t>(k)));
            sum += cv[k] * cv[k];
        }
        if (state)
            *state = CandidateState::Evaluated;
        return sum;
    } catch (const Interrupted&) {
    } catch (...) {
        report_failure(CONSTRAINTS_CONTEXT);
    }
    // A failed evaluation is never feasible: every constraint reads as violated.
    std::fill_n(cv, lat.constraints.count, INVALID_CANDIDATE_VALUE);
    return std::numeric_limits<double>::infinity();
}

double update_optima(CppCorvane& lat, double* obj, bool feasible) noexcept {
    try {
        StatRecord& stat = lat.stat;
        OptimaSet& optima = lat.optima;
        if (feasible || !stat.lazy_compute) {
            // An analysis that the constraints need ran in the constraint stage for this candidate.
            const auto& need = optima.needs;
            const auto& done = lat.constraints.needs;
            auto only_here = [&](std::uint64_t key) { return needs(need, key) && !needs(done, key); };
            if (only_here(NEED_DRIVING_TERMS) && stat.computedrivingterms)
                run_driving_terms(lat);
            if (only_here(NEED_HIGH_ORDER_CHROM) && (stat.second_order_chrom || stat.third_order_chrom)) {
                lat.compute_high_order_chromaticity(stat.dp);
                lat.twiss();
            }
            if (only_here(NEED_LARGE_OFF_MOMENTUM_TUNES))
                lat.compute_large_off_momentum_tunes(stat.monitor_dp);
            // The tunes at the larger deviation replace those at monitor_dp for the objectives.
            if (stat.larger_monitor_dp > LARGER_MONITOR_THRESHOLD)
                lat.compute_large_off_momentum_tunes(stat.larger_monitor_dp * stat.monitor_dp);
            if (only_here(NEED_TUNE_SPREAD))
                lat.compute_off_momentum_sum_square(stat.rf_dp);
            if (only_here(NEED_APERTURE))
                run_aperture(lat);
        }

        double sum = 0.0;
        const std::uint64_t count = optima.count;
        for (std::uint64_t k = 0; k < count; ++k) {
            const std::size_t i = static_cast<std::size_t>(k);
            const double weight = i < optima.weights.size() ? optima.weights[i] : 1.0;
            obj[k] = reported(evaluate_at(optima.exprs, i) * weight);
            sum += obj[k] * obj[k];
        }
        return sum;
    } catch (const Interrupted&) {
    } catch (...) {
        report_failure(OPTIMA_CONTEXT);
    }
    // A failed objective never reads as a result.
    std::fill_n(obj, lat.optima.count, INVALID_CANDIDATE_VALUE);
    return std::numeric_limits<double>::infinity();
}

void update(CppCorvane& lat, const double* x, double* obj, double* cv) noexcept {
    const std::uint64_t nconstraints = lat.constraints.count, noptima = lat.optima.count;
    auto reject = [&] {
        std::fill_n(cv, nconstraints, INVALID_CANDIDATE_VALUE);
        std::fill_n(obj, noptima, INVALID_CANDIDATE_VALUE);
    };
    // A candidate outside the variables' domain is not evaluated (the lattice keeps its values).
    if (!admissible(lat, x)) {
        reject();
        return;
    }
    reset_knob_members(lat);
    if (!update_variables(lat, x)) {
        reject();
        return;
    }
    CandidateState state = CandidateState::Failed;
    const double sum = update_constraints(lat, cv, &state);
    if (state != CandidateState::Evaluated) {
        // Unstable or failed: the objectives of such a lattice would read whatever an earlier
        // candidate left behind, so they get the fixed value instead, the same on every worker.
        std::fill_n(obj, noptima, INVALID_CANDIDATE_VALUE);
        return;
    }
    // Feasible only when every constraint is exactly satisfied.
    update_optima(lat, obj, sum == 0.0);
}

double evolution_parallel_loop(const std::vector<std::unique_ptr<CppCorvane>>& workers,
                               const PopulationRows& rows, std::ptrdiff_t m, int nthreads) {
    // Each thread adds up the time of its own rows (a slot of its own, written once per row).
    std::vector<double> busy(static_cast<std::size_t>(std::max(nthreads, 1)), 0.0);
    parallel_for(nthreads, static_cast<long>(m), [&](long i) {
        const auto t = static_cast<std::size_t>(omp_get_thread_num());
        CppCorvane& lat = *workers[t];
        interrupt::check();
        const auto start = std::chrono::steady_clock::now();
        update(lat, rows.x(i), rows.obj(i), rows.c(i));
        busy[t] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    double total = 0.0;
    for (double b : busy)
        total += b;
    return total;
}

} // namespace zolvex::python
