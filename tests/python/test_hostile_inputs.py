"""Hostile inputs across the Python API, each in a child interpreter so that a crash or a hang is seen:
the reproducers of the reported faults, and a seeded slice of generated inputs (the full run of 20 000
and more is tests/fuzz_hostile.py). Every input must end in a result or a clean Python exception;
none may crash, hang, or give one of the silent wrong results the snippets check for."""
import pytest

import hostile_inputs
import hostile_loaders

#: Inputs of the seeded slice run in CI (a few seconds).
CI_SLICE = 2500


@pytest.mark.parametrize("name", list(hostile_inputs.REPRODUCERS))
def test_reproducers_of_the_reported_faults(name):
    tally, bad = hostile_inputs.run([hostile_inputs.REPRODUCERS[name]], timeout=60.0, budget=30.0)
    assert tally["result"] == 1, (tally, bad)


def test_seeded_slice_ends_in_results_and_clean_exceptions_only():
    cases = list(hostile_inputs.generate(seed=11, count=CI_SLICE))
    tally, bad = hostile_inputs.run(cases)
    assert tally["crash"] == tally["hang"] == tally["silent"] == 0, bad[:20]
    assert sum(tally.values()) == CI_SLICE
    # The slice reaches both sides: calls that work and refusals.
    assert tally["result"] > CI_SLICE // 10 and tally["exception"] > CI_SLICE // 10, tally


#: Mutated status records of the seeded slice run in CI.
LOADER_SLICE = 300


@pytest.mark.parametrize("name", list(hostile_loaders.REPRODUCERS))
def test_reproducers_of_the_status_door_faults(name):
    tally, bad = hostile_inputs.run([hostile_loaders.REPRODUCERS[name]], timeout=60.0, budget=30.0)
    assert tally["result"] == 1, (tally, bad)


def test_mutated_status_records_are_refused_or_reach_the_lattice_whole():
    cases = list(hostile_loaders.generate(seed=11, count=LOADER_SLICE))
    tally, bad = hostile_inputs.run(cases)
    assert tally["crash"] == tally["hang"] == tally["silent"] == 0, bad[:20]
    assert sum(tally.values()) == LOADER_SLICE
    assert tally["result"] > LOADER_SLICE // 10 and tally["exception"] > LOADER_SLICE // 10, tally
