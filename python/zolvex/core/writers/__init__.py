"""Writers of a line's element definitions, one module per target.

Every writer takes the line name and its placements ``[(element, reversed), ...]`` and returns the
whole text with the list of elements the target cannot represent ``[(element name, type name, what
was written instead)]`` and the names the file gives otherwise than the line does ``[(name, name in the
file)]`` (the line's own first when it is renamed); the text is built before the file is opened, so that
a refused line leaves the file untouched.
"""
from zolvex.core.writers import elegant, madx, opa, sad, script
from zolvex.core.writers.common import written_line_name as _written_line_name

#: filetype -> writer, in the order the lattice's export tries them.
WRITERS = {
    "zolvex": script.write,
    "opa": opa.write,
    "sad": sad.write,
    "madx": madx.write,
    "elegant": elegant.write,
}


#: Words of the codes whose files the lattice frames with statements that name the line.
_WORDS = {"sad": sad.WORDS, "madx": madx.WORDS, "elegant": elegant.WORDS, "opa": opa.WORDS}


def line_text(filetype, line_name, placements, complete):
    """(text, replaced elements, renamed names) of a line for `filetype`; `complete` adds what a file of
    the lattice text needs when nothing else frames it (its import line)."""
    text, replaced, renamed = WRITERS[filetype](line_name, placements)
    if complete and filetype == "zolvex":
        text = script.HEADER + text
    return text, replaced, renamed


def written_line_name(filetype, line):
    """The name under which the export of `line` for `filetype` defines it (its own name unless the
    code cannot take it as it is), for the statements that frame the file and name the line."""
    if filetype == "zolvex":
        return line.name
    return _written_line_name(line.name, [e.name for e in line.elems], _WORDS[filetype])
