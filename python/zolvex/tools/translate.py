"""Reading the lattice text of zolvex without executing it.

The lattice text is Python syntax limited to element constructor calls with literal arguments and
``Line`` assignments::

    from zolvex import *
    QF = Quadrupole("QF", l=0.2, k1=1.2, nslice=4)
    B1 = Dipole("B1", l=1.0, angle=0.1, e1=0.5, e2=0.5)
    D1 = Drift("D1", l=0.5)
    CELL = Line("CELL", [QF, D1, B1, D1, -B1])

``translate(text)`` parses it with :mod:`ast` and builds the objects itself: nothing of the text is
executed or evaluated. The names it defines become attributes of this module (and are listed in its
``__all__``), so that a script can continue with ``from zolvex.tools.translate import *``.

Accepted statements, one per assignment:

- ``NAME = Type("name", key=number, ...)`` with ``Type`` one of the element types; the numbers are int
  or float literals, optionally with one sign;
- ``NAME = Line("name", [A, -B, C, ...])`` whose items are names defined earlier in the same text
  (elements or lines), optionally negated (placed reversed);
- ``from zolvex import *`` and other imports from the ``zolvex`` package, which are ignored.

Anything else raises ``SyntaxError`` (with the line number); unknown names, a name defined twice, a
name that would hide a name of this module, of Python's builtins or of ``zolvex``, names beginning
with "_", and values the element constructors refuse raise ``ValueError`` naming the line.

Every line is built as the list of its placements, so a few hundred bytes of lines that each repeat
the one before (``L2 = Line("L2", [L1, L1])`` ...) would ask for more placements than memory holds.
Before anything is built, the placements of every line are counted from the text: the lines of one
text may hold at most ``MAX_PLACEMENTS`` placements together (ten million, about a hundred times the
element count of the largest rings; a text of cells, arcs and a ring holds little more than the ring).
The line that would pass the limit raises ``ValueError`` naming it and the count.
"""
import ast
import sys

from zolvex.core import elements as _elements
from zolvex.core.element_types import ELEMENT_TYPES as _ELEMENT_TYPES
from zolvex.core.elements import Line
from zolvex.core.interface.script_names import reserved_names
from zolvex.core import text as _text

__all__ = ["translate"]

#: Most placements (elements, each reversed or not) that the lines of one lattice text may hold together.
MAX_PLACEMENTS = 10_000_000

#: Element type name -> its class, for every type of the element table; names of this module too, as
#: the text names them.
_ELEMENT_CLASSES = {name: getattr(_elements, name) for name in _ELEMENT_TYPES}
globals().update(_ELEMENT_CLASSES)
#: Constructor name in the text -> the type it builds.
_CONSTRUCTORS = {**_ELEMENT_CLASSES, "Line": Line}

#: Names defined by translate calls so far (they may be defined again by a later call).
_defined: dict = {}

_SOURCE = "<lattice text>"


def _syntax(node, message, lines):
    lineno = getattr(node, "lineno", 1)
    col = getattr(node, "col_offset", 0) + 1
    text = lines[lineno - 1] if 0 < lineno <= len(lines) else None
    return SyntaxError(message, (_SOURCE, lineno, col, text))


def _value_error(node, message):
    return ValueError(f"lattice text, line {getattr(node, 'lineno', 1)}: {message}")


def _number(node, lines):
    """The value of an int or float literal with at most one sign."""
    sign = 1
    inner = node
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.USub, ast.UAdd)):
        sign = -1 if isinstance(node.op, ast.USub) else 1
        inner = node.operand
    if (isinstance(inner, ast.Constant) and type(inner.value) in (int, float)):
        return sign * inner.value
    raise _syntax(node, "a parameter value must be a number literal", lines)


def _name_literal(call, lines):
    first = call.args[0] if call.args else None
    if not (isinstance(first, ast.Constant) and type(first.value) is str):
        raise _syntax(call, f"{call.func.id} takes the name as a string literal first", lines)
    return first.value


def _build_element(cls, call, lines):
    if len(call.args) != 1:
        raise _syntax(call, f"{cls.__name__} takes one positional argument, the name, then keywords", lines)
    name = _name_literal(call, lines)
    kargs = {}
    for kw in call.keywords:
        if kw.arg is None:
            raise _syntax(kw, "'**' arguments are not accepted", lines)
        if kw.arg in kargs:
            raise _syntax(kw, f"keyword {kw.arg!r} given twice", lines)
        kargs[kw.arg] = _number(kw.value, lines)
    try:
        return cls(name, **kargs)
    except (TypeError, ValueError, OverflowError) as exc:
        raise _value_error(call, str(exc)) from None


def _build_line(call, local, lines):
    if call.keywords or len(call.args) != 2:
        raise _syntax(call, 'Line takes two positional arguments: Line("name", [A, -B, ...])', lines)
    name = _name_literal(call, lines)
    seq = call.args[1]
    if not isinstance(seq, (ast.List, ast.Tuple)):
        raise _syntax(seq, "the elements of a Line must be a list of names", lines)
    items = []
    for item in seq.elts:
        negate = isinstance(item, ast.UnaryOp) and isinstance(item.op, ast.USub)
        ref = item.operand if negate else item
        if not isinstance(ref, ast.Name):
            raise _syntax(item, "a Line item must be a name defined before, optionally negated", lines)
        if ref.id not in local:
            raise _value_error(item, f"{ref.id!r} is not defined before this line")
        obj = local[ref.id]
        items.append(-obj if negate else obj)
    try:
        return Line(name, items)
    except (TypeError, ValueError) as exc:
        raise _value_error(call, str(exc)) from None


def _count_placements(tree):
    """Refuses a text whose lines would hold more than MAX_PLACEMENTS placements together, from the
    text alone: an element stands for one placement, a line for the sum over its items. The count stops
    at the first statement that the reading would refuse anyway (it then reports that one first)."""
    sizes = {}
    total = 0
    for stmt in tree.body:
        if _is_zolvex_import(stmt):
            continue
        if not (isinstance(stmt, ast.Assign) and len(stmt.targets) == 1 and isinstance(stmt.targets[0], ast.Name)
                and isinstance(stmt.value, ast.Call) and isinstance(stmt.value.func, ast.Name)
                and stmt.value.func.id in _CONSTRUCTORS):
            return
        target, call = stmt.targets[0].id, stmt.value
        if target in sizes:
            return
        if call.func.id != "Line":
            sizes[target] = 1
            continue
        if len(call.args) != 2 or not isinstance(call.args[1], (ast.List, ast.Tuple)):
            return
        size = 0
        for item in call.args[1].elts:
            ref = item.operand if isinstance(item, ast.UnaryOp) and isinstance(item.op, ast.USub) else item
            if not isinstance(ref, ast.Name) or ref.id not in sizes:
                return
            size += sizes[ref.id]
        sizes[target] = size
        total += size
        if size > MAX_PLACEMENTS:
            raise _value_error(call, f"line {target!r} expands to {size} placements, more than the "
                                     f"{MAX_PLACEMENTS} a lattice text may build")
        if total > MAX_PLACEMENTS:
            raise _value_error(call, f"the lines up to {target!r} hold {total} placements together, more than "
                                     f"the {MAX_PLACEMENTS} a lattice text may build")


def _is_zolvex_import(node):
    return (isinstance(node, ast.ImportFrom) and node.level == 0 and node.module is not None and
            (node.module == "zolvex" or node.module.startswith("zolvex.")))


def translate(text):
    """Build the elements and lines of a lattice text and publish them in this module.

    Parameters
    ----------
    text : str
        The lattice text (see the module help).

    Returns
    -------
    dict
        Each name the text defines -> its element or ``Line``, in the order of the text.

    Raises
    ------
    TypeError
        `text` is not a str.
    ValueError
        `text` holds a lone surrogate, which has no UTF-8 form (checked first).
    SyntaxError
        A statement or argument outside the lattice syntax (not valid Python, a call of anything but an
        element type or ``Line``, a non-literal argument, attribute access, other statements...).
    ValueError
        An unknown or reserved name, a name defined twice, a value an element type refuses, or lines
        that would hold more than ``MAX_PLACEMENTS`` placements together.

    Notes
    -----
    Nothing is published unless the whole text is read without error. A name defined by an earlier
    call may be defined again; it then refers to the new object.
    """
    if not isinstance(text, str):
        raise TypeError(f"translate expects the lattice text as a str, not {type(text).__name__}")
    _text.check_text(text, "translate: the lattice text")
    try:
        tree = ast.parse(text, filename=_SOURCE, mode="exec")
    except (RecursionError, MemoryError):
        raise SyntaxError("lattice text is nested too deeply") from None
    except ValueError as exc:  # null bytes
        raise SyntaxError(f"lattice text: {exc}") from None
    lines = text.splitlines()
    _count_placements(tree)
    reserved = reserved_names() - set(_defined)
    local = {}
    for stmt in tree.body:
        if _is_zolvex_import(stmt):
            continue
        if not isinstance(stmt, ast.Assign):
            raise _syntax(stmt, f"only assignments NAME = Type(...) are accepted, not {type(stmt).__name__}",
                          lines)
        if len(stmt.targets) != 1 or not isinstance(stmt.targets[0], ast.Name):
            raise _syntax(stmt, "the target of an assignment must be one plain name", lines)
        target = stmt.targets[0].id
        if target.startswith("_") or target in reserved:
            raise _value_error(stmt, f"the name {target!r} is reserved")
        if target in local:
            raise _value_error(stmt, f"{target!r} is defined twice")
        call = stmt.value
        if not (isinstance(call, ast.Call) and isinstance(call.func, ast.Name) and call.func.id in _CONSTRUCTORS):
            raise _syntax(call, "the value must be a call of an element type or Line", lines)
        if call.func.id == "Line":
            local[target] = _build_line(call, local, lines)
        else:
            local[target] = _build_element(_CONSTRUCTORS[call.func.id], call, lines)
    module = sys.modules[__name__]
    for name, obj in local.items():
        setattr(module, name, obj)
    _defined.update(local)
    module.__all__ = ["translate"] + list(_defined)
    return dict(local)
