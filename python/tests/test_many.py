"""Many series from numpy and pandas: 2-D arrays, DataFrames, group keys,
threads, continuing a streaming object over arrays, pickling the functions,
and the errors of shapes and keys. Every series must equal, bit for bit, the
same series run alone."""

import io
import multiprocessing
import os
import pickle
import re
import subprocess
import sys
import tracemalloc
import warnings

import numpy as np
import pandas as pd
import pytest

import qor
from pandas_dtypes import KEY_DTYPES, PRICE_DTYPES, as_dtype, keys_and_prices


def walk(bars, seed, gaps=True):
    rng = np.random.default_rng(seed)
    prices = 100.0 + np.cumsum(rng.normal(scale=0.7, size=bars))
    if gaps and bars > 60:
        prices[[3 + seed % 7, 50]] = [np.nan, np.inf]  # skipped bars
    return prices


def bits(values):
    return np.asarray(values, dtype=np.float32).view(np.uint32)


def assert_same_bits(actual, expected):
    np.testing.assert_array_equal(bits(actual), bits(expected))


BARS, SERIES = 400, 23
BLOCK = np.column_stack([walk(BARS, s) for s in range(SERIES)])  # bars x series
LENGTHS = np.linspace(3.0, 60.0, SERIES)
PHASES = np.linspace(-100.0, 100.0, SERIES)

FUNCTIONS = {
    "vexa": (qor.vexa, dict(length=LENGTHS, phase=PHASES)),
    "rsi": (qor.rsi, dict(length=LENGTHS)),
}


def alone(kind, column, s, raw=False):
    """Series s of the block run on its own, with its own parameters."""
    fn, params = FUNCTIONS[kind]
    return fn(column, raw=raw, **{name: float(values[s]) for name, values in params.items()})


@pytest.mark.parametrize("kind", FUNCTIONS)
@pytest.mark.parametrize(
    "layout",
    ["float64", "float32", "int64", "fortran", "strided view", "axis 1", "list of lists"],
)
def test_each_column_of_a_block_is_its_own_series(kind, layout):
    fn, params = FUNCTIONS[kind]
    block, axis = BLOCK, 0
    if layout == "float32":
        block = BLOCK.astype(np.float32)
    elif layout == "int64":
        block = np.nan_to_num(BLOCK * 1000, posinf=0).astype(np.int64)
    elif layout == "fortran":
        block = np.asfortranarray(BLOCK)
    elif layout == "strided view":  # every other bar, series in reverse: read in place
        wide = np.repeat(BLOCK, 2, axis=0)[:, ::-1]
        block = wide[::2]
    elif layout == "axis 1":
        block, axis = np.ascontiguousarray(BLOCK.T), 1
    elif layout == "list of lists":
        block = BLOCK.tolist()
    series_first = np.asarray(block, dtype=np.float64) if axis == 0 else np.asarray(block).T
    order = slice(None, None, -1) if layout == "strided view" else slice(None)
    p = {name: values[order] for name, values in params.items()}
    for threads in (1, 4):
        out = fn(block, axis=axis, threads=threads, **p)
        assert out.dtype == np.float32 and out.shape == np.shape(block)
        cols = out if axis == 0 else out.T
        for s in range(SERIES):
            expected = alone(kind, series_first[:, s].astype(np.float32), SERIES - 1 - s
                             if layout == "strided view" else s)
            assert_same_bits(cols[:, s], expected)


@pytest.mark.parametrize("kind", FUNCTIONS)
def test_parameters_per_bar_and_raw_values_in_a_block(kind):
    fn, _ = FUNCTIONS[kind]
    rng = np.random.default_rng(8)
    lengths = rng.uniform(2.0, 40.0, size=BLOCK.shape)
    out = fn(BLOCK, length=lengths, raw=True)
    for s in range(SERIES):
        assert_same_bits(out[:, s], fn(BLOCK[:, s], length=lengths[:, s], raw=True))
    assert_same_bits(fn(BLOCK, length=9, raw=True)[:, 4], fn(BLOCK[:, 4], length=9, raw=True))


def test_a_frame_gives_a_frame_on_the_same_index_and_columns():
    index = pd.date_range("2024-01-02", periods=BARS, freq="h", name="time")
    frame = pd.DataFrame({
        "f64": BLOCK[:, 0],
        "f32": BLOCK[:, 1].astype(np.float32),
        "i64": np.nan_to_num(BLOCK[:, 2], posinf=0).astype(np.int64),
        "nullable": pd.array(np.where(np.arange(BARS) % 9 == 4, np.nan, BLOCK[:, 3]),
                             dtype="Float64"),
        "objects": pd.Series(BLOCK[:, 4].tolist(), dtype=object),
    }, index=index)
    frame["objects"] = frame["objects"].values  # keep the index
    frame.columns.name = "symbol"
    out = qor.vexa(frame, length=10)
    assert isinstance(out, pd.DataFrame)
    assert out.index.equals(frame.index) and list(out.columns) == list(frame.columns)
    assert out.columns.name == "symbol" and (out.dtypes == np.float32).all()
    for name in frame.columns:
        column = frame[name].to_numpy(dtype=np.float64, na_value=np.nan)
        assert_same_bits(out[name].to_numpy(), qor.vexa(column, length=10))
    same_dtype = frame[["f64"]].assign(g=BLOCK[:, 5])
    assert_same_bits(qor.rsi(same_dtype, length=[5, 6]).to_numpy()[:, 1],
                     qor.rsi(BLOCK[:, 5], length=6))


def long_frame(symbols=12, seed=3):
    """Rows of several symbols by date, interleaved unevenly, with a missing
    price, a missing key, and one symbol whose rows are far apart."""
    rng = np.random.default_rng(seed)
    rows = []
    for s in range(symbols):
        bars = 40 + 35 * s
        dates = np.sort(rng.choice(2000, size=bars, replace=False))
        rows += [(f"S{s:02d}", d, p) for d, p in zip(dates, walk(bars, s))]
    frame = pd.DataFrame(rows, columns=["symbol", "date", "close"])
    frame = frame.sort_values(["date", "symbol"], kind="stable").reset_index(drop=True)
    frame.loc[7, "symbol"] = None
    frame.index = frame.index * 10 + 5  # an index that is not the row number
    return frame


def by_symbol(fn, frame, **params):
    """Each symbol's rows run alone, results put back on their rows."""
    out = pd.Series(np.float32(np.nan), index=frame.index, dtype=np.float32)
    for key, rows in frame.groupby("symbol").groups.items():
        p = {k: (v[key] if isinstance(v, dict) else v) for k, v in params.items()}
        out[rows] = fn(frame.loc[rows, "close"].to_numpy(), **p)
    return out.to_numpy()


@pytest.mark.filterwarnings("ignore:by.*missing key:RuntimeWarning")  # the row without a key
@pytest.mark.parametrize("kind", FUNCTIONS)
def test_rows_grouped_by_key_run_each_key_as_a_series(kind):
    fn = FUNCTIONS[kind][0]
    frame = long_frame()
    symbols = sorted(frame["symbol"].dropna().unique())
    per_key = {k: 5.0 + 3 * i for i, k in enumerate(symbols)}
    expected = by_symbol(fn, frame, length=per_key)

    by_name = fn(frame[["symbol", "close"]], length=per_key, by="symbol")
    assert isinstance(by_name, pd.DataFrame) and list(by_name.columns) == ["close"]
    assert by_name.index.equals(frame.index)
    assert_same_bits(by_name["close"], expected)
    series = fn(frame["close"], length=per_key, by=frame["symbol"], threads=3)
    assert isinstance(series, pd.Series) and series.name == "close"
    assert_same_bits(series, expected)
    assert_same_bits(fn(frame["close"].to_numpy(), length=per_key, by=frame["symbol"].to_numpy(),
                        threads=1), expected)
    categories = frame["symbol"].astype("category")
    assert_same_bits(fn(frame["close"], length=per_key, by=categories), expected)
    assert np.isnan(series.to_numpy()[7])  # the row without a key
    # One length for all, and one per row.
    assert_same_bits(fn(frame["close"], length=8, by=frame["symbol"]),
                     by_symbol(fn, frame, length=8))
    per_row = np.full(len(frame), 8.0)
    assert_same_bits(fn(frame["close"], length=per_row, by=frame["symbol"]),
                     by_symbol(fn, frame, length=8))


@pytest.mark.filterwarnings("ignore:by.*missing key:RuntimeWarning")  # the row without a key
def test_a_block_split_by_keys_splits_every_column():
    frame = long_frame(symbols=5)
    keys = frame["symbol"].to_numpy()
    block = np.column_stack([frame["close"], frame["close"][::-1]])
    out = qor.vexa(block, by=keys, length=12)
    for j in range(2):
        assert_same_bits(out[:, j], qor.vexa(block[:, j], by=keys, length=12))
    assert_same_bits(qor.vexa(block.T, by=keys, axis=1, length=12), out.T)


# --- pieces of a bucket, as qor.dask moves and runs them ----------------------


@pytest.mark.parametrize("kind,params", [
    ("vexa", dict(length=np.array([3, 9, 14, 30], np.float32), phase=-35.0)),
    ("rsi", dict(length=6.0))])
@pytest.mark.parametrize("raw", [False, True])
def test_blocks_of_the_same_series_run_on_from_one_another_as_one_block(kind, params, raw):
    """qor.dask runs a bucket's pieces so: each series goes on from its state
    at the end of the piece before, however the bars are cut (an empty
    piece, a piece of one bar)."""
    block = (100 + np.cumsum(np.random.default_rng(7).normal(size=(90, 4)), axis=0)).astype(
        np.float32)
    block[[5, 33], [1, 2]] = np.nan
    native = {"vexa": qor._native._vexa_pieces, "rsi": qor._native._rsi_pieces}[kind]
    whole = {"vexa": qor._native._vexa_columns, "rsi": qor._native._rsi_columns}[kind](
        block, *params.values(), raw, 1, 0)
    for cuts in ([], [0, 1, 31, 31, 80]):
        for threads in (1, 3):
            values = native(np.split(block, cuts), *params.values(), raw, threads)
            np.testing.assert_array_equal(bits(values), bits(whole.reshape(-1)))
    with pytest.raises(ValueError, match="pieces hold 3 and 4 series"):
        native([block, block[:, :3]], *params.values(), raw, 1)
    with pytest.raises(ValueError, match="length must be a number or 1-D"):
        native([block], *([block] + list(params.values())[1:]), raw, 1)


def at_offset(piece, offset):
    """The piece's values in a byte buffer at `offset`, in the piece's order,
    as unpickling a received message can leave them."""
    order = "F" if piece.flags.f_contiguous and not piece.flags.c_contiguous else "C"
    raw = bytearray(offset + piece.nbytes)
    raw[offset:] = piece.tobytes(order=order)
    return np.frombuffer(raw, piece.dtype, piece.size, offset).reshape(piece.shape, order=order)


@pytest.mark.parametrize("kind,params", [
    ("vexa", dict(length=np.array([3, 9, 14, 30, 5, 60, 7, 21], np.float32), phase=40.0)),
    ("rsi", dict(length=6.0))])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_pieces_at_any_address_give_the_values_of_the_same_pieces_aligned(kind, params, dtype):
    """Pieces at addresses not aligned for their floats (offsets 1 to 4, a
    Fortran-ordered one, an empty one), alone or mixed with aligned ones in one
    call, give the bits of the same pieces aligned, read in turn through one
    copy rather than a new array each."""
    block = (100 + np.cumsum(np.random.default_rng(11).normal(size=(400, 8)), axis=0)).astype(
        dtype)
    block[[9, 200], [3, 6]] = np.nan
    aligned = np.split(block, [0, 1, 150, 151, 320])
    aligned[2] = np.asfortranarray(aligned[2])
    moved = [at_offset(p, 1 + i % 4) for i, p in enumerate(aligned)]
    mixed = [m if i % 2 else p for i, (p, m) in enumerate(zip(aligned, moved))]
    assert [m.ctypes.data % 8 for m in moved] == [1, 2, 3, 4, 1, 2]
    native = {"vexa": qor._native._vexa_pieces, "rsi": qor._native._rsi_pieces}[kind]
    for raw in (False, True):
        for threads in (1, 3):
            expected = native(aligned, *params.values(), raw, threads)
            for pieces in (moved, mixed):
                assert_same_bits(native(pieces, *params.values(), raw, threads), expected)
    tracemalloc.start()
    try:
        values = native(moved, *params.values(), False, 1)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < values.nbytes + block.size * 4 // 2  # a new array per piece: the whole block


def test_prices_go_out_and_values_come_back_as_numpy_indexing_moves_them():
    """qor.dask's exchange cuts a partition's prices into pieces and puts the
    values back so: each price rounds to float32 once, as numpy's cast (NaN,
    huge and tiny ones too), and the values land where numpy's indexing puts
    them."""
    width, bars = 5, 6
    prices = np.random.default_rng(8).normal(scale=1e3, size=width * bars)
    prices[[0, 7, 11, 12]] = [np.nan, 1e300, 1e-310, 1.0000000596046448]
    columns, bounds = np.array([3, 0, 4, 1, 2]), np.array([0, 2, 2, 5])
    rows = np.random.default_rng(9).permutation(len(prices))[:22].astype(np.int32)
    rows_bounds = np.array([0, 10, 10, 22])
    with np.errstate(over="ignore"):
        cast = prices.astype(np.float32)
    for source in (prices, cast):
        by_column = qor._native._gather_columns(source, width, columns, bounds)
        by_row = qor._native._gather_rows(source, rows, rows_bounds)
        for b in range(3):
            mine = columns[bounds[b]:bounds[b + 1]]
            np.testing.assert_array_equal(bits(by_column[b]),
                                          bits(cast.reshape(bars, width)[:, mine].reshape(-1)))
            np.testing.assert_array_equal(bits(by_row[b]),
                                          bits(cast[rows[rows_bounds[b]:rows_bounds[b + 1]]]))
    out = np.zeros(len(prices), np.float32)
    qor._native._scatter_columns(out, width, columns, bounds, by_column)
    np.testing.assert_array_equal(bits(out), bits(cast))
    out = np.zeros(len(prices), np.float32)
    qor._native._scatter_rows(out, rows, rows_bounds, by_row)
    expected = np.zeros(len(prices), np.float32)
    expected[rows] = cast[rows]
    np.testing.assert_array_equal(bits(out), bits(expected))


@pytest.mark.parametrize("dtype", [np.int8, np.int64])
@pytest.mark.parametrize("ordered", [False, True])
def test_rows_go_to_their_keys_bucket_in_order_as_a_stable_sort_puts_them(dtype, ordered):
    rng = np.random.default_rng(10)
    codes = rng.integers(-1, 6, size=500).astype(dtype)  # -1: no symbol, sent nowhere
    key_bucket = np.array([2, 0, 2, 1, 0, 2], np.uint16)
    rows = rng.permutation(len(codes)) if ordered else None
    sent, bounds = qor._native._rows_by_bucket(codes, key_bucket, 4, rows)
    order = np.arange(len(codes)) if rows is None else rows
    bucket = np.append(key_bucket, 4)[codes[order]]
    expected = order[np.argsort(bucket, kind="stable")][:np.sum(codes >= 0)]
    np.testing.assert_array_equal(sent, expected)
    assert sent.dtype == np.int32
    np.testing.assert_array_equal(bounds, np.append(0, np.cumsum(np.bincount(bucket)[:4])))


@pytest.mark.parametrize("call,error,message", [
    (lambda n: n._gather_columns(np.ones(10), 5, [0, 5], [0, 2]), IndexError, "column 5 out"),
    (lambda n: n._gather_columns(np.ones(10), 4, [0, 1], [0, 2]), ValueError, "no bars of 4"),
    (lambda n: n._gather_columns(np.ones(10, int), 5, [0], [0, 1]), TypeError, "float32 or"),
    (lambda n: n._gather_rows(np.ones(10), [0, 1], [0, 3]), ValueError, "at most 2"),
    (lambda n: n._gather_rows(np.ones(10), [0, 1], [1, 2]), ValueError, "start at 0"),
    (lambda n: n._gather_rows(np.ones(10), [0, -1], [0, 2]), IndexError, "row -1 out"),
    (lambda n: n._scatter_rows(np.ones(3, np.float32), [0, 2], [0, 2], [np.ones(1, np.float32)]),
     ValueError, "must be 2 contiguous float32"),
    (lambda n: n._scatter_rows(np.ones(3, np.float32), [0, 2], [0, 2], []), ValueError,
     "0 values for 1 buckets"),
    (lambda n: n._scatter_columns(np.ones(4, np.float32), 2, [1, 0], [0, 2], [np.ones(4)]),
     ValueError, "contiguous float32"),
    (lambda n: n._rows_by_bucket(np.array([0, 2]), [0, 1], 2, None), IndexError, "code 2 of 2"),
    (lambda n: n._rows_by_bucket(np.array([0, 1]), [0, 2], 2, None), ValueError, "bucket 2 of 2"),
    (lambda n: n._rows_by_bucket(np.array([0, 1]), [0, 1], 2, [1, 2]), IndexError, "row 2 out"),
    (lambda n: n._rows_by_bucket(np.array([0.0]), [0], 1, None), TypeError, "signed integers"),
], ids=["column", "bars", "integers", "bounds past the rows", "bounds from 1", "row",
        "values short", "buckets", "values float64", "code", "bucket", "order", "codes float"])
def test_the_moves_refuse_positions_and_values_that_do_not_fit(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call(qor._native)


# --- streaming objects over arrays ---------------------------------------------


@pytest.mark.parametrize("make,whole", [
    (lambda: qor.Vexa(11, -40), lambda p, raw: qor.vexa(p, 11, -40, raw=raw)),
    (lambda: qor.Rsi(6), lambda p, raw: qor.rsi(p, 6, raw=raw)),
], ids=["vexa", "rsi"])
def test_update_many_continues_the_series_as_updates_would(make, whole):
    prices = walk(500, 4)
    for cuts in ([0], [29, 31], [100, 101, 350]):
        for raw in (False, True):
            series = make()
            pieces = [series.update_many(piece, raw=raw) for piece in np.split(prices, cuts)]
            assert_same_bits(np.concatenate(pieces), whole(prices, raw))
            stepped = make()
            for p in prices:
                stepped.update(p)
            assert pickle.dumps(series) == pickle.dumps(stepped)
            assert series.ready == stepped.ready
    strided = np.repeat(prices, 2)[::2]  # read in place, a stride apart
    series = make()
    assert_same_bits(series.update_many(strided, raw=True), whole(prices, True))
    assert_same_bits(series.update_many([]), np.empty(0, np.float32))


# --- pickling and processes --------------------------------------------------------


def test_functions_and_classes_pickle_by_reference():
    for thing in (qor.vexa, qor.rsi, qor.Vexa, qor.Rsi, qor.Projector):
        for protocol in (2, pickle.HIGHEST_PROTOCOL):
            assert pickle.loads(pickle.dumps(thing, protocol)) is thing
    assert b"qor" in pickle.dumps(qor.Vexa(3)) and b"_native" not in pickle.dumps(qor.Vexa(3))


def test_a_process_pool_maps_the_functions_over_arrays():
    arrays = [walk(300, s) for s in range(6)]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        averages = pool.map(qor.vexa, arrays)
        indexes = pool.map(qor.rsi, arrays)
        blocks = pool.starmap(qor.vexa, [(np.column_stack(arrays), 9, 0, False)])
    for a, avg, idx in zip(arrays, averages, indexes):
        assert_same_bits(avg, qor.vexa(a))
        assert_same_bits(idx, qor.rsi(a))
    assert_same_bits(blocks[0], qor.vexa(np.column_stack(arrays), 9))


# The thread sanitizer refuses threads in a child forked from a threaded process.
@pytest.mark.skipif("tsan" in os.environ.get("LD_PRELOAD", ""), reason="under ThreadSanitizer")
def test_children_forked_after_threaded_runs_run_threads_of_their_own():
    block = np.column_stack([walk(300, s) for s in range(40)])
    expected = qor.vexa(block, 9, threads=1)
    assert_same_bits(qor.vexa(block, 9, threads=4), expected)  # the parent's workers start
    with multiprocessing.get_context("fork").Pool(2) as pool:
        results = pool.starmap(qor.vexa, [(block, 9, 0, False)] * 2, chunksize=1)
        for got in results:
            assert_same_bits(got, expected)
        threaded = pool.apply_async(qor.vexa, (block, 9), {"threads": 4}).get(timeout=60)
    assert_same_bits(threaded, expected)


# --- failures on the threads --------------------------------------------------------


@pytest.mark.parametrize("kind, error", [("memory", MemoryError), ("runtime", RuntimeError)])
def test_a_failure_in_one_unit_raises_in_the_caller_and_the_next_call_runs(kind, error):
    for threads in (1, 4):
        with pytest.raises(error):
            qor._native._fail_in_unit(300, threads, 37, kind)
    assert_same_bits(qor.vexa(BLOCK, LENGTHS, threads=4), qor.vexa(BLOCK, LENGTHS, threads=1))


def test_the_interpreter_exits_cleanly_after_threaded_runs():
    # The workers stay between calls; at exit they are joined.
    code = ("import numpy as np, qor; b = np.random.default_rng(1).normal(size=(300, 40)); "
            "qor.rsi(b, threads=4); qor.vexa(b, threads=3); print('ran')")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "ran"), done.stderr


def test_import_without_numpy_says_numpy_is_needed():
    done = subprocess.run(
        [sys.executable, "-c", "import sys; sys.modules['numpy'] = None; import qor"],
        capture_output=True, text=True)
    assert done.returncode != 0
    assert re.search(r"ImportError: qor needs numpy", done.stderr), done.stderr


# --- errors ----------------------------------------------------------------------


FRAME = pd.DataFrame({"symbol": ["a", "b", "a"], "close": [1.0, 2.0, 3.0],
                      "date": np.array(["2024-01-01", "2024-01-02", "2024-01-03"],
                                       dtype="datetime64[ns]")})


@pytest.mark.parametrize(
    "call,error,message",
    [
        (lambda: qor.vexa([1.0, 2.0, 3.0], by=["a", "b"]), ValueError, "by has 2 keys for 3 rows"),
        (lambda: qor.rsi(FRAME[["close"]], by=["a"]), ValueError, "by has 1 keys for 3 rows"),
        (lambda: qor.vexa(FRAME, by="ticker"), ValueError, "by names no column of the frame"),
        (lambda: qor.vexa([1.0, 2.0], by="a"), TypeError, "by must be an array of keys"),
        (lambda: qor.vexa(np.ones((2, 3, 4))), ValueError, "prices must be 1-D or 2-D, not 3-D"),
        (lambda: qor.vexa(np.ones((5, 3)), length=[14, 14]), ValueError,
         "length has 2 values for 3 series"),
        (lambda: qor.rsi(np.ones((5, 3)), length=[14] * 3, axis=1), ValueError,
         "length has 3 values for 5 series"),
        (lambda: qor.vexa(np.ones((5, 3)), phase=np.zeros((3, 5))), ValueError,
         "phase has shape (3, 5) for prices of shape (5, 3)"),
        (lambda: qor.vexa(np.ones((5, 3)), phase=np.zeros((5, 3, 1))), ValueError,
         "phase must be a number, 1-D (one per series) or 2-D (one per bar), not 3-D"),
        (lambda: qor.rsi(np.ones((5, 3)), length=[14, 0, 14]), ValueError,
         "length[1] 0 is out of range: 1 to 32768"),
        (lambda: qor.vexa(np.ones((5, 3)), phase=101), ValueError,
         "phase 101 is out of range: -100 to 100"),
        (lambda: qor.vexa([1.0, 2.0], by=["a", "b"], length=[5, 0.5]), ValueError,
         "length[1] 0.5 is out of range: 1 to 1000000"),
        (lambda: qor.vexa(FRAME, by="symbol"), TypeError,
         "prices column 'date' must be numbers, not datetime64[ns]"),
        (lambda: qor.rsi(FRAME[["symbol", "close"]]), TypeError,
         "prices column 'symbol' must be numbers, not str"),
        (lambda: qor.vexa(FRAME[["close"]].assign(ok=True)), TypeError,
         "prices column 'ok' must be numbers, not bool"),
        (lambda: qor.vexa(FRAME[["symbol", "close"]], by="symbol", length={"a": 9}), ValueError,
         "length has no value for the key 'b'"),
        (lambda: qor.vexa(np.ones((5, 3)), threads=0), ValueError, "threads must be 1 or more"),
        (lambda: qor.vexa(np.ones((5, 3)), threads=2.5), TypeError, "threads must be a whole"),
        (lambda: qor.vexa(np.ones((5, 3)), axis=2), ValueError, "axis 2 is out of range for 2-D"),
        (lambda: qor.vexa(np.ones(5), axis=1), ValueError, "axis 1 is out of range for 1-D"),
        (lambda: qor.vexa(np.ones(5), axis="rows"), TypeError, "axis must be 0 or 1"),
        (lambda: qor.Vexa().update_many(np.ones((2, 2))), ValueError, "prices must be 1-D"),
        (lambda: qor.rsi(FRAME["date"], by=FRAME["symbol"]), TypeError,
         "prices must be numbers, not datetime64[ns]"),
        (lambda: qor.rsi(np.ones(5), length=[]), ValueError,
         "length is an empty list: a grid needs at least one value"),
        (lambda: qor.vexa(np.ones(5), length=[5, 6], phase=(0, 1, 2), zip=True), ValueError,
         "zip=True pairs the lists, which must be as long: length 2, phase 3"),
        (lambda: qor.rsi(np.ones((5, 3)), zip=True), ValueError,
         "zip=True pairs the lists of a parameter grid"),
        (lambda: qor.rsi(np.ones(5), length=[5], zip=1), TypeError, "zip must be True or False"),
        (lambda: qor.rsi(np.ones(5), length=[14, 0.5]), ValueError,
         "length[1] 0.5 is out of range: 1 to 32768"),
        (lambda: qor.vexa([1.0, None], length=[5, 6]), TypeError,
         "prices[1] must be a number, not NoneType"),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_bad_shapes_keys_and_columns_raise_errors_naming_the_argument(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call()


# One series over parameter sets: a list or tuple of values is a column each.
GRID_WALK = walk(700, 11)


@pytest.mark.parametrize("raw", [False, True])
def test_a_grid_gives_a_column_per_set_equal_to_single_runs(raw):
    lengths = [3, 5.5, 14, 60]
    index = qor.rsi(GRID_WALK, length=lengths, raw=raw)
    assert index.shape == (GRID_WALK.size, 4) and index.dtype == np.float32
    for j, length in enumerate(lengths):
        assert_same_bits(index[:, j], qor.rsi(GRID_WALK, length=length, raw=raw))
    # Every length with every phase, lengths first; a number beside a list in every column.
    product = qor.vexa(list(GRID_WALK), length=(5, 20), phase=[-50, 0, 100], raw=raw)
    sets = [(5, -50), (5, 0), (5, 100), (20, -50), (20, 0), (20, 100)]
    for j, (length, phase) in enumerate(sets):
        assert_same_bits(product[:, j], qor.vexa(GRID_WALK, length, phase, raw=raw))
    paired = qor.vexa(GRID_WALK, length=[5, 20], phase=[-50, 100], zip=True, raw=raw)
    assert_same_bits(paired, product[:, [0, 5]])
    same_phase = qor.vexa(GRID_WALK, length=range(8, 11), phase=30, raw=raw)
    for j, length in enumerate(range(8, 11)):
        assert_same_bits(same_phase[:, j], qor.vexa(GRID_WALK, length, 30, raw=raw))


def test_a_grid_of_a_series_is_a_frame_labelled_by_the_listed_parameters():
    series = pd.Series(GRID_WALK, index=pd.date_range("2024-01-01", periods=GRID_WALK.size))
    index = qor.rsi(series, length=[5, 10])
    assert list(index.columns) == [5, 10] and index.columns.name == "length"
    assert index.index.equals(series.index)
    assert_same_bits(index[10], qor.rsi(GRID_WALK, length=10))
    both = qor.vexa(series, length=[5, 10], phase=[0, 50])
    assert list(both.columns) == [(5, 0), (5, 50), (10, 0), (10, 50)]
    assert list(both.columns.names) == ["length", "phase"]
    assert_same_bits(both[(10, 50)], qor.vexa(GRID_WALK, length=10, phase=50))
    phases = qor.vexa(series, length=14, phase=[0, 50])
    assert list(phases.columns) == [0, 50] and phases.columns.name == "phase"


def test_a_missing_price_in_a_group_is_skipped_as_in_one_series():
    keys = np.array(["a", "b"] * 60)
    prices = np.where(np.arange(120) == 70, np.nan, np.arange(120) % 13 + 100.0)
    nullable = pd.Series(prices, dtype="Float64")  # NaN read as pd.NA
    assert nullable.isna()[70]
    for values in (prices, nullable, pd.Series(prices.tolist(), dtype=object)):
        out = np.asarray(qor.vexa(values, by=keys, raw=True))
        assert np.isnan(out[70])
        assert_same_bits(out[keys == "a"], qor.vexa(prices[keys == "a"], raw=True))
        assert_same_bits(out[keys == "b"], qor.vexa(prices[keys == "b"], raw=True))


def misaligned(values):
    """A float32 copy of values at an address no float may have, as arrays
    read from a byte buffer at an odd offset are."""
    values = np.asarray(values, dtype=np.float32)
    buffer = np.zeros(values.nbytes + 1, dtype=np.uint8)
    out = buffer[1:].view(np.float32).reshape(values.shape)
    out[...] = values
    assert out.ctypes.data % 4
    return out


@pytest.mark.parametrize("kind", FUNCTIONS)
def test_float32_arrays_at_odd_addresses_give_the_same_values(kind):
    fn, params = FUNCTIONS[kind]
    block = BLOCK.astype(np.float32)
    keys = np.tile(np.arange(SERIES), BARS)
    long = block.ravel()
    per_bar = np.broadcast_to(LENGTHS, block.shape)
    assert_same_bits(fn(misaligned(block), **params), fn(block, **params))
    assert_same_bits(fn(misaligned(long), by=keys), fn(long, by=keys))
    assert_same_bits(fn(block, length=misaligned(per_bar)), fn(block, length=per_bar))


# --- group keys: missing keys, alignment, categories ---------------------------------

# Keys, written as code so that a process without pandas builds them alike,
# and the series each row belongs to (-1: none, its value NaN).
KEY_CASES = {
    "floats with NaN": ("[1.0, float('nan')] * 50", [0, -1] * 50),
    "text with None": ("['a', None] * 50", [0, -1] * 50),
    "text and NaN in a list": ("['a', float('nan'), 'b', 'a'] * 25", [0, -1, 1, 0] * 25),
    "numbers and their text": ("[1, '1', 1.0, None] * 25", [0, 1, 0, -1] * 25),
    "zero and minus zero": ("np.array([0.0, -0.0, np.nan, 2.0] * 25)", [0, 0, -1, 1] * 25),
    "dates with NaT": ("np.array(['2024-01-02', 'NaT'] * 50, dtype='datetime64[ns]')",
                       [0, -1] * 50),
    "objects with numpy NaN": ("np.array([np.float32('nan'), 'x', None, 7] * 25, dtype=object)",
                               [-1, 0, -1, 1] * 25),
    "masked": ("np.ma.masked_array(['a', 'b'] * 50, mask=[False, True] * 50)", [0, -1] * 50),
}
KEY_PRICES = walk(100, 9, gaps=False)

WITHOUT_PANDAS = """
import pickle, sys, warnings
import numpy as np, qor
cases, prices = pickle.loads(sys.stdin.buffer.read())
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    out = {name: qor.vexa(prices, by=eval(code), raw=True) for name, code in cases.items()}
assert "pandas" not in sys.modules, "pandas was imported"
warned = [str(w.message) for w in caught if w.category is RuntimeWarning]
sys.stdout.buffer.write(pickle.dumps((out, warned)))
"""


def by_groups(prices, groups):
    """Each group's rows run alone; rows of group -1 NaN."""
    groups = np.asarray(groups)
    out = np.full(len(prices), np.nan, dtype=np.float32)
    for g in set(groups.tolist()) - {-1}:
        out[groups == g] = qor.vexa(prices[groups == g], raw=True)
    return out


def test_rows_with_a_missing_key_give_nan_with_or_without_pandas():
    codes = {name: code for name, (code, _) in KEY_CASES.items()}
    done = subprocess.run([sys.executable, "-c", WITHOUT_PANDAS], capture_output=True,
                          input=pickle.dumps((codes, KEY_PRICES)), check=True)
    without, warned = pickle.loads(done.stdout)
    for (name, (code, groups)), warning in zip(KEY_CASES.items(), warned, strict=True):
        expected = by_groups(KEY_PRICES, groups)
        message = f"by: {groups.count(-1)} rows of 100 with a missing key"
        with pytest.warns(RuntimeWarning, match=re.escape(message)):
            assert_same_bits(qor.vexa(KEY_PRICES, by=eval(code), raw=True), expected)
        assert_same_bits(without[name], expected)
        assert warning.startswith(message), name


def test_keys_and_per_row_values_on_another_index_are_aligned_as_pandas_aligns():
    frame = long_frame(symbols=4).dropna(subset=["symbol"])
    expected = by_symbol(qor.vexa, frame, length=9)
    shuffled = frame.sample(frac=1.0, random_state=2)  # the same labels in another order
    close, keys = frame["close"], shuffled["symbol"]
    assert_same_bits(qor.vexa(close, by=keys, length=9), expected)
    assert_same_bits(qor.vexa(frame[["close"]], by=keys, length=9)["close"], expected)
    lengths = pd.Series(np.linspace(4.0, 30.0, len(frame)), index=shuffled.index)
    per_row = lengths.reindex(frame.index).to_numpy()
    assert_same_bits(qor.vexa(close, by=keys, length=lengths),
                     qor.vexa(close.to_numpy(), by=frame["symbol"].to_numpy(), length=per_row))
    # Labels the keys lack are missing keys; duplicate labels cannot align.
    with pytest.warns(RuntimeWarning, match="by: 3 rows of"):
        out = qor.vexa(close, by=keys.iloc[3:], length=9)
    assert np.isnan(out[keys.index[:3]]).all()
    doubled = pd.Series(["a"] * len(frame), index=[0] * len(frame))
    with pytest.raises(ValueError, match="by is a Series on another index"):
        qor.vexa(close, by=doubled)


def bars_by_key(layout, keys=7, bars=60):
    """Symbols of rows bar by bar, each bar every key in one order, or key by
    key (each key's rows one run), but for what the layout breaks."""
    codes = np.tile(np.arange(keys), bars)
    if layout.startswith("key by key") or layout == "runs of other lengths":
        codes = np.repeat((np.arange(keys) * 3) % keys, bars)  # runs in another order
    if layout == "one bar in another order":
        codes[10 * keys:11 * keys] = codes[10 * keys:11 * keys][::-1]
    elif layout == "a bar short of a key":
        codes = codes[:-1]
    elif layout == "key by key, a key come back":
        codes[bars - 1], codes[bars] = codes[bars], codes[bars - 1]
    elif layout == "runs of other lengths":
        codes[bars - 5:bars] = codes[bars]  # the first run 5 rows short, the second 5 long
    symbols = np.array([f"k{c}" for c in range(keys)], dtype=object)[codes]
    if layout == "a row without its key":
        symbols[5 * keys + 2] = None
    return symbols


# Each layout, and whether its rows are a bars x keys block (bar by bar or key by key).
LAYOUTS = {"every bar every key": (60, True), "one bar in another order": (None, False),
           "a bar short of a key": (None, False), "a row without its key": (None, False),
           "key by key": (60, False), "key by key, a key come back": (None, False),
           "runs of other lengths": (None, False)}


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.filterwarnings("ignore:by.*missing key:RuntimeWarning")
def test_rows_that_are_a_block_give_each_keys_own_series(layout):
    """A long array whose bars each hold every key in one order, or whose
    keys each hold one run of rows, all as long, runs as a bars x keys
    block; any other layout by gathering each key's rows: both give each
    key's series as it runs alone, with per-key and per-row parameters."""
    symbols = bars_by_key(layout)
    rows = len(symbols)
    prices = walk(rows, 5)
    per_row = np.where(np.arange(rows) < rows // 2, 5.0, 9.0)
    lengths = {f"k{c}": 3.0 + c for c in range(7)}
    codes, uniques = qor._keys.codes(symbols, rows)
    for threads in (1, 4):
        found = qor._keys.layout(codes, len(uniques), threads)
        assert (found.bars, found.bar_major) == LAYOUTS[layout]
        assert found.missing == (layout == "a row without its key")
    for fn, params, per_key in [(qor.vexa, dict(length=lengths, phase=50), True),
                                (qor.rsi, dict(length=per_row), False)]:
        for raw in (False, True):
            expected = np.full(rows, np.nan, dtype=np.float32)
            for key in set(symbols.tolist()) - {None}:
                mine = symbols == key
                length = lengths[key] if per_key else per_row[mine]
                alone = dict(params, length=length)
                expected[mine] = fn(prices[mine], raw=raw, **alone)
            assert_same_bits(fn(prices, by=symbols, raw=raw, **params), expected)
            # Category codes number the keys in the categories' order.
            categories = pd.Categorical(symbols, categories=sorted(lengths, reverse=True))
            for keys in (symbols, categories):
                frame = pd.DataFrame({"symbol": keys, "close": prices, "again": prices})
                both = fn(frame, by="symbol", raw=raw, **params)
                assert_same_bits(both["close"], expected)
                assert_same_bits(both["again"], expected)
                assert_same_bits(fn(frame[["symbol", "close"]], by="symbol", raw=raw,
                                    **params)["close"], expected)


def test_only_keys_that_occur_need_values():
    prices = walk(200, 5)
    keys = np.array(["a", "b", None, "a"] * 50, dtype=object)
    categories = pd.Categorical(keys, categories=["z", "a", "b", "unused"])
    frame = pd.DataFrame({"symbol": categories, "close": prices})
    with pytest.warns(RuntimeWarning):
        expected = qor.vexa(prices, by=keys, length={"a": 10, "b": 20})
        assert_same_bits(qor.vexa(prices, by=categories, length={"a": 10, "b": 20}), expected)
        assert_same_bits(qor.vexa(frame, by="symbol", length={"a": 10, "b": 20})["close"],
                         expected)
        with pytest.raises(ValueError, match="length has no value for the key 'b'"):
            qor.vexa(prices, by=categories, length={"a": 10, "z": 5})
        with pytest.raises(TypeError, match=re.escape("length['b'] must be a number, not str")):
            qor.vexa(prices, by=categories, length={"a": 10, "b": "20"})


def test_a_missing_key_is_warned_of_once_with_its_count():
    text = "symbol,close\n" + "".join(f"{s},{100 + i % 7}\n" for i in range(120)
                                      for s in ("NA", "IBM"))
    read = pd.read_csv(io.StringIO(text))
    with pytest.warns(RuntimeWarning) as caught:
        out = qor.rsi(read["close"], by=read["symbol"])
    assert len(caught) == 1
    assert str(caught[0].message).startswith("by: 120 rows of 240 with a missing key")
    assert "keep_default_na=False" in str(caught[0].message)
    assert np.isnan(out[read["symbol"].isna()]).all()
    kept = pd.read_csv(io.StringIO(text), keep_default_na=False)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = qor.rsi(kept["close"], by=kept["symbol"])
    assert_same_bits(out[kept["symbol"] == "NA"], qor.rsi(kept["close"][kept["symbol"] == "NA"]))


def test_frames_keep_their_column_labels_as_they_are():
    prices = walk(80, 2, gaps=False)
    twice = pd.DataFrame({"a": prices, "b": prices[::-1]})
    twice.columns = ["a", "a"]  # duplicate labels: each column still a series
    out = qor.vexa(twice, length=[5, 9])
    assert list(out.columns) == ["a", "a"]
    assert_same_bits(out.iloc[:, 1], qor.vexa(prices[::-1], length=9))
    with pytest.raises(ValueError, match="by names 2 columns of the frame: 'a'"):
        qor.vexa(twice, by="a")

    levels = pd.MultiIndex.from_tuples([("meta", "sym"), ("px", "a"), ("px", "b")],
                                       names=["kind", "field"])
    wide = pd.DataFrame({("meta", "sym"): ["x", "y"] * 40, ("px", "a"): prices,
                         ("px", "b"): prices * 2})
    wide.columns = levels
    out = qor.rsi(wide, by=("meta", "sym"), length=6)
    assert out.columns.equals(levels[1:]) and out.columns.names == ["kind", "field"]
    assert_same_bits(out[("px", "b")], qor.rsi(prices * 2, by=["x", "y"] * 40, length=6))
    with pytest.raises(ValueError, match=re.escape("by names no column of the frame: ('meta', 'no')")):
        qor.rsi(wide, by=("meta", "no"))

    mixed = pd.DataFrame({0: prices, 1.5: prices, "sym": ["x"] * 80})
    out = qor.vexa(mixed, by="sym")
    assert list(out.columns) == [0, 1.5] and type(out.columns[0]) is int


def test_threads_beyond_what_a_call_can_start_are_refused_naming_the_range():
    with pytest.raises(ValueError, match=re.escape("threads 2147483648 is out of range: "
                                                   "1 to 2147483647")):
        qor.vexa(np.ones((5, 3)), threads=2**31)
    with pytest.raises(ValueError, match="threads 2147483648 is out of range"):
        qor.rsi(np.ones(5), by=np.zeros(5), threads=2**31)


@pytest.mark.parametrize("key_dtype", KEY_DTYPES)
@pytest.mark.parametrize("price_dtype", PRICE_DTYPES)
@pytest.mark.filterwarnings("ignore:by. .* with a missing key:RuntimeWarning")
def test_keys_and_prices_of_every_pandas_dtype_give_the_plain_values(key_dtype, price_dtype):
    keys, prices = keys_and_prices(300, seed=4)
    key_series, price_series = as_dtype(keys, key_dtype), as_dtype(prices, price_dtype)
    assert key_series.isna().sum() == 2 and price_series.isna().sum() == 3
    for fn, params in [(qor.vexa, dict(length={"AAPL": 5, "MSFT": 9, "NA": 14, "ZZ": 3})),
                       (qor.rsi, dict(length=6))]:
        expected = fn(prices, by=keys, **params)
        frame = pd.DataFrame({"symbol": key_series, "close": price_series,
                              "twice": price_series * 2})
        by_column = fn(frame, by="symbol", **params)
        assert_same_bits(fn(price_series, by=key_series, **params), expected)
        assert_same_bits(by_column["close"], expected)
        assert_same_bits(by_column["twice"], fn(prices * 2, by=keys, **params))
        assert_same_bits(fn(frame[["close"]], by=key_series, **params)["close"], expected)
    # Without keys: each column of a frame alone, missing values as missing bars.
    assert_same_bits(qor.vexa(pd.DataFrame({"close": price_series}), length=7)["close"],
                     qor.vexa(prices, length=7))
    assert_same_bits(qor.rsi(price_series, length=7), qor.rsi(prices, length=7))


@pytest.mark.parametrize("make", [
    lambda p: p.to_numpy(),
    lambda p: p.to_numpy(dtype=np.float32),
    lambda p: pd.Series(p.to_numpy(dtype=np.float32)),
    lambda p: pd.DataFrame({"a": p, "b": p.to_numpy(dtype=np.float32)}),
    lambda p: pd.DataFrame({"a": p, "b": p}).astype(np.float32),
    lambda p: pd.DataFrame({"k": ["x", "y"] * (len(p) // 2), "a": p.astype(np.float32)}),
], ids=["float64 array", "float32 array", "float32 Series", "frame", "float32 frame",
        "frame by keys"])
@pytest.mark.parametrize("by", [False, True], ids=["alone", "by keys"])
def test_results_share_no_memory_with_the_prices(make, by):
    """The results are the module's own arrays: under copy-on-write, and
    without it, a result never changes with its input nor an input with it."""
    source = make(pd.Series(walk(200, 3, gaps=False)))
    keys = "k" if "k" in getattr(source, "columns", ()) else ["x", "y"] * 100
    kwargs = {"by": keys} if by or keys == "k" else {}
    result = qor.vexa(source, length=5, **kwargs)
    inputs = ([source.iloc[:, j].to_numpy() for j in range(source.shape[1])]
              if isinstance(source, pd.DataFrame) else [np.asarray(source)])
    outputs = ([result.iloc[:, j].to_numpy() for j in range(result.shape[1])]
               if isinstance(result, pd.DataFrame) else [np.asarray(result)])
    for a in inputs:
        for b in outputs:
            assert a.dtype == object or not np.shares_memory(a, b)
