"""The element table against what it feeds and what it must agree with: the typed constructors of the
shipped stub, the engine's refusal of the carried-only types, and the writers' per-type forms."""
import ast
import os

import pytest

import zolvex
from zolvex import Drift, Line, Status
from zolvex.core.corvane import Corvane
from zolvex.core.element_types import ELEMENT_TYPES
from zolvex.core.writers import madx
from zolvex.core.writers.common import check_forms


def stub_constructors():
    """{class name: [(keyword, annotation, default), ...]} of the keyword-only parameters of every class
    __init__ in the elements stub."""
    path = os.path.join(os.path.dirname(zolvex.core.elements.__file__), "elements.pyi")
    with open(path) as f:
        tree = ast.parse(f.read())
    out = {}
    for node in tree.body:
        if not isinstance(node, ast.ClassDef):
            continue
        for item in node.body:
            if isinstance(item, ast.FunctionDef) and item.name == "__init__" and item.args.kwonlyargs:
                out[node.name] = [(a.arg, a.annotation.id, d.value)
                                  for a, d in zip(item.args.kwonlyargs, item.args.kw_defaults)]
    return out


def test_the_stub_constructors_take_the_keywords_of_the_table():
    # A type checker reads the stub, the constructors read the table: a keyword, an order, a default or
    # a type added to one and not the other would let mypy pass a call the constructor refuses.
    want = {name: [(key, type(default).__name__, default) for key, default in row.keywords.items()]
            for name, row in ELEMENT_TYPES.items()}
    assert stub_constructors() == want


@pytest.mark.parametrize("type_name", ELEMENT_TYPES)
def test_a_lattice_refuses_exactly_the_carried_only_types(type_name):
    row = ELEMENT_TYPES[type_name]
    element = getattr(zolvex, type_name)("E")
    line = Line("L", [Drift("D", l=1.0), element])
    if row.carried_only:
        with pytest.raises(ValueError, match=f"^{type_name} elements are carried for export only"):
            Corvane("L", Status(period=False), line, betax=1.0, betay=1.0)
    else:
        lat = Corvane("L", Status(period=False), line, betax=1.0, betay=1.0)
        assert lat[2].cpp_elem.kind == row.kind


def test_a_writer_without_a_form_for_a_type_stops_the_import():
    # A new element type must get a form in every target, not be written as nothing.
    forms = {name: form for name, form in madx.FORMS.items() if name != "Wiggler"}
    with pytest.raises(ImportError, match=r"the MAD-X writer has no form for \['Wiggler'\]"):
        check_forms("MAD-X", forms)
