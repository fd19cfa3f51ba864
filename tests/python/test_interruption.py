"""Ctrl-C stops long native calls: a child interpreter starts a call that would run for many seconds,
the test sends it SIGINT, and the call must end with KeyboardInterrupt within a second (0.2 s for the
construction and calculation of a million elements, 0.1 s for the optics sampling), leaving the
lattice usable with its previous results: the optics along the line read as before the call, and a
following calc() gives the same ring. A change of a shared Status that is interrupted reaches none of its
lattices."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))

CHILD = r'''
import signal, sys, time
# A child started by a shell in the background inherits SIGINT ignored, and Python then installs no
# KeyboardInterrupt handler: install it, so that the test's signal reaches the call.
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, {tests!r})
import numpy as np
import corvane_rings as rings
from zolvex import Line, Sextupole, Status
from zolvex.core.corvane import Corvane

def ring(**status):
    line, stat = rings.build(**status)
    return Corvane("RING", stat, line)

def long_ring():
    # 72 000 positions with the high-order chromaticity: calc tracks the closed orbit and the optics at
    # five momenta along the line, for seconds.
    objects = {{name: rings.make_element(name) for name in set(rings.GRADIENT_CELL)}}
    objects["SF"] = Sextupole("SF", l=0.2, k2=1.0, nslice=4)
    line = Line("RING", [objects[n] for n in rings.GRADIENT_CELL] * 6000)
    lat = Corvane("RING", Status(computedrivingterms=False), line)
    lat["third_order_chrom"] = True
    return lat

def million_line():
    objects = {{name: rings.make_element(name) for name in set(rings.GRADIENT_CELL)}}
    objects["SF"] = Sextupole("SF", l=0.2, k2=1.0, nslice=4)
    return Line("RING", [objects[n] for n in rings.GRADIENT_CELL] * 83334)

OPTICS = ["betax", "alphax", "betay", "etax", "nux", "nuy", "CODx", "R11", "R12", "s"]

{setup}
before = (lat["Qx"], lat["Qy"], lat["emitx"], lat["DA"])
optics_before = lat[:, OPTICS][1]
print("ready", flush=True)
start = time.perf_counter()
try:
{call}
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    optics_after = lat[:, OPTICS][1]
    print("optics same" if np.array_equal(optics_after, optics_before, equal_nan=True) else "optics changed",
          flush=True)
    lat.calc()
    after = (lat["Qx"], lat["Qy"], lat["emitx"], lat["DA"])
    print("same" if after == before else f"changed {{before}} {{after}}", flush=True)
'''

CALLS = {
    "track": ("lat = ring()", "lat.track(np.zeros((64, 7)) + [1e-4, 0, 1e-4, 0, 0, 0, 0], nturn1=1000000)"),
    "get_DA_area": ("lat = ring(track_turns=1000000, npara=4)", "lat.get_DA_area()"),
    "LMA": ("lat = ring()", "lat.LMA(list(range(1, 60)), nturns=1000000, npara=4)"),
    "compute_off_momentum_twiss": ("lat = ring()", "lat.compute_off_momentum_twiss([-0.01, 0.01], 2e-7)"),
    "evolution_serial": (
        "lat = ring(track_turns=1000000)\n"
        "lat.parse('VAR,NAME=QF[0].k1;OPTIMIZE,EXPR:=DA;')\n"
        "x = np.full((50, 1), 0.4); obj = np.zeros((50, 1)); cv = np.zeros((50, 1))",
        "lat.evolution(x, obj, cv)"),
    "evolution_parallel": (
        "lat = ring(track_turns=1000000)\n"
        "lat.parse('VAR,NAME=QF[0].k1;OPTIMIZE,EXPR:=DA;')\n"
        "lat.set_parallel(4)\n"
        "x = np.full((50, 1), 0.4); obj = np.zeros((50, 1)); cv = np.zeros((50, 1))",
        "lat.evolution(x, obj, cv)"),
    "calc_long_line": ("lat = long_ring()", "lat.calc()"),
    # Construction and calculation of a million elements (4 s and 1.6 s), stopped at different stages;
    # the loops make the call outlast the signal on any machine.
    **{f"construction_1e6_at_{delay}s": ("lat = ring(); big = million_line()",
                                         "for _ in range(20): Corvane('RING', Status(), big)")
       for delay in (1.5, 2.5, 3.5)},
    **{f"calc_1e6_at_{delay}s": ("lat = Corvane('RING', Status(), million_line())", "for _ in range(20): lat.calc()")
       for delay in (0.5, 1.2)},
    # Ten million samples of one column along 2 km.
    "optics_2km": ("lat = ring(cell=rings.GRADIENT_CELL, cells=300)", "lat.optics(0, None, 2.1e-4, 'betax')"),
}

#: The longest wait for the end of the call after the signal (s).
LATENCY = {name: 0.2 for name in CALLS if "1e6" in name} | {"optics_2km": 0.1}


@pytest.mark.parametrize("name", list(CALLS))
def test_sigint_stops_the_call_and_leaves_the_lattice_usable(name):
    setup, call = CALLS[name]
    code = CHILD.format(tests=TESTS, setup=setup, call=textwrap.indent(call, "    "))
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    # A child that does not stop is killed, so that the test fails instead of waiting for it.
    watchdog = threading.Timer(120.0, child.kill)
    watchdog.start()
    try:
        lines = []
        for line in child.stdout:
            if line.startswith("ready"):
                break
        else:
            pytest.fail(f"child ended before the call: {child.stderr.read()}")
        time.sleep(float(name.rpartition("_at_")[2][:-1]) if "_at_" in name else 0.5)  # well inside the call
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        # Diagnostic lines of the calculation may come first.
        first = ""
        while first not in ("interrupted", "finished"):
            first = child.stdout.readline().strip()
            if not first and child.poll() is not None:
                break
        stopped_after = time.perf_counter() - sent
        lines = [first] + [line.strip() for line in child.stdout]
        child.wait(timeout=60)
    finally:
        watchdog.cancel()
        if child.poll() is None:
            child.kill()
            child.wait()
    assert first == "interrupted", (lines, child.stderr.read())
    assert stopped_after < LATENCY.get(name, 1.0), f"stopped {stopped_after:.3f} s after the signal"
    assert "optics same" in lines and lines[-1] == "same", lines
    assert child.returncode == 0


#: A million-element lattice and a small ring share a Status. An interrupted calc() leaves the optics of
#: the big one to be propagated again at its next use: each change of the Status (on the Status, through
#: the small lattice, by loaded bytes) is interrupted during that propagation, and then made again.
STATUS_CHANGE_CHILD = r'''
import json, os, signal, sys, threading
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, {tests!r})
import corvane_rings as rings
from zolvex import Line, Sextupole, Status
from zolvex.core.corvane import Corvane

def interrupt_after(delay):
    threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT)).start()

objects = {{name: rings.make_element(name) for name in set(rings.GRADIENT_CELL)}}
objects["SF"] = Sextupole("SF", l=0.2, k2=1.0, nslice=4)
stat = Status(energy=3e9)
big = Corvane("BIG", stat, Line("RING", [objects[n] for n in rings.GRADIENT_CELL] * 83334))
small = Corvane("SMALL", stat, rings.build()[0])
CHANGES = {{
    "status": lambda: stat.__setitem__("energy", 6e9),
    "lattice": lambda: small.__setitem__("energy", 6e9),
    "load_bytes": lambda: stat.load_bytes(Status(energy=6e9).to_bytes()),
}}

def energies():
    return [stat["energy"]] + [x for lat in (big, small) for x in (lat["STAT"]["energy"], lat["energy"])]

for name, change in CHANGES.items():
    interrupt_after(0.3)
    try:
        big.calc()
    except KeyboardInterrupt:
        pass
    interrupt_after(0.1)   # the propagation of the big lattice's optics takes most of a second
    try:
        change()
        outcome = "finished"
    except BaseException as e:
        outcome = type(e).__name__
    stopped = energies()
    change()
    print(json.dumps([name, outcome, stopped, energies()]), flush=True)
    stat["energy"] = 3e9
'''


@pytest.fixture(scope="module")
def interrupted_status_changes():
    """Per change: its outcome when interrupted, the energies after it and after the change made again."""
    child = subprocess.run([sys.executable, "-c", STATUS_CHANGE_CHILD.format(tests=TESTS)], capture_output=True,
                           text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    rows = [json.loads(line) for line in child.stdout.splitlines() if line.startswith("[")]
    return {name: rest for name, *rest in rows}


@pytest.mark.parametrize("change", ["status", "lattice", "load_bytes"])
def test_an_interrupted_status_change_reaches_no_lattice(interrupted_status_changes, change):
    # Energies: the Status's, then the record's and the results' of the big and of the small lattice.
    outcome, stopped, again = interrupted_status_changes[change]
    assert outcome == "KeyboardInterrupt", (outcome, stopped)
    assert stopped == [3e9] * 5, f"an interrupted change split the Status: {stopped}"
    assert again == [6e9] * 5, f"the change did not reach every lattice: {again}"
