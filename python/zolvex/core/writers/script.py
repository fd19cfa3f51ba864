"""The package's own lattice text: one constructor call per element and the Line assignment, read back
by ``zolvex.tools.translate.translate`` without executing anything; and the script of a lattice, which
holds that text with the options, the start optics and the constructor line that rebuild the lattice."""
import keyword
import math
import re

from zolvex.core.interface.script_names import reserved_names
from zolvex.core.writers.common import distinct, element_values, num, wrap, write_line


#: The filetype of the target.
FILETYPE = "zolvex"


#: Names the exported script itself uses besides the imported ones: the lattice text, the status
#: object and the start optics.
_SCRIPT_NAMES = frozenset({"lat", "stat", "tws0"})


def _py_string(text):
    """A double-quoted Python literal of `text` holding no double quote, backslash or control character
    except as escapes, so that it stays intact inside the raw triple-quoted string of a script."""
    out = []
    for ch in text:
        o = ord(ch)
        if 32 <= o < 127 and ch not in "\"\\":
            out.append(ch)
        elif o < 0x100:
            out.append(f"\\x{o:02x}")
        elif o < 0x10000:
            out.append(f"\\u{o:04x}")
        else:
            out.append(f"\\U{o:08x}")
    return '"' + "".join(out) + '"'


def _usable(n, taken):
    """`n` can be a variable of the lattice text: a plain ASCII identifier, no keyword, no leading
    underscore, none of the names `taken`."""
    return (isinstance(n, str) and n.isascii() and n.isidentifier() and not keyword.iskeyword(n)
            and not n.startswith("_") and n not in taken)


def _py_names(line_name, elements):
    """Element name -> Python variable of the lattice text: the name itself when it is a plain ASCII
    identifier that `translate` accepts, else a cleaned-up unique identifier."""
    taken_by_rule = reserved_names() | _SCRIPT_NAMES

    def usable(n):
        return _usable(n, taken_by_rule)

    if not usable(line_name):
        raise ValueError(f"Line.export: the line name {line_name!r} is not usable as a Python name in the "
                         "lattice text (a plain identifier, not a Python keyword, not a name of zolvex, "
                         "not lat, stat or tws0, no leading underscore)")
    used = {line_name}
    names = {}
    pending = []
    for e in elements:
        if usable(e.name) and e.name not in used:
            names[e.name] = e.name
            used.add(e.name)
        else:
            pending.append(e.name)
    for n in pending:
        base = re.sub(r"[^0-9A-Za-z_]", "_", n).lstrip("_")
        if not base or base[0].isdigit() or not usable(base):
            base = "E_" + base
        cand, k = base, 2
        while cand in used or not usable(cand):
            cand, k = f"{base}_{k}", k + 1
        names[n] = cand
        used.add(cand)
    return names


#: The first line of a lattice text written on its own: it makes the text a Python script too.
HEADER = "from zolvex import *\n"


def write(line_name, placements):
    """(text, replaced elements, renamed elements) of the lattice text: every element type has its
    constructor here and every element keeps its name (the Python variable may differ)."""
    elements = distinct(placements)
    var = _py_names(line_name, elements)
    out = []
    for e in elements:
        type_name, values = element_values(e)
        args = "".join(f", {k}={int(v)}" if k == "nslice" else f", {k}={num(v)}" for k, v in values)
        out.append(f"{var[e.name]} = {type_name}({_py_string(e.name)}{args})\n")
    items = [("-" if rev else "") + var[e.name] for e, rev in placements]
    head = f"{line_name} = Line({_py_string(line_name)}, ["
    out.append(wrap(head, items, ", ", 100, " " * len(head)) + "])\n")
    return "".join(out), [], []


def constructor_line(name, class_name, line_name):
    """The last line of a lattice's script: ``ring=Corvane("ring",stat,RING,**tws0)`` and a line feed.

    The lattice name goes in as an escaped string literal, so that no name can end the string and run
    code; it is the variable too when it is a plain identifier, any other name (or None) is bound to
    the variable ``lattice``. The line name and the class name are written as Python names, so they
    must be usable as such (ValueError otherwise).
    """
    if not _usable(line_name, reserved_names() | _SCRIPT_NAMES):
        raise ValueError(f"Corvane.str: the line name {line_name!r} is not usable as a Python name in the script")
    if not (isinstance(class_name, str) and class_name.isascii() and class_name.isidentifier()
            and not keyword.iskeyword(class_name)):
        raise ValueError(f"Corvane.str: the class name {class_name!r} is not usable as a Python name in the script")
    plain = isinstance(name, str) and name.isascii() and name.isidentifier() and not keyword.iskeyword(name)
    literal = "None" if name is None else _py_string(name)
    return f"{name if plain else 'lattice'}={class_name}({literal},stat,{line_name},**tws0)\n"


def _start_value(v):
    """The text of a start value in the script: its repr, or a float call for a value that is not
    finite (the script has no names `inf` and `nan`)."""
    if math.isnan(v):
        return 'float("nan")'
    if math.isinf(v):
        return 'float("inf")' if v > 0 else 'float("-inf")'
    return repr(float(v))


def write_lattice(filename, lattice, data, stacklevel):
    """The script of a lattice: the lattice text as a raw string ``lat`` read by ``translate``, the
    package imports, the options block ``stat``, the start optics ``tws0`` and the constructor line.

    Each part is written as soon as it is made, so that the file keeps what was written before a
    failure; the constructor line is the lattice's own ``str``, so that a subclass's line is used.
    Every start value that is not +0.0 (the value of one no keyword gave) is written, however small,
    -0.0 too, each as its repr, the shortest text that reads back as the same double, so that the
    script starts the line from the very optics and survey the lattice holds.
    """
    with open(filename, "w+") as f:
        f.write('lat=r"""\nfrom zolvex import*\n')
    write_line(filename, FILETYPE, write, lattice.pyline.name, data.line(), append=True, stacklevel=stacklevel + 1)
    with open(filename, "a+") as f:
        for text in ('"""\n', "from zolvex import*\n", "translate(lat)\n", "from zolvex.tools.translate import*\n"):
            f.write(text)
    data.status_record().export(filename, FILETYPE)
    tws0 = ", ".join(f"'{key}': {_start_value(v)}" for key, v in data.start_values())
    with open(filename, "a+") as f:
        f.write("\ntws0={" + tws0 + "}\n")
        f.write(lattice.str(FILETYPE))
