#include "elements/orbit_chromaticity.hpp"

#include <algorithm>

#include "base/physical_constants.hpp"

namespace zolvex {

namespace {

/// The momentum step of the central difference. The Jacobians are exact to rounding, so the difference
/// rounds to about 1e-16 / h of their entries and is off by h^2 times their third derivative along the
/// orbits: both well below 1e-9 of a share.
constexpr double STEP = 1e-5;

using Mat4 = double[4][4];

/// The operators A_k of the two modes of the optics row `row` (normal-mode form, coupling matrix c =
/// [[R1, R2], [R3, R4]]). In the first decomposition the first mode moves in the plane {(x, -c x)},
/// parametrised by x, and the second in {(c-bar y, y)}, parametrised by y (c-bar the symplectic
/// conjugate, c-bar c = det(c) I); a point (x, y) has the parts x_a = (x - c-bar y) / (1 + det c) and
/// y_b = (c x + y) / (1 + det c). The symplectic form on each plane is (1 + det c) times that of its
/// parameter, so the mode's Twiss matrix in its parameter is the canonical one. The second decomposition
/// exchanges the two parametrisations. A row without a decomposition (a mode neither 1 nor 2) is
/// taken as the first, uncoupled, as the propagation does.
void mode_operators(const TwsRow row, Mat4 op[2]) {
    const double c[2][2] = {{row[R1], row[R2]}, {row[R3], row[R4]}};
    const double cbar[2][2] = {{row[R4], -row[R2]}, {-row[R3], row[R1]}};
    const double s = 1.0 / (1.0 + (c[0][0] * c[1][1] - c[0][1] * c[1][0]));
    // Plane {(x, -c x)}: embedding [I; -c], part s [I, -c-bar]. Plane {(c-bar y, y)}: [c-bar; I], s [c, I].
    double embed[2][4][2], part[2][2][4];
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            const double id = i == j ? 1.0 : 0.0;
            embed[0][i][j] = id;
            embed[0][2 + i][j] = -c[i][j];
            part[0][i][j] = s * id;
            part[0][i][2 + j] = -s * cbar[i][j];
            embed[1][i][j] = cbar[i][j];
            embed[1][2 + i][j] = id;
            part[1][i][j] = s * c[i][j];
            part[1][i][2 + j] = s * id;
        }
    const double twiss[2][2][2] = {{{row[ALPHAX], row[BETAX]}, {-row[GAMMAX], -row[ALPHAX]}},
                                   {{row[ALPHAY], row[BETAY]}, {-row[GAMMAY], -row[ALPHAY]}}};
    const bool exchanged = row[MODE] == 2.0;
    for (int k = 0; k < 2; ++k) {
        const int plane = exchanged ? 1 - k : k;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                double v = 0.0;
                for (int a = 0; a < 2; ++a)
                    for (int b = 0; b < 2; ++b)
                        v += embed[plane][i][a] * twiss[k][a][b] * part[plane][b][j];
                op[k][i][j] = v;
            }
    }
}

/// Six jets at the entrance orbit moved by sign * h along the closed orbits: the orbit plus sign * h
/// times the dispersion of `row`, the momentum deviation plus sign * h.
void seed_shifted(Jet p[6], const TwsRow row, const double orbit[6], double sign) {
    const double h = sign * STEP;
    const double point[6] = {orbit[X] + h * row[ETAX], orbit[PX] + h * row[ETAPX], orbit[Y] + h * row[ETAY],
                             orbit[PY] + h * row[ETAPY], orbit[Z], orbit[DP] + h};
    seed_identity(p, point);
}

/// The shares of the part whose Jacobians at the two shifted orbits the jets hold.
ChromaticShare share(const Jet plus[6], const Jet minus[6], const TwsRow entrance_row, double delta) {
    Mat4 m, dm;
    bool identity = true; // the map of a marker: nothing to share
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            m[i][j] = 0.5 * (plus[i].d[j] + minus[i].d[j]);
            dm[i][j] = (plus[i].d[j] - minus[i].d[j]) / (2.0 * STEP);
            identity = identity && plus[i].d[j] == (i == j ? 1.0 : 0.0) && minus[i].d[j] == plus[i].d[j];
        }
    if (identity)
        return {};
    // The inverse of a symplectic matrix: M^-1 = -J M^T J, J = diag([[0, 1], [-1, 0]], [[0, 1], [-1, 0]]);
    // entry (i, j) is sigma(i) sigma(j) M(j^1, i^1) with sigma = (+, -, +, -) and i^1 the partner of i.
    Mat4 inv;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            const double sign = ((i & 1) == (j & 1)) ? 1.0 : -1.0;
            inv[i][j] = sign * m[j ^ 1][i ^ 1];
        }
    Mat4 x = {}, minv_g = {};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k)
                x[i][j] += inv[i][k] * dm[k][j];
    // G = diag(0, g, 0, g): the slopes' frame.
    const double g = -1.0 / (1.0 + delta);
    for (int i = 0; i < 4; ++i)
        for (int j = 1; j < 4; j += 2)
            minv_g[i][j] = inv[i][j] * g; // M^-1 G: only the momentum columns
    Mat4 op[2];
    mode_operators(entrance_row, op);
    double out[2];
    for (int k = 0; k < 2; ++k) {
        const Mat4& a = op[k];
        // tr(A X), and tr(A_exit G) - tr(A_entrance G) with A_exit = M A M^-1: tr(M A M^-1 G) =
        // tr(A M^-1 G M).
        double tr_ax = 0.0, tr_exit = 0.0;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                tr_ax += a[i][j] * x[j][i];
                double mgm = 0.0; // (M^-1 G M)(j, i)
                for (int l = 1; l < 4; l += 2)
                    mgm += minv_g[j][l] * m[l][i];
                tr_exit += a[i][j] * mgm;
            }
        const double tr_entrance = g * (a[1][1] + a[3][3]);
        // + 0.0: an element without chromaticity (a marker) reads +0, not -0.
        out[k] = -INV_FOUR_PI * (tr_ax + tr_exit - tr_entrance) + 0.0;
    }
    return {out[0], out[1]};
}

bool without_chromaticity(const CppElement& e) {
    // A phase advance fixed by parameters does not depend on the momentum.
    return kind_traits(e.kind).phase_from_parameters();
}

} // namespace

void normal_mode_operators(const TwsRow row, double op[2][16]) {
    Mat4 m[2];
    mode_operators(row, m);
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                op[k][4 * i + j] = m[k][i][j];
}

ChromaticShare orbit_chromaticity(const LineItem& item, const TwsRow entrance_row,
                                  const double entrance_orbit[6], double frac, const StatRecord& stat) {
    const CppElement& e = *item.element;
    if (without_chromaticity(e))
        return {};
    Jet plus[6], minus[6];
    seed_shifted(plus, entrance_row, entrance_orbit, 1.0);
    seed_shifted(minus, entrance_row, entrance_orbit, -1.0);
    e.track_Jet_part(plus, frac, &stat, item.reversed);
    e.track_Jet_part(minus, frac, &stat, item.reversed);
    return share(plus, minus, entrance_row, entrance_orbit[DP]);
}

SliceChromaticity::SliceChromaticity(const LineItem& item, const TwsRow entrance_row,
                                     const double entrance_orbit[6], const StatRecord& stat,
                                     std::uint64_t slices)
    : item_(item), entrance_row_(entrance_row), entrance_orbit_(entrance_orbit), stat_(stat),
      n_(static_cast<double>(slices)),
      // A thin multipole is its whole kick at every fraction: nothing to carry.
      carry_(kind_traits(item.element->kind).keeps_slice_matrices() &&
             !is_thin_magnet(item.element->param(L)) && slices == item.element->nslice) {
    if (carry_) {
        seed_shifted(plus_, entrance_row, entrance_orbit, 1.0);
        seed_shifted(minus_, entrance_row, entrance_orbit, -1.0);
    }
}

ChromaticShare SliceChromaticity::to_end_of(std::uint64_t k) {
    if (!carry_)
        return orbit_chromaticity(item_, entrance_row_, entrance_orbit_, static_cast<double>(k + 1) / n_,
                                  stat_);
    const CppElement& e = *item_.element;
    // A part of one slice's length is one integrator step, whichever slice it starts.
    for (; at_ <= k; ++at_) {
        e.track_Jet_part(plus_, 1.0 / n_, &stat_, item_.reversed);
        e.track_Jet_part(minus_, 1.0 / n_, &stat_, item_.reversed);
    }
    return share(plus_, minus_, entrance_row_, entrance_orbit_[DP]);
}

} // namespace zolvex
