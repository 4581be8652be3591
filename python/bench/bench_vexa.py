"""Times qor.vexa over a long series against the C++ loop over the same bars.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/bench_vexa.py [bars]

The C++ loop (qor._native._time_vexa_loop, a hook for this benchmark) runs
qor::vexa_series over prices that are float32 already; qor.vexa also
converts the float64 input and allocates its result. The overhead should
stay under 10 %.
"""

import sys

import numpy as np

import qor
from timing import best_of


def main():
    bars = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeats = 7
    prices = 100.0 + np.cumsum(np.random.default_rng(1).normal(size=bars))
    cpp = qor._native._time_vexa_loop(prices.astype(np.float32), 14, 0, repeats)
    python = best_of(repeats, lambda: qor.vexa(prices, 14, 0))
    print(f"bars              {bars}")
    print(f"C++ loop          {cpp * 1e3:9.2f} ms  ({cpp / bars * 1e9:.1f} ns/bar)")
    print(f"qor.vexa (float64) {python * 1e3:8.2f} ms")
    print(f"overhead          {(python / cpp - 1) * 100:+8.1f} %")


if __name__ == "__main__":
    main()
