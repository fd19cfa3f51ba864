"""The README's code runs as written: every ```python block on its own in a fresh interpreter, and every
command-language block (a fence without a language) parsed on the ring that the README builds.

The blocks are read from README.md when the tests run, so that an edit of the README is checked as it
stands. Give a fence of another kind of text (shell commands, output) its language, e.g. ```sh.
"""
import os
import re
import subprocess
import sys

import pytest

import zolvex

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def fenced_blocks():
    """[(info string, first line number, text)] of the README's fenced code blocks."""
    blocks, info, start, body = [], None, 0, []
    with open(README, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            fence = re.match(r"^```\s*(\S*)\s*$", line)
            if info is None and fence:
                info, start, body = fence.group(1), number + 1, []
            elif info is not None and line.startswith("```"):
                blocks.append((info, start, "".join(body)))
                info = None
            elif info is not None:
                body.append(line)
    assert info is None, f"README.md: the block from line {start} has no closing fence"
    return blocks


BLOCKS = fenced_blocks()
PYTHON = [(start, text) for info, start, text in BLOCKS if info == "python"]
COMMANDS = [(start, text) for info, start, text in BLOCKS if info == ""]


def run(code, cwd):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(zolvex.__file__)) + os.pathsep + env.get("PYTHONPATH", "")
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=300)


def test_the_readme_has_the_blocks_it_shows():
    assert len(PYTHON) >= 3 and len(COMMANDS) >= 1


@pytest.mark.parametrize("start, code", PYTHON, ids=[f"line-{start}" for start, _ in PYTHON])
def test_python_block_runs_on_its_own(tmp_path, start, code):
    result = run(code, tmp_path)
    assert result.returncode == 0, f"README.md, the python block from line {start}:\n{result.stderr}"


def ring_block():
    """The python block that builds the README's ring: the first that binds `ring` to a lattice."""
    for start, code in PYTHON:
        if re.search(r"^ring\s*=\s*Corvane\(", code, re.M):
            return start, code
    pytest.fail("README.md: no python block builds `ring = Corvane(...)`")


@pytest.mark.parametrize("start, text", COMMANDS, ids=[f"line-{start}" for start, _ in COMMANDS])
def test_command_block_parses_on_the_readme_ring(tmp_path, start, text):
    ring_start, code = ring_block()
    # The parser resolves every name against the lattice (an element that the ring lacks is a NameError).
    result = run(code + f"\nring.parse({text!r})\n", tmp_path)
    assert result.returncode == 0, (f"README.md: the command block from line {start} on the ring of the block "
                                    f"from line {ring_start}:\n{result.stderr}")
