"""Generated hostile inputs for the Python API, run in child interpreters so that a crash or a hang is
seen as such, and classified as a clean exception, a result, a crash, a hang or a silent wrong result.

`generate(seed, count)` yields the inputs as small Python snippets (the same seed gives the same
inputs); `run(cases, timeout)` runs them in child interpreters, restarting a child after a crash, and
returns the tally and the cases of each bad kind. A snippet works on `lat` (a small periodic ring, built
again now and then) and may flag a silent wrong result by calling `silent(why)`: a candidate that reads
feasible with an invalid objective, a non-finite particle reported as a survivor, a status value that a
call cannot run with accepted, a momentum deviation at or below -1 accepted.

Used by tests/python/test_hostile_inputs.py (a seeded slice of a few seconds) and by
tests/fuzz_hostile.py (the full run of 20 000 inputs and more).
"""
import json
import os
import random
import select
import subprocess
import sys
import tempfile
import time

TESTS = os.path.dirname(os.path.abspath(__file__))
#: Start of the child's protocol lines (the library's own printouts share its standard output).
MARK = "\x1fhostile "

CHILD = r'''
import json, math, signal, struct, sys, time, warnings
sys.path.insert(0, {tests!r})
import numpy as np
import corvane_rings as rings
from zolvex import Drift, Line, Marker, Quadrupole, Sextupole, Status
from zolvex.core.corvane import Corvane
warnings.simplefilter("ignore")
sys.unraisablehook = lambda unraisable: None

class Silent(Exception):
    pass

class Stopped(Exception):
    """Raised by the alarm of a case that runs longer than its budget."""

def alarm(signum, frame):
    raise Stopped()

signal.signal(signal.SIGALRM, alarm)

def silent(why):
    raise Silent(why)

def fresh():
    line, stat = rings.build(track_turns=20, track_lines=5)
    return Corvane("RING", stat, line)

def check_candidates(cv, obj):
    cv = np.atleast_2d(cv); obj = np.atleast_2d(obj)
    for c, o in zip(cv, obj):
        if np.all(c == 0.0) and np.any(~np.isfinite(o)):
            silent("feasible candidate with a non-finite objective")
        if np.any(np.isnan(c)):
            silent("constraint value NaN (neither satisfied nor violated)")

def check_track(beam0, beam1):
    beam0 = np.asarray(beam0, dtype=float)
    for row0, row1 in zip(beam0, beam1):
        if not np.all(np.isfinite(row0[:6])) and row0[6] == 0.0 and row1[6] == 0.0:
            silent("a particle with a non-finite coordinate survived")
        if row1[6] == 0.0 and not np.all(np.isfinite(row1[:6])):
            silent("a survivor with non-finite coordinates")

LIMITS = {{"track_turns": (2, 1000000), "track_lines": (2, 10000), "nperiods": (1, 10000)}}

def check_status(lat):
    st = lat["STAT"]
    for key, (lo, hi) in LIMITS.items():
        if not lo <= st[key] <= hi:
            silent(f"status {{key}} = {{st[key]}} accepted")
    if not st["dp0"] > -1.0:
        silent(f"dp0 = {{st['dp0']}} accepted")

MARK = {mark!r}
UNINITIALISED_CALLS = {uninitialised!r}
lat = fresh()
with open(sys.argv[1]) as f:
    todo = json.load(f)
for index in range(int(sys.argv[2]), len(todo)):
    code = todo[index]
    print(MARK + json.dumps([index, "start"]), flush=True)
    try:
        # A valid but long call is stopped by the alarm: its signal handler's exception must end it.
        signal.setitimer(signal.ITIMER_REAL, {budget})
        try:
            exec(code)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
        kind = "result"
    except Silent as why:
        kind = "silent: " + str(why)
    except Stopped:
        kind = "stopped"
        lat = fresh()
    except BaseException:
        kind = "exception"
    print(MARK + json.dumps([index, kind]), flush=True)
    if index % 50 == 0:
        lat = fresh()
'''

# ------------------------------------------------------------------------------------------ values

NUMBERS = ["0", "1", "-1", "2", "3", "7", "65", "66", "-66", "-67", "2**31-1", "2**31", "-2**31-1", "2**63",
           "2**64", "10**9", "int(1.7e16)", "100000", "True", "1.5", "-0.5", "1e-300", "1e300", "float('nan')",
           "float('inf')", "-float('inf')", "-1.0", "-2.0", "0.999", "np.int64(3)", "np.float64(2.5)"]
ODD = NUMBERS + ["None", "''", "' '", "'\\x00'", "'\\ud800'", "'é'", "'QF'", "'Q.*'", "'('", "'['", "'*'",
                 "'(?P<'", "'a'*10000", "'(a+)+'", "'(a|aa)*c'", "'Q'*300", "b'QF'", "[]", "[0]", "[0, 0]",
                 "[2**70]", "['QF']", "['nosuch']", "[None]", "[[]]", "()", "(0,)", "(0, 1, 2)", "{}", "set()",
                 "slice(None)", "slice(0, 0)", "slice(-1000, 1000, 7)", "slice(None, None, -1)", "np.zeros(3)",
                 "object()", "Status()", "lat", "'Qx'", "'betax'", "'VAR'", "'STAT'", "'GLB'", "'emitx'"]
QUANTITIES = ["'betax'", "'l'", "'k1'", "'s'", "'R66'", "'Qx'", "''", "None", "1", "[]", "['betax', 's']",
              "['betax', None]", "('s',)", "'\\ud800'", "'CODx'", "'Ax'"]
STATUS_FIELDS = ["track_turns", "track_lines", "nperiods", "npara", "dp0", "dp", "monitor_dp", "rf_dp",
                 "off_rdts_observer", "max_da_range", "chrom_refpt", "mincouple", "energy", "period",
                 "computedrivingterms", "second_order_chrom", "third_order_chrom", "off_or_on_DA",
                 "lazy_compute", "larger_monitor_dp", "printout", "NP", "totalslice", "Trx", "nosuch"]
STATEMENTS = ["VAR,NAME=QF[0].k1;", "VAR,NAME=QF[0].k1,LOWER=0,UPPER=1;", "VAR,NAME=$Q.$[0].k1;",
              "VAR,NAME=$(Q+)+$[0].k1;", "VAR,NAME=QF[99].k1;", "VAR,QD[0].k1:=-QF[0].k1;",
              "CONSTRAINT,EXPR:=Qx-2;", "CONSTRAINT,EXPR:=DA;", "CONSTRAINT,EXPR:=SQRT(-1);",
              "OPTIMIZE,EXPR:=Qx;", "OPTIMIZE,EXPR:=off_DA,MAXIMIZE;", "OPTIMIZE,EXPR:=LOG(0);",
              "OPTIMIZE,EXPR:=dQx;", "OPTIMIZE,EXPR:=H21000;", "CHROM,AIM_DQX=1,KNOB=QF;", "Qx;Qy",
              "(" * 300 + "1" + ")" * 300, "1/0", "$[$[0].k1", "VAR,NAME=", ";;;", "\ud800", "H21000@p01",
              "#", "VAR,NAME=$" + "a" * 300 + "$[0].k1;", "START[0].betax", "1e999"]

STEPS = ["1e-4", "0.0", "-1e-4", "1e-9", "0.5", "float('nan')", "1e-3", "-1"]
UNINITIALISED = ["u.calc()", "u['Qx']", "u.length", "u.track(np.zeros((1, 7)))", "u.parse('Qx')",
                 "u.export('/dev/null')", "u.str()", "u.set_parallel(2)", "u.get_DA_area()", "u.LMA([1])",
                 "u.evolution(np.zeros((1, 0)), np.zeros((1, 0)), np.zeros((1, 0)))", "u['QF', 'k1'] = 1",
                 "list(u)", "u.nkernel", "u(np.zeros(0))", "u.save()", "u.optics()", "u.display('GLB')",
                 "u.compute_off_momentum_twiss([-0.01, 0.01])", "u.findclosedorbit(0.0)"]
LONG_NAME_ENDS = ["''", "'!'"]
LONG_NAME_PATTERNS = ["a*.", "(a+)+", "(a|aa)*!", "a{2,}.?", "[^b]*"]
DISPLAY = ["'GLB'", "'nosuch'", "None", "5", "'VAR'", "'KWD'"]


def pick(rng, values):
    return rng.choice(values)


def beam(rng):
    rows = rng.choice([0, 1, 2, 5])
    cols = rng.choice([7, 7, 9, 8])
    bad = rng.choice(["np.nan", "np.inf", "-np.inf", "1e300", "0.0", "1e-3"])
    col = rng.randrange(cols)
    return (f"b = np.zeros(({rows}, {cols})); b[:, :4] = 1e-4\n"
            f"if b.size: b[{rng.randrange(max(rows, 1))} % b.shape[0], {col}] = {bad}\n")


# ------------------------------------------------------------------------------------------ reproducers

#: The inputs of the reported faults, each a snippet that ends normally when the fault is mended and
#: calls silent() (or fails) otherwise.
REPRODUCERS = {
    "never-initialised object": """
for call in UNINITIALISED_CALLS:
    try:
        exec(call, {"u": Corvane.__new__(Corvane), "np": np})
        silent(call + " returned")
    except RuntimeError as e:
        assert "not initialised" in str(e), e
""",
    "regex over a 50 000-character name (parse VAR, CHROM, indexing)": """
q = Quadrupole("a" * 50000, l=0.1, k1=0.1); s = Sextupole("s" * 50000, l=0.1, k2=1.0)
c = Corvane("L", Status(period=False), Line("L", [q, Drift("D", l=1.0), s]), betax=1.0, betay=1.0)
c.parse("VAR,NAME=$a*.$[0].k1;")
c.parse("CHROM,AIM_DQX=1,KNOB=$s*.$;")
assert [e.name for e in c["a*a"]] == ["a" * 50000]
""",
    "adversarial regex (a+)+ against 26 characters": """
q = Quadrupole("a" * 26 + "!", l=0.1, k1=0.1)
c = Corvane("L", Status(period=False), Line("L", [q, Drift("D", l=1.0)]), betax=1.0, betay=1.0)
t = time.perf_counter()
for call in (lambda: c["(a+)+"], lambda: c.parse("VAR,NAME=$(a+)+$[0].k1;")):
    try:
        call()
    except ValueError:
        pass
if time.perf_counter() - t > 0.5:
    silent("(a+)+ took %.1f s" % (time.perf_counter() - t))
""",
    "LMA with npara 2**31-1 and 100000": """
r = [lat.LMA([1], 5, n) for n in (2**31 - 1, 100000, 1)]
assert np.array_equal(r[0], r[2]) and np.array_equal(r[1], r[2])
""",
    "track_turns = 0 and track_lines = 0 refused at assignment": """
for field in ("track_turns", "track_lines"):
    try:
        lat[field] = 0
        silent(field + " = 0 accepted")
    except ValueError:
        pass
lat.parse("VAR,NAME=QF[0].k1;OPTIMIZE,EXPR:=Qx;OPTIMIZE,EXPR:=DA;")
cv, obj = lat(np.array([0.4]))
check_candidates(cv, obj)
assert obj[0] != 0.0 and lat["DA"] > 0.0
""",
    "NaN or infinite coordinate, z and dp included, is a loss": """
for col in range(6):
    for bad in (np.nan, np.inf):
        b = np.zeros((1, 7)); b[0, col] = bad
        for start, end in ((0, -1), (1, 1), (0, 0)):
            r = lat.track(b, start, end, 1, 1)
            if r[0, 6] != 1.0:
                silent("coordinate %d = %r survived" % (col, bad))
""",
    "non-finite variables are infeasible, finite ones outside the bounds are evaluated": """
lat.parse("VAR,NAME=QF[0].k1,LOWER=0.6,UPPER=0.2;OPTIMIZE,EXPR:=Qx;")
for x in (np.nan, np.inf, -np.inf):
    cv, obj = lat(np.array([x]))
    check_candidates(cv, obj)
    if not (np.all(cv > 0) and np.all(obj == 1e10)):
        silent("candidate %r: CV %r objectives %r" % (x, cv, obj))
for x in (0.4, 0.1):
    cv, obj = lat(np.array([x]))
    lat[1, "k1"] = x
    lat.calc()
    if not (np.all(cv == 0) and obj[0] == lat["Qx"]):
        silent("candidate %r: CV %r objectives %r, Qx %r" % (x, cv, obj, lat["Qx"]))
""",
    "expression parses do not grow the history": """
n = len(lat.parser.history)
for _ in range(2000):
    lat.parse("Qx;Qy")
assert len(lat.parser.history) == n
""",
    "hours-long status values and dp <= -1 refused": """
for field, value in (("track_turns", int(1.7e16)), ("track_lines", 10**9), ("nperiods", 2**31 - 1),
                     ("dp0", -1.0), ("dp0", -2.0)):
    try:
        lat[field] = value
        silent("%s = %r accepted" % (field, value))
    except ValueError:
        pass
raw = bytearray(Status().to_bytes()); raw[136:144] = struct.pack("<Q", 10**16)
try:
    Status.from_bytes(bytes(raw)); silent("from_bytes accepted track_turns 1e16")
except ValueError:
    pass
for rng in ([-1.5, -1.2], [-1.0, 0.01]):
    try:
        lat.compute_off_momentum_twiss(rng, 0.1); silent("dp range %r computed" % rng)
    except ValueError:
        pass
""",
    "set_parallel grows the pool again with the current lattice": """
lat.parse("VAR,NAME=QF[0].k1;OPTIMIZE,EXPR:=Qy;")
lat.set_parallel(4); lat.set_parallel(1)
lat["QD", "k1"] = -0.45
x = np.array([[0.40], [0.41], [0.39], [0.42], [2.5], [0.405]])
o1, c1 = np.zeros((6, 1)), np.zeros((6, 1)); lat.evolution(x, o1, c1)
lat.set_parallel(4)
o4, c4 = np.zeros((6, 1)), np.zeros((6, 1)); lat.evolution(x, o4, c4)
if not (np.array_equal(o1, o4) and np.array_equal(c1, c4)):
    silent("parallel rows differ from serial ones")
""",
}

#: Reproducers of the work without bound: texts, sample counts and slice counts that needed minutes or
#: more memory than the machine has are refused at once.
BOUNDED_WORK_REPRODUCERS = {
    "40 self-doubling lines of lattice text refused before they are built": """
from zolvex.tools.translate import translate
text = 'D0 = Drift("D0", l=0.1)\\nL0 = Line("L0", [D0, D0])\\n'
text += ''.join(f'L{k} = Line("L{k}", [L{k - 1}, L{k - 1}])\\n' for k in range(1, 40))
t = time.perf_counter()
try:
    translate(text)
    silent("40 doubling lines built")
except ValueError as e:
    assert "more than the 10000000 a lattice text may build" in str(e), e
if time.perf_counter() - t > 0.5:
    silent("the refusal took %.1f s" % (time.perf_counter() - t))
""",
    "optics of a 1e9 m drift refused before it samples": """
c = Corvane("L", Status(period=False), Line("L", [Drift("D", l=1e9)]), betax=1.0, betay=1.0)
t = time.perf_counter()
for args, kwargs in (((), {}), ((0, None, 1e-4, "betax"), {}), ((0.0, 1e9, 1.0), {"at_s": True})):
    try:
        c.optics(*args, **kwargs)
        silent("%r sampled" % (args,))
    except ValueError as e:
        assert "more than the 10000000 one call may take" in str(e), e
if time.perf_counter() - t > 0.1:
    silent("the refusals took %.2f s" % (time.perf_counter() - t))
""",
    "slice counts that need gigabytes refused": """
for n in (10001, 10**7, 2**31 - 1):
    try:
        Sextupole("S", l=0.2, k2=1.0, nslice=n)
        silent("nslice %d accepted" % n)
    except ValueError:
        pass
q = Quadrupole("Q", l=0.2, k1=1.0)
for set_count in (lambda: q.__setitem__("nslice", 10**6), lambda: q.cpp_elem.set_param(8, 2.0**31 - 1)):
    try:
        set_count()
        silent("nslice %d assigned" % q.cpp_elem.nslice)
    except ValueError:
        pass
""",
}
REPRODUCERS.update(BOUNDED_WORK_REPRODUCERS)

UNINITIALISED_CALLS = [
    "u.calc()", "u['Qx']", "u.length", "u.track(np.zeros((1, 7)))", "u.parse('Qx')", "u.export('/dev/null')",
    "u.str()", "u.set_parallel(2)", "u.get_DA_area()", "u.LMA([1])", "u['QF', 'k1'] = 1", "list(u)",
    "u.nkernel", "u(np.zeros(0))", "u.save()", "u.optics()", "u.findclosedorbit(0.0)", "u.set_worker(0)",
    "u.evolution(np.zeros((1, 0)), np.zeros((1, 0)), np.zeros((1, 0)))",
]


# ------------------------------------------------------------------------------------------ inputs

#: (fan-out, lines) of the generated lattice texts: line k holds the one before fan-out times. A few
#: pass the limit of ten million placements only with the lines before them, a few by themselves;
#: HEAVY ones build millions of placements (seconds) and are drawn rarely.
TEXT_SHAPES = [(2, 5), (2, 17), (2, 24), (2, 40), (2, 300), (3, 10), (3, 16), (10, 5), (10, 7), (300, 2),
               (1000, 3), (1, 1000), (0, 3)]
HEAVY_TEXT_SHAPES = [(2, 22), (2, 23), (10, 6), (3000, 2), (4, 12)]
DRIFT_LENGTHS = ["1e9", "1e300", "1.7e308", "1e3", "0.5", "-2.0", "0.0", "1e6"]
SAMPLE_STEPS = ["0.01", "1e-4", "-1e-4", "1e4", "100.0", "-100.0", "1.0", "float('nan')", "1e300", "2**70"]
SAMPLE_ENDS = ["0", "1", "-1", "-3", "2", "0.5", "1e8", "1e300", "float('inf')", "None", "True"]
SAMPLE_KEYS = ["None", "'betax'", "['betax', 's']", "'ALL'"]
SLICE_COUNTS = ["1", "4", "10000", "10001", "2**31-1", "10**7", "1e4", "10000.5", "2**64", "0", "-1", "True"]


def lattice_text(rng):
    """A snippet that translates a text of lines holding each other and checks the outcome against the
    placements counted here: built when the lines hold at most ten million together (each line as long
    as counted), refused otherwise."""
    fan, depth = rng.choice(HEAVY_TEXT_SHAPES if rng.random() < 0.02 else TEXT_SHAPES)
    negate = rng.choice(["", "-"])
    return (f"from zolvex.tools.translate import MAX_PLACEMENTS, translate\n"
            f"fan, depth = {fan}, {depth}\n"
            f"text = 'D0 = Drift(\"D0\", l=0.1)\\nL0 = Line(\"L0\", [' + ', '.join(['D0'] * fan) + '])\\n'\n"
            f"text += ''.join(f'L{{k}} = Line(\"L{{k}}\", [' + ', '.join(['{negate}L%d' % (k - 1)] * fan) + '])\\n'\n"
            f"                for k in range(1, depth))\n"
            f"sizes = [fan ** (k + 1) for k in range(depth)]\n"
            f"within = max(sizes) <= MAX_PLACEMENTS and sum(sizes) <= MAX_PLACEMENTS\n"
            f"try:\n"
            f"    built = translate(text)\n"
            f"except ValueError as e:\n"
            f"    if within or 'more than the 10000000 a lattice text may build' not in str(e):\n"
            f"        silent('refused: ' + str(e))\n"
            f"else:\n"
            f"    if not within:\n"
            f"        silent('built lines of %d placements' % sum(sizes))\n"
            f"    if len(built['L%d' % (depth - 1)]) != sizes[-1]:\n"
            f"        silent('a line of the wrong length')\n")


def optics_sampling(rng):
    """A snippet that samples the optics of a drift line or of `lat` with hostile ends and steps, and
    checks that no call returns more than ten million points."""
    target = rng.choice(["lat", "c"])
    return (f"c = Corvane('L', Status(period=False), Line('L', [Drift('D', l={pick(rng, DRIFT_LENGTHS)}), "
            f"Drift('E', l={pick(rng, DRIFT_LENGTHS)})]), betax=1.0, betay=1.0)\n"
            f"r = {target}.optics({pick(rng, SAMPLE_ENDS)}, {pick(rng, SAMPLE_ENDS)}, {pick(rng, SAMPLE_STEPS)}, "
            f"{pick(rng, SAMPLE_KEYS)}, at_s={rng.choice(['True', 'False'])})\n"
            f"if np.ndim(r) > 0 and len(r) > 10**7:\n"
            f"    silent('%d sample points' % len(r))\n")


def slice_count(rng):
    """A snippet that builds an element with a hostile slice count, sets one, and builds a lattice."""
    assign = f"s['nslice'] = {pick(rng, SLICE_COUNTS)}\n" if rng.random() < 0.5 else ""
    return (f"s = Sextupole('S', l=0.2, k2=1.0, nslice={pick(rng, SLICE_COUNTS)})\n{assign}"
            f"c = Corvane('L', Status(period=False), Line('L', [s, Drift('D', l=1.0)]), betax=1.0, betay=1.0)\n"
            f"# START, S, D and END, on the record's count of 1\n"
            f"if s.cpp_elem.nslice > 10000 or c['STAT']['totalslice'] > 10000 + 4:\n"
            f"    silent('a slice count above 10000 was built')\n")


def bounded_work_makers(rng):
    """The makers of the translator sizes, the optics sampling and the slice counts."""
    return [lambda: lattice_text(rng), lambda: optics_sampling(rng), lambda: slice_count(rng)]


def generate(seed, count):
    """`count` snippets from the seeded generator."""
    rng = random.Random(seed)
    makers = [
        lambda: f"lat[{pick(rng, ODD)}]",
        lambda: f"lat[{pick(rng, ODD)}, {pick(rng, QUANTITIES)}]",
        lambda: f"lat[[{pick(rng, ODD)}, {pick(rng, ODD)}], 's']",
        lambda: f"lat[{pick(rng, ODD)}, {pick(rng, QUANTITIES)}] = {pick(rng, ODD)}",
        lambda: f"lat['{pick(rng, STATUS_FIELDS)}'] = {pick(rng, NUMBERS)}\ncheck_status(lat)",
        lambda: (f"lat[['{pick(rng, STATUS_FIELDS)}', '{pick(rng, STATUS_FIELDS)}']] = "
                 f"[{pick(rng, NUMBERS)}, {pick(rng, NUMBERS)}]\ncheck_status(lat)"),
        lambda: (f"raw = bytearray(Status().to_bytes())\n"
                 f"off = {rng.choice([56, 104, 128, 136])}\n"
                 f"raw[off:off + 8] = struct.pack('<' + ('d' if off == 56 else 'Q'), "
                 f"{pick(rng, ['0', '1', '2**31-1', '10**16', '10**9', '3'])} * (-1.5 if off == 56 else 1))\n"
                 f"lat2 = Corvane('R', Status.from_bytes(bytes(raw)), rings.build()[0])\n"
                 f"check_status(lat2)"),
        lambda: (beam(rng) + f"r = lat.track(b, {pick(rng, ['0', '-1', '5', '66', '-67', '2**40'])}, -1, "
                 f"{pick(rng, ['1', '0', '2', '-1'])}, {pick(rng, ['1', '3', '0', '10**7', '2'])}, "
                 f"{pick(rng, ['None', '0', '-3', '2**31-1', '100000', '2'])})\ncheck_track(b, r)"),
        lambda: (f"lat.LMA({pick(rng, ['[1]', '[1, 5]', '[-1]', '[99]', '[]', 'None', '(1,)'])}, "
                 f"{pick(rng, ['5', '0', '-1', '10**7', '2**31'])}, {pick(rng, ['1', '0', '2**31-1', '100000', '-5'])})"),
        lambda: f"lat.parse({pick(rng, STATEMENTS)!r} + {pick(rng, STATEMENTS)!r})",
        lambda: (f"lat.parse('VAR,NAME=QF[0].k1,LOWER=0.2,UPPER=0.6;CONSTRAINT,EXPR:=DIM(Qx,2.5);"
                 f"{pick(rng, ['OPTIMIZE,EXPR:=Qx;', 'OPTIMIZE,EXPR:=DA;', 'OPTIMIZE,EXPR:=SQRT(-Qx);'])}')\n"
                 f"x = np.array([[{pick(rng, NUMBERS)}] * len(lat['VAR'][0])], dtype=float)\n"
                 f"o = np.zeros((1, len(lat['OPTIMIZE']))); c = np.zeros((1, len(lat['CONSTRAINT'])))\n"
                 f"lat.evolution(x, o, c)\ncheck_candidates(c, o)\n"
                 f"c1, o1 = lat(x[0])\ncheck_candidates(c1, o1)"),
        lambda: (f"r = lat.compute_off_momentum_twiss([{pick(rng, NUMBERS)}, {pick(rng, NUMBERS)}], "
                 f"{pick(rng, STEPS)})\n"
                 f"if np.any(r[0] <= -1.0): silent('momentum deviation at or below -1 computed')"),
        lambda: f"lat.findclosedorbit({pick(rng, NUMBERS)})",
        lambda: f"lat.highorderchromaticity({pick(rng, NUMBERS)})",
        lambda: f"lat.get_DA_area()",
        lambda: f"lat.set_parallel({pick(rng, ['1', '2', '0', '-1', '-2', '2**31-1', '100000'])})",
        lambda: f"lat.set_worker({pick(rng, ['0', '1', '-1', '2**40'])})",
        lambda: f"lat.optics({pick(rng, ['0', '-1', '5'])}, None, {pick(rng, STEPS)})",
        lambda: f"u = Corvane.__new__(Corvane)\n{pick(rng, UNINITIALISED)}",
        lambda: "lat.calc()",
        lambda: (beam(rng) + f"r = lat.track(b, 0, -1, 1, {pick(rng, ['1', '2', '5'])})\ncheck_track(b, r)"),
        lambda: (f"q = Quadrupole('a' * {pick(rng, ['1', '300', '50000'])} + {pick(rng, LONG_NAME_ENDS)}, "
                 f"l=0.1, k1=0.1)\n"
                 f"c = Corvane('L', Status(period=False), Line('L', [q, Drift('D', l=1.0)]), betax=1.0, "
                 f"betay=1.0)\n"
                 f"c.parse('VAR,NAME=${pick(rng, LONG_NAME_PATTERNS)}$[0].k1;')"),
        lambda: f"lat.display({pick(rng, DISPLAY)})",
        lambda: f"lat.correctchrom({pick(rng, NUMBERS)}, {pick(rng, NUMBERS)})",
    ]
    makers += bounded_work_makers(rng)
    for _ in range(count):
        yield rng.choice(makers)()


# ------------------------------------------------------------------------------------------ running

def run(cases, timeout=10.0, budget=2.0, python=sys.executable):
    """Runs the snippets in child interpreters; returns (tally, bad) with tally the count per kind
    ("result", "exception", "stopped", "crash", "hang", "silent") and bad a list of (kind, snippet).
    A case still running after `budget` seconds gets SIGALRM, whose handler raises an exception
    ("stopped" when that ends the call); one that gives no word for `timeout` seconds hangs."""
    tally = {"result": 0, "exception": 0, "stopped": 0, "crash": 0, "hang": 0, "silent": 0}
    bad = []
    cases = list(cases)
    position = 0
    child_code = CHILD.format(tests=TESTS, mark=MARK, budget=budget, uninitialised=UNINITIALISED_CALLS)
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(cases, f)
        path = f.name
    try:
        while position < len(cases):
            position = _run_from(path, cases, position, child_code, python, timeout, tally, bad)
    finally:
        os.unlink(path)
    return tally, bad


def _run_from(path, cases, position, child_code, python, timeout, tally, bad):
    """One child from case `position` on, until it ends, crashes or hangs; returns where to go on."""
    child = subprocess.Popen([python, "-c", child_code, path, str(position)], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
    fd = child.stdout.fileno()
    current = None
    deadline = time.monotonic() + timeout
    pending = b""
    mark = MARK.encode()
    try:
        while True:
            ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                # No word for `timeout` seconds: the case being run hangs.
                index = current if current is not None else position
                tally["hang"] += 1
                bad.append(("hang", cases[index]))
                return index + 1
            chunk = os.read(fd, 65536)
            if not chunk:
                child.wait()
                if current is None:
                    return len(cases)
                tally["crash"] += 1
                bad.append((f"crash (exit {child.returncode})", cases[current]))
                return current + 1
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                if not line.startswith(mark):
                    continue  # a diagnostic line or table of the library
                index, kind = json.loads(line[len(mark):].decode())
                deadline = time.monotonic() + timeout
                if kind == "start":
                    current = index
                    continue
                current = None
                if kind.startswith("silent"):
                    tally["silent"] += 1
                    bad.append((kind, cases[index]))
                else:
                    tally[kind] += 1
    finally:
        if child.poll() is None:
            child.kill()
        child.wait()
        child.stdout.close()
