"""Writers of a line's element definitions, one module per target.

Every writer takes the line name and its placements ``[(element, reversed), ...]`` and returns the
whole text with the list of elements the target cannot represent ``[(element name, type name, what
was written instead)]``; the text is built before the file is opened, so that a refused line leaves
the file untouched.
"""
from zolvex.core.writers import elegant, madx, opa, sad, script

#: filetype -> writer, in the order the lattice's export tries them.
WRITERS = {
    "zolvex": script.write,
    "opa": opa.write,
    "sad": sad.write,
    "madx": madx.write,
    "elegant": elegant.write,
}


def line_text(filetype, line_name, placements, complete):
    """(text, replaced elements) of a line for `filetype`; `complete` adds what a file of the lattice
    text needs when nothing else frames it (its import line)."""
    text, replaced = WRITERS[filetype](line_name, placements)
    if complete and filetype == "zolvex":
        text = script.HEADER + text
    return text, replaced
