"""The indicators on a dask DataFrame of many symbols in long format: one row
per symbol and bar, symbols mixed across partitions in any way.

    qor.dask.vexa(frame, column="close", by="symbol", length=14, phase=0, order="date")
    qor.dask.rsi(frame, column="close", by="symbol", length=14, order="date")

Each symbol's rows are brought into one partition and run there as one
series, in the order of `order` (a column; ties in the order the rows stand
in the frame). Without it the index orders them, but only when it is known
to increase from partition to partition (known divisions): partitions read
from files each number their rows from 0, so there it raises ValueError. The result is a dask Series of
float32 on the frame's index and partitions, so it can be assigned back as a
column; its values do not depend on how the frame is split into partitions,
and equal, bit for bit, those of qor.vexa on the whole frame in that order.

When the index is the symbol and its divisions are known, every symbol is in
one partition already and nothing moves; then the rows run in the order they
stand, or of `order`. Otherwise every partition first counts its rows by group
of symbols, so that a plan can give each bucket of symbols about as many rows;
then every partition sends each bucket its rows (numpy arrays, in order), each
bucket runs as one task on a worker thread of its own, and sends every
partition its values back.

>>> import dask.dataframe as dd, pandas as pd, qor.dask
>>> frame = pd.DataFrame({"symbol": ["a", "b"] * 40, "bar": [b // 2 for b in range(80)],
...                       "close": range(80)})
>>> index = qor.dask.rsi(dd.from_pandas(frame, npartitions=3), length=5, order="bar")
>>> index.compute().iloc[-2:].tolist()
[100.0, 100.0]
"""

import functools
import heapq
import operator

import numpy as np
import pandas as pd

import dask.dataframe as dd
from dask.base import tokenize
from dask.dataframe.core import new_dd_object
from dask.highlevelgraph import HighLevelGraph, MaterializedLayer

from . import _many

_MOST_ROWS = 2**31 - 1  # positions in a partition are int32
# Buckets of symbols, each run as one task: one for each worker thread. Every
# bucket adds a piece each way for every partition, tasks that cost the
# scheduler and the workers more than a finer balance saves.
_BUCKETS_PER_THREAD = 1
_MOST_BUCKETS = 256
# Symbols are hashed into this many groups per bucket, which the plan deals
# out to the buckets by their rows, so that the buckets run about as long.
_GROUPS_PER_BUCKET = 64
_KINDS = {"vexa": _many._VEXA, "rsi": _many._RSI}  # by name: tasks must pickle


def vexa(frame, column="close", by="symbol", length=14, phase=0, order=None, raw=False,
         threads=1):
    """vexa(frame, column="close", by="symbol", length=14, phase=0, order=None, raw=False, threads=1)

    Adaptive moving average of every symbol of a dask DataFrame in long
    format, as a dask Series of float32 on the frame's index and partitions.

    column: the prices. by: the column (or the index's name) that holds the
    symbol. order: a column that orders each symbol's bars (default: the
    index, when the frame's divisions are known). length, phase, raw: as for qor.vexa (a dict gives one value per
    symbol). threads: threads of each partition's run (the workers already
    run partitions side by side).
    """
    return _run(_many.vexa, "vexa", frame, column, by, order,
                {"length": length, "phase": phase}, raw, threads)


def rsi(frame, column="close", by="symbol", length=14, order=None, raw=False, threads=1):
    """rsi(frame, column="close", by="symbol", length=14, order=None, raw=False, threads=1)

    Smoothed relative strength index of every symbol of a dask DataFrame in
    long format, as qor.dask.vexa runs the average.
    """
    return _run(_many.rsi, "rsi", frame, column, by, order, {"length": length}, raw,
                threads)


def _run(fn, kind, frame, column, by, order, params, raw, threads):
    _check(frame, column, by, order)
    _check_params(fn, params, raw, threads)
    meta = pd.Series([], dtype=np.float32, name=column)
    if _one_symbol_per_partition(frame, by):
        return frame.map_partitions(_run_in_place, fn, column, by, order, params, raw, threads,
                                    meta=meta)
    return _all_to_all(frame, functools.partial(_survey, by=by, order=order, params=params),
                       functools.partial(_split, column=column, order=order),
                       functools.partial(_run_bucket, kind=kind, params=params, raw=raw,
                                         threads=threads),
                       functools.partial(_assemble, column=column), meta)


def _all_to_all(frame, survey, split, run, assemble, meta):
    """One all-to-all each way, in numpy arrays: every partition sends each
    bucket of symbols its rows, every bucket sends each partition its values.
    Before it, every partition counts its rows by group of symbols and tells
    the span of its order; the plan from those deals the groups out to the
    buckets and says whether the rows must carry their order. The graph is
    written out as it is (partitions x buckets pieces a way)."""
    n = frame.npartitions
    workers = _worker_threads()
    buckets = max(1, min(n, _BUCKETS_PER_THREAD * len(workers), _MOST_BUCKETS))
    groups = _GROUPS_PER_BUCKET * buckets
    token = tokenize(frame, survey, split, run, assemble, buckets)
    survey_, told, plan, split_, piece, run_, back, out = (
        f"qor-{step}-{token}"
        for step in ("survey", "told", "plan", "split", "piece", "run", "back", "assemble"))
    sending, running, assembling = {}, {}, {}
    for i in range(n):
        sending[(survey_, i)] = (survey, (frame._name, i), groups)
        sending[(told, i)] = (operator.getitem, (survey_, i), 0)
    sending[plan] = (_plan, [(told, i) for i in range(n)], buckets)
    for i in range(n):
        sending[(split_, i)] = (split, (frame._name, i), (survey_, i), plan)
        for b in range(buckets):
            sending[(piece, i, b)] = (operator.getitem, (split_, i), b)
    for b in range(buckets):
        running[(run_, b)] = (run, [(piece, i, b) for i in range(n)])
        for i in range(n):
            running[(back, b, i)] = (operator.getitem, (run_, b), i)
    for i in range(n):  # where the split is: its last item stays there for this
        assembling[(out, i)] = (assemble, (split_, i), [(back, b, i) for b in range(buckets)])
    # Each bucket on a worker thread of its own: left to itself, the
    # scheduler puts several on the worker that holds the most of their rows.
    pinned = None if workers[0] is None else {
        "workers": functools.partial(_bucket_worker, workers), "allow_other_workers": True}
    # A worker takes out all the pieces of its partitions before it runs its
    # bucket: else the buckets that wait for them wait for that run too.
    first = {"priority": 1}
    layers = dict(frame.dask.layers)
    dependencies = dict(frame.dask.dependencies)
    for name, tasks, after, notes in ((split_, sending, {frame._name}, first),
                                      (run_, running, {split_}, pinned),
                                      (out, assembling, {split_, run_}, None)):
        layers[name] = MaterializedLayer(tasks, annotations=notes)
        dependencies[name] = after
    return new_dd_object(HighLevelGraph(layers, dependencies), out, meta, frame.divisions)


def _worker_threads():
    """A worker's address for each thread of the distributed client in use;
    without one (or its workers), None for each core here. The values do not
    depend on it."""
    try:
        from distributed import get_client

        info = get_client().scheduler_info()["workers"]
    except (ImportError, ValueError):  # no distributed, or no client
        info = {}
    threads = [address for address in sorted(info) for _ in range(info[address]["nthreads"])]
    return threads or [None] * _many._cores()


def _bucket_worker(workers, key):
    """The worker of a bucket's tasks, keyed (name, bucket, ...)."""
    return [workers[key[1] % len(workers)]]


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
    if order is None and not frame.known_divisions:
        # Partitions read from files each number their rows from 0: their
        # index says nothing of the order of the bars.
        raise ValueError("the frame's index is not known to increase from partition to "
                         "partition (its divisions are unknown), so it cannot order the bars: "
                         "give order=, the column that does (e.g. order=\"date\")")


def _check_params(fn, params, raw, threads):
    """Parameters out of range fail here rather than on a worker; a dict's
    values each by its key."""
    fn(np.empty(0), by=np.empty(0), raw=raw, threads=threads,
       **{name: 1 if isinstance(value, dict) else value for name, value in params.items()})
    for name, value in params.items():
        for key, one in (value.items() if isinstance(value, dict) else ()):
            try:
                fn(np.empty(0), by=np.empty(0), **{name: one})
            except (TypeError, ValueError) as fault:
                text = str(fault).removeprefix(f"{name} ")
                raise type(fault)(f"{name}[{key!r}] {text}") from None


def _check_keys(keys, params):
    """Every symbol that has rows needs its value in each dict of values."""
    for name, value in params.items():
        if isinstance(value, dict):
            for key in keys.tolist():
                if key not in value:
                    raise ValueError(f"{name} has no value for the key {key!r}")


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


def _occurring(codes, keys):
    """Only the keys that have rows (a categorical has its unused categories
    too), renumbered."""
    used = np.bincount(codes[codes >= 0], minlength=len(keys)) > 0
    if used.all():
        return codes, keys
    number = np.append(np.cumsum(used) - 1, -1)
    return number[codes], keys[used]


def _survey(part, groups, by, order, params):
    """What the plan needs of a partition: its rows in each group of symbols
    (by hash, the same in every partition) and the span of its order (None
    without rows, False when it is not numbers); and for its split, the rows'
    symbol numbers, the symbols, each symbol's group, each row's group (rows
    without a symbol in an extra one) and the rows in order (None when they
    are)."""
    if len(part) > _MOST_ROWS:
        raise ValueError(f"a partition of {len(part)} rows: split the frame finer")
    codes, keys = _occurring(*_many._codes(_keys(part, by), len(part)))
    _check_keys(keys, params)
    # -0.0 is the key 0.0 (factorize takes them as one): it must hash as one.
    hashed = keys + 0.0 if keys.dtype.kind in "fc" else keys
    key_group = (pd.util.hash_array(hashed) % np.uint64(groups)).astype(np.uint16)
    row_group = np.append(key_group, np.uint16(groups))[codes]
    rows_in = np.bincount(row_group, minlength=groups + 1)[:groups]
    ordering = _ordering(part, order)
    rows = None if _in_order(ordering) else np.argsort(ordering, kind="stable")
    if not len(ordering):
        span = None
    elif ordering.dtype.kind not in _NUMBERS:
        span = False
    else:
        span = (ordering[0], ordering[-1]) if rows is None else (ordering[rows[0]],
                                                                 ordering[rows[-1]])
    return (rows_in, span), (codes, keys, key_group, row_group, rows)


def _plan(told, buckets):
    """Each group of symbols' bucket, the groups with the most rows first,
    each to the bucket with the fewest rows so far; and whether the rows must
    carry their order to the buckets: not when every partition's order starts
    where the ones before it end, as a frame split by date does, so that a
    bucket's rows stand in order as they come, ties in partition order."""
    rows = np.sum([rows_in for rows_in, _ in told], axis=0)
    bucket = np.empty(len(rows) + 1, dtype=np.uint16)
    bucket[-1] = buckets  # rows without a symbol: none
    loads = [(0, b) for b in range(buckets)]
    for g in np.argsort(-rows, kind="stable"):
        load, b = heapq.heappop(loads)
        bucket[g] = b
        heapq.heappush(loads, (load + int(rows[g]), b))
    carry, end = False, None
    for _, span in told:
        if span is None:
            continue
        # False, or NaN or NaT (which compare false), or overlaps.
        if span is False or not span[0] <= span[1] or (end is not None and not end <= span[0]):
            carry = True
            break
        end = span[1]
    return bucket, carry


def _split(part, survey, plan, column, order):
    """A partition's rows by bucket of symbol, each bucket's in order: per
    bucket its symbols, each row's number among them, the prices as float32
    (the kernel rounds each price to float32 once, as numpy's cast does) and
    the order's values if the plan asks for them; and last, what the
    partition's assembly needs: its index, which rows went out in turn and
    where each bucket's begin."""
    codes, keys, key_group, row_group, rows = survey[1]
    group_bucket, carry = plan
    buckets = int(group_bucket[-1])
    key_bucket = group_bucket[key_group]
    by_bucket = np.argsort(key_bucket, kind="stable")
    key_bounds = np.concatenate([[0], np.cumsum(np.bincount(key_bucket, minlength=buckets))])
    # A symbol's number in its bucket, in the smallest type that holds them.
    widest = int(np.diff(key_bounds).max(initial=0))
    number = np.zeros(len(keys) + 1, dtype=np.uint8 if widest <= 2**8 else
                      np.uint16 if widest <= 2**16 else np.int32)
    number[by_bucket] = np.arange(len(keys)) - np.repeat(key_bounds[:-1], np.diff(key_bounds))
    row_bucket = group_bucket[row_group]
    if rows is not None:
        row_bucket = row_bucket[rows]
    # Stable by bucket (numpy sorts 16-bit numbers by radix), so each
    # bucket's rows stay in order.
    sent = np.argsort(row_bucket, kind="stable")
    if rows is not None:
        sent = rows[sent]
    bounds = np.concatenate([[0], np.cumsum(np.bincount(row_bucket, minlength=buckets + 1))])
    sent = sent[:bounds[buckets]].astype(np.int32)
    prices = _many._series_values(part[column], f"column {column!r}").astype(np.float32,
                                                                              copy=False)
    columns = [number[codes][sent], prices[sent]]
    if carry:
        columns.append(_ordering(part, order)[sent])
    pieces = tuple((keys[by_bucket[key_bounds[b]:key_bounds[b + 1]]],)
                   + tuple(c[bounds[b]:bounds[b + 1]] for c in columns) for b in range(buckets))
    return pieces + ((part.index, sent, bounds),)


_NUMBERS = "biufmM"  # dtype kinds that compare as numbers


def _ordering(part, order):
    """The values that order a partition's rows, as numpy compares them;
    missing values of a nullable column (pandas.NA) as NaN, which sorts
    last, as pandas sorts them."""
    values = part.index if order is None else part[order]
    dtype = values.dtype
    if isinstance(dtype, pd.api.extensions.ExtensionDtype) and pd.api.types.is_numeric_dtype(
            dtype) and not pd.api.types.is_bool_dtype(dtype):
        missing = values.isna().to_numpy()
        if not missing.any():
            return values.to_numpy(dtype=dtype.numpy_dtype)
        if dtype.kind in "iu" and not (values.abs() <= _EXACT_IN_DOUBLE).all():
            raise ValueError(f"order {order!r} holds missing values and integers beyond 2**53: "
                             "fill the missing ones")
        return values.to_numpy(dtype=np.float64, na_value=np.nan)
    return values.to_numpy()


_EXACT_IN_DOUBLE = 2**53


def _in_order(values):
    """Whether numbers stand in ascending order, so a stable sort would leave
    them as they are (NaN and NaT compare false: they are sorted)."""
    if values.dtype.kind not in _NUMBERS:
        return False
    return bool((values[1:] >= values[:-1]).all())


def _run_bucket(pieces, kind, params, raw, threads):
    """The rows of one bucket from every partition, run by symbol in order;
    the values go back in pieces, one per partition, in the rows' order there."""
    tables = [p[0] for p in pieces]
    numbers, keys = pd.factorize(np.concatenate(tables))
    keys = np.asarray(keys)
    bounds = np.cumsum([0] + [len(p[1]) for p in pieces])
    codes = np.empty(bounds[-1], dtype=np.int32)
    prices = np.empty(bounds[-1], dtype=np.float32)
    first = 0
    for i, (table, number, price, *_) in enumerate(pieces):
        np.take(numbers[first:first + len(table)].astype(np.int32), number,
                out=codes[bounds[i]:bounds[i + 1]])
        prices[bounds[i]:bounds[i + 1]] = price
        first += len(table)
    # Each piece is in order already: unless the plan found they follow one
    # another, a stable sort merges them, ties in partition order.
    rows = None
    if len(pieces[0]) > 3:
        ordering = np.concatenate([p[3] for p in pieces])
        rows = None if _in_order(ordering) else np.argsort(ordering, kind="stable")
    if rows is not None:
        prices, codes = prices[rows], codes[rows]
    per_row = _many._row_params(params, codes, keys)
    values = _many._run_groups(_KINDS[kind], prices, codes, len(keys), per_row, raw,
                               _many._threads(threads, len(keys), len(codes)))
    if rows is not None:
        values, in_order = np.empty_like(values), values
        values[rows] = in_order
    return tuple(values[bounds[i]:bounds[i + 1]] for i in range(len(pieces)))


def _assemble(split, pieces, column):
    index, rows, bounds = split[-1]
    values = np.empty(len(index), dtype=np.float32)
    if len(rows) < len(index):  # rows without a symbol
        values.fill(np.nan)
    for b, part_values in enumerate(pieces):
        if len(part_values) != bounds[b + 1] - bounds[b]:  # a piece came back short or long
            raise RuntimeError(f"{len(part_values)} results for {bounds[b + 1] - bounds[b]} rows")
        values[rows[bounds[b]:bounds[b + 1]]] = part_values
    return pd.Series(values, index=index, name=column)
