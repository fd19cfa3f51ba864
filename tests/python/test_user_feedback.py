"""What a user reads when a call goes wrong or when looking at a lattice: argument errors that name the
offending argument and the accepted ones, a track() refusal that says what it takes, the one-line text
of a lattice, and the quickstart's labels."""
import inspect
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import corvane_rings as rings
from zolvex import Corvane, Drift, Line, Quadrupole, Status

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")


@pytest.fixture(scope="module")
def fodo():
    line, stat = rings.build()
    return Corvane("RING", stat, line)


BEAM = np.zeros((2, 7))
TRACK_TAKES = "it takes beam0, start_pos, end_pos, nturn0, nturn1, npara"


@pytest.mark.parametrize("method, args, kwargs, message", [
    ("track", (BEAM,), {"nturns": 5},
     f"track() got an unexpected keyword argument 'nturns'; {TRACK_TAKES}"),
    ("track", (), {}, f"track() missing required argument 'beam0'; {TRACK_TAKES}"),
    ("track", (BEAM, 0, -1, 1, 1, None, 4), {},
     f"track() takes from 1 to 6 positional arguments but 7 were given; {TRACK_TAKES}"),
    ("track", (BEAM,), {"beam0": BEAM}, "track() got multiple values for argument 'beam0'"),
    ("LMA", ([1],), {"turns": 10},
     "LMA() got an unexpected keyword argument 'turns'; it takes ref_points, nturns, npara"),
    ("get_DA_area", (), {"nturns": 100},
     "get_DA_area() got an unexpected keyword argument 'nturns'; it takes no arguments (the scan's settings "
     "are the status fields track_lines, track_turns and max_da_range: lattice[\"track_turns\"] = 500)"),
    ("get_DA_area", (100,), {}, "get_DA_area() takes no arguments (1 given)"),
    ("findclosedorbit", (), {}, "findclosedorbit() missing required argument 'dp'; it takes dp"),
    ("correctchrom", (), {"dqx": 1.0}, "correctchrom() got an unexpected keyword argument 'dqx'; it takes dQx, dQy"),
])
def test_argument_errors_name_the_argument_and_the_accepted_ones(fodo, method, args, kwargs, message):
    before = fodo["Qx"], fodo["DA"]
    with pytest.raises(TypeError) as info:
        getattr(fodo, method)(*args, **kwargs)
    assert str(info.value) == message
    assert (fodo["Qx"], fodo["DA"]) == before


@pytest.mark.parametrize("method", [
    "track", "LMA", "get_DA_area", "calc", "findclosedorbit", "highorderchromaticity",
    "compute_large_off_momentum_tunes", "compute_off_momentum_RDTs", "correctchrom",
    "compute_off_momentum_twiss"])
def test_the_accepted_arguments_are_those_of_the_signature(fodo, method):
    with pytest.raises(TypeError) as info:
        getattr(fodo, method)(no_such_argument=1)
    listed = re.search(r"it takes (.*?)(?: \(|$)", str(info.value)).group(1)
    names = list(inspect.signature(getattr(Corvane, method)).parameters)[1:]
    assert listed == (", ".join(names) if names else "no arguments")


TRACK_NEEDS = ("track() takes beam0 as a C-contiguous, writable float64 numpy array of shape (N, 7) or (N, 9), "
               "one row x, px, y, py, z, dp, loss[, lossturn, losspos] per particle "
               "(numpy.array(rows, dtype=float) makes one); got ")


def read_only(a):
    a.setflags(write=False)
    return a


@pytest.mark.parametrize("beam, error, got", [
    ([[0.0] * 7, [1e-3] + [0.0] * 6], TypeError, "list"),
    ("beam", TypeError, "str"),
    (np.zeros((2, 7), dtype=np.float32), ValueError, "dtype float32"),
    (np.zeros((2, 7), dtype=int), ValueError, "dtype int64"),
    (np.zeros(7), ValueError, "1 dimension"),
    (np.zeros((2, 14))[:, ::2], ValueError, "ndarray (ndarray is not C-contiguous)"),
    (read_only(np.zeros((2, 7))), ValueError, "ndarray (buffer source array is read-only)"),
])
def test_track_says_what_it_takes(fodo, beam, error, got):
    with pytest.raises(error) as info:
        fodo.track(beam)
    assert str(info.value) == TRACK_NEEDS + got
    if isinstance(beam, (list, np.ndarray)) and np.ndim(beam) == 2:
        # What the message proposes is accepted, with the rows as given.
        tracked = fodo.track(np.array(beam, dtype=float))
        np.testing.assert_array_equal(tracked, fodo.track(np.array(np.asarray(beam, dtype=float))))


def test_repr_names_the_lattice_its_positions_beam_and_state(fodo):
    assert repr(fodo) == (f"<Corvane 'RING': {fodo.length} positions, periodic, 3 GeV electrons, calculated "
                          f"(Qx {fodo['Qx']:.6f}, Qy {fodo['Qy']:.6f})>")
    line = Line("TL", [Quadrupole("Q", l=0.5, k1=0.5), Drift("D", l=1.0)])
    tl = Corvane("TL", Status(period=False, energy=6e9, particle="proton"), line, betax=5.0, betay=2.0)
    assert repr(tl).startswith("<Corvane 'TL': 4 positions, transfer line, 6 GeV protons, calculated (Qx ")

    class Ring(Corvane):
        pass

    # A quadrupole of k1 = 5 in a 1 m cell overfocuses: no periodic optics.
    unstable = Ring("BAD", Status(), Line("BAD", [Quadrupole("QS", l=0.5, k1=5.0), Drift("DS", l=1.0)]))
    trx, try_ = unstable["STAT"]["Trx"], unstable["STAT"]["Try"]
    assert max(abs(trx), abs(try_)) > 2.0
    assert repr(unstable) == (f"<Ring 'BAD': 4 positions, periodic, 3 GeV electrons, unstable (one-turn traces "
                              f"{trx:.4g}, {try_:.4g}: no periodic optics)>")
    assert repr(Corvane.__new__(Corvane)) == "<Corvane (not initialised)>"


def test_the_quickstart_labels_the_detuning_per_unit_2J(tmp_path):
    run = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "quickstart.py")], cwd=tmp_path,
                         capture_output=True, text=True, timeout=300, env={**os.environ, "MPLBACKEND": "Agg"})
    assert run.returncode == 0, run.stderr
    line = next(t for t in run.stdout.splitlines() if "tune shift with amplitude" in t)
    assert re.search(r"dnux/d\(2Jx\) = \S+ 1/m\s+dnux/d\(2Jy\) = \S+ 1/m\s+dnuy/d\(2Jy\) = \S+ 1/m", line), line
