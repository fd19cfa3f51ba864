#pragma once
/// The native part of the Python `Status` object: one 256-byte StatRecord. The Python type
/// `zolvex.core._siblings.StatusRecord` (base of `zolvex.core.utils.Status`) holds exactly this struct,
/// so another extension module reaches the record with `py::cast<zolvex::siblings::StatusHolder&>(obj)`
/// and copies the 256 bytes in and out whole.
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/stat_record.hpp"

namespace zolvex::siblings {

struct StatusHolder;

/// Told after every change of a Status record made through the Status object (item assignment,
/// loading bytes, copying another record): a lattice that holds the Status takes the new options, so
/// that the Status and the lattice never disagree. Called with the interpreter lock held; it may raise
/// a Python error, which reaches the caller of the change.
class StatusListener {
public:
    virtual void status_changed(const StatusHolder& status) = 0;

protected:
    ~StatusListener() = default;
};

struct StatusHolder {
    StatRecord record;
    /// The lattices holding this Status (not owned; each removes itself before it lets go of the Status).
    std::vector<StatusListener*> listeners;

    /// All bytes zero, then the traces "not computed" (10.0) as a lattice constructor leaves them.
    StatusHolder() {
        std::memset(&record, 0, sizeof record);
        record.Trx = 10.0;
        record.Try = 10.0;
    }
    StatusHolder(const StatusHolder&) = delete;
    StatusHolder& operator=(const StatusHolder&) = delete;

    void add_listener(StatusListener* l) { listeners.push_back(l); }
    void remove_listener(StatusListener* l) {
        listeners.erase(std::remove(listeners.begin(), listeners.end(), l), listeners.end());
    }
    /// Tells every listener, in the order they were added; the first error stops it.
    void notify() const {
        const std::vector<StatusListener*> now = listeners; // a listener may remove itself meanwhile
        for (StatusListener* l : now)
            if (std::find(listeners.begin(), listeners.end(), l) != listeners.end())
                l->status_changed(*this);
    }
};

} // namespace zolvex::siblings
