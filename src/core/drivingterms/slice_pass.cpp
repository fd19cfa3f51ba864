#include "drivingterms/slice_pass.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace zolvex {

SliceStrengths item_strengths(const CppElement& e, StrengthTable table) noexcept {
    SliceStrengths st;
    const double len = e.param(L);
    const double ns = static_cast<double>(e.nslice);
    // A thin multipole is the kick of integrated strength k2 (k3) that its particle pass applies, in a
    // ring as in a transfer line; its length does not scale it.
    const bool thin = std::abs(len) < RDT_THIN_LENGTH;
    switch (e.kind) {
    case QUADRUPOLE:
    case DIPOLE:
        st.b2L = e.param(K1) * len / ns;
        break;
    case SEXTUPOLE:
        // Thin sextupole: the whole integrated k2 in every slice (a kick of k2 per unit length 1).
        st.b3L = thin ? e.param(K2) / 2.0 : e.param(K2) * len / (2.0 * ns);
        break;
    case OCTUPOLE:
        st.b4L = thin ? e.param(K3) / 6.0 : e.param(K3) * len / (6.0 * ns);
        break;
    case EXACTDRIFT:
        if (table == StrengthTable::fast_periodic)
            st.drift_length = len / ns;
        break;
    default:
        break;
    }
    return st;
}

std::complex<double> guarded_divide(std::complex<double> num, std::complex<double> den) noexcept {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const double a = den.real(), b = den.imag();
    const double c = num.real(), e = num.imag();
    if (std::isnan(a) || std::isnan(b))
        return {nan, nan};
    if (std::abs(a) > std::abs(b)) {
        const double r = b / a;
        const double scaled = b * r + a;
        if (std::isnan(scaled) || scaled == 0.0)
            return {nan, nan};
        return {(c + e * r) / scaled, (e - c * r) / scaled};
    }
    if (b == 0.0)
        return {nan, nan};
    const double r = a / b;
    const double scaled = a * r + b;
    if (std::isnan(scaled) || scaled == 0.0)
        return {nan, nan};
    return {(c * r + e) / scaled, (e * r - c) / scaled};
}

PeriodicFactors::PeriodicFactors(int nperiods, double nux, double nuy) noexcept {
    if (nperiods == 1) {
        for (auto& row : f_)
            for (auto& v : row)
                v = 1.0;
        return;
    }
    // The line is one period: its tunes are the phase advances of one period, and period c of the
    // ring adds c * w to the phase of harmonic (p, q). Sum_{c=0}^{N-1} e^{icw} = (e^{iNw} - 1)/(e^{iw} - 1).
    const double nd = static_cast<double>(nperiods);
    for (int p = -4; p <= 4; ++p)
        for (int q = -4; q <= 4; ++q) {
            const double w = TWO_PI * (p * nux + q * nuy);
            const std::complex<double> ring(std::cos(nd * w) - 1.0, std::sin(nd * w));
            const std::complex<double> period(std::cos(w) - 1.0, std::sin(w));
            f_[p + 4][q + 4] = guarded_divide(ring, period);
        }
}

LineTunes line_tunes(const LineItems& line_items) {
    if (line_items.empty() || line_items.back() == nullptr)
        throw std::invalid_argument("driving terms: the line has no last item to read the tunes from");
    const matrix& tws = line_items.back()->tws;
    return {tws(-1, NUX), tws(-1, NUY)};
}

void check_driving_term_cache(const LineItems& line_items, const std::vector<DrivingTermSlice>& slices,
                              const std::vector<std::uint64_t>& multipole_positions,
                              const std::vector<std::uint64_t>& sext_slice_index, int multipoleslice) {
    const std::string what = "driving terms: the driving-term cache does not match the line: ";
    if (multipoleslice < 0)
        throw std::invalid_argument(what + "negative multipole slice count " +
                                    std::to_string(multipoleslice));
    if (line_items.empty())
        throw std::invalid_argument(what + "the line has no items");
    for (std::size_t p = 0; p < line_items.size(); ++p)
        if (line_items[p] == nullptr)
            throw std::invalid_argument(what + "the line is not complete (position " + std::to_string(p) +
                                        " is empty)");
    const auto total = static_cast<std::uint64_t>(multipoleslice);
    if (slices.size() < total)
        throw std::invalid_argument(what + "multipoleslice is " + std::to_string(total) + " but only " +
                                    std::to_string(slices.size()) + " slice records are held");
    std::uint64_t n = 0, sext = 0;
    for (std::uint64_t p : multipole_positions) {
        if (n >= total)
            break;
        if (p == 0 || p >= line_items.size())
            throw std::invalid_argument(what + "multipole position " + std::to_string(p) +
                                        " is not a placed item after the start of the line");
        const CppElement& e = *line_items[p]->element;
        const std::uint64_t take = std::min<std::uint64_t>(e.nslice, total - n);
        n += take;
        if (e.kind == SEXTUPOLE)
            sext += take;
    }
    if (n < total)
        throw std::invalid_argument(what + "multipoleslice is " + std::to_string(total) +
                                    " but the multipole items hold only " + std::to_string(n) + " slices");
    if (sext_slice_index.size() < sext)
        throw std::invalid_argument(what + "the sextupole slice index holds " +
                                    std::to_string(sext_slice_index.size()) + " entries for " +
                                    std::to_string(sext) + " sextupole slices");
}

void fill_slice_record(DrivingTermSlice& rec, const double* a, const double* b, const SliceStrengths& st,
                       double s) noexcept {
    rec.betax = (a[BETAX] + b[BETAX]) * 0.5;
    rec.betay = (a[BETAY] + b[BETAY]) * 0.5;
    rec.etax = (a[ETAX] + b[ETAX]) * 0.5;
    rec.sqrt_betax = std::sqrt(rec.betax); // NaN for a negative beta
    rec.sqrt_betay = std::sqrt(rec.betay);
    rec.betax2 = rec.betax * rec.betax;
    rec.betay2 = rec.betay * rec.betay;
    rec.phix = TWO_PI * ((a[NUX] + b[NUX]) * 0.5);
    rec.phiy = TWO_PI * ((a[NUY] + b[NUY]) * 0.5);
    rec.b2L = st.b2L;
    rec.b3L = st.b3L;
    rec.s = s;
    rec.ex[0] = {std::cos(rec.phix), std::sin(rec.phix)};
    rec.ex[1] = rec.ex[0] * rec.ex[0];
    rec.ex[2] = rec.ex[0] * rec.ex[1];
    rec.ex[3] = rec.ex[0] * rec.ex[2];
    rec.ey[0] = {std::cos(rec.phiy), std::sin(rec.phiy)};
    rec.ey[1] = rec.ey[0] * rec.ey[0];
    rec.ey[2] = rec.ey[0] * rec.ey[1];
    rec.ey[3] = rec.ey[0] * rec.ey[2];
}

void forward_copy_rdt_columns(LineItems& line_items, const StatRecord& stat, bool skip_exact_drift) {
    for (std::size_t p = 1; p < line_items.size(); ++p) {
        interrupt::check_every_1024(p);
        const int kind = line_items[p]->element->kind;
        if (kind == QUADRUPOLE || kind == SEXTUPOLE || kind == OCTUPOLE ||
            (kind == DIPOLE && stat.combineddipole) || (skip_exact_drift && kind == EXACTDRIFT))
            continue;
        const double* from = tws_row(line_items[p - 1]->tws, -1);
        double* to = tws_row(line_items[p]->tws, -1);
        for (int c = LH11001; c <= LH00400; ++c)
            to[c] = from[c];
    }
}

FirstOrderTerms::FirstOrderTerms(const DrivingTermSlice& rec, const PeriodicFactors& f,
                                 double nperiods) noexcept {
    const double b2 = rec.b2L, b3 = rec.b3L;
    const double bx = rec.betax, by = rec.betay, eta = rec.etax, sbx = rec.sqrt_betax;
    const std::complex<double>&ex1 = rec.ex[0], &ex2 = rec.ex[1], &ex3 = rec.ex[2], &ey2 = rec.ey[1];
    if (b2 != 0.0 || b3 != 0.0) {
        // Linear chromatic terms: the quadrupole gradient seen off momentum, with the sextupole gradient
        // b3L * 2 * eta * delta compensating it.
        const double c = b2 - 2.0 * b3 * eta;
        h11001 = -0.25 * c * bx * nperiods;
        h00111 = 0.25 * c * by * nperiods;
        h20001 = f(2, 0) * (-0.125 * c * bx * ex2);
        h00201 = f(0, 2) * (0.125 * c * by * ey2);
        h10002 = f(1, 0) * (0.5 * (b3 * eta * eta - b2 * eta) * sbx * ex1);
    }
    if (b3 != 0.0) {
        // Geometric sextupole terms.
        const double bxsbx = b3 * bx * sbx, sbxby = b3 * sbx * by;
        h21000 = f(1, 0) * (0.125 * bxsbx * ex1);
        h30000 = f(3, 0) * (bxsbx / 24.0 * ex3);
        h10110 = f(1, 0) * (-0.25 * sbxby * ex1);
        h10020 = f(1, -2) * (-0.125 * sbxby * ex1 * std::conj(ey2));
        h10200 = f(1, 2) * (-0.125 * sbxby * ex1 * ey2);
    }
}

void FirstOrderSums::add(const FirstOrderTerms& t) noexcept {
    h11001 += t.h11001;
    h00111 += t.h00111;
    h20001 += t.h20001;
    h00201 += t.h00201;
    h10002 += t.h10002;
    h21000 += t.h21000;
    h30000 += t.h30000;
    h10110 += t.h10110;
    h10020 += t.h10020;
    h10200 += t.h10200;
}

void FirstOrderSums::write_row(double* row) const noexcept {
    row[LH11001] = h11001 / RDT_PI;
    row[LH00111] = h00111 / RDT_PI;
    row[LH20001] = std::abs(h20001);
    row[LH00201] = std::abs(h00201);
    row[LH10110] = std::abs(h10110);
    row[LH21000] = std::abs(h21000);
    row[LH30000] = std::abs(h30000);
    row[LH10200] = std::abs(h10200);
    row[LH10002] = std::abs(h10002);
    row[LH10020] = std::abs(h10020);
}

void FirstOrderSums::publish(double glb[86]) const noexcept {
    glb[H11001] = h11001 / RDT_PI;
    glb[H00111] = h00111 / RDT_PI;
    glb[H20001] = std::abs(h20001);
    glb[H00201] = std::abs(h00201);
    glb[H10002] = std::abs(h10002);
    glb[H10100] = 0.0;
    glb[H10010] = 0.0;
    glb[H21000] = std::abs(h21000);
    glb[H30000] = std::abs(h30000);
    glb[H10110] = std::abs(h10110);
    glb[H10020] = std::abs(h10020);
    glb[H10200] = std::abs(h10200);
}

void SecondOrderSums::add_octupole(const DrivingTermSlice& rec, double b4, const PeriodicFactors& f,
                                   double nperiods) noexcept {
    constexpr double four_pi = 12.566370614359172, eight_pi = 25.132741228718345;
    const double bx = rec.betax, by = rec.betay, bx2 = rec.betax2, by2 = rec.betay2;
    const std::complex<double>&ex2 = rec.ex[1], &ex4 = rec.ex[3], &ey2 = rec.ey[1], &ey4 = rec.ey[3];
    // Detuning with amplitude directly (first order in b4L): <(b4/4) x^4> = (3/8) b4 bx^2 Jx^2 gives
    // dnux/dJx = 3 b4 bx^2 / 8pi = axx, with the sign of the kick's own tune shift; then the
    // fourth-order resonances.
    axx += 3.0 * b4 * bx2 * nperiods / eight_pi;
    axy -= 3.0 * b4 * bx * by * nperiods / four_pi;
    ayy += 3.0 * b4 * by2 * nperiods / eight_pi;
    h31000 += f(2, 0) * (0.0625 * b4 * bx2 * ex2);
    h40000 += f(4, 0) * (0.015625 * b4 * bx2 * ex4);
    h20110 += f(2, 0) * (-0.1875 * b4 * bx * by * ex2);
    h11200 += f(0, 2) * (-0.1875 * b4 * bx * by * ey2);
    h20020 += f(2, -2) * (-0.09375 * b4 * bx * by * ex2 * std::conj(ey2));
    h20200 += f(2, 2) * (-0.09375 * b4 * bx * by * ex2 * ey2);
    h00310 += f(0, 2) * (0.0625 * b4 * by2 * ey2);
    h00400 += f(0, 4) * (0.015625 * b4 * by2 * ey4);
}

void SecondOrderSums::publish(double glb[86]) const noexcept {
    glb[H31000] = std::abs(h31000);
    glb[H40000] = std::abs(h40000);
    glb[H20110] = std::abs(h20110);
    glb[H11200] = std::abs(h11200);
    glb[H20020] = std::abs(h20020);
    glb[H20200] = std::abs(h20200);
    glb[H00310] = std::abs(h00310);
    glb[H00400] = std::abs(h00400);
    // The sums A are dnu/dJ; the published tune shifts are per unit of 2J (x = sqrt(2 J beta) cos phi),
    // dnux_dJx = dnux/d(2Jx) = A / 2, the unit of all three engines' results.
    glb[DNUX_DJX] = 0.5 * axx;
    glb[DNUX_DJY] = 0.5 * axy;
    glb[DNUY_DJY] = 0.5 * ayy;
}

namespace detail {
void carry_chromaticity(LineItems& line_items, std::size_t p, double& cx, double& cy, double glb[86],
                        const StatRecord& stat) {
    double* in = tws_row(line_items[p - 1]->tws, -1);
    in[CHROMX] = cx;
    in[CHROMY] = cy;
    LineItem& item = *line_items[p];
    item.update_Twiss(in, &stat, glb);
    const double* out = tws_row(item.tws, -1);
    cx += out[DCHROMX];
    cy += out[DCHROMY];
}
} // namespace detail

} // namespace zolvex
