"""What a type checker makes of user code through the shipped stubs and annotations: a correct first
script passes without a complaint, its typical mistakes are caught, and the typed constructors take
exactly the keywords of the element and status tables. mypy runs once on all the scripts below against
the installed package (skipped when mypy is not installed), and so does basedpyright when it is
installed (scripts/test does not install it). Also: the package's version."""
import ast
import importlib.metadata
import json
import os
import re
import subprocess
import sys

import pytest

import zolvex
from zolvex.core import _siblings
from zolvex.core.interface.constants import DEFAULT_ELEM_KARGS
from zolvex.core.utils import DEFAULT_STATUS, STAT_INDEPEND_FIELDS

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")

#: A newcomer's first script, correct: whole-ring results in arithmetic, a (positions, values) pair
#: unpacked, element lists from a slice repeated into a new line, the shapes of the optics and of the
#: aperture boundary, tracking, iteration, the values at one position ("END", "START", -1) in
#: arithmetic. Then the typical mistakes, each marked with what mypy must say about it.
USER_SCRIPT = '''\
import numpy as np

from zolvex import Corvane, Dipole, Drift, Line, Quadrupole, Status

QF = Quadrupole("QF", l=0.5, k1=0.4)
QD = Quadrupole("QD", l=0.5, k1=-0.4)
D = Drift("D", l=1.0)
B = Dipole("B", l=1.0, angle=0.3927)
cell = [QF, D, B, D, QD, D, -B, D]
ring = Corvane("RING", Status(energy=3e9, period=True), Line("RING", cell * 8))
twice_emittance = 2 * ring["emitx"]
qx, qy = ring[["Qx", "Qy"]]
pos, beta = ring["QF", "betax"]
print(f"{twice_emittance:.3e} {qx:.4f} {qy:.4f} {beta.max():.3f} at {len(pos)} positions")
line = ring[1:9]
bigger = Corvane("BIG", Status(energy=3e9), Line("BIG", line * 8))
print(ring.optics(step=0.05).shape, ring.optics(key=["betax", "betay"]).shape, ring[-1, "betax"] / 2)
beam = np.zeros((4, 7))
out = ring.track(beam, nturn1=100)
print(out[:, 6].sum(), ring.get_DA_area().shape, ring[0].name, [e.name for e in ring], bigger.length)
dqx, dqy = ring["END", "chromx"] - 1.0, ring[-1, "chromy"] - 1.0
s_end = ring["END", "s"] / ring["circumference"]
positions, end_optics = ring["END", ["betax", "alphax"]]
print(f"{dqx:+.3f} {dqy:+.3f} {s_end:.3f}", positions, end_optics.shape, ring["START", "betax"] + 0.5)
QX = Quadrupole("QX", l="0.5", k1=0.4)  # mistake: Argument "l" to "Quadrupole" has incompatible type "str"
stat = Status(energy="3e9")  # mistake: Argument "energy" to "Status" has incompatible type "str"
out = ring.track(beam.tolist(), nturn1=100)  # mistake: Argument 1 to "track" of "Corvane" has incompatible type
area = ring.get_DA_area(nturns=100)  # mistake: Unexpected keyword argument "nturns" for "get_DA_area"
nameless = Corvane(None, Status(), Line("L", cell))  # mistake: Argument 1 to "Corvane" has incompatible type "None"
statusless = Corvane("L", None, Line("L", cell))  # mistake: Argument 2 to "Corvane" has incompatible type "None"
ring.parse(None)  # mistake: Argument 1 to "parse" of "Corvane" has incompatible type "None"
ring.export(None)  # mistake: Argument 1 to "export" of "Corvane" has incompatible type "None"
tuple_mistake = ring["QF", ["betax"]] - 1.0  # mistake: Unsupported operand types for -
'''


def constructor_script():
    """Every element type with every keyword it takes, Status with every field it takes (all correct),
    then one keyword each does not take (a mistake)."""
    lines = ["import zolvex", "from zolvex import Status", ""]
    for type_name, kargs in DEFAULT_ELEM_KARGS.items():
        args = ", ".join(f"{k}={v!r}" for k, v in kargs.items())
        lines.append(f'zolvex.{type_name}("E", {args})')
    lines.append("Status(" + ", ".join(f"{k}={DEFAULT_STATUS[k]!r}" for k in STAT_INDEPEND_FIELDS) + ")")
    lines.append('Status(particle="proton")')
    for type_name in DEFAULT_ELEM_KARGS:
        lines.append(f'zolvex.{type_name}("E", k9=1.0)  # mistake: Unexpected keyword argument "k9"')
    for field in _siblings.STAT_DERIVED_FIELDS:
        lines.append(f'Status({field}=1)  # mistake: Unexpected keyword argument "{field}"')
    return "\n".join(lines) + "\n"


SCRIPTS = {"user_script.py": USER_SCRIPT, "constructors.py": constructor_script()}


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """{script name: {line number: [messages]}} of one mypy run over SCRIPTS, from a directory outside
    the source tree (so that the installed package is the one checked)."""
    pytest.importorskip("mypy")
    work = tmp_path_factory.mktemp("typing")
    for name, text in SCRIPTS.items():
        (work / name).write_text(text)
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-error-summary", "--show-column-numbers", "--no-color-output",
         "--cache-dir", str(work / "cache"), *SCRIPTS],
        cwd=work, capture_output=True, text=True, timeout=600)
    assert run.returncode in (0, 1), run.stdout + run.stderr
    errors = {name: {} for name in SCRIPTS}
    for line in run.stdout.splitlines():
        m = re.match(r"(\S+?\.py):(\d+):\d+: error: (.*)", line)
        if m:
            errors[m.group(1)].setdefault(int(m.group(2)), []).append(m.group(3))
    return errors


@pytest.fixture(scope="module")
def basedpyright_errors(tmp_path_factory):
    """{script name: {line number: [messages]}} of one basedpyright run over SCRIPTS against this
    interpreter's packages (skipped when basedpyright is not installed)."""
    pytest.importorskip("basedpyright")
    work = tmp_path_factory.mktemp("typing-basedpyright")
    for name, text in SCRIPTS.items():
        (work / name).write_text(text)
    run = subprocess.run([sys.executable, "-m", "basedpyright", "--outputjson", "--pythonpath", sys.executable,
                          *SCRIPTS], cwd=work, capture_output=True, text=True, timeout=600)
    assert run.returncode in (0, 1), run.stdout + run.stderr
    errors = {name: {} for name in SCRIPTS}
    for d in json.loads(run.stdout)["generalDiagnostics"]:
        if d["severity"] == "error":
            name = os.path.basename(d["file"])
            errors[name].setdefault(d["range"]["start"]["line"] + 1, []).append(d["message"])
    return errors


def marked_mistakes(text):
    """{line number: expected message fragment} of the lines marked '# mistake: ...'."""
    return {n: line.split("# mistake: ", 1)[1]
            for n, line in enumerate(text.splitlines(), start=1) if "# mistake: " in line}


@pytest.mark.parametrize("script", SCRIPTS)
def test_mypy_flags_exactly_the_mistakes(mypy_errors, script):
    expected = marked_mistakes(SCRIPTS[script])
    found = mypy_errors[script]
    false_positives = {n: m for n, m in found.items() if n not in expected}
    assert not false_positives, false_positives
    for n, fragment in expected.items():
        assert n in found, f"line {n} not caught: {SCRIPTS[script].splitlines()[n - 1]}"
        assert any(fragment in m for m in found[n]), (fragment, found[n])


@pytest.mark.parametrize("script", SCRIPTS)
def test_basedpyright_flags_the_lines_of_the_mistakes(basedpyright_errors, script):
    # Its messages are its own: the lines it flags must be those of the mistakes, and no other.
    assert sorted(basedpyright_errors[script]) == sorted(marked_mistakes(SCRIPTS[script])), \
        basedpyright_errors[script]


def literal_names(alias):
    """The strings of the Literal[...] assigned to `alias` in the lattice stub."""
    stub = os.path.join(os.path.dirname(zolvex.core.corvane.__file__), "corvane.pyi")
    with open(stub) as f:
        tree = ast.parse(f.read())
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == alias for t in node.targets):
            return tuple(elt.value for elt in node.value.slice.elts)
    raise AssertionError(f"{alias} not in corvane.pyi")


@pytest.mark.parametrize("alias, names", [("_ResultName", _siblings.GLB_NAMES),
                                          ("_ParameterName", _siblings.KWD_NAMES)])
def test_the_stub_names_the_tables(alias, names):
    # lattice["emitx"] is typed float and lattice[p, "k1"] float or None by these names.
    assert literal_names(alias) == tuple(names)


def test_the_version_is_the_distribution_version():
    with open(os.path.join(ROOT, "pyproject.toml")) as f:
        declared = re.search(r'^version\s*=\s*"([^"]+)"', f.read(), re.MULTILINE).group(1)
    assert zolvex.__version__ == declared == importlib.metadata.version("zolvex")
