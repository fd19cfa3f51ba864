"""Name/index dictionaries of the four field tables, built from the native tables so they cannot disagree.

``KWD_INDEX`` maps an element keyword to its index, ``INDEX_KWD`` the index back to the name; likewise
``TWS`` (optics columns), ``LOC`` (per-location fields) and ``GLB`` (whole-line results).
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
