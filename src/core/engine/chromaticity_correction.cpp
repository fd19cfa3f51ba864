// Chromaticity correction with the one or two "CHROM" knobs: from the present optics, each knob
// family's effect on both chromaticities, one knob value per family that reaches the target
// chromaticities, and k2 = knob value x weight written into every member.
//
// A sextupole of strength k2 at dispersion eta changes the chromaticities by
//     dxi_x = +k2 / (4 pi) * integral(beta_x eta ds),   dxi_y = -k2 / (4 pi) * integral(beta_y eta ds),
// linear in k2 at fixed linear optics (on momentum a sextupole is a drift for the linear optics). The
// integrals are taken with the entrance optics carried as through a drift. On momentum that one linear
// step is the correction. Off momentum the knob sextupoles steer the closed orbit and focus along it, so
// they move the optics that the step was taken on: the step is repeated on the recomputed ring, with the
// responses as the first Jacobian of a secant (Broyden) iteration, until the chromaticity meets the aim.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/interrupt.hpp"
#include "engine/corvane.hpp"

namespace zolvex {

namespace {

/// A two-family system whose 2-norm condition number exceeds this is refused: the two families change
/// the chromaticities in so nearly the same proportion that the knob values would be made of rounding
/// (one family named for both planes gives an exactly singular system). Below it the solution keeps
/// about 16 - log10(condition) digits, at least four: every such system is solved.
constexpr double MAX_CONDITION = 1e12;
/// Off momentum: the chromaticity the correction must reach, within this of each target, and the most
/// recomputations of the ring it may take for that.
constexpr double AIM_TOLERANCE = 1e-8;
constexpr int MAX_STEPS = 30;
/// A single-family response below this (in m^2: the family's sum of w beta eta l) is refused: the family
/// does not act on its plane (no dispersion at its members).
constexpr double TINY_RESPONSE = 1e-30;

/// Integral over [0, l] of beta(s) eta(s) with beta = b - 2 a s + g s^2 and eta = eta + eta' s. A thin
/// knob member's integrated strength is its k2, no length factor: the integrand at its point.
double beta_eta_integral(double l, double b, double a, double g, double eta, double etap) {
    if (is_thin_magnet(l))
        return b * eta;
    const double l2 = l * l, l3 = l2 * l, l4 = l3 * l;
    return b * eta * l + (b * etap - 2.0 * a * eta) * l2 / 2.0 + (g * eta - 2.0 * a * etap) * l3 / 3.0 +
           g * etap * l4 / 4.0;
}

/// Refuses a knob whose positions or weights would be read outside the line or the weight vectors,
/// before anything is changed.
void check_knob(const ChromKnob& knob, const char* plane, std::uint64_t length) {
    const std::string what = std::string("correct_chromaticity: ") + plane + " knob '" + knob.name + "'";
    if (knob.response_weights.size() != knob.response_positions.size())
        throw std::invalid_argument(what + " has " + std::to_string(knob.response_positions.size()) +
                                    " response positions but " +
                                    std::to_string(knob.response_weights.size()) + " response weights");
    if (knob.set_weights.size() != knob.set_positions.size())
        throw std::invalid_argument(what + " has " + std::to_string(knob.set_positions.size()) +
                                    " set positions but " + std::to_string(knob.set_weights.size()) +
                                    " set weights");
    for (std::uint64_t p : knob.response_positions)
        if (p < 1 || p > length)
            throw std::out_of_range(what + ": response position " + std::to_string(p) + " is not in 1 ... " +
                                    std::to_string(length));
    for (std::uint64_t p : knob.set_positions)
        if (p > length)
            throw std::out_of_range(what + ": set position " + std::to_string(p) + " is not in 0 ... " +
                                    std::to_string(length));
}

/// 2-norm condition number of the matrix [[a, b], [c, d]] (infinite when it is singular).
double condition_number(double a, double b, double c, double d) {
    const double det = std::abs(a * d - b * c);
    const double frob = a * a + b * b + c * c + d * d; // sigma1^2 + sigma2^2, with sigma1 sigma2 = det
    if (!(det > 0.0))
        return std::numeric_limits<double>::infinity();
    const double disc = std::max(0.0, (frob - 2.0 * det) * (frob + 2.0 * det));
    const double sigma1_sq = 0.5 * (frob + std::sqrt(disc));
    return sigma1_sq / det;
}

std::string knob_text(const char* plane, const ChromKnob& knob) {
    return std::string("the ") + plane + " knob '" + knob.name + "'";
}

std::string scientific(double v) {
    std::ostringstream text;
    text << std::setprecision(3) << v;
    return text.str();
}

/// The linear correction on the present optics: the knob families' responses (times 4 pi, per unit knob
/// value) and the chromaticity without the knob sextupoles' own share.
struct KnobSystem {
    double r[2][2] = {{0.0, 0.0}, {0.0, 0.0}}; ///< r[family][plane]
    double cx = 0.0, cy = 0.0;
};

KnobSystem knob_system(const CppCorvane& lat, const ChromKnob* const family[2]) {
    // Present running chromaticity at the line end; the knob sextupoles' own share is removed below.
    const double* end_row = lat.line_items[lat.length]->tws[-1];
    KnobSystem sys;
    sys.cx = end_row[CHROMX];
    sys.cy = end_row[CHROMY];
    for (int f = 0; f < 2; ++f) {
        if (!family[f])
            continue;
        const ChromKnob& knob = *family[f];
        for (std::size_t j = 0; j < knob.response_positions.size(); ++j) {
            const std::uint64_t p = knob.response_positions[j];
            const double w = knob.response_weights[j];
            const double* in = lat.line_items[p - 1]->tws[-1];
            const double len = lat.line_items[p]->element->param(L);
            sys.r[f][0] += w * beta_eta_integral(len, in[BETAX], in[ALPHAX], in[GAMMAX], in[ETAX], in[ETAPX]);
            sys.r[f][1] += w * beta_eta_integral(len, in[BETAY], in[ALPHAY], in[GAMMAY], in[ETAX], in[ETAPX]);
            const double* own = lat.line_items[p]->tws[-1];
            sys.cx -= own[DCHROMX];
            sys.cy -= own[DCHROMY];
        }
    }
    return sys;
}

/// The knob values of the linear correction to (dQx, dQy); refuses a system without a usable solution
/// before any strength is written: the knob values would otherwise be huge numbers that reach neither
/// target.
std::array<double, 2> knob_values(const KnobSystem& sys, const ChromKnobs& knobs,
                                  const ChromKnob* const family[2], double dQx, double dQy) {
    // Knob values from sum_F K_F r_Fx = b (horizontal rises with k2) and sum_F K_F r_Fy = -t (vertical
    // falls with k2).
    const double b = FOUR_PI * (dQx - sys.cx);
    const double t = FOUR_PI * (dQy - sys.cy);
    const std::string prefix = "correct_chromaticity: ";
    double kx = 0.0, ky = 0.0;
    if (knobs.use_x && knobs.use_y) {
        const double rxx = sys.r[0][0], rxy = sys.r[0][1], ryx = sys.r[1][0], ryy = sys.r[1][1];
        const double condition = condition_number(rxx, ryx, rxy, ryy);
        if (!(condition <= MAX_CONDITION))
            throw std::invalid_argument(
                prefix + knob_text("horizontal", knobs.knob_x) + " and " +
                knob_text("vertical", knobs.knob_y) +
                " change the two chromaticities in the same proportion (condition number " +
                scientific(condition) + " of their 2x2 system, above " + scientific(MAX_CONDITION) +
                "): no knob values reach both targets; use two families with different beta_x / beta_y "
                "ratios");
        const double d = rxy * ryx - ryy * rxx;
        kx = -(b * ryy + t * ryx) / d;
        ky = (b * rxy + t * rxx) / d;
    } else {
        const int f = knobs.use_x ? 0 : 1;
        const double response = sys.r[f][f];
        if (!(std::abs(response) >= TINY_RESPONSE))
            throw std::invalid_argument(prefix + knob_text(f == 0 ? "horizontal" : "vertical", *family[f]) +
                                        " does not change the " + (f == 0 ? "horizontal" : "vertical") +
                                        " chromaticity (response " + scientific(response) +
                                        ": no dispersion at its members)");
        if (f == 0)
            kx = b / response;
        else
            ky = -t / response;
    }
    if (!std::isfinite(kx) || !std::isfinite(ky))
        throw std::invalid_argument(prefix +
                                    "the knob values are not finite numbers (the optics or the targets "
                                    "are not): nothing was written");
    return {kx, ky};
}

/// k2 into the element copy of every set position (created when absent, and listed in param_keys so
/// that the parameter is seen wherever the element's parameters are listed).
void write_knob_values(CppCorvane& lat, const ChromKnob* const family[2],
                       const std::array<double, 2>& value) {
    for (int f = 0; f < 2; ++f) {
        if (!family[f])
            continue;
        const ChromKnob& knob = *family[f];
        for (std::size_t j = 0; j < knob.set_positions.size(); ++j) {
            CppElement* e = lat.line_items[knob.set_positions[j]]->element;
            e->params[K2] = value[f] * knob.set_weights[j];
            bool listed = false;
            for (int k : e->param_keys)
                listed = listed || k == K2;
            if (!listed)
                e->param_keys.push_back(K2);
        }
    }
}

/// The k2 of every knob member as it was, to be put back when the correction fails.
class KnobMemberState {
public:
    KnobMemberState(CppCorvane& lat, const ChromKnob* const family[2]) {
        for (int f = 0; f < 2; ++f) {
            if (!family[f])
                continue;
            for (const std::uint64_t p : family[f]->set_positions) {
                CppElement* e = lat.line_items[p]->element;
                if (std::find_if(saved_.begin(), saved_.end(), [&](const Saved& s) { return s.e == e; }) !=
                    saved_.end())
                    continue; // a copy shared by several positions
                saved_.push_back({e, e->params.count(K2) != 0, e->param(K2), e->param_keys});
            }
        }
    }
    void restore() const {
        for (const Saved& s : saved_) {
            if (s.had)
                s.e->params[K2] = s.value;
            else
                s.e->params.erase(K2);
            s.e->param_keys = s.keys;
        }
    }

private:
    struct Saved {
        CppElement* e;
        bool had;
        double value;
        std::vector<int> keys;
    };
    std::vector<Saved> saved_;
};

/// The correction off momentum: the linear step `value` (from the system `first` of the present optics),
/// then secant steps on the recomputed ring until the chromaticity meets the aim; on failure every knob
/// member's k2, the optics, the results and the status are put back and std::invalid_argument is thrown.
void correct_off_momentum(CppCorvane& lat, double dQx, double dQy, const KnobSystem& first,
                          std::array<double, 2> value) {
    const ChromKnobs& knobs = lat.chrom_knobs;
    const ChromKnob* family[2] = {knobs.use_x ? &knobs.knob_x : nullptr,
                                  knobs.use_y ? &knobs.knob_y : nullptr};
    const KnobMemberState before(lat, family);
    double saved_glb[GLB_COUNT];
    std::copy_n(lat.glb, GLB_COUNT, saved_glb);
    const StatRecord saved_stat = lat.stat;

    // The unknowns are the knob values of the families in use, the equations the chromaticities of the
    // same planes: J (dC / dK) starts from the responses, dCx / dK_F = r_Fx / 4 pi and dCy / dK_F =
    // -r_Fy / 4 pi, and takes a secant update after every step.
    int used[2], n = 0;
    for (int f = 0; f < 2; ++f)
        if (family[f])
            used[n++] = f;
    double jac[2][2];
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            jac[i][j] = (used[i] == 0 ? 1.0 : -1.0) * first.r[used[j]][used[i]] * INV_FOUR_PI;
    const double aim[2] = {dQx, dQy};

    std::string failure;
    try {
        double previous_residual[2] = {0.0, 0.0}, step[2] = {0.0, 0.0};
        for (int k = 0; k < MAX_STEPS; ++k) {
            interrupt::check();
            write_knob_values(lat, family, value);
            lat.twiss();
            const double* end_row = lat.line_items[lat.length]->tws[-1];
            const double chrom[2] = {end_row[CHROMX], end_row[CHROMY]};
            if (lat.periodic_optics_invalid() || !std::isfinite(chrom[0]) || !std::isfinite(chrom[1])) {
                failure =
                    "the ring has no periodic optics at the knob values of step " + std::to_string(k + 1);
                break;
            }
            double residual[2];
            bool met = true;
            for (int i = 0; i < n; ++i) {
                residual[i] = aim[used[i]] - chrom[used[i]];
                met = met && std::abs(residual[i]) <= AIM_TOLERANCE;
            }
            if (met)
                return;
            if (k > 0) {
                // Broyden: J += ((dC - J dK) dK^T) / (dK^T dK), with dC = -(residual change).
                double norm = 0.0;
                for (int j = 0; j < n; ++j)
                    norm += step[j] * step[j];
                if (norm > 0.0)
                    for (int i = 0; i < n; ++i) {
                        double miss = previous_residual[i] - residual[i];
                        for (int j = 0; j < n; ++j)
                            miss -= jac[i][j] * step[j];
                        for (int j = 0; j < n; ++j)
                            jac[i][j] += miss * step[j] / norm;
                    }
            }
            // Newton step J dK = residual.
            if (n == 1) {
                step[0] = residual[0] / jac[0][0];
            } else {
                const double det = jac[0][0] * jac[1][1] - jac[0][1] * jac[1][0];
                step[0] = (residual[0] * jac[1][1] - jac[0][1] * residual[1]) / det;
                step[1] = (jac[0][0] * residual[1] - jac[1][0] * residual[0]) / det;
            }
            if (!std::isfinite(step[0]) || !std::isfinite(step[1])) {
                failure = "the knob values of step " + std::to_string(k + 2) + " are not finite numbers";
                break;
            }
            for (int i = 0; i < n; ++i) {
                value[used[i]] += step[i];
                previous_residual[i] = residual[i];
            }
        }
        if (failure.empty()) {
            const double* end_row = lat.line_items[lat.length]->tws[-1];
            failure = "the chromaticity is " + scientific(end_row[CHROMX]) + ", " +
                      scientific(end_row[CHROMY]) +
                      " after " + std::to_string(MAX_STEPS) + " steps";
        }
    } catch (...) {
        // Interrupted (or a failure of the calculation): the strengths as they were; the caller puts
        // back the optics.
        before.restore();
        throw;
    }
    before.restore();
    lat.twiss();
    std::copy_n(saved_glb, GLB_COUNT, lat.glb);
    lat.stat = saved_stat;
    std::ostringstream text;
    text << std::setprecision(10) << "correct_chromaticity: off momentum (dp0 = " << lat.stat.dp0
         << ") the knob sextupoles move the optics they correct, and the chromaticity did not reach "
         << dQx << ", " << dQy << " within " << AIM_TOLERANCE << ": " << failure
         << "; the sextupole strengths and the optics are as before the call";
    throw std::invalid_argument(text.str());
}

} // namespace

int CppCorvane::correct_chromaticity(double dQx, double dQy) {
    const ChromKnobs& knobs = chrom_knobs;
    if (!knobs.use_x && !knobs.use_y)
        return 0;
    if (knobs.use_x)
        check_knob(knobs.knob_x, "horizontal", length);
    if (knobs.use_y)
        check_knob(knobs.knob_y, "vertical", length);
    const ChromKnob* family[2] = {knobs.use_x ? &knobs.knob_x : nullptr,
                                  knobs.use_y ? &knobs.knob_y : nullptr};

    const KnobSystem first = knob_system(*this, family);
    std::array<double, 2> value = knob_values(first, knobs, family, dQx, dQy);
    if (stat.dp0 == 0.0) {
        write_knob_values(*this, family, value);
        return 0;
    }
    correct_off_momentum(*this, dQx, dQy, first, value);
    return 0;
}


} // namespace zolvex
