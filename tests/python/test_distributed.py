"""Populations on a Dask cluster: the lattice rebuilt from its script and command texts evaluates
candidates as the original does, bit for bit, in this process and on a LocalCluster of two worker
processes (skipped when dask.distributed is not installed)."""
import os

import numpy as np
import pytest

from zolvex import Corvane, Status, translate
from zolvex.tools import distributed
from zolvex.tools.distributed import DaskEvolution, LatticeSource

LATTICE = """
QF = Quadrupole("QF", l=0.4, k1=1.0, nslice=4)
QD = Quadrupole("QD", l=0.4, k1=-1.0, nslice=4)
SF = Sextupole("SF", l=0.15, k2=15.0, nslice=2)
SD = Sextupole("SD", l=0.15, k2=-25.0, nslice=2)
OC = Octupole("OC", l=0.0, k3=40.0)
B = Dipole("B", l=1.5, angle=0.2617993877991494, nslice=8)
D1 = Drift("D1", l=0.4)
D2 = Drift("D2", l=0.25)
CELL = Line("CELL", [QF, D2, SF, OC, D2, B, D1, QD, D2, SD, D2, B, D1])
RING = Line("RING", [CELL, CELL, CELL, CELL, CELL, CELL, CELL, CELL, CELL, CELL, CELL, CELL])
"""

#: Variables over a range that makes some candidates unstable; a tune constraint; objectives that need
#: the linear optics, the driving terms and the tune shifts with amplitude.
COMMANDS = [
    "VAR,NAME=QF[0].k1,LOWER=0.6,UPPER=1.6;VAR,NAME=QD[0].k1,LOWER=-1.4,UPPER=-0.8;"
    "VAR,NAME=SF[0].k2,LOWER=0,UPPER=30;",
    "CONSTRAINT,EXPR:=DIM(ABS(Qx-3.3),0.2);"
    "OPTIMIZE,EXPR:=emitx;OPTIMIZE,EXPR:=h21000;OPTIMIZE,EXPR:=dnux_dJx,WEIGHT=-2;OPTIMIZE,EXPR:=H20200;",
]


def ring(commands=COMMANDS, **status):
    line = translate(LATTICE)["RING"]
    lat = Corvane("RING", Status(energy=3e9, slice=True, **status), line)
    for text in commands:
        lat.parse(text)
    return lat


def population(rows, seed=1):
    rng = np.random.default_rng(seed)
    return np.column_stack([rng.uniform(0.6, 1.6, rows), rng.uniform(-1.4, -0.8, rows),
                            rng.uniform(0.0, 30.0, rows)])


def evaluate(lat, x):
    objectives = np.zeros((len(x), len(lat["OPTIMIZE"])))
    cv = np.zeros((len(x), len(lat["CONSTRAINT"])))
    lat.evolution(x.copy(), objectives, cv)
    return cv, objectives


# ------------------------------------------------------------------------ the texts (no cluster)

@pytest.mark.parametrize("change", [
    pytest.param(lambda lat: None, id="as built"),
    # An assignment reaches the native lattice only: the script must carry the value it holds.
    pytest.param(lambda lat: lat.__setitem__(("QD", "k1"), -1.05), id="after an assignment"),
    pytest.param(lambda lat: lat.__setitem__("fast_2nd_order_RDTs", True), id="after a status change"),
    # The off-momentum driving-term names follow the momenta they stand for.
    pytest.param(lambda lat: lat.__setitem__("dp0", 0.001), id="after a dp0 change"),
    pytest.param(lambda lat: lat.__setitem__("off_rdts_observer", 0.005), id="after an observer change"),
])
def test_the_rebuilt_lattice_evaluates_as_the_original(change):
    lat = ring()
    change(lat)
    source = LatticeSource.from_lattice(lat, COMMANDS)
    x = population(40)
    cv0, obj0 = evaluate(lat, x)
    cv1, obj1 = evaluate(source.build(), x)
    np.testing.assert_array_equal(cv1, cv0)
    np.testing.assert_array_equal(obj1, obj0)
    assert np.count_nonzero(cv0[:, 0]) > 0, "no unstable candidate in the population"
    assert (source.num_variables, source.num_constraints, source.num_objectives) == (3, 2, 4)


@pytest.mark.parametrize("lattice, commands, exc, message", [
    (None, COMMANDS, TypeError, "expected a Corvane"),
    ("ring", [COMMANDS[0], 3], TypeError, "every command text must be a str"),
    ("ring", COMMANDS[:1], ValueError, "the command texts do not define"),
    ("ring", COMMANDS + ["OPTIMIZE,EXPR:=Qy;"], ValueError, "the command texts do not define"),
])
def test_source_refuses_commands_that_do_not_make_the_lattice(lattice, commands, exc, message):
    with pytest.raises(exc, match=message):
        LatticeSource.from_lattice(ring() if lattice == "ring" else lattice, commands)


@pytest.mark.parametrize("settings, exc, message", [
    ({"source": "ring"}, TypeError, "expected a LatticeSource"),
    ({"nkernel": 0}, ValueError, "nkernel must be -1 or a positive int"),
    ({"nkernel": -2}, ValueError, "nkernel must be -1 or a positive int"),
    ({"chunk_size": 0}, ValueError, "chunk_size must be a positive int"),
    ({"chunk_size": 2.5}, ValueError, "chunk_size must be a positive int"),
])
def test_evolution_refuses_bad_settings_before_reaching_the_cluster(settings, exc, message):
    source = LatticeSource.from_lattice(ring(), COMMANDS)
    kwargs = {"source": source, **settings}
    with pytest.raises(exc, match=message):
        DaskEvolution(None, **kwargs)  # refused before the client is used


def test_a_script_must_build_one_lattice():
    with pytest.raises(ValueError, match="builds 0 lattices"):
        LatticeSource("x = 1\n").build()


class _Subclass(Corvane):
    pass


def _reversed_ring():
    return Corvane("RING", Status(energy=3e9, slice=True), -translate(LATTICE)["RING"])


@pytest.mark.parametrize("make, exc, message", [
    (lambda: _Subclass("RING", Status(), translate(LATTICE)["RING"]), TypeError,
     r"^LatticeSource.from_lattice: the lattice is a _Subclass, a subclass of Corvane; a worker rebuilds a Corvane"),
    (_reversed_ring, ValueError,
     r"^LatticeSource.from_lattice: the line name '-RING' is not a Python name, which the lattice's script needs "
     r"as a variable: rename the line \(lattice.pyline.name = 'RING_REVERSED'\)"),
])
def test_sources_a_worker_cannot_rebuild_are_refused_clearly(make, exc, message):
    with pytest.raises(exc, match=message):
        LatticeSource.from_lattice(make())


def test_a_reversed_ring_renamed_as_told_evaluates_as_the_original():
    lat = _reversed_ring()
    lat.pyline.name = "RING_REVERSED"
    source = LatticeSource.from_lattice(lat)
    assert source.build()["Qx"] == lat["Qx"]


def test_a_worker_names_its_lattices_by_the_texts_it_receives():
    """A source claiming another's key (here by a subclass; a pickled one could carry anything) is
    evaluated on the lattice of its own texts."""
    a, b = ring(), ring()
    b["SD", "k2"] = -20.0  # not one of the variables
    source_a, source_b = LatticeSource.from_lattice(a, COMMANDS), LatticeSource.from_lattice(b, COMMANDS)
    assert source_a.key != source_b.key
    with pytest.raises(AttributeError):
        source_b.key = source_a.key

    class Claiming(LatticeSource):
        __slots__ = ()
        key = property(lambda self: source_a.key)

    forged = Claiming(source_b.script, source_b.commands)
    x = population(6)
    try:
        cv_b, obj_b = distributed._evaluate_chunk(forged, 1, x)[:2]
        cv_a, obj_a = distributed._evaluate_chunk(source_a, 1, x)[:2]
    finally:
        distributed._forget(source_a.key)
        distributed._forget(source_b.key)
    for (cv, obj), lat in (((cv_a, obj_a), a), ((cv_b, obj_b), b)):
        cv0, obj0 = evaluate(lat, x)
        np.testing.assert_array_equal(cv, cv0)
        np.testing.assert_array_equal(obj, obj0)
    assert not np.array_equal(obj_a, obj_b)


#: Objectives on the driving terms at the lattice's momenta, written while dp0 is 0: the on-momentum set
#: there, and the sets of dp0 = 0.001 and its lower side (0.001 - off_rdts_observer 0.01).
MOMENTA_COMMANDS = [COMMANDS[0], "CONSTRAINT,EXPR:=DIM(ABS(Qx-3.3),0.2);"
                    "OPTIMIZE,EXPR:=H21000@0;OPTIMIZE,EXPR:=H21000@p001;OPTIMIZE,EXPR:=h30000@m009;"]


def after_a_momentum_change():
    """The ring with the commands above, then moved to dp0 = 0.001."""
    lat = ring(MOMENTA_COMMANDS, off_momentum_rdts=True)
    assert lat.parse("H21000@0") == [lat["H21000"]]
    lat["dp0"] = 0.001
    return lat


def test_driving_term_names_follow_the_momenta_of_the_lattice():
    lat = after_a_momentum_change()
    # The names of a lattice built at dp0 = 0.001 (0.011 publishes as "@p01"), none of the old "@0", "@m01".
    built = ring(MOMENTA_COMMANDS, off_momentum_rdts=True, dp0=0.001)
    assert sorted(lat["ID"]) == sorted(built["ID"])
    suffixes = {name.split("@")[1] for name in lat["ID"] if "@" in name}
    assert suffixes == {"p001", "m009", "p01"}
    # Not computed at these momenta yet; the set of a momentum the lattice no longer computes reads as a
    # name never stored.
    assert lat.parse("H21000@p001;H21000@m009") == [1e10, 1e10]
    assert np.isnan(lat.parse("H21000@0")[0])
    lat.calc()
    lat.compute_off_momentum_RDTs()
    assert {name.split("@")[1] for name in lat["ID"] if "@" in name} == suffixes
    assert lat.parse("H21000@p001") == [lat["H21000"]]  # the set loaded back is the one at dp0
    assert 0.0 < lat.parse("H21000@m009")[0] < 1e10

    # The rebuilt lattice evaluates as this one, the set no longer computed reading 1e10 in both.
    source = LatticeSource.from_lattice(lat, MOMENTA_COMMANDS)
    x = population(12)
    cv0, obj0 = evaluate(lat, x)
    cv1, obj1 = evaluate(source.build(), x)
    np.testing.assert_array_equal(cv1, cv0)
    np.testing.assert_array_equal(obj1, obj0)
    stable = cv0[:, 0] == 0.0
    assert 0 < np.count_nonzero(stable) < len(x)
    assert np.all(obj0[:, 0] == 1e10)
    assert np.all((0.0 < obj0[stable, 1]) & (obj0[stable, 1] < 1e10))
    assert np.any(obj0[stable, 2] < 1e10)  # some candidates are stable at -0.009 too


# ------------------------------------------------------------------------ on a cluster of two processes

@pytest.fixture(scope="module")
def client():
    dd = pytest.importorskip("dask.distributed")
    # Dask starts the worker processes with OMP_NUM_THREADS=1, which must not cap their pools.
    with dd.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with dd.Client(cluster) as c:
            yield c


def lattices_per_worker(client):
    return sorted(client.run(lambda: len(distributed._lattices)).values())


@pytest.mark.parametrize("rows, chunk_size, nkernel", [(120, 3, 1), (121, None, 2), (1, None, 1)])
def test_cluster_evaluates_as_this_process_bit_for_bit(client, rows, chunk_size, nkernel):
    lat = ring()
    x = population(rows, seed=rows)
    cv0, obj0 = evaluate(lat, x)
    source = LatticeSource.from_lattice(lat, COMMANDS)
    with DaskEvolution(client, source, nkernel=nkernel, chunk_size=chunk_size) as evo:
        cv = np.full_like(cv0, -1.0)
        obj = np.full_like(obj0, -1.0)
        evo.evolution(x, obj, cv)
        np.testing.assert_array_equal(cv, cv0)
        np.testing.assert_array_equal(obj, obj0)
        if rows > 100:
            assert lattices_per_worker(client) == [1, 1], "both worker processes built the lattice once"
            evo.evolution(x, obj, cv)  # the lattices are reused
            assert lattices_per_worker(client) == [1, 1]
    assert lattices_per_worker(client) == [0, 0], "close drops the workers' lattices"


#: Objectives and a constraint that are not finite on every candidate (-inf, +inf, NaN).
NOT_FINITE_COMMANDS = [COMMANDS[0], "CONSTRAINT,EXPR:=DIM(ABS(Qx-3.3),0.2);CONSTRAINT,EXPR:=1/0;"
                       "OPTIMIZE,EXPR:=LOG(0);OPTIMIZE,EXPR:=-EXP(1000),WEIGHT=3;OPTIMIZE,EXPR:=SQRT(-1);"]


def test_cluster_reads_values_that_are_not_finite_as_invalid(client):
    x = population(12, seed=3)
    source = LatticeSource.from_lattice(ring(NOT_FINITE_COMMANDS), NOT_FINITE_COMMANDS)
    with DaskEvolution(client, source, nkernel=1, chunk_size=5) as evo:
        cv, obj = np.full((12, 3), -1.0), np.full((12, 3), -1.0)
        evo.evolution(x, obj, cv)
    np.testing.assert_array_equal(obj, np.full((12, 3), 1e10))
    np.testing.assert_array_equal(cv[:, 2], np.full(12, 1e10))
    assert np.all(np.isfinite(cv)), cv


def test_cluster_pools_are_capped_by_the_processor_count_only(client):
    source = LatticeSource.from_lattice(ring(), COMMANDS)
    x = population(4)
    procs = min(client.run(lambda: len(os.sched_getaffinity(0))).values())
    with DaskEvolution(client, source, nkernel=procs + 1) as evo:
        with pytest.warns(RuntimeWarning, match=f"run {procs} thread"):
            evo.evolution(x, np.zeros((4, 4)), np.zeros((4, 2)))
        # Every processor, not the OpenMP limit of 1 that Dask gave the worker processes.
        pools = client.run(lambda: sorted(lat.nkernel for lat, _ in distributed._lattices.values()))
        assert all(p in ([], [procs]) for p in pools.values()) and any(pools.values()), pools


@pytest.mark.parametrize("shapes, message", [
    (((5, 4), (5, 4), (5, 2)), "Input numpy array:4 doesn't match the variables:3!"),
    (((5, 3), (5, 3), (5, 2)), "Input numpy array:3 doesn't match the optima:4!"),
    (((5, 3), (5, 4), (5, 1)), "Input numpy array:1 doesn't match the constraints:2!"),
    (((5, 3), (4, 4), (5, 2)), "objectives has 4 rows for 5 candidates"),
])
def test_cluster_evolution_refuses_arrays_before_any_work(client, shapes, message):
    source = LatticeSource.from_lattice(ring(), COMMANDS)
    with DaskEvolution(client, source, nkernel=1) as evo:
        arrays = [np.zeros(s) for s in shapes]
        with pytest.raises(ValueError, match=message.replace("(", r"\(")):
            evo.evolution(*arrays)
        assert lattices_per_worker(client) == [0, 0]
        assert not any(a.any() for a in arrays)


def test_cluster_default_pool_takes_every_processor(client):
    # nkernel -1 is every processor of a worker process, not the OMP_NUM_THREADS=1 Dask gives it.
    source = LatticeSource.from_lattice(ring(), COMMANDS)
    procs = min(client.run(lambda: len(os.sched_getaffinity(0))).values())
    with DaskEvolution(client, source) as evo:
        evo.evolution(population(4), np.zeros((4, 4)), np.zeros((4, 2)))
        pools = client.run(lambda: sorted(lat.nkernel for lat, _ in distributed._lattices.values()))
        assert all(p in ([], [procs]) for p in pools.values()) and any(pools.values()), pools


def test_cluster_evaluates_a_lattice_after_a_momentum_change_bit_for_bit(client):
    lat = after_a_momentum_change()
    x = population(12)
    cv0, obj0 = evaluate(lat, x)
    with DaskEvolution(client, LatticeSource.from_lattice(lat, MOMENTA_COMMANDS), nkernel=2, chunk_size=5) as evo:
        cv, obj = np.full_like(cv0, -1.0), np.full_like(obj0, -1.0)
        evo.evolution(x, obj, cv)
    np.testing.assert_array_equal(cv, cv0)
    np.testing.assert_array_equal(obj, obj0)
    assert np.any(obj0[:, 1] < 1e10)


#: Two chromaticity knobs, corrected for every candidate from its own optics.
CHROM_COMMANDS = [
    "VAR,NAME=QF[0].k1,LOWER=0.6,UPPER=1.6;VAR,NAME=QD[0].k1,LOWER=-1.4,UPPER=-0.8;",
    "CHROM,AIM_DQX=1.0,KNOB=SF;CHROM,AIM_DQY=1.0,KNOB=SD;CONSTRAINT,EXPR:=DIM(ABS(Qx-3.3),0.2);"
    "OPTIMIZE,EXPR:=h21000;OPTIMIZE,EXPR:=SF[0].k2;OPTIMIZE,EXPR:=END[0].chromy;",
]


def test_cluster_evaluates_chromaticity_knobs_as_this_process_bit_for_bit(client):
    lat = ring(CHROM_COMMANDS)
    x = population(40, seed=5)[:, :2]
    cv0, obj0 = evaluate(lat, x)
    runs = {"again": evaluate(lat, x)}
    lat.set_parallel(2)
    runs["2 workers"] = evaluate(lat, x)
    # The script carries the knob strengths the last candidate left in this process's lattice.
    source = LatticeSource.from_lattice(lat, CHROM_COMMANDS)
    with DaskEvolution(client, source, nkernel=2, chunk_size=7) as evo:
        cv, obj = np.full_like(cv0, -1.0), np.full_like(obj0, -1.0)
        evo.evolution(x, obj, cv)
        runs["cluster"] = cv, obj
    for name, (cv, obj) in runs.items():
        np.testing.assert_array_equal(cv, cv0, err_msg=name)
        np.testing.assert_array_equal(obj, obj0, err_msg=name)
    assert len(set(obj0[:, 1])) > 30   # knob values of each candidate's own
