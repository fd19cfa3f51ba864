// Second-order sums of the sextupole slices over every ordered pair (A, B), evaluated in one pass.
//
// Every pair term is a product of a factor of A and a factor of B: the phase of the pair enters only
// as e^{i(phi_A - phi_B)} = e^{i phi_A} conj(e^{i phi_B}) (or e^{i(phi_A + phi_B)} for the mirror of a
// transfer line), the strengths and beta functions as products. A sum over the pairs whose B comes
// before A is then the sum over A of A's factor times the running sum of the B factors before it, and
// the whole sum over ordered pairs follows from the symmetry of each term:
//   - resonance terms, sign(s_A - s_B) u(A) v(B): antisymmetric, so the sum is that of the commutators
//     u(A) V - v(A) U with U, V the running sums of u, v over the slices at smaller s;
//   - tune-shift terms, functions of |phi_A - phi_B|: symmetric, so the sum is twice that over the pairs
//     of the line's order plus the self pairs, i.e. the sum over A of f(A) (R_before + R_after) with R
//     the running sum of the conjugate factors before and after A is added to it.
// The running sums add numbers of the size of one term, as the pair-by-pair sum does; the rounding of
// the two evaluations differs by about one unit in the last place per slice.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

#include "base/physical_constants.hpp"
#include "drivingterms/slice_pass.hpp"

namespace zolvex {

namespace {

using cplx = std::complex<double>;

// ------------------------------------------------------------------ resonance terms

/// The resonance terms of one ordered pair, sigma = sign(s_A - s_B), split into the products
/// i sigma c u(A) v(B) summed into one second-order sum. With G = b3L sqrt(betax), e1 = e^{i phix},
/// e3 = e^{3i phix}, y2 = e^{2i phiy} of each slice (overline: conjugate):
///   h31000: 1/32 [G bx e3]_A [G bx conj e1]_B          h40000: 1/64 [G bx e3]_A [G bx e1]_B
///   h11200: 1/32 [G by y2 conj e1]_A [G (bx + 2 by) e1]_B + 1/32 [G by y2 e1]_A [G (2 by - bx) conj e1]_B
///   h20020: 1/64 [G by conj(e1 y2)]_A [G bx e3]_B - 1/64 [G by e1 conj y2]_A [G (bx + 4 by) e1]_B
///   h20110: 1/32 [G by conj e1]_A [G bx e3]_B - 1/32 [G by e1]_A [G bx e1]_B
///           + 1/32 [G by e1 y2]_A [2 G by e1 conj y2]_B
///   h20200: 1/64 [G by conj(e1) y2]_A [G bx e3]_B - 1/64 [G by e1 y2]_A [G (bx - 4 by) e1]_B
///   h00310: 1/32 [G by y2 e1]_A [G by conj e1]_B - 1/32 [G by y2 conj e1]_A [G by e1]_B
///   h00400: 1/64 [G by e1 y2]_A [G by conj(e1) y2]_B
/// (The two pair phases e^{+-i(phi_xA - phi_xB)} of h11200 are written as products of the slices' own.)
constexpr int RESONANCE_PRODUCTS = 14;

struct ResonanceProduct {
    cplx SecondOrderSums::* sum;
    double coefficient;
};
constexpr ResonanceProduct RESONANCE_SUMS[RESONANCE_PRODUCTS] = {
    {&SecondOrderSums::h31000, 1.0 / 32.0},  {&SecondOrderSums::h40000, 1.0 / 64.0},
    {&SecondOrderSums::h11200, 1.0 / 32.0},  {&SecondOrderSums::h11200, 1.0 / 32.0},
    {&SecondOrderSums::h20020, 1.0 / 64.0},  {&SecondOrderSums::h20020, -1.0 / 64.0},
    {&SecondOrderSums::h20110, 1.0 / 32.0},  {&SecondOrderSums::h20110, -1.0 / 32.0},
    {&SecondOrderSums::h20110, 1.0 / 32.0},  {&SecondOrderSums::h20200, 1.0 / 64.0},
    {&SecondOrderSums::h20200, -1.0 / 64.0}, {&SecondOrderSums::h00310, 1.0 / 32.0},
    {&SecondOrderSums::h00310, -1.0 / 32.0}, {&SecondOrderSums::h00400, 1.0 / 64.0},
};

/// The factors u (as the later slice A) and v (as the earlier slice B) of one slice, in the order of
/// RESONANCE_SUMS.
void resonance_factors(const DrivingTermSlice& r, cplx u[RESONANCE_PRODUCTS], cplx v[RESONANCE_PRODUCTS]) {
    const double g = r.b3L * r.sqrt_betax, gx = g * r.betax, gy = g * r.betay;
    const cplx e1 = r.ex[0], e1c = std::conj(e1), e3 = r.ex[2], y2 = r.ey[1], y2c = std::conj(y2);
    const cplx gx_e3 = gx * e3, gy_e1 = gy * e1, gy_e1c = gy * e1c;
    const cplx gy_e1_y2 = gy_e1 * y2, gy_e1c_y2 = gy_e1c * y2;
    u[0] = gx_e3, v[0] = gx * e1c;
    u[1] = gx_e3, v[1] = gx * e1;
    u[2] = gy_e1c_y2, v[2] = (gx + 2.0 * gy) * e1;
    u[3] = gy_e1_y2, v[3] = (2.0 * gy - gx) * e1c;
    u[4] = gy_e1c * y2c, v[4] = gx_e3;
    u[5] = gy_e1 * y2c, v[5] = (gx + 4.0 * gy) * e1;
    u[6] = gy_e1c, v[6] = gx_e3;
    u[7] = gy_e1, v[7] = gx * e1;
    u[8] = gy_e1_y2, v[8] = 2.0 * gy_e1 * y2c;
    u[9] = gy_e1c_y2, v[9] = gx_e3;
    u[10] = gy_e1_y2, v[10] = (gx - 4.0 * gy) * e1;
    u[11] = gy_e1_y2, v[11] = gy_e1c;
    u[12] = gy_e1c_y2, v[12] = gy_e1;
    u[13] = gy_e1_y2, v[13] = gy_e1c_y2;
}

/// A slice that takes part in the resonance sums: a strength and a coordinate (sign(s_A - s_B) is 0
/// for a NaN coordinate, so such a slice pairs with nobody).
bool pairs_by_position(const DrivingTermSlice& r) noexcept {
    return r.b3L != 0.0 && !std::isnan(r.s);
}

} // namespace

void add_pair_resonances(SecondOrderSums& sum, const std::vector<DrivingTermSlice>& slices,
                         const std::uint64_t* index, std::size_t count) {
    // Visit the slices by increasing s: the line order, unless the coordinate falls somewhere along the
    // line (negative lengths), when the slices are sorted first (stable: the line order at equal s).
    std::vector<std::uint64_t> sorted;
    const std::uint64_t* order = index;
    std::size_t n = count;
    {
        double last = -HUGE_VAL;
        bool rising = true;
        for (std::size_t j = 0; j < count && rising; ++j) {
            const DrivingTermSlice& r = slices[index[j]];
            if (!pairs_by_position(r))
                continue;
            rising = r.s >= last;
            last = r.s;
        }
        if (!rising) {
            for (std::size_t j = 0; j < count; ++j)
                if (pairs_by_position(slices[index[j]]))
                    sorted.push_back(index[j]);
            std::stable_sort(sorted.begin(), sorted.end(),
                             [&](std::uint64_t a, std::uint64_t b) { return slices[a].s < slices[b].s; });
            order = sorted.data();
            n = sorted.size();
        }
    }

    // Running sums of u and v over the slices at smaller s, and over the slices at the current s (which
    // join them when s grows).
    cplx below_u[RESONANCE_PRODUCTS] = {}, below_v[RESONANCE_PRODUCTS] = {};
    cplx here_u[RESONANCE_PRODUCTS] = {}, here_v[RESONANCE_PRODUCTS] = {};
    cplx commutators[RESONANCE_PRODUCTS] = {};
    double here_s = 0.0;
    bool any = false;
    for (std::size_t j = 0; j < n; ++j) {
        interrupt::check_every_1024(j);
        const DrivingTermSlice& a = slices[order[j]];
        if (!pairs_by_position(a))
            continue;
        if (any && a.s != here_s)
            for (int k = 0; k < RESONANCE_PRODUCTS; ++k) {
                below_u[k] += here_u[k];
                below_v[k] += here_v[k];
                here_u[k] = here_v[k] = 0.0;
            }
        here_s = a.s;
        any = true;
        cplx u[RESONANCE_PRODUCTS], v[RESONANCE_PRODUCTS];
        resonance_factors(a, u, v);
        for (int k = 0; k < RESONANCE_PRODUCTS; ++k) {
            commutators[k] += u[k] * below_v[k] - v[k] * below_u[k];
            here_u[k] += u[k];
            here_v[k] += v[k];
        }
    }
    for (int k = 0; k < RESONANCE_PRODUCTS; ++k)
        sum.*RESONANCE_SUMS[k].sum += cplx(0.0, RESONANCE_SUMS[k].coefficient) * commutators[k];
}

namespace {

// ------------------------------------------------------------------ tune-shift terms

/// The factors of one slice in the tune-shift sums: qx = b3L sqrt(betax), p = qx betax, u = qx betay,
/// and the phases e1 = e^{i phix}, e3 = e^{3i phix}, ep = e^{i(phix + 2 phiy)}, em = e^{i(phix - 2 phiy)}.
/// A pair of strength product g has g (bxA bxB)^(3/2) = pA pB and g sqrt(bxA bxB) = qxA qxB.
struct DetuningFactors {
    double qx, p, u;
    cplx e1, e3, ep, em;

    explicit DetuningFactors(const DrivingTermSlice& r) noexcept
        : qx(r.b3L * r.sqrt_betax), p(qx * r.betax), u(qx * r.betay), e1(r.ex[0]), e3(r.ex[2]),
          ep(r.ex[0] * r.ey[1]), em(r.ex[0] * std::conj(r.ey[1])) {}
};

/// The sums over the ordered pairs (A, B), self pairs included, of the phase factors of the tune-shift
/// brackets, e^{i d} for the pair's phase distance d:
///   xx1 = sum pA pB e^{i dx},  xx3 = sum pA pB e^{3i dx},  xy1 = sum 2 uA pB e^{i dx},
///   y1 = sum uA uB e^{i dx},   p = sum uA uB e^{i(dx + 2 dy)},  m = sum uA uB e^{i(dx - 2 dy)}.
/// Each bracket cos(d - a) / sin(a) of the pair terms is then Re(sum e^{-ia}) / sin(a).
struct DetuningPhaseSums {
    cplx xx1, xx3, xy1, y1, p, m;
    bool any = false; ///< a slice with a strength took part
};

/// The sums at the distances d = phi_A - phi_B of each pair taken from the earlier slice of the line
/// to the later one: twice the pairs of the line's order plus the self pairs.
DetuningPhaseSums difference_sums(const std::vector<DrivingTermSlice>& slices, const std::uint64_t* index,
                                  std::size_t count) noexcept {
    DetuningPhaseSums z;
    // Running sums of the conjugate factors of the earlier slices.
    cplx p1, p3, y1, yp, ym;
    for (std::size_t j = 0; j < count; ++j) {
        const DrivingTermSlice& r = slices[index[j]];
        if (r.b3L == 0.0)
            continue;
        z.any = true;
        const DetuningFactors f(r);
        const cplx p1_after = p1 + f.p * std::conj(f.e1), p3_after = p3 + f.p * std::conj(f.e3);
        const cplx y1_after = y1 + f.u * std::conj(f.e1);
        const cplx yp_after = yp + f.u * std::conj(f.ep), ym_after = ym + f.u * std::conj(f.em);
        z.xx1 += f.p * f.e1 * (p1 + p1_after);
        z.xx3 += f.p * f.e3 * (p3 + p3_after);
        z.xy1 += f.qx * f.e1 * (r.betay * (p1 + p1_after) + r.betax * (y1 + y1_after));
        z.y1 += f.u * f.e1 * (y1 + y1_after);
        z.p += f.u * f.ep * (yp + yp_after);
        z.m += f.u * f.em * (ym + ym_after);
        p1 = p1_after, p3 = p3_after, y1 = y1_after, yp = yp_after, ym = ym_after;
    }
    return z;
}

/// The sums at the distances d = phi_A + phi_B (a slice with the mirror of the other): products of
/// whole-line sums, since e^{i(phi_A + phi_B)} = e^{i phi_A} e^{i phi_B}.
DetuningPhaseSums mirror_sums(const std::vector<DrivingTermSlice>& slices, const std::uint64_t* index,
                              std::size_t count) noexcept {
    DetuningPhaseSums z;
    cplx p1, p3, u1, up, um;
    for (std::size_t j = 0; j < count; ++j) {
        const DrivingTermSlice& r = slices[index[j]];
        if (r.b3L == 0.0)
            continue;
        z.any = true;
        const DetuningFactors f(r);
        p1 += f.p * f.e1;
        p3 += f.p * f.e3;
        u1 += f.u * f.e1;
        up += f.u * f.ep;
        um += f.u * f.em;
    }
    z.xx1 = p1 * p1;
    z.xx3 = p3 * p3;
    z.xy1 = 2.0 * u1 * p1;
    z.y1 = u1 * u1;
    z.p = up * up;
    z.m = um * um;
    return z;
}

/// The tune-shift sums from the phase sums `z` in a ring of tunes (nux, nuy), `weight` times the
/// strength products.
void add_detuning(SecondOrderSums& sum, const DetuningPhaseSums& z, double nux, double nuy,
                  double weight) noexcept {
    if (!z.any)
        return; // no sextupole: no tune shift, whatever the tunes
    constexpr double pi = std::numbers::pi;
    const double ax = pi * nux, a3 = THREE_PI * nux, ap = pi * (nux + 2.0 * nuy), am = pi * (nux - 2.0 * nuy);
    // Re(z e^{-ia}) / sin(a): the sum of cos(d - a) / sin(a) over the pairs.
    auto bracket = [](const cplx& s, double a) {
        return (s.real() * std::cos(a) + s.imag() * std::sin(a)) / std::sin(a);
    };
    const double cx_xx = bracket(z.xx1, ax), c3 = bracket(z.xx3, a3), cx_xy = bracket(z.xy1, ax);
    const double cx_yy = bracket(z.y1, ax), cp = bracket(z.p, ap), cm = bracket(z.m, am);
    sum.axx -= weight / SIXTEEN_PI * (c3 + 3.0 * cx_xx);
    sum.axy += weight / EIGHT_PI * (cx_xy - cp + cm);
    sum.ayy -= weight / SIXTEEN_PI * (4.0 * cx_yy + cp + cm);
}

DetuningPhaseSums operator+(const DetuningPhaseSums& a, const DetuningPhaseSums& b) noexcept {
    DetuningPhaseSums z;
    z.xx1 = a.xx1 + b.xx1;
    z.xx3 = a.xx3 + b.xx3;
    z.xy1 = a.xy1 + b.xy1;
    z.y1 = a.y1 + b.y1;
    z.p = a.p + b.p;
    z.m = a.m + b.m;
    z.any = a.any || b.any;
    return z;
}

} // namespace

void add_periodic_pair_detuning(SecondOrderSums& sum, const std::vector<DrivingTermSlice>& slices,
                                const std::uint64_t* index, std::size_t count, double nux, double nuy) {
    add_detuning(sum, difference_sums(slices, index, count), nux, nuy, 1.0);
}

void add_mirror_pair_detuning(SecondOrderSums& sum, const std::vector<DrivingTermSlice>& slices,
                              const std::uint64_t* index, std::size_t count, double nux, double nuy) {
    const DetuningPhaseSums z = difference_sums(slices, index, count) + mirror_sums(slices, index, count);
    add_detuning(sum, z, 2.0 * nux, 2.0 * nuy, 2.0);
}

} // namespace zolvex
