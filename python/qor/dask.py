"""The indicators on a dask DataFrame of many symbols in long format: one row
per symbol and bar, symbols mixed across partitions in any way.

    qor.dask.vexa(frame, column="close", by="symbol", length=14, phase=0, order="date")
    qor.dask.rsi(frame, column="close", by="symbol", length=14, order="date")

Each symbol's rows are brought into one partition and run there as one
series, in the order of `order` (a column; ties in the order the rows stand
in the frame). Without it the index orders them, but only when it is known
to increase from partition to partition (known divisions): partitions read
from files each number their rows from 0, so there it raises ValueError.
The result is a dask Series of float32 on the frame's index and partitions
(qor.dask.assign puts it on the frame's rows as a column); its values do not
depend on how the frame is split into partitions, and equal, bit for bit,
those of qor.vexa on the whole frame in that order.

When the index is the symbol and its divisions are known, every symbol is in
one partition already and nothing moves; then the rows run in the order they
stand, or of `order`. Otherwise the rows move once each way, in five stages:

    survey    each partition counts its rows by group of symbols (by hash)
              and tells the span of its order;
    plan      from all the tallies, deals the groups out to buckets of about
              as many rows, one bucket per worker thread, and says whether the
              rows must carry their order;
    split     each partition cuts its rows into one piece per bucket (numpy
              arrays, in order);
    run       each bucket, one task, runs its symbols from the pieces of
              every partition (as the columns of one block when they are whole
              bars of every symbol) and gives each partition its values back;
    assemble  each partition puts its values back on its rows.

Each stage is a plain function of pandas frames and named records (in
qor._exchange: a partition's Survey, the Plan, a Split's Piece per bucket and
Layout), so the whole exchange runs without a cluster too. The graph is one
layer of plain tasks, handed to dd.from_graph (dd.from_delayed on Dask
before its expression-based DataFrame).

>>> import dask.dataframe as dd, pandas as pd, qor.dask
>>> frame = pd.DataFrame({"symbol": ["a", "b"] * 40, "bar": [b // 2 for b in range(80)],
...                       "close": range(80)})
>>> index = qor.dask.rsi(dd.from_pandas(frame, npartitions=3), length=5, order="bar")
>>> index.compute().iloc[-2:].tolist()
[100.0, 100.0]
"""

import functools

import numpy as np
import pandas as pd

import dask
import dask.dataframe as dd
from dask.delayed import Delayed
from dask.highlevelgraph import HighLevelGraph

from . import _exchange as _x
from . import _many, _params

# Buckets of symbols, each run as one task: one for each worker thread. Every
# bucket adds a piece each way for every partition, tasks that cost the
# scheduler and the workers more than a finer balance saves.
_BUCKETS_PER_THREAD = 1
_MOST_BUCKETS = 256
# Symbols are hashed into this many groups per bucket, which the plan deals
# out to the buckets by their rows, so that the buckets run about as long.
_GROUPS_PER_BUCKET = 64


def vexa(frame, column="close", by="symbol", length=14, phase=0, order=None, raw=False,
         threads=1):
    """vexa(frame, column="close", by="symbol", length=14, phase=0, order=None, raw=False, threads=1)

    Adaptive moving average of every symbol of a dask DataFrame in long
    format, as a dask Series of float32 on the frame's index and partitions.

    column: the prices. by: the column (or the index's name) that holds the
    symbol. order: a column that orders each symbol's bars (default: the
    index, when the frame's divisions are known). length, phase, raw: as for
    qor.vexa (a dict gives one value per symbol). threads: threads of each
    partition's run (the workers already run partitions side by side).
    """
    return _call(_many.vexa, "vexa", frame, column, by, order,
                {"length": length, "phase": phase}, raw, threads)


def rsi(frame, column="close", by="symbol", length=14, order=None, raw=False, threads=1):
    """rsi(frame, column="close", by="symbol", length=14, order=None, raw=False, threads=1)

    Smoothed relative strength index of every symbol of a dask DataFrame in
    long format, as qor.dask.vexa runs the average.
    """
    return _call(_many.rsi, "rsi", frame, column, by, order, {"length": length}, raw, threads)


def assign(frame, **columns):
    """assign(frame, **columns)

    The frame with results of qor.dask.vexa or qor.dask.rsi on it as new
    columns, put on its rows partition by partition. frame.assign would
    align them by index instead: Dask's expression-based DataFrame then
    shuffles both, and where labels repeat, as in partitions read from files
    that each number their rows from 0, it pairs rows wrongly.

    >>> import dask.dataframe as dd, pandas as pd, qor.dask
    >>> frame = dd.from_pandas(pd.DataFrame({"symbol": ["a", "b"] * 40, "close": range(80),
    ...                                      "bar": [b // 2 for b in range(80)]}), 2)
    >>> frame = qor.dask.assign(frame, index=qor.dask.rsi(frame, length=5, order="bar"))
    >>> frame.compute().tail(2)
       symbol  close  bar  index
    78      a     78   39  100.0
    79      b     79   39  100.0
    """
    if not isinstance(frame, dd.DataFrame):
        raise TypeError(f"frame must be a dask DataFrame, not {type(frame).__name__}")
    for name, values in columns.items():
        if not isinstance(values, dd.Series) or values.npartitions != frame.npartitions:
            raise ValueError(f"{name} must be a dask Series on the frame's {frame.npartitions} "
                             "partitions, as qor.dask.vexa and qor.dask.rsi give")
    meta = pd.DataFrame({c: pd.Series([], dtype=t) for c, t in frame.dtypes.items()},
                        index=pd.Index([], dtype=frame.index.dtype, name=frame.index.name))
    for name, values in columns.items():
        meta[name] = pd.Series([], dtype=values.dtype)
    return dd.map_partitions(_put_columns, frame, *columns.values(), names=list(columns),
                             meta=meta, align_dataframes=False)


def _put_columns(part, *values, names):
    for name, column in zip(names, values):
        if not column.index.equals(part.index):
            raise ValueError(f"{name} does not stand on the rows of the frame's partitions")
    return part.assign(**{name: column.to_numpy() for name, column in zip(names, values)})


def _call(fn, kind, frame, column, by, order, params, raw, threads):
    _check(frame, column, by, order)
    _check_params(fn, params, raw, threads)
    meta = pd.Series([], dtype=np.float32, name=column)
    # Only the columns the rows need: a frame read from files reads no other.
    needed = [c for c in dict.fromkeys([column, by, order]) if c in frame.columns]
    if len(needed) < len(frame.columns):
        frame = frame[needed]
    if _one_symbol_per_partition(frame, by):
        return frame.map_partitions(_run_in_place, fn, column, by, order, params, raw, threads,
                                    meta=meta)
    return _exchange_graph(frame, _x.Job(kind, column, by, order, params, raw, threads), meta)


def _exchange_graph(frame, job, meta):
    """The graph of the five stages as one layer over the frame's
    partitions, and the series of its assembled partitions."""
    parts = frame.to_delayed()
    graph, outputs = _exchange_tasks([part.key for part in parts], job)
    layer = f"qor-{dask.base.tokenize(outputs)}"
    layers = HighLevelGraph.from_collections(layer, graph, dependencies=parts)
    return _series(layers, layer, outputs, job.kind, meta, frame.divisions)


def _exchange_tasks(parts, job):
    """The five stages' tasks over the partitions' keys `parts`, partitions x
    buckets pieces each way, written out as plain tasks (one call per task
    through dask.delayed would merge the graphs of its arguments each time,
    which costs more than the tasks' scheduling), and the keys of the
    assembled partitions, in order."""
    count = len(parts)
    buckets = max(1, min(count, _BUCKETS_PER_THREAD * _worker_threads(), _MOST_BUCKETS))
    token = dask.base.tokenize(parts, job, buckets)

    def key(stage, *at):
        return (f"{stage.__name__}-{token}", *at)

    # Functions with their fixed arguments bound, so that no argument but a
    # key is a tuple dask would read as a task.
    survey = functools.partial(_x.survey, groups=_GROUPS_PER_BUCKET * buckets, job=job)
    split, assemble = (functools.partial(f, job=job) for f in (_x.split, _x.assemble))
    the_plan = key(_x.plan)
    tallies = [key(_tally, i) for i in range(count)]
    marks = [key(_count, i) for i in range(count)]
    graph = {the_plan: (functools.partial(_x.plan, buckets), *tallies)}
    for i, part in enumerate(parts):
        graph[key(_x.survey, i)] = (survey, part)
        graph[key(_tally, i)] = (_tally, key(_x.survey, i))
        graph[key(_x.split, i)] = (split, part, key(_x.survey, i), the_plan)
        graph[key(_layout, i)] = (_layout, key(_x.split, i))
        for b in range(buckets):
            graph[key(_piece, b, i)] = (_piece, key(_x.split, i), b)
        # No bucket starts before every partition has cut all its pieces: a
        # mark per partition where its pieces are, and every bucket waits
        # for every mark (tiny, fetched with the pieces from the same
        # workers: a task gathering them would cost one more step). Else a
        # worker that has started a bucket holds up the pieces the others
        # wait for; and the buckets, all ready at once, are spread by the
        # scheduler one to a worker thread, where one at a time it would
        # put several on the worker that holds the most of their rows.
        graph[marks[i]] = (_count, *[key(_piece, b, i) for b in range(buckets)])
    run = functools.partial(_run_after, len(marks), job=job)
    for b in range(buckets):
        graph[key(_x.run, b)] = (run, *marks, *[key(_piece, b, i) for i in range(count)])
        for i in range(count):
            graph[key(_value, b, i)] = (_value, key(_x.run, b), i)
    for i in range(count):
        graph[key(_x.assemble, i)] = (assemble, key(_layout, i),
                                    *[key(_value, b, i) for b in range(buckets)])
    return graph, [key(_x.assemble, i) for i in range(count)]


def _series(layers, layer, keys, name, meta, divisions):
    """The series (named `name` in the graph) whose partitions are the
    `keys` of the graph's `layer`. Dask's expression-based DataFrame takes
    the graph as it is (dd.from_graph); before it, dd.from_delayed takes it
    as delayed objects, which costs the expression-based one a task more
    per partition."""
    if hasattr(dd, "from_graph"):
        return dd.from_graph(layers, meta, divisions, keys, name)
    outs = [Delayed(k, layers, layer=layer) for k in keys]
    return dd.from_delayed(outs, meta=meta, divisions=divisions, prefix=name, verify_meta=False)


def _run_after(marks, *inputs, job):
    """A bucket's run from its inputs: first the partitions' `marks`, then
    its pieces."""
    return _x.run(marks, *inputs[marks:], job=job)


def _value(values, at):
    return values[at]


def _count(*items):
    return len(items)


def _tally(survey):
    return survey.tally


def _piece(split, bucket):
    return split.pieces[bucket]


def _layout(split):
    return split.layout


def _worker_threads():
    """The threads of the distributed client's workers; without one (or its
    workers), the cores here. The values do not depend on it."""
    try:
        from distributed import get_client

        info = get_client().scheduler_info()["workers"]
    except (ImportError, ValueError):  # no distributed, or no client
        info = {}
    return sum(worker["nthreads"] for worker in info.values()) or _params.cores()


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


def _one_symbol_per_partition(frame, by):
    return frame.known_divisions and frame.index.name == by and by not in frame.columns


def _run_in_place(part, fn, column, by, order, params, raw, threads):
    prices, keys = part[column], _x.keys_of(part, by)
    if order is None:
        out = fn(prices.to_numpy(), by=keys.to_numpy(), raw=raw, threads=threads, **params)
    else:
        rows = np.argsort(_x.order_values(part, order), kind="stable")
        out = np.empty(len(part), dtype=np.float32)
        out[rows] = fn(prices.to_numpy()[rows], by=keys.to_numpy()[rows], raw=raw,
                       threads=threads, **params)
    return pd.Series(out, index=part.index, name=column)
