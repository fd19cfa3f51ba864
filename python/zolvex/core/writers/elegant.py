"""elegant element definitions and the LINE statement."""
import math

from zolvex.core.writers.common import (C_LIGHT, bend_attributes, circumference, drift_or_marker, foreign_plan,
                                        num, replaced_elements, wrap)


WORDS = frozenset("""
line use return drif drift mark kquad quad ksext sext koct oct csbend sbend sben rfca mult ematrix wiggler
""".split())


def _kicks(p):
    # elegant integrates its kick elements to fourth order with four kicks per integration step (and
    # rounds N_KICKS up to a multiple of four), so nslice fourth-order steps are 4 nslice kicks.
    return f", N_KICKS={4 * int(p.get('nslice', 1.0))}"


def _elegant_element(type_name, p, circumference):
    g = p.get
    ln = g("l", 0.0)
    if type_name == "Marker":
        return "MARK", ""
    if type_name in ("Drift", "ExactDrift"):
        return f"DRIF, L={num(ln)}", ""
    if type_name == "Dipole":
        return f"CSBEND, {bend_attributes(p)}" + _kicks(p), ""
    if type_name == "Quadrupole":
        return f"KQUAD, L={num(ln)}, K1={num(g('k1', 0.0))}" + _kicks(p), ""
    if type_name in ("Sextupole", "Octupole"):
        order, key, cls = (2, "k2", "KSEXT") if type_name == "Sextupole" else (3, "k3", "KOCT")
        if ln == 0.0:
            # Thin: integrated strength in a thin multipole of that order.
            return f"MULT, KNL={num(g(key, 0.0))}, ORDER={order}", ""
        return f"{cls}, L={num(ln)}, {key.upper()}={num(g(key, 0.0))}" + _kicks(p), ""
    if type_name == "Tuning":
        return (f"DRIF, L={num(ln)}" if ln else "MARK",
                f"tuning element dnux={num(g('dnux', 0.0))} dnuy={num(g('dnuy', 0.0))}: not converted")
    if type_name == "RFCavity":
        # VOLT in V; PHI in rad -> PHASE in degrees; FREQ = HARM c / circumference (speed of light).
        text = f"RFCA, L={num(ln)}, VOLT={num(g('VOLT', 0.0))}, PHASE={num(math.degrees(g('PHI', 0.0)))}"
        if circumference > 0.0:
            text += f", FREQ={num(g('HARM', 0.0) * C_LIGHT / circumference)}"
        return text, "FREQ from HARM and the line length at the speed of light; phase convention not converted"
    if type_name == "Wiggler":
        return f"DRIF, L={num(ln)}", "wiggler: no field parameters, written as a drift"
    if type_name == "Girder":
        return "MARK", f"girder (support, l={num(ln)}), written as a marker"
    raise ValueError(f"Line.export: no elegant form for element type {type_name!r}")


#: Element types elegant is not given a form for -> what is written in their place.
SUBSTITUTES = {"Tuning": drift_or_marker, "Wiggler": lambda p: "a drift", "Girder": lambda p: "a marker"}


def write(line_name, placements):
    """(text, replaced elements) of the elegant element definitions and the LINE statement."""
    defs, items = foreign_plan(line_name, placements, WORDS, "elegant")
    c = circumference(placements)
    out = [f"! Line {line_name} written by zolvex: elegant element definitions (edge angles in rad).\n"]
    for name, type_name, p, note, _ in defs:
        text, comment = _elegant_element(type_name, p, c)
        comment = "; ".join(x for x in (note, comment) if x)
        if comment:
            out.append(f"! {name}: {comment}\n")
        out.append(f"{name}: {text}\n")
    head = f"{line_name}: LINE=("
    out.append(wrap(head, items, ", ", 100, "    ", " &") + ")\n")
    return "".join(out), replaced_elements(defs, SUBSTITUTES)
