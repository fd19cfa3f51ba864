#include <stdexcept>

#include "drivingterms/cache.hpp"

namespace zolvex {

// The fast periodic engine is not built yet: refuse rather than silently leave the results unset.
void computmdrivingTerms_fast_period(LineItems&, std::vector<DrivingTermSlice>&,
                                     const std::vector<std::uint64_t>&, std::vector<std::uint64_t>&, int, int,
                                     double*, const StatRecord&) {
    throw std::runtime_error("the fast periodic driving-term engine (fast_2nd_order_RDTs) is not available yet");
}

} // namespace zolvex
