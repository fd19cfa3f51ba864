"""zolvex: design and analysis of charged-particle accelerator lattices."""
import importlib.metadata as _metadata

from zolvex.core import elements as _elements
from zolvex.core.elements import *  # noqa: F403  (Element, every element type, Line)
from zolvex.core.utils import Status
from zolvex.core.corvane import Corvane
from zolvex.tools.translate import translate

try:
    #: The version of the installed distribution.
    __version__: str = _metadata.version("zolvex")
except _metadata.PackageNotFoundError:  # imported from a tree that was never installed
    __version__ = "0+unknown"

__all__ = [*_elements.__all__, "Status", "Corvane", "translate"]
