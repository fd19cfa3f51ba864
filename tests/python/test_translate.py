"""translate: the lattice text is read with ast, never executed; its names land in zolvex.tools.translate."""
import os
import time
import tracemalloc

import pytest

import zolvex
import zolvex.tools.translate as tr
from zolvex import Dipole, Drift, Line, Marker, Quadrupole, translate

GOOD = '''
from zolvex import *
from zolvex.core.elements import Quadrupole
# a comment
TQF = Quadrupole("TQF", l=0.2, k1=+1.25, nslice=4)
TQD = Quadrupole("TQD", k1=-1.1, l=0.2)
TD1 = Drift("TD1", l=5e-1)
TB1 = Dipole("TB1", l=1, angle=0.1, e1=0.5, e2=-0.25)
TT = Tuning("TT", dnux=0.1, betax1=3.0)
TCELL = Line("TCELL", [TQF, TD1, TB1, TD1, TQD, TD1, -TB1, TD1])
TRING = Line("TRING", (TCELL, -TCELL, TT))
'''


def test_builds_the_objects_and_publishes_them():
    names = translate(GOOD)
    assert list(names) == ["TQF", "TQD", "TD1", "TB1", "TT", "TCELL", "TRING"]
    q = names["TQF"]
    assert isinstance(q, Quadrupole) and q.name == "TQF"
    assert q.param_keys == ["l", "k1", "nslice"] and (q.l, q.k1, q.nslice) == (0.2, 1.25, 4)
    assert names["TQD"].param_keys == ["k1", "l", "nslice"]
    b = names["TB1"]
    assert isinstance(b, Dipole) and (b.l, b.e2) == (1.0, -0.25)
    ring = names["TRING"]
    assert isinstance(ring, Line) and ring.name == "TRING"
    assert [e.name for e in ring.elems][:8] == ["TQF", "TD1", "TB1", "TD1", "TQD", "TD1", "TB1", "TD1"]
    assert ring.reverse_flags == [False] * 6 + [True] + [False] + [True] + [False] + [True] * 6 + [False]
    assert ring.elems[2] is b and ring.elems[-1] is names["TT"]
    # Module attributes and the star import.
    for n, obj in names.items():
        assert getattr(tr, n) is obj
        assert n in tr.__all__
    ns = {}
    exec("from zolvex.tools.translate import *", ns)
    assert ns["TRING"] is ring and ns["translate"] is translate


def test_later_call_may_define_a_name_again():
    first = translate('TX1 = Marker("TX1")\n')["TX1"]
    second = translate('TX1 = Drift("TX1", l=2.0)\n')["TX1"]
    assert isinstance(first, Marker) and isinstance(second, Drift) and tr.TX1 is second
    assert tr.__all__.count("TX1") == 1


def test_a_refused_text_publishes_nothing():
    with pytest.raises(ValueError, match="line 3"):
        translate('TY1 = Marker("TY1")\nTY2 = Drift("TY2", l=1.0)\nTY3 = Line("TY3", [TY1, TY9])\n')
    assert not hasattr(tr, "TY1") and "TY2" not in tr.__all__


# Each text would run code, reach outside the grammar or is malformed: (text, exception, fragment).
BAD = [
    ('__import__("os").system("touch CANARY")\n', SyntaxError, "line 1"),
    ('X = __import__("os").system("touch CANARY")\n', SyntaxError, "call of an element type"),
    ('X = Quadrupole("Q", l=open("CANARY", "w").write("x"))\n', SyntaxError, "number literal"),
    ('X = Quadrupole("Q", l=__import__("os").system("touch CANARY"))\n', SyntaxError, "number literal"),
    ('import os\nX = Marker("M")\n', SyntaxError, "Import"),
    ('from os import system\n', SyntaxError, "ImportFrom"),
    ('from .elements import *\n', SyntaxError, "ImportFrom"),
    ('X = zolvex.Quadrupole("Q")\n', SyntaxError, "call of an element type"),
    ('X = Quadrupole.__init__("Q")\n', SyntaxError, "call of an element type"),
    ('X = Quad("Q", l=1)\n', SyntaxError, "call of an element type"),
    ('X = print("Q")\n', SyntaxError, "call of an element type"),
    ('X = Quadrupole("Q", l=1.0).k1\n', SyntaxError, "call of an element type"),
    ('X = (lambda: 0)()\n', SyntaxError, "call of an element type"),
    ('X = Quadrupole(f"Q{1}")\n', SyntaxError, "string literal"),
    ('X = Quadrupole("Q" + "1")\n', SyntaxError, "string literal"),
    ('X = Quadrupole(name="Q")\n', SyntaxError, "one positional"),
    ('X = Quadrupole("Q", "R")\n', SyntaxError, "one positional"),
    ('X = Quadrupole("Q", *[1])\n', SyntaxError, "one positional"),
    ('X = Quadrupole("Q", **{"l": 1})\n', SyntaxError, "'\\*\\*'"),
    ('X = Quadrupole("Q", l=1, l=2)\n', SyntaxError, "given twice"),
    ('X = Quadrupole("Q", l=1+1)\n', SyntaxError, "number literal"),
    ('X = Quadrupole("Q", l=--1)\n', SyntaxError, "number literal"),
    ('X = Quadrupole("Q", l=True)\n', SyntaxError, "number literal"),
    ('X = Quadrupole("Q", l=1j)\n', SyntaxError, "number literal"),
    ('X = Quadrupole("Q", l="1")\n', SyntaxError, "number literal"),
    ('X = Quadrupole("Q", l=[1][0])\n', SyntaxError, "number literal"),
    ('X = Quadrupole("Q", l=Y)\n', SyntaxError, "number literal"),
    ('X = Quadrupole("Q", l=Marker("M"))\n', SyntaxError, "number literal"),
    ('X = Line("L", [Marker("M")])\n', SyntaxError, "line 1"),
    ('X = Line("L", [i for i in range(3)])\n', SyntaxError, "list of names"),
    ('M = Marker("M")\nX = Line("L", [M.name])\n', SyntaxError, "line 2"),
    ('M = Marker("M")\nX = Line("L", [M], name="L")\n', SyntaxError, "two positional"),
    ('M = Marker("M")\nX = Line("L", M)\n', SyntaxError, "list of names"),
    ('M = Marker("M")\nX = Line("L", [+M])\n', SyntaxError, "optionally negated"),
    ('X = Y = Marker("M")\n', SyntaxError, "one plain name"),
    ('X, Y = Marker("M"), Marker("N")\n', SyntaxError, "one plain name"),
    ('X: int = 1\n', SyntaxError, "AnnAssign"),
    ('X = 1\n', SyntaxError, "call of an element type"),
    ('X += Marker("M")\n', SyntaxError, "AugAssign"),
    ('"docstring"\n', SyntaxError, "Expr"),
    ('def f():\n    pass\n', SyntaxError, "FunctionDef"),
    ('M = Marker("M")\ndel M\n', SyntaxError, "line 2"),
    ('for i in []:\n    pass\n', SyntaxError, "For"),
    ('X = Marker("M"\n', SyntaxError, "line 1"),
    ('X = ' + '-' * 100000 + '1\n', SyntaxError, "nested"),
    ('X = Marker("M")\x00\n', SyntaxError, "null"),
    # Names and values.
    ('X = Line("L", [Y])\n', ValueError, "'Y' is not defined"),
    ('X = Line("L", [X])\n', ValueError, "'X' is not defined"),
    ('M = Marker("M")\nM = Marker("N")\n', ValueError, "line 2: 'M' is defined twice"),
    ('translate = Marker("M")\n', ValueError, "'translate' is reserved"),
    ('Quadrupole = Marker("M")\n', ValueError, "reserved"),
    ('Status = Marker("M")\n', ValueError, "reserved"),
    ('len = Marker("M")\n', ValueError, "reserved"),
    ('__all__ = Marker("M")\n', ValueError, "reserved"),
    ('_X = Marker("M")\n', ValueError, "reserved"),
    ('X = Quadrupole("Q", k2=1.0)\n', ValueError, "line 1: .*unknown keyword 'k2'"),
    ('X = Quadrupole("Q", nslice=0)\n', ValueError, "nslice"),
    ('X = Quadrupole("Q", nslice=2147483647)\n', ValueError, "line 1: .*nslice .*at most 10000"),
    ('X = Quadrupole("Q", l=1e999)\n', ValueError, "finite"),
    ('X = Quadrupole("Q", l=' + '9' * 400 + ')\n', ValueError, "line 1"),
    ('X = Quadrupole("")\n', ValueError, "empty"),
    ('A = Quadrupole("Q")\nB = Drift("Q")\nX = Line("L", [A, B])\n', ValueError, "line 3: .*two different"),
]


@pytest.mark.parametrize("text,exc,fragment", BAD, ids=[f"{i}" for i in range(len(BAD))])
def test_refused_texts_raise_cleanly_and_run_nothing(text, exc, fragment, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    before = set(vars(tr))
    with pytest.raises(exc, match=fragment):
        translate(text)
    assert not (tmp_path / "CANARY").exists()
    assert set(vars(tr)) == before
    assert tr.translate is translate and zolvex.Quadrupole is Quadrupole


def doubling_text(nlines):
    """A text of `nlines` lines, each holding the one before twice: line k holds 2**(k + 1) drifts."""
    lines = ["from zolvex import *", 'D0 = Drift("D0", l=0.1)', 'L0 = Line("L0", [D0, D0])']
    lines += [f'L{k} = Line("L{k}", [L{k - 1}, L{k - 1}])' for k in range(1, nlines)]
    return "\n".join(lines) + "\n"


# Texts whose lines would hold more than MAX_PLACEMENTS placements, each refused before it is built:
# (text, fragment of the message). 26 doubling lines (783 bytes) built 67 108 864 placements in 40 s
# and 2 GB; 40 exhausted the memory.
TOO_LONG = {
    "26 doubling lines": (doubling_text(26), "line 25: the lines up to 'L22' hold 16777214 placements together, "
                                             "more than the 10000000 a lattice text may build"),
    "40 doubling lines": (doubling_text(40), "the lines up to 'L22' hold 16777214"),
    "one line of ten long lines": (doubling_text(21) + "BIG = Line(\"BIG\", [" + ", ".join(["L20"] * 10) + "])\n",
                                   "line 24: line 'BIG' expands to 20971520 placements, more than the 10000000"),
}


@pytest.mark.parametrize("name", list(TOO_LONG))
def test_lines_past_the_placement_limit_are_refused_before_they_are_built(name):
    text, fragment = TOO_LONG[name]
    assert tr.MAX_PLACEMENTS == 10_000_000
    before = set(vars(tr))
    tracemalloc.start()
    start = time.perf_counter()
    try:
        with pytest.raises(ValueError, match=fragment):
            translate(text)
        elapsed = time.perf_counter() - start
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert elapsed < 1.0 and peak < 20e6, (elapsed, peak)
    assert set(vars(tr)) == before


LIMITED = [
    # (lines after D and C = [D, D, D], placements of the last line or None when refused, message)
    ('R = Line("R", [C, -C, D])', 7, None),
    ('R = Line("R", [C, -C, C])', 9, None),  # 3 + 9: the limit itself
    ('R = Line("R", [C, C, C, D])', None, "the lines up to 'R' hold 13 placements together"),
    ('R = Line("R", [C, C, C, C, D])', None, "line 'R' expands to 13 placements"),
    ('R = Line("R", [C, -C])\nS = Line("S", [D, D, D])', 3, None),  # 3 + 6 + 3
    ('R = Line("R", [C, -C])\nS = Line("S", [R, R])', None, "line 4: the lines up to 'S' hold 21 placements together"),
]


@pytest.mark.parametrize("lines,length,message", LIMITED)
def test_the_limit_counts_the_placements_of_every_line(lines, length, message, monkeypatch):
    monkeypatch.setattr(tr, "MAX_PLACEMENTS", 12)
    text = 'D = Drift("DL", l=0.5)\nC = Line("C", [D, D, D])\n' + lines + "\n"
    if message is None:
        built = translate(text)
        assert len(list(built.values())[-1].elems) == length
    else:
        with pytest.raises(ValueError, match=message + ", more than the 12 a lattice text may build"):
            translate(text)


def test_refuses_what_is_not_text():
    for arg in (b'M = Marker("M")', None, 3):
        with pytest.raises(TypeError, match="str"):
            translate(arg)


def test_syntax_error_carries_the_position():
    with pytest.raises(SyntaxError) as info:
        translate('M = Marker("M")\n\nX = Quadrupole("Q", l=M)\n')
    assert info.value.lineno == 3 and info.value.text == 'X = Quadrupole("Q", l=M)'
    assert not os.path.exists(str(info.value.filename))


def test_every_public_name_of_the_module_is_reserved():
    # A lattice name published here must never replace one of the module's own names; the writer of
    # the lattice text keeps to the same list, so a name it writes always reads back.
    own = {n for n in vars(tr) if not n.startswith("_")} - set(tr._defined)
    assert own <= tr.reserved_names()
    for name in own:
        with pytest.raises(ValueError, match="reserved"):
            translate(f'{name} = Marker("M")\n')
