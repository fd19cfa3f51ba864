"""zolvex: design and analysis of charged-particle accelerator lattices (type stubs).

At run time ``__all__`` is made from the element table; stubtest compares it with the list here.
"""
from zolvex.core.corvane import Corvane as Corvane
from zolvex.core.elements import *
from zolvex.core.utils import Status as Status
from zolvex.tools.translate import translate as translate

__version__: str
__all__ = ["Element", "Marker", "Drift", "ExactDrift", "Dipole", "Quadrupole", "Sextupole", "Octupole", "Tuning",
           "Girder", "RFCavity", "Wiggler", "Line", "Status", "Corvane", "translate"]
