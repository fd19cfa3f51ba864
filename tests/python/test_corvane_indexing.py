"""The indexing language lattice[arg]: every kind of subscript, the order of its tests and every
refusal with its message."""
import math
import re

import numpy as np
import pytest

from zolvex import Dipole, Drift, Line, Marker, Quadrupole, Status
from zolvex.core.corvane import Corvane
from zolvex.core.interface.constants import GLB_INDEX, KWD_INDEX, LOC_INDEX, TWS_INDEX
from zolvex.core.utils import DEFAULT_STATUS


@pytest.fixture(scope="module")
def lat():
    """START Q1 D1 B1 D1 Q2 D1 Q1 emitx END (positions 0 ... 9): a transfer line; the marker is named
    like a whole-line result."""
    q1 = Quadrupole("Q1", l=0.3, k1=0.5)
    q2 = Quadrupole("Q2", l=0.3, k1=-0.5)
    d1 = Drift("D1", l=1.0)
    b1 = Dipole("B1", l=1.0, angle=0.1)
    line = Line("L", [q1, d1, b1, d1, q2, d1, q1, Marker("emitx")])
    return Corvane("L", Status(period=False), line, betax=8.0, alphax=0.5, betay=4.0)


def elems(lat):
    return lat.pyline.elems


# ----------------------------------------------------------------------------------------- refusals

ERRORS = [
    ("nomatch", ValueError, "Unexpected arg nomatch!"),
    ("Q", ValueError, "Unexpected arg Q!"),
    (10, IndexError, "Index is out of range in the first argument, 10!"),
    (-11, IndexError, "Index is out of range in the first argument, -11!"),
    (2 ** 70, IndexError, f"Index is out of range in the first argument, {2 ** 70}!"),
    ([], ValueError, "Empty list is not expected for list type argument!"),
    ([1, 1], ValueError, "Repeated word in argument!"),
    ([1, True], ValueError, "Repeated word in argument!"),
    (["Qx", "Qx"], ValueError, "Repeated word in argument!"),
    ([1, "Qx"], ValueError,
     "Input argument should be list of int as index or list of str within global parameters!"),
    ([1.0, 2.0], ValueError,
     "Input argument should be list of int as index or list of str within global parameters!"),
    (["Qx", "foo"], ValueError, "Invalid word foo in arg list!"),
    (["Q1"], ValueError, "Invalid word Q1 in arg list!"),
    ((1,), ValueError, "Expect 2 args!"),
    ((1, "s", 2), ValueError, "Expect 2 args!"),
    ((), ValueError, "Expect 2 args!"),
    (1.5, ValueError, "Invalid args!"),
    (None, ValueError, "Invalid args!"),
    ({}, ValueError, "Invalid args!"),
    (b"Q1", ValueError, "Invalid args!"),
    (([], "betax"), ValueError, "Empty list is not expected for the 1-st argument!"),
    (([0, -11], "s"), IndexError, "Index is out of range in the first argument, lb=-11,ub=0!"),
    (([0, 10], "s"), IndexError, "Index is out of range in the first argument, lb=0,ub=10!"),
    (([0, "Q1"], "s"), ValueError,
     "The values should either all be int type or all be str type, when list as the first argument!"),
    (("nomatch", "s"), ValueError,
     "Invalid name nomatch, should be element name or regex represent element names!"),
    ((1.0, "s"), TypeError, "1-st arg should be int,str,slice or list!"),
    (((1,), "s"), TypeError, "1-st arg should be int,str,slice or list!"),
    (((1,), 5), TypeError, "1-st arg should be int,str,slice or list!"),
    ((10, "s"), IndexError, "Index is out of range in the first argument, 10!"),
    ((-11, "s"), IndexError, "Index is out of range in the first argument, -11!"),
    (("nomatch", 5), ValueError,
     "Invalid name nomatch, should be element name or regex represent element names!"),
    ((0, "foo"), ValueError, "Unknown argument foo as 2-nd argument!"),
    ((0, "Qx"), ValueError, "Unknown argument Qx as 2-nd argument!"),
    ((0, []), ValueError, "Empty list is not expected for the 2-nd argument!"),
    ((0, ["s", "s"]), ValueError, "Repeated word in 2-nd argument!"),
    ((0, ["s", "foo"]), ValueError, "Invalid word foo in 2-nd argument!"),
    ((0, 5), TypeError, "Unexpected arg 5, 2-nd should be str or list!"),
    ((0, ("s",)), TypeError, "Unexpected arg ('s',), 2-nd should be str or list!"),
]


@pytest.mark.parametrize("arg, exc, message", ERRORS, ids=[repr(a) for a, _, _ in ERRORS])
def test_refusals(lat, arg, exc, message):
    with pytest.raises(exc) as info:
        lat[arg]
    assert str(info.value) == message
    assert type(info.value) is exc


@pytest.mark.parametrize("arg, exc", [
    ((["nosuch"], "s"), KeyError),       # a list selector item that is no element name
    ([0, 100], IndexError),              # the line list's own IndexError
    ("[", re.error),                     # an invalid regular expression
    (("[", "s"), re.error),
    (([[1]], "s"), ValueError),
    ([[1], [2]], TypeError),             # unhashable items: set() refuses them
    ((0, [["s"]]), TypeError),
])
def test_errors_of_the_steps_pass_through(lat, arg, exc):
    with pytest.raises(exc):
        lat[arg]


# ----------------------------------------------------------------------------------------- elements

def test_element_subscripts(lat):
    e = elems(lat)
    assert lat[0] is e[0] and lat[0].name == "START"
    assert lat[-1] is e[-1] and lat[-1].name == "END"
    assert lat[-lat.length] is e[0]
    assert lat[True] is e[1]
    assert lat[1:4] == e[1:4] and lat[::-3] == e[::-3]
    assert lat[[1, -1]] == [e[1], e[-1]]
    assert lat["Q1"] is e[1] and lat["D1"] is e[2]
    assert [x.name for x in lat["Q."]] == ["Q1", "Q2"]
    assert [x.name for x in lat["[DB]1"]] == ["D1", "B1"]
    assert list(lat) == e


def test_whole_line_results(lat):
    assert isinstance(lat["emitx"], float)  # the result wins over the marker named emitx
    assert lat["Qx"] == lat[["Qx"]][0]
    assert lat[["Qy", "Qx"]] == [lat["Qy"], lat["Qx"]]
    # The marker is still reached as a position selector.
    assert lat["emitx", "s"] == lat[8, "s"]


@pytest.mark.parametrize("word, table", [("KWD", KWD_INDEX), ("TWS", TWS_INDEX), ("LOC", LOC_INDEX),
                                         ("GLB", GLB_INDEX)])
def test_dictionaries_are_copies(lat, word, table):
    d = lat[word]
    assert d == table and d is not table
    d["extra"] = 1
    assert "extra" not in table


def test_status_dictionary(lat):
    d = lat["STAT"]
    assert list(d) == list(DEFAULT_STATUS)
    assert len(d) == 47 and list(d)[0] == "misaligment" and list(d)[-1] == "off_or_on_DA"
    assert d == lat.stat.to_dict()
    d["energy"] = 1.0
    assert lat["STAT"]["energy"] == 3e9


def test_command_tables():
    line = Line("L", [Quadrupole("Q1", l=0.3, k1=0.5), Drift("D1", l=1.0)])
    lat = Corvane("L", Status(period=False), line, betax=8.0, betay=4.0)
    assert lat["VAR"] == [[], [], [], []]
    assert lat["CONSTRAINT"] == [] and lat["OPTIMIZE"] == []
    lat.parse("VAR,NAME=Q1[0].k1,LOWER=-1,UPPER=2,STEP=1e-3;CONSTRAINT,EXPR:=END[0].betax;"
              "OPTIMIZE,EXPR:=END[0].betay,WEIGHT=2;")
    assert lat["VAR"] == [[0.5], [-1.0], [2.0], [1e-3]]
    lat.calc()
    assert lat["CONSTRAINT"] == [lat["END", "betax"]]
    assert lat["OPTIMIZE"] == [lat["END", "betay"]]  # the value without the weight
    ids = lat["ID"]
    # The driving terms are registered at dp0 and, not yet computed, at dp0 -+ off_rdts_observer.
    assert ids["H21000@0"] == lat["H21000"]
    assert ids["H21000@p01"] == 1e10 and ids["H21000@m01"] == 1e10


# ----------------------------------------------------------------------------------------- pairs

def test_pair_shapes_and_values(lat):
    assert isinstance(lat["B1", "betax"], float)
    pos, values = lat["D1", "betax"]
    assert pos == [2, 4, 6] and values.shape == (3,) and values.dtype == np.float64
    assert lat[0, "l"] is None
    pos, values = lat[[0, 1], "l"]
    assert pos == [0, 1] and math.isnan(values[0]) and values[1] == 0.3
    pos, values = lat[0, ["betax", "betay"]]
    assert pos == [0] and values.shape == (2,) and list(values) == [8.0, 4.0]
    pos, values = lat[[0, 1], ["betax", "betay"]]
    assert values.shape == (2, 2) and values[0, 0] == 8.0 and values[1, 1] == lat[1, "betay"]
    assert lat[[3, -1], "s"][0] == [3, 9]
    assert lat[["Q1", "B1"], "s"][0] == [1, 3, 7]
    assert lat[["Q1", "Q1"], "s"][0] == [1, 1, 7, 7]
    assert lat["Q.", "s"][0] == [1, 5, 7]
    assert lat[::-3, "s"][0] == [9, 6, 3, 0]
    assert lat[-1, "s"] == lat[9, "s"] == pytest.approx(4.9)
    for qty in ("s", ["s", "l"]):
        pos, values = lat[0:0, qty]
        assert pos == [] and values.shape == (0,)


def test_pair_reads_each_table(lat):
    assert lat[1, "k1"] == 0.5                      # element parameter
    assert lat[0, "alphax"] == 0.5                  # optics at the exit
    assert lat[3, "R11"] == lat[3, ["R11", "R12"]][1][0]  # location field
    # The position list of a name is a copy: changing it leaves the lattice's index alone.
    pos, _ = lat["D1", "s"]
    pos.append(0)
    assert lat.elems_index["D1"] == [2, 4, 6]


def test_tampered_index_is_refused_not_read(lat):
    lat.elems_index["Q2"].append(1000)
    try:
        with pytest.raises(IndexError):
            lat["Q2", "betax"]
    finally:
        lat.elems_index["Q2"].pop()
