#include "elements/octupole.hpp"

#include <algorithm>
#include <cmath>

#include "elements/drift.hpp"
#include "elements/slice_step.hpp"

namespace zolvex {

CppOctupole::CppOctupole(std::string name_) : CppElement(std::move(name_)) {
    kind = OCTUPOLE;
}
CppOctupole::CppOctupole(const CppOctupole& other) = default;
CppOctupole::~CppOctupole() = default;

int CppOctupole::propagate_Twiss(const TwsRow in, double frac, const StatRecord*, bool, TwsRow out,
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
    drift_twiss(in, x, out);
    return 0;
}

namespace {
ZOLVEX_LANE_KERNEL void octupole_lanes(ParticleBatch& b, double len, std::uint64_t n, double k) {
    slice_step::pass_lanes(b, len, n, slice_step::OctupoleKick{k});
}
} // namespace

void CppOctupole::track_Batch(ParticleBatch& b, const double*, const StatRecord*, bool) const {
    octupole_lanes(b, param(L), nslice, param(K3));
}

int CppOctupole::track_Particle(double particle[], const StatRecord*, bool) const {
    slice_step::pass(particle, param(L), nslice, slice_step::OctupoleKick{param(K3)});
    return 0;
}

void CppOctupole::track_Jet(Jet p[6], const StatRecord*, bool) const {
    slice_step::pass(p, param(L), nslice, slice_step::OctupoleKick{param(K3)});
}

void CppOctupole::track_Jet_part(Jet p[6], double frac, const StatRecord*, bool) const {
    slice_step::pass_part(p, param(L), nslice, frac, slice_step::OctupoleKick{param(K3)});
}

int CppOctupole::update_Matrix(bool, const double orbit[6], const StatRecord* stat) {
    reset_R();
    slice_step::update_matrices(R, slice_matrices, nslice, param(L), orbit, stat,
                                slice_step::OctupoleKick{param(K3)});
    return 0;
}

} // namespace zolvex
