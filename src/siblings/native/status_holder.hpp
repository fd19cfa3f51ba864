#pragma once
/// The native part of the Python `Status` object: one 256-byte StatRecord. The Python type
/// `zolvex.core._siblings.StatusRecord` (base of `zolvex.core.utils.Status`) holds exactly this struct,
/// so another extension module reaches the record with `py::cast<zolvex::siblings::StatusHolder&>(obj)`
/// and copies the 256 bytes in and out whole.
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "base/stat_record.hpp"

namespace zolvex::siblings {

/// A lattice that holds a Status object and takes every change of its record (item assignment, loading
/// bytes, copying another record), so that the Status and its lattices never disagree. A change reaches
/// every listener or none: each is first made ready (`hold`), which may wait for the lattice and fail,
/// and only once all of them are ready does the record change and every listener take it (`take`).
/// Both are called with the interpreter lock held.
class StatusListener {
public:
    /// Makes the lattice ready to take a change (waits for it to be free, brings it up to date) and
    /// runs `then` while it stays ready. A failure (a Python error, also an interrupted wait) leaves
    /// the lattice as it was and propagates to the caller of the change.
    virtual void hold(const std::function<void()>& then) = 0;
    /// Takes the options of the changed record; runs inside `hold` and cannot fail.
    virtual void take(const StatRecord& record) noexcept = 0;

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

    /// Replaces the record by `next_record(record)` and passes it to every listener, all or none.
    /// `next_record` makes the new record from the current one and refuses a bad one by throwing; it
    /// runs once before any listener is waited for (a refused value raises at once), and again when
    /// every listener is ready, so that a change another thread made meanwhile is kept and the
    /// combination is checked. A failure anywhere leaves the record and every lattice as they were.
    void change(const std::function<StatRecord(const StatRecord&)>& next_record) {
        next_record(record);
        std::vector<StatusListener*> ready;
        hold_remaining(ready, next_record);
    }

private:
    /// Holds the first listener not yet ready and goes on inside it; with every listener ready, changes
    /// the record. The list is looked at afresh each time: a lattice built while another was waited
    /// for has registered meanwhile, and it takes the change too.
    void hold_remaining(std::vector<StatusListener*>& ready,
                        const std::function<StatRecord(const StatRecord&)>& next_record) {
        for (StatusListener* l : listeners)
            if (std::find(ready.begin(), ready.end(), l) == ready.end()) {
                ready.push_back(l);
                l->hold([&] { hold_remaining(ready, next_record); });
                return;
            }
        const StatRecord next = next_record(record);
        record = next;
        for (StatusListener* l : listeners)
            l->take(record);
    }
};

} // namespace zolvex::siblings
