"""The assignment language lattice[arg] = value: pair assignments with every accepted and refused value
shape, status fields, variable bounds, the workers each kind reaches, refusals that change nothing, and
the effect of an assignment on the next calculation."""
import math
import sys
import warnings

import numpy as np
import pytest

import corvane_rings as rings
from processors import needs_workers, workers
from zolvex import Dipole, Drift, Line, Quadrupole, Sextupole, Status
from zolvex.core.corvane import Corvane

SIZE = "Size of right values does not cosist with left args!"


def make_line(**status):
    """START Q1 D1 B1 D1 Q2 D1 Q1 D1 Q1 END (positions 0 ... 10): Q1 is placed at 1, 7 and 9."""
    q1 = Quadrupole("Q1", l=0.3, k1=0.5)
    q2 = Quadrupole("Q2", l=0.3, k1=-0.5)
    d1 = Drift("D1", l=1.0)
    b1 = Dipole("B1", l=1.0, angle=0.1)
    line = Line("L", [q1, d1, b1, d1, q2, d1, q1, d1, q1])
    return Corvane("L", Status(period=False, **status), line, betax=8.0, alphax=0.5, betay=4.0)


@pytest.fixture
def lat():
    return make_line()


def snapshot(lat):
    """Every stored value an assignment could reach, on the current worker."""
    _, optics = lat[:, ["betax", "betay", "alphax", "s"]]
    _, k1 = lat[:, "k1"]
    return optics.copy(), k1.copy(), lat["STAT"], lat["VAR"]


def assert_unchanged(lat, before):
    after = snapshot(lat)
    np.testing.assert_array_equal(after[0], before[0])
    np.testing.assert_array_equal(after[1], before[1])
    assert after[2:] == before[2:]


def on_worker(lat, worker, key):
    lat.set_worker(worker)
    return lat[key]


# ----------------------------------------------------------------------------------------- pair values

A, B, C, D = 1.25, 2.5, 3.75, 5.0

# (selector, quantities, value, expected values in (position, quantity) order)
ACCEPTED = [
    # one position, one quantity
    (3, "betax", 0.5, [[0.5]]),
    (3, "betax", [0.5], [[0.5]]),
    (3, "betax", np.array([0.5]), [[0.5]]),
    (3, "betax", np.array([[0.5]]), [[0.5]]),
    (3, "betax", np.float64(0.5), [[0.5]]),
    (3, "betax", 7, [[7.0]]),
    (3, "betax", True, [[1.0]]),
    (3, "betax", np.array([2], dtype=np.int32), [[2.0]]),
    # one position, three quantities: an array of three, or a list holding one row of three
    (3, ["betax", "betay", "alphax"], np.array([A, B, C]), [[A, B, C]]),
    (3, ["betax", "betay", "alphax"], [[A, B, C]], [[A, B, C]]),
    (3, ["betax", "betay", "alphax"], A, [[A, A, A]]),
    # three positions, one quantity: flat list, 1-D array, column array
    ([2, 4, 6], "betax", [A, B, C], [[A], [B], [C]]),
    ([2, 4, 6], "betax", np.array([A, B, C]), [[A], [B], [C]]),
    ([2, 4, 6], "betax", np.array([[A], [B], [C]]), [[A], [B], [C]]),
    ([2, 4, 6], "betax", [[A], [B], [C]], [[A], [B], [C]]),
    # two positions, two quantities
    ([2, 4], ["betax", "betay"], [[A, B], [C, D]], [[A, B], [C, D]]),
    ([2, 4], ["betax", "betay"], np.array([[A, B], [C, D]]), [[A, B], [C, D]]),
    ([2, 4], ["betax", "betay"], D, [[D, D], [D, D]]),
    # negative positions and a location field
    ([-1, 2], "s", [A, B], [[A], [B]]),
    ([2, 4, 6], "betax", np.array([[A], [B], [C]]).view(np.matrix), [[A], [B], [C]]),
]


@pytest.mark.parametrize("sel, qty, value, expected", ACCEPTED,
                         ids=[f"{s}-{q}-{type(v).__name__}{np.shape(v)}" for s, q, v, _ in ACCEPTED])
def test_accepted_values(lat, sel, qty, value, expected):
    lat[sel, qty] = value
    positions = sel if isinstance(sel, list) else [sel]
    qtys = qty if isinstance(qty, list) else [qty]
    got = [[lat[p, q] for q in qtys] for p in positions]
    assert got == expected
    assert all(type(v) is float for row in got for v in row)


REFUSED = [
    (3, ["betax", "betay", "alphax"], [A, B, C]),            # a flat list needs one item per position
    (3, ["betax", "betay", "alphax"], np.array([A, B])),
    (3, ["betax", "betay", "alphax"], np.array([[A, B, C]]).T),  # 3 rows for one position
    ([2, 4], ["betax", "betay"], [A, B]),                     # 2 x 2 needs a list of two lists
    ([2, 4], ["betax", "betay"], [[A, B, C], [A, B, C]]),
    ([2, 4], ["betax", "betay"], np.array([[A, B, C], [A, B, C]])),  # 2 x 3
    ([2, 4], ["betax", "betay"], np.array([A, B, C, D])),     # 1-D of 4: length must equal n
    ([2, 4], ["betax", "betay"], np.zeros((2, 2, 1))),
    ([2, 4, 6], "betax", [A, B]),
    ([2, 4, 6], "betax", np.array([A, B])),
    (3, "betax", np.int64(1)),                               # a numpy integer is not an int
    (3, "betax", np.float32(1.0)),                           # nor a numpy float32 a float
    (3, "betax", (1.0,)),
    (3, "betax", None),
    (3, "betax", "1.0"),
    (3, "betax", {0: 1.0}),
    (3, "betax", np.array(1.0)),                             # 0-D array
    (3, "betax", []),
    ([2, 4, 6], "betax", np.array([[A, B, C]]).view(np.matrix)),   # a matrix is always 2-D
]


@pytest.mark.parametrize("sel, qty, value", REFUSED,
                         ids=[f"{s}-{q}-{type(v).__name__}{np.shape(v) if not isinstance(v, dict) else ''}"
                              for s, q, v in REFUSED])
def test_refused_values_change_nothing(lat, sel, qty, value):
    before = snapshot(lat)
    with pytest.raises(ValueError) as info:
        lat[sel, qty] = value
    assert str(info.value) == SIZE
    assert_unchanged(lat, before)


def test_ragged_list_raises_numpys_own_error(lat):
    before = snapshot(lat)
    with pytest.raises(ValueError) as info:
        lat[[2, 4], ["betax", "betay"]] = [[A, B], [C]]
    assert str(info.value) != SIZE
    assert_unchanged(lat, before)


def test_cells_are_written_in_position_order(lat):
    # A repeated position receives its values one after another: the last one stays.
    lat[[3, 3], "betax"] = [A, B]
    assert lat[3, "betax"] == B
    lat[[3, 5, 3], ["betax", "betay"]] = [[A, B], [C, D], [D, C]]
    assert (lat[3, "betax"], lat[3, "betay"], lat[5, "betay"]) == (D, C, D)


def test_a_cell_that_does_not_convert_stops_the_writes_after_it(lat):
    old = [lat[p, "betax"] for p in (2, 4, 6)]
    with pytest.raises(TypeError):
        lat[[2, 4, 6], "betax"] = np.array([A, "x", C], dtype=object)
    assert [lat[p, "betax"] for p in (2, 4, 6)] == [A, old[1], old[2]]


def test_empty_selection_writes_nothing(lat):
    before = snapshot(lat)
    for qty in ("betax", ["betax", "betay"]):
        lat[5:5, qty] = 1.0
        lat[5:5, qty] = []
        lat[5:5, qty] = np.zeros((0, 2 if isinstance(qty, list) else 1))
    assert_unchanged(lat, before)
    with pytest.raises(ValueError, match=SIZE):
        lat[5:5, "betax"] = [1.0]


NOT_CARRIED = "The assignment writes nothing for parameters an element does not carry"


@pytest.mark.parametrize("sel, qty, value, named", [
    (0, "l", 3.0, ["l to START (a Marker, which carries no parameters)"]),   # the lattice's own START
    (2, "k1", 3.0, ["k1 to D1 (a Drift, which carries l, nslice)"]),          # no gradient in a drift
    ("Q1", "k2", 3.0, ["k2 to Q1 (a Quadrupole, which carries l, k1, nslice)"]),
    ("D1", "angle", 0.1, ["angle to D1 (a Drift, which carries l, nslice)"]),
    ([0, 1], "l", [3.0, 0.4], ["l to START"]),                               # Q1 takes its length
    # Every element named once, with what it lacks, however many positions it has.
    (slice(None), ["k1", "k2", "betax"], 0.4,
     ["k1, k2 to START (a Marker, which carries no parameters); k2 to Q1 (a Quadrupole, which carries l, "
      "k1, nslice); k1, k2 to D1 (a Drift, which carries l, nslice); k2 to B1 (a Dipole, which carries l, "
      "angle, k1, e1, e2, nslice); k2 to Q2 (a Quadrupole, which carries l, k1, nslice); and to 1 more "
      "elements"]),
])
def test_parameter_the_element_lacks_warns_once_and_is_not_stored(lat, sel, qty, value, named):
    names = [qty] if isinstance(qty, str) else qty
    lacking = [(p, q) for p in range(lat.length) for q in names if lat[p, q] is None]
    with pytest.warns(UserWarning) as record:
        lat[sel, qty] = value
    messages = [str(w.message) for w in record if str(w.message).startswith(NOT_CARRIED)]
    assert len(messages) == 1, messages
    for text in named:
        assert text in messages[0], messages[0]
    # The assignment is kept as it was: what the elements carry is written, the rest stays absent.
    assert all(lat[p, q] is None for p, q in lacking)
    if sel == [0, 1]:
        assert lat[1, "l"] == 0.4


@pytest.mark.parametrize("sel, qty", [("Q1", "k1"), (slice(None), "betax"), (slice(None), "s"), (5, "betax"),
                                      (slice(3, 3), "k2")])
def test_parameters_the_elements_carry_give_no_warning(lat, sel, qty):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        lat[sel, qty] = 0.25


def test_the_warning_turned_into_an_error_changes_nothing(lat):
    before = snapshot(lat)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=NOT_CARRIED):
            lat[:, "k1"] = 0.9
    assert_unchanged(lat, before)


def test_parameter_belongs_to_the_name_unless_expanded():
    shared = make_line()
    shared[1, "k1"] = 0.7
    assert list(shared["Q1", "k1"][1]) == [0.7, 0.7, 0.7]
    shared["Q1", "k1"] = 0.5
    assert list(shared["Q1", "k1"][1]) == [0.5, 0.5, 0.5]
    expanded = make_line(expand=True)
    expanded[7, "k1"] = 0.7
    assert list(expanded["Q1", "k1"][1]) == [0.5, 0.7, 0.5]


def sextupole_ring(nslice):
    """Eight FODO cells with a thick sextupole SF of `nslice` slices."""
    qf, qd = Quadrupole("QF", l=0.5, k1=0.4), Quadrupole("QD", l=0.5, k1=-0.4)
    sf = Sextupole("SF", l=0.6, k2=8.0, nslice=nslice)
    d, b = Drift("D", l=0.8), Dipole("B", l=1.0, angle=2 * math.pi / 16)
    return Corvane("R", Status(), Line("R", [qf, sf, d, b, d, qd, d, b, d] * 8))


@pytest.mark.parametrize("qty", ["nslice", ["k2", "nslice"]])
def test_slice_count_is_fixed_when_the_lattice_is_built(qty):
    # The slicing changes the driving terms (a lattice built with 8 slices differs from one with 1), but
    # the optics rows and driving-term slices are laid out at construction: the assignment and a
    # variable on nslice are refused instead of reading back a value that changes nothing.
    built = {n: sextupole_ring(n)["H21000"] for n in (1, 8)}
    assert abs(built[8] / built[1] - 1) > 1e-4, built
    lat = sextupole_ring(1)
    with pytest.raises(ValueError, match="nslice cannot be assigned on a built lattice"):
        lat["SF", qty] = 8
    assert lat[2, "nslice"] == 1.0 and lat[2, "k2"] == 8.0   # SF at position 2
    lat.calc()
    assert lat["H21000"] == built[1]
    for text in ("VAR,NAME=SF[0].nslice;", "VAR,NAME=$S.*$[0].nslice;", "VAR,SF[0].nslice:=4;"):
        with pytest.raises(ValueError, match=r"'SF\[0\]\.nslice' cannot be a variable"):
            lat.parse(text)
    assert lat["VAR"] == [[], [], [], []]


@pytest.mark.parametrize("arg, exc, message", [
    ((1, 2, 3), ValueError, "Expect 2 args when input is tuple, while (1, 2, 3) given!"),
    ((1,), ValueError, "Expect 2 args when input is tuple, while (1,) given!"),
    ((), ValueError, "Expect 2 args when input is tuple, while () given!"),
    ((11, "betax"), IndexError, "Index is out of range in the first argument, 11!"),
    (([0, 11], "betax"), IndexError, "Index is out of range in the first argument, lb=0,ub=11!"),
    (("nomatch", "betax"), ValueError,
     "Invalid name nomatch, should be element name or regex represent element names!"),
    ((1.0, 5), TypeError, "1-st arg should be int,str,slice or list!"),   # the position selector first
    ((1, "emitx"), ValueError, "Unknown argument emitx as 2-nd argument!"),
    ((1, ["betax", "betax"]), ValueError, "Repeated word in 2-nd argument!"),
    ((1, ("betax",)), TypeError, "Unexpected arg ('betax',), 2-nd should be str or list!"),
    (1, ValueError, "Invalid args!"),
    (1.5, ValueError, "Invalid args!"),
    (None, ValueError, "Invalid args!"),
    (slice(1, 3), ValueError, "Invalid args!"),
    ("Q1", ValueError, "Unexpected arg Q1!"),
    ("emitx", ValueError, "Unexpected arg emitx!"),
    ("STAT", ValueError, "Unexpected arg STAT!"),
    ("Trx", ValueError, "Unexpected arg Trx!"),          # derived by the lattice, not assignable
    ("var", ValueError, "Unexpected arg var!"),
    (["dp0", "foo"], ValueError, "Expect status field names when input is list, while foo is given!"),
    (["dp0", "Trx"], ValueError, "Expect status field names when input is list, while Trx is given!"),
    ([5], ValueError, "Expect status field names when input is list, while 5 is given!"),
])
def test_refusals_change_nothing(lat, arg, exc, message):
    before = snapshot(lat)
    record = lat.stat.to_bytes()
    with pytest.raises(exc) as info:
        lat[arg] = 1.0
    assert str(info.value) == message
    assert_unchanged(lat, before)
    assert lat.stat.to_bytes() == record   # the Status object is not touched either


def test_deletion_stays_refused(lat):
    with pytest.raises(NotImplementedError, match="Subscript deletion not supported by zolvex.core.corvane.Corvane"):
        del lat[1, "betax"]


# ----------------------------------------------------------------------------------------- status fields

def test_status_fields_reach_the_status_object_and_the_lattice(lat):
    lat["dp0"] = 1e-4
    assert lat.stat["dp0"] == 1e-4 and lat["STAT"]["dp0"] == 1e-4
    lat[["dp", "track_turns"]] = [2e-3, 7]
    assert lat["STAT"]["dp"] == 2e-3 and lat["STAT"]["track_turns"] == 7
    lat[["second_order_chrom", "third_order_chrom"]] = True
    assert lat["STAT"]["second_order_chrom"] and lat["STAT"]["third_order_chrom"]
    # The whole record is copied: the lattice's view equals the Status object's.
    assert lat["STAT"] == lat.stat.to_dict()


def test_a_value_the_status_object_refuses_changes_nothing(lat):
    before = snapshot(lat)
    with pytest.raises(ValueError):
        lat["energy"] = -1.0
    with pytest.raises(TypeError):
        lat[["dp0", "dp"]] = ["a", 1e-3]
    assert_unchanged(lat, before)


# ----------------------------------------------------------------------------------------- variable bounds

@pytest.fixture
def with_vars(lat):
    lat.parse("VAR,NAME=Q1[0].k1,LOWER=-1,UPPER=1,STEP=0.01; VAR,NAME=Q2[0].k1,LOWER=-2,UPPER=2,STEP=0.02;")
    return lat


def test_var_bounds(with_vars):
    lat = with_vars
    lat["VAR"] = [[-3, 3], (5.0, -5.0, "ignored")]       # any indexable pair; lower above upper is kept
    assert lat["VAR"] == [[0.5, -0.5], [-3.0, 5.0], [3.0, -5.0], [0.01, 0.02]]
    lat["VAR"] = [np.array([-0.5, 0.5]), [np.int64(-1), True]]
    assert lat["VAR"][1:3] == [[-0.5, -1.0], [0.5, 1.0]]


@pytest.mark.parametrize("value, message", [
    ([[-3, 3]], "Expect 2 {lb,ub} list, while 1 given!"),
    ([[-3, 3]] * 3, "Expect 2 {lb,ub} list, while 3 given!"),
    (((-3, 3), (-4, 4)), "Expect list, while ((-3, 3), (-4, 4)) given!"),
    (np.array([[-3, 3], [-4, 4]]), "Expect list, while [[-3  3]\n [-4  4]] given!"),
    (None, "Expect list, while None given!"),
])
def test_var_refusals(with_vars, value, message):
    before = with_vars["VAR"]
    with pytest.raises(ValueError) as info:
        with_vars["VAR"] = value
    assert str(info.value) == message
    assert with_vars["VAR"] == before


def test_var_without_variables(lat):
    lat["VAR"] = []
    assert lat["VAR"] == [[], [], [], []]
    with pytest.raises(ValueError, match=r"^Expect 0 \{lb,ub\} list, while 1 given!$"):
        lat["VAR"] = [[0, 1]]


def test_a_short_pair_stops_after_the_bounds_before_it(with_vars):
    with pytest.raises(IndexError):
        with_vars["VAR"] = [[-7, 7], [1]]
    assert with_vars["VAR"][1:3] == [[-7.0, -2.0], [7.0, 2.0]]


# ----------------------------------------------------------------------------------------- workers

def test_every_worker_in_use_receives_each_kind(lat):
    lat.parse("VAR,NAME=Q1[0].k1,LOWER=-1,UPPER=1,STEP=0.01;")
    n = workers(3)
    lat.set_parallel(3)
    assert lat.nkernel == n
    lat["Q1", "k1"] = 0.625
    lat[[2, 4], ["betax", "betay"]] = [[A, B], [C, D]]
    lat["dp0"] = 2e-4
    lat["VAR"] = [[-4.0, 4.0]]
    for w in range(n):
        assert list(on_worker(lat, w, ("Q1", "k1"))[1]) == [0.625] * 3, w
        assert lat[[2, 4], ["betax", "betay"]][1].tolist() == [[A, B], [C, D]], w
        assert lat["STAT"] == lat.stat.to_dict() and lat["STAT"]["dp0"] == 2e-4, w
        assert lat["VAR"] == [[0.625], [-4.0], [4.0], [0.01]], w


@needs_workers(2)
def test_workers_beyond_nkernel_are_not_written(lat):
    # A pool of two or three, the last worker above nkernel.
    pool = workers(3)
    lat.set_parallel(pool)
    lat.set_parallel(pool - 1)
    lat[3, "betax"] = A
    lat["dp0"] = 3e-4
    assert on_worker(lat, pool - 2, (3, "betax")) == A and lat["STAT"]["dp0"] == 3e-4
    assert on_worker(lat, pool - 1, (3, "betax")) != A and lat["STAT"]["dp0"] == 0.0


@needs_workers(2)
def test_current_worker_outside_the_workers_in_use(lat):
    # A pool of two or three from an earlier set_parallel, its last worker current, one worker in use.
    pool = workers(3)
    lat.set_parallel(pool)
    lat.set_worker(pool - 1)
    lat.set_parallel(1)
    assert lat.nkernel == 1 and lat.parser is lat.parser_pool[pool - 1]
    old = lat[3, "betax"]
    lat[3, "betax"] = A          # a pair reaches the current worker only
    lat["dp0"] = 4e-4            # the record reaches worker 0 only
    assert lat[3, "betax"] == A and lat["STAT"]["dp0"] == 0.0
    assert on_worker(lat, 0, (3, "betax")) == old and lat["STAT"]["dp0"] == 4e-4
    for w in range(1, pool - 1):
        assert on_worker(lat, w, (3, "betax")) == old and lat["STAT"]["dp0"] == 0.0, w


def test_refused_var_changes_no_worker(lat):
    lat.parse("VAR,NAME=Q1[0].k1,LOWER=-1,UPPER=1,STEP=0.01;")
    lat.set_parallel(2)
    with pytest.raises(ValueError, match=r"Expect 1 \{lb,ub\} list, while 2 given!"):
        lat["VAR"] = [[0, 1], [0, 1]]
    for w in range(workers(2)):
        assert on_worker(lat, w, "VAR")[1:3] == [[-1.0], [1.0]]


# ----------------------------------------------------------------------------------------- next calculation

def test_calc_shows_a_new_gradient_as_the_matrix_reference_predicts(monkeypatch):
    line, stat = rings.build()
    ring = Corvane("RING", stat, line)
    ring["QF", "k1"] = 0.45
    ring["QD", "k1"] = -0.38
    assert ring["Qx"] == pytest.approx(rings.reference()["Qx"], abs=1e-12)  # nothing recalculated yet
    ring.calc()
    monkeypatch.setitem(rings.ELEMENTS, "QF", ("Quadrupole", 0.5, 0.45, 0.0))
    monkeypatch.setitem(rings.ELEMENTS, "QD", ("Quadrupole", 0.5, -0.38, 0.0))
    ref = rings.reference()
    assert ring["Qx"] == pytest.approx(ref["Qx"], rel=1e-9)
    assert ring["Qy"] == pytest.approx(ref["Qy"], rel=1e-9)
    np.testing.assert_allclose(ring[0:ring.length - 1, "betax"][1], ref["betax"], rtol=1e-9)


def test_calc_shows_a_new_energy():
    line, stat = rings.build()
    ring = Corvane("RING", stat, line)
    emitx, u0 = ring["emitx"], ring["U0"]
    ring["energy"] = 6e9
    assert ring["emitx"] == emitx           # nothing recalculated yet
    assert ring["energy"] == 6e9 and ring["gamma"] == pytest.approx(6e9 / rings.ME_EV, rel=1e-7)
    ring.calc()
    # Natural emittance scales with gamma^2 and the energy loss per turn with E^4.
    assert ring["emitx"] == pytest.approx(4.0 * emitx, rel=1e-9)
    assert ring["U0"] == pytest.approx(16.0 * u0, rel=1e-9)
    assert ring["emitx"] == pytest.approx(rings.reference(energy=6e9)["emitx"], rel=2e-3)
    assert math.isclose(ring["Qx"], rings.reference()["Qx"], rel_tol=1e-9)
    ring["particle"] = "proton"
    assert ring["mass0"] == 938272029.0 and ring["gamma"] == 6e9 / 938272029.0


def test_a_tampered_position_is_reported_not_written(lat, monkeypatch):
    # elems_index is the lattice's own dict: a position appended to it lies outside the line. The write
    # there is refused by the accessor and reported to the unraisable-error hook; the others go on.
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    lat.elems_index["Q2"].append(1000)
    try:
        lat["Q2", "betax"] = A
    finally:
        lat.elems_index["Q2"].pop()
    assert lat["Q2", "betax"] == A
    assert len(reports) == 1 and reports[0].exc_type is IndexError
    assert "Corvane._Corvane___setitem" in str(reports[0].err_msg) + str(reports[0].object)
