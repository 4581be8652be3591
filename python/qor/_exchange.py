"""qor.dask's exchange, stage by stage: each a plain function of pandas
frames and named records, so that the whole exchange runs without a cluster
too (qor.dask writes them out as a graph of tasks).

    survey    a partition's rows by group of symbols, and the span of its order;
    plan      the groups dealt out to buckets of about as many rows;
    split     a partition's pieces, one per bucket, and its layout;
    run       a bucket's pieces run by symbol, values back per partition;
    assemble  a partition's values from every bucket, on its rows.
"""

import heapq
from typing import NamedTuple, Optional, Tuple

import numpy as np
import pandas as pd

from . import _inputs, _many, _native, _params
from ._keys import COMPARED_AT_A_TIME as _CHUNK
from ._keys import codes as _codes, repeats_first as _repeats_first

_MOST_ROWS = 2**31 - 1  # positions in a partition are int32
_KINDS = {"vexa": _many._VEXA, "rsi": _many._RSI}  # by name: tasks must pickle


class Job(NamedTuple):
    """What every stage is told of the call."""
    kind: str  # "vexa" or "rsi"
    column: str  # the prices
    by: str  # the symbols: a column, or the index's name
    order: Optional[str]  # the column that orders the bars; None: the index
    params: dict  # length (and phase): a number, or a dict by symbol
    raw: bool
    threads: int


class Tally(NamedTuple):
    """A partition's rows in each group of symbols, and the first and last
    value of its order (None without rows, False when they are not numbers)."""
    rows_in: np.ndarray
    span: object


class Survey(NamedTuple):
    """A partition's tally for the plan, and for its split: each row's symbol
    number (-1: none; None for a panel, whose keys are then each column's
    symbol), the symbols, each symbol's group and the rows in order (None
    when they stand in order)."""
    tally: Tally
    codes: Optional[np.ndarray]
    keys: np.ndarray
    key_group: np.ndarray
    rows: Optional[np.ndarray]


class Plan(NamedTuple):
    """Each group's bucket (one more entry, for rows without a symbol, holds
    the number of buckets), and whether the pieces must carry their order."""
    group_bucket: np.ndarray
    carry: bool

    @property
    def buckets(self):
        return int(self.group_bucket[-1])


class Piece(NamedTuple):
    """A partition's rows for one bucket, in order: the bucket's symbols that
    occur there, each row's number among them (None for a panel: bar after
    bar, each bar every symbol of keys in turn), the prices as float32 and,
    when the plan asks for it, the order's values."""
    keys: np.ndarray
    numbers: Optional[np.ndarray]
    prices: np.ndarray
    order: Optional[np.ndarray]


class Layout(NamedTuple):
    """What a partition's assembly needs: its index (labels), which rows
    went out in turn, and where each bucket's rows begin among them; for a
    panel of `width` symbols a bar, which columns went out and where each
    bucket's begin."""
    labels: pd.Index
    sent: np.ndarray
    bounds: np.ndarray
    width: Optional[int] = None


class Split(NamedTuple):
    pieces: Tuple[Piece, ...]  # one per bucket
    layout: Layout


def _check_keys(keys, params):
    """Every symbol that has rows needs its value in each dict of values."""
    for name, value in params.items():
        if isinstance(value, dict):
            _params.key_values(name, value, keys)


def keys_of(part, by):
    return part[by] if by in part.columns else part.index.to_series(index=part.index)


def _occurring(codes, keys, dtype):
    """Only the keys that have rows (a categorical has its unused categories
    too; factorized keys are those that occur), renumbered."""
    if not isinstance(dtype, pd.CategoricalDtype):
        return codes, keys
    used = _params.occurring(codes, len(keys))
    if len(used) == len(keys):
        return codes, keys
    number = np.full(len(keys) + 1, -1, dtype=np.intp)
    number[used] = np.arange(len(used))
    return number[codes], keys[used]


def survey(part, groups, job):
    """The survey of one partition (a pandas frame) for `groups` groups of
    symbols, hashed the same in every partition."""
    if len(part) > _MOST_ROWS:
        raise ValueError(f"a partition of {len(part)} rows: split the frame finer")
    symbols = keys_of(part, job.by)
    ordering = order_values(part, job.order)
    rows = None if _in_order(ordering) else np.argsort(ordering, kind="stable")
    width = None if rows is not None else panel_width(symbols)
    if width is None:
        codes, keys = _occurring(*_codes(symbols, len(part)), symbols.dtype)
        per_key = _rows_per_key(codes, len(keys))
    else:  # the symbols of the first bar, each column's
        first, keys = _codes(symbols.iloc[:width], width)
        codes, keys = None, np.asarray(keys)[first]
        per_key = np.full(width, len(part) // width)
    _check_keys(keys, job.params)
    # -0.0 is the key 0.0 (factorize takes them as one): it must hash as one.
    hashed = keys + 0.0 if keys.dtype.kind in "fc" else keys
    key_group = (pd.util.hash_array(hashed) % np.uint64(groups)).astype(np.uint16)
    # Rows by group from rows by symbol: no array of groups for every row.
    rows_in = np.bincount(key_group, weights=per_key, minlength=groups).astype(np.int64)
    if not len(ordering):
        span = None
    elif ordering.dtype.kind not in _NUMBERS:
        span = False
    else:
        span = (ordering[0], ordering[-1]) if rows is None else (ordering[rows[0]],
                                                                 ordering[rows[-1]])
    return Survey(Tally(rows_in, span), codes, keys, key_group, rows)


def panel_width(symbols):
    """The symbols of a bar when a partition's rows are a panel (bar after
    bar, each bar every symbol once, in one order), found by comparing the
    symbols' values, which costs a fraction of numbering every row; else
    None. Only numbers and categories are compared so: text compares slowly."""
    dtype = symbols.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        values = np.asarray(symbols.cat.codes)
    elif isinstance(dtype, np.dtype) and dtype.kind in _NUMBERS:
        values = symbols.to_numpy()
    else:
        return None
    # NaN and NaT compare false: a panel has none, and they fail here.
    width = _first_repeat(values)
    if width is None or not _repeats_first(values, width):
        return None
    numbers, _ = _codes(symbols.iloc[:width], width)  # one key for 0.0 and -0.0, as factorize
    return width if numbers.min() >= 0 and np.bincount(numbers).max() == 1 else None


def _first_repeat(values):
    """The position of the first value after the first that equals it, or
    None; a chunk at a time, as every check of all rows here."""
    for lo in range(1, len(values), _CHUNK):
        equal = np.flatnonzero(values[lo:lo + _CHUNK] == values[:1])
        if len(equal):
            return lo + int(equal[0])
    return None


def _rows_per_key(codes, count):
    """The rows of each of `count` symbols, by their numbers (-1: none)."""
    if len(codes) and codes.min() < 0:
        return np.bincount(codes + 1, minlength=count + 1)[1:]
    return np.bincount(codes, minlength=count)


def plan(buckets, *tallies):
    """The plan from every partition's tally, in partition order: the groups
    with the most rows first, each to the bucket with the fewest rows so far;
    the pieces need not carry their order when every partition's order starts
    where the ones before it end, as in a frame split by date, so that a
    bucket's rows stand in order as they come, ties in partition order."""
    rows = np.sum([t.rows_in for t in tallies], axis=0)
    group_bucket = np.empty(len(rows) + 1, dtype=np.uint16)
    group_bucket[-1] = buckets  # rows without a symbol: none
    loads = [(0, b) for b in range(buckets)]
    for g in np.argsort(-rows, kind="stable"):
        load, b = heapq.heappop(loads)
        group_bucket[g] = b
        heapq.heappush(loads, (load + int(rows[g]), b))
    carry, end = False, None
    for t in tallies:
        if t.span is None:
            continue
        # False, or NaN or NaT (which compare false), or overlaps.
        if t.span is False or not t.span[0] <= t.span[1] or (end is not None
                                                             and not end <= t.span[0]):
            carry = True
            break
        end = t.span[1]
    return Plan(group_bucket, carry)


def split(part, survey, plan, job):
    """A partition's pieces, one per bucket, and its layout. Every piece is
    an array of its own, so each is let go once its bucket has run."""
    if survey.codes is None:
        return _split_panel(part, survey, plan, job)
    group_bucket = plan.group_bucket
    buckets = plan.buckets
    key_bucket = group_bucket[survey.key_group]
    by_bucket = np.argsort(key_bucket, kind="stable")
    key_bounds = np.concatenate([[0], np.cumsum(np.bincount(key_bucket, minlength=buckets))])
    # A symbol's number in its bucket, in the smallest type that holds them.
    widest = int(np.diff(key_bounds).max(initial=0))
    number = np.zeros(len(survey.keys) + 1, dtype=np.uint8 if widest <= 2**8 else
                      np.uint16 if widest <= 2**16 else np.int32)
    number[by_bucket] = (np.arange(len(survey.keys))
                         - np.repeat(key_bounds[:-1], np.diff(key_bounds)))
    # Stable by bucket, so each bucket's rows stay in order.
    sent, bounds = _native._rows_by_bucket(survey.codes, key_bucket, buckets, survey.rows)
    prices = _native._gather_rows(_gatherable(part, job), sent, bounds)
    numbers = number[survey.codes]
    ordering = order_values(part, job.order) if plan.carry else None
    pieces = []
    for b in range(buckets):
        rows_b = sent[bounds[b]:bounds[b + 1]]
        pieces.append(Piece(survey.keys[by_bucket[key_bounds[b]:key_bounds[b + 1]]],
                            numbers[rows_b], prices[b],
                            None if ordering is None else ordering[rows_b]))
    return Split(tuple(pieces), Layout(part.index, sent, bounds))


def _split_panel(part, survey, plan, job):
    """A panel's pieces: each bucket's columns, bar after bar."""
    width = len(survey.keys)
    key_bucket = plan.group_bucket[survey.key_group]
    columns = np.argsort(key_bucket, kind="stable")
    bounds = np.concatenate([[0], np.cumsum(np.bincount(key_bucket, minlength=plan.buckets))])
    prices = _native._gather_columns(_gatherable(part, job), width, columns, bounds)
    ordering = order_values(part, job.order).reshape(-1, width) if plan.carry else None
    pieces = []
    for b in range(plan.buckets):
        mine = columns[bounds[b]:bounds[b + 1]]
        pieces.append(Piece(survey.keys[mine], None, prices[b],
                             None if ordering is None else ordering[:, mine].reshape(-1)))
    return Split(tuple(pieces), Layout(part.index, columns, bounds, width))


def _gatherable(part, job):
    """The prices as the gather reads them, float32 or float64 as they are,
    which it rounds to float32 once as numpy's cast does; any other numbers
    cast by numpy (an integer rounds to float32 straight, not by float64)."""
    values = _inputs.series_values(part[job.column], f"column {job.column!r}")
    if values.dtype not in (np.float32, np.float64):
        values = values.astype(np.float32)
    return np.ascontiguousarray(values)


def run(cut, *pieces, job):
    """One bucket's rows from every partition's piece, in partition order,
    run by symbol in order (cut: the barrier's mark that every piece is cut):
    the values, one array per partition, in the rows' order there."""
    panels = [p.numbers is None for p in pieces]
    if all(panels) and pieces and pieces[0].order is None and all(
            np.array_equal(p.keys, pieces[0].keys) for p in pieces[1:]):
        return _run_panels(pieces, job)
    pieces = [_numbered(p) if panel else p for p, panel in zip(pieces, panels)]
    numbers, keys = pd.factorize(np.concatenate([p.keys for p in pieces]))
    keys = np.asarray(keys)
    firsts = np.cumsum([0] + [len(p.keys) for p in pieces])
    # Each piece's numbers among the bucket's symbols.
    renumber = [numbers[firsts[i]:firsts[i + 1]].astype(np.int32) for i in range(len(pieces))]
    bounds = np.cumsum([0] + [len(p.prices) for p in pieces])
    prices = np.empty(bounds[-1], dtype=np.float32)
    for i, p in enumerate(pieces):
        prices[bounds[i]:bounds[i + 1]] = p.prices
    # Each piece is in order already: unless the plan found they follow one
    # another, a stable sort merges them, ties in partition order.
    rows = None
    if pieces and pieces[0].order is not None:
        ordering = np.concatenate([p.order for p in pieces])
        rows = None if _in_order(ordering) else np.argsort(ordering, kind="stable")
    # Piece by piece, so that no array of codes for every row is made unless
    # the rows run by symbol.
    columns = None if rows is not None else panel_columns(
        (r[p.numbers] for r, p in zip(renumber, pieces)), len(keys))
    if columns is not None:
        values = _run_block(job, prices, columns, keys)
    else:
        codes = np.empty(bounds[-1], dtype=np.int32)
        for i, p in enumerate(pieces):
            np.take(renumber[i], p.numbers, out=codes[bounds[i]:bounds[i + 1]])
        if rows is not None:
            prices, codes = prices[rows], codes[rows]
            columns = panel_columns([codes], len(keys))
        values = (_run_by_symbol(job, prices, codes, keys) if columns is None
                  else _run_block(job, prices, columns, keys))
    if rows is not None:
        values, in_order = np.empty_like(values), values
        values[rows] = in_order
    return tuple(values[bounds[i]:bounds[i + 1]] for i in range(len(pieces)))


def _run_panels(pieces, job):
    """Pieces that are panels of the same symbols in one order: the columns
    of one block, read piece after piece as they are."""
    keys = pieces[0].keys
    if not len(keys):
        return tuple(p.prices for p in pieces)
    per_column = _params.row_params(job.params, np.arange(len(keys)), keys)
    threads = _params.threads_for(job.threads, len(keys), sum(len(p.prices) for p in pieces))
    blocks = [p.prices.reshape(-1, len(keys)) for p in pieces]
    values = _KINDS[job.kind].pieces(blocks, *per_column, job.raw, threads)
    bounds = np.cumsum([0] + [len(p.prices) for p in pieces])
    return tuple(values[bounds[i]:bounds[i + 1]] for i in range(len(pieces)))


def _numbered(piece):
    """A panel's piece with each row's number among its keys."""
    width = len(piece.keys)
    numbers = np.tile(np.arange(width, dtype=np.int32), len(piece.prices) // width if width else 0)
    return piece._replace(numbers=numbers)


def _run_by_symbol(job, prices, codes, keys):
    """Each symbol's rows run as one series, read by their positions."""
    per_row = _params.row_params(job.params, codes, keys)
    return _many._run_groups(_KINDS[job.kind], prices, codes, len(keys), per_row, job.raw,
                             _params.threads_for(job.threads, len(keys), len(codes)))


def _run_block(job, prices, columns, keys):
    """Rows that are a panel (columns: each column's symbol) run as the
    columns of a block, which the kernel reads straight: as fast as a bars x
    symbols array, where by their positions the index takes about three times
    as long and the average a fifth longer."""
    per_column = _params.row_params(job.params, columns, keys)
    block = prices.reshape(-1, len(keys))
    threads = _params.threads_for(job.threads, len(keys), len(prices))
    return _KINDS[job.kind].columns(block, *per_column, job.raw, threads, 0).reshape(-1)


def panel_columns(runs, count):
    """The symbol of each column when the codes of `runs` (arrays, one after
    another) are a panel of `count` symbols: bar after bar, each bar every
    symbol once, in the same order. Else None."""
    if count == 0:
        return None
    columns = np.empty(count, dtype=np.int32)
    at = 0
    for codes in runs:
        first = min(max(count - at, 0), len(codes))  # the first bar's, still to come
        columns[at:at + first] = codes[:first]
        at += first
        if first and at == count and np.bincount(columns, minlength=count).max() != 1:
            return None  # a symbol twice in the first bar
        if not _follows(codes[first:], columns, at):
            return None
        at += len(codes) - first
    return columns if at >= count and at % count == 0 else None


def _follows(codes, columns, at):
    """Whether codes follow the columns' order from position `at` on."""
    count = len(columns)
    start = at % count
    head = min((count - start) % count, len(codes))
    body = (len(codes) - head) // count * count
    return bool((codes[:head] == columns[start:start + head]).all()
                and (codes[head:head + body].reshape(-1, count) == columns).all()
                and (codes[head + body:] == columns[:len(codes) - head - body]).all())


def assemble(layout, *values, job):
    """A partition's values from every bucket, in bucket order, on its rows:
    a pandas Series on its index (NaN on rows without a symbol)."""
    out = np.empty(len(layout.labels), dtype=np.float32)
    wide = 1 if layout.width is None else len(out) // layout.width  # values per position
    for b, part_values in enumerate(values):
        expected = wide * int(layout.bounds[b + 1] - layout.bounds[b])
        if len(part_values) != expected:  # a piece came back short or long
            raise RuntimeError(f"{len(part_values)} results for {expected} rows")
    if layout.width is not None:  # a panel: each bucket's columns
        _native._scatter_columns(out, layout.width, layout.sent, layout.bounds, values)
    else:
        if len(layout.sent) < len(layout.labels):  # rows without a symbol
            out.fill(np.nan)
        _native._scatter_rows(out, layout.sent, layout.bounds, values)
    # The array is the Series' own: pandas need not copy it.
    return pd.Series(out, index=layout.labels, name=job.column, copy=False)


_NUMBERS = "biufmM"  # dtype kinds that compare as numbers


def order_values(part, order):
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
    for lo in range(0, len(values) - 1, _CHUNK):
        hi = min(lo + _CHUNK, len(values) - 1)  # values lo..hi-1, each with the next
        if not (values[lo + 1:hi + 1] >= values[lo:hi]).all():
            return False
    return True
