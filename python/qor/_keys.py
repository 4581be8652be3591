"""Group keys numbered as pandas.factorize numbers them: 0, 1, ... in the
order each key first comes, -1 where the key is missing (None, NaN, NaT,
pandas.NA, a masked cell); with or without pandas."""

import warnings
from typing import NamedTuple, Optional

import numpy as np

from . import _native
from ._inputs import arrow_key_codes, arrow_keys, arrow_only, arrow_rows, is_series, pandas


def codes(keys, rows, threads=1):
    """Group numbers 0..count-1 per row (-1 where the key is missing), and the
    keys in the order of their numbers. Text keys are numbered in C++ on up
    to `threads` threads."""
    if arrow_only(keys):
        return _arrow_codes(keys, rows, threads)
    if isinstance(keys, (str, bytes)) or np.ndim(keys) == 0:
        raise TypeError(f"by must be an array of keys, one per row, not {type(keys).__name__}")
    if len(keys) != rows:
        raise ValueError(f"by has {len(keys)} keys for {rows} rows")
    if np.ndim(keys) != 1:
        raise ValueError(f"by must be 1-D, not {np.ndim(keys)}-D")
    masked = None
    if np.ma.isMaskedArray(keys):
        masked, keys = np.ma.getmaskarray(keys), np.ma.getdata(keys)
    numbers, uniques = _factorize(keys, threads)
    if masked is not None and masked.any():
        numbers = np.where(masked, -1, numbers)
    return numbers, uniques


class Layout(NamedTuple):
    """How numbered rows lie: the rows without a key, and when the rows are
    a bars x keys block as they stand, its bars (else None) and whether it
    runs bar by bar (each bar every key, in one order: a long frame made
    from a bars x keys table) or key by key (each key's rows one run, every
    run as long: rows sorted by key)."""
    missing: int
    bars: Optional[int]
    bar_major: bool


def layout(numbers, count, threads=1):
    """The Layout of numbers (codes 0..count-1, below 0 where no key), looked
    at on up to `threads` threads."""
    numbers = np.asarray(numbers)
    if numbers.dtype.kind != "i" or not numbers.flags.c_contiguous:
        numbers = np.ascontiguousarray(numbers, dtype=np.int64)
    missing, bars, bar_major = _native._key_layout(numbers, count, threads)
    return Layout(missing, bars or None, bar_major)


def _arrow_codes(keys, rows, threads):
    """Keys of a polars Series or a pyarrow array: text, integers and
    dictionaries of either (polars' Categorical and Enum by their codes),
    numbered in C++ as Arrow holds them; keys of other types as numpy holds
    them. The keys in the order of their numbers as numpy holds them either
    way."""
    if len(keys) != rows:
        raise ValueError(f"by has {len(keys)} keys for {rows} rows")
    numbered = _native._number_keys(arrow_key_codes(keys), (), threads) if rows else None
    if numbered is None:
        return codes(arrow_keys(keys), rows, threads)
    numbers, first = numbered
    return numbers, arrow_rows(keys, first)


def warn_missing(missing, rows, stacklevel):
    """One RuntimeWarning with the count of the rows without a key."""
    if missing:
        warnings.warn(
            f"by: {missing} rows of {rows} with a missing key (NaN, None) give NaN; "
            "pandas.read_csv reads a ticker such as NA as missing unless given "
            "keep_default_na=False", RuntimeWarning, stacklevel=stacklevel + 1)


def repeats_first(values, width):
    """Whether values are their first `width` over and over, in whole
    repeats (the bars of a panel, when those are every key once)."""
    if width < 1 or len(values) % width:
        return False
    second = values[width:2 * width]
    if len(second) and not np.array_equal(second, values[:width]):  # most others fail here
        return False
    step = width * max(1, COMPARED_AT_A_TIME // width)  # whole repeats at a time
    return all((values[lo:lo + step].reshape(-1, width) == values[:width]).all()
               for lo in range(0, len(values), step))


# Values compared at a time in checks of whole arrays: a comparison's
# temporary of bools stays small enough for malloc to hand out again from its
# heap, where a full-length one may be mapped anew (as distributed's workers
# have malloc do past 64 KiB) and fault in every page on first touch.
COMPARED_AT_A_TIME = 2**15


def _factorize(keys, threads):
    pd = pandas()
    if pd is not None:  # hashes, where numpy would sort
        dtype = getattr(keys, "dtype", None)
        if isinstance(dtype, pd.CategoricalDtype):
            cat = keys.cat if is_series(keys) else keys
            return np.asarray(cat.codes), np.asarray(cat.categories)
        if dtype is None:  # pandas 3 factorizes arrays only
            keys = _key_array(keys)
        numbered = _native._number_keys(_text_source(keys, pd), (pd.NA, pd.NaT), threads)
        if numbered is not None and len(keys):  # no keys: pandas' own empty array
            numbers, first = numbered
            return numbers, np.asarray(keys.take(first))  # each key as pandas gives it
        numbers, uniques = pd.factorize(keys, use_na_sentinel=True)
        return numbers, np.asarray(uniques)
    return _factorize_numpy(keys, threads)


def _text_source(keys, pd):
    """What the C++ numbering reads of pandas keys that may be text: the
    objects of an object column or of text held as Python strings, or the
    Arrow data of text held by Arrow; None for anything else."""
    if isinstance(keys, np.ndarray):
        return keys
    dtype = getattr(keys, "dtype", None)
    if dtype == object or (isinstance(dtype, pd.StringDtype) and dtype.storage == "python"):
        return np.asarray(keys)  # a Series' or an Index's own objects, no copy
    array = getattr(keys, "array", keys)  # a Series' or an Index's values
    if hasattr(array, "__arrow_array__"):
        return array.__arrow_array__()  # pyarrow's chunked array, no copy
    return None


def _factorize_numpy(keys, threads):
    """pandas.factorize's numbers and keys (keys in the order they first
    come), with numpy alone."""
    values = _key_array(keys)
    if values.dtype.kind == "O":
        numbered = _native._number_keys(values, (), threads)
        if numbered is None:
            return _factorize_objects(values)
        numbers, first = numbered
        return numbers, _factorize_objects(values[first])[1]
    if values.dtype.kind in "mM":
        missing = np.isnat(values)
    elif values.dtype.kind in "fc":
        missing = np.isnan(values)
    else:
        missing = np.zeros(len(values), dtype=bool)
    numbers = np.full(len(values), -1, dtype=np.intp)
    # First come, first numbered, as pandas numbers them.
    uniques, first, inverse = np.unique(values[~missing], return_index=True, return_inverse=True)
    order = np.argsort(first, kind="stable")
    renumber = np.empty(len(order), dtype=np.intp)
    renumber[order] = np.arange(len(order))
    numbers[~missing] = renumber[inverse]
    return numbers, uniques[order]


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
