#pragma once
/// Per-slice records of the multipole slices of a line, shared by the three driving-term engines.
#include <complex>
#include <cstdint>
#include <vector>

#include "base/stat_record.hpp"
#include "elements/line_item.hpp"
#include "vocabulary/row_types.hpp"

namespace zolvex {

/// Optics and strengths at the middle of one multipole slice.
struct DrivingTermSlice {
    double betax = 0, betay = 0, etax = 0;
    double sqrt_betax = 0, sqrt_betay = 0; ///< NaN for a negative beta
    double betax2 = 0, betay2 = 0;
    double phix = 0, phiy = 0; ///< 2 pi nux, 2 pi nuy (rad)
    double b2L = 0;            ///< integrated quadrupole strength of the slice
    double b3L = 0;            ///< integrated sextupole strength (k2 l / 2 per slice)
    double s = 0;              ///< coord of the slice's end row
    std::complex<double> ex[4]{}; ///< exp(i k phix), k = 1..4
    std::complex<double> ey[4]{}; ///< exp(i k phiy), k = 1..4
};

/// Which positions hold multipole items, and one record per multipole slice.
struct DrivingTermCache {
    std::uint64_t sext_slices = 0;
    std::uint64_t multipole_slices = 0;
    std::vector<std::uint64_t> multipole_positions;
    std::vector<std::uint64_t> sext_slice_index;
    std::vector<DrivingTermSlice> slices;
};

/// The argument list shared by the three engines (as `calculate`'s dispatch passes it).
using LineItems = std::vector<LineItem*>;

/// Periodic engine: first-order terms with the periodic-sum factors, second order by sextupole pairs.
void computmdrivingTerms_period(LineItems& line_items, std::vector<DrivingTermSlice>& slices,
                                const std::vector<std::uint64_t>& multipole_positions,
                                std::vector<std::uint64_t>& sext_slice_index, int multipoleslice, int nperiods,
                                GlbRow glb, const StatRecord& stat);

/// Fast periodic engine: second order built slice by slice from the running first-order sums.
void computmdrivingTerms_fast_period(LineItems& line_items, std::vector<DrivingTermSlice>& slices,
                                     const std::vector<std::uint64_t>& multipole_positions,
                                     std::vector<std::uint64_t>& sext_slice_index, int multipoleslice,
                                     int nperiods, GlbRow glb, const StatRecord& stat);

/// Non-periodic engine (transfer lines, rings computed without periodicity).
void computmdrivingTerms_nonperiod(LineItems& line_items, std::vector<DrivingTermSlice>& slices,
                                   const std::vector<std::uint64_t>& multipole_positions,
                                   std::vector<std::uint64_t>& sext_slice_index, int multipoleslice,
                                   int nperiods, GlbRow glb, const StatRecord& stat);

} // namespace zolvex
