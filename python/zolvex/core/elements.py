"""Lattice elements and lines.

Every element type is a keyword constructor over one native element (``Element.cpp_elem``)::

    QF = Quadrupole("QF", l=0.2, k1=1.2, nslice=4)
    B1 = Dipole("B1", l=1.0, angle=0.1, e1=0.5, e2=0.5)
    CELL = Line("CELL", [QF, D1, B1, D1, -B1])      # -B1 places B1 reversed

A type accepts exactly the keywords of ``DEFAULT_ELEM_KARGS[type name]``; the parameters are kept in
the order the keywords were given, followed by the type's defaults that were not given (every type
carries the length "l"). ``Girder``, ``RFCavity`` and ``Wiggler`` are carried (and exported) only: the
engine has no class for them, so a lattice refuses a line that holds one.
"""
import keyword
import math
import numbers
import operator
import re

from zolvex.core import _siblings
from zolvex.core.interface.constants import DEFAULT_ELEM_KARGS, ELEM_INDEX, INDEX_KWD, KWD_INDEX

__all__ = [
    "Element", "Marker", "Drift", "ExactDrift", "Dipole", "Quadrupole", "Sextupole", "Octupole", "Tuning",
    "Girder", "RFCavity", "Wiggler", "Line",
]


def _parameter_value(type_name, key, value):
    """The float stored for keyword `key`; TypeError for a non-number, ValueError for a bad number."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{type_name}: {key} must be a number, not {type(value).__name__}")
    if key == "nslice":
        if isinstance(value, numbers.Integral):
            n = operator.index(value)
        elif float(value).is_integer():
            n = int(value)
        else:
            raise TypeError(f"{type_name}: nslice must be a whole number, not {value!r}")
        if n < 1 or n > 2147483647:
            raise ValueError(f"{type_name}: nslice must be at least 1 (and at most 2147483647), not {n}")
        return float(n)
    v = float(value)
    if not math.isfinite(v):
        raise ValueError(f"{type_name}: {key} must be finite, not {v!r}")
    return v


class _Reversed:
    """An element placed reversed in a line: the result of ``-element``."""

    __slots__ = ("element",)

    def __init__(self, element):
        self.element = element

    def __neg__(self):
        return self.element

    def __repr__(self):
        return f"-{self.element!r}"


class Element:
    """Base of the element types: a name, a native element and its parameters.

    Parameters are read and written by keyword: ``q["k1"]``, ``q.k1``, ``q["k1"] = 1.5``.

    Attributes
    ----------
    name : str
        The element name (read only).
    positions : list of int
        The line positions of this element, set when a lattice is built from a line.
    cpp_elem : zolvex.core._siblings.CppElement
        The native element; a lattice copies it and saves its own copy back into it.
    param_keys : list of str
        The parameter names the element carries, in display order.
    """

    __slots__ = ("cpp_elem", "positions", "__weakref__")
    _type = None

    def __init__(self, name, **kargs):
        type_name = self._type
        if type_name is None:
            raise TypeError("Element is the base class; build a Marker, Drift, Quadrupole, ... instead")
        if not isinstance(name, str):
            raise TypeError(f"{type_name}: the name must be a str, not {type(name).__name__}")
        if not name:
            raise ValueError(f"{type_name}: the name must not be empty")
        defaults = DEFAULT_ELEM_KARGS[type_name]
        for key in kargs:
            if key not in defaults:
                raise ValueError(
                    f"{type_name} {name!r}: unknown keyword {key!r}; it takes {', '.join(defaults)}")
        values = [(key, _parameter_value(type_name, key, kargs[key])) for key in kargs]
        values += [(key, _parameter_value(type_name, key, v)) for key, v in defaults.items() if key not in kargs]
        cpp = _siblings.make_element(ELEM_INDEX[type_name], name)
        for key, v in values:
            cpp.set_param(KWD_INDEX[key], v)
        object.__setattr__(self, "cpp_elem", cpp)
        object.__setattr__(self, "positions", [])

    # ----------------------------------------------------------------- names and parameters
    @property
    def name(self):
        """The element name."""
        return self.cpp_elem.name

    @property
    def param_keys(self):
        """Parameter names the element carries, in display order."""
        return [INDEX_KWD[k] for k in self.cpp_elem.param_keys]

    @property
    def params(self):
        """A new dict parameter name -> value, in display order."""
        return {INDEX_KWD[k]: v for k, v in self.cpp_elem.params().items()}

    def __getitem__(self, key):
        if not isinstance(key, str):
            raise TypeError(f"element parameters are addressed by name, not {type(key).__name__}")
        index = KWD_INDEX.get(key)
        if index is None or not self.cpp_elem.has_param(index):
            raise KeyError(f"{self._type} {self.name!r} carries no parameter {key!r}")
        value = self.cpp_elem.param(index)
        return int(value) if key == "nslice" else value

    def __setitem__(self, key, value):
        if not isinstance(key, str):
            raise TypeError(f"element parameters are addressed by name, not {type(key).__name__}")
        if key not in DEFAULT_ELEM_KARGS[self._type]:
            raise ValueError(f"{self._type} {self.name!r} takes no parameter {key!r}; it takes "
                             f"{', '.join(DEFAULT_ELEM_KARGS[self._type])}")
        self.cpp_elem.set_param(KWD_INDEX[key], _parameter_value(self._type, key, value))

    def __getattr__(self, key):
        # Only called when normal lookup fails: parameters by attribute (q.k1).
        if key in KWD_INDEX and key != "__weakref__":
            try:
                return self[key]
            except KeyError:
                pass
        raise AttributeError(f"{type(self).__name__!r} object has no attribute {key!r}")

    def __setattr__(self, key, value):
        if key in KWD_INDEX:
            self[key] = value
        elif key == "positions":
            object.__setattr__(self, key, value)
        else:
            raise AttributeError(f"{type(self).__name__!r} object has no writable attribute {key!r}")

    def __neg__(self):
        return _Reversed(self)

    def __repr__(self):
        def text(key):
            value = self.cpp_elem.param(KWD_INDEX[key])
            return f"{key}={int(value)}" if key == "nslice" else f"{key}={value!r}"
        args = "".join(", " + text(k) for k in self.param_keys)
        return f"{self._type}({self.name!r}{args})"


class Marker(Element):
    """A point of the line (no length, no field): ``Marker("M1")``."""
    __slots__ = ()
    _type = "Marker"


class Drift(Element):
    """Field-free straight section: ``Drift("D1", l=1.0)``."""
    __slots__ = ()
    _type = "Drift"


class ExactDrift(Element):
    """Drift that the engine treats as a multipole position (driving-term slices)."""
    __slots__ = ()
    _type = "ExactDrift"


class Dipole(Element):
    """Sector bending magnet: l (m), angle (rad), k1 (1/m^2), e1, e2 (edge angles in units of angle)."""
    __slots__ = ()
    _type = "Dipole"


class Quadrupole(Element):
    """Quadrupole: l (m), k1 (1/m^2), nslice."""
    __slots__ = ()
    _type = "Quadrupole"


class Sextupole(Element):
    """Sextupole: l (m), k2 (1/m^3), nslice; l = 0 is a thin kick of integrated strength k2."""
    __slots__ = ()
    _type = "Sextupole"


class Octupole(Element):
    """Octupole: l (m), k3 (1/m^4), nslice."""
    __slots__ = ()
    _type = "Octupole"


class Tuning(Element):
    """Ideal element with given phase advances (dnux, dnuy in units of 2 pi) and optics at both ends."""
    __slots__ = ()
    _type = "Tuning"


class Girder(Element):
    """Support girder (carried only: no lattice accepts it)."""
    __slots__ = ()
    _type = "Girder"


class RFCavity(Element):
    """RF cavity: l, VOLT, HARM, PHI (carried only: no lattice accepts it)."""
    __slots__ = ()
    _type = "RFCavity"


class Wiggler(Element):
    """Wiggler: l, nslice (carried only: no lattice accepts it)."""
    __slots__ = ()
    _type = "Wiggler"


class Line:
    """A named sequence of elements; nested lines are flattened.

    ``Line("RING", [QF, D1, -B1, CELL, -CELL])``: ``-element`` places the element reversed, ``-line``
    places the line's elements in reverse order, each with its reversed flag flipped.

    Attributes
    ----------
    name : str
        The line name.
    elems : list of Element
        The elements in line order.
    reverse_flags : list of bool
        One flag per element: placed reversed.
    elems_dict : dict
        Element name -> element object (a new dict built from ``elems`` at each access).
    """

    __slots__ = ("name", "elems", "reverse_flags", "__weakref__")

    def __init__(self, name, elements):
        if not isinstance(name, str):
            raise TypeError(f"Line: the name must be a str, not {type(name).__name__}")
        if not name:
            raise ValueError("Line: the name must not be empty")
        if isinstance(elements, (str, bytes)) or not hasattr(elements, "__iter__"):
            raise TypeError(f"Line {name!r}: elements must be a list, not {type(elements).__name__}")
        elems, flags = [], []
        for item in elements:
            if isinstance(item, Element):
                elems.append(item)
                flags.append(False)
            elif isinstance(item, _Reversed):
                elems.append(item.element)
                flags.append(True)
            elif isinstance(item, Line):
                elems.extend(item.elems)
                flags.extend(bool(f) for f in item.reverse_flags)
            else:
                raise TypeError(f"Line {name!r}: {item!r} is neither an element nor a line")
        seen = {}
        for e in elems:
            other = seen.setdefault(e.name, e)
            if other is not e:
                raise ValueError(f"Line {name!r}: two different elements are named {e.name!r}")
        self.name = name
        self.elems = elems
        self.reverse_flags = flags

    @property
    def elems_dict(self):
        """Element name -> element object, for the elements now in the line."""
        d = {}
        for e in self.elems:
            d.setdefault(e.name, e)
        return d

    def __neg__(self):
        rev = Line.__new__(Line)
        rev.name = "-" + self.name
        rev.elems = self.elems[::-1]
        rev.reverse_flags = [not f for f in self.reverse_flags[::-1]]
        return rev

    def __len__(self):
        return len(self.elems)

    def export(self, filename, filetype="zolvex"):
        """Append (or write) the element definitions and the line in the syntax of `filetype`.

        Parameters
        ----------
        filename : str or os.PathLike
            The file to write.
        filetype : str
            ``"zolvex"``: the package's lattice text (element constructor calls and ``Line`` assignments,
            read back by ``zolvex.tools.translate.translate``), appended to the file. ``"opa"``: OPA
            element syntax, appended. ``"sad"``, ``"madx"``, ``"elegant"``: SAD, MAD-X and elegant
            syntax; the file is created or emptied first.

        Notes
        -----
        Units are converted to each code's own: MAD-X and elegant take edge angles in radians
        (``e1 * angle``), SAD takes integrated strengths (``K1 = k1 * l``) and edge angles in units of
        the bending angle, OPA takes angles in degrees. An element placed reversed is written as a
        reflected copy (name suffix ``_R``: dipole edges swapped, tuning-element ends exchanged) in the
        other codes, since a minus sign on a single element does not reflect it there. Element kinds a
        code lacks are written as the nearest element with a comment.

        Raises
        ------
        TypeError
            `filetype` is not a str.
        ValueError
            Unknown `filetype`; a line name the target cannot use as is; a parameter that is not finite;
            two different elements with one name in the line.
        """
        if not isinstance(filetype, str):
            raise TypeError(f"Line.export: filetype must be a str, not {type(filetype).__name__}")
        writer = _EXPORT_WRITERS.get(filetype)
        if writer is None:
            raise ValueError(f"Line.export: unknown filetype {filetype!r}; expected one of "
                             f"{', '.join(map(repr, _EXPORT_WRITERS))}")
        placements = _placements(self)
        mode, text = writer(self.name, placements)
        with open(filename, mode) as f:
            f.write(text)

    def __repr__(self):
        return f"Line({self.name!r}, {len(self.elems)} elements)"


# =====================================================================================================
# Export: the lattice text of zolvex and the input syntax of MAD-X, elegant, SAD and OPA.
#
# Every writer takes the line name and its placements [(element, reversed), ...] and returns the file
# mode ("a+" appends after what the caller wrote, "w+" creates or empties the file) with the whole text,
# so that a refused line leaves the file untouched.
# =====================================================================================================

_C_LIGHT = 299792458.0  # m/s


def _placements(line):
    """The (element, reversed) pairs of `line`, checked: one object per name, one flag per element."""
    if len(line.reverse_flags) != len(line.elems):
        raise ValueError(f"Line {line.name!r}: {len(line.elems)} elements but {len(line.reverse_flags)} "
                         "reversed flags")
    seen = {}
    out = []
    for e, flag in zip(line.elems, line.reverse_flags):
        if not isinstance(e, Element):
            raise TypeError(f"Line {line.name!r}: {e!r} is not an element")
        other = seen.setdefault(e.name, e)
        if other is not e:
            raise ValueError(f"Line {line.name!r}: two different elements are named {e.name!r}")
        out.append((e, bool(flag)))
    return out


def _distinct(placements):
    """The distinct elements of the placements, in order of first appearance."""
    seen = {}
    for e, _ in placements:
        seen.setdefault(e.name, e)
    return list(seen.values())


def _element_values(e):
    """(type name, [(key, value), ...] in param_keys order); ValueError for a value that is not finite."""
    values = []
    for key in e.param_keys:
        v = e.cpp_elem.param(KWD_INDEX[key])
        if not math.isfinite(v):
            raise ValueError(f"{e._type} {e.name!r}: parameter {key} is {v!r}; only finite values can be "
                             "exported")
        values.append((key, v))
    return e._type, values


def _reflected(type_name, p):
    """Parameters of the element as met when the line is traversed backwards.

    A dipole meets its exit face first (e1 and e2 exchange); a tuning element exchanges its end optics
    and every alpha and eta' changes sign (the phase advances stay). The other kinds are symmetric.
    """
    q = dict(p)
    if type_name == "Dipole":
        q["e1"], q["e2"] = p.get("e2", 0.0), p.get("e1", 0.0)
    elif type_name == "Tuning":
        for a, b, sign in (("betax1", "betax2", 1.0), ("alphax1", "alphax2", -1.0), ("betay1", "betay2", 1.0),
                           ("alphay1", "alphay2", -1.0), ("etax1", "etax2", 1.0), ("etapx1", "etapx2", -1.0)):
            va, vb = p.get(a, 0.0), p.get(b, 0.0)
            q[a], q[b] = sign * vb, sign * va
    return q


def _num(v):
    """Shortest text that reads back as the same double (-0.0 keeps its sign)."""
    return repr(float(v))


def _wrap(head, items, sep, width, indent, cont=""):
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


# --------------------------------------------------------------------------------------------- zolvex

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


def _py_names(line_name, elements):
    """Element name -> Python variable of the lattice text: the name itself when it is a plain ASCII
    identifier that `translate` accepts, else a cleaned-up unique identifier."""
    from zolvex.tools.translate import reserved_names
    taken_by_rule = reserved_names() | _SCRIPT_NAMES

    def usable(n):
        return (n.isascii() and n.isidentifier() and not keyword.iskeyword(n) and not n.startswith("_")
                and n not in taken_by_rule)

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


def _write_zolvex(line_name, placements):
    elements = _distinct(placements)
    var = _py_names(line_name, elements)
    out = []
    for e in elements:
        type_name, values = _element_values(e)
        args = "".join(f", {k}={int(v)}" if k == "nslice" else f", {k}={_num(v)}" for k, v in values)
        out.append(f"{var[e.name]} = {type_name}({_py_string(e.name)}{args})\n")
    items = [("-" if rev else "") + var[e.name] for e, rev in placements]
    head = f"{line_name} = Line({_py_string(line_name)}, ["
    out.append(_wrap(head, items, ", ", 100, " " * len(head)) + "])\n")
    return "a+", "".join(out)


# ----------------------------------------------------------------------- names of the other codes

# Names that the codes read as their own words (commands, element classes, keywords, and the words
# that the framing text of the lattice module writes); an element so named gets a suffix "_".
_MADX_WORDS = frozenset("""
add2expr antiproton aperture assign beam beambeam beta0 blmonitor call changeref changerefp0 chdir coguess
collimator constraint coption copyfile correct couple crabcavity create cycle delete deselect dipedge
distribution drift dumpsequ dynap ealign ecollimator efcomp electron elseparator emit endedit endmatch
endsequence endtrack eoption eprint esave etable exec exit extract fill fill_knob fix flatten getdisp getkick
getorbit global gweight hacdipole help hkicker hmonitor ibs imonitor install instrument ion jacobian kicker
level lmdif makethin marker match matrix migrad monitor move multipole negmuon nllens observe octupole option
placeholder plot positron posmuon print printf proton putdisp putkick putorbit quadrupole quit rbend
rcollimator readcorr readmytable readtable reflect remove removefile renamefile replace resbeam resplot
return rfcavity rfmultipole ripple rmatrix run rviewer save save_state savebeta sbend sddsin sddsout select
select_ptc_normal seqedit sequence set setcorr seterr setplot setvars setvars_const setvars_knob
setvars_lin sextupole show shrink siman simplex sixmarker sixtrack slmonitor sodd solenoid srotation start
stop survey sxfread sxfwrite system taper thinwire threader title tkicker tmatrix touschek track translation
twcavity twiss use use_macro usekick usemonitor vacdipole value vary vkicker vmonitor weight wire write
xrotation yrotation line macro if else elseif while const real int string shared end endline ptc_*
""".split())

_ELEGANT_WORDS = frozenset("""
line use return drif drift mark kquad quad ksext sext koct oct csbend sbend sben rfca mult ematrix wiggler
""".split())

_SAD_WORDS = frozenset("""
drift bend quad sext oct deca dodeca mult mark moni cavi tcavi sol beambeam apert coord map line use ffs calc
cell ins charge mass momentum stop end
""".split())

_OPA_WORDS = frozenset("""
energy betax betay alphax alphay etax etapx etay etapy drift bending quadrupole sextupole multipole
combined solenoid undulator kicker septum photon monitor opticsmarker marker girder cavity
""".split())

_NAME_LIMIT = 40  # well below MAD-X's 48 characters


def _is_word(name, words):
    """`name` is a word of a code (compared in lower case; an entry ending in "*" is a prefix)."""
    low = name.lower()
    return low in words or any(w.endswith("*") and low.startswith(w[:-1]) for w in words)


def _foreign_names(line_name, names, words, code):
    """Element name (or reflected-copy key) -> name in the target code: letters, digits, '_' and '.',
    starting with a letter, not a word of the code, unique without regard to case."""
    ok = re.compile(r"[A-Za-z][A-Za-z0-9_.]*\Z")
    if not ok.match(line_name) or _is_word(line_name, words) or len(line_name) > _NAME_LIMIT:
        raise ValueError(f"Line.export: the line name {line_name!r} cannot be written for {code} (letters, "
                         f"digits, '_' and '.', starting with a letter, at most {_NAME_LIMIT} characters, "
                         f"not a word of {code})")
    used = {line_name.lower()}
    out = {}
    for key, n in names:
        base = re.sub(r"[^A-Za-z0-9_.]", "_", n)[:_NAME_LIMIT - 4]
        if not base[:1].isalpha():
            base = ("E" + base)[:_NAME_LIMIT - 4]
        if _is_word(base, words):
            base += "_"
        cand, k = base, 2
        while cand.lower() in used:
            cand, k = f"{base}_{k}", k + 1
        out[key] = cand
        used.add(cand.lower())
    return out


def _foreign_plan(line_name, placements, words, code):
    """Definitions to write and the line items: [(name, type, params, note)], [item names].

    A reversed placement of an element whose reflection differs from itself uses a reflected copy
    defined once, right after the element."""
    elements = _distinct(placements)
    params = {}
    for e in elements:
        type_name, values = _element_values(e)
        params[e.name] = (type_name, dict(values))
    placed_reversed = {e.name for e, rev in placements if rev}
    need_copy = set()
    for e in elements:
        type_name, p = params[e.name]
        if e.name in placed_reversed and _reflected(type_name, p) != p:
            need_copy.add(e.name)
    keys = []
    for e in elements:
        keys.append(((e.name, False), e.name))
        if e.name in need_copy:
            keys.append(((e.name, True), e.name + "_R"))
    names = _foreign_names(line_name, keys, words, code)
    defs = []
    for (n, rev), _ in keys:
        type_name, p = params[n]
        # Comments name elements by their written names only (an element name may hold anything).
        note = f"{names[(n, False)]} placed reversed (reflected copy)" if rev else ""
        defs.append((names[(n, rev)], type_name, _reflected(type_name, p) if rev else p, note, n))
    items = [names[(e.name, rev and e.name in need_copy)] for e, rev in placements]
    return defs, items


def _circumference(placements):
    return sum(e.cpp_elem.param(KWD_INDEX["l"]) for e, _ in placements)


# ---------------------------------------------------------------------------------------------- MAD-X

def _tuning_matrix(p):
    """Linear map of a tuning element, 6x6 row-major (MAD-X coordinates x, px, y, py, t, pt, ultra-
    relativistic so that pt = delta).

    Betatron part from the entrance to the exit optics, M = B2 R(mu) B1^-1 with B = [[sqrt(b), 0],
    [-a/sqrt(b), 1/sqrt(b)]]; the dispersion (eta1, eta1') at the entrance goes to (eta2, eta2') at the
    exit, which fixes R16, R26; R51, R52 follow from symplecticity; R56 is left 0.
    """
    r = [[1.0 if i == j else 0.0 for j in range(6)] for i in range(6)]
    for plane, (i, b1, a1, b2, a2, mu) in enumerate((
            (0, p.get("betax1", 1.0), p.get("alphax1", 0.0), p.get("betax2", 1.0), p.get("alphax2", 0.0),
             p.get("dnux", 0.0)),
            (2, p.get("betay1", 1.0), p.get("alphay1", 0.0), p.get("betay2", 1.0), p.get("alphay2", 0.0),
             p.get("dnuy", 0.0)))):
        c, s = math.cos(2.0 * math.pi * mu), math.sin(2.0 * math.pi * mu)
        q1, q2 = math.sqrt(b1), math.sqrt(b2)
        r[i][i] = q2 / q1 * (c + a1 * s)
        r[i][i + 1] = q1 * q2 * s
        r[i + 1][i] = -((1.0 + a1 * a2) * s + (a2 - a1) * c) / (q1 * q2)
        r[i + 1][i + 1] = q1 / q2 * (c - a2 * s)
    e1, ep1 = p.get("etax1", 0.0), p.get("etapx1", 0.0)
    e2, ep2 = p.get("etax2", 0.0), p.get("etapx2", 0.0)
    r[0][5] = e2 - r[0][0] * e1 - r[0][1] * ep1
    r[1][5] = ep2 - r[1][0] * e1 - r[1][1] * ep1
    r[4][0] = r[1][0] * r[0][5] - r[0][0] * r[1][5]
    r[4][1] = r[1][1] * r[0][5] - r[0][1] * r[1][5]
    return r


def _madx_element(type_name, p):
    """(MAD-X class with attributes, comment) of one element."""
    g = p.get
    ln = g("l", 0.0)
    if type_name == "Marker":
        return "MARKER", ""
    if type_name in ("Drift", "ExactDrift"):
        return f"DRIFT, L={_num(ln)}", ""
    if type_name == "Dipole":
        angle = g("angle", 0.0)
        text = f"SBEND, L={_num(ln)}, ANGLE={_num(angle)}"
        if g("k1", 0.0):
            text += f", K1={_num(g('k1'))}"
        # Edge angles in radians: ours are in units of the bending angle.
        for ours, theirs in (("e1", "E1"), ("e2", "E2")):
            if g(ours, 0.0):
                text += f", {theirs}={_num(g(ours) * angle)}"
        return text, ""
    if type_name == "Quadrupole":
        return f"QUADRUPOLE, L={_num(ln)}, K1={_num(g('k1', 0.0))}", ""
    if type_name in ("Sextupole", "Octupole"):
        order, key = (2, "k2") if type_name == "Sextupole" else (3, "k3")
        if ln == 0.0:
            # A thin magnet carries its integrated strength: a thin multipole of that order.
            knl = ", ".join(["0"] * order + [_num(g(key, 0.0))])
            return f"MULTIPOLE, KNL={{{knl}}}", ""
        return f"{type_name.upper()}, L={_num(ln)}, {key.upper()}={_num(g(key, 0.0))}", ""
    if type_name == "Tuning":
        r = _tuning_matrix(p)
        terms = [f"RM{i + 1}{j + 1}={_num(r[i][j])}" for i in range(6) for j in range(6)
                 if r[i][j] != (1.0 if i == j else 0.0)]
        note = (f"tuning element: linear map of dnux={_num(g('dnux', 0.0))}, dnuy={_num(g('dnuy', 0.0))} "
                "(MAD-X counts only the fractional phase advance of a matrix)")
        return ", ".join([f"MATRIX, L={_num(ln)}"] + terms), note
    if type_name == "RFCavity":
        # VOLT in V -> MV; PHI in rad -> LAG in units of 2 pi.
        return (f"RFCAVITY, L={_num(ln)}, VOLT={_num(g('VOLT', 0.0) * 1e-6)}, HARMON={_num(g('HARM', 0.0))}, "
                f"LAG={_num(g('PHI', 0.0) / (2.0 * math.pi))}"), ""
    if type_name == "Wiggler":
        return f"DRIFT, L={_num(ln)}", "wiggler: no field parameters, written as a drift"
    if type_name == "Girder":
        return "MARKER", f"girder (support, l={_num(ln)}), written as a marker"
    raise ValueError(f"Line.export: no MAD-X form for element type {type_name!r}")


def _write_madx(line_name, placements):
    defs, items = _foreign_plan(line_name, placements, _MADX_WORDS, "MAD-X")
    out = [f"! Line {line_name} written by zolvex: MAD-X element definitions (edge angles in rad).\n"]
    for name, type_name, p, note, _ in defs:
        text, comment = _madx_element(type_name, p)
        comment = "; ".join(c for c in (note, comment) if c)
        out.append(f"{name}: {text};" + (f"  ! {comment}" if comment else "") + "\n")
    head = f"{line_name}: LINE=("
    out.append(_wrap(head, items, ", ", 100, "    ") + ");\n")
    return "w+", "".join(out)


# -------------------------------------------------------------------------------------------- elegant

def _elegant_element(type_name, p, circumference):
    g = p.get
    ln = g("l", 0.0)
    if type_name == "Marker":
        return "MARK", ""
    if type_name in ("Drift", "ExactDrift"):
        return f"DRIF, L={_num(ln)}", ""
    if type_name == "Dipole":
        angle = g("angle", 0.0)
        text = f"CSBEND, L={_num(ln)}, ANGLE={_num(angle)}"
        if g("k1", 0.0):
            text += f", K1={_num(g('k1'))}"
        for ours, theirs in (("e1", "E1"), ("e2", "E2")):
            if g(ours, 0.0):
                text += f", {theirs}={_num(g(ours) * angle)}"   # radians
        return text, ""
    if type_name == "Quadrupole":
        return f"KQUAD, L={_num(ln)}, K1={_num(g('k1', 0.0))}", ""
    if type_name in ("Sextupole", "Octupole"):
        order, key, cls = (2, "k2", "KSEXT") if type_name == "Sextupole" else (3, "k3", "KOCT")
        if ln == 0.0:
            # Thin: integrated strength in a thin multipole of that order.
            return f"MULT, KNL={_num(g(key, 0.0))}, ORDER={order}", ""
        return f"{cls}, L={_num(ln)}, {key.upper()}={_num(g(key, 0.0))}", ""
    if type_name == "Tuning":
        return (f"DRIF, L={_num(ln)}" if ln else "MARK",
                f"tuning element dnux={_num(g('dnux', 0.0))} dnuy={_num(g('dnuy', 0.0))}: not converted")
    if type_name == "RFCavity":
        # VOLT in V; PHI in rad -> PHASE in degrees; FREQ = HARM c / circumference (speed of light).
        text = f"RFCA, L={_num(ln)}, VOLT={_num(g('VOLT', 0.0))}, PHASE={_num(math.degrees(g('PHI', 0.0)))}"
        if circumference > 0.0:
            text += f", FREQ={_num(g('HARM', 0.0) * _C_LIGHT / circumference)}"
        return text, "FREQ from HARM and the line length at the speed of light; phase convention not converted"
    if type_name == "Wiggler":
        return f"DRIF, L={_num(ln)}", "wiggler: no field parameters, written as a drift"
    if type_name == "Girder":
        return "MARK", f"girder (support, l={_num(ln)}), written as a marker"
    raise ValueError(f"Line.export: no elegant form for element type {type_name!r}")


def _write_elegant(line_name, placements):
    defs, items = _foreign_plan(line_name, placements, _ELEGANT_WORDS, "elegant")
    c = _circumference(placements)
    out = [f"! Line {line_name} written by zolvex: elegant element definitions (edge angles in rad).\n"]
    for name, type_name, p, note, _ in defs:
        text, comment = _elegant_element(type_name, p, c)
        comment = "; ".join(x for x in (note, comment) if x)
        if comment:
            out.append(f"! {name}: {comment}\n")
        out.append(f"{name}: {text}\n")
    head = f"{line_name}: LINE=("
    out.append(_wrap(head, items, ", ", 100, "    ", " &") + ")\n")
    return "w+", "".join(out)


# ------------------------------------------------------------------------------------------------ SAD

def _sad_element(type_name, p):
    """(SAD keyword, attributes, comment). SAD strengths are integrated (K1 = k1 l, K2 = k2 l,
    K3 = k3 l; a thin multipole already carries the integrated value) and its E1, E2 are in units of the
    bending angle, as ours."""
    g = p.get
    ln = g("l", 0.0)
    if type_name == "Marker":
        return "MARK", "", ""
    if type_name in ("Drift", "ExactDrift"):
        return "DRIFT", f"L={_num(ln)}", ""
    if type_name == "Dipole":
        text = f"L={_num(ln)} ANGLE={_num(g('angle', 0.0))}"
        if g("k1", 0.0):
            text += f" K1={_num(g('k1') * ln)}"
        for key in ("e1", "e2"):
            if g(key, 0.0):
                text += f" {key.upper()}={_num(g(key))}"
        return "BEND", text, ""
    if type_name == "Quadrupole":
        return "QUAD", f"L={_num(ln)} K1={_num(g('k1', 0.0) * ln)}", ""
    if type_name in ("Sextupole", "Octupole"):
        key, kw = ("k2", "SEXT") if type_name == "Sextupole" else ("k3", "OCT")
        k = g(key, 0.0) * ln if ln else g(key, 0.0)
        return kw, f"L={_num(ln)} {key.upper()}={_num(k)}", ""
    if type_name == "Tuning":
        return ("DRIFT" if ln else "MARK", f"L={_num(ln)}" if ln else "",
                f"tuning element dnux={_num(g('dnux', 0.0))} dnuy={_num(g('dnuy', 0.0))}: not converted")
    if type_name == "RFCavity":
        # VOLT in V, HARM, PHI in rad: SAD's own units.
        return ("CAVI", f"L={_num(ln)} VOLT={_num(g('VOLT', 0.0))} HARM={_num(g('HARM', 0.0))} "
                        f"PHI={_num(g('PHI', 0.0))}", "")
    if type_name == "Wiggler":
        return "DRIFT", f"L={_num(ln)}", "wiggler: no field parameters, written as a drift"
    if type_name == "Girder":
        return "MARK", "", f"girder (support, l={_num(ln)}), written as a marker"
    raise ValueError(f"Line.export: no SAD form for element type {type_name!r}")


def _write_sad(line_name, placements):
    defs, items = _foreign_plan(line_name, placements, _SAD_WORDS, "SAD")
    out = [f"! Line {line_name} written by zolvex: SAD element definitions (integrated strengths).\n"]
    for name, type_name, p, note, _ in defs:
        kw, attrs, comment = _sad_element(type_name, p)
        comment = "; ".join(x for x in (note, comment) if x)
        out.append(f"{kw} {name}=({attrs});" + (f"  ! {comment}" if comment else "") + "\n")
    head = f"LINE {line_name}=("
    out.append(_wrap(head, items, " ", 100, "    ") + ");\n")
    return "w+", "".join(out)


# ------------------------------------------------------------------------------------------------ OPA

def _opa_element(type_name, p):
    """(OPA type with attributes, comment). OPA takes angles in degrees: t the bending angle, t1 and t2
    the edge angles; k is the quadrupole gradient k1 (1/m^2, also the gradient of a bend) and, for a
    sextupole, k2/2 (OPA's sextupole strength is half the second derivative of the field over B rho)."""
    g = p.get
    ln = g("l", 0.0)
    if type_name in ("Drift", "ExactDrift"):
        return f"drift, l = {_num(ln)}", ""
    if type_name == "Marker":
        return "drift, l = 0.0", "marker"
    if type_name == "Dipole":
        angle = g("angle", 0.0)
        return (f"bending, l = {_num(ln)}, t = {_num(math.degrees(angle))}, k = {_num(g('k1', 0.0))}, "
                f"t1 = {_num(math.degrees(g('e1', 0.0) * angle))}, "
                f"t2 = {_num(math.degrees(g('e2', 0.0) * angle))}"), ""
    if type_name == "Quadrupole":
        return f"quadrupole, l = {_num(ln)}, k = {_num(g('k1', 0.0))}", ""
    if type_name == "Sextupole":
        note = "thin: k = integrated k2/2 (uncertain OPA convention)" if ln == 0.0 else ""
        return f"sextupole, l = {_num(ln)}, k = {_num(g('k2', 0.0) / 2.0)}", note
    if type_name == "Octupole":
        return f"drift, l = {_num(ln)}", f"octupole k3={_num(g('k3', 0.0))}: not converted"
    if type_name == "Tuning":
        return (f"drift, l = {_num(ln)}",
                f"tuning element dnux={_num(g('dnux', 0.0))} dnuy={_num(g('dnuy', 0.0))}: not converted")
    if type_name == "RFCavity":
        return (f"drift, l = {_num(ln)}", f"RF cavity VOLT={_num(g('VOLT', 0.0))} HARM={_num(g('HARM', 0.0))} "
                                          f"PHI={_num(g('PHI', 0.0))}: not converted")
    if type_name == "Wiggler":
        return f"drift, l = {_num(ln)}", "wiggler: not converted"
    if type_name == "Girder":
        return "drift, l = 0.0", f"girder (support, l={_num(ln)})"
    raise ValueError(f"Line.export: no OPA form for element type {type_name!r}")


def _write_opa(line_name, placements):
    defs, items = _foreign_plan(line_name, placements, _OPA_WORDS, "OPA")
    # OPA files end their lines with CR LF, as the energy and optics lines before these.
    out = [f"{{ Line {line_name} written by zolvex: OPA element definitions (angles in degrees) }}\r\n"]
    for name, type_name, p, note, _ in defs:
        text, comment = _opa_element(type_name, p)
        comment = "; ".join(x for x in (note, comment) if x)
        out.append(f"{name} : {text};" + (f" {{ {comment} }}" if comment else "") + "\r\n")
    head = f"{line_name} : "
    out.append(_wrap(head, items, ", ", 100, "    ").replace("\n", "\r\n") + ";\r\n")
    return "a+", "".join(out)


_EXPORT_WRITERS = {
    "zolvex": _write_zolvex,
    "opa": _write_opa,
    "sad": _write_sad,
    "madx": _write_madx,
    "elegant": _write_elegant,
}
