"""Pieces shared by the writers: number text, line wrapping, element values, reflected copies and the
names an element gets in a code other than zolvex."""
import math
import re

from zolvex.core.interface.constants import KWD_INDEX


C_LIGHT = 299792458.0  # m/s


def distinct(placements):
    """The distinct elements of the placements, in order of first appearance."""
    seen = {}
    for e, _ in placements:
        seen.setdefault(e.name, e)
    return list(seen.values())


def element_values(e):
    """(type name, [(key, value), ...] in param_keys order); ValueError for a value that is not finite."""
    values = []
    for key in e.param_keys:
        v = e.cpp_elem.param(KWD_INDEX[key])
        if not math.isfinite(v):
            raise ValueError(f"{e._type} {e.name!r}: parameter {key} is {v!r}; only finite values can be "
                             "exported")
        values.append((key, v))
    return e._type, values


def reflected(type_name, p):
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


def foreign_plan(line_name, placements, words, code):
    """Definitions to write and the line items: [(name, type, params, note, element name)], [item names].

    A reversed placement of an element whose reflection differs from itself uses a reflected copy
    defined once, right after the element."""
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
        defs.append((names[(n, rev)], type_name, reflected(type_name, p) if rev else p, note, n))
    items = [names[(e.name, rev and e.name in need_copy)] for e, rev in placements]
    return defs, items


def replaced_elements(defs, substitutes):
    """[(element name, type name, what the file holds instead)] of the definitions whose type the code
    cannot represent; `substitutes` maps such a type to a function of the parameters giving what the
    writer writes in its place. Reflected copies are not listed again."""
    out, seen = [], set()
    for _, type_name, p, _, original in defs:
        if type_name in substitutes and original not in seen:
            seen.add(original)
            out.append((original, type_name, substitutes[type_name](p)))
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
    return sum(e.cpp_elem.param(KWD_INDEX["l"]) for e, _ in placements)
