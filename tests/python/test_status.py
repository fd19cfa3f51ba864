"""The Status object: defaults, item access by name and by list of names, checks, the 256 record bytes."""
import ast
import os
import re
import struct

import pytest

from zolvex import Status
from zolvex.core import _siblings
from zolvex.core.utils import DEFAULT_STATUS, PARTICLES_MAP, STAT_INDEPEND_FIELDS

DERIVED = ("totalslice", "multipoleslice", "Trx", "Try")
README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def test_defaults_and_field_sets():
    s = Status()
    assert list(DEFAULT_STATUS) == list(_siblings.STAT_FIELDS) == Status.keys()
    assert len(DEFAULT_STATUS) == 47
    assert s.to_dict() == DEFAULT_STATUS
    assert set(STAT_INDEPEND_FIELDS) == set(DEFAULT_STATUS) - set(DERIVED)
    assert s["period"] is True and s["energy"] == 3e9 and s["particle"] == PARTICLES_MAP["electron"]
    assert s["track_lines"] % 2 == 1
    assert Status(energy=6e9, period=False)[["energy", "period"]] == [6e9, False]


def readme_defaults():
    """[(field names, default text)] of the README's table of Status defaults, two pairs a row; the
    names () stand for the row "every other switch"."""
    with open(README, encoding="utf-8") as f:
        table = f.read().split("| field | default | field | default |", 1)[1].split("\n\n", 1)[0]
    pairs = []
    for row in table.strip().splitlines()[1:]:  # below the |---| rule
        cells = [c.strip() for c in row.strip().strip("|").split("|")]
        pairs += [(tuple(re.findall(r"`(\w+)`", names)), value)
                  for names, value in zip(cells[0::2], cells[1::2]) if names]
    return pairs


def test_the_readme_defaults_are_those_of_a_new_status():
    # The reader's table of defaults is written by hand: each value (its first word) is the one a new
    # Status holds, and every field a user sets is in it, by name or as "every other switch".
    named = set()
    for names, value in readme_defaults():
        expected = ast.literal_eval(value.split()[0])
        fields = names or [f for f, v in DEFAULT_STATUS.items() if type(v) is bool and f not in named]
        for field in fields:
            assert DEFAULT_STATUS[field] == expected, (field, value)
            assert (type(DEFAULT_STATUS[field]) is bool) == (type(expected) is bool), (field, value)
        named.update(fields)
    assert named >= set(STAT_INDEPEND_FIELDS), set(STAT_INDEPEND_FIELDS) - named


def test_record_layout_at_the_binding_offsets():
    s = Status(npara=4, dp0=0.001, max_da_range=37, chrom_refpt=-1, NP=-5, off_or_on_DA=False, particle="proton")
    raw = s.to_bytes()
    assert len(raw) == 256 and bytes(s) == raw  # also through the buffer protocol
    assert raw[13] == 1  # period
    assert struct.unpack_from("<Q", raw, 16)[0] == 4
    assert struct.unpack_from("<d", raw, 40)[0] == 10.0  # Trx not computed
    assert struct.unpack_from("<d", raw, 56)[0] == 0.001
    assert struct.unpack_from("<Q", raw, 80)[0] == 2
    assert struct.unpack_from("<d", raw, 88)[0] == 3e9
    assert struct.unpack_from("<q", raw, 192)[0] == -5
    assert struct.unpack_from("<I", raw, 224)[0] == 37
    assert struct.unpack_from("<q", raw, 232)[0] == -1
    assert raw[240] == 0


def test_bytes_round_trip():
    s = Status(npara=3, rf_dp=0.025, second_order_chrom=True, chrom_refpt=-2)
    t = Status.from_bytes(s.to_bytes())
    assert t == s and t.to_bytes() == s.to_bytes() and t is not s
    c = s.copy()
    c["npara"] = 8
    assert s["npara"] == 3 and c != s
    # Derived fields never come from outside: bytes bring the options only.
    raw = bytearray(s.to_bytes())
    struct.pack_into("<d", raw, 40, 1.5)
    struct.pack_into("<Q", raw, 24, 123)
    u = Status.from_bytes(bytes(raw))
    assert u[["Trx", "totalslice"]] == [10.0, 0] and u == s


def test_from_bytes_refuses_wrong_size_and_bad_truth_values():
    with pytest.raises(ValueError, match="256"):
        Status.from_bytes(b"\0" * 255)
    raw = bytearray(Status().to_bytes())
    raw[13] = 2
    with pytest.raises(ValueError, match="period"):
        Status.from_bytes(bytes(raw))


def test_list_of_names():
    s = Status()
    s[["npara", "dp0"]] = [4, 0.001]
    assert s[["npara", "dp0"]] == [4, 0.001]
    s[("second_order_chrom", "third_order_chrom")] = True  # one value for all
    assert s[["second_order_chrom", "third_order_chrom"]] == [True, True]
    s[["mincouple", "rf_dp"]] = (0.02, 0.04)
    assert (s["mincouple"], s["rf_dp"]) == (0.02, 0.04)


ASSIGN_ERRORS = [
    ("nosuch", 1, KeyError),
    (["npara", "nosuch"], 1, KeyError),
    ("Trx", 1.0, ValueError),
    (["npara", "totalslice"], 1, ValueError),
    ("npara", 2.5, TypeError),
    ("npara", "4", TypeError),
    ("npara", True, TypeError),
    ("npara", -1, ValueError),
    ("npara", 2**64, ValueError),
    ("max_da_range", 2**32, ValueError),
    ("NP", 2**63, ValueError),
    ("period", 2, ValueError),
    ("period", "yes", TypeError),
    ("period", 1.0, TypeError),
    ("dp0", "0.1", TypeError),
    ("dp0", None, TypeError),
    ("dp0", float("nan"), ValueError),
    ("energy", 0.0, ValueError),
    ("particle", "muon", ValueError),
    (["npara", "dp0"], [1, 2, 3], ValueError),
    (["npara", "dp0"], [4, "x"], TypeError),
    (3, 1, TypeError),
    ([3], 1, TypeError),
]


@pytest.mark.parametrize("key,value,exc", ASSIGN_ERRORS, ids=[f"{k}={v!r}" for k, v, _ in ASSIGN_ERRORS])
def test_assignment_errors_change_nothing(key, value, exc):
    s = Status(npara=2)
    before = s.to_bytes()
    with pytest.raises(exc):
        s[key] = value
    assert s.to_bytes() == before


@pytest.mark.parametrize("key, bounds", [("nperiods", "1 ... 10000"), ("track_turns", "2 ... 1000000"),
                                         ("track_lines", "2 ... 10000")])
@pytest.mark.parametrize("value", [0, -1, 10**6 + 1, 2**64, 2**70])
def test_limited_counts_name_their_own_bounds(key, bounds, value):
    with pytest.raises(ValueError, match=f"^status field '{key}' = {value} is outside {bounds} "):
        Status()[key] = value


@pytest.mark.parametrize("key,exc", [("nosuch", KeyError), (["npara", "nosuch"], KeyError), (1.5, TypeError),
                                     ([1], TypeError)])
def test_read_errors(key, exc):
    with pytest.raises(exc):
        Status()[key]


def test_accepted_conversions():
    np = pytest.importorskip("numpy")
    s = Status()
    s["period"] = 0
    s["expand"] = np.bool_(True)
    s["npara"] = np.int64(6)
    s["dp0"] = np.float32(0.5)
    s["energy"] = 2 * 10**9  # an int for a double field
    s["particle"] = "proton"
    s[["mincouple", "rf_dp"]] = np.array([0.1, 0.2])
    assert s[["period", "expand", "npara", "dp0", "energy", "particle"]] == [False, True, 6, 0.5, 2e9, 2]
    assert s[["mincouple", "rf_dp"]] == [0.1, 0.2]
    assert "period" in s and "nosuch" not in s


def test_constructor_refuses_derived_and_unknown_fields():
    with pytest.raises(ValueError):
        Status(Trx=1.0)
    with pytest.raises(KeyError):
        Status(nosuch=1)
