#pragma once
// Shared helpers of the native tests: a zeroed status record, numerical Jacobians of particle passes,
// the symplecticity check and Twiss transport through a 2x2 matrix.
#include <Eigen/Dense>
#include <array>
#include <cstring>
#include <functional>

#include "base/stat_record.hpp"
#include "elements/element.hpp"

namespace zolvex::testing {

using Mat6 = Eigen::Matrix<double, 6, 6, Eigen::RowMajor>;
using Vec6 = Eigen::Matrix<double, 6, 1>;

inline StatRecord zero_stat() {
    StatRecord s;
    std::memset(&s, 0, sizeof s);
    return s;
}

/// Central-difference Jacobian of a map of the six coordinates at `at`.
inline Mat6 numerical_jacobian(const std::function<void(double*)>& map, const Vec6& at, double step = 1e-7) {
    Mat6 jac;
    for (int j = 0; j < 6; ++j) {
        double plus[6], minus[6];
        for (int i = 0; i < 6; ++i) plus[i] = minus[i] = at[i];
        plus[j] += step;
        minus[j] -= step;
        map(plus);
        map(minus);
        for (int i = 0; i < 6; ++i) jac(i, j) = (plus[i] - minus[i]) / (2 * step);
    }
    return jac;
}

/// Jacobian of an element's particle pass at `at`.
inline Mat6 pass_jacobian(const CppElement& e, const Vec6& at, bool reversed = false, double step = 1e-7) {
    StatRecord stat = zero_stat();
    return numerical_jacobian([&](double* p) { e.track_Particle(p, &stat, reversed); }, at, step);
}

/// The symplectic form of (x, px, y, py, z, dp).
inline Mat6 symplectic_J() {
    Mat6 j = Mat6::Zero();
    for (int b = 0; b < 3; ++b) {
        j(2 * b, 2 * b + 1) = 1.0;
        j(2 * b + 1, 2 * b) = -1.0;
    }
    return j;
}

/// Largest entry of |M^T J M - J|.
inline double symplectic_error(const Mat6& m) { return (m.transpose() * symplectic_J() * m - symplectic_J()).cwiseAbs().maxCoeff(); }

inline Mat6 as_mat6(const double* r) { return Eigen::Map<const Mat6>(r); }

} // namespace zolvex::testing
