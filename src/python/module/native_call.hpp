#pragma once
/// How the methods of Corvane run native work: one call at a time per object, the interpreter lock
/// released around the long loops, and Ctrl-C able to stop them.
///
/// - `ObjectLock` serialises every method of one Corvane (and the indexing and assignment), so each
///   call sees one consistent lattice even when several Python threads use the object. It is taken
///   with the interpreter lock released while it waits, so a thread that holds it and waits for the
///   interpreter lock cannot deadlock with one that holds the interpreter lock and waits for it. The
///   wait can last as long as another thread's call (a tracking of minutes): every `POLL_INTERVAL` the
///   waiting thread runs the pending signal handlers, and one that raises (Ctrl-C) ends the wait with
///   its exception before anything of the object was touched. It is recursive: a method may call
///   another method of the same object.
/// - `run_native` runs a native computation with the interpreter lock released and a stop scope open
///   (base/interrupt.hpp). While it runs, the calling thread alone polls Python for pending signals
///   about every 50 ms (taking the interpreter lock briefly); the other threads of its parallel loops
///   only read the stop flag. Interrupted, it restores the lattice's whole-line results and status
///   record as they were before the call, marks the on-momentum optics for propagation when asked to,
///   and raises the exception of the signal handler (KeyboardInterrupt for Ctrl-C) at once.
/// - The propagation takes as long as an optics pass (most of a second on a line of a million
///   elements), so it waits for the next use of the object: `ObjectLock`, which every method, the
///   indexing and the assignment take first, propagates the marked workers again (stoppable too).
#include <pybind11/pybind11.h>

#include <cstring>
#include <utility>

#include "base/interrupt.hpp"
#include "corvane_object.hpp"

namespace zolvex::python {

inline void refresh_outdated_optics(Corvane& c);

/// Takes `mutex`, waiting with the interpreter lock released and running the pending signal handlers
/// between waits of `POLL_INTERVAL`; a handler's exception ends the wait without the lock. Signal
/// handlers run on the main thread only; a wait on another thread ends when the lock is free.
inline void lock_interruptibly(std::recursive_timed_mutex& mutex) {
    if (mutex.try_lock())
        return;
    for (;;) {
        bool locked;
        {
            py::gil_scoped_release unlocked;
            locked = mutex.try_lock_for(interrupt::POLL_INTERVAL);
        }
        if (locked)
            return;
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
    }
}

class ObjectLock {
public:
    explicit ObjectLock(Corvane& c) : mutex_(c.native_mutex) {
        lock_interruptibly(mutex_);
        try {
            refresh_outdated_optics(c);
        } catch (...) {
            mutex_.unlock();
            throw;
        }
    }
    ~ObjectLock() { mutex_.unlock(); }
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

private:
    std::recursive_timed_mutex& mutex_;
};

/// What an interrupted computation gives back to the lattice.
enum class AfterStop {
    Results,         ///< whole-line results and status record as before the call
    ResultsAndOptics ///< the same, and the on-momentum optics propagated again
};

/// Runs `work()` on `lat` without the interpreter lock, stoppable (see above). Call with the
/// interpreter lock held and the object locked.
template <class Work> decltype(auto) run_native(CppCorvane& lat, AfterStop after, Work&& work) {
    double glb[GLB_COUNT];
    std::memcpy(glb, lat.glb, sizeof glb);
    const StatRecord stat = lat.stat;
    try {
        py::gil_scoped_release unlocked;
        interrupt::Scope scope;
        return std::forward<Work>(work)();
    } catch (const Interrupted&) {
        std::memcpy(lat.glb, glb, sizeof glb);
        lat.stat = stat;
        if (after == AfterStop::ResultsAndOptics)
            lat.optics_outdated = true;
        throw;
    }
}

/// Propagates the on-momentum optics of every worker that an interrupted computation left marked.
/// Interrupted in turn, the mark stays for the next use (any other failure is reported once).
inline void refresh_outdated_optics(Corvane& c) {
    for (auto& worker : c.pool) {
        CppCorvane& lat = *worker;
        if (lat.optics_outdated)
            run_native(lat, AfterStop::ResultsAndOptics, [&] {
                lat.optics_outdated = false;
                lat.twiss();
            });
    }
}

/// Installs the poll hook of the native core (called once at start-up).
void install_interrupt_hook();

/// Sets the Python error of an interrupted computation: the exception that the signal handler raised
/// when the poll saw the signal (KeyboardInterrupt when none was kept).
void restore_interrupt_error();

} // namespace zolvex::python
