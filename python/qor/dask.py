"""The indicators on a dask DataFrame of many symbols in long format: one row
per symbol and bar, symbols mixed across partitions in any way.

    qor.dask.vexa(frame, column="close", by="symbol", length=14, phase=0, order=None)
    qor.dask.rsi(frame, column="close", by="symbol", length=14, order=None)

Each symbol's rows are brought into one partition and run there as one
series, in the order of `order` (a column) or, without it, of the index (ties
in the order the rows stand in the frame). The result is a dask Series of
float32 on the frame's index and partitions, so it can be assigned back as a
column; its values do not depend on how the frame is split into partitions,
and equal, bit for bit, those of qor.vexa on the whole frame in that order.

When the index is the symbol and its divisions are known, every symbol is in
one partition already and nothing moves; then the rows run in the order they
stand, or of `order`. Otherwise every partition sends each bucket of symbols
its rows (numpy arrays, in order), each bucket runs as one task, and sends
every partition its values back.

>>> import dask.dataframe as dd, pandas as pd, qor.dask
>>> frame = pd.DataFrame({"symbol": ["a", "b"] * 40, "close": range(80)})
>>> index = qor.dask.rsi(dd.from_pandas(frame, npartitions=3), length=5)
>>> index.compute().iloc[-2:].tolist()
[100.0, 100.0]
"""

import functools
import operator

import numpy as np
import pandas as pd

import dask.dataframe as dd
from dask.base import tokenize
from dask.dataframe.core import new_dd_object
from dask.highlevelgraph import HighLevelGraph

from . import _many

_MOST_ROWS = 2**31 - 1  # positions in a partition are int32
# Buckets of symbols, each run as one task: two for each worker thread keep
# the workers busy; more only add tasks (partitions x buckets each way), which
# cost the scheduler about a millisecond each.
_BUCKETS_PER_THREAD = 2
_MOST_BUCKETS = 256


def vexa(frame, column="close", by="symbol", length=14, phase=0, order=None, raw=False,
         threads=1):
    """vexa(frame, column="close", by="symbol", length=14, phase=0, order=None, raw=False, threads=1)

    Adaptive moving average of every symbol of a dask DataFrame in long
    format, as a dask Series of float32 on the frame's index and partitions.

    column: the prices. by: the column (or the index's name) that holds the
    symbol. order: a column that orders each symbol's bars (default: the
    index). length, phase, raw: as for qor.vexa (a dict gives one value per
    symbol). threads: threads of each partition's run (the workers already
    run partitions side by side).
    """
    return _run(_many.vexa, frame, column, by, order, {"length": length, "phase": phase}, raw,
                threads)


def rsi(frame, column="close", by="symbol", length=14, order=None, raw=False, threads=1):
    """rsi(frame, column="close", by="symbol", length=14, order=None, raw=False, threads=1)

    Smoothed relative strength index of every symbol of a dask DataFrame in
    long format, as qor.dask.vexa runs the average.
    """
    return _run(_many.rsi, frame, column, by, order, {"length": length}, raw, threads)


def _run(fn, frame, column, by, order, params, raw, threads):
    _check(frame, column, by, order)
    # Parameters out of range fail here rather than on a worker.
    fn(np.empty(0), by=np.empty(0), raw=raw, threads=threads, **params)
    meta = pd.Series([], dtype=np.float32, name=column)
    if _one_symbol_per_partition(frame, by):
        return frame.map_partitions(_run_in_place, fn, column, by, order, params, raw, threads,
                                    meta=meta)
    return _all_to_all(frame, functools.partial(_split, column=column, by=by, order=order),
                       functools.partial(_run_bucket, fn=fn, params=params, raw=raw,
                                         threads=threads),
                       functools.partial(_assemble, column=column), meta)


def _all_to_all(frame, split, run, assemble, meta):
    """One all-to-all each way, in numpy arrays: every partition sends each
    bucket of symbols its rows, every bucket sends each partition its values.
    The graph is written out as it is (partitions x buckets pieces a way)."""
    n = frame.npartitions
    buckets = _bucket_count(n)
    token = tokenize(frame, split, run, assemble, buckets)
    split_, piece, run_, back, out = (f"qor-{step}-{token}"
                                      for step in ("split", "piece", "run", "back", "assemble"))
    graph = {}
    for i in range(n):
        graph[(split_, i)] = (split, (frame._name, i), buckets)
        for b in range(buckets + 1):  # the last piece is the partition's index
            graph[(piece, i, b)] = (operator.getitem, (split_, i), b)
    for b in range(buckets):
        graph[(run_, b)] = (run, [(piece, i, b) for i in range(n)])
        for i in range(n):
            graph[(back, b, i)] = (operator.getitem, (run_, b), i)
    for i in range(n):
        graph[(out, i)] = (assemble, (piece, i, buckets), [(back, b, i) for b in range(buckets)])
    layers = HighLevelGraph.from_collections(out, graph, dependencies=[frame])
    return new_dd_object(layers, out, meta, frame.divisions)


def _bucket_count(partitions):
    """Buckets for the worker threads of the distributed client in use, or
    for this machine's cores. The values do not depend on it."""
    try:
        from distributed import get_client

        info = get_client().scheduler_info()["workers"]
        threads = sum(worker["nthreads"] for worker in info.values())
    except (ImportError, ValueError):  # no distributed, or no client
        threads = _many._cores()
    return max(1, min(partitions, _BUCKETS_PER_THREAD * threads, _MOST_BUCKETS))


def _check(frame, column, by, order):
    if not isinstance(frame, dd.DataFrame):
        raise TypeError(f"frame must be a dask DataFrame, not {type(frame).__name__}")
    if column not in frame.columns:
        raise ValueError(f"column {column!r} is not a column of the frame")
    dtype = frame[column].dtype
    if dtype != object and (pd.api.types.is_bool_dtype(dtype)
                            or not pd.api.types.is_numeric_dtype(dtype)):
        raise TypeError(f"column {column!r} must be numbers, not {dtype}")
    if by not in frame.columns and frame.index.name != by:
        raise ValueError(f"by {by!r} names neither a column nor the index of the frame")
    if order is not None and order not in frame.columns:
        raise ValueError(f"order {order!r} is not a column of the frame")


def _one_symbol_per_partition(frame, by):
    return frame.known_divisions and frame.index.name == by and by not in frame.columns


def _keys(part, by):
    return part[by] if by in part.columns else part.index.to_series(index=part.index)


def _run_in_place(part, fn, column, by, order, params, raw, threads):
    prices, keys = part[column], _keys(part, by)
    if order is None:
        out = fn(prices.to_numpy(), by=keys.to_numpy(), raw=raw, threads=threads, **params)
    else:
        rows = np.argsort(part[order].to_numpy(), kind="stable")
        out = np.empty(len(part), dtype=np.float32)
        out[rows] = fn(prices.to_numpy()[rows], by=keys.to_numpy()[rows], raw=raw,
                       threads=threads, **params)
    return pd.Series(out, index=part.index, name=column)


def _split(part, buckets, column, by, order):
    """A partition's rows by bucket of symbol, each bucket's in order, with
    their positions; and last, the partition's index."""
    if len(part) > _MOST_ROWS:
        raise ValueError(f"a partition of {len(part)} rows: split the frame finer")
    keys = _keys(part, by).to_numpy()
    ordering = (part.index if order is None else part[order]).to_numpy()
    prices = _many._series_values(part[column], f"column {column!r}")
    rows = np.argsort(ordering, kind="stable")
    # Buckets as 16-bit numbers: numpy sorts those stably by radix.
    bucket = (pd.util.hash_array(keys) % np.uint64(buckets)).astype(np.uint16)[rows]
    by_bucket = np.argsort(bucket, kind="stable")
    rows = rows[by_bucket]
    bounds = np.searchsorted(bucket[by_bucket], np.arange(buckets + 1))
    columns = [a[rows] for a in (keys, ordering, prices)] + [rows.astype(np.int32)]
    pieces = tuple(tuple(c[bounds[b]:bounds[b + 1]] for c in columns) for b in range(buckets))
    return pieces + (part.index,)


def _run_bucket(pieces, fn, params, raw, threads):
    """The rows of one bucket from every partition, run by symbol in order;
    the values go back in pieces, one per partition."""
    keys, ordering, prices = (np.concatenate([p[k] for p in pieces]) for k in range(3))
    # Each piece is in order already: a stable sort merges them, ties in
    # partition order.
    rows = np.argsort(ordering, kind="stable")
    values = np.empty(len(rows), dtype=np.float32)
    values[rows] = fn(prices[rows], by=keys[rows], raw=raw, threads=threads, **params)
    bounds = np.cumsum([0] + [len(p[3]) for p in pieces])
    return tuple((p[3], values[bounds[i]:bounds[i + 1]]) for i, p in enumerate(pieces))


def _assemble(index, pieces, column):
    values = np.empty(len(index), dtype=np.float32)
    filled = 0
    for positions, part_values in pieces:
        values[positions] = part_values
        filled += len(positions)
    if filled != len(index):  # a partition's rows came back short or twice
        raise RuntimeError(f"{filled} results for a partition of {len(index)} rows")
    return pd.Series(values, index=index, name=column)
