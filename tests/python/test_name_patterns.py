"""Regular expressions over element names, in the indexing language (lattice["Q.*"]) and in the command
language ($Q.*$ in VAR and CHROM): the same full-match results as Python's re.fullmatch on generated
patterns, in line order; long names and adversarial patterns cost linear time and never crash."""
import random
import re
import time

import numpy as np
import pytest

from zolvex import Drift, Line, Quadrupole, Sextupole, Status
from zolvex.core.corvane import Corvane

NAMES = ["QF", "QD", "QF1", "QFA", "TTQ1", "TTQ8", "TTQ10", "SF", "SD_2", "S-1", "a", "aa", "aab", "ba",
         "Q.F", "é1", "x]y"]


def line_of(names):
    elems = []
    drift = Drift("D", l=0.5)
    for name in names:
        if name.startswith("S"):
            elems.append(Sextupole(name, l=0.1, k2=1.0))
        else:
            elems.append(Quadrupole(name, l=0.1, k1=0.01))
        elems.append(drift)
    return Line("L", elems)


@pytest.fixture(scope="module")
def lattice():
    return Corvane("L", Status(period=False), line_of(NAMES), betax=1.0, betay=1.0)


def random_pattern(rng, depth=0):
    """A pattern of the syntax both engines share."""
    atoms = ["a", "b", "Q", "F", "1", ".", "[FD]", "[^a]", "[0-9]", "\\d", "\\w", "T", "S", "\\.", "-"]
    parts = []
    for _ in range(rng.randint(1, 4)):
        if depth < 2 and rng.random() < 0.25:
            inner = "|".join(random_pattern(rng, depth + 1) for _ in range(rng.randint(1, 3)))
            atom = "(" + inner + ")"
        else:
            atom = rng.choice(atoms)
        quant = rng.choice(["", "", "", "*", "+", "?", "{2}", "{1,3}", "{,2}", "*?"])
        parts.append(atom + quant)
    return "".join(parts)


def expected_names(pattern):
    matched = [n for n in dict.fromkeys(["START"] + NAMES + ["D", "END"]) if re.fullmatch(pattern, n)]
    order = {}
    for i, n in enumerate(["START"] + [x for n in NAMES for x in (n, "D")] + ["END"]):
        order.setdefault(n, i)
    return sorted(matched, key=lambda n: order[n])


def test_indexing_agrees_with_python_re_on_generated_patterns(lattice):
    rng = random.Random(20240611)
    tried = 0
    for _ in range(600):
        pattern = random_pattern(rng)
        if pattern in lattice.pyline.elems_dict:
            continue  # an exact name wins over a pattern
        tried += 1
        expected = expected_names(pattern)
        if expected:
            got = [e.name for e in lattice[pattern]]
            assert got == expected, pattern
            positions, _ = lattice[pattern, ["s", "betax"]]
            assert positions == sorted(p for n in expected for p in lattice.elems_index[n]), pattern
        else:
            with pytest.raises(ValueError, match="Unexpected arg"):
                lattice[pattern]
    assert tried > 500


@pytest.mark.parametrize("pattern, names", [
    ("Q.", ["QF", "QD"]),
    ("TTQ[1-8]", ["TTQ1", "TTQ8"]),
    ("(a+)+", ["a", "aa"]),
    ("é.", ["é1"]),
])
def test_parser_regex_targets_agree_with_indexing(pattern, names):
    lat = Corvane("L", Status(period=False), line_of(NAMES), betax=1.0, betay=1.0)
    lat.parse(f"VAR,NAME=${pattern}$[0].l;")
    assert [e.name for e in lat[pattern]] == names
    assert lat["VAR"][0] == [0.1] * len(names)


@pytest.mark.parametrize("pattern, error", [
    ("(", "missing \\)"),
    ("[z-a]", "bad character range"),
    ("a**", "multiple repeat"),
    ("(a)\\1", "back-references are not supported"),
])
def test_invalid_patterns_raise_re_error_and_parse_value_error(lattice, pattern, error):
    with pytest.raises(re.error, match=error):
        lattice[pattern]
    with pytest.raises(re.error, match=error):
        lattice[pattern, "s"]
    lat = Corvane("L", Status(period=False), line_of(NAMES), betax=1.0, betay=1.0)
    with pytest.raises(ValueError, match="invalid regular expression"):
        lat.parse(f"VAR,NAME=${pattern}$[0].l;")
    assert lat["VAR"] == [[], [], [], []]


@pytest.fixture(scope="module")
def long_names():
    """A quadrupole and a sextupole whose names are 50 000 characters long, and a name that makes
    (a+)+ backtrack exponentially in a backtracking engine."""
    q = Quadrupole("a" * 50000, l=0.1, k1=0.01)
    s = Sextupole("s" * 50000, l=0.1, k2=1.0)
    hard = Quadrupole("a" * 30 + "!", l=0.1, k1=0.01)
    return Corvane("L", Status(period=False), Line("L", [q, Drift("D", l=1.0), s, hard]), betax=1.0,
                   betay=1.0)


def test_long_names_match_in_every_path(long_names):
    lat = long_names
    assert [e.name for e in lat["a*a"]] == ["a" * 50000]
    lat.parse("VAR,NAME=$a*a$[0].k1;")
    assert lat["VAR"][0] == [0.01]
    lat.parse("CHROM,AIM_DQX=0.5,KNOB=$s+$;")


@pytest.mark.parametrize("pattern", ["(a+)+", "(a|aa)+", "(a*)*b", "(a|a)+"])
def test_adversarial_patterns_stay_fast(long_names, pattern):
    lat = long_names
    start = time.perf_counter()
    with pytest.raises(ValueError):
        lat[pattern + "x"]
    with pytest.raises(ValueError, match="matches no element"):
        lat.parse(f"VAR,NAME=${pattern}x$[0].k1;")
    assert time.perf_counter() - start < 1.0
