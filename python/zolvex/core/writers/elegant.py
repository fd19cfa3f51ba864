"""elegant element definitions and the LINE statement (also the whole file of a lattice)."""
import math

from zolvex.core.writers.common import (C_LIGHT, Form, bend_attributes, check_forms, circumference, drift_or_marker,
                                        foreign_plan, num, replaced_elements, wrap, write_line)


#: The filetype of the target.
FILETYPE = "elegant"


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


# Each form gives (elegant element with attributes, comment) of the parameters and the length of the
# line (the RF frequency follows from it).
def _mark(p, circumference):
    return "MARK", ""


def _drift(p, circumference):
    return f"DRIF, L={num(p.get('l', 0.0))}", ""


def _csbend(p, circumference):
    # Horizontal focusing h^2 + k1 of the body, vertical -k1.
    ln = p.get("l", 0.0)
    h = p.get("angle", 0.0) / ln if ln else 0.0
    return f"CSBEND, {bend_attributes(p)}" + _linear_kicks(ln, h * h + p.get("k1", 0.0), p.get("k1", 0.0)), ""


def _kquad(p, circumference):
    ln = p.get("l", 0.0)
    return f"KQUAD, L={num(ln)}, K1={num(p.get('k1', 0.0))}" + _linear_kicks(ln, p.get("k1", 0.0)), ""


def _multipole(order, key, elegant_class):
    def form(p, circumference):
        ln = p.get("l", 0.0)
        if ln == 0.0:
            # Thin: integrated strength in a thin multipole of that order.
            return f"MULT, KNL={num(p.get(key, 0.0))}, ORDER={order}", ""
        return f"{elegant_class}, L={num(ln)}, {key.upper()}={num(p.get(key, 0.0))}" + _kicks(p), ""
    return form


def _tuning(p, circumference):
    ln = p.get("l", 0.0)
    return (f"DRIF, L={num(ln)}" if ln else "MARK",
            f"tuning element dnux={num(p.get('dnux', 0.0))} dnuy={num(p.get('dnuy', 0.0))}: not converted")


def _rfca(p, circumference):
    # VOLT in V; PHI in rad -> PHASE in degrees; FREQ = HARM c / circumference (speed of light).
    text = (f"RFCA, L={num(p.get('l', 0.0))}, VOLT={num(p.get('VOLT', 0.0))}, "
            f"PHASE={num(math.degrees(p.get('PHI', 0.0)))}")
    if circumference > 0.0:
        text += f", FREQ={num(p.get('HARM', 0.0) * C_LIGHT / circumference)}"
    return text, "FREQ from HARM and the line length at the speed of light; phase convention not converted"


def _wiggler(p, circumference):
    return f"DRIF, L={num(p.get('l', 0.0))}", "wiggler: no field parameters, written as a drift"


def _girder(p, circumference):
    return "MARK", f"girder (support, l={num(p.get('l', 0.0))}), written as a marker"


#: Element type -> its elegant form, and for the types elegant is not given a form for, what is written
#: in their place.
FORMS = check_forms("elegant", {
    "Marker": Form(_mark),
    "Drift": Form(_drift),
    "ExactDrift": Form(_drift),
    "Dipole": Form(_csbend),
    "Quadrupole": Form(_kquad),
    "Sextupole": Form(_multipole(2, "k2", "KSEXT")),
    "Octupole": Form(_multipole(3, "k3", "KOCT")),
    "Tuning": Form(_tuning, instead=drift_or_marker),
    "RFCavity": Form(_rfca),
    "Wiggler": Form(_wiggler, instead=lambda p: "a drift"),
    "Girder": Form(_girder, instead=lambda p: "a marker"),
})


def write(line_name, placements):
    """(text, replaced elements, renamed names) of the elegant element definitions and the LINE statement."""
    defs, items, line_name, renamed = foreign_plan(line_name, placements, WORDS)
    c = circumference(placements)
    out = [f"! Line {line_name} written by zolvex: elegant element definitions (edge angles in rad).\n"]
    for name, type_name, p, note, _ in defs:
        text, comment = FORMS[type_name].write(p, c)
        comment = "; ".join(x for x in (note, comment) if x)
        if comment:
            out.append(f"! {name}: {comment}\n")
        out.append(f"{name}: {text}\n")
    head = f"{line_name}: LINE=("
    out.append(wrap(head, items, ", ", 100, "    ", " &") + ")\n")
    return "".join(out), replaced_elements(defs, FORMS), renamed


def write_lattice(filename, lattice, data, stacklevel):
    """The file of a lattice: the definitions and the line."""
    write_line(filename, FILETYPE, write, lattice.pyline.name, data.line(), append=False, stacklevel=stacklevel + 1)
