"""Lattice elements and lines.

Every element type is a keyword constructor over one native element (``Element.cpp_elem``)::

    QF = Quadrupole("QF", l=0.2, k1=1.2, nslice=4)
    B1 = Dipole("B1", l=1.0, angle=0.1, e1=0.5, e2=0.5)
    CELL = Line("CELL", [QF, D1, B1, D1, -B1])      # -B1 places B1 reversed

A type accepts exactly the keywords of ``DEFAULT_ELEM_KARGS[type name]``; the parameters are kept in
the order the keywords were given, followed by the type's defaults that were not given (every type
carries the length "l"). ``Girder``, ``RFCavity`` and ``Wiggler`` are carried (and exported) only: the
engine has no class for them, so a lattice refuses a line that holds one.
"""
import math
import numbers
import operator
import warnings
from typing import TYPE_CHECKING, Iterable

from zolvex.core import _siblings
from zolvex.core.interface.constants import DEFAULT_ELEM_KARGS, ELEM_INDEX, INDEX_ELEM, INDEX_KWD, KWD_INDEX
from zolvex.core.writers import WRITERS, line_text

__all__ = [
    "Element", "Marker", "Drift", "ExactDrift", "Dipole", "Quadrupole", "Sextupole", "Octupole", "Tuning",
    "Girder", "RFCavity", "Wiggler", "Line",
]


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


def _check_values(type_name, name, values):
    """Refuses parameter values of a whole element that the engine cannot compute with, and warns of
    those that do nothing. `values` maps keyword -> float (the element's values after the change)."""
    length = values.get("l", 0.0)
    if type_name == "Dipole" and length == 0.0 and values.get("angle", 0.0) != 0.0:
        # The curvature angle / l is infinite: the optics after it would be NaN.
        raise ValueError(f"Dipole {name!r}: the angle {values['angle']!r} needs a length; l = 0 bends "
                         "through an infinite curvature (give l > 0, or angle 0)")
    if type_name == "Quadrupole" and length == 0.0 and values.get("k1", 0.0) != 0.0:
        warnings.warn(f"Quadrupole {name!r}: k1 = {values['k1']!r} has no effect, for l = 0 (a quadrupole "
                      "of zero length acts as nothing; its strength is k1 times its length)", UserWarning,
                      stacklevel=3)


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
        if not name:
            raise ValueError(f"{type_name}: the name must not be empty")
        defaults = DEFAULT_ELEM_KARGS[type_name]
        for key in kargs:
            if key not in defaults:
                raise ValueError(
                    f"{type_name} {name!r}: unknown keyword {key!r}; it takes {', '.join(defaults)}")
        values = [(key, _parameter_value(type_name, key, kargs[key])) for key in kargs]
        values += [(key, _parameter_value(type_name, key, v)) for key, v in defaults.items() if key not in kargs]
        _check_values(type_name, name, dict(values))
        cpp = _siblings.make_element(ELEM_INDEX[type_name], name)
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
            raise KeyError(f"{self._type} {self.name!r} carries no parameter {key!r}")
        value = self.cpp_elem.param(index)
        return int(value) if key == "nslice" else value

    def __setitem__(self, key, value):
        if not isinstance(key, str):
            raise TypeError(f"element parameters are addressed by name, not {type(key).__name__}")
        if key not in DEFAULT_ELEM_KARGS[self._type]:
            raise ValueError(f"{self._type} {self.name!r} takes no parameter {key!r}; it takes "
                             f"{', '.join(DEFAULT_ELEM_KARGS[self._type])}")
        v = _parameter_value(self._type, key, value)
        _check_values(self._type, self.name, {**self.params, key: v})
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


class Marker(Element):
    """A point of the line (no length, no field): ``Marker("M1")``."""
    __slots__ = ()
    _type = "Marker"

    if TYPE_CHECKING:  # the keywords of DEFAULT_ELEM_KARGS, for type checkers
        def __init__(self, name: str, *, l: float = ...) -> None: ...


class Drift(Element):
    """Field-free straight section: ``Drift("D1", l=1.0)``."""
    __slots__ = ()
    _type = "Drift"

    if TYPE_CHECKING:  # the keywords of DEFAULT_ELEM_KARGS, for type checkers
        def __init__(self, name: str, *, l: float = ..., nslice: int = ...) -> None: ...


class ExactDrift(Element):
    """Drift that the engine treats as a multipole position (driving-term slices)."""
    __slots__ = ()
    _type = "ExactDrift"

    if TYPE_CHECKING:  # the keywords of DEFAULT_ELEM_KARGS, for type checkers
        def __init__(self, name: str, *, l: float = ..., nslice: int = ...) -> None: ...


class Dipole(Element):
    """Sector bending magnet: l (m), angle (rad), k1 (1/m^2), e1, e2 (edge angles in units of angle)."""
    __slots__ = ()
    _type = "Dipole"

    if TYPE_CHECKING:  # the keywords of DEFAULT_ELEM_KARGS, for type checkers
        def __init__(self, name: str, *, l: float = ..., angle: float = ..., k1: float = ..., e1: float = ...,
                     e2: float = ..., nslice: int = ...) -> None: ...


class Quadrupole(Element):
    """Quadrupole: l (m), k1 (1/m^2), nslice."""
    __slots__ = ()
    _type = "Quadrupole"

    if TYPE_CHECKING:  # the keywords of DEFAULT_ELEM_KARGS, for type checkers
        def __init__(self, name: str, *, l: float = ..., k1: float = ..., nslice: int = ...) -> None: ...


class Sextupole(Element):
    """Sextupole: l (m), k2 (1/m^3), nslice; l = 0 is a thin kick of integrated strength k2."""
    __slots__ = ()
    _type = "Sextupole"

    if TYPE_CHECKING:  # the keywords of DEFAULT_ELEM_KARGS, for type checkers
        def __init__(self, name: str, *, l: float = ..., k2: float = ..., nslice: int = ...) -> None: ...


class Octupole(Element):
    """Octupole: l (m), k3 (1/m^4), nslice."""
    __slots__ = ()
    _type = "Octupole"

    if TYPE_CHECKING:  # the keywords of DEFAULT_ELEM_KARGS, for type checkers
        def __init__(self, name: str, *, l: float = ..., k3: float = ..., nslice: int = ...) -> None: ...


class Tuning(Element):
    """Ideal element with given phase advances (dnux, dnuy in units of 2 pi) and optics at both ends."""
    __slots__ = ()
    _type = "Tuning"

    if TYPE_CHECKING:  # the keywords of DEFAULT_ELEM_KARGS, for type checkers
        def __init__(self, name: str, *, l: float = ..., dnux: float = ..., dnuy: float = ...,
                     betax1: float = ..., alphax1: float = ..., betay1: float = ..., alphay1: float = ...,
                     etax1: float = ..., etapx1: float = ..., betax2: float = ..., alphax2: float = ...,
                     betay2: float = ..., alphay2: float = ..., etax2: float = ..., etapx2: float = ...) -> None: ...


class Girder(Element):
    """Support girder (carried only: no lattice accepts it)."""
    __slots__ = ()
    _type = "Girder"

    if TYPE_CHECKING:  # the keywords of DEFAULT_ELEM_KARGS, for type checkers
        def __init__(self, name: str, *, l: float = ...) -> None: ...


class RFCavity(Element):
    """RF cavity: l, VOLT, HARM, PHI (carried only: no lattice accepts it)."""
    __slots__ = ()
    _type = "RFCavity"

    if TYPE_CHECKING:  # the keywords of DEFAULT_ELEM_KARGS, for type checkers
        def __init__(self, name: str, *, l: float = ..., VOLT: float = ..., HARM: float = ..., PHI: float = ...) -> None: ...


class Wiggler(Element):
    """Wiggler: l, nslice (carried only: no lattice accepts it)."""
    __slots__ = ()
    _type = "Wiggler"

    if TYPE_CHECKING:  # the keywords of DEFAULT_ELEM_KARGS, for type checkers
        def __init__(self, name: str, *, l: float = ..., nslice: int = ...) -> None: ...


class Line(_Placeable):
    """A named sequence of elements; nested lines are flattened.

    ``Line("RING", [QF, D1, -B1, CELL, -CELL])``: ``-element`` places the element reversed, ``-line``
    places the line's elements in reverse order, each with its reversed flag flipped.

    Attributes
    ----------
    name : str
        The line name.
    elems : list of Element
        The elements in line order.
    reverse_flags : list of bool
        One flag per element: placed reversed.
    elems_dict : dict
        Element name -> element object (a new dict built from ``elems`` at each access).
    """

    __slots__ = ("name", "elems", "reverse_flags", "__weakref__")
    name: str
    elems: "list[Element]"
    reverse_flags: "list[bool]"

    def __init__(self, name: str, elements: Iterable[_Placeable]) -> None:
        if not isinstance(name, str):
            raise TypeError(f"Line: the name must be a str, not {type(name).__name__}")
        if not name:
            raise ValueError("Line: the name must not be empty")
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
        self.name = name
        self.elems = elems
        self.reverse_flags = flags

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

    def _detached_copy(self):
        """The same placements of new element objects, each holding its own copy of the native element
        of the one it stands for: what a lattice fills with its current values to export them without
        changing the caller's element objects."""
        copies = {}
        for e in self.elems:
            if isinstance(e, Element) and id(e) not in copies:
                c = object.__new__(type(e))
                object.__setattr__(c, "cpp_elem", e.cpp_elem.copy())
                object.__setattr__(c, "positions", list(e.positions))
                copies[id(e)] = c
        line = type(self).__new__(type(self))
        line.name = self.name
        line.elems = [copies.get(id(e), e) for e in self.elems]
        line.reverse_flags = list(self.reverse_flags)
        return line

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
            Unknown `filetype`; for ``"zolvex"`` a line name that is no usable Python name; a parameter
            that is not finite; two different elements with one name in the line.
        """
        if not isinstance(filetype, str):
            raise TypeError(f"Line.export: filetype must be a str, not {type(filetype).__name__}")
        if filetype not in WRITERS:
            raise ValueError(f"Line.export: unknown filetype {filetype!r}; expected one of "
                             f"{', '.join(map(repr, WRITERS))}")
        text, replaced, renamed = line_text(filetype, self.name, _placements(self), complete=not append)
        with open(filename, "a+" if append else "w+") as f:
            f.write(text)
        if renamed:
            # A readable message: the first renames, then how many more (a line may hold thousands).
            listed = ", ".join(f"{old} to {new}" for old, new in renamed[:_RENAMES_SHOWN])
            if len(renamed) > _RENAMES_SHOWN:
                listed += f" and {len(renamed) - _RENAMES_SHOWN} more"
            warnings.warn(f"Line.export: the {filetype} file renames {listed} (names {filetype} cannot take as "
                          "they are)", UserWarning, stacklevel=2)
        if replaced:
            listed = ", ".join(f"{name!r} ({type_name}, written as {instead})"
                               for name, type_name, instead in replaced)
            warnings.warn(f"Line.export: {filetype} has no form for {listed}; the optics of the file differ "
                          "from those of the line", UserWarning, stacklevel=2)

    def __repr__(self):
        return f"Line({self.name!r}, {len(self.elems)} elements)"


def _line_of(name, placements):
    """A Line named `name` of the (native element, reversed) pairs `placements`: one element object of
    the element's own type per native element object (so a name placed several times is one object),
    each wrapping that native element. What a lattice writes its native line through."""
    objects = {}
    line = Line.__new__(Line)
    line.name = name
    line.elems, line.reverse_flags = [], []
    for cpp, reversed_ in placements:
        e = objects.get(id(cpp))
        if e is None:
            cls = globals()[INDEX_ELEM[cpp.kind]]
            e = object.__new__(cls)
            object.__setattr__(e, "cpp_elem", cpp)
            object.__setattr__(e, "positions", [])
            objects[id(cpp)] = e
        e.positions.append(len(line.elems))
        line.elems.append(e)
        line.reverse_flags.append(bool(reversed_))
    return line


#: Renames a warning names one by one.
_RENAMES_SHOWN = 20


def _placements(line):
    """The (element, reversed) pairs of `line`, checked: one object per name, one flag per element."""
    if len(line.reverse_flags) != len(line.elems):
        raise ValueError(f"Line {line.name!r}: {len(line.elems)} elements but {len(line.reverse_flags)} "
                         "reversed flags")
    seen = {}
    out = []
    for e, flag in zip(line.elems, line.reverse_flags):
        if not isinstance(e, Element):
            raise TypeError(f"Line {line.name!r}: {e!r} is not an element")
        other = seen.setdefault(e.name, e)
        if other is not e:
            raise ValueError(f"Line {line.name!r}: two different elements are named {e.name!r}")
        out.append((e, bool(flag)))
    return out
