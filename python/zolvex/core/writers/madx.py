"""MAD-X element definitions and the LINE statement; a lattice's file adds the BEAM statement."""
import math

from zolvex.core.utils import PARTICLES_MAP
from zolvex.core.writers.common import (Form, bend_attributes, check_forms, foreign_plan, num, replaced_elements, wrap,
                                        write_line)


#: The filetype of the target.
FILETYPE = "madx"


# Names that the code reads as their own words (commands, element classes, keywords, and the words
# that the framing text of the lattice module writes); an element so named gets a suffix "_".
WORDS = frozenset("""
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


def _marker(p):
    return "MARKER", ""


def _drift(p):
    return f"DRIFT, L={num(p.get('l', 0.0))}", ""


def _sbend(p):
    return f"SBEND, {bend_attributes(p)}", ""


def _quadrupole(p):
    return f"QUADRUPOLE, L={num(p.get('l', 0.0))}, K1={num(p.get('k1', 0.0))}", ""


def _multipole(order, key, madx_class):
    def form(p):
        ln = p.get("l", 0.0)
        if ln == 0.0:
            # A thin magnet carries its integrated strength: a thin multipole of that order.
            knl = ", ".join(["0"] * order + [num(p.get(key, 0.0))])
            return f"MULTIPOLE, KNL={{{knl}}}", ""
        return f"{madx_class}, L={num(ln)}, {key.upper()}={num(p.get(key, 0.0))}", ""
    return form


def _matrix(p):
    r = _tuning_matrix(p)
    terms = [f"RM{i + 1}{j + 1}={num(r[i][j])}" for i in range(6) for j in range(6)
             if r[i][j] != (1.0 if i == j else 0.0)]
    note = (f"tuning element: linear map of dnux={num(p.get('dnux', 0.0))}, dnuy={num(p.get('dnuy', 0.0))} "
            "(MAD-X counts only the fractional phase advance of a matrix)")
    return ", ".join([f"MATRIX, L={num(p.get('l', 0.0))}"] + terms), note


def _rfcavity(p):
    # VOLT in V -> MV; PHI in rad -> LAG in units of 2 pi.
    return (f"RFCAVITY, L={num(p.get('l', 0.0))}, VOLT={num(p.get('VOLT', 0.0) * 1e-6)}, "
            f"HARMON={num(p.get('HARM', 0.0))}, LAG={num(p.get('PHI', 0.0) / (2.0 * math.pi))}"), ""


def _wiggler(p):
    return f"DRIFT, L={num(p.get('l', 0.0))}", "wiggler: no field parameters, written as a drift"


def _girder(p):
    return "MARKER", f"girder (support, l={num(p.get('l', 0.0))}), written as a marker"


#: Element type -> its MAD-X form: (class with attributes, comment) of the parameters, and for the types
#: MAD-X has no form for, what is written in their place.
FORMS = check_forms("MAD-X", {
    "Marker": Form(_marker),
    "Drift": Form(_drift),
    "ExactDrift": Form(_drift),
    "Dipole": Form(_sbend),
    "Quadrupole": Form(_quadrupole),
    "Sextupole": Form(_multipole(2, "k2", "SEXTUPOLE")),
    "Octupole": Form(_multipole(3, "k3", "OCTUPOLE")),
    "Tuning": Form(_matrix),
    "RFCavity": Form(_rfcavity),
    "Wiggler": Form(_wiggler, instead=lambda p: "a drift"),
    "Girder": Form(_girder, instead=lambda p: "a marker"),
})


def write(line_name, placements):
    """(text, replaced elements, renamed names) of the MAD-X element definitions and the LINE statement."""
    defs, items, line_name, renamed = foreign_plan(line_name, placements, WORDS)
    out = [f"! Line {line_name} written by zolvex: MAD-X element definitions (edge angles in rad).\n",
           "! USE and TWISS need a BEAM statement (particle and energy) besides these definitions.\n"]
    for name, type_name, p, note, _ in defs:
        text, comment = FORMS[type_name].write(p)
        comment = "; ".join(c for c in (note, comment) if c)
        out.append(f"{name}: {text};" + (f"  ! {comment}" if comment else "") + "\n")
    head = f"{line_name}: LINE=("
    out.append(wrap(head, items, ", ", 100, "    ") + ");\n")
    return "".join(out), replaced_elements(defs, FORMS), renamed


def write_lattice(filename, lattice, data, stacklevel):
    """The file of a lattice: the definitions and the line, then the BEAM statement MAD-X needs before
    USE, with the particle and its total energy (GeV) of the status record."""
    write_line(filename, FILETYPE, write, lattice.pyline.name, data.line(), append=False, stacklevel=stacklevel + 1)
    stat = data.status_record()
    particle = "PROTON" if stat["particle"] == PARTICLES_MAP["proton"] else "ELECTRON"
    with open(filename, "a+") as f:
        f.write(f"BEAM, PARTICLE={particle}, ENERGY={stat['energy'] / 1e9};\n")
