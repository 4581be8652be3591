"""A streaming loop in Python: one bar at a time, the series saved with
pickle half way, then resumed from the saved bytes as a new process would.

    PYTHONPATH=build/python /usr/bin/python3 examples/streaming.py
"""

import math
import pickle

import numpy as np
import qor

prices = 100 + np.cumsum(np.random.default_rng(7).normal(size=400))

average = qor.Vexa(length=14, phase=0)
index = qor.Rsi(length=14)
seen = []
for price in prices[:200]:
    seen.append((average.update(price), index.update(price)))

# Save both series: their state is plain data, so the bytes are all it takes.
saved = pickle.dumps((average, index))
del average, index

average, index = pickle.loads(saved)
for price in prices[200:]:
    seen.append((average.update(price), index.update(price)))

# The same bars through the array functions: equal to the bit.
whole_average = qor.vexa(prices, length=14, phase=0, raw=True)
whole_index = qor.rsi(prices, length=14, raw=True)
same = all(
    np.float32(a) == whole_average[i] and np.float32(r) == whole_index[i]
    for i, (a, r) in enumerate(seen)
)
print(f"{len(seen)} bars, saved after 200: {len(saved)} bytes")
print(f"last average {seen[-1][0]:.4f}, index {seen[-1][1]:.4f}")
print("resumed series equals the whole-array run:", "yes" if same else "no")
print("ready:", average.ready, index.ready, "| a missing bar gives", average.peek(math.nan))
raise SystemExit(0 if same else 1)
