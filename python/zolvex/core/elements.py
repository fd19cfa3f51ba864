"""Lattice elements and lines.

Every element type is a keyword constructor over one native element (``Element.cpp_elem``)::

    QF = Quadrupole("QF", l=0.2, k1=1.2, nslice=4)
    B1 = Dipole("B1", l=1.0, angle=0.1, e1=0.5, e2=0.5)
    CELL = Line("CELL", [QF, D1, B1, D1, -B1])      # -B1 places B1 reversed

The element classes are made from the rows of ``zolvex.core.element_types.ELEMENT_TYPES``, one class
per row. A type accepts exactly the keywords of its row (``DEFAULT_ELEM_KARGS[type name]``); the
parameters are kept in the order the keywords were given, followed by the type's defaults that were
not given (every type carries the length "l"). ``Girder``, ``RFCavity`` and ``Wiggler`` are carried (and
exported) only: the engine has no class for them, so a lattice refuses a line that holds one.
"""
import math
import numbers
import operator
from typing import Iterable

from zolvex.core import _siblings
from zolvex.core.element_types import ELEMENT_TYPES
from zolvex.core.interface.constants import INDEX_KWD, KWD_INDEX
from zolvex.core.writers import TARGETS, export_line
from zolvex.core.text import check_file_name, check_text
from zolvex.core.writers.common import ElementRecord

__all__ = ["Element", *ELEMENT_TYPES, "Line"]


def _parameter_value(type_name, key, value):
    """The float stored for keyword `key`; TypeError for a non-number, ValueError for a bad number."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{type_name}: {key} must be a number, not {type(value).__name__}")
    if key == "nslice":
        if isinstance(value, numbers.Integral):
            n = operator.index(value)
        elif float(value).is_integer():
            n = int(value)
        else:
            raise TypeError(f"{type_name}: nslice must be a whole number, not {value!r}")
        if n < 1 or n > _siblings.MAX_NSLICE:
            raise ValueError(f"{type_name}: nslice must be at least 1 (and at most {_siblings.MAX_NSLICE}: each "
                             f"slice keeps its own optics rows), not {n}")
        return float(n)
    v = float(value)
    if not math.isfinite(v):
        raise ValueError(f"{type_name}: {key} must be finite, not {v!r}")
    return v


class _Placeable:
    """What a line holds: an element, a reversed element (``-element``) or a line. The common base lets
    a type checker take ``[QF, D, -B, CELL]`` for a list of such items."""

    __slots__ = ()


class _Reversed(_Placeable):
    """An element placed reversed in a line: the result of ``-element``."""

    __slots__ = ("element",)

    def __init__(self, element):
        self.element = element

    def __neg__(self):
        return self.element

    def __repr__(self):
        return f"-{self.element!r}"


class Element(_Placeable):
    """Base of the element types: a name, a native element and its parameters.

    Parameters are read and written by keyword: ``q["k1"]``, ``q.k1``, ``q["k1"] = 1.5``.

    Attributes
    ----------
    name : str
        The element name (read only).
    positions : list of int
        The line positions of this element, set when a lattice is built from a line.
    cpp_elem : zolvex.core._siblings.CppElement
        The native element; a lattice copies it and saves its own copy back into it.
    param_keys : list of str
        The parameter names the element carries, in display order.
    """

    __slots__ = ("cpp_elem", "positions", "__weakref__")
    cpp_elem: "_siblings.CppElement"
    positions: "list[int]"
    _type: "str | None" = None

    def __init__(self, name: str, **kargs: float) -> None:
        type_name = self._type
        if type_name is None:
            raise TypeError("Element is the base class; build a Marker, Drift, Quadrupole, ... instead")
        if not isinstance(name, str):
            raise TypeError(f"{type_name}: the name must be a str, not {type(name).__name__}")
        check_text(name, "the element name")
        if not name:
            raise ValueError(f"{type_name}: the name must not be empty")
        row = ELEMENT_TYPES[type_name]
        defaults = row.keywords
        for key in kargs:
            if key not in defaults:
                check_text(key, "the element keyword")
                raise ValueError(
                    f"{type_name} {name!r}: unknown keyword {key!r}; it takes {', '.join(defaults)}")
        values = [(key, _parameter_value(type_name, key, kargs[key])) for key in kargs]
        values += [(key, _parameter_value(type_name, key, v)) for key, v in defaults.items() if key not in kargs]
        if row.check is not None:
            row.check(name, dict(values))
        cpp = _siblings.make_element(row.kind, name)
        for key, v in values:
            cpp.set_param(KWD_INDEX[key], v)
        object.__setattr__(self, "cpp_elem", cpp)
        object.__setattr__(self, "positions", [])

    # ----------------------------------------------------------------- names and parameters
    @property
    def name(self):
        """The element name."""
        return self.cpp_elem.name

    @property
    def param_keys(self):
        """Parameter names the element carries, in display order."""
        return [INDEX_KWD[k] for k in self.cpp_elem.param_keys]

    @property
    def params(self):
        """A new dict parameter name -> value, in display order."""
        return {INDEX_KWD[k]: v for k, v in self.cpp_elem.params().items()}

    def __getitem__(self, key: str) -> float:
        if not isinstance(key, str):
            raise TypeError(f"element parameters are addressed by name, not {type(key).__name__}")
        index = KWD_INDEX.get(key)
        if index is None or not self.cpp_elem.has_param(index):
            check_text(key, "the element parameter name")
            raise KeyError(f"{self._type} {self.name!r} carries no parameter {key!r}")
        value = self.cpp_elem.param(index)
        return int(value) if key == "nslice" else value

    def __setitem__(self, key, value):
        if not isinstance(key, str):
            raise TypeError(f"element parameters are addressed by name, not {type(key).__name__}")
        row = ELEMENT_TYPES[self._type]
        if key not in row.keywords:
            check_text(key, "the element parameter name")
            raise ValueError(f"{self._type} {self.name!r} takes no parameter {key!r}; it takes "
                             f"{', '.join(row.keywords)}")
        v = _parameter_value(self._type, key, value)
        if row.check is not None:
            row.check(self.name, {**self.params, key: v})
        self.cpp_elem.set_param(KWD_INDEX[key], v)

    def __getattr__(self, key):
        # Only called when normal lookup fails: parameters by attribute (q.k1).
        if key in KWD_INDEX and key != "__weakref__":
            try:
                return self[key]
            except KeyError:
                pass
        raise AttributeError(f"{type(self).__name__!r} object has no attribute {key!r}")

    def __setattr__(self, key, value):
        if key in KWD_INDEX:
            self[key] = value
        elif key == "positions":
            object.__setattr__(self, key, value)
        else:
            raise AttributeError(f"{type(self).__name__!r} object has no writable attribute {key!r}")

    def __neg__(self) -> "_Reversed":
        return _Reversed(self)

    def __repr__(self):
        def text(key):
            value = self.cpp_elem.param(KWD_INDEX[key])
            return f"{key}={int(value)}" if key == "nslice" else f"{key}={value!r}"
        args = "".join(", " + text(k) for k in self.param_keys)
        return f"{self._type}({self.name!r}{args})"


def _element_class(row):
    """The class of one element type: an Element whose constructor takes the row's keywords."""
    suffix = " (carried only: no lattice accepts it)." if row.carried_only else "."
    return type(row.name, (Element,), {
        "__slots__": (),
        "__module__": __name__,
        "__qualname__": row.name,
        "__doc__": row.doc + suffix,
        "_type": row.name,
    })


globals().update({name: _element_class(row) for name, row in ELEMENT_TYPES.items()})


class Line(_Placeable):
    """A named sequence of elements; nested lines are flattened.

    ``Line("RING", [QF, D1, -B1, CELL, -CELL])``: ``-element`` places the element reversed, ``-line``
    places the line's elements in reverse order, each with its reversed flag flipped.

    Attributes
    ----------
    name : str
        The line name (a non-empty str; assigning it checks it as the constructor does).
    elems : list of Element
        The elements in line order.
    reverse_flags : list of bool
        One flag per element: placed reversed.
    elems_dict : dict
        Element name -> element object (a new dict built from ``elems`` at each access).
    """

    __slots__ = ("_name", "elems", "reverse_flags", "__weakref__")
    elems: "list[Element]"
    reverse_flags: "list[bool]"

    def __init__(self, name: str, elements: Iterable[_Placeable]) -> None:
        self.name = name
        if isinstance(elements, (str, bytes)) or not hasattr(elements, "__iter__"):
            raise TypeError(f"Line {name!r}: elements must be a list, not {type(elements).__name__}")
        elems: "list[Element]" = []
        flags: "list[bool]" = []
        for item in elements:
            if isinstance(item, Element):
                elems.append(item)
                flags.append(False)
            elif isinstance(item, _Reversed):
                elems.append(item.element)
                flags.append(True)
            elif isinstance(item, Line):
                elems.extend(item.elems)
                flags.extend(bool(f) for f in item.reverse_flags)
            else:
                raise TypeError(f"Line {name!r}: {item!r} is neither an element nor a line")
        seen: "dict[str, Element]" = {}
        for e in elems:
            other = seen.setdefault(e.name, e)
            if other is not e:
                raise ValueError(f"Line {name!r}: two different elements are named {e.name!r}")
        self.elems = elems
        self.reverse_flags = flags

    @property
    def name(self) -> str:
        """The line name: the variable of the lattice text and the name the other codes' files give
        the line."""
        return self._name

    @name.setter
    def name(self, name: str) -> None:
        if not isinstance(name, str):
            raise TypeError(f"Line: the name must be a str, not {type(name).__name__}")
        check_text(name, "the line name")
        if not name:
            raise ValueError("Line: the name must not be empty")
        self._name = name

    @property
    def elems_dict(self):
        """Element name -> element object, for the elements now in the line."""
        d = {}
        for e in self.elems:
            d.setdefault(e.name, e)
        return d

    def __neg__(self) -> "Line":
        rev = Line.__new__(Line)
        rev.name = "-" + self.name
        rev.elems = self.elems[::-1]
        rev.reverse_flags = [not f for f in self.reverse_flags[::-1]]
        return rev

    def __len__(self) -> int:
        return len(self.elems)

    def export(self, filename, filetype="zolvex", *, append=False):
        """Write the element definitions and the line in the syntax of `filetype`.

        Parameters
        ----------
        filename : str or os.PathLike
            The file to write; it is created or emptied first, so that the file holds this line once
            however often it is exported.
        filetype : str
            ``"zolvex"``: the package's lattice text (element constructor calls and ``Line`` assignments
            after a ``from zolvex import *`` line), read back by ``zolvex.tools.translate.translate``
            and runnable by Python. ``"madx"``, ``"elegant"``, ``"sad"``, ``"opa"``: the element syntax
            of MAD-X, elegant, SAD and OPA.
        append : bool
            Append the definitions to what the file holds instead (without the import line of the
            lattice text). ``Corvane.export`` uses it to write them inside the file it frames.

        Notes
        -----
        Units are converted to each code's own: MAD-X and elegant take edge angles in radians
        (``e1 * angle``), SAD takes integrated strengths (``K1 = k1 * l``) and edge angles in units of
        the bending angle, OPA takes angles in degrees. In elegant, quadrupoles and bends are kick
        elements with enough kicks that elegant's integration gives their linear maps to about 1e-9
        whatever ``nslice``; sextupoles and octupoles get ``N_KICKS`` = 4 ``nslice`` (four kicks per
        fourth-order step: elegant integrates them in the same ``nslice`` steps as the lattice). An
        element placed reversed is written as a reflected copy (name suffix ``_R``: dipole edges
        swapped, tuning-element ends exchanged) in the other codes, since a minus sign on a single
        element does not reflect it there. The MAD-X file holds no BEAM statement, which MAD-X needs
        before USE (``Corvane.export`` adds one from the status record).

        In the other codes, the line and every element keep their names where the code can take them
        (letters, digits, '_' and '.', starting with a letter, at most 40 characters, no word of the
        code, unique without regard to case); any other is given a cleaned-up unique name, and a
        ``UserWarning`` names each renamed one with its new name.

        Element types a code cannot represent (tuning elements in elegant, SAD and OPA; octupoles and
        RF cavities in OPA; wigglers and girders everywhere but zolvex) are written as a drift or a
        marker with a comment, and a ``UserWarning`` names them and what was written instead: the
        optics of such a file differ from those of the line.

        Raises
        ------
        TypeError
            `filetype` is not a str.
        ValueError
            `filetype` or `filename` holds a lone surrogate (in a file name, one that names no byte);
            unknown `filetype`; for ``"zolvex"`` a line name that is no usable Python name; a parameter
            that is not finite; two different elements with one name in the line.
        """
        if not isinstance(filetype, str):
            raise TypeError(f"Line.export: filetype must be a str, not {type(filetype).__name__}")
        check_text(filetype, "Line.export: the filetype")
        check_file_name(filename, "Line.export: the file name")
        if filetype not in TARGETS:
            raise ValueError(f"Line.export: unknown filetype {filetype!r}; expected one of "
                             f"{', '.join(map(repr, TARGETS))}")
        export_line(filename, filetype, self.name, _placements(self), append=append, stacklevel=3)

    def __repr__(self):
        return f"Line({self.name!r}, {len(self.elems)} elements)"


def _placements(line):
    """The (element record, reversed) pairs of `line`, checked: one object per name, one flag per
    element. The records hold the values the elements carry now, one record per element."""
    if len(line.reverse_flags) != len(line.elems):
        raise ValueError(f"Line {line.name!r}: {len(line.elems)} elements but {len(line.reverse_flags)} "
                         "reversed flags")
    seen = {}
    out = []
    for e, flag in zip(line.elems, line.reverse_flags):
        if not isinstance(e, Element):
            raise TypeError(f"Line {line.name!r}: {e!r} is not an element")
        other, record = seen.setdefault(e.name, (e, None))
        if other is not e:
            raise ValueError(f"Line {line.name!r}: two different elements are named {e.name!r}")
        if record is None:
            cpp = e.cpp_elem
            record = ElementRecord(e.name, e._type, tuple((INDEX_KWD[k], cpp.param(k)) for k in cpp.param_keys))
            seen[e.name] = (e, record)
        out.append((record, bool(flag)))
    return out
