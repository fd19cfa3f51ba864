"""zolvex: design and analysis of charged-particle accelerator lattices."""
import importlib.metadata as _metadata

from zolvex.core.elements import (Dipole, Drift, Element, ExactDrift, Girder, Line, Marker, Octupole, Quadrupole,
                                  RFCavity, Sextupole, Tuning, Wiggler)
from zolvex.core.utils import Status
from zolvex.core.corvane import Corvane
from zolvex.tools.translate import translate

try:
    #: The version of the installed distribution.
    __version__: str = _metadata.version("zolvex")
except _metadata.PackageNotFoundError:  # imported from a tree that was never installed
    __version__ = "0+unknown"

__all__ = [
    "Element", "Marker", "Drift", "ExactDrift", "Dipole", "Quadrupole", "Sextupole", "Octupole", "Tuning",
    "Girder", "RFCavity", "Wiggler", "Line", "Status", "Corvane",
    "translate",
]
