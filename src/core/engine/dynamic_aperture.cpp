// On-momentum dynamic aperture at the ring start: a polar scan in normalised transverse coordinates
// (amplitudes in beam sizes), one descending amplitude search per direction of the upper half plane,
// the directions shared out over the threads of one OpenMP region.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "engine/aperture_scan.hpp"
#include "engine/corvane.hpp"
#include "engine/matrix.hpp"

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
    unsigned end;   ///< last position of the line
    unsigned turns; ///< turns a trial particle must survive
    bool printout;
};

/// Descent along direction i: from amplitude G down in steps until five amplitudes in a row survive.
/// `radius` ends one step below the lowest lost amplitude (G when the first five survive); the caller
/// provides `row` (9 doubles) and `survivors` (0 on entry), both owned by this direction alone.
void compute_DA_parallel_loop(const CppCorvane& lattice, const DAScan& scan, std::size_t i, double* row,
                              double& radius, unsigned& survivors) {
    const double theta = static_cast<double>(i) * std::numbers::pi / static_cast<double>(scan.n - 1);
    const double c = std::cos(theta), s = std::sin(theta);
    double a = scan.g;
    radius = scan.g;
    while (a >= 0.0 && survivors < aperture::SURVIVORS_TO_STOP) {
        std::fill_n(row, 9, 0.0);
        row[DP] = scan.dp0;
        // The trial particle sits on the closed orbit horizontally; vertically only the small offset.
        row[X] = a * c * scan.sigma_x + scan.x_co;
        row[Y] = a * s * scan.sigma_y + aperture::Y_OFFSET;
        lattice.track_particle_turns(row, 0, scan.end, 1, scan.turns);
        a -= scan.step;
        if (row[LOSS] != 0.0) { // lost (NaN included): start counting again below this amplitude
            survivors = 0;
            radius = a;
        } else {
            ++survivors;
            if (scan.printout) {
                std::ostringstream line;
                line << i << ": " << a << "," << radius << '\n';
                std::cout << line.str(); // one write per line: lines of several threads do not mix
            }
        }
    }
}

} // namespace

double CppCorvane::compute_DA(double* boundary) {
    const int threads = aperture::scan_threads(stat.npara);
    aperture::check_track_turns(stat.track_turns);
    // The directions are spaced by pi / (n - 1), so at least the two of the x axis are needed.
    if (stat.track_lines < 2)
        throw std::invalid_argument("track_lines should be no less than 2 for the dynamic aperture scan!");
    aperture::check_track_lines_storage(stat.track_lines);

    const std::size_t n = stat.track_lines;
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
    scan.end = static_cast<unsigned>(length);
    scan.turns = static_cast<unsigned>(stat.track_turns);
    scan.printout = stat.printout;

    // Work storage of the call: one particle row, radius and survivor counter per direction.
    matrix rows(static_cast<int>(n), 9, 0.0);
    std::vector<double> radii(n, 0.0);
    std::vector<unsigned> survivors(n, 0u);

    aperture::run_search_lines(threads, n, [&](std::size_t i) {
        compute_DA_parallel_loop(*this, scan, i, rows[static_cast<int>(i)], radii[i], survivors[i]);
    });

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
    glb[DA] = r_min * r_min;
    glb[DA_SIGMA] = aperture::population_spread(sum, sum_sq, static_cast<double>(n));
    return area;
}

} // namespace zolvex
