"""Writers of a line's element definitions, one module per target.

Every writer takes the line name and its placements ``[(element, reversed), ...]`` and returns the
file mode ("a+" appends after what the caller wrote, "w+" creates or empties the file) with the whole
text, so that a refused line leaves the file untouched.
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
