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
stand, or of `order`. Otherwise the rows are shuffled by symbol and the
results shuffled back to the frame's partitions.

>>> import dask.dataframe as dd, pandas as pd, qor.dask
>>> frame = pd.DataFrame({"symbol": ["a", "b"] * 40, "close": range(80)})
>>> index = qor.dask.rsi(dd.from_pandas(frame, npartitions=3), length=5)
>>> index.compute().iloc[-2:].tolist()
[100.0, 100.0]
"""

import numpy as np
import pandas as pd

import dask.dataframe as dd

from . import _many

_PART = "_qor_partition"
_POS = "_qor_position"
_ORDER = "_qor_order"
_VALUE = "_qor_value"
_MOST_ROWS = 2**31 - 1  # positions in a partition are int32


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
    meta = pd.Series([], dtype=np.float32, name=column)
    if _one_symbol_per_partition(frame, by):
        return frame.map_partitions(_run_in_place, fn, column, by, order, params, raw, threads,
                                    meta=meta)
    n = frame.npartitions
    tagged = frame.map_partitions(_tag, column, by, order, meta=_tag(frame._meta, column, by, order))
    done = tagged.shuffle(by).map_partitions(
        _run_shuffled, fn, column, by, params, raw, threads,
        meta=_run_shuffled(tagged._meta, fn, column, by, params, raw, threads))
    # Range-partitioned on the partition number: part i goes back to partition i.
    back = done.set_index(_PART, divisions=list(range(n + 1)))
    return frame[column].map_partitions(_align, back, align_dataframes=False, meta=meta)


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


def _tag(part, column, by, order, partition_info=None):
    """The columns a symbol's run needs, with where each row came from."""
    if len(part) > _MOST_ROWS:
        raise ValueError(f"a partition of {len(part)} rows: split the frame finer")
    number = partition_info["number"] if partition_info else 0
    return pd.DataFrame({
        by: _keys(part, by).to_numpy(),
        column: part[column].to_numpy(),
        _ORDER: (part.index if order is None else part[order]).to_numpy(),
        _PART: np.full(len(part), number, dtype=np.int32),
        _POS: np.arange(len(part), dtype=np.int32),
    })


def _run_shuffled(part, fn, column, by, params, raw, threads):
    rows = np.lexsort((part[_POS].to_numpy(), part[_PART].to_numpy(), part[_ORDER].to_numpy()))
    values = fn(part[column].to_numpy()[rows], by=part[by].to_numpy()[rows], raw=raw,
                threads=threads, **params)
    return pd.DataFrame({_PART: part[_PART].to_numpy()[rows], _POS: part[_POS].to_numpy()[rows],
                         _VALUE: values})


def _align(prices, back):
    if len(back) != len(prices):  # a partition's rows came back short or twice
        raise RuntimeError(f"{len(back)} results for a partition of {len(prices)} rows")
    values = np.empty(len(prices), dtype=np.float32)
    values[back[_POS].to_numpy()] = back[_VALUE].to_numpy()
    return pd.Series(values, index=prices.index, name=prices.name)
