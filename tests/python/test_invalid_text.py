"""Text without a UTF-8 form (a str holding a lone surrogate, as errors="surrogateescape" decoding
makes) at every door of the package that takes text: one ValueError that says what the text was for
and where it fails, before anything is changed; valid text of any script passes the same doors."""
import os
import re

import numpy as np
import pytest

from zolvex import Drift, Line, Quadrupole, Status, translate
from zolvex.core.corvane import Corvane
from zolvex.tools.distributed import LatticeSource

BAD = "Q\udc80F"


def message(what, index=None, code="DC80"):
    where = r"\d+" if index is None else str(index)
    return (rf"^{re.escape(what)}( '.*')? is not valid text: character {where} is a lone surrogate "
            rf"\(U\+{code}\), which has no UTF-8 form$")


def transfer_line():
    q, d = Quadrupole("QF", l=0.3, k1=0.5), Drift("D", l=1.0)
    return Corvane("TL", Status(period=False), Line("TL", [q, d, q]), betax=10.0, betay=5.0)


@pytest.fixture
def lat():
    return transfer_line()


def line():
    return Line("TL", [Drift("D", l=1.0)])


#: (door, what the message names, call with the text)
DOORS = [
    ("Status key", "the status field name", lambda lat, t: Status()[t]),
    ("Status key list", "the status field name", lambda lat, t: Status()[["energy", t]]),
    ("Status assignment", "the status field name", lambda lat, t: Status().__setitem__(t, 1)),
    ("Status list assignment", "the status field name", lambda lat, t: Status().__setitem__([t], 1)),
    ("Status keyword", "the status field name", lambda lat, t: Status(**{t: 1})),
    ("particle name", "the particle name", lambda lat, t: Status(particle=t)),
    ("Status.export file type", "Status.export: the filetype", lambda lat, t: Status().export("s.py", t)),
    ("element name", "the element name", lambda lat, t: Quadrupole(t, l=1.0)),
    ("element keyword", "the element keyword", lambda lat, t: Quadrupole("Q", **{t: 1.0})),
    ("element parameter read", "the element parameter name", lambda lat, t: Quadrupole("Q")[t]),
    ("element parameter write", "the element parameter name", lambda lat, t: Quadrupole("Q").__setitem__(t, 1.0)),
    ("Line name", "the line name", lambda lat, t: Line(t, [Drift("D")])),
    ("Line name assignment", "the line name", lambda lat, t: setattr(lat.pyline, "name", t)),
    ("Line.export file type", "Line.export: the filetype", lambda lat, t: lat.pyline.export("l.py", t)),
    ("lattice name", "the lattice name", lambda lat, t: Corvane(t, Status(period=False), line(), betax=1.0,
                                                                 betay=1.0)),
    ("start value keyword", "the start value keyword",
     lambda lat, t: Corvane("L", Status(period=False), line(), betax=1.0, betay=1.0, **{t: 1.0})),
    ("subscript", "the subscript", lambda lat, t: lat[t]),
    ("subscript list", "the subscript", lambda lat, t: lat[["Qx", t]]),
    ("pair selector", "the subscript", lambda lat, t: lat[t, "betax"]),
    ("pair selector list", "the subscript", lambda lat, t: lat[["QF", t], "betax"]),
    ("pair quantity", "the subscript", lambda lat, t: lat["QF", t]),
    ("pair quantity list", "the subscript", lambda lat, t: lat["QF", ["betax", t]]),
    ("assignment key", "the subscript", lambda lat, t: lat.__setitem__(t, 1.0)),
    ("assignment key list", "the subscript", lambda lat, t: lat.__setitem__(["energy", t], 1.0)),
    ("assignment pair", "the subscript", lambda lat, t: lat.__setitem__(("QF", t), 1.0)),
    ("parse", "parse: the command text", lambda lat, t: lat.parse("VAR,NAME=QF[0].k1;#" + t)),
    ("eval", "eval: the expression", lambda lat, t: lat.eval(t)),
    ("display", "display: the token", lambda lat, t: lat.display(t)),
    ("optics key", "optics: the key", lambda lat, t: lat.optics(key=t)),
    ("optics key list", "optics: the key", lambda lat, t: lat.optics(key=["betax", t])),
    ("export file type", "export: the filetype", lambda lat, t: lat.export("e.py", t)),
    ("str file type", "str: the filetype", lambda lat, t: lat.str(t)),
    ("translate", "translate: the lattice text", lambda lat, t: translate(f'Q = Quadrupole("{t}", l=1.0)')),
    ("lattice source script", "LatticeSource: the lattice script", lambda lat, t: LatticeSource(t)),
    ("lattice source command", "LatticeSource: the command text", lambda lat, t: LatticeSource("", ["Qx;", t])),
]


@pytest.mark.parametrize("what, call", [d[1:] for d in DOORS], ids=[d[0] for d in DOORS])
def test_every_door_refuses_text_without_utf8_form_with_one_value_error(lat, tmp_path, monkeypatch, what, call):
    monkeypatch.chdir(tmp_path)
    before = (lat["STAT"], lat[:, ["betax", "k1"]][1].copy(), len(lat.parser.history), lat.pyline.name)
    with pytest.raises(ValueError, match=message(what)) as info:
        call(lat, BAD)
    assert type(info.value) is ValueError
    after = (lat["STAT"], lat[:, ["betax", "k1"]][1], len(lat.parser.history), lat.pyline.name)
    assert after[0] == before[0] and after[2:] == before[2:]
    np.testing.assert_array_equal(after[1], before[1])
    assert os.listdir(tmp_path) == [], "nothing is written"


@pytest.mark.parametrize("text, index, code", [
    ("\ud800", 0, "D800"),               # a high surrogate alone
    ("ab\udfff", 2, "DFFF"),             # a low one at the end
    ("\U0001f600\udc80", 1, "DC80"),     # after a character outside the BMP (one character, not two)
    ("x" * 100 + "\udcff", 100, "DCFF"),  # too long to quote: the position says where
])
def test_the_message_says_where(text, index, code):
    with pytest.raises(ValueError, match=message("the element name", index, code)) as info:
        Quadrupole(text)
    assert ("'" in str(info.value)) == (len(text) <= 80)


@pytest.mark.parametrize("name", ["Q\u00e9", "\u03b2QF", "Q\U0001f600", "\u2028"])
def test_valid_text_of_any_script_passes(name):
    lat = Corvane(name, Status(period=False), Line("L" + name, [Quadrupole(name, l=0.3, k1=0.5)]),
                  betax=10.0, betay=5.0)
    assert lat[name].name == name and lat[name, "k1"] == 0.5
    assert lat.pyline.name == "L" + name


def test_membership_asks_only():
    # Text without a UTF-8 form names no status field: `in` says no instead of raising.
    assert BAD not in Status() and "energy" in Status()


def test_file_names_take_the_bytes_python_names_by_surrogates(lat, tmp_path):
    # U+DC80 ... U+DCFF are how Python names the bytes of a file name that is not UTF-8 (os.fsdecode):
    # they name a file; other lone surrogates name none and are refused before anything is written.
    ok = os.path.join(str(tmp_path), "tl\udc80.py")
    lat.export(ok)
    lat.pyline.export(ok + "l")
    Status().export(ok + "s")
    assert sorted(os.listdir(os.fsencode(str(tmp_path)))) == [b"tl\x80.py", b"tl\x80.pyl", b"tl\x80.pys"]
    bad = os.path.join(str(tmp_path), "tl\ud800.py")
    where = len(str(tmp_path)) + 3
    doors = [("export: the file name", lambda: lat.export(bad)),
             ("Line.export: the file name", lambda: lat.pyline.export(bad)),
             ("Status.export: the file name", lambda: Status().export(bad))]
    for what, call in doors:
        with pytest.raises(ValueError, match=message(what, where, "D800")[:-1] + " and names no file$"):
            call()
    assert len(os.listdir(str(tmp_path))) == 3
