"""The parameters and options of qor.vexa and qor.rsi: parameter grids,
values per series, per row or per key, the axis and the thread count."""

import itertools
import os

import numpy as np

from . import _native
from ._inputs import is_series

# Bars below which many series run on one thread: starting threads would cost
# more than they save.
_BARS_FOR_THREADS = 1 << 16
# The most threads a call may ask for: the C++ loops count them in an int.
_MOST_THREADS = 2**31 - 1


def listed(params):
    """The names of the parameters given as lists (a grid)."""
    return [name for name, value in params.items() if isinstance(value, (list, tuple, range))]


def parameter_sets(params, listed, pairs):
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


def axis_of(axis, ndim):
    if not -ndim <= axis < ndim:
        raise ValueError(f"axis {axis} is out of range for {ndim}-D prices")
    return axis % ndim


def threads_for(threads, series, bars):
    """The thread count to run `series` series of `bars` bars in all on."""
    if threads is None:
        if series > 1 and bars >= _BARS_FOR_THREADS:
            return cores()
        return 1
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)):
        raise TypeError(f"threads must be a whole number, not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be 1 or more, not {threads}")
    if threads > _MOST_THREADS:
        raise ValueError(f"threads {threads} is out of range: 1 to {_MOST_THREADS}")
    return int(threads)


def cores():
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def column_params(params):
    """A pandas Series of per-series values counts as an array."""
    return [np.asarray(v) if is_series(v) else v for v in params.values()]


def aligned(values, index, name):
    """A pandas Series of one value per row put on the prices' index, as
    pandas aligns (labels it lacks give missing values); anything else is
    taken by position."""
    if not is_series(values) or values.index.equals(index):
        return values
    if not values.index.is_unique:  # no one way to align
        raise ValueError(f"{name} is a Series on another index than the prices', with duplicate "
                         "labels, so it cannot be aligned: give it on the prices' index, or as "
                         "an array")
    return values.reindex(index)


def occurring(codes, count):
    """The numbers of the keys that have rows."""
    return np.flatnonzero(np.bincount(codes[codes >= 0], minlength=count))


def row_params(params, codes, uniques, index=None):
    """Per-key values (a dict) become one value per row; only keys that have
    rows need one (a category without rows none). A Series of one value per
    row is put on `index`, the prices' index, when given."""
    out = []
    having_rows = None
    for name, value in params.items():
        if isinstance(value, dict):
            if having_rows is None:
                having_rows = occurring(codes, len(uniques))
            per_key = key_values(name, value, uniques[having_rows])
            # The last entry is for rows without a key, which run in no
            # series: any value in range will do.
            lookup = np.full(len(uniques) + 1, per_key[0] if len(per_key) else 1.0,
                             dtype=np.float32)
            lookup[having_rows] = per_key
            value = lookup[codes]
        elif is_series(value):
            value = (aligned(value, index, name) if index is not None else value).to_numpy()
        out.append(value)
    return out


def key_values(name, mapping, keys):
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
