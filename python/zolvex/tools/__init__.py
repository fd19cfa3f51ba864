"""Tools around the lattice objects: ``translate`` reads the package's lattice text."""
