"""SAD element definitions (integrated strengths) and the LINE statement."""
from zolvex.core.writers.common import drift_or_marker, foreign_plan, num, replaced_elements, wrap


WORDS = frozenset("""
drift bend quad sext oct deca dodeca mult mark moni cavi tcavi sol beambeam apert coord map line use ffs calc
cell ins charge mass momentum stop end
""".split())


def _sad_element(type_name, p):
    """(SAD keyword, attributes, comment). SAD strengths are integrated (K1 = k1 l, K2 = k2 l,
    K3 = k3 l; a thin multipole already carries the integrated value) and its E1, E2 are in units of the
    bending angle, as ours."""
    g = p.get
    ln = g("l", 0.0)
    if type_name == "Marker":
        return "MARK", "", ""
    if type_name in ("Drift", "ExactDrift"):
        return "DRIFT", f"L={num(ln)}", ""
    if type_name == "Dipole":
        text = f"L={num(ln)} ANGLE={num(g('angle', 0.0))}"
        if g("k1", 0.0):
            text += f" K1={num(g('k1') * ln)}"
        for key in ("e1", "e2"):
            if g(key, 0.0):
                text += f" {key.upper()}={num(g(key))}"
        return "BEND", text, ""
    if type_name == "Quadrupole":
        return "QUAD", f"L={num(ln)} K1={num(g('k1', 0.0) * ln)}", ""
    if type_name in ("Sextupole", "Octupole"):
        key, kw = ("k2", "SEXT") if type_name == "Sextupole" else ("k3", "OCT")
        k = g(key, 0.0) * ln if ln else g(key, 0.0)
        return kw, f"L={num(ln)} {key.upper()}={num(k)}", ""
    if type_name == "Tuning":
        return ("DRIFT" if ln else "MARK", f"L={num(ln)}" if ln else "",
                f"tuning element dnux={num(g('dnux', 0.0))} dnuy={num(g('dnuy', 0.0))}: not converted")
    if type_name == "RFCavity":
        # VOLT in V, HARM, PHI in rad: SAD's own units.
        return ("CAVI", f"L={num(ln)} VOLT={num(g('VOLT', 0.0))} HARM={num(g('HARM', 0.0))} "
                        f"PHI={num(g('PHI', 0.0))}", "")
    if type_name == "Wiggler":
        return "DRIFT", f"L={num(ln)}", "wiggler: no field parameters, written as a drift"
    if type_name == "Girder":
        return "MARK", "", f"girder (support, l={num(ln)}), written as a marker"
    raise ValueError(f"Line.export: no SAD form for element type {type_name!r}")


#: Element types SAD is not given a form for -> what is written in their place.
SUBSTITUTES = {"Tuning": drift_or_marker, "Wiggler": lambda p: "a drift", "Girder": lambda p: "a marker"}


def write(line_name, placements):
    """(text, replaced elements, renamed names) of the SAD element definitions and the LINE statement."""
    defs, items, line_name, renamed = foreign_plan(line_name, placements, WORDS)
    out = [f"! Line {line_name} written by zolvex: SAD element definitions (integrated strengths).\n"]
    for name, type_name, p, note, _ in defs:
        kw, attrs, comment = _sad_element(type_name, p)
        comment = "; ".join(x for x in (note, comment) if x)
        out.append(f"{kw} {name}=({attrs});" + (f"  ! {comment}" if comment else "") + "\n")
    head = f"LINE {line_name}=("
    out.append(wrap(head, items, " ", 100, "    ") + ");\n")
    return "".join(out), replaced_elements(defs, SUBSTITUTES), renamed
