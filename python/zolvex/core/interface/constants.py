"""Name/index dictionaries of the four field tables, built from the native tables so they cannot disagree.

``KWD_INDEX`` maps an element keyword to its index, ``INDEX_KWD`` the index back to the name; likewise
``TWS`` (optics columns), ``LOC`` (per-location fields) and ``GLB`` (whole-line results).

Also: ``ALL_INDEX`` (every field name -> (table, index)), ``ELEM_INDEX`` / ``INDEX_ELEM`` (element type
name <-> native kind code), ``POSITION_DEPEND_NAMES`` (the names a quantity of a position may have) and
``DEFAULT_ELEM_KARGS`` (the keywords of each element type with their defaults).
"""
from zolvex.core import _siblings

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
DEFAULT_ELEM_KARGS = {
    "Marker": {"l": 0.0},
    "Drift": {"l": 0.0, "nslice": 1},
    "ExactDrift": {"l": 0.0, "nslice": 1},
    "Dipole": {"l": 0.0, "angle": 0.0, "k1": 0.0, "e1": 0.0, "e2": 0.0, "nslice": 1},
    "Quadrupole": {"l": 0.0, "k1": 0.0, "nslice": 1},
    "Sextupole": {"l": 0.0, "k2": 0.0, "nslice": 1},
    "Octupole": {"l": 0.0, "k3": 0.0, "nslice": 1},
    "Tuning": {
        "l": 0.0, "dnux": 0.0, "dnuy": 0.0,
        "betax1": 1.0, "alphax1": 0.0, "betay1": 1.0, "alphay1": 0.0, "etax1": 0.0, "etapx1": 0.0,
        "betax2": 1.0, "alphax2": 0.0, "betay2": 1.0, "alphay2": 0.0, "etax2": 0.0, "etapx2": 0.0,
    },
    "Girder": {"l": 0.0},
    "RFCavity": {"l": 0.0, "VOLT": 0.0, "HARM": 0.0, "PHI": 0.0},
    "Wiggler": {"l": 0.0, "nslice": 1},
}
