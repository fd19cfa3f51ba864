"""elegant element definitions and the LINE statement."""
import math

from zolvex.core.writers.common import (C_LIGHT, bend_attributes, circumference, drift_or_marker, foreign_plan,
                                        num, replaced_elements, wrap)


WORDS = frozenset("""
line use return drif drift mark kquad quad ksext sext koct oct csbend sbend sben rfca mult ematrix wiggler
""".split())


def _kicks(p):
    # elegant integrates its kick elements to fourth order with four kicks per integration step (and
    # rounds N_KICKS up to a multiple of four), so nslice fourth-order steps are 4 nslice kicks: the
    # sextupoles and octupoles are integrated as the lattice integrates them.
    return f", N_KICKS={4 * int(p.get('nslice', 1.0))}"


#: Phase advance (rad) of one fourth-order step at most, for the magnets whose map is linear here.
#: The step's error on the phase advance is about 0.066 theta^4 of it (Forest-Ruth coefficients), so
#: a step of 0.01 gives the element's focusing to about 1e-9, far below what tunes can show.
_STEP_PHASE = 0.01
#: Steps at most (a phase advance of 1e4 rad in one magnet): the kick count stays a plain integer.
_MAX_STEPS = 1_000_000


def _linear_kicks(length, *gradients):
    """N_KICKS of a quadrupole or bend: the lattice takes their exact linear maps, elegant (and every
    reader of its files) integrates them, so the steps follow the magnet's phase advance
    sqrt(|K|) l in its more strongly focused plane, not the nslice that samples the lattice's optics."""
    phase = abs(length) * max(math.sqrt(abs(k)) for k in gradients)
    steps = min(_MAX_STEPS, max(1, math.ceil(phase / _STEP_PHASE)))
    return f", N_KICKS={4 * steps}"


def _elegant_element(type_name, p, circumference):
    g = p.get
    ln = g("l", 0.0)
    if type_name == "Marker":
        return "MARK", ""
    if type_name in ("Drift", "ExactDrift"):
        return f"DRIF, L={num(ln)}", ""
    if type_name == "Dipole":
        # Horizontal focusing h^2 + k1 of the body, vertical -k1.
        h = g("angle", 0.0) / ln if ln else 0.0
        return f"CSBEND, {bend_attributes(p)}" + _linear_kicks(ln, h * h + g("k1", 0.0), g("k1", 0.0)), ""
    if type_name == "Quadrupole":
        return f"KQUAD, L={num(ln)}, K1={num(g('k1', 0.0))}" + _linear_kicks(ln, g("k1", 0.0)), ""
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
    """(text, replaced elements, renamed names) of the elegant element definitions and the LINE statement."""
    defs, items, line_name, renamed = foreign_plan(line_name, placements, WORDS)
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
    return "".join(out), replaced_elements(defs, SUBSTITUTES), renamed
