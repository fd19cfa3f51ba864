"""MAD-X element definitions and the LINE statement."""
import math

from zolvex.core.writers.common import bend_attributes, foreign_plan, num, replaced_elements, wrap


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


def _madx_element(type_name, p):
    """(MAD-X class with attributes, comment) of one element."""
    g = p.get
    ln = g("l", 0.0)
    if type_name == "Marker":
        return "MARKER", ""
    if type_name in ("Drift", "ExactDrift"):
        return f"DRIFT, L={num(ln)}", ""
    if type_name == "Dipole":
        return f"SBEND, {bend_attributes(p)}", ""
    if type_name == "Quadrupole":
        return f"QUADRUPOLE, L={num(ln)}, K1={num(g('k1', 0.0))}", ""
    if type_name in ("Sextupole", "Octupole"):
        order, key = (2, "k2") if type_name == "Sextupole" else (3, "k3")
        if ln == 0.0:
            # A thin magnet carries its integrated strength: a thin multipole of that order.
            knl = ", ".join(["0"] * order + [num(g(key, 0.0))])
            return f"MULTIPOLE, KNL={{{knl}}}", ""
        return f"{type_name.upper()}, L={num(ln)}, {key.upper()}={num(g(key, 0.0))}", ""
    if type_name == "Tuning":
        r = _tuning_matrix(p)
        terms = [f"RM{i + 1}{j + 1}={num(r[i][j])}" for i in range(6) for j in range(6)
                 if r[i][j] != (1.0 if i == j else 0.0)]
        note = (f"tuning element: linear map of dnux={num(g('dnux', 0.0))}, dnuy={num(g('dnuy', 0.0))} "
                "(MAD-X counts only the fractional phase advance of a matrix)")
        return ", ".join([f"MATRIX, L={num(ln)}"] + terms), note
    if type_name == "RFCavity":
        # VOLT in V -> MV; PHI in rad -> LAG in units of 2 pi.
        return (f"RFCAVITY, L={num(ln)}, VOLT={num(g('VOLT', 0.0) * 1e-6)}, HARMON={num(g('HARM', 0.0))}, "
                f"LAG={num(g('PHI', 0.0) / (2.0 * math.pi))}"), ""
    if type_name == "Wiggler":
        return f"DRIFT, L={num(ln)}", "wiggler: no field parameters, written as a drift"
    if type_name == "Girder":
        return "MARKER", f"girder (support, l={num(ln)}), written as a marker"
    raise ValueError(f"Line.export: no MAD-X form for element type {type_name!r}")


#: Element types MAD-X has no form for -> what is written in their place.
SUBSTITUTES = {"Wiggler": lambda p: "a drift", "Girder": lambda p: "a marker"}


def write(line_name, placements):
    """(text, replaced elements, renamed names) of the MAD-X element definitions and the LINE statement."""
    defs, items, line_name, renamed = foreign_plan(line_name, placements, WORDS)
    out = [f"! Line {line_name} written by zolvex: MAD-X element definitions (edge angles in rad).\n",
           "! USE and TWISS need a BEAM statement (particle and energy) besides these definitions.\n"]
    for name, type_name, p, note, _ in defs:
        text, comment = _madx_element(type_name, p)
        comment = "; ".join(c for c in (note, comment) if c)
        out.append(f"{name}: {text};" + (f"  ! {comment}" if comment else "") + "\n")
    head = f"{line_name}: LINE=("
    out.append(wrap(head, items, ", ", 100, "    ") + ");\n")
    return "".join(out), replaced_elements(defs, SUBSTITUTES), renamed
