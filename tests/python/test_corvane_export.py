"""Export of a lattice and the constructor line of its script: the exact framing text of every target
around the sibling exports, the start-optics threshold and number format, the refusals, and the round
trips (the script run by Python rebuilds a lattice with the same results; the MAD-X file gives MAD-X the
same tunes)."""
import inspect
import json
import math
import os
import subprocess
import sys
import warnings

import pytest

import corvane_rings as rings
import zolvex
from zolvex import Dipole, Drift, Line, Quadrupole, Sextupole, Status
from zolvex.core.corvane import Corvane


def transfer_line(name="tl", cls=Corvane, **start):
    line = Line("L", [Quadrupole("Q1", l=0.3, k1=0.5), Drift("D1", l=1.0)])
    start = start or {"betax": 10.0, "betay": 5.0}
    return cls(name, Status(period=False), line, **start)


def ring_lattice(**status):
    line, stat = rings.build(**status)
    return Corvane("ring", stat, line)


def read(path):
    """The file as written: no line-end translation."""
    with open(path, newline="") as f:
        return f.read()


def sibling_text(tmp_path, obj, filetype, **options):
    """What the sibling object's own export writes for `filetype` into a fresh file."""
    path = tmp_path / f"sibling-{type(obj).__name__}.{filetype}"
    if path.exists():
        path.unlink()
    obj.export(str(path), filetype, **options)
    return read(path)


def script_reference(tmp_path, lat, tws0_text, constructor):
    return ('lat=r"""\nfrom zolvex import*\n' + sibling_text(tmp_path, lat.pyline, "zolvex", append=True) +
            '"""\nfrom zolvex import*\ntranslate(lat)\nfrom zolvex.tools.translate import*\n' +
            sibling_text(tmp_path, lat.stat, "zolvex") + "\ntws0={" + tws0_text + "}\n" + constructor)


# ----------------------------------------------------------------------------------------- script format

def test_script_text(tmp_path):
    lat = transfer_line()
    path = str(tmp_path / "tl.py")
    assert lat.export(path) is None
    tws0 = "'betax': 10.0, 'betay': 5.0"
    assert read(path) == script_reference(tmp_path, lat, tws0, 'tl=Corvane("tl",stat,L,**tws0)\n')
    # A second export starts the file afresh.
    lat.export(path, "zolvex")
    assert read(path) == script_reference(tmp_path, lat, tws0, 'tl=Corvane("tl",stat,L,**tws0)\n')


# Every value as its repr, which reads back as the same double (seven digits left a transfer line with
# betax = 1/3 off by 2.3e-6 when its script was run).
@pytest.mark.parametrize("start, entries", [
    ({"betax": 10.0, "betay": 5.0}, "'betax': 10.0, 'betay': 5.0"),
    ({"betax": 10.0, "betay": 5.0, "alphax": -0.5}, "'betax': 10.0, 'betay': 5.0, 'alphax': -0.5"),
    # The order is that of the columns, not of the keywords; no value is too small to be written.
    ({"etapx": 1.1e-10, "etax": 1e-10, "betay": 5.0, "betax": 10.0, "alphay": 2.0},
     "'betax': 10.0, 'betay': 5.0, 'alphay': 2.0, 'etax': 1e-10, 'etapx': 1.1e-10"),
    ({"betax": 1.0 / 3.0, "betay": 1e-3, "etax": -0.25, "alphax": 0.1 + 0.2},
     "'betax': 0.3333333333333333, 'betay': 0.001, 'alphax': 0.30000000000000004, 'etax': -0.25"),
    ({"betax": 10.0, "betay": 5.0, "alphax": 1e-12, "alphay": -1e-15, "etax": 5e-324},
     "'betax': 10.0, 'betay': 5.0, 'alphax': 1e-12, 'alphay': -1e-15, 'etax': 5e-324"),
    # -0.0 differs from the default +0.0 bit for bit; +0.0 given as a keyword is the default.
    ({"betax": 10.0, "betay": 5.0, "alphax": -0.0, "alphay": 0.0}, "'betax': 10.0, 'betay': 5.0, 'alphax': -0.0"),
    # Any other optics column after the six, in column order; the survey last, in keyword order.
    ({"thetaz": -0.0, "Gx": 2.5, "betax": 10.0, "betay": 5.0, "nuy": 1e-14, "coord": 3.0, "etay": 0.01},
     "'betax': 10.0, 'betay': 5.0, 'coord': 3.0, 'etay': 0.01, 'nuy': 1e-14, 'Gx': 2.5, 'thetaz': -0.0"),
])
def test_start_optics_entries(tmp_path, start, entries):
    lat = transfer_line(**start)
    path = str(tmp_path / "tl.py")
    lat.export(path)
    lines = read(path).splitlines()
    assert lines[-3:] == ["", "tws0={" + entries + "}", 'tl=Corvane("tl",stat,L,**tws0)']


def test_start_values_at_their_default_give_an_empty_dict(tmp_path):
    lat = transfer_line()
    lat[0, ["betax", "betay"]] = [[0.0, 0.0]]   # the START optics as the export reads them
    path = str(tmp_path / "tl.py")
    lat.export(path)
    assert read(path).endswith('\ntws0={}\ntl=Corvane("tl",stat,L,**tws0)\n')
    # A value that is not a number is no default: it is written, and building from it is refused.
    lat[0, "betay"] = math.nan
    lat.export(path)
    assert read(path).endswith('\ntws0={\'betay\': float("nan")}\ntl=Corvane("tl",stat,L,**tws0)\n')


def test_constructor_line():
    lat = transfer_line()
    assert lat.str() == 'tl=Corvane("tl",stat,L,**tws0)\n'
    assert lat.str("zolvex") == lat.str(filetype="zolvex")
    for other in ("opa", "ZOLVEX", "", None):
        assert lat.str(other) is None


def test_subclass_constructor_line_is_used_by_export(tmp_path):
    class MyLattice(Corvane):
        pass

    class Renamed(Corvane):
        def str(self, filetype="zolvex"):
            return "# my own line\n"

    assert transfer_line("x", MyLattice).str() == 'x=MyLattice("x",stat,L,**tws0)\n'
    path = str(tmp_path / "r.py")
    transfer_line("r", Renamed).export(path)
    assert read(path).endswith("}\n# my own line\n")


def test_a_failing_constructor_line_keeps_what_was_written(tmp_path):
    class Broken(Corvane):
        def str(self, filetype="zolvex"):
            raise RuntimeError("no line")

    path = str(tmp_path / "b.py")
    with pytest.raises(RuntimeError, match="no line"):
        transfer_line("b", Broken).export(path)
    assert read(path).endswith("\ntws0={'betax': 10.0, 'betay': 5.0}\n")


# ----------------------------------------------------------------------------------------- other targets

def test_opa_file(tmp_path):
    lat = transfer_line(betax=10.0, betay=5.0, alphax=-0.5)
    path = str(tmp_path / "tl.opa")
    lat.export(path, "opa")
    head = "energy=3.0;\r\nbetax=10.0; betay=5.0; alphax=-0.5;\r\n"
    assert read(path) == head + sibling_text(tmp_path, lat.pyline, "opa")


def test_opa_file_without_start_optics(tmp_path):
    lat = transfer_line()
    lat[0, ["betax", "betay"]] = [[1e-10, -1e-10]]
    lat["energy"] = 1.5e9
    path = str(tmp_path / "tl.opa")
    lat.export(path, "opa")
    assert read(path).startswith("energy=1.5;\r\n;\r\n")


@pytest.mark.parametrize("period, particle, energy, mass, command", [
    (False, "electron", 3e9, "510998.9461", "INS"),
    (True, "electron", 3e9, "510998.9461", "CELL"),
    (True, "proton", 6.5e9, "938272029.0", "CELL"),
])
def test_sad_file(tmp_path, period, particle, energy, mass, command):
    line, stat = rings.build(energy=energy, period=period, particle=particle)
    start = {} if period else {"betax": 10.0, "betay": 5.0}
    lat = Corvane("ring", stat, line, **start)
    path = str(tmp_path / "ring.sad")
    lat.export(path, "sad")
    tail = (f"CHARGE=1;\nMASS={mass};\nMOMENTUM={energy!r};\nFFS;\nUSE RING;\n{command};\nCALC;\n")
    assert read(path) == sibling_text(tmp_path, lat.pyline, "sad") + tail
    if energy == 3e9:
        assert "MOMENTUM=3000000000.0;\n" in tail


def test_sad_file_of_a_line_named_cell(tmp_path):
    # CELL is a command of SAD: the file defines and uses the line under another name, and says so.
    line = Line("CELL", [Quadrupole("Q1", l=0.3, k1=0.5), Drift("D1", l=1.0)])
    lat = Corvane("tl", Status(period=False), line, betax=10.0, betay=5.0)
    path = str(tmp_path / "tl.sad")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        lat.export(path, "sad")
    # END is a word of SAD as well.
    assert [str(w.message) for w in caught] == ["Line.export: the sad file renames the line 'CELL' to CELL_, 'END' "
                                                "to END_ (names sad cannot take as they are)"]
    text = read(path)
    assert "\nLINE CELL_=(START Q1 D1 END_);\n" in text
    assert text.endswith("FFS;\nUSE CELL_;\nINS;\nCALC;\n")


@pytest.mark.parametrize("filetype, beam", [("madx", "BEAM, PARTICLE=ELECTRON, ENERGY=3.0;\n"), ("elegant", "")])
def test_madx_and_elegant_are_the_line_export(tmp_path, filetype, beam):
    lat = ring_lattice()
    path = tmp_path / f"ring.{filetype}"
    path.write_text("old content\n")
    lat.export(str(path), filetype)
    assert read(path) == sibling_text(tmp_path, lat.pyline, filetype) + beam


@pytest.mark.parametrize("particle, energy, beam", [("electron", 3e9, "PARTICLE=ELECTRON, ENERGY=3.0"),
                                                    ("proton", 6.5e12, "PARTICLE=PROTON, ENERGY=6500.0"),
                                                    ("electron", 1.2345678901e9, "PARTICLE=ELECTRON, ENERGY=1.2345678901")])
def test_madx_beam_from_the_status_record(tmp_path, particle, energy, beam):
    line, stat = rings.build(energy=energy, particle=particle)
    path = tmp_path / "ring.madx"
    Corvane("ring", stat, line).export(str(path), "madx")
    assert read(path).endswith(f"\nBEAM, {beam};\n")


@pytest.mark.parametrize("filetype", ["MADX", "Zolvex", "", None, "tracy"])
def test_unknown_target_is_refused_and_writes_nothing(tmp_path, filetype):
    lat = transfer_line()
    path = tmp_path / "nothing"
    with pytest.raises(ValueError) as info:
        lat.export(str(path), filetype)
    assert str(info.value) == (f"Corvane.export: unknown filetype {filetype!r}; the filetypes are \"zolvex\", "
                               '"opa", "sad", "madx", "elegant" (lower case)')
    assert not path.exists()


@pytest.mark.parametrize("args, name", [((5,), "filename"), ((b"f",), "filename"), (("f", 5), "filetype"),
                                        (("f", ["zolvex"]), "filetype")])
def test_argument_types(tmp_path, monkeypatch, args, name):
    monkeypatch.chdir(tmp_path)
    lat = transfer_line()
    with pytest.raises(TypeError) as info:
        lat.export(*args)
    got = type(args[0] if name == "filename" else args[1]).__name__
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected str, got {got})"
    with pytest.raises(TypeError, match="Argument 'filetype' has incorrect type"):
        lat.str(5)
    assert os.listdir(tmp_path) == []


def test_a_none_filename_is_refused_by_open(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError):
        transfer_line().export(None)
    with pytest.raises(ValueError, match="unknown filetype"):
        transfer_line().export(None, "MADX")


def test_signatures_and_help_text():
    assert str(inspect.signature(Corvane.export)) == "(self, /, filename, filetype='zolvex')"
    assert str(inspect.signature(Corvane.str)) == "(self, /, filetype='zolvex')"
    doc = Corvane.export.__doc__
    assert doc.startswith("export the lattice")
    assert ("export the lattice to the form of other simulation programs ( some detail of the transformation "
            "may be not correct)\nfilename:  names of file to store the output lattice\n") in doc
    for target in ("zolvex", "elegant", "opa", "sad", "madx"):
        assert f'"{target}"' in doc


# ----------------------------------------------------------------------------------------- round trips

RUN_SCRIPT = """
import json, runpy, sys
START_SURVEY = ["Gx", "Gy", "Gz", "thetax", "thetay", "thetaz"]
ns = runpy.run_path(sys.argv[1])
lat = ns[sys.argv[2]]
keys = ["Qx", "Qy", "emitx", "nature_chromx", "nature_chromy", "U0", "circumference"]
print(json.dumps({"glb": [lat[k] for k in keys], "betax": list(lat[:, "betax"][1]), "length": lat.length,
                  "stat": lat["STAT"], "chrom": [lat[-1, "chromx"], lat[-1, "chromy"]], "str": lat.str(),
                  "start": [lat[0, k] for k in ("betax", "betay", "alphax")],
                  "start_bits": [lat[0, k].hex() for k in [*lat["TWS"], *START_SURVEY]],
                  "end_bits": [lat[-1, k].hex() for k in [*lat["TWS"], "Gx", "Gz", "thetax", "s"]]}))
"""
START_SURVEY = ["Gx", "Gy", "Gz", "thetax", "thetay", "thetaz"]


def run_script(path, name, cwd):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(zolvex.__file__)) + os.pathsep + env.get("PYTHONPATH", "")
    result = subprocess.run([sys.executable, "-c", RUN_SCRIPT, str(path), name], cwd=cwd, env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


KEYS = ["Qx", "Qy", "emitx", "nature_chromx", "nature_chromy", "U0", "circumference"]


@pytest.mark.parametrize("cell, cells", [(rings.FODO_CELL, rings.FODO_CELLS),
                                         (rings.GRADIENT_CELL, rings.GRADIENT_CELLS)])
def test_script_rebuilds_the_ring(tmp_path, cell, cells):
    line, stat = rings.build(cell, cells, energy=2.5e9, dp=2e-3, track_turns=77)
    lat = Corvane("ring", stat, line)
    path = tmp_path / "ring.py"
    lat.export(str(path))
    got = run_script(path, "ring", tmp_path)
    # Every number of the script reads back as the same double: the rebuilt ring is the same ring.
    assert got["glb"] == [lat[k] for k in KEYS]
    assert got["betax"] == list(lat[:, "betax"][1]) and got["length"] == lat.length
    assert got["stat"] == lat["STAT"]
    ref = rings.reference(cell, cells, energy=2.5e9)
    assert got["glb"][0] == pytest.approx(ref["Qx"], rel=1e-9)


@pytest.mark.parametrize("start", [
    {"betax": 10.0, "betay": 5.0, "alphax": -0.5, "alphay": 0.25},
    {"betax": 1.0 / 3.0, "betay": math.pi, "alphax": -math.e, "alphay": 1e-7 / 3.0, "etax": 0.1 + 0.2,
     "etapx": -2.0 / 7.0},
    # Start values far below any threshold, -0.0, the smallest double, other columns and the survey.
    {"betax": 10.0, "betay": 5.0, "alphax": 1e-12, "alphay": 1e-15, "etax": -0.0, "etapx": 5e-324},
    {"betax": 10.0, "betay": 5.0, "nux": 1e-13, "coord": 1e-11, "Gx": 1e-12, "Gz": -3.0, "thetax": 1e-15},
    # A line without positive start beta functions has no optics; its start and survey read back.
    pytest.param({"betax": -2.0, "betay": 5.0, "alphax": 1e-12, "Gx": 2.0},
                 marks=pytest.mark.filterwarnings("ignore:The transfer line starts from:RuntimeWarning")),
])
def test_script_rebuilds_a_transfer_line_from_its_start_values(tmp_path, start):
    line = Line("L", [Quadrupole("Q1", l=0.3, k1=0.5), Drift("D1", l=1.0), Dipole("B", l=1.0, angle=0.1)])
    lat = Corvane("tl", Status(period=False), line, **start)
    path = tmp_path / "tl.py"
    lat.export(str(path))
    got = run_script(path, "tl", tmp_path)
    # Every start value reads back bit for bit, so the optics and survey along the line are the same
    # doubles.
    assert got["start_bits"] == [lat[0, k].hex() for k in [*lat["TWS"], *START_SURVEY]]
    assert got["end_bits"] == [lat[-1, k].hex() for k in [*lat["TWS"], "Gx", "Gz", "thetax", "s"]]
    assert got["betax"] == list(lat[:, "betax"][1])


def edge_ring():
    qf, qd, d = Quadrupole("QF", l=0.5, k1=0.4), Quadrupole("QD", l=0.5, k1=-0.4), Drift("D", l=1.0)
    b = Dipole("B", l=1.0, angle=2 * math.pi / 16, e1=0.5, e2=0.25)
    return Line("RING", [qf, d, b, d, qd, d, -b, d] * 8), Status(energy=2.5e9)


@pytest.mark.parametrize("make", [rings.build, edge_ring], ids=["sector-bends", "edge-angles"])
def test_madx_runs_the_file_unchanged(tmp_path, make):
    cpymad = pytest.importorskip("cpymad.madx")
    line, stat = make()
    lat = Corvane("ring", stat, line)
    path = tmp_path / "ring.madx"
    lat.export(str(path), "madx")
    try:
        madx = cpymad.Madx(stdout=False)
    except Exception as e:  # pragma: no cover - MAD-X binary not usable here
        pytest.skip(f"MAD-X not usable: {e}")
    madx.call(str(path))    # the BEAM statement comes with the file
    madx.input("USE, PERIOD=RING;")
    twiss = madx.twiss(chrom=True)   # MAD-X sums the radiation integrals in its chromatic pass
    summ = madx.table.summ
    assert madx.sequence["ring"].beam.energy == pytest.approx(lat["energy"] * 1e-9, rel=1e-15)
    assert madx.sequence["ring"].beam.particle == "electron"
    assert summ.q1[0] == pytest.approx(lat["Qx"], rel=1e-12)
    assert summ.q2[0] == pytest.approx(lat["Qy"], rel=1e-12)
    assert twiss.betx[0] == pytest.approx(lat[0, "betax"], rel=1e-12)
    assert twiss.bety[0] == pytest.approx(lat[0, "betay"], rel=1e-12)
    # MAD-X's dispersion is taken with respect to its energy variable pt, which differs from the
    # momentum deviation at the level 1/gamma^2 (3e-8 at 3 GeV).
    assert twiss.dx[0] == pytest.approx(lat[0, "etax"], rel=1e-7)
    for i in range(1, 6):
        assert summ[f"synch_{i}"][0] == pytest.approx(lat[f"RI{i}"], rel=1e-9), f"I{i}"
    madx.quit()


# ------------------------------------------------------------------------ the lattice as it is now

#: A gradient cell with two sextupole families, for the chromaticity knobs.
TWO_FAMILY_CELL = ["QF", "DS", "SF", "DS", "BG", "D", "QD", "DS", "SD", "DS", "D", "BG"]


def two_family_ring(**status):
    objects = {name: rings.make_element(name) for name in set(TWO_FAMILY_CELL) if name not in ("SF", "SD")}
    objects["SF"] = Sextupole("SF", l=0.2, k2=0.0)
    objects["SD"] = Sextupole("SD", l=0.2, k2=0.0)
    return Corvane("ring", Status(**status), Line("RING", [objects[n] for n in TWO_FAMILY_CELL] * 10))


def correct(lat):
    lat.parse("CHROM,AIM_DQX=1.0,KNOB=SF;CHROM,AIM_DQY=1.0,KNOB=SD;")
    lat.correctchrom()


def assign(lat):
    lat["SF", "k2"] = 12.5
    lat["SD", "k2"] = -7.25


@pytest.mark.parametrize("change", [correct, assign], ids=["correctchrom", "assignment"])
def test_export_writes_the_lattice_as_it_is_now(tmp_path, change):
    lat = two_family_ring()
    sf = lat.pyline.elems_dict["SF"]
    change(lat)
    lat.calc()
    k2 = lat[lat.elems_index["SF"][0], "k2"]
    assert k2 != 0.0 and sf.k2 == 0.0
    path = tmp_path / "ring.py"
    lat.export(str(path))
    got = run_script(path, "ring", tmp_path)
    assert got["chrom"] == [lat[-1, "chromx"], lat[-1, "chromy"]]
    assert got["glb"] == [lat[k] for k in KEYS]
    # The caller's element objects are not changed by the export: that stays the job of save().
    assert sf.k2 == 0.0
    madx_text = tmp_path / "ring.madx"
    lat.export(str(madx_text), "madx")
    assert f"SF: SEXTUPOLE, L=0.2, K2={k2!r};" in madx_text.read_text()
    lat.save()
    assert sf.k2 == k2


def test_occurrences_that_differ_are_named_in_a_warning(tmp_path):
    lat = two_family_ring(expand=True)
    first = lat.elems_index["SF"][0]
    lat[first, "k2"] = 3.0    # one occurrence only: expand gives each its own copy
    with pytest.warns(UserWarning, match="the occurrences of 'SF' hold different values"):
        lat.export(str(tmp_path / "ring.py"))
    assert 'SF = Sextupole("SF", l=0.2, k2=3.0' in (tmp_path / "ring.py").read_text()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        two_family_ring(expand=True).export(str(tmp_path / "same.py"))


# ------------------------------------------------------------------------------- hostile names

@pytest.mark.parametrize("name, variable", [
    ("ring", "ring"),
    ('X=1;__import__("os").system("touch CANARY");Y', "lattice"),
    ("my ring", "lattice"),
    ("class", "lattice"),
    ("", "lattice"),
    ('a"b\\c\nd\r"""\x00', "lattice"),
    ("\u00e9t\u00e9", "lattice"),
    ("\u2028", "lattice"),
])
def test_script_is_safe_for_any_lattice_name(tmp_path, name, variable):
    lat = transfer_line(name, betax=10.0, betay=5.0)
    path = tmp_path / "tl.py"
    lat.export(str(path))
    got = run_script(path, variable, tmp_path)
    assert not (tmp_path / "CANARY").exists()
    # The rebuilt lattice carries the same name: its own constructor line is the same.
    assert got["str"] == lat.str()
    assert got["betax"] == list(lat[:, "betax"][1])
    assert lat.str().startswith(variable + "=Corvane(")


def test_script_writes_infinite_start_values_as_float_calls(tmp_path):
    # A lattice no longer starts from infinite optics, but they can still be written into position 0;
    # the script then holds them as Python reads them, and building from it refuses them clearly.
    lat = transfer_line(betax=1.0, betay=5.0)
    lat[0, ["betax", "alphax"]] = [[math.inf, -math.inf]]
    path = tmp_path / "tl.py"
    lat.export(str(path))
    assert "tws0={'betax': float(\"inf\"), 'betay': 5.0, 'alphax': float(\"-inf\")}" in read(path)
    with pytest.raises(AssertionError, match="ValueError: The start value betax = inf is not finite"):
        run_script(path, "tl", tmp_path)


@pytest.mark.parametrize("line_name", ["Line", "stat", "_x"])
def test_constructor_line_refuses_a_line_name_that_is_no_python_name(line_name):
    lat = transfer_line()
    lat.pyline.name = line_name
    with pytest.raises(ValueError, match="not usable as a Python name"):
        lat.str()


def test_an_element_replaced_after_construction_is_named_by_type(tmp_path):
    lat = transfer_line()
    line = lat.pyline
    line.elems[line.elems.index(line.elems_dict["Q1"])] = Drift("Q1", l=0.3)
    with pytest.raises(TypeError, match="^Element Q1 of the line is a Drift, the lattice's copy a Quadrupole: the "
                                        "line was changed after the lattice was built"):
        lat.save()
    # The export writes the lattice, not the changed Line: Q1 is still its quadrupole.
    lat.export(str(tmp_path / "tl.py"))
    assert 'Q1 = Quadrupole("Q1", l=0.3, k1=0.5, nslice=1)' in read(tmp_path / "tl.py")
