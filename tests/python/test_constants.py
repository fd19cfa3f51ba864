"""The name/index dictionaries of the constants module against the native tables."""
import pytest

from zolvex.core import _siblings
from zolvex.core.interface import constants as C

TABLES = [
    ("KWD", 27, {"l": 0, "nslice": 8, "VOLT": 24, "PHI": 26}),
    ("TWS", 44, {"betax": 1, "nux": 11, "H0": 18, "lh00400": 43}),
    ("LOC", 73, {"R11": 0, "R16": 5, "R66": 35, "CODx": 36, "s": 44, "Ax": 57, "Wy2": 72}),
    ("GLB", 86, {"mass0": 0, "RI3a": 11, "Qx": 25, "H10010": 35, "DA": 61, "inv_tau": 85}),
]


@pytest.mark.parametrize("table,size,samples", TABLES, ids=[t[0] for t in TABLES])
def test_dictionaries_are_inverse_and_dense(table, size, samples):
    name_to_index = getattr(C, f"{table}_INDEX")
    index_to_name = getattr(C, f"INDEX_{table}")
    assert len(name_to_index) == len(index_to_name) == size
    assert sorted(index_to_name) == list(range(size))
    assert all(name_to_index[name] == i for i, name in index_to_name.items())
    assert tuple(index_to_name[i] for i in range(size)) == getattr(_siblings, f"{table}_NAMES")
    for name, index in samples.items():
        assert name_to_index[name] == index, name


def test_names_distinct_across_tables_in_capitals():
    names = [n.upper() for t in ("KWD", "TWS", "LOC", "GLB") for n in getattr(C, f"{t}_INDEX")]
    assert len(names) == len(set(names)) == 230
