"""Lexer and parser of the command language (VAR, CONSTRAINT, OPTIMIZE, CHROM, expression lists)."""
