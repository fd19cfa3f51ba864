"""The processors this process may run on, for tests that want several workers or threads.

`set_parallel` gives at most one worker per processor of the affinity mask (and `track`, `LMA` at most
one thread each), so on a machine of one or two processors a pool of three workers cannot be had. A test
asks for `workers(n)` when fewer do the same job, and carries `needs_workers(n)` when its point needs
that many.
"""
import os

import pytest

#: Processors of the affinity mask: the cap of every worker pool and thread team.
PROCESSORS = len(os.sched_getaffinity(0))


def workers(n):
    """The pool that `set_parallel(n)` gives here: n, at most one worker per processor."""
    return min(n, PROCESSORS)


def needs_workers(n):
    """Skips a test that needs a pool of `n` workers where the processors do not give one."""
    return pytest.mark.skipif(
        PROCESSORS < n,
        reason=f"needs a pool of {n} workers: set_parallel gives one per processor, and this process "
               f"may run on {PROCESSORS}")
