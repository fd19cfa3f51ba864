#pragma once
// Shared fixtures of the driving-term engine tests: a short hand-written line whose optics rows the
// test writes (so every expected value follows from numbers the test chose), a call of any of the
// three engines with the cache sized as calculate sizes it, and the first-order complex sums rebuilt
// from the slice records (for the closure terms of the tune shifts).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "drivingterms/cache.hpp"
#include "elements/orbit_optics.hpp"
#include "engine/corvane.hpp"
#include "lattice_fixtures.hpp"
#include "test_support.hpp"

namespace zolvex::testing {

/// The three engines.
enum class Engine { periodic, fast, nonperiodic };

inline const char* engine_name(Engine e) {
    switch (e) {
    case Engine::periodic:
        return "periodic";
    case Engine::fast:
        return "fast";
    default:
        return "nonperiodic";
    }
}

/// Runs engine `e` on the lattice's cache as it stands (calculate's dispatch arguments).
inline void call_engine(Engine e, CppCorvane& lat, int nperiods) {
    auto& c = lat.rdt_cache;
    const int count = static_cast<int>(lat.stat.multipoleslice);
    switch (e) {
    case Engine::periodic:
        computmdrivingTerms_period(lat.line_items, c.slices, c.multipole_positions, c.sext_slice_index, count,
                                   nperiods, lat.glb, lat.stat);
        break;
    case Engine::fast:
        computmdrivingTerms_fast_period(lat.line_items, c.slices, c.multipole_positions, c.sext_slice_index,
                                        count, nperiods, lat.glb, lat.stat);
        break;
    case Engine::nonperiodic:
        computmdrivingTerms_nonperiod(lat.line_items, c.slices, c.multipole_positions, c.sext_slice_index,
                                      count, nperiods, lat.glb, lat.stat);
        break;
    }
}

/// Optics written into one TWS row.
struct Optics {
    double s = 0.0, betax = 1.0, betay = 1.0, etax = 0.0, nux = 0.0, nuy = 0.0, gammax = 0.0, gammay = 0.0;
    double alphax = 0.0, alphay = 0.0, etapx = 0.0;
};

/// The optics of a Twiss row: gamma = (1 + alpha^2) / beta in each plane.
inline Optics twiss_optics(double s, double betax, double alphax, double betay, double alphay, double etax,
                           double etapx, double nux, double nuy) {
    return {s,   betax, betay, etax, nux, nuy, (1.0 + alphax * alphax) / betax, (1.0 + alphay * alphay) / betay,
            alphax, alphay, etapx};
}

inline std::unique_ptr<CppElement> hand_element(int kind, const std::string& name, double len,
                                                double strength, std::uint64_t nslice) {
    switch (kind) {
    case QUADRUPOLE:
        return make_element(quad_spec(name, len, strength, nslice));
    case SEXTUPOLE:
        return make_element(sext_spec(name, len, strength, nslice));
    case OCTUPOLE:
        return make_element(oct_spec(name, len, strength, nslice));
    case EXACTDRIFT:
        return make_element(exact_drift_spec(name, len, nslice));
    case DRIFT: {
        auto e = make_element(drift_spec(name, len));
        e->nslice = nslice;
        return e;
    }
    default:
        return make_element(marker_spec(name));
    }
}

/// A line of `ncomponents` elements after START, built with append, whose optics rows the test writes;
/// the last element is an "END" marker (close) that carries the tunes. The driving-term slots start at
/// GLB_NOT_COMPUTED, so an untouched slot is visible.
class HandLine {
public:
    explicit HandLine(std::size_t ncomponents, StatRecord stat = zero_stat())
        : lat(std::make_unique<CppCorvane>("hand", 1, 3e9, ncomponents, stat)) {
        std::fill_n(lat->glb + H10010, H00400 - H10010 + 1, GLB_NOT_COMPUTED);
    }

    /// Appends an element; returns its position.
    std::size_t add(int kind, const std::string& name, double len = 0.0, double strength = 0.0,
                    std::uint64_t nslice = 1) {
        auto e = hand_element(kind, name, len, strength, nslice);
        lat->append(e.get(), false);
        return lat->length;
    }
    /// Appends the element of `spec`, traversed backwards when `reversed`; returns its position.
    std::size_t add(const ElementSpec& spec, bool reversed = false) {
        auto e = make_element(spec);
        lat->append(e.get(), reversed);
        return lat->length;
    }
    /// Writes the rows of item `pos` as calculate does, from the exit row of the item before it through
    /// the element's own optics (every slice end from the entrance).
    void propagate(std::size_t pos) {
        LineItem& item = *lat->line_items[pos];
        const double* in = lat->line_items[pos - 1]->tws[-1];
        const int rows = item.tws.rows;
        for (int k = 0; k < rows; ++k)
            item.element->propagate_Twiss(in, double(k + 1) / rows, &lat->stat, item.reversed, item.tws[k],
                                          nullptr);
    }
    /// Writes the rows of item `pos` as calculate does off momentum, with `orbit` the closed orbit at
    /// its entrance (the exit of the item before it): the optics of the tracked map about that orbit,
    /// every slice end from the entrance row.
    void propagate_about_orbit(std::size_t pos, const double orbit[6]) {
        LineItem& item = *lat->line_items[pos];
        LineItem& prev = *lat->line_items[pos - 1];
        std::copy_n(orbit, 6, prev.loc + CODX);
        const double* in = prev.tws[-1];
        const int rows = item.tws.rows;
        for (int k = 0; k < rows; ++k) {
            std::copy_n(in, TWS_COUNT, item.tws[k]);
            EXPECT_TRUE(orbit_optics_inside(item, in, orbit, double(k + 1) / rows, lat->stat, item.tws[k]));
        }
    }
    /// Appends the END marker with the tunes of the line.
    void close(double nux, double nuy, double s_end = 100.0) {
        add(MARKER, "END");
        set(lat->length, 0, {s_end, 1.0, 1.0, 0.0, nux, nuy});
    }
    void set(std::size_t pos, int row, const Optics& o) {
        double* r = lat->line_items[pos]->tws[row];
        r[COORD] = o.s;
        r[BETAX] = o.betax;
        r[BETAY] = o.betay;
        r[ETAX] = o.etax;
        r[NUX] = o.nux;
        r[NUY] = o.nuy;
        r[GAMMAX] = o.gammax;
        r[GAMMAY] = o.gammay;
        r[ALPHAX] = o.alphax;
        r[ALPHAY] = o.alphay;
        r[ETAPX] = o.etapx;
    }
    /// Sets every row of item `pos` to `o`.
    void set_all(std::size_t pos, const Optics& o) {
        for (int k = 0; k < lat->line_items[pos]->tws.rows; ++k)
            set(pos, k, o);
    }
    /// Optics that do not change over item `pos` (a thin element): `o` at its entrance, the exit row of
    /// the item before it, and in every row of the item.
    void set_thin(std::size_t pos, const Optics& o) {
        set(pos - 1, -1, o);
        set_all(pos, o);
    }
    double* row(std::size_t pos, int r) const { return lat->line_items[pos]->tws[r]; }
    /// Sizes the cache as calculate does and runs engine `e`.
    void run(Engine e, int nperiods = 1) {
        lat->rdt_cache.slices.resize(lat->stat.multipoleslice);
        lat->rdt_cache.sext_slice_index.resize(lat->rdt_cache.sext_slices);
        call_engine(e, *lat, nperiods);
    }
    double glb(int i) const { return lat->glb[i]; }
    const DrivingTermSlice& slice(std::size_t n) const { return lat->rdt_cache.slices.at(n); }

    std::unique_ptr<CppCorvane> lat;
};

/// Integrals along a piece of a magnet of the optics that weigh its chromatic terms (zeta = sqrt(beta)
/// e^{i phi}, eta the horizontal dispersion, ds in metres).
struct BodyQuadrature {
    double betax = 0.0, betay = 0.0, eta_betax = 0.0, eta_betay = 0.0;
    std::complex<double> betax_e2, betay_e2, eta_betax_e2, eta_betay_e2, eta_zx, eta2_zx;
};

/// The integrals of BodyQuadrature over the fractions frac0 ... frac1 of a magnet of length `len` by
/// composite Simpson quadrature over `intervals` steps of the optics rows that `sample(frac, out)`
/// writes, their beta functions, dispersion and phases taken as they are.
template <class Sample>
BodyQuadrature simpson_quadrature(double len, double frac0, double frac1, int intervals, Sample sample) {
    BodyQuadrature q;
    const double step = (frac1 - frac0) / intervals;
    double out[TWS_COUNT];
    for (int j = 0; j <= intervals; ++j) {
        sample(frac0 + j * step, out);
        const double w = (j == 0 || j == intervals ? 1.0 : (j % 2 ? 4.0 : 2.0)) * step * len / 3.0;
        const double bx = out[BETAX], by = out[BETAY], eta = out[ETAX];
        const std::complex<double> ex = std::polar(1.0, TWO_PI * out[NUX]),
                                   ey = std::polar(1.0, TWO_PI * out[NUY]);
        const std::complex<double> zx = std::sqrt(bx) * ex;
        q.betax += w * bx;
        q.betay += w * by;
        q.eta_betax += w * eta * bx;
        q.eta_betay += w * eta * by;
        q.betax_e2 += w * bx * ex * ex;
        q.betay_e2 += w * by * ey * ey;
        q.eta_betax_e2 += w * eta * bx * ex * ex;
        q.eta_betay_e2 += w * eta * by * ey * ey;
        q.eta_zx += w * eta * zx;
        q.eta2_zx += w * eta * eta * zx;
    }
    return q;
}

/// BodyQuadrature of the element's own optics: propagate_Twiss from the row `in` at the entrance of
/// the element `e` (placed `reversed` or not) to each fraction.
inline BodyQuadrature body_quadrature(const CppElement& e, const double* in, double frac0, double frac1,
                                      const StatRecord& stat, bool reversed, int intervals = 2000) {
    return simpson_quadrature(e.param(L), frac0, frac1, intervals, [&](double frac, double* out) {
        std::copy_n(in, TWS_COUNT, out);
        e.propagate_Twiss(in, frac, &stat, reversed, out, nullptr);
    });
}

/// BodyQuadrature of the optics of the tracked map about an orbit, the frame of the optics rows off
/// momentum: the row `in` at the entrance of `item` carried through the Jacobian of the map from the
/// entrance orbit `orbit` to each fraction (orbit_optics_inside).
inline BodyQuadrature orbit_body_quadrature(const LineItem& item, const double* in, const double orbit[6],
                                            const StatRecord& stat, int intervals = 2000) {
    return simpson_quadrature(item.element->param(L), 0.0, 1.0, intervals, [&](double frac, double* out) {
        std::copy_n(in, TWS_COUNT, out);
        EXPECT_TRUE(orbit_optics_inside(item, in, orbit, frac, stat, out)) << frac;
    });
}

/// The chromatic first-order sums of one period (no periodic-sum factor) from the integrals of
/// BodyQuadrature over magnet bodies: the quadrupole gradient k1 of a quadrupole or bend and the
/// sextupole gradient k2 times the dispersion, -(1/4) int (k1 - k2 eta) betax and so on.
struct ChromaticSums {
    double h11001 = 0.0, h00111 = 0.0;
    std::complex<double> h20001, h00201, h10002;

    void add(const CppElement& e, const BodyQuadrature& q) {
        const double b2 = e.kind == QUADRUPOLE || e.kind == DIPOLE ? e.param(K1) : 0.0;
        const double b3 = e.kind == SEXTUPOLE ? 0.5 * e.param(K2) : 0.0; // per metre
        h11001 += -0.25 * (b2 * q.betax - 2.0 * b3 * q.eta_betax);
        h00111 += 0.25 * (b2 * q.betay - 2.0 * b3 * q.eta_betay);
        h20001 += -0.125 * (b2 * q.betax_e2 - 2.0 * b3 * q.eta_betax_e2);
        h00201 += 0.125 * (b2 * q.betay_e2 - 2.0 * b3 * q.eta_betay_e2);
        h10002 += 0.5 * (b3 * q.eta2_zx - b2 * q.eta_zx);
    }
};

/// Runs `f` with standard output captured and returns the text.
template <class F> std::string stdout_of(F&& f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
}

/// The sextupole first-order sums of one period rebuilt from the slice records (the textbook terms
/// b3L beta^(3/2) e^{i phi} / 8 and so on), for the closure terms below.
struct SextupoleSums {
    std::complex<double> h21000, h30000, h10110, h10020, h10200;
};
inline SextupoleSums sextupole_sums(const CppCorvane& lat) {
    SextupoleSums z;
    const auto& c = lat.rdt_cache;
    for (std::uint64_t n = 0; n < c.sext_slices && n < c.sext_slice_index.size(); ++n) {
        const DrivingTermSlice& s = c.slices[c.sext_slice_index[n]];
        const double b = s.b3L, bx = s.betax, by = s.betay;
        z.h21000 += b * std::pow(bx, 1.5) / 8 * std::polar(1.0, s.phix);
        z.h30000 += b * std::pow(bx, 1.5) / 24 * std::polar(1.0, 3 * s.phix);
        z.h10110 += -b * std::sqrt(bx) * by / 4 * std::polar(1.0, s.phix);
        z.h10020 += -b * std::sqrt(bx) * by / 8 * std::polar(1.0, s.phix - 2 * s.phiy);
        z.h10200 += -b * std::sqrt(bx) * by / 8 * std::polar(1.0, s.phix + 2 * s.phiy);
    }
    return z;
}

/// Tune shifts per unit of 2J (the unit of the dnu/dJ results).
struct Detuning {
    double xx = 0.0, xy = 0.0, yy = 0.0;
};

/// The closure part of the sextupole detuning of a ring of tunes (nux, nuy): the terms of the
/// normal-form detuning that come from normalising the first-order resonances, |h|^2 cot(pi m nu).
/// The pair sums of the periodic engine are cos(|dphi| - pi m nu) / sin(pi m nu) = cos(dphi) cot(pi m nu)
/// + sin|dphi|; summed over all ordered pairs, the cos(dphi) parts are these squared moduli.
inline Detuning closure_detuning(const SextupoleSums& z, double nux, double nuy) {
    constexpr double pi = std::numbers::pi;
    auto cot = [](double a) { return 1.0 / std::tan(a); };
    const double cx = cot(pi * nux), c3 = cot(3 * pi * nux);
    const double cp = cot(pi * (nux + 2 * nuy)), cm = cot(pi * (nux - 2 * nuy));
    Detuning d;
    d.xx = -(18 / pi) * std::norm(z.h30000) * c3 - (6 / pi) * std::norm(z.h21000) * cx;
    d.xy = (4 / pi) * (-std::real(z.h10110 * std::conj(z.h21000)) * cx - std::norm(z.h10200) * cp +
                       std::norm(z.h10020) * cm);
    d.yy = -(2 / pi) * (std::norm(z.h10110) * cx + std::norm(z.h10200) * cp + std::norm(z.h10020) * cm);
    return d;
}

inline Detuning detuning_of(const double glb[]) {
    return {glb[DNUX_DJX], glb[DNUX_DJY], glb[DNUY_DJY]};
}

} // namespace zolvex::testing
