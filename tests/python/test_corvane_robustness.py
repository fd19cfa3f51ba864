"""No input from Python crashes the interpreter: wrong types, shapes, out-of-range positions and odd
strings thrown at the constructor, the subscript and the methods end in Python exceptions only. The
table runs in a separate interpreter, so that a crash shows as a failed test, not a dead runner."""
import subprocess
import sys
import textwrap

import pytest

PROBE = r'''
import itertools, sys
sys.path.insert(0, {tests!r})
import numpy as np
import corvane_rings as rings
from zolvex import Drift, Line, Marker, Quadrupole, Status
from zolvex.core.corvane import Corvane

line, stat = rings.build()
lat = Corvane("RING", stat, line)
odd = [None, 0, -1, 1, 65, 66, 67, -66, -67, 2 ** 31, -2 ** 31 - 1, 2 ** 63, 2 ** 100, -2 ** 100, True, 1.5,
       float("nan"), float("inf"), "", " ", "\x00", "\ud800", "é", "QF", "Q.*", "(", "[", "*", "(?P<", "a" * 10000,
       b"QF", [], [0], [0, 0], [2 ** 70], [-2 ** 70], ["QF"], ["nosuch"], [None], [[]], (), (0,), (0, 1, 2), {{}},
       set(), slice(None), slice(0, 0), slice(-1000, 1000, 7), slice(None, None, -1), np.int64(3),
       np.float64(1.0), np.zeros(3), object(), Status(), lat]
quantities = ["betax", "l", "k1", "s", "R66", "Qx", "", None, 1, [], ["betax", "s"], ["betax", None], ("s",),
              "\ud800", np.str_("betax")]
count = 0
def attempt(f, *a, **k):
    global count
    count += 1
    try:
        f(*a, **k)
    except Exception:
        pass

for a in odd:
    attempt(lambda: lat[a])
    for q in quantities:
        attempt(lambda: lat[a, q])
for a, b in itertools.product(odd[:20], repeat=2):
    attempt(lambda: lat[[a, b], "s"])
    attempt(lambda: lat[[a, b]])

for name in [None, "", "\ud800", 5, b"x", "R"]:
    for st in [None, Status(), Status(period=False), 5, "s"]:
        for arg in [None, "text", 5, [], Line("L", [Drift("D", l=1.0)]), Line("L", [Marker("START")]), lat]:
            for kw in [{{}}, {{"betax": 1.0}}, {{"betax": "x"}}, {{"foo": 1}}, {{"Gx": None}}, {{"betax": np.nan}}]:
                attempt(Corvane, name, st, arg, **kw)

beams = [np.zeros((2, 7)), np.zeros((2, 9)), np.full((2, 9), np.nan), np.full((2, 7), 1e300), np.zeros((0, 9)),
         np.zeros((2, 8)), np.zeros((2, 7), dtype=np.float32), np.zeros(7), np.zeros((2, 7)).T, None, [[0.0] * 7]]
for beam in beams:
    for pos in [0, -1, 65, 66, -66, -67, 2 ** 40, None, 1.5]:
        for turns in [(1, 1), (1, 3), (0, 1), (2, 1), (1, 10 ** 7), (-1, -1)]:
            attempt(lat.track, beam, start_pos=pos, end_pos=-1, nturn0=turns[0], nturn1=turns[1], npara=2)
    for npara in [None, 0, -3, 2 ** 40, 1.5, "x"]:
        attempt(lat.track, beam, npara=npara)

for code in [None, "", ";", "Qx", "VAR,NAME=QF[0].k1;", "VAR,NAME=QF[99].k1;", "CONSTRAINT,EXPR:=", "\ud800",
             "(" * 10000, "$[$[0].k1", 5, b"Qx"]:
    attempt(lat.parse, code)
for k in [None, 0, 1, -1, 2, 2 ** 40, "1", 1.0]:
    attempt(lat.set_worker, k)
for k in [None, 0, -2, 2, 2 ** 40, "1"]:
    attempt(lat.set_parallel, k)
for p in [None, 1, lat.parser, "p"]:
    attempt(lat.update_parser, p, lat.parser)
    attempt(lat.update_parser, lat.parser, p)
lat.parser.history.append(5)
attempt(lat.set_parallel, lat.nkernel + 1)
attempt(lat._save)
attempt(lat.calc)
attempt(Corvane.calc, 5)
attempt(Corvane.__getitem__, 5, 0)
print("done", count)
'''


def test_hostile_inputs_raise_python_exceptions_only(tmp_path):
    import os
    tests = os.path.dirname(os.path.abspath(__file__))
    script = tmp_path / "probe.py"
    script.write_text(textwrap.dedent(PROBE.format(tests=tests)))
    result = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr[-3000:]
    assert "done" in result.stdout


@pytest.mark.parametrize("arg", [("QF", ["betax", "betax"]), (["QF", 5], "s"), (slice(0, 0), []), [2 ** 70]])
def test_a_few_of_them_in_process(arg):
    import corvane_rings as rings
    from zolvex.core.corvane import Corvane
    line, stat = rings.build()
    lat = Corvane("RING", stat, line)
    with pytest.raises((ValueError, TypeError, IndexError, KeyError)):
        lat[arg]
