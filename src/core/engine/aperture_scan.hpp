#pragma once
/// Internal pieces shared by the two aperture scans of CppCorvane (dynamic aperture and off-momentum
/// aperture): the request checks, the beam sizes, the search radius and steps, the thread count and
/// the course of their parallel region, the momentum table and the combination of the off-momentum
/// radii. Not part of the public interface; exposed in a header so that the native tests can check them
/// directly.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iostream>
#include <numbers>
#include <stdexcept>
#include <vector>

#include <omp.h>

#include "engine/parallel_loop.hpp"

namespace zolvex::aperture {

/// Number of surviving amplitudes in a row that ends the descent of one search line.
inline constexpr unsigned SURVIVORS_TO_STOP = 5;
/// Vertical offset (m) of every trial particle, so that it is never exactly on the midplane.
inline constexpr double Y_OFFSET = 1e-8;
/// A cap of the off-momentum combination closes once a radius falls below this (in sigma).
inline constexpr double CLOSED_RADIUS = 1e-6;

/// Refuses a turn count that is below 2 or does not fit the tracking's unsigned turn numbers.
inline void check_track_turns(std::uint64_t track_turns) {
    if (track_turns < 2)
        throw std::invalid_argument("track_turns should be no less than 2!");
    if (track_turns > UINT_MAX)
        throw std::invalid_argument("track_turns should be no more than 4294967295!");
}

/// Refuses a line count beyond the rows of the work storage (one particle row per search line).
inline void check_track_lines_storage(std::uint64_t track_lines) {
    if (track_lines > INT_MAX)
        throw std::invalid_argument("track_lines is too large for the work storage!");
}

/// Beam sizes (m) at the start from the horizontal emittance shared between the planes by the coupling
/// ratio kappa: sigma_x = sqrt(emitx) sqrt(beta_x / (1 + kappa)), sigma_y = sqrt(emitx) sqrt(kappa
/// beta_y / (1 + kappa)).
struct BeamSizes {
    double x, y;
};
inline BeamSizes beam_sizes(double emitx, double kappa, double beta_x0, double beta_y0) {
    return {std::sqrt(emitx) * std::sqrt(beta_x0 / (1.0 + kappa)),
            std::sqrt(emitx) * std::sqrt(kappa * beta_y0 / (1.0 + kappa))};
}

/// Runs `line(i)` for the search lines i = 0 ... n - 1 shared out statically over a team of `threads`
/// (the first failure in line order is rethrown after the region; a stop request ends the scan with
/// `Interrupted`).
template <class Line> void run_search_lines(int threads, std::size_t n, const Line& line) {
    parallel_for(threads, static_cast<long>(n), [&](long k) { line(static_cast<std::size_t>(k)); });
}

/// Largest trial amplitude G in beam sizes: `max_da_range` clamped to [10, 500].
inline double search_radius_limit(std::uint32_t max_da_range) {
    return static_cast<double>(std::clamp<std::uint32_t>(max_da_range, 10u, 500u));
}

/// Amplitude step of the dynamic-aperture descent: G / 50.
inline double dynamic_aperture_step(double g) {
    return g / 50.0;
}

/// Amplitude step of the off-momentum descent: G / 50, never below 1 sigma.
inline double off_momentum_step(double g) {
    return std::max(1.0, g / 50.0);
}

/// Team size of an aperture scan's parallel region for the status field `npara`: npara, 1 for 0. A
/// request above twice the processor count prints the warning line (whatever the print flag says) and
/// runs on 2 * processors - 1 threads.
inline int scan_threads(std::uint64_t npara) {
    const std::uint64_t procs = static_cast<std::uint64_t>(std::max(1, omp_get_num_procs()));
    if (npara > 2 * procs) {
        std::cout << "Warning: Parallel number is too big, npara=" << npara << std::endl;
        return static_cast<int>(2 * procs - 1);
    }
    return npara == 0 ? 1 : static_cast<int>(npara);
}

/// Population standard deviation from the sums of n values and of their squares. Rounding can make
/// mean(r^2) - mean(r)^2 slightly negative when the values are (nearly) equal; the variance is then 0,
/// not a NaN.
inline double population_spread(double sum, double sum_sq, double n) {
    const double mean = sum / n;
    const double variance = sum_sq / n - mean * mean;
    return variance > 0.0 ? std::sqrt(variance) : 0.0;
}

/// Momentum deviations of the off-momentum scan, 2c + 1 values into `dp`: dp[0] = 0, then for
/// j = 1 ... c the pair dp[2j-1] = -sin(j pi / 2c) rf_dp, dp[2j] = +sin(j pi / 2c) rf_dp. The sine
/// spacing is denser near the edges of the RF acceptance, which the last pair reaches.
inline void off_momentum_table(std::size_t c, double rf_dp, double* dp) {
    dp[0] = 0.0;
    for (std::size_t j = 1; j <= c; ++j) {
        const double s = std::sin(static_cast<double>(j) * std::numbers::pi / static_cast<double>(2 * c));
        dp[2 * j - 1] = -s * rf_dp;
        dp[2 * j] = s * rf_dp;
    }
}

/// Sum of the off-momentum radii r[0 ... 2c] (layout of off_momentum_table) with the one-sided caps:
/// once a radius on one side falls below CLOSED_RADIUS, every larger deviation on that side counts at
/// most 0. Returns the sum; `asymmetry_sum` receives the sum over j of (positive - negative)^2.
inline double combine_off_momentum_radii(const double* r, std::size_t c, double* asymmetry_sum) {
    double positive_cap = 1e10, negative_cap = 1e10;
    double sum = r[0], asym = 0.0;
    for (std::size_t j = 1; j <= c; ++j) {
        const double neg = std::min(r[2 * j - 1], negative_cap);
        const double pos = std::min(r[2 * j], positive_cap);
        if (neg < CLOSED_RADIUS)
            negative_cap = 0.0;
        if (pos < CLOSED_RADIUS)
            positive_cap = 0.0;
        sum += neg + pos;
        asym += (pos - neg) * (pos - neg);
    }
    if (asymmetry_sum)
        *asymmetry_sum = asym;
    return sum;
}

} // namespace zolvex::aperture
