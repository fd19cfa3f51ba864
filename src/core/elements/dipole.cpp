#include "elements/dipole.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "elements/body_functions.hpp"

namespace zolvex {

namespace {

using body::HorizontalFunctions;
using body::horizontal_functions;
using body::horner;
using body::SERIES_IDD;
using body::SERIES_LIMIT;
using body::VerticalFunctions;
using body::vertical_functions;

/// Integral of d^2 over the body, (3L - 4S + S C)/(2 K^2), continuous through K = 0.
double body_dd(const HorizontalFunctions<double>& f, double kx, double len) {
    const double l2 = len * len;
    if (std::abs(kx) * l2 < SERIES_LIMIT)
        return l2 * l2 * len * horner(SERIES_IDD, -kx * l2);
    return (3.0 * len - 4.0 * f.s + f.s * f.c) / (2.0 * kx * kx);
}

/// Thin edge lens of strength t = h*tan(psi) on the Twiss functions of both planes and the dispersion
/// slope: horizontally defocusing (row 2 += t * row 1), vertically focusing (row 4 -= t * row 3).
void apply_edge(double t, double& bx, double& ax, double& gx, double& by, double& ay, double& gy, double eta,
                double& etap) {
    gx = gx - 2.0 * t * ax + t * t * bx;
    gy = gy + 2.0 * t * ay + t * t * by;
    ax -= t * bx;
    ay += t * by;
    etap += t * eta;
}

/// Writes the body entries of the sector bend into the row-major matrix m.
void write_body(double* m, double h, double a, double kx, double ky, const HorizontalFunctions<double>& hf,
                const VerticalFunctions<double>& vf) {
    m[0] = hf.c;            // R11
    m[7] = hf.c;            // R22
    m[1] = hf.s * a;        // R12
    m[6] = -kx * hf.s / a;  // R21
    m[5] = h * a * hf.d;    // R16
    m[11] = h * hf.s;       // R26
    m[24] = -h * hf.s;      // R51
    m[25] = -h * a * hf.d;  // R52
    m[14] = vf.c;           // R33
    m[21] = vf.c;           // R44
    m[15] = vf.s * a;       // R34
    m[20] = -ky * vf.s / a; // R43
}

/// m <- E(psi_out) * m * E(psi_in) for thin edge lenses of strength t = h*tan(psi).
void write_edges(double* m, double t_in, double t_out) {
    if (t_in != 0.0) {
        m[0] += t_in * m[1];   // R11 += t1 R12
        m[6] += t_in * m[7];   // R21 += t1 R22
        m[24] += t_in * m[25]; // R51 += t1 R52
        m[14] -= t_in * m[15]; // R33 -= t1 R34
        m[20] -= t_in * m[21]; // R43 -= t1 R44
    }
    if (t_out != 0.0) {
        m[7] += t_out * m[1];   // R22 += t2 R12
        m[6] += t_out * m[0];   // R21 += t2 R11
        m[11] += t_out * m[5];  // R26 += t2 R16
        m[20] -= t_out * m[14]; // R43 -= t2 R33
        m[21] -= t_out * m[15]; // R44 -= t2 R34
    }
}

/// The radiation integrals of radiation_Integrals from the edge tangents t1 = tan(psi1), t2 = tan(psi2),
/// the on-momentum body functions hf of K = h^2 + k1 over the length and i_dd = body_dd(hf, K, length).
void add_radiation_integrals(double h, double length, double k1, double t1, double t2,
                             const HorizontalFunctions<double>& hf, double i_dd, double beta0, double alpha0,
                             double eta0, double etap0, GlbRow glb) {
    const double len = length;
    // Entrance optics behind the entrance edge (beta and eta are continuous across it).
    const double alpha1 = alpha0 - h * beta0 * t1;
    const double etap1 = etap0 + h * eta0 * t1;
    const double gamma1 = (1.0 + alpha1 * alpha1) / beta0;

    const double c = hf.c, s = hf.s;
    const double i_c = hf.d, i_s = hf.i_s, i_ds2 = hf.d * hf.d, i_ss = hf.i_ss;

    // h times the mean dispersion over the magnet.
    const double mean_h_eta = h * (etap1 * i_c / len + s * eta0 / len + h * i_s / len);
    const double eta_exit = c * eta0 + s * etap1 + h * i_c;
    const double ah3 = std::fabs(h) * h * h;

    glb[RI1] += mean_h_eta * len;
    glb[RI2] += h * h * len;
    glb[RI3] += ah3 * len;
    glb[RI3A] += h * h * h * len;
    // Each rotated face adds -h^2 tan(psi) eta, with eta at that face.
    glb[RI4] += (h * h + 2.0 * k1) * mean_h_eta * len - h * h * (t2 * eta_exit + t1 * eta0);

    // Mean dispersion invariant: H of the homogeneous part is constant, plus the cross term and the
    // invariant of the dispersion the body generates, averaged over the length.
    const double h_mean =
        (gamma1 * i_dd - alpha1 * i_ds2 + beta0 * i_ss) * h * h / len +
        ((alpha1 * eta0 + etap1 * beta0) * i_c - (etap1 * alpha1 + gamma1 * eta0) * i_s) / len * 2.0 * h +
        2.0 * alpha1 * eta0 * etap1 + gamma1 * eta0 * eta0 + beta0 * etap1 * etap1;
    glb[RI5] += h_mean * ah3 * len;
}

} // namespace

CppDipole::CppDipole(std::string name_) : ElementPasses(std::move(name_)) {
    kind = DIPOLE;
}

CppDipole::CppDipole(const CppDipole& other)
    : ElementPasses(other), has_M66INV(other.has_M66INV && other.M66INV != nullptr) {
    if (has_M66INV) {
        try {
            M66INV.reset(new double[36]);
        } catch (const std::bad_alloc&) {
            throw std::runtime_error("M66INV allocate faile in CppDipole::CppDipole(CppDipole& elem0)");
        }
        std::copy_n(other.M66INV.get(), 36, M66INV.get());
    }
}

CppDipole::~CppDipole() = default;

CppDipole::EdgeTangents CppDipole::edge_tangents() const {
    const double angle = param(ANGLE);
    return {std::tan(angle * param(E1)), std::tan(angle * param(E2))};
}

CppDipole::WholeBody CppDipole::whole_body(double dp0) const {
    // The operations of propagate_Twiss and radiation_Integrals over the whole length (frac = 1).
    const double len = param(L), angle = param(ANGLE), k1 = param(K1);
    const double x = 1.0 * len;
    const double h = angle / len;
    const double a = 1.0 / (1.0 + dp0);
    const double kx = (h * h + k1) * a, ky = -k1 * a;
    const double kk = h * h + k1;
    WholeBody w;
    w.dp0 = dp0;
    w.hf = horizontal_functions(kx, x);
    w.vf = vertical_functions(ky, x);
    w.on = horizontal_functions(kk, x);
    w.on_idd = body_dd(w.on, kk, x);
    w.tan = edge_tangents();
    return w;
}

const CppDipole::EdgeTangents* CppDipole::kept_tangents() const noexcept {
    return tangents_.find(params);
}

const CppDipole::WholeBody* CppDipole::kept_body(const StatRecord* stat) const noexcept {
    const WholeBody* w = body_.find(params);
    return w != nullptr && w->dp0 == stat->dp0 ? w : nullptr;
}

void CppDipole::prepare_passes() const {
    tangents_.store(params, [this] { return edge_tangents(); });
}

void CppDipole::prepare_optics(const StatRecord* stat) {
    prepare_passes();
    if (kept_body(stat) == nullptr)
        body_.replace(params, [&] { return whole_body(stat->dp0); });
}

int CppDipole::propagate_Twiss(const TwsRow in, double frac, const StatRecord* stat, bool reversed,
                               TwsRow out, GlbRow glb) const {
    const double len = param(L), angle = param(ANGLE), k1 = param(K1);
    const double x = frac * len;
    const double h = angle / len;
    // Edge angles in radians; traversed backwards, the exit face is met first.
    const double psi1 = angle * (reversed ? param(E2) : param(E1));
    const double psi2 = angle * (reversed ? param(E1) : param(E2));
    const double a = 1.0 / (1.0 + stat->dp0);
    const double kx = (h * h + k1) * a, ky = -k1 * a;
    // The whole magnet's body functions and edge tangents as the last calculation stored them, while
    // they belong to these parameters and this dp0; the same values computed here otherwise.
    const WholeBody* kept = frac == 1.0 ? kept_body(stat) : nullptr;
    const auto tan_first = [&] { return kept ? (reversed ? kept->tan.e2 : kept->tan.e1) : std::tan(psi1); };
    const auto tan_last = [&] { return kept ? (reversed ? kept->tan.e1 : kept->tan.e2) : std::tan(psi2); };

    out[COORD] = in[COORD] + x;

    // The whole magnet's share of the radiation integrals, once, from the entrance optics (a caller
    // without a result array gets the optics only).
    if (glb != nullptr && std::fabs(frac - 1.0) < 1e-8) {
        if (kept == nullptr)
            radiation_Integrals(h, x, k1, psi1, psi2, in[BETAX], in[ALPHAX], in[ETAX], in[ETAPX], glb);
        else if (std::fabs(h) > 1e-10)
            add_radiation_integrals(h, x, k1, tan_first(), tan_last(), kept->on, kept->on_idd, in[BETAX],
                                    in[ALPHAX], in[ETAX], in[ETAPX], glb);
    }

    double bx = in[BETAX], ax = in[ALPHAX], gx = in[GAMMAX];
    double by = in[BETAY], ay = in[ALPHAY], gy = in[GAMMAY];
    double eta = in[ETAX], etap = in[ETAPX];

    // Entrance edge: every slice starts at the entrance, so every slice carries it. Its chromaticity is
    // +-beta*h*tan(psi)/(4pi).
    double cx = 0.0, cy = 0.0;
    if (psi1 != 0.0) {
        const double t = tan_first();
        cx = INV_FOUR_PI * bx * t * h;
        cy = -INV_FOUR_PI * by * t * h;
        apply_edge(h * t, bx, ax, gx, by, ay, gy, eta, etap);
    }

    // Body of length x: transport of the Twiss functions, dispersion generated by the curvature h, and the
    // chromaticity -(1/4pi) * integral of K*beta in closed form.
    const HorizontalFunctions<double> hf = kept ? kept->hf : horizontal_functions(kx, x);
    const VerticalFunctions<double> vf = kept ? kept->vf : vertical_functions(ky, x);
    const double c = hf.c, s = hf.s, cyv = vf.c, syv = vf.s;

    double dchromx =
        cx - INV_EIGHT_PI * ((bx * kx - gx) * s * c + (c * c - kx * s * s) * ax + (gx + bx * kx) * x - ax);
    double dchromy = cy - INV_EIGHT_PI * ((by * ky - gy) * syv * cyv + (cyv * cyv - ky * syv * syv) * ay +
                                          (gy + by * ky) * x - ay);

    out[NUX] = in[NUX] + phase_advance(c, s, bx, ax);
    out[NUY] = in[NUY] + phase_advance(cyv, syv, by, ay);

    const double bx2 = c * c * bx - 2.0 * c * s * ax + s * s * gx;
    const double ax2 = kx * c * s * bx + (c * c - kx * s * s) * ax - s * c * gx;
    const double gx2 = kx * kx * s * s * bx + 2.0 * kx * c * s * ax + c * c * gx;
    const double by2 = cyv * cyv * by - 2.0 * cyv * syv * ay + syv * syv * gy;
    const double ay2 = ky * cyv * syv * by + (cyv * cyv - ky * syv * syv) * ay - syv * cyv * gy;
    const double gy2 = ky * ky * syv * syv * by + 2.0 * ky * cyv * syv * ay + cyv * cyv * gy;
    const double eta2 = c * eta + s * etap + h * hf.d;
    const double etap2 = -kx * s * eta + c * etap + h * s;
    bx = bx2, ax = ax2, gx = gx2, by = by2, ay = ay2, gy = gy2, eta = eta2, etap = etap2;

    // Exit edge: only the piece that ends at the exit face (frac exactly 1) passes it.
    if (frac == 1.0 && psi2 != 0.0) {
        const double t = tan_last();
        apply_edge(h * t, bx, ax, gx, by, ay, gy, eta, etap);
        dchromx += INV_FOUR_PI * bx * t * h;
        dchromy -= INV_FOUR_PI * by * t * h;
    }

    out[BETAX] = bx;
    out[ALPHAX] = ax;
    out[GAMMAX] = gx;
    out[BETAY] = by;
    out[ALPHAY] = ay;
    out[GAMMAY] = gy;
    out[ETAX] = eta;
    out[ETAPX] = etap;
    out[DCHROMX] = dchromx;
    out[DCHROMY] = dchromy;
    out[CHROMX] = in[CHROMX] + dchromx;
    out[CHROMY] = in[CHROMY] + dchromy;
    set_H0(out);
    return 0;
}

bool CppDipole::linear_body(const StatRecord* stat, bool reversed, LinearBody& body) const {
    // The body of propagate_Twiss: focusing (h^2 + k1) / (1 + dp0) and -k1 / (1 + dp0), the dispersion
    // driven by h, and the entrance face met first.
    const double len = param(L), angle = param(ANGLE), k1 = param(K1);
    const double h = angle / len;
    const double a = 1.0 / (1.0 + stat->dp0);
    const double psi1 = angle * (reversed ? param(E2) : param(E1));
    body.kx = (h * h + k1) * a;
    body.ky = -k1 * a;
    body.h = h;
    const EdgeTangents* kept = kept_tangents();
    body.entrance_edge = psi1 != 0.0 ? h * (kept ? (reversed ? kept->e2 : kept->e1) : std::tan(psi1)) : 0.0;
    return true;
}

/// The factors of the body map over the piece, at the magnet's own curvature: the principal
/// trajectories and body integrals of kx = (h^2 + k1)/(1+delta), ky = -k1/(1+delta), and their
/// products with delta as the map uses them. Splitting them off leaves every operation of the map on
/// the coordinates as it was, so the map rounds alike whether the factors are computed per pass or
/// once per tracking call.
template <class T, bool In, bool Out>
inline CppDipole::Factors<T> CppDipole::factors(const T& delta, const Piece<In, Out>& piece) {
    const double len = piece.len, h = piece.h, k1 = piece.k1;
    Factors<T> f;
    const T a = 1.0 / (1.0 + delta);
    const T kx = (h * h + k1) * a, ky = -k1 * a;
    const HorizontalFunctions<T> hf = horizontal_functions(kx, len);
    const VerticalFunctions<T> vf = vertical_functions(ky, len);
    const T c = hf.c, s = hf.s, dd = hf.d, cyv = vf.c, syv = vf.s;
    const T d = a * delta;
    f.a = a;
    f.c = c, f.s = s, f.dd = dd;
    f.sa = s * a;
    f.xd = h * a * dd * delta;
    f.kxs_a = kx * s / a;
    f.pd = s * h * delta;
    f.cy = cyv;
    f.sya = syv * a;
    f.kysy_a = ky * syv / a;
    f.dh = d * h;
    f.kx = kx;
    f.sc_l = s * c + len;
    f.i_ss = hf.i_ss;
    f.dhis = d * h * hf.i_s;
    f.sycy_l = syv * cyv + len;
    f.l_sycy = len - syv * cyv;
    f.ky = ky;
    f.kysysy = ky * syv * syv;
    return f;
}

namespace {

/// f(piece) for a body of length len, curvature h and gradient k1 with the edge kicks of the faces at
/// angles psi_in (met first) and psi_out (met last) fixed in the piece's type, so that a lane loop has
/// no branch; tan_in() and tan_out() give the tangents of the angles, asked only for a face that kicks.
template <class TanIn, class TanOut, class F>
[[gnu::always_inline]] inline void with_edges(double len, double h, double k1, double psi_in, double psi_out,
                                              TanIn&& tan_in, TanOut&& tan_out, F&& f) {
    const bool in = psi_in != 0.0, out = psi_out != 0.0;
    const double t_in = in ? tan_in() : 0.0, t_out = out ? tan_out() : 0.0;
    if (in && out)
        f(CppDipole::Piece<true, true>{len, h, k1, t_in, t_out});
    else if (in)
        f(CppDipole::Piece<true, false>{len, h, k1, t_in, t_out});
    else if (out)
        f(CppDipole::Piece<false, true>{len, h, k1, t_in, t_out});
    else
        f(CppDipole::Piece<false, false>{len, h, k1, t_in, t_out});
}

} // namespace

template <class F> inline void CppDipole::with_pass(bool reversed, F&& f) const {
    // Edge angles in radians; traversed backwards, the exit face is met first. The tangents as the
    // last preparation stored them while they belong to these parameters, computed here otherwise.
    const double len = param(L), angle = param(ANGLE);
    const double psi_in = angle * (reversed ? param(E2) : param(E1));
    const double psi_out = angle * (reversed ? param(E1) : param(E2));
    const EdgeTangents* kept = kept_tangents();
    with_edges(
        len, angle / len, param(K1), psi_in, psi_out,
        [&] { return kept ? (reversed ? kept->e2 : kept->e1) : std::tan(psi_in); },
        [&] { return kept ? (reversed ? kept->e1 : kept->e2) : std::tan(psi_out); }, f);
}

template <class F> inline void CppDipole::with_part(double frac, bool reversed, F&& f) const {
    if (frac == 1.0) {
        with_pass(reversed, f);
        return;
    }
    // The entrance face and the body up to frac of the length; the exit face belongs to the piece that
    // ends at the exit.
    const double len = param(L), angle = param(ANGLE);
    const double psi_in = angle * (reversed ? param(E2) : param(E1));
    const EdgeTangents* kept = kept_tangents();
    with_edges(
        frac * len, angle / len, param(K1), psi_in, 0.0,
        [&] { return kept ? (reversed ? kept->e2 : kept->e1) : std::tan(psi_in); }, [] { return 0.0; }, f);
}

/// Sector bend with gradient in canonical momenta: entrance edge kick, linear body motion driven by
/// h*delta, exit edge kick, and the path length along the body trajectory.
template <class T, bool In, bool Out>
inline void CppDipole::map(T particle[], const Piece<In, Out>& e, const Factors<T>& f) {
    const double h = e.h;
    const T x0 = particle[X], y0 = particle[Y], z0 = particle[Z];
    T px1 = particle[PX], py1 = particle[PY];
    // Entrance edge kick.
    if constexpr (In) {
        px1 += e.t_in * h * x0;
        py1 -= e.t_in * h * y0;
    }

    // Body: linear motion in (x, px) with the dispersive drive h*delta, and in (y, py).
    T x = f.c * x0 + f.sa * px1 + f.xd;
    T px = f.c * px1 - f.kxs_a * x0 + f.pd;
    T y = f.cy * y0 + f.sya * py1;
    T py = f.cy * py1 - f.kysy_a * y0;

    // Path length: z = z0 - (1/2) * integral (x'^2 + y'^2) ds - integral h*x ds along the body trajectory,
    // with slopes x' = u at the entrance, y' = v, and d = delta/(1+delta).
    const T u = f.a * px1, v = f.a * py1;
    // With the body integrals i_c = d(L), i_s, i_ss of the horizontal functions the kx -> 0 limit needs
    // no case of its own: -(1/2) int x'^2 = -u^2 (S C + L)/4 - (d h - kx x0)^2 i_ss / 2
    // - u (d h - kx x0) S^2 / 2, and -int h x = -h (x0 S + u i_c + d h i_s).
    const T w = f.dh - f.kx * x0;
    T z = z0 - u * u * f.sc_l / 4.0 - w * w * f.i_ss / 2.0 - u * w * f.s * f.s / 2.0;
    z -= h * (x0 * f.s + u * f.dd + f.dhis);
    z -= (v * v * f.sycy_l + f.l_sycy * y0 * y0 * f.ky) / 4.0;
    z += f.kysysy * y0 * v / 2.0;

    // Exit edge kick on the body's exit coordinates.
    if constexpr (Out) {
        px += e.t_out * h * x;
        py -= e.t_out * h * y;
    }

    particle[X] = x;
    particle[PX] = px;
    particle[Y] = y;
    particle[PY] = py;
    particle[Z] = z;
}

int CppDipole::update_Matrix(bool want_reverse, const double orbit[6], const StatRecord*) {
    const double len = param(L), angle = param(ANGLE), k1 = param(K1);
    const double h = angle / len;
    const double psi1 = angle * param(E1), psi2 = angle * param(E2);

    // The reversed-traversal matrix differs from R only when the two faces differ.
    if (want_reverse && psi1 != psi2 && !M66INV) {
        // The flag is set only together with the storage, so a failed allocation never leaves a set flag
        // over a null matrix.
        try {
            M66INV.reset(new double[36]());
        } catch (const std::bad_alloc&) {
            throw std::runtime_error("M66INV allocate faile in CppDipole::update_Matrix");
        }
        for (int i = 0; i < 6; ++i)
            M66INV[7 * i] = 1.0;
        has_M66INV = true;
    }

    const double a = 1.0 / (1.0 + orbit[DP]);
    const double kx = (h * h + k1) * a, ky = -k1 * a;
    const HorizontalFunctions<double> hf = horizontal_functions(kx, len);
    const VerticalFunctions<double> vf = vertical_functions(ky, len);
    const EdgeTangents* kept = kept_tangents();
    const double t1 = h * (kept ? kept->e1 : std::tan(psi1)), t2 = h * (kept ? kept->e2 : std::tan(psi2));

    // R = E(psi2) * Body * E(psi1); R56 and the entries outside the body keep their values.
    write_body(R, h, a, kx, ky, hf, vf);
    write_edges(R, t1, t2);
    if (M66INV) {
        // Backwards the exit face is met first: E(psi1) * Body * E(psi2).
        write_body(M66INV.get(), h, a, kx, ky, hf, vf);
        write_edges(M66INV.get(), t2, t1);
    }
    return 0;
}

int CppDipole::multiply_Matrix(const double src[36], bool reversed, double dst[36]) const {
    const double* m = (reversed && has_M66INV && M66INV) ? M66INV.get() : R;
    // Column by column, all six source entries read before any is written, so dst may alias src.
    for (int j = 0; j < 6; ++j) {
        const double s1 = src[j], s2 = src[6 + j], s3 = src[12 + j], s4 = src[18 + j], s5 = src[24 + j],
                     s6 = src[30 + j];
        dst[j] = m[0] * s1 + m[1] * s2 + m[5] * s6;
        dst[6 + j] = m[6] * s1 + m[7] * s2 + m[11] * s6;
        dst[12 + j] = m[14] * s3 + m[15] * s4;
        dst[18 + j] = m[20] * s3 + m[21] * s4;
        dst[24 + j] = m[24] * s1 + m[25] * s2 + m[28] * s5 + m[29] * s6;
        dst[30 + j] = m[30] * s1 + m[31] * s2 + m[34] * s5 + m[35] * s6;
    }
    return 0;
}

void radiation_Integrals(double h, double length, double k1, double psi1, double psi2, double beta0,
                         double alpha0, double eta0, double etap0, GlbRow glb) {
    if (std::fabs(h) <= 1e-10)
        return;
    // Body functions of the on-momentum focusing K = h^2 + k1, and the integrals over the body that the
    // integrals need: i_c = (1 - C)/K = int S, i_s = (L - S)/K = int D, i_dd = int D^2,
    // i_ds2 = 2 int D S = D^2, i_ss = int S^2 with D = (1 - C)/K; near K = 0 from their power series,
    // so they are continuous through K = 0 (the closed forms lose every digit there).
    const double kk = h * h + k1;
    const HorizontalFunctions<double> hf = horizontal_functions(kk, length);
    add_radiation_integrals(h, length, k1, std::tan(psi1), std::tan(psi2), hf, body_dd(hf, kk, length), beta0,
                            alpha0, eta0, etap0, glb);
}

template class ElementPasses<CppDipole>;

} // namespace zolvex
