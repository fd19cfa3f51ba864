#include "elements/quadrupole.hpp"

#include <cmath>
#include <iterator>

namespace zolvex {

namespace {

/// Principal trajectories over a length x in a gradient K (m^-2): (c, s) of the focusing equation
/// u'' = -K u for the horizontal plane and (ch, sh) of u'' = +K u for the vertical one. Any non-zero K
/// takes the trigonometric/hyperbolic forms; K = 0 exactly is the drift.
template <class T> struct QuadFunctions {
    T c, s, ch, sh;
};

template <class T> QuadFunctions<T> quad_functions(const T& k, double x) {
    using std::cos, std::cosh, std::sin, std::sinh, std::sqrt;
    if (value(k) > 0.0) {
        const T sk = sqrt(k);
        return {cos(sk * x), sin(sk * x) / sk, cosh(sk * x), sinh(sk * x) / sk};
    }
    if (value(k) < 0.0) {
        const T sk = sqrt(-k);
        return {cosh(sk * x), sinh(sk * x) / sk, cos(sk * x), sin(sk * x) / sk};
    }
    return {1.0, x, 1.0, x};
}

/// The factors of the body map that depend only on the gradient, the length and the momentum
/// deviation: the principal trajectories of k = k1/(1+delta) and their products as the map uses them.
/// Splitting them off leaves every operation of the map on the coordinates as it was, so the map
/// rounds alike whether the factors are computed per pass or once per tracking call.
template <class T> struct QuadFactors {
    T d;        ///< 1 + delta
    T c, s;     ///< horizontal principal trajectories
    T ch, sh;   ///< vertical principal trajectories
    T ksd;      ///< k s (1+delta): px from x
    T kshd;     ///< k sh (1+delta): py from y
    T qk;       ///< k / 4
    T lsc, lshch; ///< L - s c, L - sh ch
    T shch_l, sc_l; ///< sh ch + L, s c + L
    T kshsh, kss; ///< k sh^2, k s^2
};
inline constexpr unsigned QUAD_FACTORS = 14;

template <class T> QuadFactors<T> quad_factors(const T& delta, double len, double k1) {
    QuadFactors<T> f;
    f.d = 1.0 + delta;
    const T k = k1 / f.d;
    const auto [c, s, ch, sh] = quad_functions(k, len);
    f.c = c, f.s = s, f.ch = ch, f.sh = sh;
    f.ksd = k * s * f.d;
    f.kshd = k * sh * f.d;
    f.qk = 0.25 * k;
    f.lsc = len - s * c;
    f.lshch = len - sh * ch;
    f.shch_l = sh * ch + len;
    f.sc_l = s * c + len;
    f.kshsh = k * sh * sh;
    f.kss = k * s * s;
    return f;
}

/// Linear motion through the body in canonical momenta, with the gradient k1/(1+delta) that a particle
/// of momentum deviation delta sees.
template <class T> void quad_map(T p[], const QuadFactors<T>& f) {
    const T x0 = p[X], px0 = p[PX], y0 = p[Y], py0 = p[PY];
    // Slopes x' = px/(1+delta), y' = py/(1+delta) of the entrance.
    const T xp0 = px0 / f.d, yp0 = py0 / f.d;

    p[X] = f.c * x0 + f.s * xp0;
    p[PX] = f.c * px0 - f.ksd * x0;
    p[Y] = f.ch * y0 + f.sh * yp0;
    p[PY] = f.ch * py0 + f.kshd * y0;
    // Path-length change z -= (1/2) * integral of (x'^2 + y'^2) along the linear trajectory.
    p[Z] = p[Z] - f.qk * (f.lsc * x0 * x0 - f.lshch * y0 * y0) -
           0.25 * (f.shch_l * yp0 * yp0 + f.sc_l * xp0 * xp0) -
           0.5 * (f.kshsh * y0 * yp0 - f.kss * x0 * xp0);
}

template <class T> void quad_pass(T p[], double len, double k1) { quad_map(p, quad_factors(p[DP], len, k1)); }

/// The body map on every lane from the factor rows of prepare_Batch (row j, lane i at j * BATCH_LANES + i).
ZOLVEX_LANE_KERNEL void quad_lanes(ParticleBatch& b, const double* __restrict coef) {
    double* __restrict x = b.v[X];
    double* __restrict px = b.v[PX];
    double* __restrict y = b.v[Y];
    double* __restrict py = b.v[PY];
    double* __restrict z = b.v[Z];
    const auto row = [coef](unsigned j) { return coef + j * BATCH_LANES; };
    const double *d = row(0), *c = row(1), *s = row(2), *ch = row(3), *sh = row(4), *ksd = row(5),
                 *kshd = row(6), *qk = row(7), *lsc = row(8), *lshch = row(9), *shch_l = row(10),
                 *sc_l = row(11), *kshsh = row(12), *kss = row(13);
    for (unsigned i = 0; i < b.n; ++i) {
        const QuadFactors<double> f{d[i],     c[i],     s[i],   ch[i],     sh[i],   ksd[i],   kshd[i],
                                    qk[i],    lsc[i],   lshch[i], shch_l[i], sc_l[i], kshsh[i], kss[i]};
        double p[6] = {x[i], px[i], y[i], py[i], z[i], 0.0};
        quad_map(p, f);
        x[i] = p[X];
        px[i] = p[PX];
        y[i] = p[Y];
        py[i] = p[PY];
        z[i] = p[Z];
    }
}

} // namespace

CppQuadrupole::CppQuadrupole(std::string name_) : CppElement(std::move(name_)) {
    kind = QUADRUPOLE;
}
CppQuadrupole::CppQuadrupole(const CppQuadrupole& other) = default;
CppQuadrupole::~CppQuadrupole() = default;

int CppQuadrupole::propagate_Twiss(const TwsRow in, double frac, const StatRecord* stat, bool,
                                   TwsRow out, double*) const {
    const double x = frac * param(L);
    // The gradient seen by a particle of momentum deviation dp0 scales as 1/(1 + dp0).
    const double k = param(K1) / (1.0 + stat->dp0);
    const auto [c, s, ch, sh] = quad_functions(k, x);

    const double bx = in[BETAX], ax = in[ALPHAX], gx = in[GAMMAX];
    const double by = in[BETAY], ay = in[ALPHAY], gy = in[GAMMAY];
    const double eta = in[ETAX], etap = in[ETAPX];

    out[COORD] = in[COORD] + x;
    // Twiss transport B -> M B M^T with M = [[c, s], [-k s, c]] (x plane) and [[ch, sh], [k sh, ch]] (y).
    out[BETAX] = c * c * bx - 2.0 * c * s * ax + s * s * gx;
    out[ALPHAX] = k * c * s * bx + (c * c - k * s * s) * ax - s * c * gx;
    out[GAMMAX] = k * k * s * s * bx + 2.0 * k * c * s * ax + c * c * gx;
    out[BETAY] = ch * ch * by - 2.0 * ch * sh * ay + sh * sh * gy;
    out[ALPHAY] = -k * ch * sh * by + (ch * ch + k * sh * sh) * ay - sh * ch * gy;
    out[GAMMAY] = k * k * sh * sh * by - 2.0 * k * ch * sh * ay + ch * ch * gy;
    // A straight quadrupole transports dispersion but generates none.
    out[ETAX] = c * eta + s * etap;
    out[ETAPX] = -k * s * eta + c * etap;
    out[NUX] = in[NUX] + phase_advance(c, s, bx, ax);
    out[NUY] = in[NUY] + phase_advance(ch, sh, by, ay);
    // Natural chromaticity -(1/4pi) * integral of K*beta over the piece (x) and +(1/4pi) * integral of
    // K*beta (y), in closed form.
    out[DCHROMX] =
        -INV_EIGHT_PI * ((k * bx - gx) * s * c + (c * c - k * s * s) * ax + (k * bx + gx) * x - ax);
    out[DCHROMY] =
        -INV_EIGHT_PI * ((-k * by - gy) * sh * ch + (ch * ch + k * sh * sh) * ay + (-k * by + gy) * x - ay);
    out[CHROMX] = in[CHROMX] + out[DCHROMX];
    out[CHROMY] = in[CHROMY] + out[DCHROMY];
    set_H0(out);
    return 0;
}

bool CppQuadrupole::linear_body(const StatRecord* stat, bool, LinearBody& body) const {
    // The gradient of propagate_Twiss: k1 / (1 + dp0), focusing in one plane, defocusing in the other.
    body = {};
    body.kx = param(K1) / (1.0 + stat->dp0);
    body.ky = -body.kx;
    return true;
}

int CppQuadrupole::track_Particle(double particle[], const StatRecord*, bool) const {
    quad_pass(particle, param(L), param(K1));
    return 0;
}

unsigned CppQuadrupole::batch_coefficients() const { return QUAD_FACTORS; }

void CppQuadrupole::prepare_Batch(const ParticleBatch& b, double* coef) const {
    const double len = param(L), k1 = param(K1);
    for (unsigned i = 0; i < b.n; ++i) {
        const QuadFactors<double> f = quad_factors(b.v[DP][i], len, k1);
        const double v[] = {f.d,   f.c,   f.s,     f.ch,     f.sh,   f.ksd,   f.kshd,
                            f.qk,  f.lsc, f.lshch, f.shch_l, f.sc_l, f.kshsh, f.kss};
        static_assert(std::size(v) == QUAD_FACTORS);
        for (unsigned j = 0; j < std::size(v); ++j)
            coef[j * BATCH_LANES + i] = v[j];
    }
}

void CppQuadrupole::track_Batch(ParticleBatch& b, const double* coef, const StatRecord*, bool) const {
    quad_lanes(b, coef);
}

void CppQuadrupole::track_Jet(Jet p[6], const StatRecord*, bool) const { quad_pass(p, param(L), param(K1)); }

void CppQuadrupole::track_Jet_part(Jet p[6], double frac, const StatRecord*, bool) const {
    // The body is a constant-gradient flow: any part of it is the same map over a shorter length.
    quad_pass(p, frac * param(L), param(K1));
}

int CppQuadrupole::update_Matrix(bool, const double orbit[6], const StatRecord*) {
    const double len = param(L);
    const double d = 1.0 + orbit[DP];
    const double k = param(K1) / d;
    const auto [c, s, ch, sh] = quad_functions(k, len);
    // Matrix in canonical momenta (px = (1+delta) x'); every other entry keeps its value (R56 stays 0).
    R[0] = c;           // R11
    R[1] = s / d;       // R12
    R[6] = -k * s * d;  // R21
    R[7] = c;           // R22
    R[14] = ch;         // R33
    R[15] = sh / d;     // R34
    R[20] = k * sh * d; // R43
    R[21] = ch;         // R44
    return 0;
}

} // namespace zolvex
