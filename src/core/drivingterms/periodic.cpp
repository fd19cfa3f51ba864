#include <stdexcept>

#include "drivingterms/cache.hpp"

namespace zolvex {

void computmdrivingTerms_period(LineItems&, std::vector<DrivingTermSlice>&, const std::vector<std::uint64_t>&,
                                std::vector<std::uint64_t>&, int, int, double*, const StatRecord&) {
    throw std::logic_error("not built yet");
}

} // namespace zolvex
