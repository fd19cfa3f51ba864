#pragma once
// Lattices and test elements of the tracking and aperture tests: a mirror-symmetric FODO ring (with
// or without bending magnets and sextupoles) built through CppCorvane::append and calculated, a line
// of markers, and a marker subclass that records its passes, optionally kicks, and reports the OpenMP
// team size it ran in. Test elements are placed by pointing a line item at them after the line is
// built (append would clone them as plain markers). Also the brute-force reference of the aperture
// scans and the message of a refused request.
#include <omp.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "elements/dipole.hpp"
#include "elements/drift.hpp"
#include "elements/marker.hpp"
#include "elements/quadrupole.hpp"
#include "elements/sextupole.hpp"
#include "engine/corvane.hpp"
#include "test_support.hpp"

namespace zolvex::testing {

/// Status record of a ring: periodic, one period, 3 GeV electrons, aperture-scan settings that the
/// tests override.
inline StatRecord ring_stat() {
    StatRecord s = zero_stat();
    s.period = true;
    s.nperiods = 1;
    s.particle = 1;
    s.energy = 3e9;
    s.npara = 1;
    s.track_lines = 7;
    s.track_turns = 100;
    s.max_da_range = 10;
    s.mincouple = 0.01;
    s.rf_dp = 0.02;
    return s;
}

/// Mirror-symmetric FODO cell QF/2 SF D B D SD QD SD D B D SF QF/2 (6.1 m), `cells` of them closing a
/// ring. Without bends the magnets are replaced by drifts of the same length; without sextupoles their
/// strengths are 0 (they stay in the line, as drift-like kick integrators). The ring starts at the centre
/// of QF, a symmetry point: alpha_x = alpha_y = 0 and eta' = 0 there for every momentum deviation.
struct RingSpec {
    int cells = 8;
    bool bends = true;
    double k1f = 1.5;  ///< m^-2, focusing quadrupole
    double k1d = -1.5; ///< m^-2, defocusing quadrupole
    double k2f = 0.0;  ///< m^-3, sextupole next to QF
    double k2d = 0.0;  ///< m^-3, sextupole next to QD
    double energy = 3e9;
};

/// Number of elements after START that make_ring places (the END marker included).
inline std::size_t ring_components(const RingSpec& spec) {
    return static_cast<std::size_t>(13 * spec.cells + 1);
}

/// Builds the ring of `spec` and runs calculate(); the record's energy is set to `RingSpec::energy`.
inline std::unique_ptr<CppCorvane> make_ring(const RingSpec& spec, StatRecord stat = ring_stat()) {
    stat.energy = spec.energy;
    auto lattice = std::make_unique<CppCorvane>("RING", 1, spec.energy, ring_components(spec), stat);

    CppQuadrupole qf("QF"), qd("QD");
    qf.params[L] = 0.15;
    qf.params[K1] = spec.k1f;
    qd.params[L] = 0.3;
    qd.params[K1] = spec.k1d;
    CppSextupole sf("SF"), sd("SD");
    for (CppSextupole* sx : {&sf, &sd}) {
        sx->nslice = 2;
        sx->params[L] = 0.1;
    }
    sf.params[K2] = spec.k2f;
    sd.params[K2] = spec.k2d;
    CppDrift d("D");
    d.params[L] = 0.4;
    CppDipole b("B");
    b.params[L] = 1.5;
    b.params[ANGLE] = std::numbers::pi / spec.cells; // two per cell close the ring
    CppDrift bd("BD");
    bd.params[L] = 1.5;
    CppElement* bend = spec.bends ? static_cast<CppElement*>(&b) : &bd;
    CppMarker end("END");

    const std::vector<CppElement*> cell = {&qf, &sf, &d, bend, &d, &sd, &qd, &sd, &d, bend, &d, &sf, &qf};
    for (int c = 0; c < spec.cells; ++c)
        for (CppElement* e : cell)
            lattice->append(e, false);
    lattice->append(&end, false);
    lattice->calculate();
    return lattice;
}

/// A line of START and `n` markers M1 ... Mn (positions 0 ... n), not calculated.
inline std::unique_ptr<CppCorvane> make_marker_line(std::size_t n, StatRecord stat = ring_stat()) {
    auto lattice = std::make_unique<CppCorvane>("MARKERS", 1, 3e9, n, stat);
    for (std::size_t k = 1; k <= n; ++k) {
        std::string name = "M";
        name += std::to_string(k);
        CppMarker m(name);
        lattice->append(&m, false);
    }
    return lattice;
}

/// A marker that appends its position to `log` on each pass (when given), adds `kick` to x, and
/// raises `team` to the OpenMP team size it ran in (when given).
class PassRecorder : public CppMarker {
public:
    std::vector<unsigned>* log = nullptr;
    unsigned position = 0;
    double kick = 0.0;
    std::atomic<int>* team = nullptr;

    explicit PassRecorder(std::string name) : CppMarker(std::move(name)) {}
    int track_Particle(double particle[], const StatRecord*, bool) const override {
        if (log)
            log->push_back(position);
        particle[X] += kick;
        if (team) {
            const int size = omp_get_num_threads();
            int seen = team->load();
            while (size > seen && !team->compare_exchange_weak(seen, size)) {
            }
        }
        return 0;
    }
    /// Lane by lane through track_Particle, so that batch tracking records every pass too.
    void track_Batch(ParticleBatch& b, const double* coef, const StatRecord* stat, bool reversed) const override {
        CppElement::track_Batch(b, coef, stat, reversed);
    }
    bool track_Batch_tested(ParticleBatch& b, const double* coef, const StatRecord* stat, bool reversed,
                            const LaneAperture& a, LaneFlags flag) const override {
        return CppElement::track_Batch_tested(b, coef, stat, reversed, a, flag);
    }
};

/// One recorder per position of `lattice`, each placed at its position (the items keep pointing at them;
/// the vector must outlive the tracking).
inline std::vector<std::unique_ptr<PassRecorder>> place_recorders(CppCorvane& lattice,
                                                                  std::vector<unsigned>* log) {
    std::vector<std::unique_ptr<PassRecorder>> recorders;
    for (std::size_t p = 0; p <= lattice.length; ++p) {
        std::string name = "R";
        name += std::to_string(p);
        auto r = std::make_unique<PassRecorder>(name);
        r->log = log;
        r->position = static_cast<unsigned>(p);
        lattice.line_items[p]->element = r.get();
        recorders.push_back(std::move(r));
    }
    return recorders;
}

/// The ring's Courant-Snyder parameters of one plane at the start (TWS row of position 0).
struct PlaneTwiss {
    double beta, alpha, gamma;
};
inline PlaneTwiss start_twiss(const CppCorvane& lattice, bool vertical) {
    const double* row = lattice.line_items[0]->tws[-1];
    if (vertical)
        return {row[BETAY], row[ALPHAY], row[GAMMAY]};
    return {row[BETAX], row[ALPHAX], row[GAMMAX]};
}

/// A linear ring for the aperture scans (no sextupole strength), with the emittance replaced by a small
/// value so that every trial amplitude up to 500 sigma stays millimetres from the axis: nothing is
/// lost unless a test adds an aperture. Beam sizes with mincouple = 1: sigma_x^2 = emitx beta_x / 2,
/// sigma_y^2 = emitx beta_y / 2. With bends and dp0 != 0 the closed orbit at the start is off axis.
struct ApertureRing {
    std::unique_ptr<CppCorvane> lattice;
    double sigma_x, sigma_y, x_co;
};
inline ApertureRing make_aperture_ring(bool bends, double dp0, StatRecord stat = ring_stat()) {
    constexpr double emittance = 2e-11;
    RingSpec spec;
    spec.bends = bends;
    spec.k1f = bends ? 1.5 : 1.6; // unequal tunes without bends
    stat.dp0 = dp0;
    stat.mincouple = 1.0;
    ApertureRing ring{make_ring(spec, stat), 0, 0, 0};
    ring.lattice->glb[EMITX] = emittance;
    ring.sigma_x = std::sqrt(emittance * start_twiss(*ring.lattice, false).beta / 2.0);
    ring.sigma_y = std::sqrt(emittance * start_twiss(*ring.lattice, true).beta / 2.0);
    ring.x_co = ring.lattice->line_items[0]->loc[CODX];
    return ring;
}

/// The sextupole ring of the physics tests: a dynamic aperture of about 20 sigma horizontally with the
/// emittance from calculate.
inline std::unique_ptr<CppCorvane> make_sextupole_ring(StatRecord stat = ring_stat()) {
    RingSpec spec;
    spec.k2f = 10.0;
    spec.k2d = -15.0;
    return make_ring(spec, stat);
}

/// Places the elliptical aperture (Dx, Dy, Ax, Ay) at position `pos`.
inline void set_aperture(CppCorvane& lattice, std::size_t pos, double dx, double dy, double ax, double ay) {
    double* loc = lattice.line_items[pos]->loc;
    loc[DX] = dx;
    loc[DY] = dy;
    loc[AX] = ax;
    loc[AY] = ay;
}

/// The trial amplitudes of a descent: G, G - step, G - 2 step, ... >= 0, by repeated subtraction (the
/// rounding of the scans' own descent).
inline std::vector<double> descent_grid(double g, double step) {
    std::vector<double> grid;
    for (double a = g; a >= 0.0; a -= step)
        grid.push_back(a);
    return grid;
}

/// Reference radius of one search line from the survival of every grid amplitude (tracked one by one):
/// the descent stops at the first run of five survivors; the radius is the first amplitude of that
/// run (one step below the lowest lost amplitude above it), G when the run starts at G, and one step
/// below the lowest lost amplitude when no run of five fits before the grid ends.
inline double reference_radius(const std::vector<double>& grid, const std::vector<bool>& survives,
                               double step) {
    const std::size_t m = grid.size();
    for (std::size_t k = 0; k + 5 <= m; ++k) {
        bool run = true;
        for (std::size_t j = k; j < k + 5; ++j)
            run = run && survives[j];
        if (run)
            return grid[k];
    }
    std::size_t last_lost = m;
    for (std::size_t k = 0; k < m; ++k)
        if (!survives[k])
            last_lost = k;
    return last_lost == m ? grid[0] : grid[last_lost] - step;
}

/// Beam sizes (m) at the start of a calculated lattice from its emittance shared between the planes by
/// the coupling ratio kappa: sigma_x^2 = emitx beta_x / (1 + kappa), sigma_y^2 = emitx kappa beta_y /
/// (1 + kappa).
struct BeamSizes {
    double x, y;
};
inline BeamSizes start_beam_sizes(const CppCorvane& lattice, double kappa) {
    const double* start = lattice.line_items[0]->tws[-1];
    return {std::sqrt(lattice.glb[EMITX] * start[BETAX] / (1 + kappa)),
            std::sqrt(lattice.glb[EMITX] * kappa * start[BETAY] / (1 + kappa))};
}

/// Where the trial particles of one search line start: x = a cx sigma_x + x0, y = a cy sigma_y + 1e-8
/// (a the amplitude in beam sizes), momentum deviation dp.
struct SearchLine {
    double cx, cy, x0, dp;
};

/// Brute-force radius of one search line: every amplitude of `grid` tracked as its own particle over
/// `turns` turns of the whole lattice, the radius then from reference_radius.
inline double brute_force_radius(const CppCorvane& lattice, const SearchLine& line, const BeamSizes& sigma,
                                 const std::vector<double>& grid, double step, unsigned turns) {
    const unsigned end = static_cast<unsigned>(lattice.length);
    std::vector<bool> survives;
    for (double a : grid) {
        double row[9] = {
            a * line.cx * sigma.x + line.x0, 0, a * line.cy * sigma.y + 1e-8, 0, 0, line.dp, 0, 0, 0};
        lattice.track_particle_turns(row, 0, end, 1, turns);
        survives.push_back(row[LOSS] == 0.0);
    }
    return reference_radius(grid, survives, step);
}

/// The message of the std::invalid_argument that `call` throws, or "<other exception>" / "<no
/// exception>".
inline std::string invalid_argument_message(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::invalid_argument& e) {
        return e.what();
    } catch (...) {
        return "<other exception>";
    }
    return "<no exception>";
}

} // namespace zolvex::testing
