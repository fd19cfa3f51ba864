"""Element constructors, parameter access and Line flattening / reversal."""
import math

import pytest

import zolvex
from zolvex import (Dipole, Drift, Element, ExactDrift, Girder, Line, Marker, Octupole, Quadrupole, RFCavity,
                    Sextupole, Tuning, Wiggler)
from zolvex.core.interface.constants import DEFAULT_ELEM_KARGS, ELEM_INDEX, INDEX_ELEM, KWD_INDEX

TYPES = [Marker, Drift, ExactDrift, Dipole, Quadrupole, Sextupole, Octupole, Tuning, Girder, RFCavity, Wiggler]


@pytest.mark.parametrize("cls", TYPES, ids=lambda c: c.__name__)
def test_defaults_kind_and_length_always_carried(cls):
    e = cls("E1")
    assert isinstance(e, Element)
    assert e.name == "E1" and e.positions == []
    assert e.cpp_elem.kind == ELEM_INDEX[cls.__name__]
    assert INDEX_ELEM[e.cpp_elem.kind] == cls.__name__
    assert e.param_keys == list(DEFAULT_ELEM_KARGS[cls.__name__])
    assert e.param_keys[0] == "l"
    assert e["l"] == 0.0


def test_keyword_order_then_defaults():
    q = Quadrupole("QF", nslice=4, k1=1.2, l=0.2)
    assert q.param_keys == ["nslice", "k1", "l"]
    d = Dipole("B1", angle=0.1, l=1.0)
    assert d.param_keys == ["angle", "l", "k1", "e1", "e2", "nslice"]
    assert d.cpp_elem.param_keys == [KWD_INDEX[k] for k in d.param_keys]


def test_parameter_access_by_keyword():
    q = Quadrupole("QF", l=0.2, k1=1.2, nslice=4)
    assert (q["k1"], q.k1, q.l) == (1.2, 1.2, 0.2)
    assert q["nslice"] == 4 and isinstance(q["nslice"], int)
    assert q.cpp_elem.nslice == 4
    assert q.cpp_elem.param(KWD_INDEX["k1"]) == 1.2
    q["k1"] = -0.5
    q.l = 0.25
    assert q.cpp_elem.param(KWD_INDEX["k1"]) == -0.5 and q.params == {"l": 0.25, "k1": -0.5, "nslice": 4.0}
    q["nslice"] = 2
    assert q.cpp_elem.nslice == 2
    assert repr(q) == "Quadrupole('QF', l=0.25, k1=-0.5, nslice=2)"
    with pytest.raises(KeyError):
        q["k2"]  # a keyword the element does not carry
    with pytest.raises(AttributeError):
        q.k2
    with pytest.raises(ValueError, match="k2"):
        q["k2"] = 1.0
    with pytest.raises(AttributeError):
        q.color = "red"
    with pytest.raises(AttributeError):
        q.name = "QX"


BAD = [
    (Quadrupole, ("Q",), {"k2": 1.0}, ValueError, "unknown keyword 'k2'"),
    (Drift, ("D",), {"angle": 0.1}, ValueError, "unknown keyword 'angle'"),
    (Quadrupole, ("Q",), {"nslice": 0}, ValueError, "nslice must be at least 1"),
    (Quadrupole, ("Q",), {"nslice": -3}, ValueError, "nslice"),
    (Sextupole, ("S",), {"nslice": 2.5}, TypeError, "whole number"),
    # A slice count that would need gigabytes of optics rows in a lattice.
    (Sextupole, ("S",), {"nslice": 10001}, ValueError, r"nslice must be at least 1 \(and at most 10000"),
    (Quadrupole, ("Q",), {"nslice": 2**31 - 1}, ValueError, "at most 10000"),
    (Sextupole, ("S",), {"nslice": True}, TypeError, "must be a number"),
    (Quadrupole, ("Q",), {"k1": "1.2"}, TypeError, "k1 must be a number, not str"),
    (Quadrupole, ("Q",), {"k1": None}, TypeError, "k1 must be a number"),
    (Quadrupole, ("Q",), {"k1": math.nan}, ValueError, "finite"),
    (Dipole, ("B",), {"angle": math.inf}, ValueError, "finite"),
    (Quadrupole, (7,), {}, TypeError, "name must be a str, not int"),
    (Quadrupole, (None,), {}, TypeError, "name must be a str"),
    (Marker, ("",), {}, ValueError, "must not be empty"),
    (Element, ("E",), {}, TypeError, "base class"),
]


@pytest.mark.parametrize("cls,args,kargs,exc,message", BAD, ids=[f"{b[0].__name__}-{i}" for i, b in enumerate(BAD)])
def test_constructor_errors(cls, args, kargs, exc, message):
    with pytest.raises(exc, match=message):
        cls(*args, **kargs)


def test_whole_float_slice_count_and_numpy_numbers_accepted():
    np = pytest.importorskip("numpy")
    s = Sextupole("S", l=np.float64(0.1), k2=np.int64(3), nslice=4.0)
    assert s["nslice"] == 4 and s.k2 == 3.0 and s.l == 0.1


def test_carried_kinds_have_no_engine_class():
    # Codes outside the engine's kinds: a lattice refuses them.
    engine = {0, 1, 2, 4, 6, 8, 14, 16}
    for cls in (Girder, RFCavity, Wiggler):
        assert cls("X").cpp_elem.kind not in engine
    cav = RFCavity("CAV", VOLT=1.5e6, HARM=720)
    assert cav.param_keys == ["VOLT", "HARM", "l", "PHI"]
    assert cav.cpp_elem.copy().param(KWD_INDEX["VOLT"]) == 1.5e6


def test_native_copy_is_independent():
    q = Quadrupole("Q", l=0.3, k1=2.0)
    c = q.cpp_elem.copy()
    c.set_param(KWD_INDEX["k1"], 5.0)
    assert q.k1 == 2.0 and c.param(KWD_INDEX["k1"]) == 5.0 and c.name == "Q"


def test_native_set_param_refuses_bad_keys_and_values():
    q = Quadrupole("Q")
    with pytest.raises(ValueError):
        q.cpp_elem.set_param(27, 1.0)
    with pytest.raises(ValueError):
        q.cpp_elem.set_param(-1, 1.0)
    with pytest.raises(ValueError):
        q.cpp_elem.param(99)
    with pytest.raises(ValueError):
        q.cpp_elem.set_param(KWD_INDEX["nslice"], 0.0)
    with pytest.raises(ValueError, match="from 1 to 10000"):
        q.cpp_elem.set_param(KWD_INDEX["nslice"], 10001.0)
    with pytest.raises(ValueError, match="at most 10000"):
        q["nslice"] = 2**31 - 1
    assert q.cpp_elem.nslice == 1
    q["nslice"] = 10000  # the bound itself
    assert q.cpp_elem.nslice == 10000
    with pytest.raises(ValueError):
        q.cpp_elem.set_param(KWD_INDEX["l"], math.nan)


# ---------------------------------------------------------------- Line

@pytest.fixture
def parts():
    return {
        "Q1": Quadrupole("Q1", l=0.2, k1=1.0),
        "D1": Drift("D1", l=1.0),
        "B1": Dipole("B1", l=1.0, angle=0.1),
        "M": Marker("M"),
    }


def test_line_flattens_nested_lines_and_reverses(parts):
    q, d, b, m = parts["Q1"], parts["D1"], parts["B1"], parts["M"]
    cell = Line("CELL", [q, d, -b, m])
    assert cell.elems == [q, d, b, m]
    assert cell.reverse_flags == [False, False, True, False]
    ring = Line("RING", [cell, -cell, d])
    assert [e.name for e in ring.elems] == ["Q1", "D1", "B1", "M", "M", "B1", "D1", "Q1", "D1"]
    assert ring.reverse_flags == [False, False, True, False, True, False, True, True, False]
    assert ring.name == "RING" and len(ring) == 9
    # The nested line itself is unchanged.
    assert cell.reverse_flags == [False, False, True, False]
    assert -(-b) is b
    assert (-cell).name == "-CELL"


def test_elems_dict_follows_the_element_list(parts):
    line = Line("L", [parts["Q1"], parts["D1"], parts["Q1"]])
    assert line.elems_dict == {"Q1": parts["Q1"], "D1": parts["D1"]}
    # The lattice module adds its markers to the lists in place; the dictionary sees them.
    start, end = Marker("START"), Marker("END")
    line.elems.insert(0, start)
    line.reverse_flags.insert(0, False)
    line.elems.append(end)
    line.reverse_flags.append(False)
    assert line.elems_dict["START"] is start and line.elems_dict["END"] is end
    assert len(line.reverse_flags) == len(line.elems)


LINE_ERRORS = [
    (("L", [1.0]), TypeError, "neither an element nor a line"),
    (("L", "Q1"), TypeError, "must be a list"),
    (("L", None), TypeError, "must be a list"),
    ((3, []), TypeError, "name must be a str"),
    (("", []), ValueError, "must not be empty"),
]


@pytest.mark.parametrize("args,exc,message", LINE_ERRORS)
def test_line_errors(args, exc, message):
    with pytest.raises(exc, match=message):
        Line(*args)


def test_two_elements_with_one_name_are_refused():
    with pytest.raises(ValueError, match="two different elements are named 'Q'"):
        Line("L", [Quadrupole("Q"), Drift("Q", l=1.0)])


def test_star_import_gives_the_public_names():
    namespace = {}
    exec("from zolvex import *", namespace)
    for name in ["Element", "Marker", "Drift", "ExactDrift", "Dipole", "Quadrupole", "Sextupole", "Octupole",
                 "Tuning", "Girder", "RFCavity", "Wiggler", "Line", "Status"]:
        assert namespace[name] is getattr(zolvex, name)


def test_new_constants_agree_with_the_tables():
    from zolvex.core.interface import constants as C
    assert len(C.ALL_INDEX) == 230
    for table in ("KWD", "TWS", "LOC", "GLB"):
        for name, index in getattr(C, f"{table}_INDEX").items():
            assert C.ALL_INDEX[name] == (table, index)
    assert C.POSITION_DEPEND_NAMES == set(C.KWD_INDEX) | set(C.TWS_INDEX) | set(C.LOC_INDEX)
    assert "emitx" not in C.POSITION_DEPEND_NAMES and "betax" in C.POSITION_DEPEND_NAMES
    assert set(C.DEFAULT_ELEM_KARGS) == set(C.ELEM_INDEX)
    assert C.ELEM_INDEX["Quadrupole"] == 4 and C.ELEM_INDEX["ExactDrift"] == 16
    for type_name, defaults in C.DEFAULT_ELEM_KARGS.items():
        assert "l" in defaults, type_name
        assert set(defaults) <= set(C.KWD_INDEX), type_name
