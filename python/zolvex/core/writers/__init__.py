"""Writers of the lattice files, one module per target.

Every target module has ``FILETYPE`` (its name), ``write(line_name, placements)`` and
``write_lattice(filename, lattice, data, stacklevel)``. ``write`` takes the line name and its
placements ``[(element record, reversed), ...]`` and returns the whole text of the element definitions
and the line with the list of elements the target cannot represent ``[(element name, type name, what
was written instead)]`` and the names the file gives otherwise than the line does ``[(name, name in the
file)]`` (the line's own first when it is renamed); ``Line.export`` writes that text. ``write_lattice``
writes the file of a lattice (``Corvane.export``): that text framed by what the target needs besides
(the script's imports, options and start optics; OPA's energy and start optics; SAD's beam and
commands; MAD-X's beam). The foreign targets dispatch on a table element type -> form (``FORMS``).
"""
import warnings

from zolvex.core.writers import elegant, madx, opa, sad, script
from zolvex.core.writers.common import write_line, written_line_name as _written_line_name

#: filetype -> its writer module, in the order the lattice's export names them.
TARGETS = {target.FILETYPE: target for target in (script, opa, sad, madx, elegant)}


def export_line(filename, filetype, line_name, placements, *, append, stacklevel):
    """``Line.export``: the definitions and the line for `filetype` into `filename`, emptied first
    (the lattice text then starts with its import line) or appended to; `stacklevel` counts from here
    to the caller the warnings point at."""
    header = script.HEADER if filetype == script.FILETYPE and not append else ""
    write_line(filename, filetype, TARGETS[filetype].write, line_name, placements, append=append,
                stacklevel=stacklevel + 1, header=header)


def written_line_name(filetype, line):
    """The name under which the export of `line` for `filetype` defines it (its own name unless the
    code cannot take it as it is), for the statements that frame the file and name the line."""
    if filetype == script.FILETYPE:
        return line.name
    return _written_line_name(line.name, [e.name for e in line.elems], TARGETS[filetype].WORDS)


def export_lattice(lattice, filename, filetype, data):
    """``Corvane.export``: the file of `lattice` for `filetype`, from `data` (a ``LatticeData``) of its
    current worker. A filetype that names no target must not read as success: nothing is written and
    the error names the five (the comparison is exact, so "MADX" is refused too)."""
    target = TARGETS.get(filetype) if isinstance(filetype, str) else None
    if target is None:
        names = ", ".join(f'"{name}"' for name in TARGETS)
        raise ValueError(f"Corvane.export: unknown filetype {filetype!r}; the filetypes are {names} (lower case)")
    if data.differing:
        # With expand set every occurrence has its own copy, which a variable may have moved alone; one
        # definition per name cannot hold them all.
        warnings.warn(f"Corvane.export: the occurrences of {', '.join(map(repr, data.differing))} hold different "
                      "values (expand is set); the file holds the values of the first occurrence of each",
                      UserWarning, stacklevel=2)
    target.write_lattice(filename, lattice, data, stacklevel=3)


def constructor_text(filetype, name, class_name, line):
    """``Corvane.str``: the constructor line of the script for "zolvex", None for any other filetype."""
    if filetype == script.FILETYPE:
        return script.constructor_line(name, class_name, line.name)
    return None
