"""SAD element definitions (integrated strengths) and the LINE statement; a lattice's file adds the beam
and the commands that compute its optics."""
from zolvex.core.writers.common import (Form, check_forms, drift_or_marker, foreign_plan, num, replaced_elements, wrap,
                                        write_line, written_line_name)


#: The filetype of the target.
FILETYPE = "sad"


WORDS = frozenset("""
drift bend quad sext oct deca dodeca mult mark moni cavi tcavi sol beambeam apert coord map line use ffs calc
cell ins charge mass momentum stop end
""".split())


# SAD strengths are integrated (K1 = k1 l, K2 = k2 l, K3 = k3 l; a thin multipole already carries the
# integrated value) and its E1, E2 are in units of the bending angle, as ours. Each form gives (SAD
# keyword, attributes, comment).
def _mark(p):
    return "MARK", "", ""


def _drift(p):
    return "DRIFT", f"L={num(p.get('l', 0.0))}", ""


def _bend(p):
    ln = p.get("l", 0.0)
    text = f"L={num(ln)} ANGLE={num(p.get('angle', 0.0))}"
    if p.get("k1", 0.0):
        text += f" K1={num(p['k1'] * ln)}"
    for key in ("e1", "e2"):
        if p.get(key, 0.0):
            text += f" {key.upper()}={num(p[key])}"
    return "BEND", text, ""


def _quad(p):
    ln = p.get("l", 0.0)
    return "QUAD", f"L={num(ln)} K1={num(p.get('k1', 0.0) * ln)}", ""


def _multipole(key, keyword):
    def form(p):
        ln = p.get("l", 0.0)
        k = p.get(key, 0.0) * ln if ln else p.get(key, 0.0)
        return keyword, f"L={num(ln)} {key.upper()}={num(k)}", ""
    return form


def _tuning(p):
    ln = p.get("l", 0.0)
    return ("DRIFT" if ln else "MARK", f"L={num(ln)}" if ln else "",
            f"tuning element dnux={num(p.get('dnux', 0.0))} dnuy={num(p.get('dnuy', 0.0))}: not converted")


def _cavi(p):
    # VOLT in V, HARM, PHI in rad: SAD's own units.
    return ("CAVI", f"L={num(p.get('l', 0.0))} VOLT={num(p.get('VOLT', 0.0))} HARM={num(p.get('HARM', 0.0))} "
                    f"PHI={num(p.get('PHI', 0.0))}", "")


def _wiggler(p):
    return "DRIFT", f"L={num(p.get('l', 0.0))}", "wiggler: no field parameters, written as a drift"


def _girder(p):
    return "MARK", "", f"girder (support, l={num(p.get('l', 0.0))}), written as a marker"


#: Element type -> its SAD form, and for the types SAD is not given a form for, what is written in
#: their place.
FORMS = check_forms("SAD", {
    "Marker": Form(_mark),
    "Drift": Form(_drift),
    "ExactDrift": Form(_drift),
    "Dipole": Form(_bend),
    "Quadrupole": Form(_quad),
    "Sextupole": Form(_multipole("k2", "SEXT")),
    "Octupole": Form(_multipole("k3", "OCT")),
    "Tuning": Form(_tuning, instead=drift_or_marker),
    "RFCavity": Form(_cavi),
    "Wiggler": Form(_wiggler, instead=lambda p: "a drift"),
    "Girder": Form(_girder, instead=lambda p: "a marker"),
})


def write(line_name, placements):
    """(text, replaced elements, renamed names) of the SAD element definitions and the LINE statement."""
    defs, items, line_name, renamed = foreign_plan(line_name, placements, WORDS)
    out = [f"! Line {line_name} written by zolvex: SAD element definitions (integrated strengths).\n"]
    for name, type_name, p, note, _ in defs:
        kw, attrs, comment = FORMS[type_name].write(p)
        comment = "; ".join(x for x in (note, comment) if x)
        out.append(f"{kw} {name}=({attrs});" + (f"  ! {comment}" if comment else "") + "\n")
    head = f"LINE {line_name}=("
    out.append(wrap(head, items, " ", 100, "    ") + ");\n")
    return "".join(out), replaced_elements(defs, FORMS), renamed


def write_lattice(filename, lattice, data, stacklevel):
    """The file of a lattice: the definitions and the line, then the beam (charge, rest energy, and the
    total energy in eV written as the momentum) and the commands that compute the optics of the line,
    a periodic CELL or a transfer line INS."""
    line_name, placements = lattice.pyline.name, data.line()
    write_line(filename, FILETYPE, write, line_name, placements, append=False, stacklevel=stacklevel + 1)
    # USE names the line as the file defines it (a name SAD cannot take, such as CELL, is renamed).
    used = written_line_name(line_name, [e.name for e, _ in placements], WORDS)
    stat = data.status_record()
    with open(filename, "a+") as f:
        f.write("CHARGE=1;\n")
        f.write(f"MASS={data.mass0};\n")
        f.write(f"MOMENTUM={stat['energy']};\n")
        f.write(f"FFS;\nUSE {used};\n{'CELL' if stat['period'] else 'INS'};\nCALC;\n")
