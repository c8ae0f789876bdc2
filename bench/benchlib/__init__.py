"""Pieces of the side-by-side benchmark driven by bench/run."""
