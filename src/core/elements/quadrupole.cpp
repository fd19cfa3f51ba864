#include "elements/quadrupole.hpp"

#include <cmath>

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

} // namespace

CppQuadrupole::CppQuadrupole(std::string name_) : ElementPasses(std::move(name_)) {
    kind = QUADRUPOLE;
}
CppQuadrupole::CppQuadrupole(const CppQuadrupole& other) = default;
CppQuadrupole::~CppQuadrupole() = default;

int CppQuadrupole::propagate_Twiss(const TwsRow in, double frac, const StatRecord* stat, bool,
                                   TwsRow out, double*) const {
    const double x = frac * param(L);
    // The gradient seen by a particle of momentum deviation dp0 scales as 1/(1 + dp0).
    const double k = param(K1) / (1.0 + stat->dp0);
    // Over the whole length, the functions the last calculation stored while they belong to these
    // parameters and this dp0; the same values computed here otherwise.
    const WholeBody* kept = frac == 1.0 ? body_.find(params) : nullptr;
    if (kept != nullptr && kept->dp0 != stat->dp0)
        kept = nullptr;
    const auto [c, s, ch, sh] =
        kept ? QuadFunctions<double>{kept->c, kept->s, kept->ch, kept->sh} : quad_functions(k, x);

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

void CppQuadrupole::prepare_optics(const StatRecord* stat) {
    if (const WholeBody* kept = body_.find(params); kept != nullptr && kept->dp0 == stat->dp0)
        return;
    body_.replace(params, [&] {
        // The operations of propagate_Twiss over the whole length (frac = 1).
        const double x = 1.0 * param(L);
        const double k = param(K1) / (1.0 + stat->dp0);
        const QuadFunctions<double> f = quad_functions(k, x);
        return WholeBody{stat->dp0, f.c, f.s, f.ch, f.sh};
    });
}

bool CppQuadrupole::linear_body(const StatRecord* stat, bool, LinearBody& body) const {
    // The gradient of propagate_Twiss: k1 / (1 + dp0), focusing in one plane, defocusing in the other.
    body = {};
    body.kx = param(K1) / (1.0 + stat->dp0);
    body.ky = -body.kx;
    return true;
}

/// The factors of the body map over the piece: the principal trajectories of the gradient
/// k = k1/(1+delta) a particle of momentum deviation delta sees, and their products as the map uses
/// them. Splitting them off leaves every operation of the map on the coordinates as it was, so the
/// map rounds alike whether the factors are computed per pass or once per tracking call.
template <class T>
inline CppQuadrupole::Factors<T> CppQuadrupole::factors(const T& delta, const Piece& piece) {
    const double len = piece.len;
    Factors<T> f;
    f.d = 1.0 + delta;
    const T k = piece.k1 / f.d;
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

// Flattened: the factors and the map of the pass inlined into one function, so that the fourteen
// factors (jets, for a matrix) pass from one to the other in registers rather than through memory.
template <class F> [[gnu::flatten]] inline void CppQuadrupole::with_pass(bool, F&& f) const {
    f(Piece{param(L), param(K1)});
}

// The body is a constant-gradient flow: any part of it is the same map over a shorter length.
template <class F> [[gnu::flatten]] inline void CppQuadrupole::with_part(double frac, bool, F&& f) const {
    f(Piece{frac * param(L), param(K1)});
}

/// Linear motion through the body in canonical momenta, with the gradient k1/(1+delta) that a particle
/// of momentum deviation delta sees.
template <class T> inline void CppQuadrupole::map(T p[], const Piece&, const Factors<T>& f) {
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

template class ElementPasses<CppQuadrupole>;

} // namespace zolvex
