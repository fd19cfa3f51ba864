#include "drivingterms/slice_pass.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

#include "base/physical_constants.hpp"
#include "elements/body_functions.hpp"
#include "elements/orbit_optics.hpp"

namespace zolvex {

SliceStrengths item_strengths(const CppElement& e, StrengthTable table) noexcept {
    SliceStrengths st;
    const double len = e.param(L);
    const double ns = static_cast<double>(e.nslice);
    const KindTraits& traits = kind_traits(e.kind);
    // A thin multipole is the kick of integrated strength k2 (k3) that its particle pass applies, in a
    // ring as in a transfer line; its length does not scale it.
    const bool thin = traits.thin_kick() && is_thin_magnet(len);
    switch (traits.role) {
    case MultipoleRole::gradient:
    case MultipoleRole::bend_gradient:
        st.b2L = e.param(K1) * len / ns;
        break;
    case MultipoleRole::sextupole:
        // Thin sextupole: the whole integrated k2 in every slice (a kick of k2 per unit length 1).
        st.b3L = thin ? e.param(K2) / 2.0 : e.param(K2) * len / (2.0 * ns);
        break;
    case MultipoleRole::octupole:
        st.b4L = thin ? e.param(K3) / 6.0 : e.param(K3) * len / (6.0 * ns);
        break;
    case MultipoleRole::exact_drift:
        if (table == StrengthTable::fast_periodic)
            st.drift_length = len / ns;
        break;
    case MultipoleRole::none:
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
        if (kind_traits(e.kind).role == MultipoleRole::sextupole)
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
        // A multipole position carries its own columns (an exact drift only for an engine that gives
        // it terms of its own).
        const KindTraits& traits = kind_traits(line_items[p]->element->kind);
        if (traits.role == MultipoleRole::exact_drift ? skip_exact_drift
                                                      : traits.multipole_position(stat.combineddipole))
            continue;
        const double* from = tws_row(line_items[p - 1]->tws, -1);
        double* to = tws_row(line_items[p]->tws, -1);
        for (int c = LH11001; c <= LH00400; ++c)
            to[c] = from[c];
    }
}

ChromaticMeans point_chromatic_means(const DrivingTermSlice& rec) noexcept {
    ChromaticMeans m;
    const double eta = rec.etax;
    const std::complex<double> zx = rec.sqrt_betax * rec.ex[0];
    m.betax = rec.betax;
    m.betay = rec.betay;
    m.eta_betax = eta * rec.betax;
    m.eta_betay = eta * rec.betay;
    m.betax_e2 = rec.betax * rec.ex[1];
    m.betay_e2 = rec.betay * rec.ey[1];
    m.eta_betax_e2 = eta * m.betax_e2;
    m.eta_betay_e2 = eta * m.betay_e2;
    m.eta_zx = eta * zx;
    m.eta2_zx = eta * m.eta_zx;
    return m;
}

namespace {
/// Gauss-Legendre nodes of two points on [0, 1]: 1/2 -+ 1/(2 sqrt 3), each of weight 1/2.
constexpr double GAUSS_NODES[2] = {0.5 - 0.28867513459481287, 0.5 + 0.28867513459481287};
} // namespace

BodyPiece body_piece(const LinearBody& body, double len, const SliceStrengths& st) noexcept {
    using zolvex::body::horizontal_functions;
    BodyPiece p;
    p.body = body;
    p.len = len;
    if (st.b2L != 0.0) {
        // From C' = -K S, S' = C, D' = S and C^2 + K S^2 = 1: int C^2 = (L + S C)/2, int C S = S^2/2,
        // int S^2 = (L - S C)/(2K) (its series for small K L^2), int D S = D^2/2, int D C = D S -
        // int S^2 (by parts).
        const auto fx = horizontal_functions(body.kx, len);
        const auto fy = horizontal_functions(body.ky, len);
        p.icc = 0.5 * (len + fx.s * fx.c);
        p.ics = 0.5 * fx.s * fx.s;
        p.iss = fx.i_ss;
        p.idc = fx.d * fx.s - p.iss;
        p.ids = 0.5 * fx.d * fx.d;
        p.iccy = 0.5 * (len + fy.s * fy.c);
        p.icsy = 0.5 * fy.s * fy.s;
        p.issy = fy.i_ss;
    }
    if (st.b3L != 0.0)
        for (int j = 0; j < 2; ++j) {
            const double u = GAUSS_NODES[j] * len;
            if (body.kx == 0.0 && body.ky == 0.0) {
                p.nodes[j] = {1.0, u, 0.5 * u * u, 1.0, u}; // a drift
                continue;
            }
            const auto fx = horizontal_functions(body.kx, u);
            const auto fy = horizontal_functions(body.ky, u);
            p.nodes[j] = {fx.c, fx.s, fx.d, fy.c, fy.s};
        }
    return p;
}

ChromaticMeans body_chromatic_means(const BodyPiece& piece, const double* in, bool entrance_face,
                                    const SliceStrengths& st) noexcept {
    using cplx = std::complex<double>;
    const LinearBody& body = piece.body;
    double bx = in[BETAX], ax = in[ALPHAX], gx = in[GAMMAX];
    double by = in[BETAY], ay = in[ALPHAY], gy = in[GAMMAY];
    const double eta = in[ETAX];
    double etap = in[ETAPX];
    if (entrance_face && body.entrance_edge != 0.0) {
        // The thin entrance lens, as the element's optics pass it.
        const double t = body.entrance_edge;
        gx = gx - 2.0 * t * ax + t * t * bx;
        gy = gy + 2.0 * t * ay + t * t * by;
        ax -= t * bx;
        ay += t * by;
        etap += t * eta;
    }
    // Along the body, with the principal trajectories C, S and the dispersion function D = integral of
    // S of each plane (u from the start of the piece): beta = C^2 beta0 - 2 C S alpha0 + S^2 gamma0,
    // eta = C eta0 + S eta0' + h D, and the complex betatron solution zeta = sqrt(beta) e^{i phi} =
    // e^{i phi0} (C sqrt(beta0) + S w / sqrt(beta0)) with w = i - alpha0, whose argument is the phase
    // advance and whose square is beta e^{2i phi}.
    // In real parts, with w^2 = alpha0^2 - 1 - 2i alpha0: zeta^2 e^{-2i phi0} = C^2 beta0 - 2 C S alpha0 +
    // S^2 (alpha0^2 - 1)/beta0 + 2i (C S - S^2 alpha0 / beta0), zeta e^{-i phi0} = C sqrt(beta0) -
    // S alpha0 / sqrt(beta0) + i S / sqrt(beta0).
    const cplx ex = std::polar(1.0, TWO_PI * in[NUX]), ey = std::polar(1.0, TWO_PI * in[NUY]);
    const cplx ex2 = ex * ex, ey2 = ey * ey;
    const double sbx = std::sqrt(bx); // NaN for a negative beta, as in the slice record
    const double rx = (ax * ax - 1.0) / bx, qx = ax / bx, ry = (ay * ay - 1.0) / by, qy = ay / by;
    const double inv = 1.0 / piece.len;
    ChromaticMeans m;
    if (st.b2L != 0.0) {
        const BodyPiece& p = piece;
        m.betax = (bx * p.icc - 2.0 * ax * p.ics + gx * p.iss) * inv;
        m.betay = (by * p.iccy - 2.0 * ay * p.icsy + gy * p.issy) * inv;
        m.betax_e2 = ex2 * cplx((bx * p.icc - 2.0 * ax * p.ics + rx * p.iss) * inv,
                                2.0 * (p.ics - qx * p.iss) * inv);
        m.betay_e2 = ey2 * cplx((by * p.iccy - 2.0 * ay * p.icsy + ry * p.issy) * inv,
                                2.0 * (p.icsy - qy * p.issy) * inv);
        // int eta zeta = e^{i phi0} (sqrt(beta0) P + w Q / sqrt(beta0)), P = int eta C, Q = int eta S.
        const double ip = eta * p.icc + etap * p.ics + body.h * p.idc;
        const double iq = eta * p.ics + etap * p.iss + body.h * p.ids;
        m.eta_zx = ex * cplx((sbx * ip - ax * iq / sbx) * inv, iq / sbx * inv);
    }
    if (st.b3L != 0.0) {
        // The dispersion-weighted means, of degree 3 in u over a drift: the two Gauss-Legendre nodes.
        for (const BodyPiece::Node& n : piece.nodes) {
            const double c = n.c, s = n.s, cy = n.cy, sy = n.sy;
            const double e = 0.5 * (c * eta + s * etap + body.h * n.d); // times the node's weight
            const double cs = c * s, ss = s * s, csy = cy * sy, ssy = sy * sy;
            const double bxu = c * c * bx - 2.0 * ax * cs + ss * gx;
            const double byu = cy * cy * by - 2.0 * ay * csy + ssy * gy;
            m.eta_betax += e * bxu;
            m.eta_betay += e * byu;
            m.eta_betax_e2 += e * cplx(c * c * bx - 2.0 * ax * cs + rx * ss, 2.0 * (cs - qx * ss));
            m.eta_betay_e2 += e * cplx(cy * cy * by - 2.0 * ay * csy + ry * ssy, 2.0 * (csy - qy * ssy));
            m.eta2_zx += (2.0 * e * e) * cplx(c * sbx - ax * s / sbx, s / sbx);
        }
        // The phases of the entrance, once for the sums.
        m.eta_betax_e2 *= ex2;
        m.eta_betay_e2 *= ey2;
        m.eta2_zx *= ex;
    }
    return m;
}

namespace {
/// A Gauss-Lobatto rule on [0, 1]: the weight of each end and `count` interior nodes with their
/// weights. With n = count + 2 points it integrates polynomials of degree 2n - 3 exactly.
struct LobattoRule {
    int count;
    double end;
    double nodes[4];
    double weights[4];
};
constexpr LobattoRule LOBATTO[] = {
    {1, 1.0 / 6.0, {0.5}, {4.0 / 6.0}}, // Simpson's rule
    {2, 1.0 / 12.0, {0.5 - 0.22360679774997896, 0.5 + 0.22360679774997896}, {5.0 / 12.0, 5.0 / 12.0}},
    {3, 1.0 / 20.0, {0.5 - 0.32732683535398857, 0.5, 0.5 + 0.32732683535398857},
     {49.0 / 180.0, 64.0 / 180.0, 49.0 / 180.0}},
    {4,
     1.0 / 30.0,
     {0.5 - 0.38252766196473545, 0.5 - 0.14261575824032254, 0.5 + 0.14261575824032254,
      0.5 + 0.38252766196473545},
     {0.1892374781489235, 0.2774291885177432, 0.2774291885177432, 0.1892374781489235}},
};

/// Adds the optics of `row` with the weight `w` to the means.
void add_point(ChromaticMeans& m, double w, const double* row) noexcept {
    const double bx = row[BETAX], by = row[BETAY], eta = row[ETAX];
    const std::complex<double> ex = std::polar(1.0, TWO_PI * row[NUX]);
    const std::complex<double> ey = std::polar(1.0, TWO_PI * row[NUY]);
    const std::complex<double> zx2 = bx * (ex * ex), zy2 = by * (ey * ey), zx = std::sqrt(bx) * ex;
    const double we = w * eta;
    m.betax += w * bx;
    m.betay += w * by;
    m.eta_betax += we * bx;
    m.eta_betay += we * by;
    m.betax_e2 += w * zx2;
    m.betay_e2 += w * zy2;
    m.eta_betax_e2 += we * zx2;
    m.eta_betay_e2 += we * zy2;
    m.eta_zx += we * zx;
    m.eta2_zx += (we * eta) * zx;
}
} // namespace

OrbitBodyMeans::OrbitBodyMeans(const LineItem& item, const LineItem& prev, const StatRecord& stat) noexcept
    : item_(item), entrance_row_(tws_row(prev.tws, -1)), entrance_orbit_(prev.loc + CODX), stat_(stat),
      n_(static_cast<double>(item.element->nslice)),
      carry_(kind_traits(item.element->kind).role == MultipoleRole::sextupole) {
    const CppElement& e = *item.element;
    seed_identity(carried_, entrance_orbit_);
    // The integrands are products of the principal trajectories of the body and of polynomials in s
    // (cubic over a drift), so the rule follows the focusing phase psi = l sqrt|K| of a slice of length
    // l, where K is the stronger gradient of the two planes (for a sextupole the focusing k2 r of the
    // orbit at the distance r from its axis). The error of an n-point rule falls as psi^(2n-2): the
    // orders and the pieces below keep its share of the chromatic terms of a light-source cell below
    // a few 1e-9 at any slicing.
    LinearBody body;
    double k = 0.0;
    if (e.linear_body(&stat, item.reversed, body))
        k = std::max(std::abs(body.kx), std::abs(body.ky));
    if (carry_)
        k = std::max(k, std::abs(e.param(K2)) * std::hypot(entrance_orbit_[X], entrance_orbit_[Y]));
    const double psi = std::abs(e.param(L)) / n_ * std::sqrt(k);
    // Pieces of at most 1 rad, up to 100 (a slice of more focusing phase than that is no magnet).
    if (psi > 1.0)
        pieces_ = psi < 100.0 ? static_cast<int>(std::ceil(psi)) : 100;
    rule_ = psi <= 0.025 ? 0 : (psi <= 0.15 ? 1 : (psi <= 0.5 ? 2 : 3));
    // A sextupole's part map is a step of its fourth-order integrator over the part's length: a
    // polynomial of high degree in that length even where the focusing is weak, one order more.
    if (carry_)
        rule_ = std::min(rule_ + 1, 3);
}

bool OrbitBodyMeans::node(double frac, double row[TWS_COUNT]) noexcept {
    const CppElement& e = *item_.element;
    Jet p[6];
    if (carry_) {
        // A part shorter than one slice is one integrator step, whichever slice it starts.
        std::copy_n(carried_, 6, p);
        e.track_Jet_part(p, frac / n_, &stat_, item_.reversed);
    } else {
        seed_identity(p, entrance_orbit_);
        e.track_Jet_part(p, (static_cast<double>(at_) + frac) / n_, &stat_, item_.reversed);
    }
    double point[6], jacobian[36];
    read_jets(p, point, jacobian);
    std::copy_n(entrance_row_, TWS_COUNT, row);
    return orbit_optics_through(item_, entrance_row_, jacobian, row);
}

ChromaticMeans OrbitBodyMeans::slice(std::uint64_t k, const double* a, const double* b) noexcept {
    const CppElement& e = *item_.element;
    for (; at_ < k; ++at_)
        if (carry_)
            e.track_Jet_part(carried_, 1.0 / n_, &stat_, item_.reversed); // one slice further
    const LobattoRule& rule = LOBATTO[rule_];
    const double share = 1.0 / pieces_;
    ChromaticMeans m;
    add_point(m, share * rule.end, a);
    add_point(m, share * rule.end, b);
    double row[TWS_COUNT];
    bool valid = true;
    for (int i = 0; i < pieces_ && valid; ++i) {
        // The ends of the pieces inside the slice, shared by the pieces on either side.
        if (i > 0 && (valid = node(i * share, row)))
            add_point(m, 2.0 * share * rule.end, row);
        for (int j = 0; j < rule.count && valid; ++j)
            if ((valid = node((i + rule.nodes[j]) * share, row)))
                add_point(m, share * rule.weights[j], row);
    }
    if (!valid) {
        constexpr double nan = std::numeric_limits<double>::quiet_NaN();
        m.betax = m.betay = m.eta_betax = m.eta_betay = nan;
        m.betax_e2 = m.betay_e2 = m.eta_betax_e2 = m.eta_betay_e2 = m.eta_zx = m.eta2_zx = {nan, nan};
    }
    return m;
}

FirstOrderTerms::FirstOrderTerms(const DrivingTermSlice& rec, const ChromaticMeans& chrom,
                                 const PeriodicFactors& f, double nperiods) noexcept {
    const double b2 = rec.b2L, b3 = rec.b3L;
    const double bx = rec.betax, by = rec.betay, sbx = rec.sqrt_betax;
    const std::complex<double>&ex1 = rec.ex[0], &ex3 = rec.ex[2], &ey2 = rec.ey[1];
    if (b2 != 0.0 || b3 != 0.0) {
        // Linear chromatic terms: the quadrupole gradient seen off momentum, with the sextupole gradient
        // b3L * 2 * eta * delta compensating it, weighed by the optics over the slice.
        const ChromaticMeans& m = chrom;
        h11001 = -0.25 * (b2 * m.betax - 2.0 * b3 * m.eta_betax) * nperiods;
        h00111 = 0.25 * (b2 * m.betay - 2.0 * b3 * m.eta_betay) * nperiods;
        h20001 = f(2, 0) * (-0.125 * (b2 * m.betax_e2 - 2.0 * b3 * m.eta_betax_e2));
        h00201 = f(0, 2) * (0.125 * (b2 * m.betay_e2 - 2.0 * b3 * m.eta_betay_e2));
        h10002 = f(1, 0) * (0.5 * (b3 * m.eta2_zx - b2 * m.eta_zx));
    }
    if (chrom.local_share) {
        h11001 = std::numbers::pi * chrom.dchromx * nperiods;
        h00111 = std::numbers::pi * chrom.dchromy * nperiods;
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

void FirstOrderSums::add_chromatic_share(const ChromaticShare& share, double nperiods) noexcept {
    h11001 += std::numbers::pi * share.x * nperiods;
    h00111 += std::numbers::pi * share.y * nperiods;
}

void FirstOrderSums::write_row(double* row) const noexcept {
    row[LH11001] = h11001 / std::numbers::pi;
    row[LH00111] = h00111 / std::numbers::pi;
    row[LH20001] = std::abs(h20001);
    row[LH00201] = std::abs(h00201);
    row[LH10110] = std::abs(h10110);
    row[LH21000] = std::abs(h21000);
    row[LH30000] = std::abs(h30000);
    row[LH10200] = std::abs(h10200);
    row[LH10002] = std::abs(h10002);
    row[LH10020] = std::abs(h10020);
}

void FirstOrderSums::publish(GlbRow glb) const noexcept {
    glb[H11001] = h11001 / std::numbers::pi;
    glb[H00111] = h00111 / std::numbers::pi;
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
    const double bx = rec.betax, by = rec.betay, bx2 = rec.betax2, by2 = rec.betay2;
    const std::complex<double>&ex2 = rec.ex[1], &ex4 = rec.ex[3], &ey2 = rec.ey[1], &ey4 = rec.ey[3];
    // Detuning with amplitude directly (first order in b4L): <(b4/4) x^4> = (3/8) b4 bx^2 Jx^2 gives
    // dnux/dJx = 3 b4 bx^2 / 8pi = axx, with the sign of the kick's own tune shift; then the
    // fourth-order resonances.
    axx += 3.0 * b4 * bx2 * nperiods / EIGHT_PI;
    axy -= 3.0 * b4 * bx * by * nperiods / FOUR_PI;
    ayy += 3.0 * b4 * by2 * nperiods / EIGHT_PI;
    h31000 += f(2, 0) * (0.0625 * b4 * bx2 * ex2);
    h40000 += f(4, 0) * (0.015625 * b4 * bx2 * ex4);
    h20110 += f(2, 0) * (-0.1875 * b4 * bx * by * ex2);
    h11200 += f(0, 2) * (-0.1875 * b4 * bx * by * ey2);
    h20020 += f(2, -2) * (-0.09375 * b4 * bx * by * ex2 * std::conj(ey2));
    h20200 += f(2, 2) * (-0.09375 * b4 * bx * by * ex2 * ey2);
    h00310 += f(0, 2) * (0.0625 * b4 * by2 * ey2);
    h00400 += f(0, 4) * (0.015625 * b4 * by2 * ey4);
}

void SecondOrderSums::publish(GlbRow glb) const noexcept {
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
ChromaticShare drift_shares(const LineItems& line_items, std::size_t first, std::size_t last,
                            const StatRecord& stat) {
    ChromaticShare sum;
    for (std::size_t q = first; q <= last && q < line_items.size(); ++q) {
        const LineItem& item = *line_items[q];
        if (item.element->kind != DRIFT && item.element->kind != EXACTDRIFT)
            continue;
        const LineItem& prev = *line_items[q - 1];
        const ChromaticShare share = orbit_chromaticity(item, tws_row(prev.tws, -1), prev.loc + CODX, 1.0, stat);
        sum.x += share.x;
        sum.y += share.y;
    }
    return sum;
}

void carry_chromaticity(LineItems& line_items, std::size_t p, double& cx, double& cy, GlbRow glb,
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
