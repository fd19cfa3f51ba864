"""zolvex: design and analysis of charged-particle accelerator lattices."""
