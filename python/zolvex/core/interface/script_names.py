"""Names that a lattice text may not define.

``translate`` publishes every name a lattice text defines as an attribute of
``zolvex.tools.translate`` and a script then star-imports that module after ``from zolvex import *``;
a name of that module, of ``zolvex`` or of Python's builtins would be hidden or would hide one. The
writer of the lattice text keeps to the same rule, so that what it writes reads back. Names beginning
with "_" are refused as well (they are never star-imported).
"""
import builtins
import sys

from zolvex.core.element_types import ELEMENT_TYPES

#: The public names of ``zolvex.tools.translate`` itself (its imports, functions and constructors).
TRANSLATE_MODULE_NAMES = frozenset({"ast", "sys", "translate", "reserved_names", "MAX_PLACEMENTS", "Line",
                                    *ELEMENT_TYPES})


def reserved_names():
    """The names a lattice text may not define: the names of ``zolvex.tools.translate``, Python's
    builtins and the public names of ``zolvex``; names beginning with "_" are refused as well."""
    names = set(TRANSLATE_MODULE_NAMES) | set(dir(builtins))
    package = sys.modules.get("zolvex")
    names |= set(getattr(package, "__all__", ()))
    return frozenset(names)
