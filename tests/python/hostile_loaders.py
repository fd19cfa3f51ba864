"""Hostile status records for the loader doors of the fuzz (tests/fuzz_hostile.py and the seeded slice in
tests/python/test_hostile_inputs.py): 256-byte records with mutated fields or flipped bits, loaded through
`Status.from_bytes` (then built into a lattice) and through `load_bytes` on a lattice's own Status (then
calculated). Each snippet runs in the child interpreter of `hostile_inputs.run`, on its `lat`, and
flags a silent wrong result when a record got in that item assignment refuses, or when the lattice and
its Status disagree afterwards.

The child imports this module as `hl`; `problem(lat, slices)` is the check.
"""
import math
import random

#: (offset, struct format) of every keyed field of the record; the layout is an interface and binds.
FIELDS = {
    "misaligment": (0, "<?"), "radiation": (1, "<?"), "fluctuation": (2, "<?"), "fringe": (3, "<?"),
    "edge": (4, "<?"), "lossmap": (5, "<?"), "fma": (6, "<?"), "slice": (7, "<?"), "combineddipole": (8, "<?"),
    "computedrivingterms": (9, "<?"), "leaderordertermonly": (10, "<?"), "nonlineartermonly": (11, "<?"),
    "linear": (12, "<?"), "period": (13, "<?"), "npara": (16, "<Q"), "totalslice": (24, "<Q"),
    "multipoleslice": (32, "<Q"), "Trx": (40, "<d"), "Try": (48, "<d"), "dp0": (56, "<d"), "dp": (64, "<d"),
    "expand": (72, "<?"), "particle": (80, "<Q"), "energy": (88, "<d"), "second_order_chrom": (96, "<?"),
    "third_order_chrom": (97, "<?"), "nperiods": (104, "<Q"), "printout": (112, "<?"),
    "transfermatrix": (113, "<?"), "mincouple": (120, "<d"), "track_lines": (128, "<Q"),
    "track_turns": (136, "<Q"), "monitor_dp": (144, "<d"), "lazy_compute": (152, "<?"),
    "larger_monitor_dp": (160, "<d"), "fast_2nd_order_RDTs": (168, "<?"), "max_betax": (176, "<d"),
    "max_etax": (184, "<d"), "NP": (192, "<q"), "rf_dp": (200, "<d"), "rdt_fluctuation": (208, "<?"),
    "local_twiss": (209, "<?"), "off_momentum_rdts": (210, "<?"), "off_rdts_observer": (216, "<d"),
    "max_da_range": (224, "<I"), "chrom_refpt": (232, "<q"), "off_or_on_DA": (240, "<?"),
}
DERIVED = ("totalslice", "multipoleslice", "Trx", "Try")
#: Fields that decide the run time of a scan or the printout volume: left at their value so that a
#: snippet's calculation stays short (their ranges are fuzzed by the assignment makers).
QUIET = ("printout", "track_turns", "track_lines", "npara", "computedrivingterms", "second_order_chrom",
         "third_order_chrom", "nonlineartermonly", "expand", "slice")

DOUBLES = ["-3e9", "0.0", "-0.0", "float('nan')", "float('inf')", "-float('inf')", "1e5", "5e8", "6e9", "1e-300",
           "1e300", "-1.0", "-0.999", "0.5", "2.0", "1e-12", "struct.unpack('<d', b'\\xff' * 8)[0]"]
COUNTS = ["0", "1", "2", "3", "100", "10**4", "2**31", "2**40", "2**63", "2**64 - 1"]
SIGNED = ["0", "-1", "1", "-2**63", "2**63 - 1"]
BOOLS = ["0", "1", "2", "255"]
LIMITS = {"track_turns": (2, 1000000), "track_lines": (2, 10000), "nperiods": (1, 10000)}
DEVIATIONS = {"dp0": False, "dp": True, "monitor_dp": True, "rf_dp": True, "off_rdts_observer": True}


def _value(rng, fmt):
    if fmt == "<d":
        return rng.choice(DOUBLES)
    if fmt == "<?":
        return rng.choice(BOOLS)
    if fmt == "<q":
        return rng.choice(SIGNED)
    if fmt == "<I":
        return rng.choice(["0", "1", "20", "2**32 - 1"])
    return rng.choice(COUNTS)


def _mutation(rng):
    """One line changing `raw`: a field set to an odd value (its bytes written raw) or a flipped bit."""
    if rng.random() < 0.3:
        return f"raw[{rng.randrange(256)}] ^= {1 << rng.randrange(8)}\n"
    name = rng.choice([n for n in FIELDS if n not in QUIET])
    offset, fmt = FIELDS[name]
    value = _value(rng, fmt)
    if fmt == "<?":
        return f"raw[{offset}] = {value}\n"
    return f"struct.pack_into({fmt!r}, raw, {offset}, {value})  # {name}\n"


def generate(seed, count):
    """`count` snippets over the loader doors, from the seeded generator."""
    rng = random.Random(seed)
    doors = [
        # A Status from bytes, built into a lattice.
        ("raw = bytearray(Status(track_turns=20, track_lines=5).to_bytes())\n",
         "s = Status.from_bytes(bytes(raw))\nlat2 = Corvane('R', s, rings.build()[0])\n"
         "why = hl.problem(lat2, hl.slices(lat2))\n"),
        # The lattice's own Status loaded in place; the lattice then calculates.
        ("slices = hl.slices(lat)\nraw = bytearray(lat.stat.to_bytes())\n",
         "lat.stat.load_bytes(bytes(raw))\nlat.calc()\nwhy = hl.problem(lat, slices)\n"),
        # The same, then an assignment through the lattice passes the whole record on.
        ("slices = hl.slices(lat)\nraw = bytearray(lat.stat.to_bytes())\n",
         "lat.stat.load_bytes(bytes(raw))\nlat['dp'] = 1e-3\nlat.calc()\nwhy = hl.problem(lat, slices)\n"),
    ]
    for _ in range(count):
        head, door = rng.choice(doors)
        mutations = "".join(_mutation(rng) for _ in range(rng.choice([1, 1, 2, 3])))
        yield "import hostile_loaders as hl\n" + head + mutations + door + "if why: silent(why)\n"


def slices(lat):
    """The slice counts a lattice derived from its line."""
    st = lat["STAT"]
    return st["totalslice"], st["multipoleslice"]


def _same(a, b):
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


def problem(lat, expected_slices):
    """Why the lattice's record is one a lattice must not compute with, or None: its Status and its
    workers disagree, its slice counts are not its own, or a value that item assignment refuses got in."""
    st, own = lat["STAT"], lat.stat.to_dict()
    for key, value in st.items():
        if key not in DERIVED and not _same(value, own[key]):
            return f"the lattice's {key} = {value!r} differs from its Status's {own[key]!r}"
    if slices(lat) != expected_slices:
        return f"slice counts {slices(lat)} accepted from outside (the line has {expected_slices})"
    rest = 938272029.0 if st["particle"] == 2 else 510998.9461
    if not st["energy"] > rest:
        return f"energy {st['energy']!r} at or below the rest energy accepted"
    if lat["energy"] != st["energy"]:
        return f"the lattice computes with the energy {lat['energy']!r}, its record says {st['energy']!r}"
    for key, value in st.items():
        if key not in DERIVED and isinstance(value, float) and not math.isfinite(value):
            return f"{key} = {value!r} accepted"
    if not st["mincouple"] > 0.0:
        return f"mincouple = {st['mincouple']!r} accepted"
    for key, (lo, hi) in LIMITS.items():
        if not lo <= st[key] <= hi:
            return f"{key} = {st[key]} accepted"
    for key, symmetric in DEVIATIONS.items():
        if not (abs(st[key]) < 1.0 if symmetric else st[key] > -1.0):
            return f"{key} = {st[key]!r} accepted"
    return None


#: The inputs of the reported faults of the status doors, each ending normally once mended.
REPRODUCERS = {
    "a change through the lattice's Status reaches the lattice and its script": """
import hostile_loaders as hl, os, tempfile
lat.stat["energy"] = 6e9
lat.calc()
if lat["energy"] != 6e9: silent("r.stat['energy'] = 6e9 left the lattice at %r" % lat["energy"])
with tempfile.TemporaryDirectory() as d:
    p = os.path.join(d, "s.py"); lat.pyline.elems.insert(3, Drift("DX", l=0.5)); lat.pyline.reverse_flags.insert(3, False)
    lat.export(p); ns = {}; exec(open(p).read(), ns)
b = [v for v in ns.values() if isinstance(v, Corvane)][0]
if (b.length, b["emitx"]) != (lat.length, lat["emitx"]):
    silent("the script builds %d positions, emitx %r; the lattice has %d, %r" % (b.length, b["emitx"], lat.length, lat["emitx"]))
lat = fresh()
""",
    "mutated records refused by from_bytes and load_bytes": """
import hostile_loaders as hl
for field, value in (("energy", -3e9), ("energy", float("nan")), ("energy", 1e5), ("mincouple", 0.0),
                     ("mincouple", float("nan")), ("max_betax", float("inf")), ("max_etax", float("nan")),
                     ("larger_monitor_dp", float("inf"))):
    raw = bytearray(Status().to_bytes()); struct.pack_into("<d", raw, hl.FIELDS[field][0], value)
    for door in (lambda: Status.from_bytes(bytes(raw)), lambda: lat.stat.load_bytes(bytes(raw))):
        try:
            door(); silent("%s = %r accepted" % (field, value))
        except ValueError:
            pass
""",
    "derived fields cannot be forged on a lattice's record": """
import hostile_loaders as hl
lat = Corvane("R", Status(), rings.build(rings.GRADIENT_CELL, rings.GRADIENT_CELLS)[0])
lat["SF", "k2"] = 5.0; lat.calc(); h = lat["H21000"]; slices = hl.slices(lat)
for value in (1, 2**40):
    raw = bytearray(lat.stat.to_bytes()); struct.pack_into("<Q", raw, 32, value)
    lat.stat.load_bytes(bytes(raw)); lat["dp"] = 1e-3; lat.calc()
    why = hl.problem(lat, slices)
    if why or lat["H21000"] != h: silent(why or "H21000 %r after forging multipoleslice, %r before" % (lat["H21000"], h))
lat = fresh()
""",
}
