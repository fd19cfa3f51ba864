"""Pieces shared by the writers: the element records they write, number text, line wrapping, element
values, reflected copies, the names an element gets in a code other than zolvex, and the file of a
line's definitions."""
import math
import re
import warnings
from typing import Callable, NamedTuple, Optional, Tuple

from zolvex.core.element_types import ELEMENT_TYPES
from zolvex.core.interface.constants import INDEX_ELEM, INDEX_KWD, LOC_INDEX, TWS_INDEX
from zolvex.core.utils import Status


C_LIGHT = 299792458.0  # m/s


class ElementRecord(NamedTuple):
    """One element as a writer sees it: its name, type name and values ((keyword, value), ...) in
    display order. A line's placements are (record, reversed) pairs, one record per element."""

    name: str
    type_name: str
    values: Tuple[Tuple[str, float], ...]

    def value(self, key):
        """The value of `key`, 0.0 when the element does not carry it."""
        for k, v in self.values:
            if k == key:
                return v
        return 0.0


class Form(NamedTuple):
    """How one target writes one element type: `write` gives the text from the parameters (keyword ->
    value); `instead`, for a type the target has no form for, says what the text puts in its place."""

    write: Callable
    instead: Optional[Callable[[dict], str]] = None


def check_forms(target, forms):
    """`forms` (element type -> Form) covers every element type of the package, and only those."""
    missing, unknown = set(ELEMENT_TYPES) - set(forms), set(forms) - set(ELEMENT_TYPES)
    if missing:
        raise ImportError(f"the {target} writer has no form for {sorted(missing)}")
    if unknown:
        raise ImportError(f"the {target} writer has forms for {sorted(unknown)}, which are no element types")
    return forms


def distinct(placements):
    """The distinct elements of the placements, in order of first appearance."""
    seen = {}
    for e, _ in placements:
        seen.setdefault(e.name, e)
    return list(seen.values())


def element_values(e):
    """(type name, [(key, value), ...] in display order); ValueError for a value that is not finite."""
    for key, v in e.values:
        if not math.isfinite(v):
            raise ValueError(f"{e.type_name} {e.name!r}: parameter {key} is {v!r}; only finite values can be "
                             "exported")
    return e.type_name, list(e.values)


def _reflected_dipole(p):
    # The exit face is met first.
    q = dict(p)
    q["e1"], q["e2"] = p.get("e2", 0.0), p.get("e1", 0.0)
    return q


def _reflected_tuning(p):
    # The end optics exchange; every alpha and eta' changes sign, the phase advances stay.
    q = dict(p)
    for a, b, sign in (("betax1", "betax2", 1.0), ("alphax1", "alphax2", -1.0), ("betay1", "betay2", 1.0),
                       ("alphay1", "alphay2", -1.0), ("etax1", "etax2", 1.0), ("etapx1", "etapx2", -1.0)):
        va, vb = p.get(a, 0.0), p.get(b, 0.0)
        q[a], q[b] = sign * vb, sign * va
    return q


#: Element types that differ from themselves when the line is traversed backwards -> their parameters
#: as then met; every other type is symmetric.
_REFLECTIONS = {"Dipole": _reflected_dipole, "Tuning": _reflected_tuning}


def reflected(type_name, p):
    """Parameters of the element as met when the line is traversed backwards."""
    reflect = _REFLECTIONS.get(type_name)
    return reflect(p) if reflect is not None else dict(p)


def num(v):
    """Shortest text that reads back as the same double (-0.0 keeps its sign)."""
    return repr(float(v))


def wrap(head, items, sep, width, indent, cont=""):
    """`head` and `items` joined with `sep`, broken into lines of about `width` characters (`cont`
    ends a broken line, `indent` starts the next)."""
    lines, cur = [], head
    for i, item in enumerate(items):
        piece = item + (sep if i + 1 < len(items) else "")
        if cur.strip() and cur != head and len(cur) + len(piece) > width:
            lines.append(cur.rstrip() + cont)
            cur = indent
        cur += piece
    lines.append(cur)
    return "\n".join(lines)


_NAME_LIMIT = 40  # well below MAD-X's 48 characters


def _is_word(name, words):
    """`name` is a word of a code (compared in lower case; an entry ending in "*" is a prefix)."""
    low = name.lower()
    return low in words or any(w.endswith("*") and low.startswith(w[:-1]) for w in words)


def shown(name, limit=32):
    """`name` as a message shows it: its repr, cut after `limit` characters (a name may be any text)."""
    return repr(name) if len(name) <= limit else repr(name[:limit]) + "..."


_VALID = re.compile(r"[A-Za-z][A-Za-z0-9_.]*\Z")


def _usable(name, words):
    """`name` can stand in a file of the code as it is."""
    return bool(_VALID.match(name)) and len(name) <= _NAME_LIMIT and not _is_word(name, words)


def _cleaned(name, words):
    """A name of the code made from `name`: other characters become '_', a letter goes in front of a
    name that starts with none, a word of the code gets a suffix "_"; room is left for a counter."""
    base = re.sub(r"[^A-Za-z0-9_.]", "_", name)[:_NAME_LIMIT - 4]
    if not base[:1].isalpha():
        base = ("E" + base)[:_NAME_LIMIT - 4]
    if _is_word(base, words):
        base += "_"
    return base


def _unique(base, used, counters):
    """`base`, or `base` with the first counter _2, _3, ... that no name in `used` (lower case) has;
    `counters` keeps the last counter of each base, so that many names of one base cost no search."""
    cand, k = base, counters.get(base.lower(), 2)
    while cand.lower() in used:
        cand, k = f"{base}_{k}", k + 1
    counters[base.lower()] = k
    used.add(cand.lower())
    return cand


def _assign(line_name, names, words):
    """(name of the line, {key: name}, (the names taken in lower case, the counters of `_unique`)) in
    the target code: letters, digits, '_' and '.', starting with a letter, not a word of the code,
    unique without regard to case.

    `names` are (key, wanted name) pairs in line order. The line and every wanted name that the code can
    use as it is keep it (the line first, then the first of names that differ only by case); the others
    get a cleaned-up name with a counter where needed, after all of those, so that a hostile name never
    takes the name of an element that has it."""
    used = set()
    line_out, out, pending = None, {}, []
    for key, n in [(None, line_name)] + list(names):
        if _usable(n, words) and n.lower() not in used:
            used.add(n.lower())
            if key is None:
                line_out = n
            else:
                out[key] = n
        else:
            pending.append((key, n))
    counters = {}
    for key, n in pending:
        cand = _unique(_cleaned(n, words), used, counters)
        if key is None:
            line_out = cand
        else:
            out[key] = cand
    return line_out, out, (used, counters)


def written_line_name(line_name, element_names, words):
    """The name that a file of the code gives the line of `element_names` (what its USE names)."""
    return _assign(line_name, [(n, n) for n in dict.fromkeys(element_names)], words)[0]


def foreign_plan(line_name, placements, words):
    """What a writer for another code writes: (definitions [(name, type, params, note, element name)],
    line items [name], the name of the line, [(the line or element as a message names it, its name in
    the file)] for the line and the elements whose name the code cannot take as it is).

    A reversed placement of an element whose reflection differs from itself uses a reflected copy
    defined once, right after the element, and named after it with "_R"."""
    elements = distinct(placements)
    params = {}
    for e in elements:
        type_name, values = element_values(e)
        params[e.name] = (type_name, dict(values))
    placed_reversed = {e.name for e, rev in placements if rev}
    need_copy = set()
    for e in elements:
        type_name, p = params[e.name]
        if e.name in placed_reversed and reflected(type_name, p) != p:
            need_copy.add(e.name)
    line_out, names, (used, counters) = _assign(line_name, [(e.name, e.name) for e in elements], words)
    renamed = [("the line " + shown(line_name), line_out)] if line_out != line_name else []
    renamed += [(shown(e.name), names[e.name]) for e in elements if names[e.name] != e.name]
    defs = []
    for e in elements:
        type_name, p = params[e.name]
        defs.append((names[e.name], type_name, p, "", e.name))
        if e.name in need_copy:
            copy = _unique(_cleaned(names[e.name] + "_R", words), used, counters)
            names[(e.name, True)] = copy
            # Comments name elements by their written names only (an element name may hold anything).
            defs.append((copy, type_name, reflected(type_name, p), f"{names[e.name]} placed reversed (reflected "
                         "copy)", e.name))
    items = [names[(e.name, True)] if rev and e.name in need_copy else names[e.name] for e, rev in placements]
    return defs, items, line_out, renamed


def replaced_elements(defs, forms):
    """[(element name, type name, what the file holds instead)] of the definitions whose type the code
    cannot represent (the `instead` of its form in `forms`). Reflected copies are not listed again."""
    out, seen = [], set()
    for _, type_name, p, _, original in defs:
        instead = forms[type_name].instead
        if instead is not None and original not in seen:
            seen.add(original)
            out.append((original, type_name, instead(p)))
    return out


def drift_or_marker(p):
    """What a writer that drops an element writes in its place: a drift of its length, or a marker."""
    return "a drift" if p.get("l", 0.0) else "a marker"


def bend_attributes(p):
    """The attributes of a sector bend as MAD-X and elegant both spell them: "L=..., ANGLE=...", K1
    when the bend has a gradient, and the edge angles E1, E2 in radians (ours are in units of the
    bending angle) when they are not zero."""
    angle = p.get("angle", 0.0)
    text = f"L={num(p.get('l', 0.0))}, ANGLE={num(angle)}"
    if p.get("k1", 0.0):
        text += f", K1={num(p['k1'])}"
    for ours, theirs in (("e1", "E1"), ("e2", "E2")):
        if p.get(ours, 0.0):
            text += f", {theirs}={num(p[ours] * angle)}"
    return text


def circumference(placements):
    """The length of the line: the sum of "l" over its placements."""
    return sum(e.value("l") for e, _ in placements)


#: Renames a warning names one by one.
_RENAMES_SHOWN = 20


def write_line(filename, filetype, write, line_name, placements, *, append, stacklevel, header=""):
    """Writes the element definitions and the line that `write` gives for `filetype` into `filename`
    (emptied first, or appended to), after `header`; then warns of the names the file gives otherwise
    than the line does and of the elements it cannot represent. `stacklevel` counts from here to the
    caller the warnings point at. The text is built before the file is opened, so that a refused line
    leaves the file as it was."""
    text, replaced, renamed = write(line_name, placements)
    with open(filename, "a+" if append else "w+") as f:
        f.write(header + text)
    if renamed:
        # A readable message: the first renames, then how many more (a line may hold thousands).
        listed = ", ".join(f"{old} to {new}" for old, new in renamed[:_RENAMES_SHOWN])
        if len(renamed) > _RENAMES_SHOWN:
            listed += f" and {len(renamed) - _RENAMES_SHOWN} more"
        warnings.warn(f"Line.export: the {filetype} file renames {listed} (names {filetype} cannot take as "
                      "they are)", UserWarning, stacklevel=stacklevel)
    if replaced:
        listed = ", ".join(f"{name!r} ({type_name}, written as {instead})" for name, type_name, instead in replaced)
        warnings.warn(f"Line.export: {filetype} has no form for {listed}; the optics of the file differ "
                      "from those of the line", UserWarning, stacklevel=stacklevel)


# ------------------------------------------------------------------------------ the lattice's export

#: The start-optics columns of the OPA file, in writing order; the script writes them first too.
START_OPTICS_COLUMNS = ("betax", "betay", "alphax", "alphay", "etax", "etapx")
#: OPA start values of at most this magnitude are not written (nor NaN): a transfer line that starts
#: from betax and betay only writes just those two.
START_OPTICS_THRESHOLD = 1e-10
#: Start columns the calculation derives from the others (gamma = (1 + alpha^2) / beta of a transfer
#: line, the whole periodic solution of a ring): not start values of their own.
DERIVED_START_COLUMNS = ("gammax", "gammay")
#: The start survey values that a lattice takes as keywords, besides the optics columns (the
#: constructor's list, in its order).
START_SURVEY_FIELDS = ("Gx", "Gy", "Gz", "thetax", "thetay", "thetaz")


def _differs_from_default(v):
    """True unless `v` is +0.0 bit for bit, the value of every start column and survey field that no
    keyword set (-0.0 and NaN differ)."""
    return v != 0.0 or math.isnan(v) or math.copysign(1.0, v) < 0.0


class LatticeData(NamedTuple):
    """What the export of a lattice reads from its current worker, as the native side hands it over.

    Everything is the worker's: its placements and element values (after a correction, a parse or an
    assignment they differ from the caller's element objects until save(), and the caller's Line may
    have changed since the lattice was built) and its status record, so that the files hold the
    lattice as it computes now and the caller's objects stay as they are.
    """

    #: (element name, reversed) position by position, the start marker first.
    placements: list
    #: Element name -> (kind code, ((KWD index, value), ...) in display order), for every name but the
    #: start marker's.
    elements: dict
    #: Names whose occurrences hold different values (each has its own copy when expand is set).
    differing: list
    #: The 256 bytes of the worker's status record.
    status: bytes
    #: The rest energy of the particle (eV), the result "mass0".
    mass0: float
    #: The optics row (TWS order) at the exit of the start marker.
    start: tuple
    #: The location fields (LOC order) of the start marker: its survey values among them.
    start_location: tuple

    def line(self):
        """The (element record, reversed) pairs of the worker's line. The start marker carries no
        parameters in the lattice; it is written as the Marker a Line starts with (its length 0 changes
        nothing)."""
        start_name = self.placements[0][0]
        marker = tuple((key, float(v)) for key, v in ELEMENT_TYPES["Marker"].keywords.items())
        records = {start_name: ElementRecord(start_name, "Marker", marker)}
        for name, (kind, values) in self.elements.items():
            records[name] = ElementRecord(name, INDEX_ELEM[kind], tuple((INDEX_KWD[k], v) for k, v in values))
        return [(records[name], bool(rev)) for name, rev in self.placements]

    def status_record(self):
        """The worker's options as a new Status (the derived fields are written by no export)."""
        return Status.from_bytes(self.status)

    def start_optics(self):
        """(column, value) of every start-optics column above the threshold, in column order."""
        out = []
        for column in START_OPTICS_COLUMNS:
            v = self.start[TWS_INDEX[column]]
            if abs(v) > START_OPTICS_THRESHOLD:
                out.append((column, v))
        return out

    def start_values(self):
        """(keyword, value) of every start value that differs from its default, +0.0, bit for bit:
        the columns of START_OPTICS_COLUMNS first, then the other optics columns in TWS order (the
        derived ones left out), then the survey fields. These are the keywords that build a lattice
        with the very start this one has, however small a value is."""
        rest = [c for c in TWS_INDEX if c not in START_OPTICS_COLUMNS and c not in DERIVED_START_COLUMNS]
        out = [(c, self.start[TWS_INDEX[c]]) for c in (*START_OPTICS_COLUMNS, *rest)]
        out += [(f, self.start_location[LOC_INDEX[f]]) for f in START_SURVEY_FIELDS]
        return [(key, v) for key, v in out if _differs_from_default(v)]
