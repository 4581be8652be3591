"""qor.vexa and qor.rsi: one series, many series in a 2-D array or a
DataFrame, or a long array split into series by group keys. The work is the
C++ loops' in qor._native; this module sends each shape of prices to its
loop, with what _inputs reads, _keys numbers and _params checks."""

import numpy as np

from . import _arrow, _keys, _native
from ._inputs import (chosen, column_position, frame_block, is_frame, is_one_series, is_series,
                      names_a_column, pandas, polars, polars_series, position, series_values,
                      side_by_side)
from ._params import (aligned, axis_of, column_params, listed, parameter_sets, row_params,
                      threads_for)


def vexa(prices, length=14, phase=0, raw=False, *, axis=0, by=None, column=None, threads=None,
         zip=False):
    """vexa(prices, length=14, phase=0, raw=False, *, axis=0, by=None, column=None, threads=None, zip=False)

    Adaptive moving average of one series or many, computed in C++ bar by bar.

    prices: the bars, each value rounded to float32 once, to nearest:
        - one series: any 1-D array-like of numbers (list, numpy array of
          any float or integer dtype, pandas Series);
        - many series: a 2-D array, each column a series (axis=0, bars down
          the rows) or each row a series (axis=1); a pandas DataFrame, each
          column a series;
        - a long array split into series by by=, below;
        - Arrow data, through the Arrow PyCapsule interface: a polars Series
          (giving a polars Series of the same name), a pyarrow array or
          chunked array (giving a numpy array); a polars DataFrame, each
          column a series (giving a polars DataFrame). Nulls are missing
          bars; float64 and float32 without nulls are read in place.
    length: the nominal smoothing length in bars, 1 to 1000000: a number,
        one per bar (an array shaped like prices), or for many series one
        per series (1-D, one per column; with by=, a dict of key to value).
    phase: -100 to 100, how much of the price's lead over the first smoothing
        stage is added back; given as length is.
    raw: False gives NaN on bars with no value of their own (the first 30
        finite prices, and prices that are not finite); True gives exactly
        what the export returned (0.0 during the first 30 bars).
    by: group keys, one per row (bar) of prices, or the label of a column of
        a DataFrame (a tuple for MultiIndex columns): each key's rows are one
        series, in the order they appear (they need not be adjacent); the
        results stand on the same rows. A Series of keys is aligned on the
        prices' index, as pandas aligns. Rows whose key is missing (None,
        NaN, NaT, a masked cell) belong to no series and give NaN, with one
        RuntimeWarning that counts them (pandas.read_csv reads a ticker "NA"
        as missing unless given keep_default_na=False). A DataFrame's other
        columns are each split this way. A dict of per-key values needs a
        value for every key that has rows.
    column: for a frame, the label of the prices' column, or a list of
        labels: only those run (default: every column but by's).
    threads: how many threads run the series: by default every core when
        there is more than one series and enough bars, else one.

    A parameter grid: for one series (1-D, without by=), a parameter given
    as a list or tuple runs the series once per value, one column each (a
    per-bar parameter of one series is then an array or a pandas Series).
    With lists for both length and phase, every length with every phase
    (length first: [(l1, p1), (l1, p2), (l2, p1), ...]); zip=True pairs them
    instead, the lists being as long. A number given beside a list is used
    in every column.

    Returns float32 values shaped as prices: an array, a Series on the same
    index, or a DataFrame on the same index and columns (by's column left
    out). Each series' values equal those it gives run alone, bit for bit.
    A grid gives a 2-D array of bars x parameter sets, or for a Series a
    DataFrame on its index whose columns are labelled by the listed
    parameters (an Index named after the one, a MultiIndex for several).
    A missing value of a nullable pandas column (pandas.NA) or a masked cell
    of a numpy masked array is a missing bar, like NaN. A length or phase out
    of range raises ValueError naming it (and the value, for more than one).

    >>> import numpy as np, qor
    >>> prices = 100 + np.cumsum(np.random.default_rng(7).normal(size=100))
    >>> avg = qor.vexa(prices, length=10, phase=50)
    >>> bool(np.isnan(avg[:30]).all()), bool(np.isfinite(avg[30:]).all())
    (True, True)
    >>> block = np.column_stack([prices, prices[::-1]])
    >>> both = qor.vexa(block, length=[10, 20], phase=50)
    >>> bool((both[:, 0].view(np.uint32) == avg.view(np.uint32)).all())
    True
    >>> qor.vexa(prices, length=[10, 20], phase=[0, 50]).shape
    (100, 4)
    """
    params = {"length": length, "phase": phase}
    return _run(_VEXA, prices, params, raw, axis, by, threads, zip, column)


def rsi(prices, length=14, raw=False, *, axis=0, by=None, column=None, threads=None, zip=False):
    """rsi(prices, length=14, raw=False, *, axis=0, by=None, column=None, threads=None, zip=False)

    Smoothed relative strength index (0 to 100) of one series or many,
    computed in C++ bar by bar.

    prices, axis, by, column, threads, zip: as for qor.vexa.
    length: the smoothing length in bars, 1 to 32768: a number, one per bar,
        or for many series one per series (a series takes it when it starts
        or restarts); for one series, a list or tuple is a grid, a column
        per length.
    raw: False gives NaN on bars with no value of their own (start and warm-up
        bars, prices that are not finite); True gives exactly what the export
        returned (50.0 during start and warm-up).

    Returns float32 values shaped as prices, as qor.vexa does; missing values
    and lengths out of range as there.

    >>> import qor
    >>> index = qor.rsi([float(p) for p in range(100, 160)], length=5)
    >>> float(index[-1])
    100.0
    >>> import pandas as pd
    >>> frame = pd.DataFrame({"symbol": ["a", "b"] * 30, "close": range(60)})
    >>> qor.rsi(frame, length=5, by="symbol").iloc[-2:].to_dict("list")
    {'close': [100.0, 100.0]}
    >>> qor.rsi(pd.Series(range(100, 160)), length=[5, 10]).columns.tolist()
    [5, 10]
    """
    return _run(_RSI, prices, {"length": length}, raw, axis, by, threads, zip, column)


class _Kind:
    def __init__(self, one, columns, groups, pieces):
        self.one, self.columns, self.groups, self.pieces = one, columns, groups, pieces


_VEXA = _Kind(_native.vexa, _native._vexa_columns, _native._vexa_groups, _native._vexa_pieces)
_RSI = _Kind(_native.rsi, _native._rsi_columns, _native._rsi_groups, _native._rsi_pieces)


def _run(kind, prices, params, raw, axis, by, threads, pairs=False, column=None):
    if isinstance(axis, bool) or not isinstance(axis, (int, np.integer)):
        raise TypeError(f"axis must be 0 or 1, not {type(axis).__name__}")
    if not isinstance(pairs, bool):
        raise TypeError(f"zip must be True or False, not {type(pairs).__name__}")
    table = _arrow.table(prices)
    if table is not None:
        return _run_table(kind, table, params, raw, by, threads, column)
    if column is not None and not is_frame(prices):
        raise TypeError(f"column names a frame's columns: prices are a {type(prices).__name__}")
    if _arrow.speaks_arrow(prices) and not isinstance(prices, np.ndarray) \
            and not is_series(prices) and not is_frame(prices):  # pandas speaks Arrow too
        return _run_arrow(kind, prices, params, raw, axis, by, threads, pairs)
    grid = listed(params)
    one_series = not is_frame(prices) and by is None and is_one_series(prices)
    if grid and one_series:
        axis_of(axis, 1)
        return _run_grid(kind, prices, params, grid, raw, threads, pairs)
    if pairs:
        raise ValueError("zip=True pairs the lists of a parameter grid: one series (1-D, "
                         "without by=) with parameters given as lists")
    if is_frame(prices):
        return _run_frame(kind, prices, params, raw, by, threads, column)
    if np.ma.isMaskedArray(prices):  # masked cells are missing bars
        prices = _native._floats(prices, "prices", np.ndim(prices))
    if is_series(prices):
        params = {name: aligned(value, prices.index, name) for name, value in params.items()}
    if by is not None:
        return _run_keyed(kind, prices, params, raw, axis, by, threads)
    ndim = np.ndim(prices) if not isinstance(prices, (str, bytes)) else 0
    if ndim == 2:
        axis = axis_of(axis, 2)
        rows, cols = np.shape(prices)
        series = cols if axis == 0 else rows
        return kind.columns(prices, *column_params(params), raw,
                            threads_for(threads, series, rows * cols), axis)
    if ndim > 2:
        raise ValueError(f"prices must be 1-D or 2-D, not {ndim}-D")
    axis_of(axis, 1)
    threads_for(threads, 1, 0)  # one series runs on one thread; the argument is still checked
    return kind.one(prices, *params.values(), raw)


def _run_arrow(kind, prices, params, raw, axis, by, threads, pairs):
    """An Arrow array or stream of numbers (a pyarrow array, a polars
    Series): a polars Series gives a polars Series of the same name back, or
    for a parameter grid a polars DataFrame of a column per set; anything
    else a numpy array."""
    values = _arrow.floats(prices, "prices")
    out = _run(kind, values, params, raw, axis, by, threads, pairs)
    series = polars_series(prices)
    if series is None:
        return out
    if out.ndim == 1:
        return series(prices.name, out)
    grid = listed(params)
    _, labels = parameter_sets(params, grid, pairs)
    names = [_grid_name(grid, label) for label in labels]
    if len(set(names)) < len(names):
        raise ValueError(f"the grid's sets {names} repeat: a polars DataFrame's columns need "
                         "names of their own")
    return polars().DataFrame([series(name, out[:, j]) for j, name in enumerate(names)])


def _grid_name(grid, label):
    """A parameter set's column name, as the qor tool names its columns:
    length_5_phase_50."""
    return "_".join(f"{name}_{value}" for name, value in zip(grid, label))


def _run_table(kind, table, params, raw, by, threads, column):
    """A polars DataFrame or a pyarrow Table: its columns (or column's) read
    through Arrow, by a column of keys or keys given; a frame of its kind of
    the results."""
    names = table.names
    kept = list(range(len(names)))  # by position: a pyarrow Table's names may repeat
    keys = by
    if isinstance(by, str):
        at = position(names, by, "by")
        kept.remove(at)
        keys = table.column(at)
    if column is not None:
        picked = chosen([names[j] for j in kept], column, names)
        kept = [kept[position([names[j] for j in kept], label, "column")] for label in picked]
    labels = [names[j] for j in kept]
    columns = [_arrow.floats(table.column(j), f"prices column {names[j]!r}") for j in kept]
    if keys is not None:
        block = _keyed_block(kind, columns, keys, params, raw, threads, table.rows)
        return table.make(labels, list(block))
    block = side_by_side(columns, table.rows)
    out = kind.columns(block, *column_params(params), raw,
                       threads_for(threads, len(columns), block.size), 0)
    return table.make(labels, [out[:, j] for j in range(len(columns))])


def _run_grid(kind, prices, params, grid, raw, threads, pairs):
    """One series once per parameter set, a column each: the series' float32
    values repeated across the columns (a stride of 0), each column's
    parameters its set's."""
    per_set, labels = parameter_sets(params, grid, pairs)
    values = series_values(prices, "prices") if is_series(prices) else prices
    floats = _native._floats(values, "prices")
    block = np.broadcast_to(floats[:, None], (floats.size, len(labels)))
    columns = [np.asarray(v) if isinstance(v, list) else v for v in per_set]
    out = kind.columns(block, *columns, raw, threads_for(threads, len(labels), block.size), 0)
    if not is_series(prices):
        return out
    pd = pandas()
    if len(grid) == 1:
        header = pd.Index([label[0] for label in labels], name=grid[0])
    else:
        header = pd.MultiIndex.from_tuples(labels, names=grid)
    return pd.DataFrame(out, index=prices.index, columns=header, copy=False)


def _run_groups(kind, values, codes, count, params, raw, threads, out=None):
    return kind.groups(values, codes, count, *params, raw, threads, out)


def _run_by_keys(kind, values, codes, count, params, raw, threads, out=None, layout=None):
    """Each key's rows as a series. Rows that are a bars x keys block as they
    lie (the layout says; bar by bar, or each key's rows one run) are run as
    the block's columns, read in place rather than gathering each key's
    rows. (Both give each series' own values, bit for bit.)"""
    per_bar = [p for p in params if np.ndim(p) != 0]
    if layout is None or layout.bars is None or not isinstance(values, np.ndarray) \
            or values.ndim != 1 or not all(isinstance(p, np.ndarray) and p.shape == values.shape
                                           for p in per_bar):
        return _run_groups(kind, values, codes, count, params, raw, threads, out)
    # Bar by bar: bars x keys, series down the columns; key by key: keys x
    # bars, series along the rows. Either way the results lie as the rows.
    shape, axis = ((layout.bars, count), 0) if layout.bar_major else ((count, layout.bars), 1)
    block = [p.reshape(shape) if np.ndim(p) else p for p in (values, *params)]
    result = kind.columns(*block, raw, threads, axis).reshape(-1)
    if out is None:
        return result
    out[:] = result
    return out


def _run_keyed(kind, prices, params, raw, axis, by, threads):
    """prices (1-D, a Series, or 2-D with bars along axis) split by keys."""
    index = prices.index if is_series(prices) else None
    values = series_values(prices, "prices") if index is not None else prices
    ndim = np.ndim(values)
    if ndim > 2:
        raise ValueError(f"prices must be 1-D or 2-D, not {ndim}-D")
    if ndim == 0:
        return kind.one(prices, *params.values(), raw)  # the 1-D path names the fault
    axis = axis_of(axis, ndim)
    values = np.asarray(values) if ndim == 2 else values
    rows = np.shape(values)[axis]
    if index is not None:
        by = aligned(by, index, "by")
    codes, uniques, layout = _numbered(by, rows, threads, stacklevel=4)
    per_row = row_params(params, codes, uniques, index)
    n = threads_for(threads, len(uniques), rows)
    if ndim == 1:
        out = _run_by_keys(kind, values, codes, len(uniques), per_row, raw, n, layout=layout)
        if index is not None:
            return pandas().Series(out, index=index, name=prices.name)
        return out
    moved = np.moveaxis(values, axis, 0)
    out = np.empty(moved.shape, dtype=np.float32)
    for j in range(moved.shape[1]):
        out[:, j] = _run_by_keys(kind, moved[:, j], codes, len(uniques), per_row, raw, n,
                                 layout=layout)
    return np.moveaxis(out, 0, axis)


def _run_frame(kind, frame, params, raw, by, threads, column=None):
    keys = None
    kept = list(range(frame.shape[1]))  # columns by position: names may repeat
    if by is not None:
        if names_a_column(frame, by):
            at = column_position(frame, by)
            keys = frame.iloc[:, at]
            kept.remove(at)
        else:
            keys = aligned(by, frame.index, "by")
    if column is not None:
        picked = chosen([frame.columns[j] for j in kept], column, frame.columns)
        kept = [column_position(frame, label, "column") for label in picked]
    columns = [series_values(frame.iloc[:, j], f"prices column {frame.columns[j]!r}")
               for j in kept]
    labels = frame.columns[kept]  # as they are: type, levels and names
    if keys is not None:
        out = _keyed_block(kind, columns, keys, params, raw, threads, len(frame), frame.index).T
    else:
        block = frame_block(frame, kept, columns)
        out = kind.columns(block, *column_params(params), raw,
                           threads_for(threads, len(kept), block.size), 0)
    return pandas().DataFrame(out, index=frame.index, columns=labels, copy=False)


def _keyed_block(kind, columns, keys, params, raw, threads, rows, index=None):
    """columns (1-D arrays of rows values) split by keys: one row of the
    block for each column."""
    codes, uniques, layout = _numbered(keys, rows, threads, stacklevel=5)
    per_row = row_params(params, codes, uniques, index)
    n = threads_for(threads, len(uniques), rows)
    if len(columns) == 1:
        return _run_by_keys(kind, columns[0], codes, len(uniques), per_row, raw, n,
                            layout=layout)[None, :]
    # Each column's values straight into its row of the block.
    block = np.empty((len(columns), rows), dtype=np.float32)
    for j, values in enumerate(columns):
        _run_by_keys(kind, values, codes, len(uniques), per_row, raw, n, out=block[j],
                     layout=layout)
    return block


def _numbered(keys, rows, threads, stacklevel):
    """The keys' codes, the keys in the order of their numbers, and how the
    rows lie; one warning if some rows have no key."""
    on = threads_for(threads, 2, rows)
    codes, uniques = _keys.codes(keys, rows, on)
    layout = _keys.layout(codes, len(uniques), on)
    _keys.warn_missing(layout.missing, rows, stacklevel=stacklevel + 1)
    return codes, uniques, layout
