// Linear, single-shot chromaticity correction with the one or two "CHROM" knobs: from the present
// optics, each knob family's effect on both chromaticities, one knob value per family that reaches the
// target chromaticities, and k2 = knob value x weight written into every member.
//
// A sextupole of strength k2 at dispersion eta changes the chromaticities by
//     dxi_x = +k2 / (4 pi) * integral(beta_x eta ds),   dxi_y = -k2 / (4 pi) * integral(beta_y eta ds),
// linear in k2 at fixed linear optics (on momentum a sextupole is a drift for the linear optics). The
// integrals are taken with the entrance optics carried as through a drift.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/corvane.hpp"

namespace zolvex {

namespace {

/// A two-family system whose 2-norm condition number exceeds this is refused: the two families change
/// the chromaticities in so nearly the same proportion that the knob values would be made of rounding
/// (one family named for both planes gives an exactly singular system).
constexpr double MAX_CONDITION = 1e6;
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

} // namespace

int CppCorvane::correct_chromaticity(double dQx, double dQy) {
    const ChromKnobs& knobs = chrom_knobs;
    if (!knobs.use_x && !knobs.use_y)
        return 0;
    if (knobs.use_x)
        check_knob(knobs.knob_x, "horizontal", length);
    if (knobs.use_y)
        check_knob(knobs.knob_y, "vertical", length);

    // Present running chromaticity at the line end; the knob sextupoles' own share is removed below.
    const double* end_row = line_items[length]->tws[-1];
    double cx = end_row[CHROMX], cy = end_row[CHROMY];

    // Responses r[F][plane]: family F's effect per unit knob value, times 4 pi.
    double r[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
    const ChromKnob* family[2] = {knobs.use_x ? &knobs.knob_x : nullptr,
                                  knobs.use_y ? &knobs.knob_y : nullptr};
    for (int f = 0; f < 2; ++f) {
        if (!family[f])
            continue;
        const ChromKnob& knob = *family[f];
        for (std::size_t j = 0; j < knob.response_positions.size(); ++j) {
            const std::uint64_t p = knob.response_positions[j];
            const double w = knob.response_weights[j];
            const double* in = line_items[p - 1]->tws[-1];
            const double len = line_items[p]->element->param(L);
            r[f][0] += w * beta_eta_integral(len, in[BETAX], in[ALPHAX], in[GAMMAX], in[ETAX], in[ETAPX]);
            r[f][1] += w * beta_eta_integral(len, in[BETAY], in[ALPHAY], in[GAMMAY], in[ETAX], in[ETAPX]);
            const double* own = line_items[p]->tws[-1];
            cx -= own[DCHROMX];
            cy -= own[DCHROMY];
        }
    }

    // Knob values from sum_F K_F r_Fx = b (horizontal rises with k2) and sum_F K_F r_Fy = -t (vertical
    // falls with k2).
    const double b = FOUR_PI * (dQx - cx);
    const double t = FOUR_PI * (dQy - cy);
    // A system without a usable solution is refused before any strength is written: the knob values
    // would otherwise be huge numbers that reach neither target.
    const std::string prefix = "correct_chromaticity: ";
    double kx = 0.0, ky = 0.0;
    if (knobs.use_x && knobs.use_y) {
        const double rxx = r[0][0], rxy = r[0][1], ryx = r[1][0], ryy = r[1][1];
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
        const double response = r[f][f];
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

    // k2 into the element copy of every set position (created when absent, and listed in param_keys
    // so that the parameter is seen wherever the element's parameters are listed).
    const double value[2] = {kx, ky};
    for (int f = 0; f < 2; ++f) {
        if (!family[f])
            continue;
        const ChromKnob& knob = *family[f];
        for (std::size_t j = 0; j < knob.set_positions.size(); ++j) {
            CppElement* e = line_items[knob.set_positions[j]]->element;
            e->params[K2] = value[f] * knob.set_weights[j];
            bool listed = false;
            for (int k : e->param_keys)
                listed = listed || k == K2;
            if (!listed)
                e->param_keys.push_back(K2);
        }
    }
    return 0;
}

} // namespace zolvex
