"""OPA element definitions (angles in degrees, CR LF line ends) and the line."""
import math

from zolvex.core.writers.common import foreign_plan, num, replaced_elements, wrap


WORDS = frozenset("""
energy betax betay alphax alphay etax etapx etay etapy drift bending quadrupole sextupole multipole
combined solenoid undulator kicker septum photon monitor opticsmarker marker girder cavity
""".split())


def _opa_element(type_name, p):
    """(OPA type with attributes, comment). OPA takes angles in degrees: t the bending angle, t1 and t2
    the edge angles; k is the quadrupole gradient k1 (1/m^2, also the gradient of a bend) and, for a
    sextupole, k2/2 (OPA's sextupole strength is half the second derivative of the field over B rho)."""
    g = p.get
    ln = g("l", 0.0)
    if type_name in ("Drift", "ExactDrift"):
        return f"drift, l = {num(ln)}", ""
    if type_name == "Marker":
        return "drift, l = 0.0", "marker"
    if type_name == "Dipole":
        angle = g("angle", 0.0)
        return (f"bending, l = {num(ln)}, t = {num(math.degrees(angle))}, k = {num(g('k1', 0.0))}, "
                f"t1 = {num(math.degrees(g('e1', 0.0) * angle))}, "
                f"t2 = {num(math.degrees(g('e2', 0.0) * angle))}"), ""
    if type_name == "Quadrupole":
        return f"quadrupole, l = {num(ln)}, k = {num(g('k1', 0.0))}", ""
    if type_name == "Sextupole":
        note = "thin: k = integrated k2/2 (uncertain OPA convention)" if ln == 0.0 else ""
        return f"sextupole, l = {num(ln)}, k = {num(g('k2', 0.0) / 2.0)}", note
    if type_name == "Octupole":
        return f"drift, l = {num(ln)}", f"octupole k3={num(g('k3', 0.0))}: not converted"
    if type_name == "Tuning":
        return (f"drift, l = {num(ln)}",
                f"tuning element dnux={num(g('dnux', 0.0))} dnuy={num(g('dnuy', 0.0))}: not converted")
    if type_name == "RFCavity":
        return (f"drift, l = {num(ln)}", f"RF cavity VOLT={num(g('VOLT', 0.0))} HARM={num(g('HARM', 0.0))} "
                                          f"PHI={num(g('PHI', 0.0))}: not converted")
    if type_name == "Wiggler":
        return f"drift, l = {num(ln)}", "wiggler: not converted"
    if type_name == "Girder":
        return "drift, l = 0.0", f"girder (support, l={num(ln)})"
    raise ValueError(f"Line.export: no OPA form for element type {type_name!r}")


#: Element types OPA is not given a form for -> what is written in their place.
SUBSTITUTES = {kind: (lambda p: "a drift") for kind in ("Octupole", "Tuning", "RFCavity", "Wiggler")}
SUBSTITUTES["Girder"] = lambda p: "a drift of length 0"


def write(line_name, placements):
    """(text, replaced elements, renamed names) of the OPA element definitions and the line."""
    defs, items, line_name, renamed = foreign_plan(line_name, placements, WORDS)
    # OPA files end their lines with CR LF, as the energy and optics lines before these.
    out = [f"{{ Line {line_name} written by zolvex: OPA element definitions (angles in degrees) }}\r\n"]
    for name, type_name, p, note, _ in defs:
        text, comment = _opa_element(type_name, p)
        comment = "; ".join(x for x in (note, comment) if x)
        out.append(f"{name} : {text};" + (f" {{ {comment} }}" if comment else "") + "\r\n")
    head = f"{line_name} : "
    out.append(wrap(head, items, ", ", 100, "    ").replace("\n", "\r\n") + ";\r\n")
    return "".join(out), replaced_elements(defs, SUBSTITUTES), renamed
