#pragma once
/// The rows of the field tables as named array types: an optics row (TWS), the location block of a
/// placed element (LOC) and the whole-line results (GLB). A parameter written `const TwsRow in` is the
/// same as `const double in[TWS_COUNT]`: it decays to a pointer to the first column.
#include "vocabulary/field_names.hpp"

namespace zolvex {

using TwsRow = double[TWS_COUNT];
using LocRow = double[LOC_COUNT];
using GlbRow = double[GLB_COUNT];

} // namespace zolvex
