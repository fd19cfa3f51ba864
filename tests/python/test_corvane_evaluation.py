"""Evaluation of optimisation candidates: evolution over a population (serial and on the worker pool)
and calling a lattice on one candidate; the analyses that the expressions need, lazy computation, the
stability branch of periodic lattices, and native failures reported as unraisable errors."""
import contextlib
import inspect
import sys

import numpy as np
import pytest

import corvane_rings as rings
from processors import needs_workers
from zolvex import Dipole, Drift, Line, Quadrupole, Sextupole, Status
from zolvex.core.corvane import Corvane

QF_K1 = "VAR,NAME=QF[0].k1,LOWER=0,UPPER=1,STEP=1e-3;"
#: Preset of calculate for a result that no analysis computed.
NOT_COMPUTED = 1e12
#: Fast aperture scans.
SHORT_SCAN = {"track_turns": 50, "track_lines": 5}


def ring(code="", cell=rings.FODO_CELL, cells=rings.FODO_CELLS, **status):
    line, stat = rings.build(cell, cells, **status)
    lat = Corvane("RING", stat, line)
    if code:
        lat.parse(code)
    return lat


def transfer_line(code="", **status):
    q1 = Quadrupole("Q1", l=0.3, k1=0.5)
    d1 = Drift("D1", l=1.0)
    lat = Corvane("TL", Status(period=False, **status), Line("TL", [q1, d1, q1]), betax=10.0, betay=5.0)
    if code:
        lat.parse(code)
    return lat


def one_turn_traces(k1_qf):
    """Traces of the horizontal and vertical one-turn matrices of the FODO ring with QF at `k1_qf`, from
    closed-form element matrices."""
    mx, my = np.eye(3), np.eye(2)
    for name in rings.FODO_CELL * rings.FODO_CELLS:
        kind, length, k1, angle = rings.ELEMENTS[name]
        if name == "QF":
            k1 = k1_qf
        if kind not in ("Quadrupole", "Dipole"):
            k1 = 0.0
        px, py = rings.piece_matrices(k1, angle / length, length)
        mx, my = px @ mx, py @ my
    return mx[0, 0] + mx[1, 1], my[0, 0] + my[1, 1]


@contextlib.contextmanager
def unraisable_reports():
    """Collects (exception type, message, object) of every unraisable error reported inside."""
    seen = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append((u.exc_type, str(u.exc_value), u.object))
    try:
        yield seen
    finally:
        sys.unraisablehook = previous


def evolve(lat, variables, fill=0.0):
    """(objectives, CV) of evolution over `variables`, the outputs prefilled with `fill`."""
    variables = np.ascontiguousarray(variables, dtype=float).reshape(len(variables), -1)
    objectives = np.full((len(variables), len(lat["OPTIMIZE"])), fill)
    cv = np.full((len(variables), len(lat["CONSTRAINT"])), fill)
    lat.evolution(variables, objectives, cv)
    return objectives, cv


# ----------------------------------------------------------------------------------------- interface

@pytest.mark.parametrize("method, text", [
    ("evolution", "(self, /, variables, objectives, CV)"),
    ("__call__", "(self, /, X)"),
])
def test_signatures(method, text):
    assert str(inspect.signature(getattr(Corvane, method))) == text


FOUR_VARS = ("VAR,NAME=QF[0].k1;VAR,NAME=QD[0].k1;VAR,NAME=B[0].k1;VAR,NAME=D[0].l;"
             "CONSTRAINT,EXPR:=Qx-2;OPTIMIZE,EXPR:=Qx;OPTIMIZE,EXPR:=Qy;")


def _good():
    return np.full((3, 4), 0.4), np.full((3, 2), 7.0), np.full((3, 2), 7.0)


@pytest.mark.parametrize("arrays, message", [
    (lambda v, o, c: (np.full((5, 5), 0.4), np.full((5, 2), 7.0), np.full((5, 2), 7.0)),
     "Input numpy array:5 doesn't match the variables:4!"),
    (lambda v, o, c: (v, np.full((3, 1), 7.0), c), "Input numpy array:1 doesn't match the optima:2!"),
    (lambda v, o, c: (v, o, np.full((3, 3), 7.0)), "Input numpy array: 3 doesn't match the constraints:2!"),
    # Refusals of unusable layouts: rows are read and written as consecutive doubles.
    (lambda v, o, c: (np.full((3, 8), 0.4)[:, ::2], o, c),
     "Input numpy array variables should have contiguous rows (8 bytes from one column to the next), "
     "but its column stride is 16 bytes!"),
    (lambda v, o, c: (v, np.asfortranarray(np.full((3, 2), 7.0)), c),
     "Input numpy array objectives should have contiguous rows (8 bytes from one column to the next), "
     "but its column stride is 24 bytes!"),
    (lambda v, o, c: (v, o, np.full((2, 2), 7.0)), "Input numpy array CV has 2 rows, fewer than the 3 rows of "
     "variables!"),
    (lambda v, o, c: (v, np.full((1, 2), 7.0), c), "Input numpy array objectives has 1 rows, fewer than the 3 "
     "rows of variables!"),
    (lambda v, o, c: (np.full((3, 4), 1, dtype=np.int64), o, c),
     "Buffer dtype mismatch, expected 'double' but got 'l'"),
    (lambda v, o, c: (v, np.full(2, 7.0), c), "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (lambda v, o, c: (np.frombuffer(bytearray(8 * 12 + 1), offset=1).reshape(3, 4), o, c),
     "Input numpy array variables is not aligned to 8 bytes!"),
])
def test_evolution_refusals_change_nothing(arrays, message):
    lat = ring(FOUR_VARS)
    v, o, c = arrays(*_good())
    with pytest.raises(ValueError) as info:
        lat.evolution(v, o, c)
    assert str(info.value) == message
    assert np.all(o == 7.0) and np.all(c == 7.0)


def test_evolution_refuses_read_only_and_non_buffers():
    lat = ring(FOUR_VARS)
    v, o, c = _good()
    o.flags.writeable = False
    with pytest.raises((ValueError, BufferError)):
        lat.evolution(v, o, c)
    with pytest.raises(TypeError):
        lat.evolution([[0.4] * 4], o, c)
    with pytest.raises(TypeError):
        lat.evolution(v, o)


@pytest.mark.parametrize("x, exc, message", [
    (np.zeros(3), ValueError, "Input numpy array:3 doesn't match the variables:4!"),
    (np.zeros(8)[::2], None, None),  # the same four values, refused for their layout
    (np.zeros((1, 4)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ([0.0] * 4, TypeError, None),
])
def test_call_refusals(x, exc, message):
    lat = ring(FOUR_VARS)
    if exc is None:
        with pytest.raises(ValueError, match="should have contiguous rows"):
            lat(x)
        return
    with pytest.raises(exc) as info:
        lat(X=x)
    if message:
        assert str(info.value) == message


def test_call_returns_new_arrays():
    lat = ring(QF_K1 + "CONSTRAINT,EXPR:=Qx-2;OPTIMIZE,EXPR:=Qx;OPTIMIZE,EXPR:=Qy;")
    x = np.array([0.4])
    cv, obj = lat(x)
    assert cv.dtype == obj.dtype == np.float64 and cv.shape == (2,) and obj.shape == (2,)
    ref = rings.reference()
    np.testing.assert_allclose(obj, [ref["Qx"], ref["Qy"]], rtol=1e-10)
    np.testing.assert_allclose(cv, [0.0, ref["Qx"] - 2], rtol=1e-10)
    again, _ = lat(x)
    assert again is not cv


def test_call_without_tables_returns_empty_arrays():
    cv, obj = transfer_line()(np.zeros(0))
    assert cv.shape == obj.shape == (0,) and cv.dtype == obj.dtype == np.float64


# ----------------------------------------------------------------------------------------- stability and lazy computation

@pytest.mark.parametrize("lazy", [True, False])
def test_unstable_candidate_on_a_periodic_ring(lazy):
    # P = 3: the stability constraint and two more; the objective needs the large off-momentum tunes.
    lat = ring(QF_K1 + "CONSTRAINT,EXPR:=Qx;CONSTRAINT,EXPR:=Qy;OPTIMIZE,EXPR:=low_Qx,WEIGHT=2;",
               lazy_compute=lazy)
    lat["VAR"] = [[0.0, 3.0]]
    k1 = 2.0
    trx, try_ = one_turn_traces(k1)
    b = max(abs(trx) - 2.0, 0.0) + max(abs(try_) - 2.0, 0.0)
    assert b > 0.0
    obj, cv = evolve(lat, [[k1]], fill=7.0)
    assert cv[0, 0] == pytest.approx(b, rel=1e-9)
    assert list(cv[0, 1:]) == [1e10, 1e10]
    # The row's sum of squares is (P - 1) 1e20 + b^2, not zero; the objectives of an unstable lattice
    # would read what an earlier candidate left, so they read 1e10 whatever lazy_compute says.
    assert np.sum(cv[0] ** 2) == pytest.approx(2e20 + b * b, rel=1e-15)
    assert obj[0, 0] == 1e10


@pytest.mark.parametrize("x, why", [
    (np.nan, "not a number"),
    (np.inf, "infinite"),
    (-np.inf, "infinite"),
])
def test_inadmissible_candidate_is_infeasible_and_not_evaluated(x, why):
    lat = ring(QF_K1 + "CONSTRAINT,EXPR:=Qx-Qx;OPTIMIZE,EXPR:=Qx;")
    before = lat["QF", "k1"][1].copy()
    obj, cv = evolve(lat, [[0.4], [x], [0.4]], fill=7.0)
    assert list(cv[1]) == [1e10, 1e10] and list(obj[1]) == [1e10], why
    # The rows around it are evaluated normally, and the lattice never receives the value.
    assert list(cv[0]) == list(cv[2]) == [0.0, 0.0]
    assert obj[0, 0] == obj[2, 0] == pytest.approx(rings.reference()["Qx"], rel=1e-10)
    np.testing.assert_array_equal(lat["QF", "k1"][1], before)
    cv1, obj1 = lat(np.array([x]))
    assert list(cv1) == [1e10, 1e10] and list(obj1) == [1e10]


@pytest.mark.parametrize("bounds", ["LOWER=0,UPPER=1", "LOWER=1,UPPER=0", "LOWER=0.5,UPPER=0.6"])
@pytest.mark.parametrize("k1", [0.43, 0.37])
def test_finite_candidates_are_evaluated_whatever_the_bounds_say(bounds, k1, monkeypatch):
    # LOWER and UPPER are the optimiser's box, given in either order; a candidate outside it is evaluated
    # like any other, so that a user can probe it.
    lat = ring(f"VAR,NAME=QF[0].k1,{bounds};OPTIMIZE,EXPR:=Qx;OPTIMIZE,EXPR:=Qy;CONSTRAINT,EXPR:=DIM(Qx,5);")
    obj, cv = evolve(lat, [[k1], [k1]])
    monkeypatch.setitem(rings.ELEMENTS, "QF", ("Quadrupole", 0.5, k1, 0.0))
    ref = rings.reference()
    for row in range(2):
        np.testing.assert_allclose(obj[row], [ref["Qx"], ref["Qy"]], rtol=1e-10)
        assert list(cv[row]) == [0.0, 0.0]
    cv1, obj1 = lat(np.array([k1]))
    np.testing.assert_array_equal(obj1, obj[0])
    assert lat[1, "k1"] == k1   # the candidate is written into the element (QF at position 1)


@pytest.mark.parametrize("expr", [
    "SQRT(-1)", "LOG(-1)",                  # NaN
    "LOG(0)", "-1/0", "-EXP(1000)",         # -inf: a minimiser's best candidate there is
    "1/0", "EXP(1000)",                     # +inf
    "EXP(700)*EXP(700)",                    # overflow of two finite factors
])
def test_a_value_that_is_not_finite_reads_invalid(expr):
    # On a feasible candidate (the stability constraint reads 0), in the call form and in evolution,
    # serial and on the worker pool; the objective's weight cannot bring an infinity back.
    lat = ring(QF_K1 + f"OPTIMIZE,EXPR:={expr};OPTIMIZE,EXPR:={expr},WEIGHT=-2;CONSTRAINT,EXPR:={expr};")
    cv, obj = lat(np.array([0.4]))
    assert list(cv) == [0.0, 1e10] and list(obj) == [1e10, 1e10], expr
    for workers in (1, 2):
        lat.set_parallel(workers)
        obj, cv = evolve(lat, [[0.4], [0.41], [0.39]], fill=7.0)
        np.testing.assert_array_equal(cv, [[0.0, 1e10]] * 3, err_msg=f"{expr}, {workers} workers")
        np.testing.assert_array_equal(obj, [[1e10, 1e10]] * 3, err_msg=f"{expr}, {workers} workers")


def test_finite_values_next_to_invalid_ones_are_kept():
    # Only the value that is not finite is replaced; its neighbours keep theirs, the largest double
    # included.
    lat = ring(QF_K1 + "OPTIMIZE,EXPR:=1/0;OPTIMIZE,EXPR:=Qx;OPTIMIZE,EXPR:=1.7976931348623157e308;")
    cv, obj = lat(np.array([0.4]))
    assert obj[0] == 1e10 and obj[2] == 1.7976931348623157e308
    assert obj[1] == pytest.approx(rings.reference()["Qx"], rel=1e-10)


def test_serial_equals_parallel_bit_for_bit_with_unstable_rows():
    # k1 of 0.4 is the stable ring, 2.0 and more are unstable; the rows alternate so that every worker
    # meets an unstable candidate after a stable one.
    code = QF_K1 + "CONSTRAINT,EXPR:=DIM(Qx,2.2);OPTIMIZE,EXPR:=Qx;OPTIMIZE,EXPR:=nature_chromy,MAXIMIZE;"
    k1 = np.array([[0.40], [2.2], [0.41], [2.5], [0.39], [0.405], [2.0], [0.395]])
    rows = {}
    for workers in (1, 2, 4):
        lat = ring(code)
        lat["VAR"] = [[0.0, 3.0]]
        lat.set_parallel(workers)
        rows[workers] = evolve(lat, k1, fill=7.0)
    for workers in (2, 4):
        for serial, parallel in zip(rows[1], rows[workers]):
            np.testing.assert_array_equal(parallel, serial, err_msg=f"{workers} workers")
    obj, cv = rows[1]
    unstable = np.array([cv[i, 0] > 0 for i in range(len(k1))])
    assert list(unstable) == [False, True, False, True, False, False, True, False]
    assert np.all(obj[unstable] == 1e10) and np.all(obj[~unstable] < 1e10)


@pytest.mark.parametrize("constraint, lazy, computed", [
    ("0", True, True),     # feasible: the objectives' analyses run
    ("1", True, False),    # infeasible with lazy computation: skipped
    ("1", False, True),    # without lazy computation they always run
])
def test_lazy_compute_skips_the_objectives_analyses(constraint, lazy, computed):
    lat = ring(QF_K1 + f"CONSTRAINT,EXPR:={constraint};OPTIMIZE,EXPR:=low_Qx;", lazy_compute=lazy)
    obj, cv = evolve(lat, [[0.4]])
    assert list(cv[0]) == [0.0, float(constraint)]
    if computed:
        reference = ring(lazy_compute=lazy)
        reference.compute_large_off_momentum_tunes()
        assert obj[0, 0] == reference["low_Qx"]
    else:
        assert obj[0, 0] == NOT_COMPUTED


def test_non_periodic_line_never_takes_the_stability_branch():
    lat = transfer_line("VAR,NAME=Q1[0].k1;CONSTRAINT,EXPR:=5;CONSTRAINT,EXPR:=3;")
    _, cv = evolve(lat, [[0.5]])
    assert list(cv[0]) == [5.0, 3.0]


def test_period_switched_on_without_constraints_skips_the_stability_test():
    line, stat = rings.build(period=False)
    lat = Corvane("RING", stat, line, betax=5.0, betay=5.0)
    lat.parse(QF_K1 + "OPTIMIZE,EXPR:=Qx;")
    lat["period"] = True
    assert lat["CONSTRAINT"] == []
    cv, obj = lat(np.array([0.4]))
    assert cv.shape == (0,)
    assert obj[0] == pytest.approx(rings.reference()["Qx"], rel=1e-10)


@pytest.mark.parametrize("options, weight", [
    ("", 1.0),
    (",WEIGHT=3", 3.0),
    (",MAXIMIZE", -1.0),
    (",MAXIMIZE,WEIGHT=2", -2.0),
    (",WEIGHT=-0.5", -0.5),      # a non-positive weight maximises
    (",MINIMIZE,WEIGHT=-4", 4.0),
])
def test_objective_weights(options, weight):
    lat = ring(QF_K1 + f"OPTIMIZE,EXPR:=Qx{options};")
    obj, _ = evolve(lat, [[0.4]])
    assert obj[0, 0] == pytest.approx(weight * rings.reference()["Qx"], rel=1e-10)


def test_larger_monitor_dp_replaces_the_tunes_for_the_objectives():
    status = {"monitor_dp": 0.01, "larger_monitor_dp": 2.0}
    lat = ring(QF_K1 + "CONSTRAINT,EXPR:=low_Qx;OPTIMIZE,EXPR:=low_Qx;OPTIMIZE,EXPR:=high_Qx;", **status)
    obj, cv = evolve(lat, [[0.4]])
    at = {}
    for dp in (0.01, 0.02):
        reference = ring(monitor_dp=dp)
        reference.compute_large_off_momentum_tunes()
        at[dp] = (reference["low_Qx"], reference["high_Qx"])
    assert cv[0, 1] == at[0.01][0]          # the constraint saw the tunes at monitor_dp
    assert tuple(obj[0]) == at[0.02]        # the objectives those at 2 x monitor_dp
    assert at[0.01][0] != at[0.02][0]

    # Even when no expression needs them, every evaluation of the objectives computes them.
    lat = ring(QF_K1 + "OPTIMIZE,EXPR:=Qx;", **status)
    lat(np.array([0.4]))
    assert (lat["low_Qx"], lat["high_Qx"]) == at[0.02]


# ----------------------------------------------------------------------------------------- analyses on demand

def gradient_ring(code="", k2=0.0, **status):
    """The gradient ring with its sextupoles SF at `k2` (the construction calculates the driving terms
    when the status asks for them)."""
    objects = {name: rings.make_element(name) for name in set(rings.GRADIENT_CELL)}
    objects["SF"] = Sextupole("SF", l=0.2, k2=k2)
    line = Line("RING", [objects[name] for name in rings.GRADIENT_CELL] * rings.GRADIENT_CELLS)
    lat = Corvane("RING", Status(**status), line)
    if code:
        lat.parse(code)
    return lat


def _gradient(code, **status):
    return gradient_ring("VAR,NAME=QF[0].k1;VAR,NAME=SF[0].k2;" + code, **status)


NEEDS = [
    ("dQx", {"second_order_chrom": True, "chrom_refpt": -1},
     lambda v: v == pytest.approx(rings.reference(rings.GRADIENT_CELL, rings.GRADIENT_CELLS)["chromx"],
                                  rel=2e-3)),
    ("dQx", {}, lambda v: v == 0.0),    # high-order chromaticity not enabled: calculate's preset
    ("DA", dict(SHORT_SCAN, off_or_on_DA=True), lambda v: v > 0.0),
    ("off_DA", dict(SHORT_SCAN, off_or_on_DA=False), lambda v: 0.0 < v < NOT_COMPUTED),
    ("low_Qx", {}, lambda v: 0.0 < v < 1.0),
    ("RMSE_Qx", {}, lambda v: v != NOT_COMPUTED),
    ("H21000", {"computedrivingterms": False}, lambda v: v == NOT_COMPUTED),
]


@pytest.mark.parametrize("name, status, check", NEEDS, ids=[f"{n}-{sorted(s)}" for n, s, _ in NEEDS])
def test_constraints_run_the_analyses_they_need(name, status, check):
    lat = _gradient(f"CONSTRAINT,EXPR:={name};", **status)
    _, cv = evolve(lat, [[0.4, 0.0]])
    assert check(cv[0, 1]), cv[0, 1]


@pytest.mark.parametrize("where", ["CONSTRAINT", "OPTIMIZE"])
def test_driving_terms_of_a_candidate_equal_those_of_the_built_lattice(where):
    lat = _gradient(f"{where},EXPR:=H21000;")
    obj, cv = evolve(lat, [[0.4, 6.0]])
    value = cv[0, 1] if where == "CONSTRAINT" else obj[0, 0]
    built = gradient_ring(k2=6.0)
    assert built["H21000"] > 0.0
    assert value == pytest.approx(built["H21000"], rel=1e-12)
    # calculate ran without the engines, and computedrivingterms is set again afterwards.
    assert lat["STAT"]["computedrivingterms"] is True


def test_row_that_sets_a_quadrupole_gives_the_tunes_of_the_built_lattice(monkeypatch):
    lat = ring(QF_K1 + "OPTIMIZE,EXPR:=Qx;OPTIMIZE,EXPR:=Qy;")
    obj, _ = evolve(lat, [[0.43]])
    monkeypatch.setitem(rings.ELEMENTS, "QF", ("Quadrupole", 0.5, 0.43, 0.0))
    built = ring()
    assert obj[0, 0] == pytest.approx(built["Qx"], rel=1e-13)
    assert obj[0, 1] == pytest.approx(built["Qy"], rel=1e-13)
    ref = rings.reference()
    np.testing.assert_allclose(obj[0], [ref["Qx"], ref["Qy"]], rtol=1e-10)
    assert lat[1, "k1"] == 0.43   # the candidate stays written into the element (QF at position 1)


@pytest.mark.parametrize("constraint", [
    "CONSTRAINT,EXPR:=DIM(Qx,10);",   # no analysis: the optics rows stand as calculate left them
    "CONSTRAINT,EXPR:=low_Qx;",       # an off-momentum analysis: the optics are propagated again
])
def test_sextupole_sum_of_a_candidate_leaves_out_the_thin_sextupoles(constraint):
    # A candidate's sextupole strength sum is that of the optics-only propagation: |k2 l| of every
    # thick sextupole, a thin one (l = 0) adding nothing, whether or not an analysis ran.
    objects = {name: rings.make_element(name) for name in set(rings.GRADIENT_CELL)}
    objects["SF"] = Sextupole("SF", l=0.2, k2=0.0)
    objects["ST"] = Sextupole("ST", l=0.0, k2=3.0)
    cell = [objects[name] for name in rings.GRADIENT_CELL] + [objects["ST"]]
    lat = Corvane("RING", Status(), Line("RING", cell * rings.GRADIENT_CELLS))
    lat.parse("VAR,NAME=SF[0].k2;" + constraint + "OPTIMIZE,EXPR:=total_K2L;")
    obj, cv = evolve(lat, [[6.0]])
    assert cv[0, 1] != NOT_COMPUTED
    thick = 0.0
    for name in rings.GRADIENT_CELL * rings.GRADIENT_CELLS:
        if name == "SF":
            thick += abs(0.2 * 6.0)
    assert obj[0, 0] == pytest.approx(thick, rel=1e-14)


# ----------------------------------------------------------------------------------------- workers

POPULATION = np.column_stack([np.linspace(0.38, 0.44, 7), np.linspace(0.0, 12.0, 7)])
POPULATION_CODE = ("CONSTRAINT,EXPR:=DIM(Qx,3.2);OPTIMIZE,EXPR:=Qx;OPTIMIZE,EXPR:=H21000;OPTIMIZE,EXPR:=dQx;"
                   "OPTIMIZE,EXPR:=low_Qy;OPTIMIZE,EXPR:=DA;")
POPULATION_STATUS = dict(SHORT_SCAN, second_order_chrom=True, chrom_refpt=-1)


@pytest.fixture(scope="module")
def serial_rows():
    lat = _gradient(POPULATION_CODE, **POPULATION_STATUS)
    return evolve(lat, POPULATION)


@pytest.mark.parametrize("workers", [1, pytest.param(2, marks=needs_workers(2)),
                                     pytest.param(4, marks=needs_workers(4))])
def test_serial_equals_parallel(serial_rows, workers):
    lat = _gradient(POPULATION_CODE, **POPULATION_STATUS)
    lat.set_parallel(workers)
    assert lat.nkernel == workers
    obj, cv = evolve(lat, POPULATION)
    assert np.array_equal(obj, serial_rows[0]) and np.array_equal(cv, serial_rows[1])
    assert np.all(obj[1:, 1] > 0.0)    # driving terms computed for every row with sextupoles (k2 > 0)

    # The rows are handed out one at a time: a worker holds the last row it evaluated, a row that no
    # other worker holds (one thread of a team may come too late to get any).
    held = []
    for t in range(workers):
        lat.set_worker(t)
        held.append(lat["VAR"][0])
    rows = [int(i[0]) for h in held for i in [np.flatnonzero((POPULATION == h).all(axis=1))] if len(i)]
    assert rows and len(set(rows)) == len(rows), rows
    if workers == 1:
        assert rows == [len(POPULATION) - 1]


def held_by_workers(lat):
    """The variable values that each worker of the pool holds."""
    held = []
    for t in range(len(lat.parser_pool)):
        lat.set_worker(t)
        held.append(lat["VAR"][0][0])
    lat.set_worker(0)
    return held


@pytest.mark.parametrize("code, status, workers_used", [
    # Tens of microseconds a candidate on this short ring: four rows are worth one worker.
    ("OPTIMIZE,EXPR:=Qx;", {}, 1),
    # A dynamic-aperture scan a candidate: every row is worth a worker of its own.
    ("OPTIMIZE,EXPR:=DA;", {"track_turns": 3000, "track_lines": 5}, 2),
])
def test_a_population_takes_the_workers_its_measured_cost_is_worth(code, status, workers_used):
    k1 = np.array([[0.40], [0.41], [0.42], [0.39]])
    expected = evolve(ring(QF_K1 + code, **status), k1)
    lat = ring(QF_K1 + code, **status)
    lat.set_parallel(2)
    if lat.nkernel < 2:
        pytest.skip("needs two processors")
    lat(np.array([0.38]))  # one candidate on the current worker: the cost of a candidate is measured
    before = held_by_workers(lat)
    for got, want in zip(evolve(lat, k1), expected):
        np.testing.assert_array_equal(got, want, err_msg=code)
    after = held_by_workers(lat)
    # Alone, the current worker ends with the last row; another worker holds a row only if it took one.
    changed = [t for t in range(len(after)) if after[t] != before[t]]
    if workers_used == 1:
        assert changed == [0] and after[0] == k1[-1, 0], (before, after)
    else:
        assert 1 in changed, (before, after)


CHROM_CODE = ("VAR,NAME=QF[0].k1;VAR,NAME=QD[0].k1;CHROM,AIM_DQX=1.0,KNOB=SF;CHROM,AIM_DQY=1.5,KNOB=SD;"
              "OPTIMIZE,EXPR:=END[0].chromx;OPTIMIZE,EXPR:=END[0].chromy;OPTIMIZE,EXPR:=Qx;"
              "OPTIMIZE,EXPR:=H21000;OPTIMIZE,EXPR:=SF[0].k2;OPTIMIZE,EXPR:=SD[0].k2;")
CHROM_POPULATION = np.column_stack([np.linspace(0.38, 0.42, 6), np.linspace(-0.41, -0.39, 6)[::-1]])


def chrom_ring(**status):
    """A FODO ring with a sextupole family next to each quadrupole family, the two CHROM knobs."""
    qf, qd = Quadrupole("QF", l=0.5, k1=0.4), Quadrupole("QD", l=0.5, k1=-0.4)
    sf, sd = Sextupole("SF", l=0.2, k2=3.0), Sextupole("SD", l=0.2, k2=-5.0)
    d, b = Drift("D", l=0.9), Dipole("B", l=1.0, angle=2 * np.pi / 16)
    lat = Corvane("RING", Status(**status), Line("RING", [qf, sf, d, b, d, qd, sd, d, b, d] * 8))
    lat.parse(CHROM_CODE)
    return lat


@pytest.mark.parametrize("dp0", [0.0, 0.003])
def test_rows_with_chromaticity_knobs_do_not_depend_on_the_rows_before(dp0):
    # Each row is the one a freshly built lattice gives when it evaluates that candidate first: twice
    # on one lattice, in another order, and on a pool of workers.
    fresh = np.vstack([evolve(chrom_ring(dp0=dp0), [x])[0] for x in CHROM_POPULATION])
    lat = chrom_ring(dp0=dp0)
    runs = {"first": evolve(lat, CHROM_POPULATION)[0], "again": evolve(lat, CHROM_POPULATION)[0],
            "reversed": evolve(lat, CHROM_POPULATION[::-1])[0][::-1]}
    lat.set_parallel(3)
    runs["3 workers"] = evolve(lat, CHROM_POPULATION)[0]
    for name, rows in runs.items():
        np.testing.assert_array_equal(rows, fresh, err_msg=name)
    if dp0 == 0.0:
        # The knobs reach their targets (the correction is exact for thin-lens-free on-momentum optics).
        np.testing.assert_allclose(fresh[:, :2], [[1.0, 1.5]] * len(fresh), rtol=1e-9)
    assert len(set(fresh[:, 4])) == len(fresh)   # every candidate has knob values of its own


@needs_workers(2)
def test_parallel_case_needs_workers_in_step():
    lat = ring(QF_K1 + "OPTIMIZE,EXPR:=Qx;")
    lat.set_parallel(2)
    lat.set_worker(1)
    lat.set_parallel(1)
    lat.parse("OPTIMIZE,EXPR:=Qy;")   # reaches worker 0 only, while worker 1 is current
    lat.set_parallel(2)
    with pytest.raises(ValueError, match="Worker 0 is out of step with the current worker"):
        evolve(lat, [[0.4], [0.41]])


# ----------------------------------------------------------------------------------------- native failures

FAILURES = [
    # (constraints and objectives, status, reporting operation, message)
    ("CONSTRAINT,EXPR:=off_DA;OPTIMIZE,EXPR:=Qx;", {"off_or_on_DA": False, "track_lines": 4},
     "_update_constraints", "track_lines should be an odd number no less than 3"),
    ("CONSTRAINT,EXPR:=dQx;OPTIMIZE,EXPR:=Qx;", {"second_order_chrom": True, "chrom_refpt": 999},
     "_update_constraints", "chrom_refpt 999"),
    ("CONSTRAINT,EXPR:=Qx;OPTIMIZE,EXPR:=off_DA;", {"off_or_on_DA": False, "track_lines": 4},
     "_update_optima", "track_lines should be an odd number no less than 3"),
    ("CONSTRAINT,EXPR:=Qx;OPTIMIZE,EXPR:=dQx;", {"second_order_chrom": True, "chrom_refpt": 999},
     "_update_optima", "chrom_refpt 999"),
]


@pytest.mark.parametrize("workers", [1, 2])
@pytest.mark.parametrize("code, status, operation, message", FAILURES)
def test_native_failures_are_reported_as_unraisable(code, status, operation, message, workers):
    lat = ring(QF_K1 + code, **status)
    lat.set_parallel(workers)
    k1 = np.array([[0.38], [0.40], [0.42]])
    with unraisable_reports() as seen:
        obj, cv = evolve(lat, k1, fill=7.0)
    # Once per row, each under the operation's qualified name, as the translated Python exception.
    assert len(seen) == len(k1)
    for exc_type, text, obj_name in seen:
        assert obj_name == "zolvex.core.corvane.Corvane." + operation
        assert exc_type is ValueError and message in text
    qx = []
    for value in k1[:, 0]:
        clean = ring(QF_K1 + "OPTIMIZE,EXPR:=Qx;CONSTRAINT,EXPR:=Qx;")
        qx.append(clean(np.array([value]))[1][0])
    # A failure never reads as a result: its values read 1e10 (violated, invalid), and the following
    # rows are still evaluated.
    assert np.all(obj == 1e10)
    if operation == "_update_constraints":
        assert np.all(cv == 1e10)
    else:
        assert np.all(cv[:, 0] == 0.0)
        np.testing.assert_allclose(cv[:, 1], qx, rtol=1e-13)


def test_failed_constraints_of_a_call_read_violated():
    lat = ring(QF_K1 + "CONSTRAINT,EXPR:=off_DA;", off_or_on_DA=False, track_lines=4)
    with unraisable_reports() as seen:
        cv, obj = lat(np.array([0.4]))
    assert len(seen) == 1 and seen[0][2] == "zolvex.core.corvane.Corvane._update_constraints"
    assert list(cv) == [1e10, 1e10] and obj.shape == (0,)


def test_workers_raised_again_evaluate_the_current_lattice():
    # Workers 1 ... 3 sit above nkernel while the lattice changes: an element value, a status field,
    # a variable's bounds and a new objective reach worker 0 only. Raising nkernel again must bring
    # them up to date, or the parallel rows would be those of the old lattice.
    lat = ring(QF_K1 + "OPTIMIZE,EXPR:=Qx;")
    lat.set_parallel(4)
    lat.set_parallel(1)
    lat["QD", "k1"] = -0.42
    lat["dp0"] = 1e-3
    lat["VAR"] = [[0.0, 3.0]]
    lat.parse("OPTIMIZE,EXPR:=Qy;")
    k1 = np.array([[0.40], [2.2], [0.41], [0.39], [2.5], [0.405], [0.395], [0.4]])
    serial = evolve(lat, k1, fill=7.0)
    lat.set_parallel(4)
    parallel = evolve(lat, k1, fill=7.0)
    for s, p in zip(serial, parallel):
        np.testing.assert_array_equal(p, s)
    # and they are the changed lattice's values, not the old one's
    fresh = ring(QF_K1 + "OPTIMIZE,EXPR:=Qx;OPTIMIZE,EXPR:=Qy;", dp0=1e-3)
    fresh["QD", "k1"] = -0.42
    cv, obj = fresh(np.array([0.4]))
    np.testing.assert_array_equal(parallel[0][0], obj)
