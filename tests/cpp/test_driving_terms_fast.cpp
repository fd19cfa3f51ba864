// Fast periodic driving-term engine.
//
// Hand lines with optics rows chosen by the test give closed forms (exact drift, one and two sextupole
// slices, averaging over items); the second order of a general line is checked against the Poisson
// brackets of the kicks' Hamiltonians, expanded here in resonance-basis polynomials independently of
// the engine's formulas; on rings built with calculate the engine is compared with the periodic one.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <functional>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "alloc_probe.hpp"
#include "driving_term_fixtures.hpp"

namespace {

using namespace zolvex;
using namespace zolvex::testing;
using cplx = std::complex<double>;

constexpr double PI = std::numbers::pi;

/// |a - b| <= tol * max(1, |b|).
::testing::AssertionResult close_to(double a, double b, double tol) {
    if (std::abs(a - b) <= tol * std::max(1.0, std::abs(b)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a << " vs " << b << " (difference " << a - b << ")";
}

// ------------------------------------------------------------------ closed forms

TEST(FastEngine, ExactDriftKinematicDetuning) {
    // H = (px^2 + py^2)^2 / 8 per unit length: <px^4> = (3/8)(2J gamma)^2, so dnux/d(2Jx) = 3 l gx^2 / 32pi,
    // dnux/d(2Jy) = l gx gy / 16pi, dnuy/d(2Jy) = 3 l gy^2 / 32pi.
    struct Case {
        double len;
        std::uint64_t nslice;
        double gx, gy;
    };
    const Case cases[] = {{1.0, 1, 2.0, 0.0}, {2.0, 2, 0.5, 0.25}, {0.4, 3, 0.1, 3.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("l = " + std::to_string(c.len) + ", nslice " + std::to_string(c.nslice));
        HandLine h(3);
        const auto px = h.add(EXACTDRIFT, "X", c.len, 0.0, c.nslice);
        const auto pd = h.add(DRIFT, "D", 1.0);
        h.set_all(px, {1.0, 3.0, 2.0, 0.0, 0.1, 0.1, c.gx, c.gy});
        h.close(0.31, 0.17);
        h.run(Engine::fast);
        const double h22 = -3.0 * c.len * c.gx * c.gx / 64, h1111 = -c.len * c.gx * c.gy / 16,
                     h0022 = -3.0 * c.len * c.gy * c.gy / 64;
        EXPECT_TRUE(close_to(h.glb(H22000), h22, 1e-15));
        EXPECT_TRUE(close_to(h.glb(H11110), h1111, 1e-15));
        EXPECT_TRUE(close_to(h.glb(H00220), h0022, 1e-15));
        EXPECT_TRUE(close_to(h.glb(DNUX_DJX), 3 * c.len * c.gx * c.gx / (32 * PI), 1e-15));
        EXPECT_TRUE(close_to(h.glb(DNUX_DJY), c.len * c.gx * c.gy / (16 * PI), 1e-15));
        EXPECT_TRUE(close_to(h.glb(DNUY_DJY), 3 * c.len * c.gy * c.gy / (32 * PI), 1e-15));
        for (int slot : {H21000, H11001, H31000, H40000, H00400})
            EXPECT_EQ(h.glb(slot), 0.0) << GLB_NAMES.at(slot);
        // The exact drift keeps its own running values (it is not overwritten by the forward copy); the
        // drift after it and the END marker carry them on.
        EXPECT_DOUBLE_EQ(h.row(px, -1)[LH22000], std::abs(h22));
        EXPECT_DOUBLE_EQ(h.row(pd, -1)[LH22000], std::abs(h22));
        EXPECT_DOUBLE_EQ(h.row(pd + 1, -1)[LH11110], std::abs(h1111));
    }
    // The closed form above written out for l = 1, gammax = 2, gammay = 0: dnux/d(2Jx) = 3 * 4 / 32pi
    // = 0.1193662073189215, the other two 0.
    HandLine h(2);
    const auto px = h.add(EXACTDRIFT, "X", 1.0);
    h.set(px, 0, {1.0, 3.0, 2.0, 0.0, 0.0, 0.0, 2.0, 0.0});
    h.close(0.31, 0.17);
    h.run(Engine::fast);
    EXPECT_NEAR(h.glb(DNUX_DJX), 0.1193662073189215, 1e-16);
    EXPECT_EQ(h.glb(DNUX_DJY), 0.0);
    EXPECT_EQ(h.glb(DNUY_DJY), 0.0);
    // The other engines see an exact drift as empty.
    for (Engine e : {Engine::periodic, Engine::nonperiodic}) {
        h.run(e);
        EXPECT_EQ(h.glb(DNUX_DJX), 0.0) << engine_name(e);
    }
}

TEST(FastEngine, SingleSextupoleSliceDetunesLikeItsSelfPair) {
    // The running sums are 0 before the only slice: no second-order term, H22000 = H11110 = H00220 = 0.
    // The tune shifts are the closure terms of the slice's own first-order terms, the self pair of the
    // periodic engine: with b3L = 1, betax 4, betay 1, phase 0, |h21000| = 1, |h30000| = 1/3,
    // h10110 = -1/2, |h10020| = |h10200| = 1/4, so dnux/d(2Jx) = -(2/pi)(cot 3pi nux + 3 cot pi nux),
    // dnux/d(2Jy) = (2/pi) cot pi nux - (cot pi(nux + 2nuy) - cot pi(nux - 2nuy)) / 4pi,
    // dnuy/d(2Jy) = -(2/pi)(cot pi nux / 4 + (cot pi(nux + 2nuy) + cot pi(nux - 2nuy)) / 16).
    const double nux = 0.23, nuy = 0.37;
    HandLine h(2);
    const auto ps = h.add(SEXTUPOLE, "S", 0.0, 2.0); // thin: b3L = k2 / 2 = 1
    h.set_thin(ps, {5.0, 4.0, 1.0, 0.0, 0.0, 0.0});
    h.close(nux, nuy);
    h.run(Engine::fast);
    struct Case {
        int slot;
        double value;
    };
    const Case cases[] = {{H21000, 1.0},  {H30000, 1.0 / 3.0}, {H10110, 0.5}, {H10020, 0.25},
                          {H10200, 0.25}, {H11001, 0.0},       {H10010, 0.0}, {H10100, 0.0}};
    for (const Case& c : cases)
        EXPECT_NEAR(h.glb(c.slot), c.value, 1e-15) << GLB_NAMES.at(c.slot);
    for (int slot = H22000; slot <= H00400; ++slot)
        EXPECT_EQ(h.glb(slot), 0.0) << GLB_NAMES.at(slot);

    auto cot = [](double a) { return 1.0 / std::tan(a); };
    const double cx = cot(PI * nux), c3 = cot(3 * PI * nux);
    const double cp = cot(PI * (nux + 2 * nuy)), cm = cot(PI * (nux - 2 * nuy));
    const Detuning self{-2 / PI * (c3 + 3 * cx), 2 / PI * cx - (cp - cm) / (4 * PI),
                        -2 / PI * (cx / 4 + (cp + cm) / 16)};
    const Detuning fast = detuning_of(h.lat->glb);
    EXPECT_TRUE(close_to(fast.xx, self.xx, 1e-13));
    EXPECT_TRUE(close_to(fast.xy, self.xy, 1e-13));
    EXPECT_TRUE(close_to(fast.yy, self.yy, 1e-13));

    double first[GLB_COUNT];
    std::copy_n(h.lat->glb, GLB_COUNT, first);
    h.run(Engine::periodic);
    for (int slot = H10010; slot <= H10002; ++slot)
        EXPECT_EQ(h.glb(slot), first[slot]) << GLB_NAMES.at(slot);
    const Detuning periodic = detuning_of(h.lat->glb);
    EXPECT_TRUE(close_to(fast.xx, periodic.xx, 1e-13));
    EXPECT_TRUE(close_to(fast.xy, periodic.xy, 1e-13));
    EXPECT_TRUE(close_to(fast.yy, periodic.yy, 1e-13));
    EXPECT_GT(std::abs(fast.xx), 0.1);
}

TEST(FastEngine, TwoSlicesGiveTheSecondOrderAtTheLaterOne) {
    // Thin sextupoles A (b3L = 1, betax = 4, phase 0) then B (b3L = 1, betax = 4, phase phi), betay = 1,
    // no vertical phase: at B, S21 = 1, S30 = 1/3, c21 = e^{i phi}, c30 = e^{3i phi} / 3, so
    // h22000 = i[3(S21 c12 - S12 c21) + 9(S30 c03 - S03 c30)] = 6 sin phi + 2 sin 3phi,
    // |h31000| = |6(S30 c12 - S12 c30)| = 4 |sin 2phi|, |h40000| = |3(S30 c21 - S21 c30)| = 2 |sin phi|.
    // The tune shift adds the closure terms of the final sums h21000 = 1 + e^{i phi},
    // h30000 = (1 + e^{3i phi}) / 3: -(4/pi)(1 + cos 3phi) cot 3pi nux - (12/pi)(1 + cos phi) cot pi nux.
    const double nux_b = 0.07;
    const double phi = TWO_PI * nux_b;
    HandLine h(4);
    const auto pa = h.add(SEXTUPOLE, "SA", 0.0, 2.0);
    const auto pd = h.add(DRIFT, "D", 1.0);
    const auto pb = h.add(SEXTUPOLE, "SB", 0.0, 2.0);
    const Optics b{2.0, 4.0, 1.0, 0.0, nux_b, 0.0};
    h.set_thin(pa, {1.0, 4.0, 1.0, 0.0, 0.0, 0.0});
    h.set(pd, 0, b); // B's mid-slice optics: the mean of this row and its own
    h.set(pb, 0, b);
    h.close(0.23, 0.37);
    h.run(Engine::fast);

    const double h22 = 6 * std::sin(phi) + 2 * std::sin(3 * phi);
    EXPECT_TRUE(close_to(h.glb(H22000), h22, 1e-14));
    EXPECT_TRUE(close_to(h.glb(H31000), 4 * std::abs(std::sin(2 * phi)), 1e-14));
    EXPECT_TRUE(close_to(h.glb(H40000), 2 * std::abs(std::sin(phi)), 1e-14));
    const double nux = 0.23;
    const double closure = -4 / PI * (1 + std::cos(3 * phi)) / std::tan(3 * PI * nux) -
                           12 / PI * (1 + std::cos(phi)) / std::tan(PI * nux);
    EXPECT_TRUE(close_to(h.glb(DNUX_DJX), -2 / PI * h22 + closure, 1e-13));
    // A's row holds no second order; B's row holds all of it.
    for (int col = LH22000; col <= LH00400; ++col)
        EXPECT_EQ(h.row(pa, 0)[col], 0.0) << col;
    EXPECT_DOUBLE_EQ(h.row(pb, 0)[LH22000], std::abs(h22));
    EXPECT_DOUBLE_EQ(h.row(pb, 0)[LH40000], h.glb(H40000));
    EXPECT_DOUBLE_EQ(h.row(pb + 1, -1)[LH31000], h.glb(H31000)); // END marker, by the forward copy
}

// ------------------------------------------------------------------ Poisson-bracket reference

/// A polynomial in the resonance-basis variables h_x+, h_x-, h_y+, h_y- (exponents j, k, l, m of the
/// term h_jklm), with the Poisson bracket {h_u+, h_u-} = 2i in each plane.
class Poly {
public:
    using Key = std::array<int, 4>;
    std::map<Key, cplx> terms;

    static Poly variable(int index, cplx coefficient) {
        Poly p;
        Key k{0, 0, 0, 0};
        k[index] = 1;
        p.terms[k] = coefficient;
        return p;
    }
    Poly operator+(const Poly& o) const {
        Poly r = *this;
        for (const auto& [k, v] : o.terms)
            r.terms[k] += v;
        return r;
    }
    Poly operator*(const Poly& o) const {
        Poly r;
        for (const auto& [a, va] : terms)
            for (const auto& [b, vb] : o.terms)
                r.terms[{a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3]}] += va * vb;
        return r;
    }
    Poly operator*(cplx s) const {
        Poly r = *this;
        for (auto& [k, v] : r.terms)
            v *= s;
        return r;
    }
    Poly derivative(int index) const {
        Poly r;
        for (const auto& [k, v] : terms)
            if (k[index] > 0) {
                Key d = k;
                --d[index];
                r.terms[d] += v * double(k[index]);
            }
        return r;
    }
    cplx at(int j, int k, int l, int m) const {
        const auto it = terms.find({j, k, l, m});
        return it == terms.end() ? cplx(0.0) : it->second;
    }
};

Poly bracket(const Poly& f, const Poly& g) {
    Poly r;
    for (int plane = 0; plane < 2; ++plane) {
        const int plus = 2 * plane, minus = 2 * plane + 1;
        r = r + (f.derivative(plus) * g.derivative(minus) + f.derivative(minus) * g.derivative(plus) * -1.0) *
                    cplx(0.0, 2.0);
    }
    return r;
}

/// x and y at a slice in the variables at the start: x = sqrt(betax) (h+ e^{i phix} + h- e^{-i phix}) / 2.
struct Coordinates {
    Poly x, y;
};
Coordinates coordinates(const DrivingTermSlice& s) {
    const double ax = std::sqrt(s.betax) / 2, ay = std::sqrt(s.betay) / 2;
    return {
        Poly::variable(0, ax * std::polar(1.0, s.phix)) + Poly::variable(1, ax * std::polar(1.0, -s.phix)),
        Poly::variable(2, ay * std::polar(1.0, s.phiy)) + Poly::variable(3, ay * std::polar(1.0, -s.phiy))};
}

/// Kick Hamiltonians of the element models: sextupole (k2 l / 6)(x^3 - 3 x y^2) = (b3L / 3)(...),
/// octupole (k3 l / 24)(x^4 - 6 x^2 y^2 + y^4) = (b4L / 4)(...).
Poly sextupole_hamiltonian(const DrivingTermSlice& s) {
    const auto [x, y] = coordinates(s);
    return (x * x * x + x * y * y * -3.0) * (s.b3L / 3.0);
}
Poly octupole_hamiltonian(const DrivingTermSlice& s, double b4) {
    const auto [x, y] = coordinates(s);
    return (x * x * x * x + x * x * y * y * -6.0 + y * y * y * y) * (b4 / 4.0);
}

struct SecondOrderSlot {
    int glb, column, j, k, l, m;
};
constexpr SecondOrderSlot SECOND_ORDER[] = {
    {H22000, LH22000, 2, 2, 0, 0}, {H11110, LH11110, 1, 1, 1, 1}, {H00220, LH00220, 0, 0, 2, 2},
    {H31000, LH31000, 3, 1, 0, 0}, {H40000, LH40000, 4, 0, 0, 0}, {H20110, LH20110, 2, 0, 1, 1},
    {H11200, LH11200, 1, 1, 2, 0}, {H20020, LH20020, 2, 0, 0, 2}, {H20200, LH20200, 2, 0, 2, 0},
    {H00310, LH00310, 0, 0, 3, 1}, {H00400, LH00400, 0, 0, 4, 0}};

/// One item of a hand line of multipole kicks.
struct Item {
    int kind;
    double len, strength;
    std::uint64_t nslice;
};

/// Integrated octupole strength of one slice of the octupole item `it`: k3 / 6 thin, k3 l / (6 nslice)
/// thick.
double octupole_b4(const Item& it) {
    return it.len == 0.0 ? it.strength / 6 : it.strength * it.len / (6.0 * it.nslice);
}

/// Appends the items to `h` and writes made-up optics into every slice row: s advanced by 0.37 m per
/// row, beta and dispersion varying along s, phases growing with s. Returns the items' positions; `s`
/// ends at the last row's position.
template <std::size_t N> std::vector<std::size_t> add_items(HandLine& h, const Item (&items)[N], double& s) {
    std::vector<std::size_t> pos;
    for (const Item& it : items) {
        std::string name = "E";
        name += std::to_string(pos.size());
        pos.push_back(h.add(it.kind, name, it.len, it.strength, it.nslice));
        for (std::uint64_t k = 0; k < it.nslice; ++k) {
            s += 0.37;
            h.set(pos.back(), int(k),
                  {s, 6.0 + 4.0 * std::sin(1.3 * s), 5.0 - 3.0 * std::cos(0.9 * s), 0.2 * std::sin(s),
                   0.083 * s, 0.061 * s});
        }
    }
    return pos;
}

/// The whole-line results against the reference generator (first, second) of the ring: the
/// second-order slots (H22000, H11110, H00220 the real parts, the others the moduli), and the tune
/// shifts, -(2/pi) h22000, -(1/pi) h11110, -(2/pi) h00220 plus the closure terms of the first-order sums
/// at the ring tunes (nux, nuy). Returns the closure terms.
Detuning expect_ring_results(const HandLine& h, const Poly& first, const Poly& second, double nux,
                             double nuy) {
    for (const SecondOrderSlot& t : SECOND_ORDER) {
        const cplx ref = second.at(t.j, t.k, t.l, t.m);
        EXPECT_GT(std::abs(ref), 0.1) << GLB_NAMES.at(t.glb);
        if (t.glb == H22000 || t.glb == H11110 || t.glb == H00220) {
            EXPECT_NEAR(ref.imag(), 0.0, 1e-12 * std::abs(ref)) << GLB_NAMES.at(t.glb);
            EXPECT_TRUE(close_to(h.glb(t.glb), ref.real(), 1e-12)) << GLB_NAMES.at(t.glb);
        } else {
            EXPECT_TRUE(close_to(h.glb(t.glb), std::abs(ref), 1e-12)) << GLB_NAMES.at(t.glb);
        }
    }
    const SextupoleSums z{first.at(2, 1, 0, 0), first.at(3, 0, 0, 0), first.at(1, 0, 1, 1),
                          first.at(1, 0, 0, 2), first.at(1, 0, 2, 0)};
    const Detuning closure = closure_detuning(z, nux, nuy);
    EXPECT_TRUE(close_to(h.glb(DNUX_DJX), -2 / PI * second.at(2, 2, 0, 0).real() + closure.xx, 1e-12));
    EXPECT_TRUE(close_to(h.glb(DNUX_DJY), -1 / PI * second.at(1, 1, 1, 1).real() + closure.xy, 1e-12));
    EXPECT_TRUE(close_to(h.glb(DNUY_DJY), -2 / PI * second.at(0, 0, 2, 2).real() + closure.yy, 1e-12));
    return closure;
}

TEST(FastEngine, SecondOrderIsHalfThePoissonBracketOfTheKicks) {
    // A line of thin and sliced sextupoles and octupoles and a quadrupole with hand-chosen optics. The
    // one-pass generator of the line to second order is h = -sum H_oct + (1/2) sum_{a<b} {H_a, H_b}
    // (sextupole kicks a before b); its h22000, h11110, h00220 are real. The tune shifts of the ring
    // are dnux/d(2Jx) = -(2/pi) h22000, dnux/d(2Jy) = -(1/pi) h11110, dnuy/d(2Jy) = -(2/pi) h00220 plus
    // the closure terms of the first-order generator sum H_a (its h21000 ... h10200).
    const Item items[] = {{SEXTUPOLE, 0.0, 3.0, 1},  {OCTUPOLE, 0.0, 12.0, 1}, {SEXTUPOLE, 0.2, -7.0, 2},
                          {QUADRUPOLE, 0.3, 1.1, 1}, {SEXTUPOLE, 0.0, 5.0, 1}, {OCTUPOLE, 0.1, -30.0, 2},
                          {SEXTUPOLE, 0.1, -4.0, 3}, {SEXTUPOLE, 0.0, 2.5, 1}};
    HandLine h(std::size(items) + 1);
    double s = 0.0;
    const std::vector<std::size_t> pos = add_items(h, items, s);
    h.close(0.41, 0.29, s + 1.0);
    h.run(Engine::fast);

    // The reference, slice by slice in line order; the running values checked at every slice row.
    Poly first, second;
    std::size_t n = 0;
    for (std::size_t i = 0; i < std::size(items); ++i) {
        const Item& it = items[i];
        for (std::uint64_t k = 0; k < it.nslice; ++k, ++n) {
            const DrivingTermSlice& rec = h.slice(n);
            if (it.kind == SEXTUPOLE) {
                const Poly hs = sextupole_hamiltonian(rec);
                second = second + bracket(first, hs) * 0.5;
                first = first + hs;
            } else if (it.kind == OCTUPOLE) {
                second = second + octupole_hamiltonian(rec, octupole_b4(it)) * -1.0;
            }
            SCOPED_TRACE("slice " + std::to_string(n));
            const double* row = h.row(pos[i], int(k));
            for (const SecondOrderSlot& t : SECOND_ORDER)
                EXPECT_TRUE(close_to(row[t.column], std::abs(second.at(t.j, t.k, t.l, t.m)), 1e-12))
                    << t.column;
            EXPECT_TRUE(close_to(row[LH21000], std::abs(first.at(2, 1, 0, 0)), 1e-12));
            EXPECT_TRUE(close_to(row[LH10020], std::abs(first.at(1, 0, 0, 2)), 1e-12));
        }
    }
    const Detuning closure = expect_ring_results(h, first, second, 0.41, 0.29);
    EXPECT_GT(std::abs(closure.xx), 0.1);
    // First order from the same Hamiltonians.
    EXPECT_TRUE(close_to(h.glb(H21000), std::abs(first.at(2, 1, 0, 0)), 1e-12));
    EXPECT_TRUE(close_to(h.glb(H30000), std::abs(first.at(3, 0, 0, 0)), 1e-12));
    EXPECT_TRUE(close_to(h.glb(H10110), std::abs(first.at(1, 0, 1, 1)), 1e-12));
    EXPECT_TRUE(close_to(h.glb(H10020), std::abs(first.at(1, 0, 0, 2)), 1e-12));
    EXPECT_TRUE(close_to(h.glb(H10200), std::abs(first.at(1, 0, 2, 0)), 1e-12));
}

TEST(FastEngine, PeriodsGiveTheBracketsOfTheWholeRing) {
    // A hand line of sextupole and octupole slices taken as one of N identical periods of tunes
    // (nux, nuy): the reference is the one-pass generator of the whole ring, the N periods written out
    // slice by slice, period j with the phases of the first shifted by 2 pi j (nux, nuy), and
    // h = -sum H_oct + (1/2) sum_{a<b} {H_a, H_b} over every ordered pair of sextupole kicks of the
    // ring. The optics need not be periodic: the engine's split into pairs inside one period and pairs
    // in two periods is exact whatever they are. Every row holds the ring of N periods of the line up
    // to its slice, so the running values are checked against the ring of the shortened line (for the
    // smaller period counts; 137 periods check the end results only).
    const Item items[] = {{SEXTUPOLE, 0.0, 3.0, 1},  {OCTUPOLE, 0.0, 12.0, 1}, {SEXTUPOLE, 0.2, -7.0, 2},
                          {QUADRUPOLE, 0.3, 1.1, 1}, {SEXTUPOLE, 0.0, 5.0, 1}, {OCTUPOLE, 0.1, -30.0, 2},
                          {SEXTUPOLE, 0.0, 2.5, 1}};
    const double nux = 0.41, nuy = 0.29;
    for (int nperiods : {2, 3, 7, 137}) {
        SCOPED_TRACE(std::to_string(nperiods) + " periods");
        HandLine h(std::size(items) + 1);
        double s = 0.0;
        const std::vector<std::size_t> pos = add_items(h, items, s);
        h.close(nux, nuy, s + 1.0);
        h.run(Engine::fast, nperiods);

        // The kicks of one period in line order: sextupole (b4 = 0) or octupole.
        struct Kick {
            DrivingTermSlice rec;
            double b4;
        };
        std::vector<Kick> kicks;
        std::vector<std::pair<std::size_t, int>> rows; // item position and row of each kick
        for (std::size_t i = 0, n = 0; i < std::size(items); ++i)
            for (std::uint64_t k = 0; k < items[i].nslice; ++k, ++n) {
                const Item& it = items[i];
                if (it.kind == QUADRUPOLE)
                    continue;
                kicks.push_back({h.slice(n), it.kind == OCTUPOLE ? octupole_b4(it) : 0.0});
                rows.emplace_back(pos[i], int(k));
            }
        // The generator of the ring of N periods of the first `count` kicks.
        auto ring = [&](std::size_t count) {
            Poly first, second;
            for (int j = 0; j < nperiods; ++j)
                for (std::size_t a = 0; a < count; ++a) {
                    DrivingTermSlice rec = kicks[a].rec;
                    rec.phix += TWO_PI * j * nux;
                    rec.phiy += TWO_PI * j * nuy;
                    if (kicks[a].b4 == 0.0) {
                        const Poly hs = sextupole_hamiltonian(rec);
                        second = second + bracket(first, hs) * 0.5;
                        first = first + hs;
                    } else {
                        second = second + octupole_hamiltonian(rec, kicks[a].b4) * -1.0;
                    }
                }
            return std::pair{first, second};
        };
        for (std::size_t count = 1; count <= kicks.size() && nperiods < 10; ++count) {
            SCOPED_TRACE("kick " + std::to_string(count));
            const auto [first, second] = ring(count);
            const double* row = h.row(rows[count - 1].first, rows[count - 1].second);
            for (const SecondOrderSlot& t : SECOND_ORDER)
                EXPECT_TRUE(close_to(row[t.column], std::abs(second.at(t.j, t.k, t.l, t.m)), 1e-12))
                    << t.column;
            EXPECT_TRUE(close_to(row[LH21000], std::abs(first.at(2, 1, 0, 0)), 1e-12));
            EXPECT_TRUE(close_to(row[LH10200], std::abs(first.at(1, 0, 2, 0)), 1e-12));
        }
        const auto [first, second] = ring(kicks.size());
        // The end results; the tune shifts with the closure terms of the ring's first-order sums at the
        // ring tunes N nux, N nuy.
        expect_ring_results(h, first, second, nperiods * nux, nperiods * nuy);
    }
}

// ------------------------------------------------------------------ printout, averaging, periods

TEST(FastEngine, PrintsThePeriodCountAndEachOctupoleItemOnce) {
    StatRecord st = zero_stat();
    st.printout = true;
    HandLine h(5, st);
    h.add(OCTUPOLE, "O1", 0.3, 6.0, 3); // b4L = k3 l / (6 nslice) = 0.1 in each of three slices
    h.add(SEXTUPOLE, "S", 0.0, 2.0);
    h.add(OCTUPOLE, "O2", 0.0, 12.0); // thin: b4L = 2
    h.add(OCTUPOLE, "O3", 0.2, 0.0);  // no strength: printed as well
    for (std::size_t p = 1; p <= 4; ++p)
        h.set_all(p, {double(p), 3.0, 2.0});
    h.close(0.31, 0.17);
    const std::string out = stdout_of([&] { h.run(Engine::fast, 3); });
    EXPECT_EQ(out, "cppdrivingterms3: 3\nb4L=0.1\nb4L=2\nb4L=0\ncppdrivingterms3: 2\n");
    h.lat->stat.printout = false;
}

TEST(FastEngine, RdtFluctuationAveragesOverTheMultipoleItems) {
    // Items S1 (b3L = 1, betax 4, phase 0), S2 (b3L = 1, betax 4, phase phi), Q (b2L = 0.5): the values
    // at their exits are |h21000| = 1, |1 + e^{i phi}|, |1 + e^{i phi}|, h11001 = 0, 0, and the
    // quadrupole's own (Q is the only chromatic term), and |h22000| = 0, X, X with X = 6 sin phi +
    // 2 sin 3 phi (the two-slice closed form).
    const double phi = TWO_PI * 0.07;
    auto build = [&](bool fluctuation) {
        StatRecord st = zero_stat();
        st.rdt_fluctuation = fluctuation;
        auto h = std::make_unique<HandLine>(5, st);
        const auto p1 = h->add(SEXTUPOLE, "S1", 0.0, 2.0);
        const auto pd = h->add(DRIFT, "D", 1.0);
        const auto p2 = h->add(SEXTUPOLE, "S2", 0.0, 2.0);
        const auto pq = h->add(QUADRUPOLE, "Q", 0.5, 1.0);
        h->set_thin(p1, {1.0, 4.0, 1.0, 0.0, 0.0, 0.0});
        h->set(pd, 0, {2.0, 4.0, 1.0, 0.0, 0.07, 0.0});
        h->set(p2, 0, {2.0, 4.0, 1.0, 0.0, 0.07, 0.0});
        h->set(pq, 0, {3.0, 16.0, 5.0, 0.0, 0.07, 0.0});
        h->close(0.23, 0.37);
        h->run(Engine::fast);
        return h;
    };
    auto plain = build(false);
    auto mean = build(true);
    const double x = 6 * std::sin(phi) + 2 * std::sin(3 * phi);
    const double two = std::abs(1.0 + std::polar(1.0, phi));
    struct Case {
        int slot;
        double value;
    };
    const Case cases[] = {{H21000, (1 + 2 * two) / 3},
                          {H30000, (1 + 2 * std::abs(1.0 + std::polar(1.0, 3 * phi))) / 3 / 3},
                          {H11001, std::abs(plain->glb(H11001)) / 3},
                          {H00111, std::abs(plain->glb(H00111)) / 3},
                          {H22000, 2 * std::abs(x) / 3},
                          {H10010, 0.0},
                          {H10100, 0.0}};
    for (const Case& c : cases)
        EXPECT_TRUE(close_to(mean->glb(c.slot), c.value, 1e-14)) << GLB_NAMES.at(c.slot);
    EXPECT_LT(plain->glb(H11001), -1e-2);
    EXPECT_GT(plain->glb(H00111), 1e-2);
    EXPECT_TRUE(close_to(plain->glb(H22000), x, 1e-14));
    // Every averaged slot is the mean of the three exit values the rows hold (magnitudes); the tune
    // shifts still come from the final sums.
    const std::size_t exits[] = {1, 3, 4};
    const std::pair<int, int> slot_column[] = {
        {H20001, LH20001}, {H00201, LH00201}, {H10110, LH10110}, {H10020, LH10020}, {H10200, LH10200},
        {H11110, LH11110}, {H00220, LH00220}, {H31000, LH31000}, {H40000, LH40000}, {H20110, LH20110},
        {H11200, LH11200}, {H20020, LH20020}, {H20200, LH20200}, {H00310, LH00310}, {H00400, LH00400}};
    for (const auto& [slot, column] : slot_column) {
        double sum = 0.0;
        for (std::size_t p : exits)
            sum += std::abs(plain->row(p, -1)[column]);
        EXPECT_TRUE(close_to(mean->glb(slot), sum / 3, 1e-14)) << GLB_NAMES.at(slot);
    }
    for (int slot : {DNUX_DJX, DNUX_DJY, DNUY_DJY})
        EXPECT_EQ(mean->glb(slot), plain->glb(slot)) << GLB_NAMES.at(slot);

    // A line without multipole items averages over nothing: 0.
    StatRecord st = zero_stat();
    st.rdt_fluctuation = true;
    HandLine empty(2, st);
    empty.add(DRIFT, "D", 1.0);
    empty.close(0.23, 0.37);
    empty.run(Engine::fast);
    for (int slot = H10010; slot <= H00400; ++slot)
        EXPECT_EQ(empty.glb(slot), 0.0) << GLB_NAMES.at(slot);
}

TEST(FastEngine, PeriodsCountTheOctupoleAndDriftDetuningOnce) {
    // One FODO cell with thin octupoles and an exact drift, computed with nperiods = N, against the
    // line of N cells with nperiods = 1: the same ring. Terms of first order in b4L (and the kinematic
    // term) are exact sums over the periods, so every detuning and fourth-order result agrees, and the
    // tune shifts are N times those of one cell.
    FodoOptions f;
    f.ncells = 10;
    LineSpec cell = fodo_line(f);
    cell.insert(cell.begin() + 1, {oct_spec("OF", 0.0, 200.0)});
    cell.insert(cell.begin() + 5, {oct_spec("OD", 0.1, -1500.0, 2)});
    cell[2] = {exact_drift_spec("XD", 0.5, 2)};
    for (std::uint64_t n : {4u, 5u}) {
        SCOPED_TRACE(std::to_string(n) + " periods");
        LineSpec ring;
        for (std::uint64_t c = 0; c < n; ++c)
            ring.insert(ring.end(), cell.begin(), cell.end());
        StatOptions so;
        so.computedrivingterms = true;
        so.slice = true; // optics rows of every slice of the sliced octupole and drift
        so.nperiods = n;
        auto one = build_lattice("CELL", make_stat(so), cell);
        so.nperiods = 1;
        auto whole = build_lattice("RING", make_stat(so), ring);
        auto single = build_lattice("CELL1", make_stat(so), cell);
        for (CppCorvane* lat : {one.get(), whole.get(), single.get()}) {
            lat->stat.fast_2nd_order_RDTs = true;
            stdout_of([&] { lat->calculate(); });
        }
        ASSERT_LT(std::abs(one->stat.Trx), 2.0);
        for (int slot = DNUX_DJX; slot <= H00400; ++slot)
            EXPECT_TRUE(close_to(one->glb[slot], whole->glb[slot], 1e-9)) << GLB_NAMES.at(slot);
        for (int slot : {DNUX_DJX, DNUX_DJY, DNUY_DJY})
            EXPECT_TRUE(close_to(one->glb[slot], double(n) * single->glb[slot], 1e-9)) << GLB_NAMES.at(slot);
        EXPECT_GT(std::abs(whole->glb[DNUX_DJX]), 10.0);
    }
}

// ------------------------------------------------------------------ against the periodic engine

/// A DBA ring of `ncells` cells in the line (N = 1) with a thin octupole pair in every cell.
LineSpec dba_ring_with_octupoles(std::uint64_t ncells) {
    DbaOptions d;
    d.ncells = ncells;
    LineSpec cell = dba_line(d);
    cell.insert(cell.begin() + 2, {oct_spec("OF", 0.0, 20.0)});
    cell.insert(cell.begin() + 6, {oct_spec("OD", 0.0, -30.0)});
    LineSpec ring;
    for (std::uint64_t c = 0; c < ncells; ++c)
        ring.insert(ring.end(), cell.begin(), cell.end());
    return ring;
}

TEST(FastEngine, AgreesWithThePeriodicEngineOnSextupoleRings) {
    // N = 1 rings (the whole ring in the line). First order: the same sums. Second-order resonances:
    // the periodic engine's pair sums are the same commutators (with the opposite overall sign, so are
    // its octupole terms), so the moduli agree to rounding. Tune shifts: the periodic engine's pair
    // brackets cos(|dphi| - pi m nu) / sin(pi m nu) split into the commutator part sin|dphi|, which the
    // fast engine's h22000, h11110, h00220 hold, and the closure part cos(dphi) cot(pi m nu), whose sum
    // over the ordered pairs the fast engine adds from its final first-order sums: the two agree to
    // rounding, and the closure part matches the one rebuilt here from the slice records.
    struct Case {
        const char* name;
        std::function<std::unique_ptr<CppCorvane>()> build;
        bool large_closure; ///< the closure terms exceed 3 % of dnux/dJx and dnuy/dJy
    };
    const Case cases[] = {
        {"DBA ring of 16 sliced cells",
         [] {
             DbaOptions d;
             d.ncopies = 16;
             d.nslice = 2;
             d.stat.slice = true;
             d.stat.computedrivingterms = true;
             return make_dba_ring(d);
         },
         true},
        {"FODO cell with thin sextupoles",
         [] {
             FodoOptions f;
             f.ncells = 10;
             f.nperiods = 1;
             f.k2f = 3.0;
             f.k2d = -5.0;
             f.stat.computedrivingterms = true;
             return make_fodo_ring(f);
         },
         true},
        {"FODO cell with sextupoles and octupoles",
         [] {
             FodoOptions f;
             f.ncells = 10;
             f.k2f = 3.0;
             f.k2d = -5.0;
             LineSpec line = fodo_line(f);
             line.insert(line.begin() + 1, {oct_spec("OF", 0.0, 200.0)});
             line.insert(line.begin() + 6, {oct_spec("OD", 0.1, -1500.0, 2)});
             return build_lattice("FODO", make_stat({.slice = true, .computedrivingterms = true}), line);
         },
         true},
        {"DBA ring of 16 cells with octupoles",
         [] {
             return build_lattice("DBA", make_stat({.computedrivingterms = true}),
                                  dba_ring_with_octupoles(16));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto lat = c.build();
        stdout_of([&] { lat->calculate(); });
        ASSERT_LT(std::abs(lat->stat.Trx), 2.0);
        ASSERT_LT(std::abs(lat->stat.Try), 2.0);
        double periodic[GLB_COUNT];
        std::copy_n(lat->glb, GLB_COUNT, periodic);
        lat->stat.fast_2nd_order_RDTs = true;
        lat->calculate();
        for (int slot = H10010; slot <= H10002; ++slot)
            EXPECT_TRUE(close_to(lat->glb[slot], periodic[slot], 1e-12)) << GLB_NAMES.at(slot);
        for (int slot = H31000; slot <= H00400; ++slot) {
            EXPECT_GT(periodic[slot], 1e-3) << GLB_NAMES.at(slot);
            EXPECT_NEAR(lat->glb[slot], periodic[slot], 1e-12 * periodic[slot]) << GLB_NAMES.at(slot);
        }

        const Detuning fast = detuning_of(lat->glb), per = detuning_of(periodic);
        EXPECT_NEAR(fast.xx, per.xx, 1e-10 * std::abs(per.xx));
        EXPECT_NEAR(fast.xy, per.xy, 1e-10 * std::abs(per.xy));
        EXPECT_NEAR(fast.yy, per.yy, 1e-10 * std::abs(per.yy));
        const Detuning closure = closure_detuning(sextupole_sums(*lat), lat->glb[QX], lat->glb[QY]);
        const Detuning one_pass{-2 / PI * lat->glb[H22000], -1 / PI * lat->glb[H11110],
                                -2 / PI * lat->glb[H00220]};
        EXPECT_TRUE(close_to(fast.xx, one_pass.xx + closure.xx, 1e-10));
        EXPECT_TRUE(close_to(fast.xy, one_pass.xy + closure.xy, 1e-10));
        EXPECT_TRUE(close_to(fast.yy, one_pass.yy + closure.yy, 1e-10));
        EXPECT_GT(std::abs(closure.xx), 1e-3);
        // The closure terms are not small in these rings (the sums of many equal cells far from the
        // resonances nearly cancel, so in the octupole DBA ring they are): more than 3 % of the result.
        if (c.large_closure) {
            EXPECT_GT(std::abs(closure.xx), 0.03 * std::abs(per.xx));
            EXPECT_GT(std::abs(closure.yy), 0.03 * std::abs(per.yy));
        }
    }
}

TEST(FastEngine, ClosureTermsOfSeveralPeriodsTakeTheWholeRing) {
    // One DBA cell with nperiods = N and the line of N cells (N = 1) are the same ring: the first-order
    // sums agree (the periodic-sum factors), so the closure terms, the whole-ring sums with the ring
    // tunes N nux, N nuy, must agree too (the detuning terms themselves are compared in
    // OnePeriodWithNPeriodsIsTheWholeRing). The closure part is the published tune shift less the
    // detuning terms' share -(2/pi) H22000 ...
    auto closure_part = [](const CppCorvane& lat) {
        return Detuning{lat.glb[DNUX_DJX] + 2 / PI * lat.glb[H22000],
                        lat.glb[DNUX_DJY] + 1 / PI * lat.glb[H11110],
                        lat.glb[DNUY_DJY] + 2 / PI * lat.glb[H00220]};
    };
    // Not 24 cells: that ring's vertical tune (6.4992) lies within 1e-3 of the half integer, where its
    // own one-turn optics are ill-conditioned (beta_y to 1e-10 only), not the comparison's subject.
    for (std::uint64_t ncells : {16u, 20u}) {
        SCOPED_TRACE(std::to_string(ncells) + " cells");
        DbaOptions d;
        d.ncells = ncells;
        d.stat.computedrivingterms = true;
        auto cell = make_dba_ring(d); // one cell, nperiods = ncells
        d.ncopies = ncells;
        auto ring = make_dba_ring(d); // the whole ring, nperiods = 1
        for (CppCorvane* lat : {cell.get(), ring.get()}) {
            lat->stat.fast_2nd_order_RDTs = true;
            stdout_of([&] { lat->calculate(); });
        }
        ASSERT_EQ(cell->stat.nperiods, ncells);
        ASSERT_LT(std::abs(cell->stat.Trx), 2.0);
        ASSERT_NEAR(ring->glb[QX], double(ncells) * cell->glb[QX], 1e-9 * ring->glb[QX]);
        for (int slot : {H21000, H30000, H10110, H10020, H10200})
            ASSERT_TRUE(close_to(cell->glb[slot], ring->glb[slot], 1e-9)) << GLB_NAMES.at(slot);
        const Detuning a = closure_part(*cell), b = closure_part(*ring);
        const Detuning ref = closure_detuning(sextupole_sums(*ring), ring->glb[QX], ring->glb[QY]);
        EXPECT_TRUE(close_to(b.xx, ref.xx, 1e-10));
        EXPECT_TRUE(close_to(b.yy, ref.yy, 1e-10));
        EXPECT_TRUE(close_to(a.xx, b.xx, 1e-8));
        EXPECT_TRUE(close_to(a.xy, b.xy, 1e-8));
        EXPECT_TRUE(close_to(a.yy, b.yy, 1e-8));
        EXPECT_GT(std::abs(b.xx), 1.0);
    }
}

/// |a - b| <= tol * |b| (exact zeros compare equal).
::testing::AssertionResult relative_to(double a, double b, double tol) {
    if (std::abs(a - b) <= tol * std::abs(b))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << a << " vs " << b << " (relative difference " << (a - b) / b << ")";
}

/// The line of `n` copies of `cell`.
LineSpec repeated(const LineSpec& cell, std::uint64_t n) {
    LineSpec line;
    for (std::uint64_t c = 0; c < n; ++c)
        line.insert(line.end(), cell.begin(), cell.end());
    return line;
}

/// One period of the test rings and the period counts tried. The cell keeps its own bending angles
/// whatever the count (the driving terms do not ask for a closed geometry). The FODO cells begin with
/// a quadrupole: the first multipole of the line sees the optics from the START row to its own, as the
/// same magnet in every later period of the whole ring does from the period before.
struct PeriodCase {
    const char* name;
    LineSpec cell;
    std::vector<std::uint64_t> periods;
};

TEST(FastEngine, OnePeriodWithNPeriodsIsTheWholeRing) {
    // One period with nperiods = N through the fast engine against the line of the N periods
    // (nperiods = 1) through the fast and the periodic engines: the same ring, so every driving-term
    // result (the detuning terms only in the fast engine), and the running values carried to the END
    // row, agree; and the normal form of the ring is the N-th power of that of one period, so the tune
    // shifts are also N times those of the single period as a ring of its own (the same optics: to
    // rounding). The line of N periods has its own optics, from its own one-turn matrix: they differ
    // from those of one period by up to 2e-11 in beta and 2e-10 rad in phase (16 DBA cells), and some
    // results are small sums of large cancelling terms (|h20001| = 0.013 in the DBA ring), so the
    // rings agree to 1e-8 relative (6e-9 at worst, in the first-order H20001; the second order to
    // 2.3e-9 at worst), while the line of N periods through the two engines agrees to 1e-13 (6e-14 at
    // worst).
    DbaOptions d;
    d.nslice = 2;
    LineSpec dba_octupoles = dba_line({});
    dba_octupoles.insert(dba_octupoles.begin() + 2, {oct_spec("OF", 0.0, 20.0)});
    dba_octupoles.insert(dba_octupoles.begin() + 6, {oct_spec("OD", 0.0, -30.0)});
    FodoOptions f;
    f.k2f = 3.0;
    f.k2d = -5.0;
    LineSpec fodo_octupoles = fodo_line(f);
    fodo_octupoles.insert(fodo_octupoles.begin() + 1, {oct_spec("OF", 0.0, 200.0)});
    fodo_octupoles.insert(fodo_octupoles.begin() + 6, {oct_spec("OD", 0.1, -1500.0, 2)});
    const PeriodCase cases[] = {
        {"DBA with thick sextupoles", dba_line(d), {2, 3, 10, 16}},
        {"DBA with thin octupoles", dba_octupoles, {3, 16}},
        {"FODO with thin sextupoles", fodo_line(f), {2, 3, 10, 16}},
        {"FODO with sextupoles and octupoles", fodo_octupoles, {2, 3, 10, 16}},
    };
    for (const PeriodCase& c : cases)
        for (std::uint64_t n : c.periods) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(n) + " periods");
            const LineSpec& cell = c.cell;
            StatOptions so;
            so.slice = true;
            so.computedrivingterms = true;
            so.nperiods = n;
            auto one = build_lattice("CELL", make_stat(so), cell);
            so.nperiods = 1;
            auto whole = build_lattice("RING", make_stat(so), repeated(cell, n));
            auto single = build_lattice("CELL1", make_stat(so), cell);
            stdout_of([&] { whole->calculate(); });
            ASSERT_LT(std::abs(whole->stat.Trx), 2.0);
            ASSERT_LT(std::abs(whole->stat.Try), 2.0);
            double periodic[GLB_COUNT];
            std::copy_n(whole->glb, GLB_COUNT, periodic);
            for (CppCorvane* lat : {one.get(), whole.get(), single.get()}) {
                lat->stat.fast_2nd_order_RDTs = true;
                stdout_of([&] { lat->calculate(); });
            }
            ASSERT_NEAR(whole->glb[QX], double(n) * one->glb[QX], 1e-9 * whole->glb[QX]);

            for (int slot = H10010; slot <= H00400; ++slot) {
                EXPECT_TRUE(relative_to(one->glb[slot], whole->glb[slot], 1e-8)) << GLB_NAMES.at(slot);
                if (slot < H22000 || slot > H00220) {
                    EXPECT_TRUE(relative_to(one->glb[slot], periodic[slot], 1e-8)) << GLB_NAMES.at(slot);
                    EXPECT_TRUE(relative_to(whole->glb[slot], periodic[slot], 1e-12)) << GLB_NAMES.at(slot);
                }
            }
            for (int slot : {DNUX_DJX, DNUX_DJY, DNUY_DJY})
                EXPECT_TRUE(relative_to(one->glb[slot], double(n) * single->glb[slot], 1e-12))
                    << GLB_NAMES.at(slot);
            const double* end_one = one->line_items.back()->tws[-1];
            const double* end_whole = whole->line_items.back()->tws[-1];
            for (int col = LH11001; col <= LH00400; ++col)
                EXPECT_TRUE(relative_to(end_one[col], end_whole[col], 1e-8)) << col;
            // Second-order terms of the size that shows the pairs of two periods.
            EXPECT_GT(std::abs(whole->glb[DNUX_DJX]), 1.0);
            EXPECT_GT(whole->glb[H40000], 1e-2);
        }
}

// ------------------------------------------------------------------ cost

TEST(FastEngine, AllocatesNothingPerSlice) {
    // The allocations of one call (the cache check's message buffer) do not depend on the slice count.
    auto allocations = [](std::size_t nsext, Engine e, int nperiods) {
        HandLine h(2 * nsext + 1);
        for (std::size_t i = 0; i < nsext; ++i) {
            const auto p = h.add(SEXTUPOLE, "S", 0.0, i % 2 ? 2.0 : -3.0);
            h.set(p, 0, {double(p), 5.0 + i % 3, 4.0, 0.1, 0.01 * double(p), 0.007 * double(p)});
            const auto q = h.add(OCTUPOLE, "O", 0.0, 6.0);
            h.set(q, 0, {double(q), 5.0 + i % 3, 4.0, 0.1, 0.01 * double(q), 0.007 * double(q)});
        }
        h.close(0.31, 0.17);
        h.lat->rdt_cache.slices.resize(h.lat->stat.multipoleslice);
        h.lat->rdt_cache.sext_slice_index.resize(h.lat->rdt_cache.sext_slices);
        const long before = alloc_probe::count.load();
        call_engine(e, *h.lat, nperiods);
        return alloc_probe::count.load() - before;
    };
    for (Engine e : {Engine::fast, Engine::nonperiodic, Engine::periodic}) {
        SCOPED_TRACE(engine_name(e));
        const long small = allocations(4, e, 1), large = allocations(400, e, 1);
        EXPECT_EQ(small, large);
        EXPECT_LE(large, 2);
    }
    // The fast engine with several periods: the weights of the pairs of periods are built once, on
    // the stack.
    const long small = allocations(4, Engine::fast, 5), large = allocations(400, Engine::fast, 5);
    EXPECT_EQ(small, large);
    EXPECT_LE(large, 2);
}

TEST(FastEngine, RefusesACacheThatDoesNotMatchTheLine) {
    HandLine h(2);
    const auto ps = h.add(SEXTUPOLE, "S", 0.2, 2.0, 2);
    h.set_all(ps, {1.0, 4.0, 1.0});
    h.close(0.3, 0.2);
    h.lat->rdt_cache.slices.resize(2);
    // The sextupole slice index is left empty.
    EXPECT_THROW(call_engine(Engine::fast, *h.lat, 1), std::invalid_argument);
    EXPECT_EQ(h.glb(H21000), GLB_NOT_COMPUTED);
    EXPECT_EQ(h.row(ps, 0)[LH21000], 0.0);
}

} // namespace
