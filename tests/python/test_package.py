"""What the installed distribution carries besides the code: the marker that makes type checkers use
the shipped stubs, and the optional dependency of the quickstart's plot."""
import importlib.metadata
import os

import zolvex


def test_the_stubs_are_marked_for_type_checkers():
    package = os.path.dirname(zolvex.__file__)
    assert os.path.isfile(os.path.join(package, "py.typed"))
    for stub in ("core/corvane.pyi", "core/_siblings.pyi"):
        assert os.path.isfile(os.path.join(package, stub)), stub


def test_the_plot_extra_brings_matplotlib():
    meta = importlib.metadata.metadata("zolvex")
    assert "plot" in meta.get_all("Provides-Extra")
    requires = [r.replace(" ", "") for r in meta.get_all("Requires-Dist")]
    assert any(r.startswith("matplotlib") and 'extra=="plot"' in r for r in requires), requires
