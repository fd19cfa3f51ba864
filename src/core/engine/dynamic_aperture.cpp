// On-momentum dynamic aperture at the ring start: a polar scan in normalised transverse coordinates
// (amplitudes in beam sizes), one descending amplitude search per direction of the upper half plane;
// the trials of all directions ride shared batches on the threads of one OpenMP region
// (aperture::run_descents).
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/aperture_scan.hpp"
#include "engine/batch_tracking.hpp"
#include "engine/corvane.hpp"

namespace zolvex {

namespace {

/// Values shared read-only by every direction of one scan.
struct DAScan {
    std::size_t n;  ///< number of directions, theta_i = i pi / (n - 1)
    double sigma_x; ///< horizontal beam size at the start (m)
    double sigma_y; ///< vertical beam size at the start (m)
    double g;       ///< first trial amplitude (sigma)
    double step;    ///< amplitude step (sigma)
    double x_co;    ///< horizontal closed orbit at the start (m)
    double dp0;     ///< momentum deviation of every trial particle
    unsigned turns; ///< turns a trial particle must survive
    bool printout;
};

/// The trial particle of direction i at amplitude a (sigma), in `row`.
void start_DA_trial(const DAScan& scan, std::size_t i, double a, double* row) {
    const double theta = static_cast<double>(i) * std::numbers::pi / static_cast<double>(scan.n - 1);
    std::fill_n(row, 9, 0.0);
    row[DP] = scan.dp0;
    // The trial particle sits on the closed orbit horizontally; vertically only the small offset.
    row[X] = a * std::cos(theta) * scan.sigma_x + scan.x_co;
    row[Y] = a * std::sin(theta) * scan.sigma_y + aperture::Y_OFFSET;
}

} // namespace

double CppCorvane::compute_DA(double* boundary, std::vector<std::size_t>* at_limit) {
    const int threads = aperture::scan_threads(stat.npara);
    aperture::check_track_turns(stat.track_turns);
    // The directions are spaced by pi / (n - 1), so at least the two of the x axis are needed.
    if (stat.track_lines < 2)
        throw std::invalid_argument("track_lines should be no less than 2 for the dynamic aperture scan!");
    aperture::check_track_lines_storage(stat.track_lines);

    const std::size_t n = stat.track_lines;
    // Without optics (an unstable ring, no closed orbit, a transfer line without start beta functions)
    // there are no beam sizes to count the amplitudes in: the aperture reads as invalid, as the other
    // optics results do, and its boundary is no place.
    if (line_optics_invalid()) {
        if (boundary)
            std::fill_n(boundary, 2 * n, std::numeric_limits<double>::quiet_NaN());
        if (at_limit)
            at_limit->clear();
        glb[DA] = glb[DA_SIGMA] = INVALID_VALUE;
        return INVALID_VALUE;
    }
    const double kappa = stat.mincouple;
    const double beta_x0 = line_items[0]->tws(-1, BETAX);
    const double beta_y0 = line_items[0]->tws(-1, BETAY);
    DAScan scan;
    scan.n = n;
    const aperture::BeamSizes sigma = aperture::beam_sizes(glb[EMITX], kappa, beta_x0, beta_y0);
    scan.sigma_x = sigma.x;
    scan.sigma_y = sigma.y;
    scan.g = aperture::search_radius_limit(stat.max_da_range);
    scan.step = aperture::dynamic_aperture_step(scan.g);
    scan.x_co = line_items[0]->loc[CODX];
    scan.dp0 = stat.dp0;
    scan.turns = static_cast<unsigned>(stat.track_turns);
    scan.printout = stat.printout;

    // Each direction descends from G in steps until five amplitudes in a row survive; its radius ends
    // one step below the lowest lost amplitude (G when the first five survive). The printout lists
    // every surviving amplitude (after the step) with the radius so far.
    std::vector<double> radii(n, 0.0);
    const auto print = [](std::string& text, std::size_t i, double a, double radius, bool survived) {
        if (!survived)
            return;
        std::ostringstream line;
        line << i << ": " << a << "," << radius << '\n';
        text += line.str();
    };
    const BatchTracker tracker(*this);
    aperture::run_descents(
        threads, n, aperture::descent_amplitudes(scan.g, scan.step), tracker.full_turns(scan.turns),
        [&](std::size_t i, double a, double* row) { start_DA_trial(scan, i, a, row); },
        [&](double* rows, unsigned m, unsigned b, unsigned e, unsigned t0, unsigned t1) {
            tracker.track(rows, m, b, e, t0, t1);
        },
        scan.printout ? &print : nullptr, radii.data());

    // Area of the half-plane polygon spanned by the radii: triangles of opening pi / (n - 1).
    const double opening = std::numbers::pi / static_cast<double>(n - 1);
    const double half_sin = 0.5 * std::sin(opening);
    double r_min = 1e10, area = 0.0, sum = 0.0, sum_sq = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double r = radii[i];
        r_min = std::min(r_min, r);
        if (i > 0)
            area += half_sin * r * radii[i - 1];
        sum += r;
        sum_sq += r * r;
        if (boundary) {
            const double theta = static_cast<double>(i) * std::numbers::pi / static_cast<double>(n - 1);
            boundary[i] = std::cos(theta) * r * scan.sigma_x + scan.x_co;
            boundary[n + i] = std::sin(theta) * r * scan.sigma_y + aperture::Y_OFFSET;
        }
    }
    // A radius stays at G only when no trial of its direction was lost (after a loss it is one step
    // below the lost amplitude, which is at most G).
    if (at_limit) {
        at_limit->clear();
        for (std::size_t i = 0; i < n; ++i)
            if (radii[i] == scan.g)
                at_limit->push_back(i);
    }
    glb[DA] = r_min * r_min;
    glb[DA_SIGMA] = aperture::population_spread(sum, sum_sq, static_cast<double>(n));
    return area;
}

} // namespace zolvex
