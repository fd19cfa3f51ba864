#pragma once
/// The native part of the Python `Status` object: one 256-byte StatRecord. The Python type
/// `zolvex.core._siblings.StatusRecord` (base of `zolvex.core.utils.Status`) holds exactly this struct,
/// so another extension module reaches the record with `py::cast<zolvex::siblings::StatusHolder&>(obj)`
/// and copies the 256 bytes in and out whole.
#include <cstring>

#include "engine/stat_record.hpp"

namespace zolvex::siblings {

struct StatusHolder {
    StatRecord record;

    /// All bytes zero, then the traces "not computed" (10.0) as a lattice constructor leaves them.
    StatusHolder() {
        std::memset(&record, 0, sizeof record);
        record.Trx = 10.0;
        record.Try = 10.0;
    }
};

} // namespace zolvex::siblings
