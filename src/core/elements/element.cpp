/*
 * Shared bodies of the base element: construction with R set to the identity, a copy that
 * deep-copies the slice matrices, an assignment that drops them, the fallback batch pass that runs
 * the particle pass lane by lane, the tested batch pass, and a product with the block-diagonal
 * part of R.
 */
#include "elements/element.hpp"

#include <algorithm>

namespace zolvex {

CppElement::CppElement(std::string name_) : name(std::move(name_)) { reset_R(); }

// positions is not in the list, so a copy starts with no placements; slice_matrices gets its own
// nslice*36 buffer and is never shared.
CppElement::CppElement(const CppElement& other)
    : kind(other.kind), nslice(other.nslice), name(other.name), param_keys(other.param_keys),
      params(other.params) {
    std::copy_n(other.R, 36, R);
    if (other.slice_matrices) {
        slice_matrices = std::make_unique<double[]>(nslice * 36);
        std::copy_n(other.slice_matrices.get(), nslice * 36, slice_matrices.get());
    }
}

CppElement& CppElement::operator=(const CppElement& other) {
    kind = other.kind;
    nslice = other.nslice;
    if (this != &other) {
        name = other.name;
        param_keys = other.param_keys;
        params = other.params;
        std::copy_n(other.R, 36, R);
        // Slice matrices belong to the old parameters; the next update_Matrix rebuilds them.
        slice_matrices.reset();
    }
    return *this;
}

CppElement::~CppElement() = default;

void CppElement::reset_R() {
    std::fill_n(R, 36, 0.0);
    // Row-major 6x6: the diagonal entry (i, i) sits at 6i + i = 7i.
    for (int i = 0; i < 6; ++i) R[7 * i] = 1.0;
}

void CppElement::track_Jet_part(Jet p[6], double, const StatRecord* stat, bool reversed) const {
    track_Jet(p, stat, reversed);
}

void CppElement::prepare_Batch(const ParticleBatch&, double*) const {}

bool CppElement::linear_body(const StatRecord*, bool, LinearBody&) const { return false; }

void CppElement::track_Batch(ParticleBatch& b, const double*, const StatRecord* stat, bool reversed) const {
    // Lane by lane through the particle pass: the same operations as tracking each particle alone.
    for (unsigned i = 0; i < b.n; ++i) {
        // The three zeros fill the LOSS, LOSSTURN and LOSSPOS slots; only the first six values are
        // written back, so nothing in those slots reaches the batch.
        double p[9] = {b.v[X][i], b.v[PX][i], b.v[Y][i], b.v[PY][i], b.v[Z][i], b.v[DP][i], 0.0, 0.0, 0.0};
        track_Particle(p, stat, reversed);
        for (int k = 0; k < 6; ++k)
            b.v[k][i] = p[k];
    }
}

bool CppElement::track_Batch_tested(ParticleBatch& b, const double* coef, const StatRecord* stat, bool reversed,
                                    const LaneAperture& a, LaneFlags flag) const {
    // The exit test's result is the return value.
    entrance_test(b, a, flag);
    track_Batch(b, coef, stat, reversed);
    return exit_test(b, a, flag);
}

int CppElement::multiply_Matrix(const double src[36], bool, double dst[36]) const {
    // Only the three 2x2 diagonal blocks: each pair of rows (2b, 2b+1) mixes only its own pair.
    for (int b = 0; b < 3; ++b) {
        const int r0 = 2 * b, r1 = 2 * b + 1;
        // Block b = 2 takes rows 4 and 5, so m01 = R[29] (R56) is used, while R[5] (R16, x from
        // dp) lies outside every block and is ignored.
        const double m00 = R[6 * r0 + r0], m01 = R[6 * r0 + r1], m10 = R[6 * r1 + r0], m11 = R[6 * r1 + r1];
        for (int j = 0; j < 6; ++j) {
            const double s0 = src[6 * r0 + j], s1 = src[6 * r1 + j];
            dst[6 * r0 + j] = m00 * s0 + m01 * s1;
            dst[6 * r1 + j] = m10 * s0 + m11 * s1;
        }
    }
    return 0;
}

void set_H0(TwsRow out) {
    const double eta = out[ETAX], etap = out[ETAPX];
    out[H0] = out[GAMMAX] * eta * eta + 2.0 * out[ALPHAX] * eta * etap + out[BETAX] * etap * etap;
}

} // namespace zolvex
