"""Timing shared by the benchmark scripts beside this file."""

import time


def best_of(repeats, run):
    """The shortest wall time, in seconds, of `repeats` calls of run()."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best
