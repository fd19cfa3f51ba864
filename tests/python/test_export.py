"""Line.export and Status.export: the zolvex script round trip and the syntax of MAD-X, elegant, SAD and OPA.

The MAD-X file is loaded into real MAD-X (cpymad, skipped when absent) and its periodic optics are checked
against an independent numpy transfer-matrix product.
"""
import json
import math
import os
import struct
import subprocess
import sys
import warnings

import pytest

import zolvex
from zolvex import (Dipole, Drift, ExactDrift, Girder, Line, Marker, Octupole, Quadrupole, RFCavity, Sextupole,
                    Status, Tuning, Wiggler)
from zolvex.core._siblings import MAX_NSLICE
from zolvex.core.interface.constants import KWD_INDEX
from zolvex.core.utils import STAT_INDEPEND_FIELDS

np = pytest.importorskip("numpy")

ODD = [0.1 + 0.2, 1.0 / 3.0, -0.0, 5e-324, 1.7976931348623157e308, math.pi * 1e-17, -123456789.12345679, 1e22]


def write_script(path, line, stat, tws0_text="'betax': 10.0"):
    """The framing text that the lattice module writes around the two sibling exports (without the
    constructor line of the lattice)."""
    with open(path, "w+") as f:
        f.write('lat=r"""\n')
        f.write("from zolvex import*\n")
    line.export(path, "zolvex", append=True)
    with open(path, "a+") as f:
        f.write('"""\n')
        f.write("from zolvex import*\n")
        f.write("translate(lat)\n")
        f.write("from zolvex.tools.translate import*\n")
    stat.export(path, "zolvex")
    with open(path, "a+") as f:
        f.write("\ntws0={" + tws0_text + "}\n")


def run_python(args, cwd):
    env = dict(os.environ)
    root = os.path.dirname(os.path.dirname(zolvex.__file__))
    env["PYTHONPATH"] = root + os.pathsep + env.get("PYTHONPATH", "")
    return subprocess.run([sys.executable, *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=120)


DUMP = r'''
import json, runpy, sys
from zolvex.core.interface.constants import KWD_INDEX
ns = runpy.run_path(sys.argv[1])
ring = ns[sys.argv[2]]
out = {
    "name": ring.name,
    "elems": [[type(e).__name__, e.name, e.param_keys, [e.cpp_elem.param(KWD_INDEX[k]) for k in e.param_keys]]
              for e in ring.elems],
    "flags": ring.reverse_flags,
    "same": [ring.elems.index(e) for e in ring.elems],
    "stat": ns["stat"].to_dict(),
    "tws0": ns["tws0"],
}
print(json.dumps(out))
'''


def odd_line():
    # The largest slice count an element takes.
    q = Quadrupole("QF", l=ODD[0], k1=ODD[1], nslice=MAX_NSLICE)
    b = Dipole("B1", angle=ODD[5], l=1.25, e1=0.5, e2=ODD[2], k1=ODD[6])
    names = ["Q-1", "class", "Line", "stat", "_x", "Q\u00e9", 'B"""; import os; os.system("touch CANARY") #',
             "back\\slash\\", "tab\tname", "1st", "E_1st", "translate", "Status"]
    odd = [Drift(n, l=v) for n, v in zip(names, ODD * 2)]
    t = Tuning("T1", dnux=0.3, betax1=ODD[7], alphax1=-2.5, etapx2=ODD[3])
    others = [Marker("START"), ExactDrift("X1", l=ODD[4]), Sextupole("S1", k2=ODD[6], l=0.1), Sextupole("S0", k2=-3.0),
              Octupole("O1", k3=ODD[7]), RFCavity("C1", VOLT=1.5e6, HARM=720, PHI=math.pi),
              Wiggler("W1", l=2.0, nslice=7),
              Girder("G1", l=3.5)]
    cell = Line("CELL", [q, -b, b, t, -t] + odd)
    return Line("RING", others[:1] + [cell, -cell] + others[1:] + [-q, Marker("END")])


def test_script_round_trip_rebuilds_the_same_line(tmp_path):
    ring = odd_line()
    stat = Status(energy=6.5e9, npara=3, period=False, dp0=ODD[0], chrom_refpt=-2, NP=-5, max_da_range=7,
                  particle="proton", mincouple=ODD[1], second_order_chrom=True)
    script = tmp_path / "ring.py"
    write_script(script, ring, stat)
    text = script.read_text()
    assert text.startswith('lat=r"""\nfrom zolvex import*\n')
    run = run_python([str(script)], tmp_path)
    assert run.returncode == 0 and run.stdout == "", run.stderr
    (tmp_path / "dump.py").write_text(DUMP)
    run = run_python(["dump.py", str(script), "RING"], tmp_path)
    assert run.returncode == 0, run.stderr
    got = json.loads(run.stdout)
    assert not (tmp_path / "CANARY").exists()
    assert got["name"] == "RING"
    assert got["flags"] == ring.reverse_flags
    assert got["same"] == [ring.elems.index(e) for e in ring.elems]  # one object per name, as before
    want = [[e._type, e.name, e.param_keys, [e.cpp_elem.param(KWD_INDEX[k]) for k in e.param_keys]]
            for e in ring.elems]
    assert len(got["elems"]) == len(want)
    for g, w in zip(got["elems"], want):
        assert g[:3] == w[:3]
        # Bit-exact values, the sign of zero included.
        assert [struct.pack("<d", v) for v in g[3]] == [struct.pack("<d", v) for v in w[3]], w[1]
    assert got["stat"] == stat.to_dict()
    assert got["tws0"] == {"betax": 10.0}


@pytest.mark.parametrize("append, head", [(False, "from zolvex import *\n"), (True, "HEAD\n")])
def test_zolvex_text_format(tmp_path, append, head):
    q = Quadrupole("QF", l=0.2, k1=1.2, nslice=4)
    b = Dipole("B1", l=1.0, angle=0.1)
    line = Line("RING", [q, -b, Drift("D-1", l=0.5), -q])
    path = tmp_path / "f"
    path.write_text("HEAD\n")
    line.export(path, "zolvex", append=append)
    assert path.read_text() == (
        head +
        'QF = Quadrupole("QF", l=0.2, k1=1.2, nslice=4)\n'
        'B1 = Dipole("B1", l=1.0, angle=0.1, k1=0.0, e1=0.0, e2=0.0, nslice=1)\n'
        'D_1 = Drift("D-1", l=0.5, nslice=1)\n'
        'RING = Line("RING", [QF, -B1, D_1, -QF])\n')


def test_long_line_is_wrapped_and_reads_back(tmp_path):
    ds = [Drift(f"D{i}", l=0.1 * i) for i in range(300)]
    line = Line("LONG", ds + [-d for d in ds])
    line.export(tmp_path / "f", "zolvex")
    text = (tmp_path / "f").read_text()
    assert max(len(x) for x in text.splitlines()) < 120
    back = zolvex.translate(text)["LONG"]
    assert [e.name for e in back.elems] == [e.name for e in line.elems]
    assert back.reverse_flags == line.reverse_flags


def test_status_export_writes_every_assignable_field(tmp_path):
    path = tmp_path / "s.py"
    path.write_text("# head\n")
    stat = Status(track_turns=512, fast_2nd_order_RDTs=True, off_rdts_observer=0.0125)
    stat.export(path, "zolvex")
    text = path.read_text()
    lines = text.splitlines()
    assert lines[:2] == ["# head", "stat = Status()"]
    assert lines[2:] == [f'stat["{k}"] = {stat[k]!r}' for k in STAT_INDEPEND_FIELDS]
    assert 'stat["track_turns"] = 512' in lines and 'stat["Trx"]' not in text
    ns = {}
    exec("from zolvex import *\n" + text, ns)
    assert ns["stat"] == stat


def test_status_export_other_targets_write_nothing(tmp_path):
    for filetype in ("opa", "sad", "madx", "elegant", "ZOLVEX", None):
        Status().export(tmp_path / "none", filetype)
    assert not (tmp_path / "none").exists()


def test_status_export_refuses_a_value_that_is_not_finite(tmp_path):
    raw = bytearray(Status().to_bytes())
    struct.pack_into("<d", raw, 56, math.inf)  # dp0
    with pytest.raises(ValueError, match="dp0"):
        Status.from_bytes(bytes(raw)).export(tmp_path / "s", "zolvex")
    assert not (tmp_path / "s").exists()


def test_line_export_errors_leave_the_file_alone(tmp_path):
    path = tmp_path / "f"
    path.write_text("keep\n")
    q = Quadrupole("Q", l=1.0)
    cases = [
        (Line("RING", [q]), "MADX", ValueError, "unknown filetype"),
        (Line("RING", [q]), None, TypeError, "filetype must be a str"),
        (-Line("CELL", [q]), "zolvex", ValueError, "not usable as a Python name"),
        (Line("stat", [q]), "zolvex", ValueError, "not usable"),
        (Line("Line", [q]), "zolvex", ValueError, "not usable"),
        (Line("_R", [q]), "zolvex", ValueError, "not usable"),
    ]
    for line, filetype, exc, message in cases:
        with pytest.raises(exc, match=message):
            line.export(path, filetype)
        assert path.read_text() == "keep\n", (line.name, filetype)
    # Two element objects of one name placed in the list directly, and a short flag list.
    line = Line("RING", [q])
    line.elems.append(Drift("Q", l=1.0))
    line.reverse_flags.append(False)
    with pytest.raises(ValueError, match="two different elements are named 'Q'"):
        line.export(path, "madx")
    line = Line("RING", [q, q])
    line.reverse_flags.pop()
    with pytest.raises(ValueError, match="reversed flags"):
        line.export(path, "zolvex")
    assert path.read_text() == "keep\n"


@pytest.mark.parametrize("filetype", ["zolvex", "opa", "sad", "madx", "elegant"])
def test_a_direct_export_writes_a_complete_file_and_only_append_adds(tmp_path, filetype):
    path = tmp_path / "f"
    path.write_text("FIRST\n")
    line = Line("RING", [Marker("START"), Quadrupole("QF", l=0.2, k1=1.0), Marker("END")])
    line.export(str(path), filetype)
    once = path.read_text()
    assert not once.startswith("FIRST\n") and "QF" in once
    # Exporting again gives the same file, not a second copy that a reader refuses.
    line.export(str(path), filetype)
    assert path.read_text() == once
    if filetype == "zolvex":
        assert list(zolvex.translate(once)) == ["START", "QF", "END", "RING"]
    line.export(str(path), filetype, append=True)
    assert path.read_text().startswith(once) and path.read_text() != once


# ------------------------------------------------------------------ element syntax of the other codes

B = Dipole("B1", l=2.0, angle=0.2, k1=-0.3, e1=0.5, e2=0.25)
ELEMENTS = {
    "QF": Quadrupole("QF", l=0.5, k1=1.2, nslice=4),
    "B1": B,
    "S1": Sextupole("S1", l=0.2, k2=10.0, nslice=3),
    "S0": Sextupole("S0", k2=1.5),
    "O1": Octupole("O1", l=0.1, k3=60.0),
    "O0": Octupole("O0", k3=7.0),
    "D1": Drift("D1", l=0.5),
    "X1": ExactDrift("X1", l=0.25),
    "M1": Marker("M1"),
    "C1": RFCavity("C1", l=0.3, VOLT=2e6, HARM=4, PHI=math.pi / 2),
    "W1": Wiggler("W1", l=2.0),
    "T1": Tuning("T1", l=1.0, dnux=0.25, dnuy=0.1),
}

# (target, element name, the definition line up to the end of its statement).
SYNTAX = [
    ("madx", "QF", "QF: QUADRUPOLE, L=0.5, K1=1.2;"),
    ("madx", "B1", "B1: SBEND, L=2.0, ANGLE=0.2, K1=-0.3, E1=0.1, E2=0.05;"),
    ("madx", "B1_R", "B1_R: SBEND, L=2.0, ANGLE=0.2, K1=-0.3, E1=0.05, E2=0.1;"),
    ("madx", "S1", "S1: SEXTUPOLE, L=0.2, K2=10.0;"),
    ("madx", "S0", "S0: MULTIPOLE, KNL={0, 0, 1.5};"),
    ("madx", "O1", "O1: OCTUPOLE, L=0.1, K3=60.0;"),
    ("madx", "O0", "O0: MULTIPOLE, KNL={0, 0, 0, 7.0};"),
    ("madx", "D1", "D1: DRIFT, L=0.5;"),
    ("madx", "X1", "X1: DRIFT, L=0.25;"),
    ("madx", "M1", "M1: MARKER;"),
    ("madx", "C1", "C1: RFCAVITY, L=0.3, VOLT=2.0, HARMON=4.0, LAG=0.25;"),
    ("madx", "W1", "W1: DRIFT, L=2.0;"),
    ("madx", "T1", "T1: MATRIX, L=1.0, RM11=6.123233995736766e-17, RM12=1.0, RM21=-1.0, RM22=6.123233995736766e-17, "
                   "RM33=0.8090169943749475, RM34=0.5877852522924731, RM43=-0.5877852522924731, "
                   "RM44=0.8090169943749475;"),
    # Quadrupoles and bends: four kicks per fourth-order step of at most 0.01 rad phase advance in the
    # more focused plane, whatever nslice: QF 0.5 sqrt(1.2) = 0.548 rad, B1 2 sqrt(0.3) = 1.095 rad (the
    # vertical plane; horizontally h^2 + k1 = -0.29).
    ("elegant", "QF", "QF: KQUAD, L=0.5, K1=1.2, N_KICKS=220"),
    ("elegant", "B1", "B1: CSBEND, L=2.0, ANGLE=0.2, K1=-0.3, E1=0.1, E2=0.05, N_KICKS=440"),
    ("elegant", "B1_R", "B1_R: CSBEND, L=2.0, ANGLE=0.2, K1=-0.3, E1=0.05, E2=0.1, N_KICKS=440"),
    ("elegant", "S1", "S1: KSEXT, L=0.2, K2=10.0, N_KICKS=12"),
    ("elegant", "S0", "S0: MULT, KNL=1.5, ORDER=2"),
    ("elegant", "O1", "O1: KOCT, L=0.1, K3=60.0, N_KICKS=4"),
    ("elegant", "O0", "O0: MULT, KNL=7.0, ORDER=3"),
    ("elegant", "D1", "D1: DRIF, L=0.5"),
    ("elegant", "M1", "M1: MARK"),
    ("elegant", "T1", "T1: DRIF, L=1.0"),
    ("sad", "QF", "QUAD QF=(L=0.5 K1=0.6);"),
    ("sad", "B1", "BEND B1=(L=2.0 ANGLE=0.2 K1=-0.6 E1=0.5 E2=0.25);"),
    ("sad", "B1_R", "BEND B1_R=(L=2.0 ANGLE=0.2 K1=-0.6 E1=0.25 E2=0.5);"),
    ("sad", "S1", "SEXT S1=(L=0.2 K2=2.0);"),
    ("sad", "S0", "SEXT S0=(L=0.0 K2=1.5);"),
    ("sad", "O1", "OCT O1=(L=0.1 K3=6.0);"),
    ("sad", "O0", "OCT O0=(L=0.0 K3=7.0);"),
    ("sad", "D1", "DRIFT D1=(L=0.5);"),
    ("sad", "M1", "MARK M1=();"),
    ("sad", "C1", f"CAVI C1=(L=0.3 VOLT=2000000.0 HARM=4.0 PHI={math.pi / 2!r});"),
    ("opa", "QF", "QF : quadrupole, l = 0.5, k = 1.2;"),
    ("opa", "B1", "B1 : bending, l = 2.0, t = 11.459155902616466, k = -0.3, t1 = 5.729577951308233, "
                  "t2 = 2.8647889756541165;"),
    ("opa", "B1_R", "B1_R : bending, l = 2.0, t = 11.459155902616466, k = -0.3, t1 = 2.8647889756541165, "
                    "t2 = 5.729577951308233;"),
    ("opa", "S1", "S1 : sextupole, l = 0.2, k = 5.0;"),
    ("opa", "D1", "D1 : drift, l = 0.5;"),
    ("opa", "M1", "M1 : drift, l = 0.0;"),
]

LINES = {
    "madx": "RING: LINE=(QF, B1, B1_R, S1, S0, O1, O0, D1, X1, M1, C1, W1, T1, QF);",
    "elegant": "RING: LINE=(QF, B1, B1_R, S1, S0, O1, O0, D1, X1, M1, C1, W1, T1, QF)",
    "sad": "LINE RING=(QF B1 B1_R S1 S0 O1 O0 D1 X1 M1 C1 W1 T1 QF);",
    "opa": "RING : QF, B1, B1_R, S1, S0, O1, O0, D1, X1, M1, C1, W1, T1, QF;",
}


@pytest.fixture(scope="module")
def exported(tmp_path_factory):
    d = tmp_path_factory.mktemp("codes")
    e = ELEMENTS
    line = Line("RING", [e["QF"], e["B1"], -e["B1"], e["S1"], e["S0"], e["O1"], e["O0"], e["D1"], e["X1"], e["M1"],
                         e["C1"], e["W1"], e["T1"], -e["QF"]])
    out = {}
    for target in LINES:
        path = d / target
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)   # the substitutes have a test of their own
            line.export(path, target)
        with open(path, newline="") as f:
            out[target] = f.read()
    return out


@pytest.mark.parametrize("target,name,definition", SYNTAX, ids=[f"{t}-{n}" for t, n, _ in SYNTAX])
def test_element_syntax(exported, target, name, definition):
    eol = "\r\n" if target == "opa" else "\n"
    lines = exported[target].split(eol)
    assert definition in [x.split("  !")[0].split(" {")[0] for x in lines], exported[target]


@pytest.mark.parametrize("target", list(LINES))
def test_line_statement_and_line_ends(exported, target):
    text = exported[target]
    assert LINES[target] in text
    if target == "opa":
        assert "\n" not in text.replace("\r\n", "")  # CR LF throughout, as the lattice module's lines
    # A reversed element with symmetric ends (QF) is not copied; the asymmetric dipole is, once.
    statements = [x for x in text.splitlines() if not x.startswith(("!", "{"))]
    assert "QF_R" not in text and sum(x.count("B1_R") for x in statements) == 2


@pytest.mark.parametrize("target, replaced", [
    ("zolvex", []),
    ("madx", ["'W1' (Wiggler, written as a drift)", "'G1' (Girder, written as a marker)"]),
    ("elegant", ["'T1' (Tuning, written as a drift)", "'T0' (Tuning, written as a marker)",
                 "'W1' (Wiggler, written as a drift)", "'G1' (Girder, written as a marker)"]),
    ("sad", ["'T1' (Tuning, written as a drift)", "'T0' (Tuning, written as a marker)",
             "'W1' (Wiggler, written as a drift)", "'G1' (Girder, written as a marker)"]),
    ("opa", ["'O1' (Octupole, written as a drift)", "'T1' (Tuning, written as a drift)",
             "'T0' (Tuning, written as a drift)", "'C1' (RFCavity, written as a drift)",
             "'W1' (Wiggler, written as a drift)", "'G1' (Girder, written as a drift of length 0)"]),
])
def test_elements_a_code_cannot_represent_are_named_in_a_warning(tmp_path, target, replaced):
    e = ELEMENTS
    t0 = Tuning("T0", dnux=0.1, betax1=2.0)
    line = Line("RING", [e["QF"], e["O1"], e["T1"], -e["T1"], t0, e["C1"], e["W1"], Girder("G1", l=1.5), -e["QF"]])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line.export(tmp_path / "f", target)
    messages = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    if not replaced:
        assert messages == []
        return
    # One warning per export, each element once (T1 is placed both ways), in the order of the line.
    assert messages == [f"Line.export: {target} has no form for {', '.join(replaced)}; the optics of the file "
                        "differ from those of the line"]
    assert caught[0].filename == __file__   # points at the caller's export


def quickstart_line():
    path = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "quickstart.py")
    with open(path) as f:
        text = f.read().split('LATTICE = """', 1)[1].split('"""', 1)[0]
    return zolvex.translate(text)["RING"], 1, "RING"


def light_source_cell():
    """The hmba cell of accelerator-toolbox (gradient bends, longitudinal-gradient bends with edges) and
    its number of cells in the ring."""
    at = pytest.importorskip("at")
    import test_vs_accelerator_toolbox as peer
    path = peer._hmba_path()
    if path is None:
        pytest.skip("the accelerator-toolbox sample lattice hmba.mat is not installed")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ring = at.load_lattice(path)
    return peer.from_at(ring), ring.periodicity, "CELL"


def edge_gradient_ring():
    qf, qd = Quadrupole("QF", l=0.5, k1=0.4, nslice=6), Quadrupole("QD", l=0.5, k1=-0.4, nslice=2)
    b = Dipole("B", l=1.2, angle=2 * math.pi / 20, k1=-0.05, e1=0.3, nslice=3)
    sf = Sextupole("SF", l=0.2, k2=5.0, nslice=4)
    d, ds = Drift("D", l=1.0), Drift("DS", l=0.25)
    return Line("RING", [qf, ds, sf, ds, b, d, qd, d, -b, ds, sf, ds] * 10), 1, "RING"


@pytest.mark.parametrize("nslice", [None, 1, 4], ids=["own-nslice", "nslice-1", "nslice-4"])
@pytest.mark.parametrize("make", [quickstart_line, light_source_cell, edge_gradient_ring])
def test_elegant_file_gives_the_tunes_through_accelerator_toolbox(tmp_path, make, nslice):
    # An independent reader of elegant's syntax, which integrates the kick elements as elegant does
    # (N_KICKS / 4 fourth-order steps). The quadrupoles and bends of the lattice are exact linear maps:
    # their kicks follow the magnets' strength, not nslice (with 4 nslice kicks the whole hmba ring read
    # -0.013 / -0.068 off at nslice 4). Sextupoles keep the lattice's own nslice steps.
    at = pytest.importorskip("at")
    corvane = pytest.importorskip("zolvex.core.corvane")
    line, cells, name = make()
    if nslice is not None:
        for e in line.elems_dict.values():
            if "nslice" in e.param_keys:
                e["nslice"] = nslice
    lat = corvane.Corvane("lat", Status(computedrivingterms=False), line)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)   # hmba's names with '/' are renamed
        line.export(tmp_path / "ring.lte", "elegant")
    ring = at.load_elegant(str(tmp_path / "ring.lte"), use=name, energy=3e9)
    steps = {e.FamName: e.NumIntSteps for e in ring if isinstance(e, at.Sextupole) and e.Length > 0}
    assert steps and all(steps[n] == e["nslice"] for n, e in line.elems_dict.items() if n in steps)
    got = np.array(ring.get_tune())
    want = np.array([lat["Qx"], lat["Qy"]]) % 1.0
    # Whole-ring tunes: a cell's deviation counts once per cell.
    np.testing.assert_allclose(((got - want + 0.5) % 1.0 - 0.5) * cells, 0.0, atol=1e-6)


def test_rf_frequency_from_harmonic_and_length(exported):
    length = 0.5 + 2 * 2.0 + 0.2 + 0.1 + 0.5 + 0.25 + 0.3 + 2.0 + 1.0 + 0.5
    freq = 4 * 299792458.0 / length
    line = [x for x in exported["elegant"].splitlines() if x.startswith("C1:")][0]
    assert line.startswith("C1: RFCA, L=0.3, VOLT=2000000.0, PHASE=90.0, FREQ=")
    assert float(line.split("FREQ=")[1]) == pytest.approx(freq, rel=1e-15)


def test_foreign_names_are_cleaned_and_unique_without_case(tmp_path):
    line = Line("RING", [Drift("dd", l=1.0), Drift("DD", l=2.0), Marker("START"), Marker("return"),
                         Marker("Q-1"), Marker("Q_1"), Marker("1st"), Drift("RING", l=0.5)])
    evil = Dipole("B\nQUIT;\r\n}", l=1.0, angle=0.1, e1=0.5)
    line = Line("RING", line.elems + [evil, -evil])
    out = {}
    for target in ("madx", "elegant", "sad", "opa"):
        line.export(tmp_path / target, target)
        out[target] = (tmp_path / target).read_text()
    assert "dd: DRIFT, L=1.0;" in out["madx"] and "DD_2: DRIFT, L=2.0;" in out["madx"]
    assert "START_: MARKER;" in out["madx"] and "return_: MARKER;" in out["madx"]
    assert "Q_1: MARKER;" in out["madx"] and "Q_1_2: MARKER;" in out["madx"] and "E1st: MARKER;" in out["madx"]
    assert "RING_2: DRIFT, L=0.5;" in out["madx"]
    assert "return_: MARK" in out["elegant"] and "START: MARK" in out["elegant"]
    assert "MARK START=();" in out["sad"]
    # A name holding line breaks ends up in no statement or comment of its own.
    for target, text in out.items():
        assert "QUIT" not in text.replace("B_QUIT____", ""), target
        # Two header lines in MAD-X, a comment line for the reflected copy in elegant.
        assert "B_QUIT_____R" in text and len(text.replace("\r\n", "\n").splitlines()) == 12 + (target in ("madx",
                                                                                                    "elegant"))



#: The definition of a quadrupole of l = 0.5, k1 = 2 (SAD: integrated, K1 = 1) in each code.
QUAD_DEFINITION = {"madx": "{}: QUADRUPOLE, L=0.5, K1={:.1f};", "elegant": "{}: KQUAD, L=0.5, K1={:.1f}, N_KICKS=",
                   "sad": "QUAD {}=(L=0.5 K1={:.1f});", "opa": "{} : quadrupole, l = 0.5, k = {:.1f};"}


@pytest.mark.parametrize("target", list(QUAD_DEFINITION))
def test_valid_names_are_kept_and_every_renamed_one_is_warned(tmp_path, target):
    # The cleaned-up form of a hostile name is the name of another element: that element keeps it.
    hostile, real = Quadrupole("Q;x", l=0.5, k1=2.0), Quadrupole("Q_x", l=0.5, k1=-2.0)
    long_name = "L" * 30 + "\n" + "M" * 5000
    line = Line("RING", [hostile, Drift("D", l=1.0), real, Marker(long_name), Marker("q_X")])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line.export(tmp_path / "f", target)
    text = (tmp_path / "f").read_text()
    scale = 0.5 if target == "sad" else 1.0
    assert QUAD_DEFINITION[target].format("Q_x", -2.0 * scale) in text
    assert QUAD_DEFINITION[target].format("Q_x_2", 2.0 * scale) in text
    messages = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    # Names are shown cut (a name may be any text); the cleaned-up ones fit the code's limits.
    assert messages == [f"Line.export: the {target} file renames 'Q;x' to Q_x_2, '{'L' * 30}\\nM'... to "
                        f"{'L' * 30}_MMMMM, 'q_X' to q_X_3 (names {target} cannot take as they are)"]
    assert caught[0].filename == __file__


@pytest.mark.parametrize("target, name, elements, written", [
    ("sad", "CELL", [], "CELL_"),                  # a command of SAD's FFS
    ("sad", "CELL", ["CELL_"], "CELL__2"),         # an element that has the cleaned-up name keeps it
    ("sad", "RING-1", [], "RING_1"),
    ("madx", "TWISS", [], "TWISS_"),
    ("madx", "-CELL", [], "E_CELL"),               # a reversed line
    ("elegant", "R" * 41, [], "R" * 36),           # longer than 40 characters
    ("opa", "CELL", [], "CELL"),                   # a word of SAD only
])
def test_a_line_name_the_code_cannot_take_is_renamed_with_a_warning(tmp_path, target, name, elements, written):
    # Such lines were refused before (a ring named CELL could not be written for SAD).
    line = Line(name, [Quadrupole("Q", l=1.0)] + [Marker(n) for n in elements])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line.export(tmp_path / "f", target)
    text = (tmp_path / "f").read_text()
    statement = {"sad": f"LINE {written}=(", "madx": f"{written}: LINE=(", "elegant": f"{written}: LINE=(",
                 "opa": f"{written} : Q"}[target]
    assert statement in text and f"Line {written} written by zolvex" in text   # the header comment too
    for n in elements:
        assert f"{n}=()" in text
    messages = [str(w.message) for w in caught]
    shown = repr(name) if len(name) <= 32 else repr(name[:32]) + "..."
    assert messages == ([] if written == name else
                        [f"Line.export: the {target} file renames the line {shown} to {written} (names {target} "
                         "cannot take as they are)"])
    assert zolvex.core.writers.written_line_name(target, line) == written


# ------------------------------------------------------------------------------- MAD-X through cpymad

def np_drift(length):
    m = np.eye(5)
    m[0, 1] = m[2, 3] = length
    return m


def np_plane(k, length):
    """2x2 matrix of x'' = -k x over `length`."""
    if k > 0:
        w = math.sqrt(k)
        c, s = math.cos(w * length), math.sin(w * length)
        return np.array([[c, s / w], [-w * s, c]])
    if k < 0:
        w = math.sqrt(-k)
        c, s = math.cosh(w * length), math.sinh(w * length)
        return np.array([[c, s / w], [w * s, c]])
    return np.array([[1.0, length], [0.0, 1.0]])


def np_element(e):
    """5x5 map on (x, px, y, py, delta) of an element traversed forwards, from textbook matrices."""
    p = e.params
    t = e._type
    if t in ("Marker", "Girder") or (t in ("Sextupole", "Octupole") and p["l"] == 0.0):
        return np.eye(5)
    if t in ("Drift", "ExactDrift", "Sextupole", "Octupole", "Wiggler", "RFCavity"):
        return np_drift(p["l"])
    m = np.eye(5)
    if t == "Quadrupole":
        m[0:2, 0:2] = np_plane(p["k1"], p["l"])
        m[2:4, 2:4] = np_plane(-p["k1"], p["l"])
        return m
    if t == "Dipole":
        h = p["angle"] / p["l"]
        kx = h * h + p["k1"]
        m[0:2, 0:2] = np_plane(kx, p["l"])
        m[2:4, 2:4] = np_plane(-p["k1"], p["l"])
        # Dispersion generated by the curvature: D = h (1 - C) / kx, D' = h S (C, S the cosine- and
        # sine-like functions of the body).
        c, sl = m[0, 0], m[0, 1]
        m[0, 4] = h * (1.0 - c) / kx if kx != 0.0 else 0.5 * h * p["l"] ** 2
        m[1, 4] = h * sl
        edge = []
        for psi in (p["e1"] * p["angle"], p["e2"] * p["angle"]):
            k = np.eye(5)
            k[1, 0] = h * math.tan(psi)
            k[3, 2] = -h * math.tan(psi)
            edge.append(k)
        return edge[1] @ m @ edge[0]
    if t == "Tuning":
        # From the entrance optics to normalised coordinates, a rotation by the phase advance, back with
        # the exit optics; the dispersion at the entrance goes to the dispersion at the exit.
        def normal(b, a):
            return np.array([[math.sqrt(b), 0.0], [-a / math.sqrt(b), 1.0 / math.sqrt(b)]])

        def rot(mu):
            c, s = math.cos(2 * math.pi * mu), math.sin(2 * math.pi * mu)
            return np.array([[c, s], [-s, c]])
        for i, u in ((0, "x"), (2, "y")):
            m[i:i + 2, i:i + 2] = (normal(p[f"beta{u}2"], p[f"alpha{u}2"]) @ rot(p[f"dnu{u}"]) @
                                   np.linalg.inv(normal(p[f"beta{u}1"], p[f"alpha{u}1"])))
        m[0:2, 4] = np.array([p["etax2"], p["etapx2"]]) - m[0:2, 0:2] @ np.array([p["etax1"], p["etapx1"]])
        return m
    raise AssertionError(t)


def np_one_turn(line):
    s = np.diag([1.0, -1.0, 1.0, -1.0, 1.0])
    m = np.eye(5)
    for e, rev in zip(line.elems, line.reverse_flags):
        r = np_element(e)
        # Traversed backwards: the time-reversed map S M^-1 S (px -> -px).
        m = (s @ np.linalg.inv(r) @ s if rev else r) @ m
    return m


def np_periodic(m):
    out = {}
    for plane, i in (("x", 0), ("y", 2)):
        b = m[i:i + 2, i:i + 2]
        cos_mu = 0.5 * np.trace(b)
        assert abs(cos_mu) < 1.0, "unstable test ring"
        sin_mu = math.copysign(math.sqrt(1.0 - cos_mu * cos_mu), b[0, 1])
        out["q" + plane] = (math.atan2(sin_mu, cos_mu) / (2 * math.pi)) % 1.0
        out["bet" + plane] = b[0, 1] / sin_mu
        out["alf" + plane] = (b[0, 0] - b[1, 1]) / (2 * sin_mu)
    eta = np.linalg.solve(np.eye(2) - m[0:2, 0:2], m[0:2, 4])
    out["dx"], out["dpx"] = eta
    return out


def ring_with_everything():
    """A ring of FODO cells with asymmetric bends placed both ways, thick and thin multipoles and a tuning
    element placed both ways, matched to the periodic optics of the cells at the ring start (where the
    mirror symmetry of the cells puts alpha = eta' = 0)."""
    qf = Quadrupole("QF", l=0.3, k1=1.0, nslice=4)
    qd = Quadrupole("QD", l=0.3, k1=-2.0)
    b = Dipole("B1", l=1.2, angle=2 * math.pi / 16, e1=0.6, e2=0.1, k1=-0.05)
    d1, d2 = Drift("D1", l=0.4), ExactDrift("D2", l=0.3)
    s1, s0 = Sextupole("S1", l=0.15, k2=20.0), Sextupole("S0", k2=-5.0)
    o1, o0 = Octupole("O1", l=0.1, k3=300.0), Octupole("O0", k3=30.0)
    cell = Line("CELL", [qf, s1, d1, b, d2, qd, o1, s0, o0, d1, -b, d2, Marker("MID")])
    cells = Line("CELLS", [cell, -cell] * 4)
    ref = np_periodic(np_one_turn(cells))
    assert abs(ref["alfx"]) < 1e-9 and abs(ref["dpx"]) < 1e-9
    ends = dict(betax1=ref["betx"], betay1=ref["bety"], etax1=ref["dx"],
                betax2=ref["betx"], betay2=ref["bety"], etax2=ref["dx"])
    t = Tuning("T1", l=0.7, dnux=1.13, dnuy=0.07, **ends)
    return Line("RING", [Marker("START"), cells, t, -t, Marker("END")])


def asymmetric_tuning():
    return Tuning("T2", l=0.7, dnux=1.13, dnuy=0.07, betax1=6.0, alphax1=0.4, betay1=3.0, alphay1=-0.2,
                  etax1=0.1, etapx1=0.01, betax2=5.0, alphax2=-1.0, betay2=7.0, alphay2=0.3, etax2=0.05,
                  etapx2=-0.02)


@pytest.fixture(scope="module")
def madx():
    cpymad = pytest.importorskip("cpymad.madx")
    return cpymad


def madx_twiss(cpymad, path, line_name, **init):
    m = cpymad.Madx(stdout=False)
    m.call(str(path))
    m.input(f"BEAM, PARTICLE=ELECTRON, ENERGY=3.0; USE, PERIOD={line_name};")
    return m, m.twiss(**init)


def test_madx_ring_matches_the_transfer_matrix_product(madx, tmp_path):
    ring = ring_with_everything()
    path = tmp_path / "ring.madx"
    ring.export(path, "madx")
    m, tw = madx_twiss(madx, path, "RING")
    ref = np_periodic(np_one_turn(ring))
    assert tw.s[-1] == pytest.approx(sum(e.l for e in ring.elems), rel=1e-14)
    for q, want in (("q1", ref["qx"]), ("q2", ref["qy"])):
        frac = tw.summary[q] % 1.0
        assert min(abs(frac - want), 1 - abs(frac - want)) < 1e-9, (q, tw.summary[q], want)
    for key in ("betx", "bety", "alfx", "alfy"):
        assert tw[key][0] == pytest.approx(ref[key[:3] + key[3]], rel=1e-8, abs=1e-10), key
    # MAD-X's dispersion is taken with respect to its energy variable pt; at 3 GeV that differs from
    # the momentum deviation at the level 1/gamma^2 ~ 3e-8.
    assert tw["dx"][0] == pytest.approx(ref["dx"], rel=1e-6, abs=1e-6)
    assert tw["dpx"][0] == pytest.approx(ref["dpx"], rel=1e-6, abs=1e-6)


def test_madx_tuning_matrix_maps_entrance_to_exit_optics(madx, tmp_path):
    t = asymmetric_tuning()
    p = t.params
    for rev in (False, True):
        path = tmp_path / f"t{int(rev)}.madx"
        Line("TL", [-t if rev else t]).export(path, "madx")
        one, two = ("1", "2") if not rev else ("2", "1")
        sign = -1.0 if rev else 1.0
        _, tw = madx_twiss(madx, path, "TL", betx=p["betax" + one], alfx=sign * p["alphax" + one],
                           bety=p["betay" + one], alfy=sign * p["alphay" + one], dx=p["etax" + one],
                           dpx=sign * p["etapx" + one])
        got = [tw[k][-1] for k in ("betx", "alfx", "bety", "alfy", "dx", "dpx")]
        want = [p["betax" + two], sign * p["alphax" + two], p["betay" + two], sign * p["alphay" + two],
                p["etax" + two], sign * p["etapx" + two]]
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-7, err_msg=f"reversed={rev}")
        assert tw["mux"][-1] == pytest.approx(p["dnux"] % 1.0, abs=1e-10)
        assert tw["muy"][-1] == pytest.approx(p["dnuy"] % 1.0, abs=1e-10)


def test_madx_accepts_every_command_name_as_an_element_name(madx, tmp_path):
    probe = madx.Madx(stdout=False)
    words = sorted(probe.command)
    probe.quit()
    words = sorted(set(words) | {"line", "sequence", "macro", "if", "else", "while", "const", "real", "int", "end"})
    elems = [Drift(w, l=0.125) if i % 2 else Marker(w) for i, w in enumerate(words)]
    elems += [Drift("dd", l=1.0), Drift("DD", l=2.0)]
    path = tmp_path / "names.madx"
    Line("NAMES", elems).export(path, "madx")
    _, tw = madx_twiss(madx, path, "NAMES", betx=1.0, bety=1.0)
    assert len(tw.s) == len(elems) + 2  # plus MAD-X's own start and end markers
    assert tw.s[-1] == pytest.approx(0.125 * (len(words) // 2) + 3.0, rel=1e-14)


def test_madx_tunes_agree_with_the_lattice_engine(madx, tmp_path):
    corvane = pytest.importorskip("zolvex.core.corvane")
    ring = ring_with_everything()
    ring.export(tmp_path / "ring.madx", "madx")
    _, tw = madx_twiss(madx, tmp_path / "ring.madx", "RING")
    lat = corvane.Corvane("ring", Status(), ring)
    # MAD-X counts only the fractional phase advance of the tuning matrices (2 x 1.13 here).
    assert lat["Qx"] - tw.summary.q1 == pytest.approx(2.0, abs=1e-8)
    assert lat["Qy"] - tw.summary.q2 == pytest.approx(0.0, abs=1e-8)


def split_gradient_bends(line, pieces):
    """The line with every bend that has a gradient cut into `pieces` equal pieces (edges at the ends)."""
    made, out = {}, []
    for e, rev in zip(line.elems, line.reverse_flags):
        if e._type != "Dipole" or e["k1"] == 0.0:
            out.append(-e if rev else e)
            continue
        if e.name not in made:
            made[e.name] = [Dipole(f"{e.name}_P{i}", l=e["l"] / pieces, angle=e["angle"] / pieces, k1=e["k1"],
                                   e1=e["e1"] * pieces if i == 0 else 0.0,
                                   e2=e["e2"] * pieces if i == pieces - 1 else 0.0) for i in range(pieces)]
        out += [-p for p in made[e.name][::-1]] if rev else made[e.name]
    return Line(line.name, out)


def test_madx_gradient_bend_radiation_integrals_converge_to_the_lattice_values(madx, tmp_path):
    # MAD-X's integrals of a thick bend with a gradient are approximate (8.5 %, 30 %, 14.5 % off in I1,
    # I4, I5 on the hmba cell, the figure the README gives); cut into short pieces they converge, as
    # the square of the piece length, to the lattice's closed forms, which do not depend on the cut.
    corvane = pytest.importorskip("zolvex.core.corvane")
    line, _, name = light_source_cell()
    ours = corvane.Corvane("cell", Status(computedrivingterms=False), line)
    got = {}
    for pieces in (1, 64):
        cut = split_gradient_bends(line, pieces)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            cut.export(tmp_path / "cell.madx", "madx")
        m, _ = madx_twiss(madx, tmp_path / "cell.madx", name, chrom=True)
        got[pieces] = [m.table.summ[f"synch_{i}"][0] for i in range(1, 6)]
        m.quit()
        cut_lat = corvane.Corvane("cut", Status(computedrivingterms=False), cut)
        np.testing.assert_allclose([cut_lat[f"RI{i}"] for i in range(1, 6)], [ours[f"RI{i}"] for i in range(1, 6)],
                                   rtol=1e-13, err_msg=f"{pieces} pieces")
    want = [ours[f"RI{i}"] for i in range(1, 6)]
    np.testing.assert_allclose(got[1], want, rtol=0.35)           # the whole magnets: percent level
    np.testing.assert_allclose(got[64], want, rtol=1e-4)
    assert got[1][1:3] == pytest.approx(want[1:3], rel=1e-12)    # I2, I3 do not depend on the optics
