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
``lazy_compute`` with analyses that only the objectives need, and chromaticity knobs, can make it do).
A transfer line carries its start optics in the script with seven significant digits.

Dask is an optional dependency (``pip install .[distributed]``); this module does not import it: the
``client`` is any object with the ``scatter``, ``submit``, ``gather``, ``run`` and ``scheduler_info``
methods of ``dask.distributed.Client``.
"""
import hashlib
import math
import os
import tempfile
import threading
import warnings
from typing import Any, Dict, Tuple

import numpy as np

from zolvex.core.corvane import Corvane

__all__ = ["LatticeSource", "DaskEvolution"]


def _lattice_script(lattice):
    """The script text of `lattice` (its "zolvex" export, which holds the current worker's element values)."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "lattice.py")
        lattice.export(path, "zolvex")
        with open(path) as f:
            return f.read()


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
    key : str
        A digest of the texts: the name of the built lattice in a worker process.
    num_variables, num_constraints, num_objectives : int
        The widths of the rows of a population (set by `from_lattice`; None otherwise until `build`).
    """

    __slots__ = ("script", "commands", "key", "num_variables", "num_constraints", "num_objectives")

    def __init__(self, script, commands=()):
        if not isinstance(script, str):
            raise TypeError(f"the lattice script must be a str, not {type(script).__name__}")
        if isinstance(commands, str):
            commands = (commands,)
        commands = tuple(commands)
        for text in commands:
            if not isinstance(text, str):
                raise TypeError(f"every command text must be a str, not {type(text).__name__}")
        self.script = script
        self.commands = commands
        digest = hashlib.sha256(script.encode())
        for text in commands:
            digest.update(b"\0" + text.encode())
        self.key = digest.hexdigest()
        self.num_variables = self.num_constraints = self.num_objectives = None

    @classmethod
    def from_lattice(cls, lattice, commands=()):
        """The source of `lattice`: its script text and the command texts that were parsed into it.

        The element objects of the lattice first take the values its current worker holds
        (``Corvane.save``). A lattice is built from the texts here, once, to check that the commands
        give the lattice's variables (names, values, bounds), constraints, objectives and named
        expressions.

        Raises
        ------
        TypeError
            `lattice` is not a ``Corvane``, or a command text is not a str.
        ValueError
            The commands do not define what was parsed into `lattice`.
        """
        if not isinstance(lattice, Corvane):
            raise TypeError(f"expected a Corvane, not {type(lattice).__name__}")
        source = cls(_lattice_script(lattice), commands)
        expected, rebuilt = _tables(lattice), _tables(_built_quietly(source))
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
        for name, value in state.items():
            setattr(self, name, value)


def _built_quietly(source):
    """``source.build()`` without the warning of a lattice without periodic optics: a source holds the
    values of the last candidate its lattice evaluated, stable or not, and inside an evolution the
    stability constraint reports that, as it does in this process."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", r"(The one-turn matrix is unstable|No closed orbit found)",
                                RuntimeWarning)
        return source.build()


# ----------------------------------------------------------------------------------- worker side

#: (source key, nkernel) -> (lattice, lock) of this process: built once, used by one task at a time
#: (``Corvane.evolution`` must not run on one lattice from two threads).
_lattices: Dict[Tuple[str, int], Tuple[Any, threading.Lock]] = {}
_lattices_lock = threading.Lock()


def _worker_lattice(source, nkernel):
    key = (source.key, nkernel)
    with _lattices_lock:
        entry = _lattices.get(key)
        if entry is None:
            lattice = _built_quietly(source)
            lattice.set_parallel(nkernel)
            entry = _lattices[key] = (lattice, threading.Lock())
    return entry


def _evaluate_chunk(source, nkernel, variables):
    """(CV, objectives, threads of the lattice's pool) of the candidate rows `variables` on this
    process's lattice of `source`."""
    lattice, lock = _worker_lattice(source, nkernel)
    variables = np.array(variables, dtype=np.float64, order="C")  # writable: a received array may not be
    rows = variables.shape[0]
    objectives = np.zeros((rows, source.num_objectives))
    cv = np.zeros((rows, source.num_constraints))
    with lock:
        lattice.evolution(variables, objectives, cv)
    return cv, objectives, lattice.nkernel


def _forget(key):
    """Drops this process's lattices of the source with digest `key`."""
    with _lattices_lock:
        for k in [k for k in _lattices if k[0] == key]:
            del _lattices[k]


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
