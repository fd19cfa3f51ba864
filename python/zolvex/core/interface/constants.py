"""Name/index dictionaries of the four field tables, built from the native tables so they cannot disagree.

``KWD_INDEX`` maps an element keyword to its index, ``INDEX_KWD`` the index back to the name; likewise
``TWS`` (optics columns), ``LOC`` (per-location fields) and ``GLB`` (whole-line results).

Also: ``ALL_INDEX`` (every field name -> (table, index)), ``ELEM_INDEX`` / ``INDEX_ELEM`` (element type
name <-> native kind code), ``POSITION_DEPEND_NAMES`` (the names a quantity of a position may have) and
``DEFAULT_ELEM_KARGS`` (the keywords of each element type with their defaults, from the element table
``zolvex.core.element_types.ELEMENT_TYPES``).
"""
from zolvex.core import _siblings
from zolvex.core.element_types import ELEMENT_TYPES

KWD_INDEX = {name: i for i, name in enumerate(_siblings.KWD_NAMES)}
INDEX_KWD = dict(enumerate(_siblings.KWD_NAMES))
TWS_INDEX = {name: i for i, name in enumerate(_siblings.TWS_NAMES)}
INDEX_TWS = dict(enumerate(_siblings.TWS_NAMES))
LOC_INDEX = {name: i for i, name in enumerate(_siblings.LOC_NAMES)}
INDEX_LOC = dict(enumerate(_siblings.LOC_NAMES))
GLB_INDEX = {name: i for i, name in enumerate(_siblings.GLB_NAMES)}
INDEX_GLB = dict(enumerate(_siblings.GLB_NAMES))

#: Every field name of the four tables -> (table, index), e.g. ``ALL_INDEX["betax"] == ("TWS", 1)``.
#: The 230 names are distinct across the tables.
ALL_INDEX = {
    name: (table, index)
    for table, mapping in (("KWD", KWD_INDEX), ("TWS", TWS_INDEX), ("LOC", LOC_INDEX), ("GLB", GLB_INDEX))
    for name, index in mapping.items()
}

#: Element type name -> native kind code ("Marker" 0, "Drift" 1, "Dipole" 2, "Quadrupole" 4, "Sextupole" 6,
#: "Octupole" 8, "Tuning" 14, "ExactDrift" 16; the carried kinds "Girder" 30, "RFCavity" 31,
#: "Wiggler" 32, which no lattice accepts).
ELEM_INDEX = dict(_siblings.ELEMENT_KINDS)
#: Native kind code -> element type name.
INDEX_ELEM = {code: name for name, code in ELEM_INDEX.items()}

#: Names that a quantity of a position may have: element parameters, optics columns, location fields.
POSITION_DEPEND_NAMES = frozenset(KWD_INDEX) | frozenset(TWS_INDEX) | frozenset(LOC_INDEX)

#: Element type name -> its keywords with their default values, in display order. A type accepts
#: exactly these keywords; every type carries the length "l".
DEFAULT_ELEM_KARGS = {name: dict(row.keywords) for name, row in ELEMENT_TYPES.items()}
