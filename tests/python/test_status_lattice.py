"""One record per lattice: a change made through the lattice's Status object reaches its workers (as an
assignment through the lattice does), the fields a lattice derives never come from outside, every door
into a status record refuses what item assignment refuses, and the lattice's exports and sources are
made from what its native lattice computes with, not from the Line and Status it was built from."""
import gc
import math
import os
import struct
import threading
import time

import pytest

import corvane_rings as rings
from processors import needs_workers, workers
from zolvex import Dipole, Drift, Line, Quadrupole, Status
from zolvex.core.corvane import Corvane
from zolvex.core.interface.constants import KWD_INDEX
from zolvex.core.utils import STAT_INDEPEND_FIELDS
from zolvex.tools.distributed import LatticeSource

ELECTRON_REST_EV = 510998.9461
PROTON_REST_EV = 938272029.0
DERIVED = ("totalslice", "multipoleslice", "Trx", "Try")
#: Byte offsets and formats of the fields the mutated records change.
LAYOUT = {"energy": (88, "<d"), "mincouple": (120, "<d"), "max_betax": (176, "<d"), "max_etax": (184, "<d"),
          "larger_monitor_dp": (160, "<d"), "dp0": (56, "<d"), "rf_dp": (200, "<d"), "particle": (80, "<Q"),
          "Trx": (40, "<d"), "Try": (48, "<d"), "totalslice": (24, "<Q"), "multipoleslice": (32, "<Q")}


def gradient_ring(**status):
    """A ring with gradient bends and strong sextupoles: it has driving terms to forge."""
    line, stat = rings.build(rings.GRADIENT_CELL, rings.GRADIENT_CELLS, **status)
    lat = Corvane("RING", stat, line)
    lat["SF", "k2"] = 5.0
    lat.calc()
    return lat


def mutated(record, **fields):
    raw = bytearray(record)
    for key, value in fields.items():
        offset, fmt = LAYOUT[key]
        struct.pack_into(fmt, raw, offset, value)
    return bytes(raw)


def options(d):
    return {k: d[k] for k in STAT_INDEPEND_FIELDS}


def rebuild(lat, tmp_path):
    """The lattice that the lattice's script builds."""
    path = os.path.join(tmp_path, "lattice.py")
    lat.export(path)
    namespace = {}
    with open(path) as f:
        exec(compile(f.read(), path, "exec"), namespace)
    built = [v for v in namespace.values() if isinstance(v, Corvane)]
    assert len(built) == 1
    return built[0]


# ------------------------------------------------------------------ changes made through the Status

@pytest.mark.parametrize("change", [
    pytest.param(lambda s: s.__setitem__("energy", 6e9), id="item"),
    pytest.param(lambda s: s.__setitem__(["energy", "dp"], [6e9, 2e-3]), id="list"),
    pytest.param(lambda s: s.load_bytes(Status(energy=6e9, dp=2e-3).to_bytes()), id="load_bytes"),
])
def test_a_change_through_the_status_reaches_every_worker(change):
    line, stat = rings.build()
    lat = Corvane("RING", stat, line)
    lat.set_parallel(2)
    emit3 = lat["emitx"]
    change(lat.stat)
    for worker in range(workers(2)):
        lat.set_worker(worker)
        lat.calc()
        assert lat["energy"] == 6e9 and lat["STAT"]["energy"] == 6e9
        # The natural emittance grows with the square of the Lorentz factor, all else equal.
        assert lat["emitx"] == pytest.approx(4.0 * emit3, rel=1e-12)
        assert options(lat["STAT"]) == options(lat.stat.to_dict())


def test_a_shared_status_reaches_both_lattices_and_each_keeps_its_own_derived_fields():
    stat = Status(energy=3e9)
    a = Corvane("A", stat, rings.build()[0])
    b = Corvane("B", stat, rings.build(rings.GRADIENT_CELL, rings.GRADIENT_CELLS)[0])
    own = [lat["STAT"]["totalslice"] for lat in (a, b)]
    assert own[0] != own[1]
    stat["energy"] = 2e9
    for lat, slices in zip((a, b), own):
        assert lat["energy"] == 2e9 and lat["STAT"]["totalslice"] == slices


def test_a_change_made_while_another_thread_builds_a_lattice_reaches_it():
    stat = Status(energy=3e9)
    earlier = Corvane("EARLIER", stat, rings.build()[0])
    emit3 = earlier["emitx"]
    # 200 000 positions: the construction runs for a good part of a second, mostly without the
    # interpreter lock (its calculation).
    cell = {name: rings.make_element(name) for name in set(rings.FODO_CELL)}
    line = Line("LONG", [cell[name] for name in rings.FODO_CELL] * 25000)
    built = []
    builder = threading.Thread(target=lambda: built.append(Corvane("LONG", stat, line)))
    builder.start()
    while line.elems[0].name != "START":   # the construction has begun
        time.sleep(0.001)
    stat["energy"] = 6e9
    during = builder.is_alive()
    assert stat["energy"] == 6e9
    builder.join()
    assert during, "the construction ended before the change"
    new = built[0]
    assert stat["energy"] == 6e9
    for lat in (earlier, new):
        assert lat["STAT"]["energy"] == 6e9 and lat["energy"] == 6e9, lat.pyline.name
        lat.calc()
    # Identical cells: the long ring has the emittance of the short one, four times that of 3 GeV.
    assert earlier["emitx"] == pytest.approx(4.0 * emit3, rel=1e-12)
    assert new["emitx"] == pytest.approx(earlier["emitx"], rel=1e-9)


def test_a_status_outlives_its_lattice():
    line, stat = rings.build()
    lat = Corvane("RING", stat, line)
    line.elems.append(lat)  # a reference cycle through the line: the collector clears the lattice
    del lat, line
    gc.collect()
    stat["energy"] = 5e9
    lat = Corvane("RING", stat, rings.build()[0])
    del lat
    gc.collect()
    stat.load_bytes(Status(energy=4e9).to_bytes())
    assert stat["energy"] == 4e9


@pytest.mark.parametrize("field, value", [("multipoleslice", 1), ("multipoleslice", 2**40), ("totalslice", 3),
                                          ("Trx", 1.0), ("Try", float("nan"))])
def test_derived_fields_cannot_be_forged_through_the_status(field, value):
    lat = gradient_ring()
    before = lat["STAT"]
    h21000 = lat["H21000"]
    assert h21000 > 1.0
    lat.stat.load_bytes(mutated(lat.stat.to_bytes(), **{field: value}))
    lat["dp"] = 2e-3  # an assignment through the lattice passes the whole record on
    assert lat.stat[field] == before[field] or (field in ("Trx", "Try") and math.isnan(before[field]))
    lat.calc()
    after = lat["STAT"]
    assert {k: after[k] for k in DERIVED} == {k: before[k] for k in DERIVED}
    assert lat["H21000"] == h21000


# ------------------------------------------------------------------ exports take the native lattice

def test_export_takes_the_lattice_not_its_line_or_status(tmp_path):
    line, stat = rings.build()
    lat = Corvane("RING", stat, line)
    qx, positions = lat["Qx"], lat.length
    lat.pyline.elems.insert(3, Drift("DX", l=0.5))
    lat.pyline.reverse_flags.insert(3, False)
    lat.stat["energy"] = 6e9
    lat.calc()
    built = rebuild(lat, tmp_path)
    assert (built.length, built["Qx"]) == (positions, qx)
    assert built["energy"] == 6e9 and built["emitx"] == lat["emitx"]
    source = LatticeSource.from_lattice(lat)
    assert source.build()["emitx"] == lat["emitx"]


@needs_workers(2)
def test_export_writes_the_record_of_the_current_worker(tmp_path):
    lat = gradient_ring()
    pool = workers(3)
    lat.set_parallel(pool)
    lat.set_parallel(1)
    lat["energy"] = 2.5e9  # reaches worker 0 only, for one worker is in use
    lat.set_worker(pool - 1)
    assert rebuild(lat, tmp_path)["energy"] == 3e9
    lat.set_worker(0)
    assert rebuild(lat, tmp_path)["energy"] == 2.5e9


def test_a_source_whose_script_does_not_rebuild_the_lattice_is_refused():
    # With expand, each occurrence has its own copy; one definition per name cannot hold two values.
    line, stat = rings.build(expand=True)
    lat = Corvane("RING", stat, line)
    lat[lat.elems_index["QF"][0], "k1"] = 0.41
    with pytest.warns(UserWarning, match="hold different values"):
        with pytest.raises(ValueError, match="the script does not rebuild the lattice"):
            LatticeSource.from_lattice(lat)


# ------------------------------------------------------------------ every door refuses the same

REFUSED_RECORDS = [
    ({"energy": -3e9}, "rest energy"),  # a flipped sign bit
    ({"energy": 0.0}, "rest energy"),
    ({"energy": 4e5}, "rest energy of the electron"),
    ({"energy": ELECTRON_REST_EV}, "rest energy"),
    ({"particle": 2, "energy": 5e8}, "rest energy of the proton"),
    ({"energy": math.nan}, "must be finite"),
    ({"energy": math.inf}, "must be finite"),
    ({"mincouple": 0.0}, "mincouple"),
    ({"mincouple": -0.01}, "mincouple"),
    ({"mincouple": math.nan}, "must be finite"),
    ({"max_betax": math.inf}, "must be finite"),
    ({"max_etax": math.nan}, "must be finite"),
    ({"larger_monitor_dp": math.inf}, "must be finite"),
    ({"dp0": math.nan}, "dp0"),
    ({"rf_dp": -math.inf}, "rf_dp"),
]


@pytest.mark.parametrize("fields, message", REFUSED_RECORDS, ids=[repr(f) for f, _ in REFUSED_RECORDS])
def test_loaders_and_assignment_refuse_the_same_records(fields, message):
    good = Status(npara=2)
    raw = mutated(good.to_bytes(), **fields)
    with pytest.raises(ValueError, match=message):
        Status.from_bytes(raw)
    s = Status(npara=2)
    with pytest.raises(ValueError, match=message):
        s.load_bytes(raw)
    assert s == good
    with pytest.raises(ValueError, match=message):
        s[list(fields)] = list(fields.values())
    assert s == good
    # The Status of a lattice too: nothing reaches the lattice.
    line, stat = rings.build()
    lat = Corvane("RING", stat, line)
    before = lat["STAT"]
    with pytest.raises(ValueError, match=message):
        lat.stat.load_bytes(mutated(lat.stat.to_bytes(), **fields))
    with pytest.raises(ValueError, match=message):
        lat[list(fields)] = list(fields.values())
    assert lat["STAT"] == before and options(lat.stat.to_dict()) == options(before)


def test_rest_energy_depends_on_the_particle():
    s = Status(energy=6e8)  # above the electron's rest energy, below the proton's
    with pytest.raises(ValueError, match=r"'energy' = 600000000.0 eV is at or below the rest energy of the proton"):
        s["particle"] = "proton"
    assert s["particle"] == 1
    s[["energy", "particle"]] = [7e12, "proton"]  # one change: checked as a whole
    assert s[["energy", "particle"]] == [7e12, 2]
    Status(energy=ELECTRON_REST_EV * (1 + 1e-12))


@pytest.mark.parametrize("field", DERIVED)
def test_derived_fields_never_come_from_bytes(field):
    fresh = Status()
    loaded = Status.from_bytes(mutated(fresh.to_bytes(), **{field: 7 if field.endswith("slice") else math.nan}))
    assert loaded == fresh


# ------------------------------------------------------------------ start values and elements

@pytest.mark.parametrize("start, message", [
    ({"betay": math.nan}, "betay = nan is not finite"),
    ({"betax": math.inf}, "betax = inf is not finite"),
    ({"alphax": math.nan}, "alphax = nan is not finite"),
    ({"etax": -math.inf}, "etax = -inf is not finite"),
    ({"Gx": math.nan}, "Gx = nan is not finite"),
])
def test_start_values_a_line_cannot_start_from_are_refused(start, message):
    values = {"betax": 5.0, "betay": 5.0, **start}
    with pytest.raises(ValueError, match="^The start value " + message.replace("(", r"\(")):
        Corvane("TL", Status(period=False), Line("TL", [Drift("D", l=1.0)]), **values)


def test_a_negative_drift_steps_back():
    # Converted lattices use negative drifts to step back along s: a drift of -0.5 m after one of 2 m
    # leaves beta as a drift of 1.5 m does.
    start = {"betax": 2.0, "betay": 3.0}
    a = Corvane("A", Status(period=False), Line("A", [Drift("D", l=2.0), Drift("DN", l=-0.5)]), **start)
    b = Corvane("B", Status(period=False), Line("B", [Drift("D", l=1.5)]), **start)
    assert a["END", "betax"] == pytest.approx(b["END", "betax"], rel=1e-14)
    assert a["END", "betax"] == pytest.approx(2.0 + 1.5**2 / 2.0, rel=1e-14)


@pytest.mark.parametrize("make", [
    lambda: Dipole("B", angle=0.1),
    lambda: Dipole("B", l=0.0, angle=-0.2, k1=0.1),
    lambda: Dipole("B", l=1.0, angle=0.1).__setitem__("l", 0.0),
    lambda: Dipole("B", l=0.0).__setitem__("angle", 0.1),
])
def test_a_dipole_with_an_angle_needs_a_length(make):
    with pytest.raises(ValueError, match="needs a length"):
        make()


def test_a_zero_length_dipole_made_natively_is_refused_by_the_lattice():
    b = Dipole("B", l=1.0, angle=0.1)
    b.cpp_elem.set_param(KWD_INDEX["l"], 0.0)  # past the element's own check
    line, stat = rings.build()
    line.elems.insert(1, b)
    line.reverse_flags.insert(1, False)
    with pytest.raises(ValueError, match="^Dipole 'B' of line 'RING' has the angle 0.1 and length 0"):
        Corvane("RING", stat, line)


def test_zero_length_bends_and_quadrupoles_that_do_nothing_are_accepted_quietly(recwarn):
    Dipole("B", l=0.0, angle=0.0)
    Quadrupole("Q", l=0.0, k1=0.0)
    Quadrupole("Q", l=0.2, k1=1.0)["l"] = 0.1
    assert not recwarn.list


@pytest.mark.parametrize("make", [
    lambda: Quadrupole("Q", k1=1.2),
    lambda: Quadrupole("Q", l=0.5, k1=1.2).__setitem__("l", 0.0),
    lambda: Quadrupole("Q", l=0.0).__setitem__("k1", -0.3),
])
def test_a_zero_length_quadrupole_with_a_gradient_warns_that_it_does_nothing(make):
    with pytest.warns(UserWarning, match="has no effect, for l = 0"):
        make()


def test_a_zero_length_quadrupole_acts_as_nothing():
    with pytest.warns(UserWarning):
        qz = Quadrupole("QZ", l=0.0, k1=1.2)
    with_q = rings.build()
    with_q[0].elems.insert(2, qz)
    with_q[0].reverse_flags.insert(2, False)
    a = Corvane("RING", with_q[1], with_q[0])
    line, stat = rings.build()
    b = Corvane("RING", stat, line)
    assert (a["Qx"], a["Qy"]) == (b["Qx"], b["Qy"])
