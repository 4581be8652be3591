"""Reading what qor.vexa and qor.rsi are given: which kind of object the
prices are (numpy, pandas, polars, Arrow), a frame's columns as numbers, and
the labels that name them. pandas and polars are never imported here: a
frame can only come from a caller that has imported them."""

import sys

import numpy as np

from . import _native


def pandas():
    """pandas when the caller has imported it, else None."""
    return sys.modules.get("pandas")


def polars():
    """polars when the caller has imported it, else None."""
    return sys.modules.get("polars")


def is_frame(value):
    pd = pandas()
    return pd is not None and isinstance(value, pd.DataFrame)


def is_series(value):
    pd = pandas()
    return pd is not None and isinstance(value, pd.Series)


def polars_series(value):
    """polars.Series when value is one, else None."""
    pl = polars()
    return pl.Series if pl is not None and isinstance(value, pl.Series) else None


def is_one_series(prices):
    if is_series(prices):
        return True
    return not isinstance(prices, (str, bytes)) and np.ndim(prices) == 1


def arrow_only(value):
    """Whether value is a polars Series or a pyarrow array or chunked array
    (Arrow data that is neither numpy's nor pandas')."""
    if polars_series(value) is not None:
        return True
    pa = sys.modules.get("pyarrow")
    return pa is not None and isinstance(value, (pa.Array, pa.ChunkedArray))


def arrow_keys(by):
    """Keys of a polars Series or a pyarrow array as a numpy array (text as
    objects, nulls as None)."""
    if polars_series(by) is not None:
        return by.to_numpy()
    return by.to_numpy(zero_copy_only=False)  # pyarrow's


def arrow_key_codes(keys):
    """What the C++ numbering reads of Arrow keys: a polars Categorical's or
    Enum's codes (one per category, and all a category's rows one code),
    which polars gives as they are where through Arrow it builds a
    dictionary for every call; any other keys as they are."""
    pl = polars()
    if pl is not None and isinstance(keys, pl.Series) and \
            isinstance(keys.dtype, (pl.Categorical, pl.Enum)):
        return keys.to_physical()
    return keys


def arrow_rows(values, rows):
    """The given rows (a numpy array of positions) of a polars Series or a
    pyarrow array, as arrow_keys gives them."""
    if polars_series(values) is not None:
        return values.gather(rows).to_numpy()
    if "view" in str(values.type):  # pyarrow takes no rows of text views
        picked = np.empty(len(rows), dtype=object)
        picked[:] = [values[r].as_py() for r in rows.tolist()]
        return picked
    return arrow_keys(values.take(rows))


def series_values(series, label):
    """A Series' values as a numeric array (object values converted one by one,
    each rounded once; missing values of nullable dtypes as NaN); TypeError
    naming `label` for anything but numbers."""
    pd = pandas()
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


def chosen(names, column, every):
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


def names_a_column(frame, by):
    """Whether by is a column label rather than keys: text, a scalar, or a
    tuple when the columns are a MultiIndex."""
    if isinstance(by, (str, bytes)) or np.ndim(by) == 0:
        return True
    return isinstance(by, tuple) and isinstance(frame.columns, pandas().MultiIndex)


def column_position(frame, label, argument="by"):
    """The position of the one column named label."""
    return position(frame.columns, label, argument)


def position(names, label, argument):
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


def side_by_side(columns, rows):
    """1-D columns of numbers as one Fortran-ordered float32 block (each
    value rounded once)."""
    block = np.empty((rows, len(columns)), dtype=np.float32, order="F")
    for j, c in enumerate(columns):
        block[:, j] = c
    return block


def frame_block(frame, kept, columns):
    """The columns side by side: a frame of float64 or float32 columns as
    pandas holds it (often without a copy), anything else cast to float32
    column by column (each value rounded once)."""
    dtypes = {c.dtype for c in columns}
    if len(dtypes) == 1 and dtypes <= {np.dtype(np.float64), np.dtype(np.float32)}:
        whole = len(kept) == frame.shape[1]
        return frame.to_numpy() if whole else frame.iloc[:, kept].to_numpy()
    return side_by_side(columns, len(frame))
