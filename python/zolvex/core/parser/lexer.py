"""Lexer of the command language.

``Lexer.tokenize(code)`` replaces ``Lexer.tokens`` with a new list of ``Token`` objects (kind code,
source text, value, line, column) that ends with an END token, and resets ``token_pos`` (the read
position) and ``token_count``. It never raises: text it cannot read becomes an INVALID token, which
the parser refuses with its place.
"""
from zolvex.core import _siblings
from zolvex.core._siblings import Token

__all__ = ["Lexer", "Token", "token_enum", "enum_token"]

#: Token kind name -> code ("NUMBER" 20, "IDENTIFIER" 22, "VAR" 30, ...).
token_enum = dict(_siblings.TOKEN_KINDS)
#: Token kind code -> name.
enum_token = {code: name for name, code in token_enum.items()}


class Lexer:
    """Token list of one command text with its read position.

    Attributes
    ----------
    tokens : list of Token
        The tokens of the last text (a new list at each `tokenize`).
    token_pos : int
        Read position of the parser.
    token_count : int
        Number of tokens to read.
    """

    __slots__ = ("tokens", "token_pos", "token_count")

    def __init__(self):
        self.tokens = []
        self.token_pos = 0
        self.token_count = 0

    def tokenize(self, code):
        """Replace ``tokens`` with the tokens of `code` (a str); never raises."""
        self.tokens = _siblings.tokenize(code)
        self.token_pos = 0
        self.token_count = len(self.tokens)
