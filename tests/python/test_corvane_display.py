"""The display command: the four listings of the command tables (exact text, Python's print), the three
native tables (exact text on the process's standard output, against a formatter written here), the
tokens that print nothing, and the order of the two output streams."""
import inspect
import io
import math
import os
import subprocess
import sys
import textwrap

import pytest

import zolvex
from zolvex import Drift, Line, Quadrupole, Sextupole, Status
from zolvex.core.corvane import Corvane
from zolvex.core.interface.constants import GLB_INDEX, KWD_INDEX

RULE = "=" * 60
LONG = ("DIM(ABS(END[0].betax-4.7428944),1e-2)/4+DIM(ABS(END[0].betay-3.0217133),1e-2)/4+"
        "DIM(ABS(END[0].alphax),1e-3)")
TWS_COLUMNS = ["coord", "betax", "alphax", "gammax", "betay", "alphay", "gammay", "etax", "etapx", "nux", "nuy",
               "dchromx", "dchromy"]


def make_line():
    """START Q1 D1 S1 D1 S2 D1 Q1 END: a transfer line whose first sextupole has four slices."""
    q1 = Quadrupole("Q1", l=0.3, k1=0.5)
    s1 = Sextupole("S1", l=0.2, k2=1.0, nslice=4)
    s2 = Sextupole("S2", l=0.2, k2=-1.0)
    d1 = Drift("D1", l=1.0)
    return Corvane("L", Status(period=False), Line("L", [q1, d1, s1, d1, s2, d1, q1]), betax=8.0, betay=4.0,
                   alphax=-0.5)


@pytest.fixture(scope="module")
def plain():
    return make_line()


@pytest.fixture(scope="module")
def full():
    lat = make_line()
    lat.parse("VAR,NAME=Q1[0].k1,LOWER=-1,UPPER=1,STEP=0.01;"
              "VAR,NAME=S1[0].k2,LOWER=-1234567.0,UPPER=1e-7,STEP=1e300;"
              "VAR,S2[0].k2:=2*S1[0].k2;")
    lat.parse(f"CONSTRAINT,EXPR:=END[0].betax;CONSTRAINT,EXPR:={LONG};")
    lat.parse("OPTIMIZE,EXPR:=END[0].betax,WEIGHT=-1;OPTIMIZE,EXPR:=END[0].betay,WEIGHT=0.5;")
    lat.parse("CHROM,AIM_DQX=1.5,KNOB=S1;CHROM,AIM_DQY=-2,KNOB=S2;")
    return lat


def shown(capsys, lat, *args, **kwargs):
    assert lat.display(*args, **kwargs) is None
    out, err = capsys.readouterr()
    assert err == ""
    return out


# ----------------------------------------------------------------------------------------- listings

def test_empty_listings(plain, capsys):
    assert shown(capsys, plain, "VAR") == (
        "VAR                           total:    0    CoVar:        0\n" + RULE + "\n" + RULE + "\n")
    for word in ("CONSTRAINT", "OPTIMIZE"):
        header = f"{word:30}total:                       0"
        assert len(header) == 60
        assert shown(capsys, plain, word) == header + "\n" + RULE + "\n" + RULE + "\n"


def test_variable_listing(full, capsys):
    assert shown(capsys, full, "VAR").splitlines() == [
        "VAR                           total:    3    CoVar:        1",
        RULE,
        "0   :NAME=Q1[0].k1                 , LOWER=         -1.0, UPPER=          1.0, STEP=         0.01;",
        "1   :NAME=S1[0].k2                 , LOWER= -1.23457e+06, UPPER=        1e-07, STEP=       1e+300;",
        "2   :S2[0].k2                            CoVar               ",
        RULE,
    ]


def test_constraint_listing_prints_long_texts_whole(full, capsys):
    assert shown(capsys, full, "CONSTRAINT").splitlines() == [
        "CONSTRAINT                    total:                       2",
        RULE,
        "0   :END[0].betax" + " " * 44,
        "1   :" + LONG,
        RULE,
    ]
    assert len(LONG) > 56


def test_objective_listing(full, capsys):
    assert shown(capsys, full, "OPTIMIZE").splitlines() == [
        "OPTIMIZE                      total:                       2",
        RULE,
        "0   :END[0].betax                                    MAXIMIZE",
        "1   :END[0].betay                                    MINIMIZE",
        RULE,
    ]


def test_expression_listing(full, capsys):
    lines = shown(capsys, full, "ID").splitlines()
    ids = full["ID"]
    # The header counts the parser's own entries (the two knob aims), the rows list every name.
    assert lines[0] == "ID                            total:                       2"
    assert lines[1] == lines[-1] == RULE
    rows = lines[2:-1]
    assert len(rows) == len(ids)
    assert rows[-2] == "78  :AIM_DQX" + " " * 36 + "1.500000e+00"
    assert rows[-1] == "79  :AIM_DQY" + " " * 35 + "-2.000000e+00"
    for i, (row, (name, value)) in enumerate(zip(rows, ids.items())):
        number, rest = row.split(":", 1)
        assert number == str(i).ljust(4)
        assert rest[:25].rstrip() == name and len(rest) == 55
        assert float(rest[25:]) == pytest.approx(value, rel=1e-6, abs=0.0)


@pytest.mark.parametrize("word", ["ID", "VAR", "CONSTRAINT", "OPTIMIZE"])
def test_listings_ignore_detail(full, capsys, word):
    assert shown(capsys, full, word, True) == shown(capsys, full, word, detail=False)


@pytest.mark.parametrize("token", ["kwd", "", None, "DVT", "STAT", "var"])
def test_other_tokens_print_nothing(full, capfd, token):
    assert full.display(token) is None
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("args, kwargs", [((5,), {}), ((b"KWD",), {}), ((), {}), (("KWD", False, 1), {}),
                                          (("KWD",), {"details": True})])
def test_argument_refusals(full, capfd, args, kwargs):
    with pytest.raises(TypeError) as info:
        full.display(*args, **kwargs)
    if args and not kwargs and len(args) == 1:
        assert str(info.value) == f"Argument 'token' has incorrect type (expected str, got {type(args[0]).__name__})"
    assert capfd.readouterr() == ("", "")


def test_signature():
    assert str(inspect.signature(Corvane.display)) == "(self, /, token, detail=False)"


def test_detail_truth_value_errors_pass_through(full):
    class NoTruth:
        def __bool__(self):
            raise RuntimeError("no truth value")
    with pytest.raises(RuntimeError, match="no truth value"):
        full.display("KWD", NoTruth())


# ----------------------------------------------------------------------------------------- native tables

def g6(v):
    """A value of the element and optics tables: default notation, 6 significant digits, width 14."""
    return "None".ljust(14) if v is None else "%-14.6g" % v


def g8(v):
    """A whole-line result: right-adjusted in width 14, 8 significant digits (the C library writes a
    NaN with its sign)."""
    if math.isnan(v):
        return ("-nan" if math.copysign(1.0, v) < 0 else "nan").rjust(14)
    return "%14.8g" % v


def kwd_reference(lat):
    names = sorted(KWD_INDEX, key=KWD_INDEX.get)
    lines = ["%-6s%-14s" % ("No.", "Name") + "".join("%-14s" % n for n in names)]
    for p, e in enumerate(lat.pyline.elems):
        lines.append("%-6d%-14s" % (p, e.name) + "".join(g6(lat[p, n]) for n in names))
    return lines


def tws_reference(lat):
    lines = ["%-6s%-14s" % ("No.", "Name") + "".join("%-14s" % n for n in TWS_COLUMNS)]
    for p, e in enumerate(lat.pyline.elems):
        lines.append("%-6d%-14s" % (p, e.name) + "".join(g6(v) for v in lat[p, TWS_COLUMNS][1]))
    return lines


def test_element_table(full, capfd):
    full.display("KWD")
    out, err = capfd.readouterr()
    assert err == ""
    assert out.splitlines() == kwd_reference(full)
    # A parameter the element lacks shows None; one it carries shows its value.
    s1 = out.splitlines()[1 + 3]
    assert s1.split()[:6] == ["3", "S1", "0.2", "None", "None", "1"]


def test_optics_table(full, capfd):
    full.display("TWS")
    out = capfd.readouterr().out
    assert out.splitlines() == tws_reference(full)
    assert out.splitlines()[0].split()[8] == "gammay"


def test_optics_table_with_every_slice(full, capfd):
    full.display("TWS", 1)
    detail = capfd.readouterr().out.splitlines()
    plain = tws_reference(full)
    # Only the four-slice sextupole opens up: its name line ends in ":", then slices 1 ... 4, the last
    # one at the exit.
    assert detail[:4] == plain[:4]
    assert detail[4] == "3     S1            :"
    for s in range(4):
        line = detail[5 + s]
        assert line.startswith(" " * 6 + str(s + 1).ljust(14)) and len(line) == 6 + 14 + 13 * 14
    assert detail[8][20:] == plain[4][20:]
    assert detail[9:] == plain[5:]


def test_whole_line_table(full, capfd):
    full.display("DVTs", True)
    out = capfd.readouterr().out
    names = sorted((n for n, i in GLB_INDEX.items() if i >= 27), key=GLB_INDEX.get)
    assert len(names) == 59 and names[0] == "dQx" and names[-1] == "inv_tau"
    assert out == "".join("%-14s%s\n" % (n, g8(full[n])) for n in names) + "\n"


def test_streams_keep_their_order_in_a_pipe():
    # With standard output a pipe, Python's print is block-buffered: without the flush before each
    # native table the listings would come after it.
    code = textwrap.dedent("""
        from zolvex import Drift, Line, Quadrupole, Status
        from zolvex.core.corvane import Corvane
        lat = Corvane("L", Status(period=False), Line("L", [Quadrupole("Q1", l=0.3, k1=0.5), Drift("D1", l=1.0)]),
                      betax=8.0, betay=4.0)
        print("one")
        lat.display("DVTs")
        print("two")
        lat.display("VAR")
        lat.display("KWD")
        print("three")
    """)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(zolvex.__file__)) + os.pathsep + env.get("PYTHONPATH", "")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.splitlines() if not line.startswith("calculate:")]
    assert lines[0] == "one" and lines[1].startswith("dQx")
    two = lines.index("two")
    assert two == 61 and lines[two - 1] == ""
    assert lines[two + 1].startswith("VAR") and lines[two + 4].startswith("No.")
    assert lines[-1] == "three" and lines[-2].startswith("3     END")


def test_a_listing_survives_output_that_changes_the_tables(monkeypatch):
    # print runs Python code: here the output stream redefines the variable while its row is pending
    # (the parser replaces the variable's node). The listing shows the table as it was when it began.
    lat = make_line()
    lat.parse("VAR,NAME=Q1[0].k1,LOWER=-1,UPPER=1,STEP=0.01;")

    class Redefining(io.StringIO):
        done = False

        def write(self, text):
            if not self.done:
                self.done = True
                lat.parse("VAR,NAME=Q1[0].k1,LOWER=-9,UPPER=9,STEP=0.5;")
            return super().write(text)

    out = Redefining()
    monkeypatch.setattr(sys, "stdout", out)
    lat.display("VAR")
    monkeypatch.undo()
    assert out.getvalue().splitlines()[2] == (
        "0   :NAME=Q1[0].k1                 , LOWER=         -1.0, UPPER=          1.0, STEP=         0.01;")
    assert lat["VAR"][1:] == [[-9.0], [9.0], [0.5]]
