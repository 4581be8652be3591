"""qor.vexa and qor.rsi: one series, many series in a 2-D array or a
DataFrame, or a long array split into series by group keys. The work is the
C++ loops' in qor._native; this layer reads the shapes, keys and frames."""

import itertools
import os
import warnings

import numpy as np

from . import _arrow, _native

# Bars below which many series run on one thread: starting threads would cost
# more than they save.
_BARS_FOR_THREADS = 1 << 16
# The most threads a call may ask for: the C++ loops count them in an int.
_MOST_THREADS = 2**31 - 1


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
    def __init__(self, one, columns, groups):
        self.one, self.columns, self.groups = one, columns, groups


_VEXA = _Kind(_native.vexa, _native._vexa_columns, _native._vexa_groups)
_RSI = _Kind(_native.rsi, _native._rsi_columns, _native._rsi_groups)


def _pandas():
    """pandas when the caller has imported it (a frame can come from nowhere
    else), else None."""
    import sys

    return sys.modules.get("pandas")


def _is_frame(value):
    pd = _pandas()
    return pd is not None and isinstance(value, pd.DataFrame)


def _is_series(value):
    pd = _pandas()
    return pd is not None and isinstance(value, pd.Series)


def _run(kind, prices, params, raw, axis, by, threads, pairs=False, column=None):
    if isinstance(axis, bool) or not isinstance(axis, (int, np.integer)):
        raise TypeError(f"axis must be 0 or 1, not {type(axis).__name__}")
    if not isinstance(pairs, bool):
        raise TypeError(f"zip must be True or False, not {type(pairs).__name__}")
    table = _arrow.table(prices)
    if table is not None:
        return _run_table(kind, table, params, raw, by, threads, column)
    if column is not None and not _is_frame(prices):
        raise TypeError(f"column names a frame's columns: prices are a {type(prices).__name__}")
    if _arrow.speaks_arrow(prices) and not isinstance(prices, np.ndarray) \
            and not _is_series(prices) and not _is_frame(prices):  # pandas speaks Arrow too
        return _run_arrow(kind, prices, params, raw, axis, by, threads, pairs)
    listed = [name for name, value in params.items() if isinstance(value, (list, tuple, range))]
    one_series = not _is_frame(prices) and by is None and _is_one_series(prices)
    if listed and one_series:
        _axis(axis, 1)
        return _run_grid(kind, prices, params, listed, raw, threads, pairs)
    if pairs:
        raise ValueError("zip=True pairs the lists of a parameter grid: one series (1-D, "
                         "without by=) with parameters given as lists")
    if _is_frame(prices):
        return _run_frame(kind, prices, params, raw, by, threads, column)
    if np.ma.isMaskedArray(prices):  # masked cells are missing bars
        prices = _native._floats(prices, "prices", np.ndim(prices))
    if _is_series(prices):
        params = {name: _aligned(value, prices.index, name) for name, value in params.items()}
    if by is not None:
        return _run_keyed(kind, prices, params, raw, axis, by, threads)
    ndim = np.ndim(prices) if not isinstance(prices, (str, bytes)) else 0
    if ndim == 2:
        axis = _axis(axis, 2)
        rows, cols = np.shape(prices)
        series = cols if axis == 0 else rows
        return kind.columns(prices, *_column_params(params), raw,
                            _threads(threads, series, rows * cols), axis)
    if ndim > 2:
        raise ValueError(f"prices must be 1-D or 2-D, not {ndim}-D")
    _axis(axis, 1)
    _threads(threads, 1, 0)  # one series runs on one thread; the argument is still checked
    return kind.one(prices, *params.values(), raw)


def _run_arrow(kind, prices, params, raw, axis, by, threads, pairs):
    """An Arrow array or stream of numbers (a pyarrow array, a polars
    Series): a polars Series gives a polars Series of the same name back, or
    for a parameter grid a polars DataFrame of a column per set; anything
    else a numpy array."""
    values = _arrow.floats(prices, "prices")
    by = _arrow_keys(by)
    out = _run(kind, values, params, raw, axis, by, threads, pairs)
    polars = _polars_series(prices)
    if polars is None:
        return out
    if out.ndim == 1:
        return polars(prices.name, out)
    listed = [name for name, value in params.items() if isinstance(value, (list, tuple, range))]
    _, labels = _parameter_sets(params, listed, pairs)
    names = [_grid_name(listed, label) for label in labels]
    if len(set(names)) < len(names):
        raise ValueError(f"the grid's sets {names} repeat: a polars DataFrame's columns need "
                         "names of their own")
    return _polars().DataFrame([polars(name, out[:, j]) for j, name in enumerate(names)])


def _grid_name(listed, label):
    """A parameter set's column name, as the qor tool names its columns:
    length_5_phase_50."""
    return "_".join(f"{name}_{value}" for name, value in zip(listed, label))


def _arrow_keys(by):
    """Keys of a polars Series or a pyarrow array as a numpy array (text as
    objects, nulls as None); any other keys as they are."""
    if by is None or isinstance(by, np.ndarray) or _is_series(by) or not _arrow.speaks_arrow(by):
        return by
    if _polars_series(by) is not None:
        return by.to_numpy()
    return by.to_numpy(zero_copy_only=False)  # pyarrow's


def _polars():
    import sys

    return sys.modules.get("polars")


def _run_table(kind, table, params, raw, by, threads, column):
    """A polars DataFrame or a pyarrow Table: its columns (or column's) read
    through Arrow, by a column of keys or keys given; a frame of its kind of
    the results."""
    names = table.names
    kept = list(range(len(names)))  # by position: a pyarrow Table's names may repeat
    keys = None
    if by is not None:
        if isinstance(by, str):
            at = _position(names, by, "by")
            kept.remove(at)
            by = table.column(at)
        keys = _arrow_keys(by)
    if column is not None:
        picked = _chosen([names[j] for j in kept], column, names)
        kept = [kept[_position([names[j] for j in kept], label, "column")] for label in picked]
    labels = [names[j] for j in kept]
    columns = [_arrow.floats(table.column(j), f"prices column {names[j]!r}") for j in kept]
    if keys is not None:
        block = _keyed_block(kind, columns, keys, params, raw, threads, table.rows)
        return table.make(labels, list(block))
    block = _stacked(columns, table.rows)
    out = kind.columns(block, *_column_params(params), raw,
                       _threads(threads, len(columns), block.size), 0)
    return table.make(labels, [out[:, j] for j in range(len(columns))])


def _chosen(names, column, every):
    """The labels column picks (one or a list), each a column of the frame
    but by's; all of names without it."""
    if column is None:
        return names
    picked = [column] if isinstance(column, (str, tuple)) or np.ndim(column) == 0 else list(column)
    for label in picked:
        if label not in names:
            where = "is by's" if label in list(every) else "names no column of the frame"
            raise ValueError(f"column {label!r} {where}")
    return picked


def _polars_series(value):
    """polars.Series when value is one, else None."""
    polars = _polars()
    return polars.Series if polars is not None and isinstance(value, polars.Series) else None


def _is_one_series(prices):
    if _is_series(prices):
        return True
    return not isinstance(prices, (str, bytes)) and np.ndim(prices) == 1


# --- parameter grids ----------------------------------------------------------


def _parameter_sets(params, listed, pairs):
    """Each parameter's value per set, and the listed parameters' values per
    set (the column labels)."""
    lists = {name: list(params[name]) for name in listed}
    for name, values in lists.items():
        if not values:
            raise ValueError(f"{name} is an empty list: a grid needs at least one value")
    if pairs:
        sizes = {name: len(values) for name, values in lists.items()}
        if len(set(sizes.values())) > 1:
            told = ", ".join(f"{name} {size}" for name, size in sizes.items())
            raise ValueError(f"zip=True pairs the lists, which must be as long: {told}")
        labels = list(zip(*lists.values()))
    else:
        labels = list(itertools.product(*lists.values()))
    per_set = []
    for name, value in params.items():
        if name in lists:
            column = listed.index(name)
            per_set.append([label[column] for label in labels])
        else:
            per_set.append(value)
    return per_set, labels



def _run_grid(kind, prices, params, listed, raw, threads, pairs):
    """One series once per parameter set, a column each: the series' float32
    values repeated across the columns (a stride of 0), each column's
    parameters its set's."""
    per_set, labels = _parameter_sets(params, listed, pairs)
    values = _series_values(prices, "prices") if _is_series(prices) else prices
    floats = _native._floats(values, "prices")
    block = np.broadcast_to(floats[:, None], (floats.size, len(labels)))
    columns = [np.asarray(v) if isinstance(v, list) else v for v in per_set]
    out = kind.columns(block, *columns, raw, _threads(threads, len(labels), block.size), 0)
    if not _is_series(prices):
        return out
    pd = _pandas()
    if len(listed) == 1:
        header = pd.Index([label[0] for label in labels], name=listed[0])
    else:
        header = pd.MultiIndex.from_tuples(labels, names=listed)
    return pd.DataFrame(out, index=prices.index, columns=header, copy=False)


def _axis(axis, ndim):
    if not -ndim <= axis < ndim:
        raise ValueError(f"axis {axis} is out of range for {ndim}-D prices")
    return axis % ndim


def _threads(threads, series, bars):
    if threads is None:
        if series > 1 and bars >= _BARS_FOR_THREADS:
            return _cores()
        return 1
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)):
        raise TypeError(f"threads must be a whole number, not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be 1 or more, not {threads}")
    if threads > _MOST_THREADS:
        raise ValueError(f"threads {threads} is out of range: 1 to {_MOST_THREADS}")
    return int(threads)


def _cores():
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def _column_params(params):
    """A pandas Series of per-series values counts as an array."""
    return [np.asarray(v) if _is_series(v) else v for v in params.values()]


def _aligned(values, index, name):
    """A pandas Series of one value per row put on the prices' index, as
    pandas aligns (labels it lacks give missing values); anything else is
    taken by position."""
    if not _is_series(values) or values.index.equals(index):
        return values
    if not values.index.is_unique:  # no one way to align
        raise ValueError(f"{name} is a Series on another index than the prices', with duplicate "
                         "labels, so it cannot be aligned: give it on the prices' index, or as "
                         "an array")
    return values.reindex(index)


# --- group keys -------------------------------------------------------------


def _codes(keys, rows):
    """Group numbers 0..count-1 per row (-1 where the key is missing), and the
    keys in the order of their numbers. A key is missing when it is None, NaN
    or NaT (pandas.NA too), or masked: one rule, with or without pandas."""
    if isinstance(keys, (str, bytes)) or np.ndim(keys) == 0:
        raise TypeError(f"by must be an array of keys, one per row, not {type(keys).__name__}")
    if len(keys) != rows:
        raise ValueError(f"by has {len(keys)} keys for {rows} rows")
    if np.ndim(keys) != 1:
        raise ValueError(f"by must be 1-D, not {np.ndim(keys)}-D")
    masked = None
    if np.ma.isMaskedArray(keys):
        masked, keys = np.ma.getmaskarray(keys), np.ma.getdata(keys)
    codes, uniques = _factorize(keys)
    if masked is not None and masked.any():
        codes = np.where(masked, -1, codes)
    return codes, uniques


def _factorize(keys):
    pd = _pandas()
    if pd is not None:  # hashes, where numpy would sort
        dtype = getattr(keys, "dtype", None)
        if isinstance(dtype, pd.CategoricalDtype):
            cat = keys.cat if _is_series(keys) else keys
            return np.asarray(cat.codes), np.asarray(cat.categories)
        if dtype is None:  # pandas 3 factorizes arrays only
            keys = _key_array(keys)
        codes, uniques = pd.factorize(keys, use_na_sentinel=True)
        return codes, np.asarray(uniques)
    return _factorize_numpy(keys)


def _factorize_numpy(keys):
    """pandas.factorize's numbers and keys (keys in the order they first
    come), with numpy alone."""
    values = _key_array(keys)
    if values.dtype.kind == "O":
        return _factorize_objects(values)
    if values.dtype.kind in "mM":
        missing = np.isnat(values)
    elif values.dtype.kind in "fc":
        missing = np.isnan(values)
    else:
        missing = np.zeros(len(values), dtype=bool)
    codes = np.full(len(values), -1, dtype=np.intp)
    # First come, first numbered, as pandas numbers them.
    uniques, first, inverse = np.unique(values[~missing], return_index=True, return_inverse=True)
    order = np.argsort(first, kind="stable")
    renumber = np.empty(len(order), dtype=np.intp)
    renumber[order] = np.arange(len(order))
    codes[~missing] = renumber[inverse]
    return codes, uniques[order]


def _key_array(keys):
    """Keys given as a list (or any sequence) as a numpy array, each key as it
    is: numpy makes a list of text and numbers all text, where None and NaN
    would become the keys "None" and "nan"."""
    if isinstance(keys, np.ndarray):
        return keys
    values = np.asarray(keys)
    if values.dtype.kind in "US":
        values = np.empty(len(keys), dtype=object)
        values[:] = list(keys)
    return values


def _factorize_objects(values):
    numbers = {}
    codes = np.empty(len(values), dtype=np.intp)
    for row, key in enumerate(values.tolist()):
        codes[row] = -1 if _is_missing(key) else numbers.setdefault(key, len(numbers))
    uniques = np.empty(len(numbers), dtype=object)
    uniques[:] = list(numbers)
    return codes, uniques


def _is_missing(key):
    """None, or a value unequal to itself (NaN of any type, NaT)."""
    if key is None:
        return True
    try:
        return bool(key != key)
    except (TypeError, ValueError):
        return False


def _warn_missing_keys(codes, stacklevel):
    """One RuntimeWarning with the count of the rows without a key."""
    missing = int(np.count_nonzero(codes < 0))
    if missing:
        warnings.warn(
            f"by: {missing} rows of {len(codes)} with a missing key (NaN, None) give NaN; "
            "pandas.read_csv reads a ticker such as NA as missing unless given "
            "keep_default_na=False", RuntimeWarning, stacklevel=stacklevel + 1)


def _occurring(codes, count):
    """The numbers of the keys that have rows."""
    return np.flatnonzero(np.bincount(codes[codes >= 0], minlength=count))


def _row_params(params, codes, uniques, index=None):
    """Per-key values (a dict) become one value per row; only keys that have
    rows need one (a category without rows none). A Series of one value per
    row is put on `index`, the prices' index, when given."""
    out = []
    occurring = None
    for name, value in params.items():
        if isinstance(value, dict):
            if occurring is None:
                occurring = _occurring(codes, len(uniques))
            per_key = _key_values(name, value, uniques[occurring])
            # The last entry is for rows without a key, which run in no
            # series: any value in range will do.
            lookup = np.full(len(uniques) + 1, per_key[0] if len(per_key) else 1.0,
                             dtype=np.float32)
            lookup[occurring] = per_key
            value = lookup[codes]
        elif _is_series(value):
            value = (_aligned(value, index, name) if index is not None else value).to_numpy()
        out.append(value)
    return out


def _key_values(name, mapping, keys):
    """mapping's value for each key, as float32 (each rounded once); errors
    name the key."""
    keys = keys.tolist()
    values = []
    for key in keys:
        try:
            values.append(mapping[key])
        except KeyError:
            raise ValueError(f"{name} has no value for the key {key!r}") from None
    try:
        return _native._floats(values, name, 1)
    except TypeError as e:  # "length[3] must be a number, not str": name the key
        position, _, rest = str(e)[len(name) + 1:].partition("]")
        raise TypeError(f"{name}[{keys[int(position)]!r}]{rest}") from None


def _run_groups(kind, values, codes, count, params, raw, threads, out=None):
    return kind.groups(values, codes, count, *params, raw, threads, out)


def _run_keyed(kind, prices, params, raw, axis, by, threads):
    """prices (1-D, a Series, or 2-D with bars along axis) split by keys."""
    index = prices.index if _is_series(prices) else None
    values = _series_values(prices, "prices") if index is not None else prices
    ndim = np.ndim(values)
    if ndim > 2:
        raise ValueError(f"prices must be 1-D or 2-D, not {ndim}-D")
    if ndim == 0:
        return kind.one(prices, *params.values(), raw)  # the 1-D path names the fault
    axis = _axis(axis, ndim)
    values = np.asarray(values) if ndim == 2 else values
    rows = np.shape(values)[axis]
    if index is not None:
        by = _aligned(by, index, "by")
    codes, uniques = _codes(by, rows)
    _warn_missing_keys(codes, stacklevel=4)
    per_row = _row_params(params, codes, uniques, index)
    n = _threads(threads, len(uniques), rows)
    if ndim == 1:
        out = _run_groups(kind, values, codes, len(uniques), per_row, raw, n)
        if index is not None:
            return _pandas().Series(out, index=index, name=prices.name)
        return out
    moved = np.moveaxis(values, axis, 0)
    out = np.empty(moved.shape, dtype=np.float32)
    for j in range(moved.shape[1]):
        out[:, j] = _run_groups(kind, moved[:, j], codes, len(uniques), per_row, raw, n)
    return np.moveaxis(out, 0, axis)


# --- DataFrames ---------------------------------------------------------------


def _series_values(series, label):
    """A Series' values as a numeric array (object values converted one by one,
    each rounded once; missing values of nullable dtypes as NaN); TypeError
    naming `label` for anything but numbers."""
    pd = _pandas()
    dtype = series.dtype
    if dtype == object:
        try:
            return _native._floats(series.to_numpy(), label, 1)
        except TypeError:
            # A column of text says so as a text dtype would (pandas 3 reads
            # text as its own str dtype, pandas 2 as objects).
            if pd.api.types.infer_dtype(series, skipna=True) == "string":
                raise TypeError(f"{label} must be numbers, not str") from None
            raise
    if pd.api.types.is_bool_dtype(dtype) or not pd.api.types.is_numeric_dtype(dtype):
        raise TypeError(f"{label} must be numbers, not {dtype}")
    if isinstance(dtype, pd.api.extensions.ExtensionDtype):
        return series.to_numpy(dtype=np.float64, na_value=np.nan)
    return series.to_numpy()


def _names_a_column(frame, by):
    """Whether by is a column label rather than keys: text, a scalar, or a
    tuple when the columns are a MultiIndex."""
    if isinstance(by, (str, bytes)) or np.ndim(by) == 0:
        return True
    return isinstance(by, tuple) and isinstance(frame.columns, _pandas().MultiIndex)


def _column_position(frame, label, argument="by"):
    """The position of the one column named label."""
    return _position(frame.columns, label, argument)


def _position(names, label, argument):
    """The position of the one name that is label."""
    found = [j for j, name in enumerate(names) if _same_label(name, label)]
    if not found:
        raise ValueError(f"{argument} names no column of the frame: {label!r}")
    if len(found) > 1:
        raise ValueError(f"{argument} names {len(found)} columns of the frame: {label!r}")
    return found[0]


def _same_label(name, label):
    try:
        return bool(name == label)
    except (TypeError, ValueError):
        return False


def _run_frame(kind, frame, params, raw, by, threads, column=None):
    pd = _pandas()
    keys = None
    kept = list(range(frame.shape[1]))  # columns by position: names may repeat
    if by is not None:
        if _names_a_column(frame, by):
            at = _column_position(frame, by)
            keys = frame.iloc[:, at]
            kept.remove(at)
        else:
            keys = _aligned(by, frame.index, "by")
    if column is not None:
        picked = _chosen([frame.columns[j] for j in kept], column, frame.columns)
        kept = [_column_position(frame, label, "column") for label in picked]
    columns = [_series_values(frame.iloc[:, j], f"prices column {frame.columns[j]!r}")
               for j in kept]
    labels = frame.columns[kept]  # as they are: type, levels and names
    if keys is not None:
        out = _keyed_block(kind, columns, keys, params, raw, threads, len(frame), frame.index).T
    else:
        block = _block(frame, kept, columns)
        out = kind.columns(block, *_column_params(params), raw,
                           _threads(threads, len(kept), block.size), 0)
    return pd.DataFrame(out, index=frame.index, columns=labels, copy=False)


def _keyed_block(kind, columns, keys, params, raw, threads, rows, index=None):
    """columns (1-D arrays of rows values) split by keys: one row of the
    block for each column."""
    codes, uniques = _codes(keys, rows)
    _warn_missing_keys(codes, stacklevel=5)
    per_row = _row_params(params, codes, uniques, index)
    n = _threads(threads, len(uniques), rows)
    # Each column's values straight into its row of the block.
    block = np.empty((len(columns), rows), dtype=np.float32)
    for j, values in enumerate(columns):
        _run_groups(kind, values, codes, len(uniques), per_row, raw, n, out=block[j])
    return block


def _block(frame, kept, columns):
    """The columns side by side: a frame of float64 or float32 columns as
    pandas holds it (often without a copy), anything else cast to float32
    column by column (each value rounded once)."""
    dtypes = {c.dtype for c in columns}
    if len(dtypes) == 1 and dtypes <= {np.dtype(np.float64), np.dtype(np.float32)}:
        whole = len(kept) == frame.shape[1]
        return frame.to_numpy() if whole else frame.iloc[:, kept].to_numpy()
    return _stacked(columns, len(frame))


def _stacked(columns, rows):
    """1-D columns side by side as float32 (each value rounded once)."""
    block = np.empty((rows, len(columns)), dtype=np.float32, order="F")
    for j, c in enumerate(columns):
        block[:, j] = c
    return block
