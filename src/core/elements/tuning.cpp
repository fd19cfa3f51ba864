#include "elements/tuning.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

namespace zolvex {

namespace {

/// Entrance (…1) and exit (…2) optics of a tuning element as traversed. Backwards the ends swap and
/// every alpha and eta' changes sign; the phase advances stay.
struct EndOptics {
    double bx1, ax1, by1, ay1, eta1, etap1;
    double bx2, ax2, by2, ay2, eta2, etap2;
};

EndOptics end_optics(const CppElement& e, bool reversed) {
    if (!reversed)
        return {e.param(BETAX1), e.param(ALPHAX1), e.param(BETAY1), e.param(ALPHAY1),
                e.param(ETAX1),  e.param(ETAPX1),  e.param(BETAX2), e.param(ALPHAX2),
                e.param(BETAY2), e.param(ALPHAY2), e.param(ETAX2),  e.param(ETAPX2)};
    return {e.param(BETAX2), -e.param(ALPHAX2), e.param(BETAY2), -e.param(ALPHAY2),
            e.param(ETAX2),  -e.param(ETAPX2),  e.param(BETAX1), -e.param(ALPHAX1),
            e.param(BETAY1), -e.param(ALPHAY1), e.param(ETAX1),  -e.param(ETAPX1)};
}

/// 36 doubles holding the identity; std::bad_alloc is turned into the element's own message.
std::unique_ptr<double[]> identity_block(const char* message) {
    double* block = nullptr;
    try {
        block = new double[36]();
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(message);
    }
    for (int i = 0; i < 6; ++i)
        block[7 * i] = 1.0;
    return std::unique_ptr<double[]>(block);
}

} // namespace

CppTuning::CppTuning(std::string name_) : ElementPasses(std::move(name_)) {
    kind = TUNING;
}

CppTuning::CppTuning(const CppTuning& other) : ElementPasses(other), has_M66INV(other.has_M66INV) {
    if (other.has_M66INV && other.M66INV) {
        try {
            M66INV.reset(new double[36]);
        } catch (const std::bad_alloc&) {
            throw std::runtime_error("M66INV allocate faile in CppDipole::CppDipole(CppDipole& elem0)");
        }
        std::copy_n(other.M66INV.get(), 36, M66INV.get());
    }
}

CppTuning::~CppTuning() = default;

int CppTuning::propagate_Twiss(const TwsRow in, double frac, const StatRecord*, bool reversed,
                               TwsRow out, double*) const {
    // The element imposes its exit optics and its whole phase advance at every fraction.
    const EndOptics o = end_optics(*this, reversed);
    out[COORD] = in[COORD] + frac * param(L);
    out[BETAX] = o.bx2;
    out[ALPHAX] = o.ax2;
    out[GAMMAX] = (1.0 + o.ax2 * o.ax2) / o.bx2;
    out[BETAY] = o.by2;
    out[ALPHAY] = o.ay2;
    out[GAMMAY] = (1.0 + o.ay2 * o.ay2) / o.by2;
    out[ETAX] = o.eta2;
    out[ETAPX] = o.etap2;
    out[NUX] = in[NUX] + param(DNUX);
    out[NUY] = in[NUY] + param(DNUY);
    out[DCHROMX] = 0.0;
    out[DCHROMY] = 0.0;
    out[CHROMX] = in[CHROMX];
    out[CHROMY] = in[CHROMY];
    set_H0(out);
    return 0;
}

/// The end optics as traversed, with the rotations by the phase advances mu = 2 pi dnu and the square
/// roots of the betas that take the coordinates to and from normalised ones.
struct CppTuning::Piece {
    EndOptics o;
    double cx, sx, cy, sy;
    double sbx1, sbx2, sby1, sby2;
};

template <class F> inline void CppTuning::with_pass(bool reversed, F&& f) const {
    const double mux = TWO_PI * param(DNUX), muy = TWO_PI * param(DNUY);
    const EndOptics o = end_optics(*this, reversed);
    f(Piece{o, std::cos(mux), std::sin(mux), std::cos(muy), std::sin(muy), std::sqrt(o.bx1), std::sqrt(o.bx2),
            std::sqrt(o.by1), std::sqrt(o.by2)});
}

/// Linear map in normalised coordinates: (u, v) at the entrance from the betatron part
/// (x - delta eta1, a px - delta eta1'), rotated by mu, and back with the exit optics.
template <class T> inline void CppTuning::map(T particle[], const Piece& piece, NoFactors) {
    const EndOptics& o = piece.o;
    const double cx = piece.cx, sx = piece.sx, cy = piece.cy, sy = piece.sy;
    const T delta = particle[DP];
    const T a = 1.0 / (1.0 + delta);
    const T x0 = particle[X], px0 = particle[PX], y0 = particle[Y], py0 = particle[PY];

    const double sbx1 = piece.sbx1, sbx2 = piece.sbx2;
    const T xb = x0 - delta * o.eta1;
    const T u = xb / sbx1;
    const T v = (o.ax1 * xb + o.bx1 * (a * px0 - delta * o.etap1)) / sbx1;
    particle[X] = (u * cx + v * sx) * sbx2 + delta * o.eta2;
    particle[PX] = (((cx - o.ax2 * sx) * v - (o.ax2 * cx + sx) * u) / sbx2 + delta * o.etap2) * (1.0 + delta);

    const double sby1 = piece.sby1, sby2 = piece.sby2;
    const T uy = y0 / sby1;
    const T vy = (o.ay1 * y0 + o.by1 * a * py0) / sby1;
    particle[Y] = (uy * cy + vy * sy) * sby2;
    particle[PY] = (((cy - o.ay2 * sy) * vy - (o.ay2 * cy + sy) * uy) / sby2) * (1.0 + delta);

    const double jx = o.etap2 * o.bx2 + o.eta2 * o.ax2;
    particle[Z] +=
        ((cx * o.eta2 - sx * jx) * v - (cx * jx + sx * o.eta2) * u) / sbx2 + x0 * o.etap1 - a * px0 * o.eta1;
}

int CppTuning::update_Matrix(bool want_reverse, const double*, const StatRecord*) {
    // The periodic-cell matrix of the entrance optics; (eta1, eta1') is its horizontal fixed point.
    const double mux = TWO_PI * param(DNUX), muy = TWO_PI * param(DNUY);
    const double cx = std::cos(mux), sx = std::sin(mux), cy = std::cos(muy), sy = std::sin(muy);
    const double bx = param(BETAX1), ax = param(ALPHAX1), by = param(BETAY1), ay = param(ALPHAY1);
    const double eta = param(ETAX1), etap = param(ETAPX1);

    R[0] = cx + ax * sx;                      // R11
    R[1] = bx * sx;                           // R12
    R[6] = -(1.0 + ax * ax) / bx * sx;        // R21
    R[7] = cx - ax * sx;                      // R22
    R[5] = (1.0 - R[0]) * eta - R[1] * etap;  // R16
    R[11] = (1.0 - R[7]) * etap - R[6] * eta; // R26
    R[14] = cy + ay * sy;                     // R33
    R[15] = by * sy;                          // R34
    R[20] = -(1.0 + ay * ay) / by * sy;       // R43
    R[21] = cy - ay * sy;                     // R44

    if (!want_reverse)
        return 0;
    if (!M66INV) {
        // The flag is raised only once the block exists, so has_M66INV never points at nothing.
        M66INV = identity_block("M66INV allocate faile in CppTuning::update_Matrix");
        has_M66INV = true;
    }
    // Backwards: the same cell with alpha1 and eta1' of reversed sign.
    double* m = M66INV.get();
    m[0] = cx - ax * sx;
    m[1] = bx * sx;
    m[6] = R[6];
    m[7] = cx + ax * sx;
    m[5] = (1.0 - m[0]) * eta + m[1] * etap;
    m[11] = -m[6] * eta - (1.0 - m[7]) * etap;
    m[14] = cy - ay * sy;
    m[15] = by * sy;
    m[20] = R[20];
    m[21] = cy + ay * sy;
    return 0;
}

int CppTuning::multiply_Matrix(const double src[36], bool reversed, double dst[36]) const {
    const double* m = (reversed && has_M66INV && M66INV) ? M66INV.get() : R;
    // Rows x, px (with the dispersion column) and y, py; rows z and dp of dst are not written.
    // Column j of dst depends only on column j of src, which is read first (dst == src is safe).
    for (int j = 0; j < 6; ++j) {
        const double s1 = src[j], s2 = src[6 + j], s3 = src[12 + j], s4 = src[18 + j], s6 = src[30 + j];
        dst[j] = m[0] * s1 + m[1] * s2 + m[5] * s6;
        dst[6 + j] = m[6] * s1 + m[7] * s2 + m[11] * s6;
        dst[12 + j] = m[14] * s3 + m[15] * s4;
        dst[18 + j] = m[20] * s3 + m[21] * s4;
    }
    return 0;
}

template class ElementPasses<CppTuning>;

} // namespace zolvex
