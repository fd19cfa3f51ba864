// Touschek inverse lifetime of a calculated lattice: a sum over the elements of the loss-rate density
// from the local beam sizes, the local momentum acceptance (the smaller of the RF acceptance and a
// transverse-aperture limit) and a fitted loss function.
#include "engine/touschek.hpp"

#include <algorithm>
#include <cmath>

#include "base/interrupt.hpp"
#include "engine/corvane.hpp"

namespace zolvex {

double touschek_loss_function(double xi) {
    if (xi < 0.0013)
        return std::log(0.5772 / xi) - 1.5;
    if (xi < 10.0) {
        const double u = std::log(xi);
        const double poly =
            -3.10811 +
            u * (-2.19156 +
                 u * (-0.615641 +
                      u * (-0.160444 +
                           u * (-0.0460054 + u * (-0.0105172 + u * (-0.00131192 + u * -6.3898e-5))))));
        return std::exp(poly);
    }
    return 1e-16;
}

int CppCorvane::compute_Touschek() {
    const double sigma_dp = glb[E_SPREAD], emitx = glb[EMITX], gamma = glb[GAMMA],
                 circumference = glb[CIRCUMFERENCE];
    const double kappa = stat.mincouple;

    // Reference beta and dispersion of the transverse acceptance: given, or the largest exit values.
    const bool search = stat.max_betax < 1e-8 && stat.max_etax < 1e-8;
    double beta_m = 0.0, eta_m = 0.0;
    std::uint64_t pos_beta = 0, pos_eta = 0;
    if (search) {
        for (std::uint64_t i = 0; i <= length; ++i) {
            const double* row = line_items[i]->tws[-1];
            if (row[BETAX] > beta_m) {
                beta_m = row[BETAX];
                pos_beta = i;
            }
            if (row[ETAX] > eta_m) {
                eta_m = row[ETAX];
                pos_eta = i;
            }
        }
    } else {
        beta_m = stat.max_betax;
        eta_m = stat.max_etax;
    }

    // The aperture and optics of the two reference positions, read once for every element.
    const double ax_beta = line_items[pos_beta]->loc[AX], eta_at_beta = line_items[pos_beta]->tws[-1][ETAX];
    const double ax_eta = line_items[pos_eta]->loc[AX], beta_at_eta = line_items[pos_eta]->tws[-1][BETAX];
    const double ax_start = line_items[0]->loc[AX];
    const double rf_dp = stat.rf_dp;

    double sum = 0.0;
    for (std::uint64_t i = 0; i <= length; ++i) {
        interrupt::check_every_1024(i);
        const LineItem* item = line_items[i];
        if (!kind_traits(item->element->kind).in_touschek_sum())
            continue;
        const double* first = item->tws[0];
        const double* last = item->tws[-1];
        const double h = (first[H0] + last[H0]) / 2.0;
        const double betax = (first[BETAX] + last[BETAX]) / 2.0;
        const double betay = (first[BETAY] + last[BETAY]) / 2.0;
        const double etax = (first[ETAX] + last[ETAX]) / 2.0;

        const double sigma_x = std::sqrt((etax * sigma_dp) * (etax * sigma_dp) + betax * emitx);
        const double sigma_y = std::sqrt(betay * emitx * kappa);
        const double s = std::sqrt(1.0 + sigma_dp * sigma_dp * h / emitx) * emitx / sigma_x;

        // Transverse limit: a particle scattered to delta oscillates with amplitude sqrt(beta H) delta
        // about the dispersive orbit eta delta; it is lost where that reaches the aperture Ax.
        const double aperture = search ? std::min(ax_beta / (std::sqrt(beta_m * h) + eta_at_beta),
                                                  ax_eta / (std::sqrt(h * beta_at_eta) + eta_m))
                                       : ax_start / (std::sqrt(beta_m * h) + eta_m);
        const double acceptance = std::min(rf_dp, aperture);
        const double xi = acceptance * acceptance / ((s * gamma) * (s * gamma));
        const double f = touschek_loss_function(xi);
        sum += f / (sigma_y * sigma_x * s * acceptance * acceptance) * item->element->params.at(L);
    }
    // r_e^2 c N / (8 pi gamma^3 C).
    glb[INV_TAU] = sum * ELECTRON_RADIUS_SQUARED * SPEED_OF_LIGHT * static_cast<double>(stat.NP) /
                   (gamma * EIGHT_PI * gamma * gamma * circumference);
    return 0;
}

} // namespace zolvex
