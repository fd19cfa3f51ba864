"""Native core of zolvex and the objects it works on."""
