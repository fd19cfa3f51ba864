"""Parser of the command language.

Statements (keywords case-insensitive, ``#`` starts a comment)::

    VAR,NAME=$TTQ[1-8]$[0].k1, LOWER=-3, UPPER=3, STEP=1e-6;   independent variables
    VAR,TTQ8[0].l:=2/TTQ7[0].k2;                                dependent variable
    CONSTRAINT,EXPR:=DIM(ABS(END[0].betax-4.74),1e-2);          satisfied when 0
    OPTIMIZE,EXPR:=dnux_dJx,MAXIMIZE,WEIGHT=2;                  weight > 0 minimises
    CHROM,AIM_DQX=1.0,KNOB=CCXS1;                               chromaticity knob
    h11001;START[0].betax                                       expression list -> values

A ``Parser`` is bound to one native lattice by the lattice module; ``parse()`` reads the tokens of
its ``lexer`` from ``token_pos`` and returns the values of the expression statements. Errors raise
``SyntaxError``, ``ValueError`` or ``NameError`` naming the token and its line and column; a refused
text leaves the lattice's tables unchanged. Parsing never evaluates Python code.
"""
from zolvex.core import _siblings
from zolvex.core.parser.lexer import Lexer

__all__ = ["Parser", "value2enum"]

#: Keyword and function spelling (upper case) -> token kind code.
value2enum = dict(_siblings.KEYWORDS)


class Parser(_siblings.CommandParser):
    """Command parser of one lattice worker.

    Parameters
    ----------
    elems_index : dict
        Element name -> list of its positions in the line.

    Attributes
    ----------
    lexer : Lexer
        The parser's own lexer.
    history : list
        The token lists parsed so far (appended by the lattice module).
    """

    def __init__(self, elems_index):
        super().__init__(elems_index)
        self.lexer = Lexer()
        self.history = []

    def parse(self):
        """Parse ``lexer.tokens[lexer.token_pos:lexer.token_count]``.

        Returns
        -------
        list of float
            The values of the expression statements, in order (empty when there are none).
        """
        lexer = self.lexer
        values, lexer.token_pos = self._parse_tokens(lexer.tokens, lexer.token_pos, lexer.token_count)
        return values
