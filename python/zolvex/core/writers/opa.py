"""OPA element definitions (angles in degrees, CR LF line ends) and the line; a lattice's file starts with
the beam energy and the start optics."""
import math

from zolvex.core.writers.common import Form, check_forms, foreign_plan, num, replaced_elements, wrap, write_line


#: The filetype of the target.
FILETYPE = "opa"


WORDS = frozenset("""
energy betax betay alphax alphay etax etapx etay etapy drift bending quadrupole sextupole multipole
combined solenoid undulator kicker septum photon monitor opticsmarker marker girder cavity
""".split())


# OPA takes angles in degrees: t the bending angle, t1 and t2 the edge angles; k is the quadrupole
# gradient k1 (1/m^2, also the gradient of a bend) and, for a sextupole, k2/2 (OPA's sextupole strength
# is half the second derivative of the field over B rho). Each form gives (OPA type with attributes,
# comment).
def _drift(p):
    return f"drift, l = {num(p.get('l', 0.0))}", ""


def _marker(p):
    return "drift, l = 0.0", "marker"


def _bending(p):
    angle = p.get("angle", 0.0)
    return (f"bending, l = {num(p.get('l', 0.0))}, t = {num(math.degrees(angle))}, k = {num(p.get('k1', 0.0))}, "
            f"t1 = {num(math.degrees(p.get('e1', 0.0) * angle))}, "
            f"t2 = {num(math.degrees(p.get('e2', 0.0) * angle))}"), ""


def _quadrupole(p):
    return f"quadrupole, l = {num(p.get('l', 0.0))}, k = {num(p.get('k1', 0.0))}", ""


def _sextupole(p):
    ln = p.get("l", 0.0)
    note = "thin: k = integrated k2/2 (uncertain OPA convention)" if ln == 0.0 else ""
    return f"sextupole, l = {num(ln)}, k = {num(p.get('k2', 0.0) / 2.0)}", note


def _octupole(p):
    return f"drift, l = {num(p.get('l', 0.0))}", f"octupole k3={num(p.get('k3', 0.0))}: not converted"


def _tuning(p):
    return (f"drift, l = {num(p.get('l', 0.0))}",
            f"tuning element dnux={num(p.get('dnux', 0.0))} dnuy={num(p.get('dnuy', 0.0))}: not converted")


def _rf_cavity(p):
    return (f"drift, l = {num(p.get('l', 0.0))}", f"RF cavity VOLT={num(p.get('VOLT', 0.0))} "
                                                  f"HARM={num(p.get('HARM', 0.0))} PHI={num(p.get('PHI', 0.0))}: "
                                                  "not converted")


def _wiggler(p):
    return f"drift, l = {num(p.get('l', 0.0))}", "wiggler: not converted"


def _girder(p):
    return "drift, l = 0.0", f"girder (support, l={num(p.get('l', 0.0))})"


def _a_drift(p):
    return "a drift"


#: Element type -> its OPA form, and for the types OPA is not given a form for, what is written in their
#: place.
FORMS = check_forms("OPA", {
    "Drift": Form(_drift),
    "ExactDrift": Form(_drift),
    "Marker": Form(_marker),
    "Dipole": Form(_bending),
    "Quadrupole": Form(_quadrupole),
    "Sextupole": Form(_sextupole),
    "Octupole": Form(_octupole, instead=_a_drift),
    "Tuning": Form(_tuning, instead=_a_drift),
    "RFCavity": Form(_rf_cavity, instead=_a_drift),
    "Wiggler": Form(_wiggler, instead=_a_drift),
    "Girder": Form(_girder, instead=lambda p: "a drift of length 0"),
})


def write(line_name, placements):
    """(text, replaced elements, renamed names) of the OPA element definitions and the line."""
    defs, items, line_name, renamed = foreign_plan(line_name, placements, WORDS)
    # OPA files end their lines with CR LF, as the energy and optics lines before these.
    out = [f"{{ Line {line_name} written by zolvex: OPA element definitions (angles in degrees) }}\r\n"]
    for name, type_name, p, note, _ in defs:
        text, comment = FORMS[type_name].write(p)
        comment = "; ".join(x for x in (note, comment) if x)
        out.append(f"{name} : {text};" + (f" {{ {comment} }}" if comment else "") + "\r\n")
    head = f"{line_name} : "
    out.append(wrap(head, items, ", ", 100, "    ").replace("\n", "\r\n") + ";\r\n")
    return "".join(out), replaced_elements(defs, FORMS), renamed


def write_lattice(filename, lattice, data, stacklevel):
    """The file of a lattice: the beam energy (GeV) and the start optics, then the definitions and the
    line."""
    energy = data.status_record()["energy"]
    entries = "; ".join(f"{column}={num(v)}" for column, v in data.start_optics())
    with open(filename, "w+") as f:
        f.write(f"energy={energy * 1e-9};\r\n")
        f.write(entries + ";\r\n")
    write_line(filename, FILETYPE, write, lattice.pyline.name, data.line(), append=True, stacklevel=stacklevel + 1)
