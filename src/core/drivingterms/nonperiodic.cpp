#include <stdexcept>

#include "drivingterms/cache.hpp"

namespace zolvex {

// The non-periodic engine is not built yet: refuse rather than silently leave the results unset.
void computmdrivingTerms_nonperiod(LineItems&, std::vector<DrivingTermSlice>&, const std::vector<std::uint64_t>&,
                                   std::vector<std::uint64_t>&, int, int, double*, const StatRecord&) {
    throw std::runtime_error(
        "the non-periodic driving-term engine (computedrivingterms on a line without period) is not available yet");
}

} // namespace zolvex
