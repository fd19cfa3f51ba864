#include "vocabulary/field_names.hpp"

namespace zolvex {

// Constant data, complete before any code of the library runs; nothing ever changes a row.

#define ZOLVEX_FIELD_ROW(id, name) {id, name},

const FieldTable KWD_NAMES{ZOLVEX_KWD_FIELDS(ZOLVEX_FIELD_ROW)};
const FieldTable TWS_NAMES{ZOLVEX_TWS_FIELDS(ZOLVEX_FIELD_ROW)};
const FieldTable LOC_NAMES{ZOLVEX_LOC_FIELDS(ZOLVEX_FIELD_ROW)};
const FieldTable GLB_NAMES{ZOLVEX_GLB_FIELDS(ZOLVEX_FIELD_ROW)};

#undef ZOLVEX_FIELD_ROW

} // namespace zolvex
