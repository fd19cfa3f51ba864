"""The element types of the Python layer, one row each.

Everything the package says about an element type comes from its row here: the class that
``zolvex.core.elements`` makes for it, its keywords with their defaults (``DEFAULT_ELEM_KARGS``),
the constructors a lattice text may call and the names ``zolvex`` exports. The kind code is the native
one (``zolvex.core._siblings.ELEMENT_KINDS``, looked up by the type name), so the two layers cannot
disagree about it; a native kind without a row, or a row without a native kind, stops the import.

A keyword whose default is an int takes a whole number ("nslice"); every other keyword takes a
float. Every type carries the length "l", its first keyword.
"""
import types
import warnings
from typing import Callable, Dict, Mapping, NamedTuple, Optional, Union

from zolvex.core import _siblings

#: What a row's value check is called with: the element name and its values after the change
#: (keyword -> float). It raises ValueError for values the engine cannot compute with and warns of
#: values that do nothing.
ValueCheck = Callable[[str, Dict[str, float]], None]


class ElementType(NamedTuple):
    """One element type: its name, native kind code, keywords and what its values must satisfy."""

    #: The class name in Python and the type name of the native kind.
    name: str
    #: The native kind code.
    kind: int
    #: Keyword -> default, in display order (read only).
    keywords: Mapping[str, Union[float, int]]
    #: True for a type that is carried (and exported) only: the engine has no class for it, so a
    #: lattice refuses a line that holds one.
    carried_only: bool
    #: The class help, a sentence without its final period.
    doc: str
    #: Refuses or warns of whole-element values (None: every finite value is taken).
    check: Optional[ValueCheck]


def _dipole_needs_length(name, values):
    if values.get("l", 0.0) == 0.0 and values.get("angle", 0.0) != 0.0:
        # The curvature angle / l is infinite: the optics after it would be NaN.
        raise ValueError(f"Dipole {name!r}: the angle {values['angle']!r} needs a length; l = 0 bends "
                         "through an infinite curvature (give l > 0, or angle 0)")


def _quadrupole_without_length(name, values):
    if values.get("l", 0.0) == 0.0 and values.get("k1", 0.0) != 0.0:
        # stacklevel 3: the caller of the constructor or of the item assignment that runs this check.
        warnings.warn(f"Quadrupole {name!r}: k1 = {values['k1']!r} has no effect, for l = 0 (a quadrupole "
                      "of zero length acts as nothing; its strength is k1 times its length)", UserWarning,
                      stacklevel=3)


def _row(name, doc, keywords, *, carried_only=False, check=None):
    kind = _siblings.ELEMENT_KINDS.get(name)
    if kind is None:
        raise ImportError(f"zolvex.core.element_types: the native core has no element kind named {name!r}")
    return ElementType(name, kind, types.MappingProxyType(dict(keywords)), carried_only, doc, check)


_TUNING_KEYWORDS = {
    "l": 0.0, "dnux": 0.0, "dnuy": 0.0,
    "betax1": 1.0, "alphax1": 0.0, "betay1": 1.0, "alphay1": 0.0, "etax1": 0.0, "etapx1": 0.0,
    "betax2": 1.0, "alphax2": 0.0, "betay2": 1.0, "alphay2": 0.0, "etax2": 0.0, "etapx2": 0.0,
}

#: Type name -> its row, in the order the package lists the types.
ELEMENT_TYPES: Dict[str, ElementType] = {row.name: row for row in (
    _row("Marker", 'A point of the line (no length, no field): ``Marker("M1")``', {"l": 0.0}),
    _row("Drift", 'Field-free straight section: ``Drift("D1", l=1.0)``', {"l": 0.0, "nslice": 1}),
    _row("ExactDrift", "Drift that the engine treats as a multipole position (driving-term slices)",
         {"l": 0.0, "nslice": 1}),
    _row("Dipole", "Sector bending magnet: l (m), angle (rad), k1 (1/m^2), e1, e2 (edge angles in units of angle)",
         {"l": 0.0, "angle": 0.0, "k1": 0.0, "e1": 0.0, "e2": 0.0, "nslice": 1}, check=_dipole_needs_length),
    _row("Quadrupole", "Quadrupole: l (m), k1 (1/m^2), nslice", {"l": 0.0, "k1": 0.0, "nslice": 1},
         check=_quadrupole_without_length),
    _row("Sextupole", "Sextupole: l (m), k2 (1/m^3), nslice; l = 0 is a thin kick of integrated strength k2",
         {"l": 0.0, "k2": 0.0, "nslice": 1}),
    _row("Octupole", "Octupole: l (m), k3 (1/m^4), nslice", {"l": 0.0, "k3": 0.0, "nslice": 1}),
    _row("Tuning", "Ideal element with given phase advances (dnux, dnuy in units of 2 pi) and optics at both ends",
         _TUNING_KEYWORDS),
    _row("Girder", "Support girder", {"l": 0.0}, carried_only=True),
    _row("RFCavity", "RF cavity: l, VOLT, HARM, PHI", {"l": 0.0, "VOLT": 0.0, "HARM": 0.0, "PHI": 0.0},
         carried_only=True),
    _row("Wiggler", "Wiggler: l, nslice", {"l": 0.0, "nslice": 1}, carried_only=True),
)}

if set(_siblings.ELEMENT_KINDS) - set(ELEMENT_TYPES):
    raise ImportError("zolvex.core.element_types: the native element kinds "
                      f"{sorted(set(_siblings.ELEMENT_KINDS) - set(ELEMENT_TYPES))} have no row")
