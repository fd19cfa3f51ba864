"""The test of text at the Python doors of the package (element, line and status names, lattice
texts, file names and types), the one the native doors apply: a str that holds a lone surrogate
(U+D800 ... U+DFFF on its own, as text decoded with ``errors="surrogateescape"`` does) has no UTF-8
form and is refused with one ``ValueError`` that says what the text was for and where it fails."""
import os

from zolvex.core._siblings import check_text

__all__ = ["check_text", "check_file_name"]


def check_file_name(filename, what):
    """Refuses a file name (str or path) with a lone surrogate that names no file, with the ValueError
    of `check_text`; U+DC80 ... U+DCFF pass, Python's names of the bytes of a file name that is not
    UTF-8 (``os.fsencode`` writes them back). Anything else is left to ``open``."""
    if isinstance(filename, os.PathLike):
        filename = os.fspath(filename)
    check_text(filename, what, file_name=True)
