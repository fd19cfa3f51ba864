#include "elements/octupole.hpp"

#include <algorithm>
#include <cmath>

#include "elements/slice_step.hpp"

namespace zolvex {

CppOctupole::CppOctupole(std::string name_) : CppElement(std::move(name_)) {
    kind = OCTUPOLE;
}
CppOctupole::CppOctupole(const CppOctupole& other) = default;
CppOctupole::~CppOctupole() = default;

int CppOctupole::propagate_Twiss(const double in[44], double frac, const StatRecord*, bool, double out[44],
                                 double*) const {
    const double x = frac * param(L);
    if (std::fabs(x) < slice_step::THIN_LENGTH) {
        // A point: the whole row passes, as through a marker.
        std::copy_n(in, TWS_COUNT, out);
        out[DCHROMX] = 0.0;
        out[DCHROMY] = 0.0;
        set_H0(out);
        return 0;
    }
    // The octupole adds no linear focusing and no chromaticity: free-space transport over x.
    out[COORD] = in[COORD] + x;
    out[BETAX] = in[BETAX] - 2.0 * x * in[ALPHAX] + x * x * in[GAMMAX];
    out[ALPHAX] = in[ALPHAX] - x * in[GAMMAX];
    out[GAMMAX] = in[GAMMAX];
    out[BETAY] = in[BETAY] - 2.0 * x * in[ALPHAY] + x * x * in[GAMMAY];
    out[ALPHAY] = in[ALPHAY] - x * in[GAMMAY];
    out[GAMMAY] = in[GAMMAY];
    out[ETAX] = in[ETAX] + x * in[ETAPX];
    out[ETAPX] = in[ETAPX];
    out[NUX] = in[NUX] + (std::atan(x * in[GAMMAX] - in[ALPHAX]) + std::atan(in[ALPHAX])) * INV_TWO_PI;
    out[NUY] = in[NUY] + (std::atan(x * in[GAMMAY] - in[ALPHAY]) + std::atan(in[ALPHAY])) * INV_TWO_PI;
    out[DCHROMX] = 0.0;
    out[DCHROMY] = 0.0;
    out[CHROMX] = in[CHROMX];
    out[CHROMY] = in[CHROMY];
    set_H0(out);
    return 0;
}

int CppOctupole::track_Particle(double particle[], const StatRecord*, bool) const {
    const double len = param(L);
    const slice_step::OctupoleKick kick{param(K3)};
    const double a = 1.0 / (1.0 + particle[DP]);
    if (std::fabs(len) < slice_step::THIN_LENGTH) {
        kick.apply(particle, a, 1.0);
        return 0;
    }
    const std::uint64_t n = nslice;
    if (n == 0)
        return 0;
    const double h = len / static_cast<double>(n);
    for (std::uint64_t i = 0; i < n; ++i)
        slice_step::advance(particle, a, h, kick);
    return 0;
}

int CppOctupole::update_Matrix(bool, const double orbit[6], const StatRecord* stat) {
    reset_R();
    const double len = param(L);
    if (!(stat->misaligment || std::fabs(orbit[DP]) > 1e-8)) {
        R[1] = len;  // R12
        R[15] = len; // R34
        R[29] = len; // R56
        return 0;
    }
    const std::uint64_t n = nslice;
    if (!slice_matrices)
        slice_matrices = std::make_unique<double[]>(n * 36);
    const slice_step::OctupoleKick kick{param(K3)};
    double o[6];
    std::copy_n(orbit, 6, o);
    const double a = 1.0 / (1.0 + o[DP]);
    if (std::fabs(len) < slice_step::THIN_LENGTH) {
        // Thin magnet (the same test as its particle pass): one kick of weight 1 about the orbit.
        // Every slice of a zero-length magnet ends at the same point: each slice matrix is R.
        slice_step::kick_with_matrix(o, R, a, 1.0, kick);
        for (std::uint64_t i = 0; i < n; ++i)
            std::copy_n(R, 36, slice_matrices.get() + 36 * i);
        return 0;
    }
    const double h = len / static_cast<double>(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        slice_step::advance_with_matrix(o, R, a, h, kick);
        std::copy_n(R, 36, slice_matrices.get() + 36 * i);
    }
    return 0;
}

} // namespace zolvex
