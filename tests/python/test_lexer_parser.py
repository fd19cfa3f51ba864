"""Lexer tokens and places, the shared token tables, and clean errors of an unbound parser."""
import pytest

from zolvex.core.parser.lexer import Lexer, Token, enum_token, token_enum
from zolvex.core.parser.parser import Parser, value2enum


def kinds(tokens):
    return [enum_token[t.kind] for t in tokens]


def test_tokens_with_places():
    lx = Lexer()
    lx.tokenize("VAR,NAME=$TTQ[1-8]$[0].k1;\n  h21000@p01 # comment\n")
    toks = lx.tokens
    assert kinds(toks) == ["VAR", "COMMA", "NAME", "ASSIGN", "REGEX", "LBRACKET", "NUMBER", "RBRACKET", "DOT",
                           "IDENTIFIER", "SEMICOLON", "IDENTIFIER", "END"]
    assert [t.text for t in toks[:5]] == ["VAR", ",", "NAME", "=", "$TTQ[1-8]$"]
    assert (toks[6].value, toks[6].line, toks[6].column) == (0.0, 1, 21)
    assert (toks[11].text, toks[11].line, toks[11].column) == ("h21000@p01", 2, 3)
    assert (toks[-1].line, toks[-1].column) == (3, 1)
    assert lx.token_pos == 0 and lx.token_count == len(toks)


def test_tables_agree():
    assert token_enum["NUMBER"] == 20 and token_enum["IDENTIFIER"] == 22
    assert all(enum_token[code] == name for name, code in token_enum.items())
    assert value2enum["CONSTRAINT"] == token_enum["CONSTRAINT"] and value2enum["DIM"] == token_enum["DIM"]
    assert Token(20, "1.5", 1.5) == Token(20, "1.5", 1.5, 1, 1)


def test_each_tokenize_gives_a_new_list_and_parsing_keeps_it():
    p = Parser({"START": [0]})
    p.lexer.tokenize("1+2; 3")
    first = p.lexer.tokens
    snapshot = [(t.kind, t.text, t.value, t.line, t.column) for t in first]
    assert p.parse() == [3.0, 3.0]
    assert p.lexer.token_pos == len(first)
    assert [(t.kind, t.text, t.value, t.line, t.column) for t in first] == snapshot
    p.lexer.tokenize("4")
    assert p.lexer.tokens is not first
    # A replay: the history entry is set back with its read position and count.
    p.history.append(first)
    p.lexer.tokens, p.lexer.token_pos, p.lexer.token_count = first, 0, len(first)
    assert p.parse() == [3.0, 3.0]
    assert p.history == [first] and p.history[0] is first


def test_read_position_and_count_are_honoured():
    p = Parser({})
    p.lexer.tokenize("1;2;3")
    p.lexer.token_pos = 2
    assert p.parse() == [2.0, 3.0]
    p.lexer.token_pos, p.lexer.token_count = 0, 3  # tokens "1" ";" "2"
    assert p.parse() == [1.0, 2.0]


ERRORS = [
    ("1+(2", SyntaxError, "line 1, column 5"),
    ("1 2", SyntaxError, "'2' at line 1, column 3"),
    ("3 ? 4", SyntaxError, "'?'"),
    ("FOO,EXPR:=1;", SyntaxError, "unknown statement keyword 'FOO'"),
    ("SQRT(1,2)", SyntaxError, "takes 1 argument"),
    ("1e999", ValueError, "out of range"),
    ("Qx", ValueError, "not bound to a lattice"),
    ("\n  START[0].betax", ValueError, "line 2, column 3"),
    ("VAR,NAME=Q[0].k1;", ValueError, "not bound"),
    ("CONSTRAINT,EXPR:=1;", ValueError, "not bound"),
    ("CHROM,AIM_DQX=1,KNOB=S;", ValueError, "not bound"),
    ("(" * 1000 + "1" + ")" * 1000, SyntaxError, "nested"),
    ("-" * 100000 + "1", SyntaxError, "nested"),
    ("+".join(["1"] * 100000), None, None),  # long flat sums are fine
    ("Qx;\udcff", SyntaxError, "not valid UTF-8"),  # lone surrogates have no UTF-8 form
]


@pytest.mark.parametrize("text,exc,message", ERRORS, ids=[e[0][:20] for e in ERRORS])
def test_unbound_parser_errors_are_clean_exceptions(text, exc, message):
    p = Parser({"START": [0], "END": [1]})
    p.lexer.tokenize(text)
    if exc is None:
        assert p.parse() == [100000.0]
        return
    with pytest.raises(exc, match=message.replace("(", r"\(").replace("?", r"\?")):
        p.parse()
    assert p.lexer.token_pos == 0  # a refused text is not consumed


def test_text_that_is_not_a_str_is_refused_at_parse_time():
    p = Parser({})
    p.lexer.tokenize(None)  # never raises
    with pytest.raises(SyntaxError, match="NoneType"):
        p.parse()


@pytest.mark.parametrize("tokens,exc", [("1;2", TypeError), ([1, 2], TypeError), (None, TypeError)])
def test_foreign_token_lists_are_refused(tokens, exc):
    p = Parser({})
    p.lexer.tokens, p.lexer.token_pos, p.lexer.token_count = tokens, 0, 2
    with pytest.raises(exc):
        p.parse()


@pytest.mark.parametrize("index,exc", [([], TypeError), ({1: [0]}, TypeError), ({"Q": 0}, TypeError),
                                       ({"Q": [-1]}, ValueError), ({"Q": ["0"]}, TypeError),
                                       ({"Q": [True]}, TypeError)])
def test_parser_refuses_a_bad_element_index(index, exc):
    with pytest.raises(exc):
        Parser(index)


def test_parser_attributes_and_nothing_unsafe_exposed():
    p = Parser({"START": [0]})
    assert isinstance(p.lexer, Lexer) and p.history == [] and p.bound is False
    assert not hasattr(p, "bind_lattice")


SHARED = {
    "zolvex.core.interface.constants": ["KWD_INDEX", "INDEX_KWD", "TWS_INDEX", "INDEX_TWS", "LOC_INDEX", "INDEX_LOC",
                                        "GLB_INDEX", "INDEX_GLB", "ALL_INDEX", "ELEM_INDEX", "INDEX_ELEM",
                                        "POSITION_DEPEND_NAMES", "DEFAULT_ELEM_KARGS"],
    "zolvex.core.parser.lexer": ["token_enum", "enum_token"],
    "zolvex.core.parser.parser": ["value2enum"],
    "zolvex.core.utils": ["STAT_INDEPEND_FIELDS", "PARTICLES_MAP", "DEFAULT_STATUS"],
}
TYPES = {
    "zolvex.core.elements": ["Line", "Element", "Marker", "Drift", "ExactDrift", "Dipole", "Quadrupole", "Sextupole",
                             "Octupole", "Tuning", "Girder", "RFCavity", "Wiggler"],
    "zolvex.core.parser.lexer": ["Token", "Lexer"],
    "zolvex.core.parser.parser": ["Parser"],
    "zolvex.core.utils": ["Status"],
}


def test_the_lattice_modules_imports_exist():
    import importlib
    assert sum(len(v) for v in SHARED.values()) == 19
    for module, names in SHARED.items():
        m = importlib.import_module(module)
        for name in names:
            assert hasattr(m, name), f"{module}.{name}"
    for module, names in TYPES.items():
        m = importlib.import_module(module)
        for name in names:
            assert isinstance(getattr(m, name), type), f"{module}.{name}"
