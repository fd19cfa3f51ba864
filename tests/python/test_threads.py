"""Threads: the long native calls leave the interpreter lock to the other Python threads, and native
work on one Corvane is serialised, so a call never sees a lattice that another thread is changing, and
a call waiting for the lattice takes a signal at once; the default thread counts follow OMP_NUM_THREADS
up to the processors, not OpenMP's adjustable default, and a short call takes no more threads than its
work is worth."""
import ctypes
import json
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import corvane_rings as rings
from zolvex import Line, Sextupole, Status
from zolvex.core.corvane import Corvane


def ring(**status):
    line, stat = rings.build(**status)
    return Corvane("RING", stat, line)


def sextupole_ring(cells):
    objects = {name: rings.make_element(name) for name in set(rings.GRADIENT_CELL)}
    objects["SF"] = Sextupole("SF", l=0.2, k2=1.0, nslice=4)
    line = Line("RING", [objects[n] for n in rings.GRADIENT_CELL] * cells)
    lat = Corvane("RING", Status(computedrivingterms=False), line)
    lat["computedrivingterms"] = True
    return lat


def longest_stall(call):
    """Longest gap (s) between the beats of a Python thread that beats every millisecond while `call`
    runs in this thread, and the duration of the call."""
    beats, done = [], threading.Event()

    def beat():
        while not done.is_set():
            beats.append(time.perf_counter())
            time.sleep(0.001)

    t = threading.Thread(target=beat, daemon=True)
    t.start()
    try:
        time.sleep(0.05)
        start = time.perf_counter()
        call()
        duration = time.perf_counter() - start
    finally:
        done.set()
        t.join()
    during = [b for b in beats if start <= b <= start + duration]
    edges = [start] + during + [start + duration]
    return max(b - a for a, b in zip(edges, edges[1:])), duration


def evolution_call(workers):
    lat = ring(track_turns=15000)
    lat.parse("VAR,NAME=QF[0].k1;OPTIMIZE,EXPR:=DA;")
    lat.set_parallel(workers)
    x = np.full((4, 1), 0.4)
    obj, cv = np.zeros((4, 1)), np.zeros((4, 1))
    return lambda: lat.evolution(x, obj, cv)


CALLS = {
    # The high-order chromaticity makes calc track the closed orbit at five momenta along 12 000 positions.
    "calc": lambda: (lambda lat: (lat.__setitem__("third_order_chrom", True), lat.calc)[1])(sextupole_ring(1000)),
    "get_DA_area": lambda: ring(track_turns=50000).get_DA_area,
    "evolution_serial": lambda: evolution_call(1),
    "evolution_parallel": lambda: evolution_call(2),
    "call": lambda: (lambda lat: (lambda: lat(np.array([0.4]))))(
        (lambda lat: (lat.parse("VAR,NAME=QF[0].k1;OPTIMIZE,EXPR:=DA;"), lat)[1])(ring(track_turns=50000))),
    "compute_off_momentum_twiss": lambda: (lambda lat: lambda: lat.compute_off_momentum_twiss(
        [-0.01, 0.01], 2e-6))(ring()),
    "track": lambda: (lambda lat: lambda: lat.track(np.hstack([np.full((8, 4), 1e-4), np.zeros((8, 3))]), nturn1=200000))(ring()),
    "LMA": lambda: (lambda lat: lambda: lat.LMA([1, 5, 9], nturns=40000, npara=2))(ring()),
    # 204 001 sample points along a ring of 2 km.
    "optics": lambda: sextupole_ring(300).optics,
}


@pytest.mark.parametrize("name", list(CALLS))
def test_long_calls_leave_the_interpreter_lock_to_other_threads(name):
    call = CALLS[name]()
    stall, duration = longest_stall(call)
    assert duration > 0.2, f"{name} ran only {duration:.3f} s: too short to show a stall"
    # Holding the lock, the call would stall the other thread for its whole duration; released, the
    # other thread beats on (a loaded machine may still delay a beat a little).
    assert stall < max(0.1, duration / 4), \
        f"another thread stalled {stall:.3f} s during {duration:.3f} s of {name}"


def test_track_and_assignment_from_two_threads_see_one_lattice_each():
    lat = ring()
    beam = np.zeros((16, 7))
    beam[:, 0] = np.linspace(1e-4, 3e-3, 16)
    expected = []
    for k1 in (0.40, 0.41):
        lat["QF", "k1"] = k1
        expected.append(lat.track(beam, nturn1=200))
    results, done = [], threading.Event()

    def tracker():
        while not done.is_set():
            results.append(lat.track(beam, nturn1=200, npara=4))

    t = threading.Thread(target=tracker, daemon=True)
    t.start()
    deadline = time.perf_counter() + 1.5
    flips = 0
    try:
        while time.perf_counter() < deadline:
            lat["QF", "k1"] = (0.40, 0.41)[flips % 2]
            flips += 1
    finally:
        done.set()
        t.join()
    assert len(results) > 5 and flips > 5
    torn = [r for r in results if not any(np.array_equal(r, e) for e in expected)]
    assert not torn, f"{len(torn)} of {len(results)} tracks matched neither lattice"


def test_indexing_waits_for_a_running_call_without_deadlock():
    lat = ring(track_turns=2000)
    seen = []

    def reader():
        for _ in range(20):
            seen.append(lat["DA"])
            time.sleep(0.005)

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    area = lat.get_DA_area()
    t.join(timeout=30)
    assert not t.is_alive() and len(seen) == 20
    assert area.shape == (2, lat["STAT"]["track_lines"])


def test_status_assignments_through_two_lattices_of_one_status_do_not_deadlock():
    # While a track holds the first lattice, one thread assigns through the second and one through the
    # first. An assignment that kept its own lattice locked while the Status waited for the other
    # would hold one lock each and wait for the other's for ever.
    stat = Status()
    first = Corvane("FIRST", stat, rings.build()[0])
    second = Corvane("SECOND", stat, rings.build()[0])
    beam = np.hstack([np.full((8, 4), 1e-4), np.zeros((8, 3))])
    errors = []

    def run(call):
        try:
            call()
        except Exception as e:   # reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(call,), daemon=True) for call in (
        lambda: first.track(beam, nturn1=200000, npara=1),
        lambda: second.__setitem__("energy", 6e9),
        lambda: first.__setitem__("dp", 1e-3))]
    threads[0].start()
    time.sleep(0.1)
    for t in threads[1:]:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads), "the assignments deadlocked"
    assert not errors, errors
    for lat in (first, second):
        assert (lat["STAT"]["energy"], lat["STAT"]["dp"]) == (6e9, 1e-3)


class Stop(Exception):
    """Raised by the test's signal handler."""


@pytest.fixture
def stop_on_sigusr1():
    """SIGUSR1 raises Stop in the main thread (where Python runs its signal handlers)."""
    def handler(signum, frame):
        raise Stop()

    old = signal.signal(signal.SIGUSR1, handler)
    yield
    signal.signal(signal.SIGUSR1, old)


#: Calls that wait for a lattice another thread is tracking, each a door that takes the lattice's lock.
WAITING_CALLS = {
    "pair assignment": lambda lat: lat.__setitem__(("QF", "k1"), 0.41),
    "status assignment": lambda lat: lat.__setitem__("energy", 6e9),
    "change through the Status": lambda lat: lat.stat.__setitem__("energy", 6e9),
    "loaded Status bytes": lambda lat: lat.stat.load_bytes(Status(energy=6e9).to_bytes()),
    "indexing": lambda lat: lat["QF", "k1"],
    "calc": lambda lat: lat.calc(),
    "set_parallel": lambda lat: lat.set_parallel(1),
    "export": lambda lat: lat.export(os.devnull),
}


@pytest.mark.parametrize("name", list(WAITING_CALLS))
def test_a_wait_for_a_busy_lattice_ends_with_the_signal_handlers_exception(name, stop_on_sigusr1):
    # Two lattices of one Status; the second is tracked on another thread for about 1.5 s. The first,
    # free, is the one a Status change holds first: it must not take a change that the second never
    # gets.
    stat = Status()
    other = Corvane("OTHER", stat, rings.build()[0])
    lat = Corvane("RING", stat, rings.build()[0])
    beam = np.hstack([np.full((8, 4), 1e-4), np.zeros((8, 3))])
    start = time.perf_counter()
    lat.track(beam, nturn1=2000, npara=1)
    turns = int(2000 * 1.5 / (time.perf_counter() - start))

    def state():
        lattices = [(x["QF", "k1"][1].tolist(), x["STAT"], x["energy"], x.nkernel) for x in (lat, other)]
        return lattices + [stat.to_bytes()]

    before = state()
    tracking = threading.Thread(target=lambda: lat.track(beam, nturn1=turns, npara=1))
    sent = []

    def send():
        sent.append(time.perf_counter())
        signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)

    tracking.start()
    time.sleep(0.2)   # the track holds the lattice
    timer = threading.Timer(0.3, send)
    timer.start()
    try:
        with pytest.raises(Stop):
            WAITING_CALLS[name](lat)
        stopped = time.perf_counter()
        still_tracking = tracking.is_alive()
    finally:
        timer.cancel()
        tracking.join()
    assert stopped - sent[0] < 0.1, f"{name} took the signal {stopped - sent[0]:.3f} s late"
    assert still_tracking, "the track ended before the signal: the call did not wait"
    assert state() == before, f"{name} changed the lattices or their Status"


def openmp_runtime():
    """The OpenMP runtime the native core runs on, as a ctypes library (None when it is not libgomp or
    the process's mappings cannot be read)."""
    try:
        with open("/proc/self/maps") as maps:
            paths = {line.split()[-1] for line in maps if "libgomp" in line.rsplit("/", 1)[-1]}
    except OSError:
        return None
    return ctypes.CDLL(paths.pop()) if len(paths) == 1 else None


def test_thread_counts_ignore_an_openmp_default_that_another_library_lowered(monkeypatch):
    # Without OMP_NUM_THREADS (a Dask cluster started in this process sets it to 1) the default is
    # every processor.
    monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    lat = ring()
    beam = np.zeros((16, 7))
    beam[:, 0] = np.linspace(1e-4, 3e-2, 16)
    expected = lat.track(beam, nturn1=50, npara=1)
    gomp = openmp_runtime()
    if gomp is None:
        pytest.skip("the OpenMP runtime of the native core is not a single libgomp of this process")
    before = gomp.omp_get_max_threads()
    gomp.omp_set_num_threads(1)  # as a library loaded after zolvex may do
    try:
        assert gomp.omp_get_max_threads() == 1
        # The pool takes every processor the process may run on, not OpenMP's default of now 1.
        lat.set_parallel(-1)
        assert lat.nkernel == len(os.sched_getaffinity(0))
        np.testing.assert_array_equal(lat.track(beam, nturn1=50), expected)
        np.testing.assert_array_equal(lat.track(beam, nturn1=50, npara=4), expected)
    finally:
        gomp.omp_set_num_threads(before)


#: Run in a child interpreter: the processors it may run on (after limiting them to `cpus` when given,
#: before the OpenMP runtime loads), then the pool of set_parallel(), the team of a short
#: track(npara=None) of three particles over one turn (work for one thread) and that of a long one
#: (64 particles a processor over 300 turns of the 67 positions, 2**20 particle-element passes a
#: thread many times over), seen as the threads the runtime adds to the process.
DEFAULT_COUNT_CHILD = """
import json, os, sys
cpus = json.loads(sys.argv[1])
if cpus:
    os.sched_setaffinity(0, cpus)
import numpy as np
sys.path.insert(0, sys.argv[2])
import corvane_rings as rings
from zolvex.core.corvane import Corvane
line, stat = rings.build()
lat = Corvane("RING", stat, line)
procs = len(os.sched_getaffinity(0))
def team(call):
    before = len(os.listdir("/proc/self/task"))
    call()
    return len(os.listdir("/proc/self/task")) - before + 1
short = team(lambda: lat.track(np.zeros((3, 7)), nturn1=1))
long = team(lambda: lat.track(np.zeros((64 * procs, 7)), nturn1=300))
lat.set_parallel()
print(json.dumps([procs, lat.nkernel, short, long]))
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/task") or not hasattr(os, "sched_setaffinity"),
                    reason="needs Linux thread and affinity information")
@pytest.mark.parametrize("omp_num_threads, cpus, expected", [
    (None, None, lambda procs: procs),   # every processor the process may run on
    ("1", None, lambda procs: 1),        # several processes started with one thread each share the machine
    ("2", None, lambda procs: min(2, procs)),
    ("3,2", None, lambda procs: min(3, procs)),           # nested levels: the outermost counts
    ("100000", None, lambda procs: procs),                # capped by the processors
    ("0", None, lambda procs: procs),                     # not a count: ignored, as OpenMP ignores it
    ("100000", 2, lambda procs: 2),                       # capped by the processors of the affinity mask
])
def test_default_thread_count_follows_omp_num_threads(omp_num_threads, cpus, expected):
    available = sorted(os.sched_getaffinity(0))
    if cpus is not None and len(available) <= cpus:
        pytest.skip(f"needs more than {cpus} processors")
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    if omp_num_threads is not None:
        env["OMP_NUM_THREADS"] = omp_num_threads
    mask = available[:cpus] if cpus is not None else []
    result = subprocess.run([sys.executable, "-c", DEFAULT_COUNT_CHILD, json.dumps(mask),
                             os.path.dirname(os.path.abspath(rings.__file__))],
                            env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    procs, nkernel, short, team = json.loads(result.stdout.strip().splitlines()[-1])
    assert procs == (cpus or len(available))
    assert nkernel == expected(procs), f"OMP_NUM_THREADS={omp_num_threads}: set_parallel() gave {nkernel}"
    assert short == 1, f"OMP_NUM_THREADS={omp_num_threads}: a one-turn track of 3 particles ran {short} threads"
    assert team == expected(procs), f"OMP_NUM_THREADS={omp_num_threads}: track(npara=None) ran {team} threads"
