// Off-momentum aperture: for momentum deviations spread over the RF acceptance, the largest stable
// amplitude along the diagonal of the normalised transverse plane (equal amplitudes in beam sizes in x
// and y), summed into one figure of merit; the trials of all momentum values ride shared batches on
// the threads of one OpenMP region (aperture::run_descents).
#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/console.hpp"
#include "engine/aperture_scan.hpp"
#include "engine/batch_tracking.hpp"
#include "engine/corvane.hpp"

namespace zolvex {

namespace {

/// Values shared read-only by every momentum value of one scan.
struct OffDAScan {
    double sigma_x; ///< horizontal beam size at the start (m)
    double sigma_y; ///< vertical beam size at the start (m)
    double g;       ///< first trial amplitude (sigma)
    double step;    ///< amplitude step (sigma)
    unsigned turns; ///< turns a trial particle must survive
    bool printout;
};

/// The trial particle of momentum deviation `dp` at amplitude a (sigma), in `row`.
void start_off_DA_trial(const OffDAScan& scan, double dp, double a, double* row) {
    std::fill_n(row, 9, 0.0);
    // Absolute momentum deviation; no closed-orbit offset in either plane.
    row[DP] = dp;
    row[X] = a * scan.sigma_x;
    row[Y] = a * scan.sigma_y + aperture::Y_OFFSET;
}

} // namespace

double CppCorvane::compute_off_DA() {
    const int threads = aperture::scan_threads(stat.npara);
    aperture::check_track_turns(stat.track_turns);
    // n = 2c + 1 momentum values: zero and c pairs of opposite sign. An even count would put the last
    // positive value one slot beyond the storage, and fewer than three leave no pair (the asymmetry is
    // divided by c).
    if (stat.track_lines < 3 || stat.track_lines % 2 == 0)
        throw std::invalid_argument(
            "track_lines should be an odd number no less than 3 for the off-momentum aperture scan!");
    aperture::check_track_lines_storage(stat.track_lines);

    // Without optics (an unstable ring, no closed orbit, a transfer line without start beta functions)
    // there are no beam sizes to count the amplitudes in: invalid, as the other optics results are.
    if (line_optics_invalid()) {
        glb[OFF_DA] = glb[DA_SIGMA] = INVALID_VALUE;
        return INVALID_VALUE;
    }
    const std::size_t n = stat.track_lines;
    const std::size_t c = n / 2;
    const double kappa = stat.mincouple;
    const double beta_x0 = line_items[0]->tws(-1, BETAX);
    const double beta_y0 = line_items[0]->tws(-1, BETAY);
    OffDAScan scan;
    const aperture::BeamSizes sigma = aperture::beam_sizes(glb[EMITX], kappa, beta_x0, beta_y0);
    scan.sigma_x = sigma.x;
    scan.sigma_y = sigma.y;
    scan.g = aperture::search_radius_limit(stat.max_da_range);
    scan.turns = static_cast<unsigned>(stat.track_turns);
    scan.printout = stat.printout;
    if (stat.printout) {
        console::line("nstep: ", c);
        console::line("sigma_x: ", scan.sigma_x, ",sigma_y: ", scan.sigma_y);
    }

    std::vector<double> dps(n, 0.0);
    aperture::off_momentum_table(c, stat.rf_dp, dps.data());
    scan.step = aperture::off_momentum_step(scan.g);
    // Each momentum value descends from G until five amplitudes in a row survive; its radius ends one
    // step below the lowest lost amplitude (G when the first five survive). The printout lists every
    // trial: the amplitude after the step and the radius so far.
    std::vector<double> radii(n, 0.0);
    const auto print = [&dps](std::string& text, std::size_t i, double a, double radius, bool) {
        std::ostringstream line;
        line << i << ": dpi, " << dps[i] << ", " << a << "," << radius << '\n';
        text += line.str();
    };
    const BatchTracker tracker(*this);
    aperture::run_descents(
        threads, n, aperture::descent_amplitudes(scan.g, scan.step), tracker.full_turns(scan.turns),
        [&](std::size_t i, double a, double* row) { start_off_DA_trial(scan, dps[i], a, row); },
        [&](double* rows, unsigned m, unsigned b, unsigned e, unsigned t0, unsigned t1) {
            tracker.track(rows, m, b, e, t0, t1);
        },
        scan.printout ? &print : nullptr, radii.data());

    double asymmetry = 0.0;
    const double sum = aperture::combine_off_momentum_radii(radii.data(), c, &asymmetry);
    glb[OFF_DA] = sum;
    glb[DA_SIGMA] = asymmetry / static_cast<double>(c);
    return sum;
}

} // namespace zolvex
