"""zolvex: design and analysis of charged-particle accelerator lattices."""
from zolvex.core.elements import (Dipole, Drift, Element, ExactDrift, Girder, Line, Marker, Octupole, Quadrupole,
                                  RFCavity, Sextupole, Tuning, Wiggler)
from zolvex.core.utils import Status
from zolvex.core.corvane import Corvane
from zolvex.tools.translate import translate

__all__ = [
    "Element", "Marker", "Drift", "ExactDrift", "Dipole", "Quadrupole", "Sextupole", "Octupole", "Tuning",
    "Girder", "RFCavity", "Wiggler", "Line", "Status", "Corvane",
    "translate",
]
