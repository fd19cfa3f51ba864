"""The lattice type: module start-up, construction from a Line and a Status, the instance's attributes
and refused operations, the worker pool, parsing and save-back."""
import copy
import gc
import inspect
import pickle
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

import corvane_rings as rings
from processors import needs_workers, workers
from zolvex import Dipole, Drift, Girder, Line, Marker, Quadrupole, RFCavity, Status
from zolvex.core import corvane
from zolvex.core.corvane import Corvane
from zolvex.core.parser.parser import Parser

STABILITY = "CONSTRAINT,EXPR:=DIM(ABS(END[0].R11+END[0].R22),2)+DIM(ABS(END[0].R33+END[0].R44),2 );"


def run_python(code):
    """Runs `code` in a fresh interpreter; a crash shows as a failed return code."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=300)


@pytest.fixture
def ring():
    line, stat = rings.build()
    return Corvane("RING", stat, line), line, stat


def short_line(period=False):
    q1 = Quadrupole("Q1", l=0.3, k1=0.5)
    d1 = Drift("D1", l=1.0)
    return Line("L", [q1, d1, q1]), Status(period=period), q1


def transfer_line(**start):
    line, stat, q1 = short_line()
    start = start or {"betax": 10.0, "betay": 5.0}
    return Corvane("TL", stat, line, **start), line, stat, q1


# ----------------------------------------------------------------------------------------- start-up

def test_module_namespace_and_reimport():
    names = {n for n in dir(corvane) if not n.startswith("__")}
    assert names == {"Corvane", "re", "np", "math"}
    assert corvane.np is np
    import importlib
    del sys.modules["zolvex.core.corvane"]
    again = importlib.import_module("zolvex.core.corvane")
    sys.modules["zolvex.core.corvane"] = corvane
    assert again is corvane


@pytest.mark.parametrize("method, text", [
    ("set_parallel", "(self, /, nkernel=-1)"),
    ("update_parser", "(self, /, parser1, parser0)"),
    ("set_worker", "(self, /, index=0)"),
    ("eval", "(self, /, expr)"),
    ("parse", "(self, /, code)"),
    ("_save", "(self, /)"),
    ("save", "(self, /)"),
    ("calc", "(self, /)"),
    ("track", "(self, /, beam0, start_pos=0, end_pos=-1, nturn0=1, nturn1=1, npara=None)"),
    ("LMA", "(self, /, ref_points, nturns=1000, npara=10)"),
    ("display", "(self, /, token, detail=False)"),
    ("export", "(self, /, filename, filetype='zolvex')"),
    ("str", "(self, /, filetype='zolvex')"),
    ("optics", "(self, /, start=0, stop=None, step=0.01, key=None, *, at_s=False)"),
    ("get_DA_area", "(self, /)"),
])
def test_method_signatures(method, text):
    assert str(inspect.signature(getattr(Corvane, method))) == text


def test_method_table_order():
    order = [n for n in vars(Corvane) if n in (
        "set_parallel", "update_parser", "set_worker", "eval", "parse", "_save", "save", "evolution", "calc",
        "findclosedorbit", "highorderchromaticity", "compute_large_off_momentum_tunes",
        "compute_off_momentum_RDTs", "correctchrom", "compute_off_momentum_twiss", "track",
        "LMA", "display", "export", "str", "optics", "get_DA_area", "__reduce__", "__setstate__")]
    assert order == ["set_parallel", "update_parser", "set_worker", "eval", "parse", "_save", "save", "evolution",
                     "calc", "findclosedorbit", "highorderchromaticity", "compute_large_off_momentum_tunes",
                     "compute_off_momentum_RDTs", "correctchrom", "compute_off_momentum_twiss",
                     "track", "LMA", "display", "export", "str", "optics", "get_DA_area", "__reduce__",
                     "__setstate__"]


# The package imports the lattice module itself, so the probe runs the module's start-up once more under
# another module name (the extension's init function is found by the last name component).
PROBE_IMPORT = """
import importlib.util, warnings
import zolvex.core.corvane as loaded
{tamper}
spec = importlib.util.spec_from_file_location("zolvex_probe.corvane", loaded.__file__)
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    try:
        spec.loader.exec_module(importlib.util.module_from_spec(spec))
    except Exception as e:
        print(type(e).__name__, e)
    else:
        print("imported")
print([str(w.message) for w in caught])
"""


@pytest.mark.parametrize("tamper, exc, words", [
    ("import zolvex.core.parser.parser as p; del p.value2enum", "ImportError",
     ["zolvex.core.parser.parser", "value2enum"]),
    ("import zolvex.core.interface.constants as c; del c.GLB_INDEX", "ImportError",
     ["zolvex.core.interface.constants", "GLB_INDEX"]),
    ("import zolvex.core.utils as u; u.Status = 5", "TypeError", ["zolvex.core.utils.Status", "not a type"]),
    ("import zolvex.core.utils as u; u.Status = type('Status', (), {})", "TypeError",
     ["zolvex.core.utils.Status", "StatusRecord"]),
    ("import zolvex.core.parser.parser as p; p.Parser = type('Parser', (), {})", "TypeError",
     ["zolvex.core.parser.parser.Parser", "CommandParser"]),
    ("import zolvex.core.elements as e; del e.Wiggler", "AttributeError", ["Wiggler"]),
])
def test_start_up_refuses_broken_siblings(tamper, exc, words):
    result = run_python(PROBE_IMPORT.format(tamper=tamper))
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(exc), result.stdout
    for w in words:
        assert w in result.stdout


def test_start_up_warns_for_a_larger_status():
    tamper = ("import zolvex.core.utils as u; u.Status = type('Status', (u.Status,), {'__slots__': ('extra',)})")
    result = run_python(PROBE_IMPORT.format(tamper=tamper))
    assert result.returncode == 0, result.stderr
    assert "zolvex.core.utils.Status has instance size" in result.stdout


# ----------------------------------------------------------------------------------------- construction

def test_attributes_after_construction(ring):
    lat, line, stat = ring
    assert (lat.nkernel, lat.current_worker, lat.initial_worker) == (1, -1, -1)
    assert lat.length == len(line.elems) == rings.FODO_CELLS * len(rings.FODO_CELL) + 2
    assert lat.parser_pool == [lat.parser] and lat.parser_pool[0] is lat.parser
    assert isinstance(lat.parser, Parser)
    assert lat.cache_parser is None
    assert lat.pyline is line and lat.stat is stat


def test_line_gains_markers_and_positions():
    line, stat, q1 = short_line()
    lat = Corvane("TL", stat, line, betax=1.0, betay=1.0)
    assert [e.name for e in line.elems] == ["START", "Q1", "D1", "Q1", "END"]
    assert line.reverse_flags == [False] * 5
    assert lat.length == 5
    assert lat.elems_index == {"START": [0], "Q1": [1, 3], "D1": [2], "END": [4]}
    assert q1.positions == [1, 3]
    assert list(lat) == line.elems
    assert [e.name for e in lat] == ["START", "Q1", "D1", "Q1", "END"]


def test_line_with_markers_is_unchanged():
    start, end = Marker("START"), Marker("END")
    line = Line("L", [start, Drift("D", l=1.0), end])
    Corvane("L", Status(period=False), line, betax=1.0, betay=1.0)
    assert line.elems[0] is start and line.elems[-1] is end and len(line.elems) == 3


def test_line_of_a_start_marker_only():
    line = Line("L", [Marker("START")])
    lat = Corvane("L", Status(period=False), line, betax=1.0, betay=1.0)
    assert [e.name for e in line.elems] == ["START", "END"] and lat.length == 2


def test_start_optics_and_survey_keywords():
    lat, *_ = transfer_line(betax=12.5, betay=3.0, Gx=1.0)
    assert lat[0, "betax"] == 12.5
    assert lat[0, "Gx"] == 1.0
    # Propagation through the first drift-free quadrupole starts from 12.5.
    assert lat[1, "betax"] != 12.5


def test_reversed_flag_reaches_the_lattice():
    b = Dipole("B", l=1.0, angle=0.1, e1=0.5, e2=0.0)
    fwd = Corvane("F", Status(period=False), Line("F", [b]), betax=5.0, betay=5.0)
    rev = Corvane("R", Status(period=False), Line("R", [-b]), betax=5.0, betay=5.0)
    assert fwd.pyline.reverse_flags == [False, False, False]
    assert rev.pyline.reverse_flags == [False, True, False]
    assert fwd[1, "betax"] != pytest.approx(rev[1, "betax"], rel=1e-9)


def test_status_record_round_trip(ring):
    lat, line, stat = ring
    record = lat["STAT"]
    assert stat.to_dict() == record
    # Derived by the first calculation of the periodic ring.
    assert record["Trx"] != 10.0 and abs(record["Trx"]) < 2.0 and abs(record["Try"]) < 2.0
    # 1 from the lattice constructor plus every placed element, its own start marker included.
    assert record["totalslice"] == 1 + sum(e.cpp_elem.nslice for e in line.elems)


def test_transfer_line_keeps_untraced_record():
    lat, line, stat, _ = transfer_line()
    record = lat["STAT"]
    assert record["Trx"] == 10.0 and record["Try"] == 10.0
    assert record["totalslice"] == 1 + 5


@pytest.mark.parametrize("period, constraints", [(True, 1), (False, 0)])
def test_periodic_line_holds_the_stability_constraint(period, constraints):
    line, stat = rings.build(period=period)
    kw = {} if period else {"betax": 5.0, "betay": 5.0}
    lat = Corvane("R", stat, line, **kw)
    assert len(lat["CONSTRAINT"]) == constraints
    assert len(lat.parser.history) == constraints
    if period:
        assert [t.text for t in lat.parser.history[0] if t.text] == \
            [t.text for t in __import__("zolvex.core._siblings", fromlist=["x"]).tokenize(STABILITY) if t.text]
        lat.calc()
        assert lat["CONSTRAINT"] == [0.0]


@pytest.mark.parametrize("args, kwargs, exc, message", [
    (("L", None, "text"), {}, TypeError, "a str as third argument builds no lattice"),
    (("L", "STAT", "text"), {}, TypeError, "Argument 'Status' has incorrect type"),
    ((5, None, "text"), {}, TypeError, "Argument 'name' has incorrect type"),
    # None has no text to encode: Python's AttributeError, whatever the other arguments are.
    ((None, None, "text"), {}, AttributeError, "The lattice name is None, which has no 'encode'"),
    ((None, Status(), Line("L", [Drift("D", l=1.0)])), {}, AttributeError, "The lattice name is None"),
    ((None, 5, 5), {}, AttributeError, "The lattice name is None"),
    (("L", None, 5), {}, ValueError, "Third arg is invalid!"),
    (("L", None, [1, 2]), {}, ValueError, "Third arg is invalid!"),
    (("L", None, None), {}, ValueError, "Third arg is invalid!"),
])
def test_construction_refusals(args, kwargs, exc, message):
    with pytest.raises(exc, match=message.replace("(", r"\(")):
        Corvane(*args, **kwargs)


@pytest.mark.parametrize("code", ["\ud800", "Qx;\udcff", "VAR,NAME=Q\udcffF[0].k1;"])
def test_parse_refuses_text_that_is_not_utf8(ring, code):
    lat, *_ = ring
    history = len(lat.parser.history)
    with pytest.raises(ValueError, match=r"^parse: the command text '.*' is not valid text: character \d+ is a "
                                         r"lone surrogate \(U\+D[89A-F][0-9A-F]{2}\), which has no UTF-8 form$"):
        lat.parse(code)
    assert len(lat.parser.history) == history and lat["VAR"][0] == []


def test_unknown_start_keyword():
    line, stat, _ = short_line()
    with pytest.raises(ValueError) as info:
        Corvane("TL", stat, line, betax=1.0, foo=2.0)
    assert str(info.value) == "Unexpected initial optics or geometry parameter foo!"
    # The line keeps its markers.
    assert [e.name for e in line.elems] == ["START", "Q1", "D1", "Q1", "END"]


@pytest.mark.parametrize("make, exc, message", [
    (lambda: (Line("L", []), Status()), ValueError, "holds no element"),
    (lambda: (Line("L", [Drift("D", l=1.0)]), None), TypeError, "Status object is needed"),
    (lambda: (Line("L", [Drift("D", l=1.0), Girder("G", l=1.0)]), Status(period=False)), ValueError,
     r"^Girder elements are carried for export only; a lattice cannot contain them \(element 'G' of line 'L'\): "
     "build the lattice from a line without them$"),
    (lambda: (Line("RING", [Drift("D", l=1.0), RFCavity("RF", VOLT=1e6, HARM=400)]), Status()), ValueError,
     r"^RFCavity elements are carried for export only; a lattice cannot contain them \(element 'RF' of line "
     r"'RING'\)"),
    (lambda: (Line("L", [Drift("D", l=1.0)]), Status(period=False)), TypeError, "must be real number"),
])
def test_lines_that_cannot_be_built(make, exc, message):
    line, stat = make()
    kw = {"betax": "x"} if message == "must be real number" else {}
    with pytest.raises(exc, match=message):
        Corvane("L", stat, line, **kw)


def test_short_flag_list_and_foreign_items_are_refused():
    line = Line("L", [Drift("D", l=1.0)])
    line.reverse_flags.pop()
    with pytest.raises(ValueError, match="reversed flags"):
        Corvane("L", Status(period=False), line)
    assert [e.name for e in line.elems] == ["D"]
    line = Line("L", [Drift("D", l=1.0)])
    line.elems.insert(0, 42)
    line.reverse_flags.insert(0, False)
    with pytest.raises((TypeError, AttributeError)):
        Corvane("L", Status(period=False), line)


# ----------------------------------------------------------------------------------------- the type

def test_read_only_attributes(ring):
    lat, *_ = ring
    for name in ("nkernel", "current_worker", "initial_worker", "parser_pool", "length", "pyline", "stat",
                 "elems_index", "parser", "cache_parser"):
        before = getattr(lat, name)
        with pytest.raises(AttributeError):
            setattr(lat, name, 4)
        assert getattr(lat, name) is before or getattr(lat, name) == before
    with pytest.raises(AttributeError):
        lat.anything = 1
    assert not hasattr(lat, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(lat)


@pytest.mark.parametrize("key", [0, "QF", slice(None), ("QF", "betax"), None])
def test_item_deletion_is_refused(ring, key):
    lat, *_ = ring
    with pytest.raises(NotImplementedError) as info:
        del lat[key]
    assert str(info.value) == "Subscript deletion not supported by zolvex.core.corvane.Corvane"


def test_subclass():
    class Ring(Corvane):
        pass

    line, stat = rings.build()
    lat = Ring("RING", stat, line)
    assert lat["Qx"] > 0
    with pytest.raises(NotImplementedError) as info:
        del lat[0]
    assert str(info.value) == "Subscript deletion not supported by Ring"
    lat.extra = 1  # a Python subclass has its own dict
    weakref.ref(lat)


def test_init_runs_once(ring):
    lat, line, _ = ring
    before = (lat.length, lat["Qx"])
    other = Line("X", [Drift("D", l=1.0)])
    # A second __init__ would seem to rebuild the lattice from another line and change nothing.
    with pytest.raises(RuntimeError, match="Corvane.__init__ was called on a lattice that is built already"):
        lat.__init__("X", Status(period=False), other)
    assert (lat.length, lat["Qx"]) == before and lat.pyline is line
    assert [e.name for e in other.elems] == ["D"]   # not even the markers were added
    # An instance made by __new__ alone is built by its first __init__, and by that one only.
    fresh_line, stat = rings.build()
    bare = Corvane.__new__(Corvane)
    bare.__init__("RING", stat, fresh_line)
    assert bare.length == lat.length and bare["Qx"] == before[1]
    with pytest.raises(RuntimeError, match="built already"):
        bare.__init__("RING", stat, fresh_line)


@pytest.mark.parametrize("operation", [pickle.dumps, copy.copy, copy.deepcopy,
                                       lambda x: x.__setstate__({})])
def test_pickling_and_copying_are_refused(ring, operation):
    lat, *_ = ring
    with pytest.raises(TypeError):
        operation(lat)


def test_len_is_undefined(ring):
    lat, *_ = ring
    with pytest.raises(TypeError):
        len(lat)


def test_collector_clears_a_cycle_and_parsers_outlive_the_lattice():
    line, stat = rings.build()
    lat = Corvane("RING", stat, line)
    lat.set_parallel(2)
    parsers = list(lat.parser_pool)
    line.elems.append(lat)  # a cycle through pyline
    line.reverse_flags.append(False)
    probe = weakref.ref(line)
    del lat, line
    gc.collect()
    assert probe() is None
    # The parsers forgot their lattices: they refuse instead of reading freed storage.
    for p in parsers:
        assert not p.bound
        p.lexer.tokenize("Qx")
        with pytest.raises(Exception):
            p.parse()


def test_destruction_deletes_every_worker_once(capfd):
    line, stat = rings.build(printout=True)
    lat = Corvane("RING", stat, line)
    lat.set_parallel(3)
    workers = len(lat.parser_pool)
    capfd.readouterr()
    del lat
    gc.collect()
    assert capfd.readouterr().out.count("CppCorvane::~CppCorvane: RING deallocated!") == workers


def test_a_parser_kept_after_its_lattice_refuses_statements():
    line, stat = rings.build()
    lat = Corvane("RING", stat, line)
    p = lat.parser
    assert p.bound
    del lat
    assert not p.bound
    p.lexer.tokenize("Qx;QF[0].k1")
    with pytest.raises(Exception):
        p.parse()


# ----------------------------------------------------------------------------------------- pool

@needs_workers(2)
def test_set_parallel_and_set_worker(ring):
    lat, *_ = ring
    lat.parse("VAR,NAME=QF[0].k1,LOWER=0,UPPER=1,STEP=1e-3;")
    pool = workers(3)   # two or three workers, the last one index `top`
    top = pool - 1
    lat.set_parallel(pool)
    assert lat.nkernel == pool and len(lat.parser_pool) == pool
    assert [len(p.history) for p in lat.parser_pool] == [2] * pool
    assert lat.parser_pool[1].history[1] is lat.parser.history[1]
    lat.set_parallel(top)
    assert lat.nkernel == top and len(lat.parser_pool) == pool
    for bad in (0, -2):
        with pytest.raises(ValueError, match=r"nkernel should not be 0 or minus number\(other than -1\)!"):
            lat.set_parallel(bad)
        assert lat.nkernel == top
    lat.set_parallel(1000)
    most = lat.nkernel
    lat.set_parallel()
    assert lat.nkernel == most and len(lat.parser_pool) == max(pool, most)

    lat.set_worker(top)
    assert (lat.current_worker, lat.initial_worker) == (top, top)
    lat.set_worker(0)
    assert (lat.current_worker, lat.initial_worker) == (0, top)
    lat.set_worker(top)
    assert (lat.current_worker, lat.initial_worker) == (-1, -1)
    assert lat.parser is lat.parser_pool[top]
    n = len(lat.parser_pool)
    for bad in (n, -1):
        with pytest.raises(ValueError) as info:
            lat.set_worker(bad)
        assert str(info.value) == (f"index should less than size of thread pool {n} and no less than 0, "
                                   f"while {bad} is given!")


@needs_workers(2)
def test_parse_reaches_workers_below_nkernel_and_returns_worker_0(ring):
    lat, *_ = ring
    pool = workers(3)   # the last worker above nkernel
    lat.set_parallel(pool)
    lat.set_parallel(pool - 1)
    in_step = [2] * (pool - 1) + [1]
    assert lat.parse("OPTIMIZE,EXPR:=Qx;Qx;Qy") == [lat["Qx"], lat["Qy"]]
    assert [len(p.history) for p in lat.parser_pool] == in_step
    # A text of expressions only defines nothing for a replay: the histories keep their length.
    assert lat.parse("Qx;Qy") == [lat["Qx"], lat["Qy"]]
    assert [len(p.history) for p in lat.parser_pool] == in_step
    # The worker above nkernel catches up when made current.
    lat.set_worker(pool - 1)
    assert len(lat.parser.history) == 2


def test_refused_text_leaves_history_in_step(ring):
    lat, *_ = ring
    before = len(lat.parser.history)
    with pytest.raises(SyntaxError):
        lat.parse("CONSTRAINT,EXPR:=;")
    with pytest.raises(NameError):
        lat.parse("nosuchname")
    assert len(lat.parser.history) == before
    lat.set_parallel(2)  # the replay into a new worker (where there are two processors) meets no refused text
    assert [len(p.history) for p in lat.parser_pool] == [before] * workers(2)


def test_update_parser(ring):
    lat, *_ = ring
    p = lat.parser
    lat.update_parser(p, p)
    with pytest.raises(ValueError, match="first parser should bee updated by second parser!"):
        lat.update_parser(p, Parser(lat.elems_index))
    for bad in (None, 1, "p"):
        with pytest.raises(TypeError, match="Argument 'parser1' has incorrect type"):
            lat.update_parser(bad, p)
    with pytest.raises(TypeError, match="Argument 'code' has incorrect type"):
        lat.parse(3)
    assert lat.eval("anything") is None and lat.eval(None) is None
    with pytest.raises(TypeError):
        lat.eval(3)


def test_save_writes_the_lattice_copy_back(ring):
    lat, line, stat = ring
    lat.parse("VAR,NAME=QF[0].k1,LOWER=0,UPPER=1,STEP=1e-3;")
    qf = line.elems_dict["QF"]
    qf.cpp_elem.set_param(2, 0.123)  # the element object changes; the lattice keeps its own copy
    assert lat["QF", "k1"][1][0] == 0.4
    lat.save()
    assert qf["k1"] == 0.4
    assert lat._save() is None
