#pragma once
// Test rings and lines for the native lattice engine.
//
// A line is described by plain data (ElementSpec + reversed flag), so that a test can build the native
// lattice from it (make_element / build_lattice) and, independently, compute reference optics from the
// same numbers (reference_optics.hpp) without going through the element classes.
//
//   auto ring = zolvex::testing::make_dba_ring();            // 16-cell DBA, one cell, period = true
//   ring->calculate();
//   auto fodo = zolvex::testing::make_fodo_ring({.nslice = 4, .stat = {.slice = true}});
//   auto whole = zolvex::testing::make_dba_ring({.ncells = 8, .ncopies = 8});   // nperiods = 1
//
// Only native core headers are used here (no GoogleTest, no Eigen), so benchmarks include it too.
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "elements/dipole.hpp"
#include "elements/drift.hpp"
#include "elements/exact_drift.hpp"
#include "elements/marker.hpp"
#include "elements/octupole.hpp"
#include "elements/quadrupole.hpp"
#include "elements/sextupole.hpp"
#include "elements/tuning.hpp"
#include "engine/corvane.hpp"

namespace zolvex::testing {

/// One element as data: kind, name, parameters (KWD index, value) in display order, slice count.
struct ElementSpec {
    int kind = MARKER;
    std::string name;
    std::vector<std::pair<int, double>> params;
    std::uint64_t nslice = 1;

    /// The value of parameter `key`, 0.0 when absent (as the engine reads it).
    double get(int key) const {
        for (const auto& [k, v] : params)
            if (k == key)
                return v;
        return 0.0;
    }
};

/// One position of a line.
struct Placement {
    ElementSpec element;
    bool reversed = false;
};

using LineSpec = std::vector<Placement>;

inline ElementSpec marker_spec(std::string name) {
    return {MARKER, std::move(name), {}, 1};
}
inline ElementSpec drift_spec(std::string name, double len) {
    return {DRIFT, std::move(name), {{L, len}}, 1};
}
inline ElementSpec exact_drift_spec(std::string name, double len, std::uint64_t nslice = 1) {
    return {EXACTDRIFT, std::move(name), {{L, len}}, nslice};
}
inline ElementSpec quad_spec(std::string name, double len, double k1, std::uint64_t nslice = 1) {
    return {QUADRUPOLE, std::move(name), {{L, len}, {K1, k1}, {NSLICE, double(nslice)}}, nslice};
}
/// Sector bend; e1, e2 are the edge angles in units of the bending angle.
inline ElementSpec bend_spec(std::string name, double len, double angle, double k1 = 0.0, double e1 = 0.0,
                             double e2 = 0.0, std::uint64_t nslice = 1) {
    return {DIPOLE,
            std::move(name),
            {{L, len}, {ANGLE, angle}, {K1, k1}, {E1, e1}, {E2, e2}, {NSLICE, double(nslice)}},
            nslice};
}
inline ElementSpec sext_spec(std::string name, double len, double k2, std::uint64_t nslice = 1) {
    return {SEXTUPOLE, std::move(name), {{L, len}, {K2, k2}, {NSLICE, double(nslice)}}, nslice};
}
inline ElementSpec oct_spec(std::string name, double len, double k3, std::uint64_t nslice = 1) {
    return {OCTUPOLE, std::move(name), {{L, len}, {K3, k3}, {NSLICE, double(nslice)}}, nslice};
}
/// Tuning element with equal entrance and exit optics (betax, alphax, betay, alphay, etax, etapx).
inline ElementSpec tuning_spec(std::string name, double len, double dnux, double dnuy, double betax = 10.0,
                               double alphax = 0.0, double betay = 10.0, double alphay = 0.0,
                               double etax = 0.0, double etapx = 0.0) {
    return {TUNING,
            std::move(name),
            {{L, len},
             {DNUX, dnux},
             {DNUY, dnuy},
             {BETAX1, betax},
             {ALPHAX1, alphax},
             {BETAY1, betay},
             {ALPHAY1, alphay},
             {ETAX1, etax},
             {ETAPX1, etapx},
             {BETAX2, betax},
             {ALPHAX2, alphax},
             {BETAY2, betay},
             {ALPHAY2, alphay},
             {ETAX2, etax},
             {ETAPX2, etapx}},
            1};
}

/// A native element of the description's kind carrying its parameters (param_keys in the order given).
inline std::unique_ptr<CppElement> make_element(const ElementSpec& element) {
    std::unique_ptr<CppElement> e;
    switch (element.kind) {
    case MARKER:
        e = std::make_unique<CppMarker>(element.name);
        break;
    case DRIFT:
        e = std::make_unique<CppDrift>(element.name);
        break;
    case EXACTDRIFT:
        e = std::make_unique<CppExactDrift>(element.name);
        break;
    case DIPOLE:
        e = std::make_unique<CppDipole>(element.name);
        break;
    case QUADRUPOLE:
        e = std::make_unique<CppQuadrupole>(element.name);
        break;
    case SEXTUPOLE:
        e = std::make_unique<CppSextupole>(element.name);
        break;
    case OCTUPOLE:
        e = std::make_unique<CppOctupole>(element.name);
        break;
    case TUNING:
        e = std::make_unique<CppTuning>(element.name);
        break;
    default:
        throw std::invalid_argument("make_element: no class for kind " + std::to_string(element.kind));
    }
    e->nslice = element.nslice;
    for (const auto& [key, value] : element.params) {
        e->param_keys.push_back(key);
        e->params[key] = value;
    }
    return e;
}

/// Options of the test status record (everything else zero, as a fresh Status would carry it).
struct StatOptions {
    bool period = true;
    std::uint64_t nperiods = 1;
    bool slice = false;
    double dp0 = 0.0;
    bool computedrivingterms = false;
    bool printout = false;
    bool combineddipole = false;
    bool expand = false;
    double mincouple = 0.01;
    std::int64_t NP = 10000000000LL;
    double rf_dp = 0.03;
};

inline StatRecord make_stat(const StatOptions& o) {
    StatRecord s{};
    s.period = o.period;
    s.nperiods = o.nperiods;
    s.slice = o.slice;
    s.dp0 = o.dp0;
    s.computedrivingterms = o.computedrivingterms;
    s.printout = o.printout;
    s.combineddipole = o.combineddipole;
    s.expand = o.expand;
    s.mincouple = o.mincouple;
    s.NP = o.NP;
    s.rf_dp = o.rf_dp;
    return s;
}

/// Builds a lattice of START + the line, as the Python constructor does (energy in eV, particle 1 =
/// electron).
inline std::unique_ptr<CppCorvane> build_lattice(const std::string& name, const StatRecord& stat,
                                                 const LineSpec& line, double energy = 3e9,
                                                 std::size_t particle = 1) {
    auto lattice = std::make_unique<CppCorvane>(name, particle, energy, line.size(), stat);
    for (const Placement& p : line) {
        auto e = make_element(p.element);
        lattice->append(e.get(), p.reversed);
    }
    return lattice;
}

/// Start optics of a transfer line, written where the Python constructor writes them: `tws0` and row 0 of
/// the start marker (gamma is recomputed by initialoptics).
inline void set_start_optics(CppCorvane& lattice, double betax, double alphax, double betay, double alphay,
                             double etax = 0.0, double etapx = 0.0) {
    double* row = lattice.line_items[0]->tws[0];
    for (double* t : {lattice.tws0, row}) {
        t[BETAX] = betax;
        t[ALPHAX] = alphax;
        t[GAMMAX] = (1.0 + alphax * alphax) / betax;
        t[BETAY] = betay;
        t[ALPHAY] = alphay;
        t[GAMMAY] = (1.0 + alphay * alphay) / betay;
        t[ETAX] = etax;
        t[ETAPX] = etapx;
    }
}

// ---------------------------------------------------------------- FODO ring

/// FODO cell QF/2 D B D QD D B D QF/2 of 5.8 m with two sector bends of pi/ncells each (no edges):
/// cell tunes about 0.237 / 0.186 for kf = 1.0.
struct FodoOptions {
    std::uint64_t ncells = 10;   ///< periods of the ring; the bending angle per cell is 2 pi / ncells
    double kf = 1.0;             ///< QF gradient (m^-2)
    double kd = -1.0;            ///< QD gradient (m^-2)
    std::uint64_t nslice = 1;    ///< slice count of quadrupoles and bends
    double k2f = 0.0, k2d = 0.0; ///< non-zero: thin sextupoles SF / SD (l = 0) next to the quadrupoles
    StatOptions stat{};
    std::uint64_t nperiods = 0; ///< stat.nperiods of the ring; 0 means ncells
    double energy = 3e9;
};

inline LineSpec fodo_line(const FodoOptions& o) {
    const double angle = std::numbers::pi / double(o.ncells);
    const ElementSpec qf = quad_spec("QF", 0.2, o.kf, o.nslice);
    const ElementSpec qd = quad_spec("QD", 0.4, o.kd, o.nslice);
    const ElementSpec d = drift_spec("D", 0.5);
    const ElementSpec b = bend_spec("B", 1.5, angle, 0.0, 0.0, 0.0, o.nslice);
    const bool sext = o.k2f != 0.0 || o.k2d != 0.0;
    LineSpec line;
    line.push_back({qf});
    if (sext)
        line.push_back({sext_spec("SF", 0.0, o.k2f)});
    line.push_back({d});
    line.push_back({b});
    line.push_back({d});
    if (sext)
        line.push_back({sext_spec("SD", 0.0, o.k2d)});
    line.push_back({qd});
    if (sext)
        line.push_back({sext_spec("SD", 0.0, o.k2d)});
    line.push_back({d});
    line.push_back({b});
    line.push_back({d});
    if (sext)
        line.push_back({sext_spec("SF", 0.0, o.k2f)});
    line.push_back({qf});
    return line;
}

/// The FODO ring: one cell with period = true and nperiods = ncells.
inline std::unique_ptr<CppCorvane> make_fodo_ring(FodoOptions o = {}) {
    o.stat.period = true;
    o.stat.nperiods = o.nperiods ? o.nperiods : o.ncells;
    return build_lattice("FODO", make_stat(o.stat), fodo_line(o), o.energy);
}

/// One FODO cell of the FODO ring (ncells = 10) as a whole ring (N = 1), with thin sextupoles of
/// strengths k2f, k2d when they are non-zero and, with `octupoles`, the thin octupoles OF (k3 = 200)
/// and OD (k3 = -150) inserted at line indices 1 (after QF) and 5: the rings of the
/// amplitude-dependent tune-shift checks.
inline LineSpec fodo_cell(double k2f, double k2d, bool octupoles) {
    FodoOptions f;
    f.ncells = 10;
    f.k2f = k2f;
    f.k2d = k2d;
    LineSpec line = fodo_line(f);
    if (octupoles) {
        line.insert(line.begin() + 1, {oct_spec("OF", 0.0, 200.0)});
        line.insert(line.begin() + 5, {oct_spec("OD", 0.0, -150.0)});
    }
    return line;
}

// ---------------------------------------------------------------- DBA ring

/// Double-bend achromat-like cell (not tuned achromatic) of 10.8 m: combined-function bends with a
/// defocusing gradient and unequal edges (e1 = 0.5, e2 = 0.3, the second bend placed reversed so the cell
/// is mirror-symmetric), two thick sextupoles SF around the centre quadrupole, two thick SD outside the
/// bends. Cell tunes about 0.341 / 0.301.
struct DbaOptions {
    std::uint64_t ncells = 16;                  ///< periods; the bending angle is 2 pi / (2 ncells) per bend
    double kqf1 = 1.5, kqd1 = -1.0, kqf2 = 1.0; ///< outer doublet and centre quadrupole (m^-2)
    double kbend = -0.3;                        ///< bend gradient (m^-2)
    double e1 = 0.5, e2 = 0.3;                  ///< edge angles in units of the bending angle
    double k2f = 2.0, k2d = -3.0;               ///< sextupole strengths (m^-3)
    std::uint64_t nslice = 1;                   ///< slice count of quadrupoles, bends and sextupoles
    std::uint64_t ncopies = 1;                  ///< cells in the line; ncopies = ncells: the whole ring
    StatOptions stat{};
    double energy = 3e9;
    std::uint64_t nperiods = 0; ///< stat.nperiods of the ring; 0 means ncells / ncopies
};

inline LineSpec dba_line(const DbaOptions& o) {
    const double angle = std::numbers::pi / double(o.ncells);
    const ElementSpec d0 = drift_spec("D0", 2.0), d1 = drift_spec("D1", 0.3), d2 = drift_spec("D2", 0.5);
    const ElementSpec d3 = drift_spec("D3", 0.3), d4 = drift_spec("D4", 0.2);
    const ElementSpec qf1 = quad_spec("QF1", 0.3, o.kqf1, o.nslice),
                      qd1 = quad_spec("QD1", 0.3, o.kqd1, o.nslice);
    const ElementSpec qf2 = quad_spec("QF2", 0.4, o.kqf2, o.nslice);
    const ElementSpec b = bend_spec("B1", 1.0, angle, o.kbend, o.e1, o.e2, o.nslice);
    const ElementSpec sf = sext_spec("SF", 0.2, o.k2f, o.nslice);
    const ElementSpec sd = sext_spec("SD", 0.1, o.k2d, o.nslice);
    LineSpec cell = {{d0}, {qf1}, {d1}, {qd1},     {sd}, {d2}, {b},   {d3}, {sf},  {d4}, {qf2},
                     {d4}, {sf},  {d3}, {b, true}, {d2}, {sd}, {qd1}, {d1}, {qf1}, {d0}};
    LineSpec line;
    for (std::uint64_t c = 0; c < o.ncopies; ++c)
        line.insert(line.end(), cell.begin(), cell.end());
    return line;
}

/// The DBA ring: `ncopies` cells in the line with period = true and nperiods = ncells / ncopies (unless
/// given). The second-order driving terms need nperiods = 1: e.g. {.ncells = 16, .ncopies = 16}.
inline std::unique_ptr<CppCorvane> make_dba_ring(DbaOptions o = {}) {
    o.stat.period = true;
    o.stat.nperiods = o.nperiods ? o.nperiods : o.ncells / o.ncopies;
    return build_lattice("DBA", make_stat(o.stat), dba_line(o), o.energy);
}

} // namespace zolvex::testing
