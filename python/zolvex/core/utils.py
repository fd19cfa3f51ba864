"""The status and options record of a lattice.

``Status`` carries one 256-byte record (the native ``StatusRecord`` it derives from) with item access
by field name::

    stat = Status(energy=6e9)
    stat["period"] = True
    stat[["npara", "dp0"]] = [4, 0.001]      # several fields, one value each
    stat[["second_order_chrom", "third_order_chrom"]] = False   # one value for all
    stat["energy"], stat[["Qx_unused"]]      # KeyError for an unknown name

Assignment checks the type (TypeError) and the range (ValueError) of every value before writing any;
the fields the lattice derives (``totalslice``, ``multipoleslice``, ``Trx``, ``Try``) are read only.
``DEFAULT_STATUS`` lists the values a new ``Status`` starts with.

A lattice built with a Status keeps it as ``lattice.stat``, and every change made through the Status
(item assignment, ``load_bytes``) reaches that lattice as ``lattice["energy"] = 6e9`` does: the Status
and the lattice never disagree. Build lattices that must differ from separate Status objects
(``stat.copy()``).
"""
import math
from typing import TYPE_CHECKING

from zolvex.core import _siblings
from zolvex.core.text import check_file_name, check_text

if TYPE_CHECKING:
    from typing import Any, Literal, TypedDict, Union

    from typing_extensions import Unpack

    class _StatusFields(TypedDict, total=False):
        """The fields of STAT_INDEPEND_FIELDS with the types they take."""
        misaligment: bool
        radiation: bool
        fluctuation: bool
        fringe: bool
        edge: bool
        lossmap: bool
        fma: bool
        slice: bool
        combineddipole: bool
        computedrivingterms: bool
        leaderordertermonly: bool
        nonlineartermonly: bool
        linear: bool
        period: bool
        npara: int
        dp0: float
        dp: float
        expand: bool
        particle: Union[int, Literal["electron", "proton"]]
        energy: float
        second_order_chrom: bool
        third_order_chrom: bool
        nperiods: int
        printout: bool
        transfermatrix: bool
        mincouple: float
        track_lines: int
        track_turns: int
        monitor_dp: float
        lazy_compute: bool
        larger_monitor_dp: float
        fast_2nd_order_RDTs: bool
        max_betax: float
        max_etax: float
        NP: int
        rf_dp: float
        rdt_fluctuation: bool
        local_twiss: bool
        off_momentum_rdts: bool
        off_rdts_observer: float
        max_da_range: int
        chrom_refpt: int
        off_or_on_DA: bool

__all__ = ["Status", "STAT_INDEPEND_FIELDS", "PARTICLES_MAP", "DEFAULT_STATUS"]

#: Particle name -> the code stored in the field ``particle`` (2 selects the proton rest energy, any
#: other code the electron rest energy). ``stat["particle"] = "proton"`` is accepted too.
PARTICLES_MAP = dict(_siblings.PARTICLES)

#: The fields a Status accepts by item assignment: every field except the ones the lattice derives.
STAT_INDEPEND_FIELDS = tuple(f for f in _siblings.STAT_FIELDS if f not in _siblings.STAT_DERIVED_FIELDS)

#: The 47 fields of a new Status, in record order: the defaults of the native record's field list
#: (the derived fields as a new lattice leaves them: slice counts 0, traces 10.0 = not computed).
DEFAULT_STATUS: "dict[str, Any]" = dict(_siblings.STAT_DEFAULTS)


class Status(_siblings.StatusRecord):
    """Status and options of a lattice: ``Status(**fields)`` starts from ``DEFAULT_STATUS``.

    Parameters
    ----------
    **kargs
        Fields of ``STAT_INDEPEND_FIELDS`` with their values.
    """

    __slots__ = ()

    def __init__(self, **kargs: "Unpack[_StatusFields]") -> None:
        super().__init__()
        # The defaults in one assignment: the record is checked as a whole (energy against the
        # particle's rest energy), and the derived fields keep the values of a new record.
        self[STAT_INDEPEND_FIELDS] = [DEFAULT_STATUS[key] for key in STAT_INDEPEND_FIELDS]
        for key, value in kargs.items():
            self[key] = value

    @classmethod
    def from_bytes(cls, data):
        """A Status with the options of the 256 bytes `data` (for example ``other.to_bytes()``).

        The bytes pass the checks of item assignment; the fields the lattice derives (``totalslice``,
        ``multipoleslice``, ``Trx``, ``Try``) are not taken from them and keep the values of a new
        Status.
        """
        stat = cls()
        stat.load_bytes(bytes(data))
        return stat

    def copy(self):
        """An independent Status with the same record (the derived fields included)."""
        stat = type(self)()
        stat._copy_from(self)
        return stat

    def __repr__(self):
        fields = self.to_dict()
        changed = ", ".join(f"{k}={fields[k]!r}" for k in STAT_INDEPEND_FIELDS if fields[k] != DEFAULT_STATUS[k])
        return f"{type(self).__name__}({changed})"

    def export(self, filename, filetype="zolvex"):
        """Append the options block of the lattice script to `filename` (``filetype == "zolvex"`` only).

        The block is Python that rebuilds this status as ``stat``: ``stat = Status()`` followed by one
        ``stat["field"] = value`` line for every field of ``STAT_INDEPEND_FIELDS`` (all of them, not only
        those that differ from ``DEFAULT_STATUS``, so that the script keeps its meaning if the defaults
        change). The derived fields are left to the lattice. Any other `filetype` writes nothing.

        Raises
        ------
        ValueError
            `filetype` or `filename` holds a lone surrogate (in a file name, one that names no byte);
            a field holds a value that is not finite (no door of a Status accepts one; a guard only).
        """
        check_text(filetype, "Status.export: the filetype")
        if filetype != "zolvex":
            return
        check_file_name(filename, "Status.export: the file name")
        values = self.to_dict()
        lines = ["stat = Status()\n"]
        for key in STAT_INDEPEND_FIELDS:
            v = values[key]
            if isinstance(v, float) and not math.isfinite(v):
                raise ValueError(f"Status.export: field {key} is {v!r}; only finite values can be exported")
            lines.append(f"stat[\"{key}\"] = {v!r}\n")
        with open(filename, "a+") as f:
            f.write("".join(lines))
