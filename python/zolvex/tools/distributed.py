r"""Evaluating populations of candidates on a Dask cluster.

A ``Corvane`` cannot be pickled, so it cannot travel to another process. What can travel is the text it
is built from: the lattice's own script (its ``"zolvex"`` export: elements, line, status and start
optics) and the command texts that were parsed into it (variables, constraints, objectives). Each Dask
worker process builds its lattice from these texts once, the first time it receives work for them, and
then evaluates chunks of candidate rows with ``Corvane.evolution`` on its own pool of ``nkernel``
threads::

    import dask
    from dask.distributed import Client, LocalCluster
    from zolvex.tools.distributed import DaskEvolution, LatticeSource

    ring.parse(commands)                                  # the in-process lattice
    source = LatticeSource.from_lattice(ring, [commands])
    with LocalCluster(n_workers=2, threads_per_worker=1) as cluster, Client(cluster) as client:
        with DaskEvolution(client, source, nkernel=4) as evo:
            evo.evolution(variables, objectives, CV)      # as ring.evolution(variables, objectives, CV)

The rows give the values that ``ring.evolution`` gives in this process, bit for bit, as long as a
candidate's evaluation does not depend on the candidates evaluated before it on the same lattice (which
``lazy_compute`` with analyses that only the objectives need can make it do; chromaticity knobs do not:
every candidate starts with their members at k2 = 0).

A ``LatticeSource`` is a program: its script is executed (by ``build`` here and in every worker
process), so accept only sources you would accept code from. The workers name the lattices they keep
by a digest they compute themselves from the texts they receive.

Dask is an optional dependency (``pip install .[distributed]``); this module does not import it: the
``client`` is any object with the ``scatter``, ``submit``, ``gather``, ``run`` and ``scheduler_info``
methods of ``dask.distributed.Client``.
"""
import hashlib
import math
import os
import re
import tempfile
import threading
import warnings
from typing import Any, Dict, Tuple

import numpy as np

from zolvex.core.corvane import Corvane
from zolvex.core.interface.constants import KWD_INDEX
from zolvex.core.text import check_text

__all__ = ["LatticeSource", "DaskEvolution"]


def _lattice_script(lattice):
    """The script text of `lattice` (its "zolvex" export, which holds the current worker's element values)."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "lattice.py")
        lattice.export(path, "zolvex")
        with open(path) as f:
            return f.read()


def _digest(script, commands):
    """The SHA-256 digest of a script and its command texts, as hex."""
    digest = hashlib.sha256(script.encode("utf-8", "surrogatepass"))
    for text in commands:
        digest.update(b"\0" + text.encode("utf-8", "surrogatepass"))
    return digest.hexdigest()


def _without_start_optics(script, periodic):
    """`script` without its start-optics line when the lattice is periodic: a ring's start optics are
    its periodic solution, which a lattice holds as its last calculation left it (not yet recomputed
    after an assignment), while the rebuilt lattice has calculated afresh; they are not an input."""
    if not periodic:
        return script
    return "".join(line for line in script.splitlines(True) if not line.startswith("tws0={"))


def _native_state(lattice):
    """What a lattice computes with, as far as Python reads it: the options of its status record and
    its slice counts, and every element parameter at every position (NaN where an element does not
    carry it)."""
    stat = lattice["STAT"]
    record = {k: v for k, v in stat.items() if k not in ("Trx", "Try")}  # traces: as last calculated
    return record, lattice[:, list(KWD_INDEX)][1]


def _tables(lattice):
    """What the command texts define in `lattice`: the variables with their values and bounds, the
    numbers of constraints and objectives, the names of the named expressions."""
    return (lattice["VAR"], len(lattice["CONSTRAINT"]), len(lattice["OPTIMIZE"]), sorted(lattice["ID"]))


class LatticeSource:
    """The texts a process builds a lattice from: script text and command texts.

    Parameters
    ----------
    script : str
        A lattice script as ``Corvane.export(filename, "zolvex")`` writes it: run as Python, it builds
        exactly one ``Corvane``.
    commands : sequence of str
        The command texts to parse into the built lattice, in order.

    Attributes
    ----------
    script : str
        The lattice script (read only).
    commands : tuple of str
        The command texts (read only).
    key : str
        The SHA-256 digest of the texts, computed from them at each use (read only). A worker process
        computes it again from the texts it receives: a source cannot pass for another.
    num_variables, num_constraints, num_objectives : int
        The widths of the rows of a population (set by `from_lattice`; None otherwise until `build`).
    """

    __slots__ = ("_script", "_commands", "num_variables", "num_constraints", "num_objectives")

    def __init__(self, script, commands=()):
        if not isinstance(script, str):
            raise TypeError(f"the lattice script must be a str, not {type(script).__name__}")
        check_text(script, "LatticeSource: the lattice script")
        if isinstance(commands, str):
            commands = (commands,)
        commands = tuple(commands)
        for text in commands:
            if not isinstance(text, str):
                raise TypeError(f"every command text must be a str, not {type(text).__name__}")
            check_text(text, "LatticeSource: the command text")
        self._script = script
        self._commands = commands
        self.num_variables = self.num_constraints = self.num_objectives = None

    @property
    def script(self):
        """The lattice script."""
        return self._script

    @property
    def commands(self):
        """The command texts, in parsing order."""
        return self._commands

    @property
    def key(self):
        """The SHA-256 digest (hex) of the script and the command texts."""
        return _digest(self._script, self._commands)

    @classmethod
    def from_lattice(cls, lattice, commands=()):
        """The source of `lattice`: its script text and the command texts that were parsed into it.

        The script is the lattice's ``"zolvex"`` export: what its current worker computes with (status
        record, placements, element values, start optics), not the ``Line`` and ``Status`` objects
        it was built from. A lattice is built from the texts here, once, to check that it is the same
        lattice: the same status record (options and slice counts), the same element parameters at
        every position, the same script when exported again (names, placements and reversed flags; the
        start optics too for a transfer line), and the lattice's variables (names, values, bounds),
        constraints, objectives and named expressions from the commands.

        Raises
        ------
        TypeError
            `lattice` is not a ``Corvane`` or is an instance of a subclass of it (a worker rebuilds a
            ``Corvane`` from the script, without the subclass's own methods), or a command text is not
            a str.
        ValueError
            The lattice cannot be written as a script, the script does not rebuild it, or the commands
            do not define what was parsed into `lattice`.
        """
        if not isinstance(lattice, Corvane):
            raise TypeError(f"expected a Corvane, not {type(lattice).__name__}")
        if type(lattice) is not Corvane:
            raise TypeError(f"LatticeSource.from_lattice: the lattice is a {type(lattice).__name__}, a subclass of "
                            "Corvane; a worker rebuilds a Corvane from the lattice's script and would not run "
                            f"{type(lattice).__name__}'s own methods: build the lattice as a Corvane to evaluate "
                            "it on a cluster")
        name = lattice.pyline.name
        if not (isinstance(name, str) and name.isascii() and name.isidentifier()):
            # A line built as -RING is named "-RING"; the script binds the line to a variable.
            text = name if isinstance(name, str) else ""
            hint = re.sub(r"\W+", "_", text.encode("ascii", "ignore").decode()).strip("_") or "LINE"
            if text.startswith("-"):
                hint += "_REVERSED"
            if hint[0].isdigit():
                hint = "L_" + hint
            raise ValueError(f"LatticeSource.from_lattice: the line name {name!r} is not a Python name, which the "
                             "lattice's script needs as a variable: rename the line (lattice.pyline.name = "
                             f"{hint!r}) and call from_lattice again")
        try:
            script = _lattice_script(lattice)
        except ValueError as e:
            raise ValueError(f"LatticeSource.from_lattice: the lattice cannot be written as a script ({e})") from e
        source = cls(script, commands)
        rebuilt_lattice = _built_quietly(source)
        periodic = lattice["STAT"]["period"]
        (record, values), (rebuilt_record, rebuilt_values) = _native_state(lattice), _native_state(rebuilt_lattice)
        if (rebuilt_record != record or rebuilt_values.shape != values.shape
                or not np.array_equal(rebuilt_values, values, equal_nan=True)
                or _without_start_optics(_lattice_script(rebuilt_lattice), periodic)
                != _without_start_optics(script, periodic)):
            raise ValueError("LatticeSource.from_lattice: the script does not rebuild the lattice (its status "
                             "record, placements, element values or start optics differ)")
        expected, rebuilt = _tables(lattice), _tables(rebuilt_lattice)
        if rebuilt != expected:
            raise ValueError("the command texts do not define the variables, constraints, objectives and "
                             "named expressions of the lattice (variables, constraints, objectives, names: "
                             f"{expected!r} in the lattice, {rebuilt!r} from the commands)")
        return source

    def build(self):
        """A new ``Corvane`` from the script, with the commands parsed into it (in order).

        Raises
        ------
        ValueError
            The script builds no ``Corvane`` or more than one.
        """
        namespace = {"__name__": "__zolvex_lattice_script__"}
        exec(compile(self.script, "<zolvex lattice script>", "exec"), namespace)
        built = [v for v in namespace.values() if isinstance(v, Corvane)]
        if len(built) != 1:
            raise ValueError(f"the lattice script builds {len(built)} lattices, not one")
        lattice = built[0]
        for text in self.commands:
            lattice.parse(text)
        self.num_variables = len(lattice["VAR"][0])
        self.num_constraints = len(lattice["CONSTRAINT"])
        self.num_objectives = len(lattice["OPTIMIZE"])
        return lattice

    def __getstate__(self):
        return {name: getattr(self, name) for name in self.__slots__}

    def __setstate__(self, state):
        for name in self.__slots__:
            object.__setattr__(self, name, state.get(name))


def _built_quietly(source):
    """``source.build()`` without the warning of a lattice without periodic optics: a source holds the
    values of the last candidate its lattice evaluated, stable or not, and inside an evolution the
    stability constraint reports that, as it does in this process."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", r"(The one-turn matrix is unstable|No closed orbit found)",
                                RuntimeWarning)
        return source.build()


# ----------------------------------------------------------------------------------- worker side

#: (digest of the texts, nkernel) -> (lattice, lock) of this process: built once, used by one task at
#: a time (``Corvane.evolution`` must not run on one lattice from two threads).
_lattices: Dict[Tuple[str, int], Tuple[Any, threading.Lock]] = {}
#: The same key -> (constraints, objectives) of that lattice: the widths of its rows.
_widths: Dict[Tuple[str, int], Tuple[int, int]] = {}
_lattices_lock = threading.Lock()


def _worker_lattice(source, nkernel):
    # The digest is computed here from the texts received, never taken from the source: a source
    # that claimed another's key would otherwise be evaluated on the other's lattice.
    script, commands = source.script, source.commands
    if not isinstance(script, str) or not isinstance(commands, tuple) or \
            not all(isinstance(text, str) for text in commands):
        raise TypeError("a LatticeSource holds a str script and a tuple of str command texts")
    key = (_digest(script, commands), nkernel)
    with _lattices_lock:
        entry = _lattices.get(key)
        if entry is None:
            built = LatticeSource(script, commands)
            lattice = _built_quietly(built)
            # -1 is every processor of the worker process: the OMP_NUM_THREADS=1 that Dask gives its
            # workers, which set_parallel(-1) would follow, is meant for libraries that pick no count.
            lattice.set_parallel(nkernel if nkernel != -1 else _processors())
            _widths[key] = (built.num_constraints, built.num_objectives)
            entry = _lattices[key] = (lattice, threading.Lock())
        widths = _widths[key]
    return entry + widths


def _processors():
    """The processors this process may run on."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def _evaluate_chunk(source, nkernel, variables):
    """(CV, objectives, threads of the lattice's pool) of the candidate rows `variables` on this
    process's lattice of `source`."""
    lattice, lock, num_constraints, num_objectives = _worker_lattice(source, nkernel)
    variables = np.array(variables, dtype=np.float64, order="C")  # writable: a received array may not be
    rows = variables.shape[0]
    objectives = np.zeros((rows, num_objectives))
    cv = np.zeros((rows, num_constraints))
    with lock:
        lattice.evolution(variables, objectives, cv)
    return cv, objectives, lattice.nkernel


def _forget(key):
    """Drops this process's lattices of the source with digest `key`."""
    with _lattices_lock:
        for k in [k for k in _lattices if k[0] == key]:
            del _lattices[k]
            _widths.pop(k, None)


# ----------------------------------------------------------------------------------- client side

def _rows(array, what):
    if not isinstance(array, np.ndarray) or array.ndim != 2 or array.dtype != np.float64:
        raise TypeError(f"{what} must be a two-dimensional numpy array of float64")
    return array


class DaskEvolution:
    """``Corvane.evolution`` on the workers of a Dask cluster.

    Parameters
    ----------
    client : dask.distributed.Client
        The cluster's client.
    source : LatticeSource
        The texts each worker process builds its lattice from (once, at its first chunk).
    nkernel : int, optional
        Threads of each worker's lattice pool (``Corvane.set_parallel``); -1, the default, uses every
        processor the worker process may run on. The processor count of the worker processes caps it
        (not their ``OMP_NUM_THREADS``, which Dask sets to 1); a warning says when the pool came out
        smaller. With several worker processes on one machine, give each a share of the cores.
    chunk_size : int, optional
        Candidate rows per task; by default the population is split into four chunks per worker.
    """

    def __init__(self, client, source, nkernel=-1, chunk_size=None):
        if not isinstance(source, LatticeSource):
            raise TypeError(f"expected a LatticeSource, not {type(source).__name__}")
        if source.num_variables is None:
            source.build()  # the widths of the rows
        if not isinstance(nkernel, int) or (nkernel != -1 and nkernel < 1):
            raise ValueError(f"nkernel must be -1 or a positive int, not {nkernel!r}")
        if chunk_size is not None and (not isinstance(chunk_size, int) or chunk_size < 1):
            raise ValueError(f"chunk_size must be a positive int, not {chunk_size!r}")
        self.client = client
        self.source = source
        self.nkernel = nkernel
        self.chunk_size = chunk_size
        self._warned = False
        # Sent to every worker once; the tasks refer to it.
        self._source = client.scatter(source, broadcast=True)

    def evolution(self, variables, objectives, CV):
        """Evaluate the candidate rows of `variables`, filling `objectives` and `CV` in place.

        Parameters
        ----------
        variables : numpy.ndarray
            M x N float64, one candidate per row (N variables).
        objectives : numpy.ndarray
            M x L float64 (L objectives), filled with the weighted objective values.
        CV : numpy.ndarray
            M x P float64 (P constraints), filled with the constraint values.

        Raises
        ------
        TypeError
            An argument is not a two-dimensional float64 array.
        ValueError
            A width does not match the lattice's tables, `objectives` or `CV` has fewer rows than
            `variables`, or an output array is read-only. Nothing is evaluated then.
        """
        variables, objectives, CV = (_rows(variables, "variables"), _rows(objectives, "objectives"),
                                     _rows(CV, "CV"))
        s = self.source
        widths = ((variables, s.num_variables, "variables"), (objectives, s.num_objectives, "optima"),
                  (CV, s.num_constraints, "constraints"))
        for array, width, what in widths:
            if array.shape[1] != width:
                raise ValueError(f"Input numpy array:{array.shape[1]} doesn't match the {what}:{width}!")
        rows = variables.shape[0]
        for array, what in ((objectives, "objectives"), (CV, "CV")):
            if array.shape[0] < rows:
                raise ValueError(f"{what} has {array.shape[0]} rows for {rows} candidates")
            if not array.flags.writeable:
                raise ValueError(f"{what} is read-only")
        if rows == 0:
            return
        size = self.chunk_size
        if size is None:
            workers = max(1, len(self.client.scheduler_info().get("workers", ())))
            size = max(1, math.ceil(rows / (4 * workers)))
        starts = range(0, rows, size)
        futures = [self.client.submit(_evaluate_chunk, self._source, self.nkernel,
                                      np.ascontiguousarray(variables[a:a + size]), pure=False)
                   for a in starts]
        threads = self.nkernel
        for a, (cv, obj, pool) in zip(starts, self.client.gather(futures)):
            CV[a:a + len(cv)] = cv
            objectives[a:a + len(obj)] = obj
            threads = min(threads, pool)
        if 0 < threads < self.nkernel and not self._warned:
            self._warned = True
            n = self.nkernel
            warnings.warn(f"the worker lattices run {threads} thread(s), not {n}: the processor count of the "
                          "worker processes caps the pool", RuntimeWarning, stacklevel=2)

    def close(self):
        """Drop the workers' lattices of this source and release the scattered texts."""
        if self._source is None:
            return
        try:
            self.client.run(_forget, self.source.key)
        finally:
            self._source.release()
            self._source = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
