"""polars and pyarrow through the Arrow PyCapsule interface: polars Series
and DataFrames in and out, nulls as missing bars, float columns read in
place, and the polars idioms for grouped and lazy work equal to the pandas
path bit for bit."""

import gc

import numpy as np
import pandas as pd
import pytest

import qor
import qor._arrow

pl = pytest.importorskip("polars")
pa = pytest.importorskip("pyarrow")

pytestmark = pytest.mark.filterwarnings("ignore:by. .* with a missing key:RuntimeWarning")


def bits(values):
    return np.asarray(values, dtype=np.float32).view(np.uint32)


def assert_same_bits(actual, expected):
    np.testing.assert_array_equal(bits(actual), bits(expected))


def long_data(rows=3000, seed=2):
    """Text symbols (one missing) and prices with missing bars (NaN)."""
    rng = np.random.default_rng(seed)
    symbols = np.array(["AAPL", "MSFT", "NA", "ZZ"], dtype=object)[rng.integers(0, 4, rows)]
    symbols[11] = None
    close = 100 + np.cumsum(rng.normal(size=rows))
    close[[5, 99, rows - 2]] = np.nan
    return symbols, close


def polars_prices(close, dtype=None):
    """close as a polars column, NaN as null."""
    series = pl.Series("close", close)
    series = series.set(series.is_nan(), None)
    return series.cast(dtype) if dtype is not None else series


@pytest.mark.parametrize("make", [
    lambda c: polars_prices(c),
    lambda c: polars_prices(c, pl.Float32),
    lambda c: polars_prices(np.round(np.nan_to_num(c, nan=-1)), pl.Int64).set(
        pl.Series(np.isnan(c)), None),
    lambda c: pl.concat([polars_prices(c[:1000]), polars_prices(c[1000:])], rechunk=False),
    lambda c: polars_prices(np.concatenate([[1.0] * 7, c]))[7:],  # a slice: an offset
], ids=["Float64", "Float32", "Int64", "two chunks", "slice"])
def test_a_polars_series_gives_a_polars_series_of_the_numpy_values(make):
    _, close = long_data()
    series = make(close)
    plain = series.cast(pl.Float64).fill_null(np.nan).to_numpy()
    for fn, params in [(qor.vexa, dict(length=9, phase=40)), (qor.rsi, dict(length=6))]:
        out = fn(series, **params)
        assert isinstance(out, pl.Series) and out.name == "close" and len(out) == len(series)
        assert out.dtype == pl.Float32
        assert_same_bits(out.to_numpy(), fn(plain, **params))


def test_float_columns_are_read_in_place_and_outlive_their_source():
    _, close = long_data()
    close = np.nan_to_num(close)
    for source in [pl.Series("x", close), pa.array(close), pa.array(close.astype(np.float32)),
                   pl.Series("x", close)[100:]]:
        values = qor._arrow.floats(source, "prices")
        if isinstance(source, pl.Series):
            assert np.shares_memory(values, source.to_numpy())  # polars' own zero-copy view
        else:
            assert values.__array_interface__["data"][0] == source.buffers()[1].address
        expected = values.copy()
        del source
        gc.collect()
        np.testing.assert_array_equal(values, expected)
    # With nulls, or another type, the values are copied.
    with_null = pa.array([1.0, None, 3.0])
    assert np.isnan(qor._arrow.floats(with_null, "prices")[1])
    assert qor._arrow.floats(pa.chunked_array([pa.array([1, 2]), pa.array([3])]),
                             "prices").tolist() == [1.0, 2.0, 3.0]


def test_pyarrow_arrays_give_numpy_values():
    _, close = long_data()
    arrow = pa.array(close, from_pandas=True)  # NaN as null
    assert arrow.null_count == 3
    assert_same_bits(qor.vexa(arrow, length=5), qor.vexa(close, length=5))
    chunked = pa.chunked_array([arrow[:700], arrow[700:]])
    symbols, _ = long_data()
    assert_same_bits(qor.rsi(chunked, by=pa.array(symbols)), qor.rsi(close, by=symbols))


@pytest.mark.parametrize("keys", [pl.String, pl.Categorical], ids=["text", "Categorical"])
@pytest.mark.parametrize("kind", [pl.DataFrame, pa.Table, pa.RecordBatch],
                         ids=["polars DataFrame", "pyarrow Table", "pyarrow RecordBatch"])
def test_a_polars_or_arrow_frame_by_symbol_equals_the_pandas_path_bit_for_bit(kind, keys):
    """Symbols as text or a dictionary of text (a Categorical, for pyarrow
    a dictionary array)."""
    symbols, close = long_data()
    frame = pl.DataFrame({"symbol": pl.Series(symbols, dtype=keys), "close": polars_prices(close),
                          "open": polars_prices(close * 2).cast(pl.Float32)})
    if kind is not pl.DataFrame:
        frame = frame.to_arrow()  # text as Arrow's string view, nulls as nulls
        frame = frame if kind is pa.Table else frame.combine_chunks().to_batches()[0]
    pandas = pd.DataFrame({"symbol": symbols, "close": close,
                           "open": (close * 2).astype(np.float32)})
    lengths = {"AAPL": 5, "MSFT": 9, "NA": 14, "ZZ": 3}
    for fn, column in [(qor.vexa, None), (qor.rsi, "close"), (qor.vexa, ["open"])]:
        out = fn(frame, by="symbol", column=column, length=lengths)
        expected = fn(pandas, by="symbol", column=column, length=lengths)
        assert isinstance(out, kind) and list(out.column_names if kind is not pl.DataFrame
                                              else out.columns) == list(expected.columns)
        for name in expected.columns:
            assert_same_bits(np.asarray(out[name]), expected[name])
    # Keys given apart; no keys: each column a series.
    out = qor.vexa(frame.select(["close", "open"]), by=frame["symbol"], length=7)
    assert_same_bits(np.asarray(out["close"]), qor.vexa(close, by=symbols, length=7))
    out = qor.rsi(frame.select(["close", "open"]), length=7)
    assert_same_bits(np.asarray(out["open"]), qor.rsi((close * 2).astype(np.float32), length=7))


def test_a_pyarrow_table_is_read_by_position_where_names_repeat():
    table = pa.Table.from_arrays([pa.array(["a", "b"] * 20), pa.array(np.arange(40.0)),
                                  pa.array(np.arange(40.0) * 2)], names=["symbol", "x", "x"])
    out = qor.rsi(table, by="symbol", length=3)
    assert out.column_names == ["x", "x"]
    assert_same_bits(np.asarray(out.column(1)),
                     qor.rsi(np.arange(40.0) * 2, by=["a", "b"] * 20, length=3))
    with pytest.raises(ValueError, match="column names 2 columns of the frame: 'x'"):
        qor.rsi(table, by="symbol", column="x")


def test_a_grid_over_a_polars_series_gives_a_polars_frame_of_the_pandas_grid():
    _, close = long_data()
    series = polars_prices(close)
    for params, names in [(dict(length=[5, 9]), ["length_5", "length_9"]),
                          (dict(length=[5, 9], phase=[0, 50]),
                           ["length_5_phase_0", "length_5_phase_50", "length_9_phase_0",
                            "length_9_phase_50"]),
                          (dict(length=[5, 9], phase=[0, 50], zip=True),
                           ["length_5_phase_0", "length_9_phase_50"])]:
        out = qor.vexa(series, **params)
        expected = qor.vexa(pd.Series(close), **params)
        assert isinstance(out, pl.DataFrame) and out.columns == names and len(out) == len(close)
        for j, name in enumerate(names):
            assert_same_bits(out[name].to_numpy(), expected.iloc[:, j])
    assert qor.rsi(series, length=range(3, 5)).columns == ["length_3", "length_4"]
    with pytest.raises(ValueError, match="repeat: a polars DataFrame's columns need names"):
        qor.rsi(series, length=[5, 5])


@pytest.mark.parametrize("frame", [
    lambda: pl.DataFrame({"k": ["a", "b"], "c": ["1.5", "2.5"]}),
    lambda: pl.DataFrame({"k": ["a", "b"], "c": ["1.5", "2.5"]}).to_arrow(),
    lambda: pa.table({"k": ["a", "b"], "c": pa.array(["1.5", "2.5"], pa.large_string())}),
    lambda: pd.DataFrame({"k": ["a", "b"], "c": ["1.5", "2.5"]}),
    lambda: pd.DataFrame({"k": ["a", "b"], "c": pd.array(["1.5", "2.5"], dtype=object)}),
], ids=["polars", "pyarrow string view", "pyarrow large string", "pandas", "pandas objects"])
def test_text_prices_are_refused_as_the_pandas_path_refuses_them(frame):
    with pytest.raises(TypeError, match=r"^prices column 'c' must be numbers, not str$"):
        qor.vexa(frame(), by="k", column="c")


@pytest.mark.parametrize("prices", [
    lambda: pa.array([1.5, 2.5, 1.5]).dictionary_encode(),
    lambda: pl.Series("c", ["1.5", "2.5", "1.5"], dtype=pl.Categorical),
    lambda: pa.chunked_array([pa.array(["x", "y"]).dictionary_encode()]),
], ids=["pyarrow dictionary of numbers", "polars Categorical", "chunked dictionary"])
def test_a_dictionary_is_refused_rather_than_read_as_its_codes(prices):
    with pytest.raises(TypeError, match=r"prices must be numbers, not category \(an Arrow"):
        qor.rsi(prices())


def test_the_polars_idioms_for_grouped_and_lazy_work_equal_the_pandas_path():
    symbols, close = long_data()
    frame = pl.DataFrame({"symbol": symbols, "close": polars_prices(close)})
    average = (pl.col("close").map_batches(lambda s: qor.vexa(s, length=9), return_dtype=pl.Float32)
               .over("symbol").alias("average"))
    expected = qor.vexa(pd.DataFrame({"symbol": symbols, "close": close}), by="symbol",
                        length=9)["close"]
    grouped = frame.with_columns(average)
    lazy = frame.lazy().with_columns(average).collect()
    for out in (grouped, lazy):
        keyed = out["symbol"].is_not_null().to_numpy()
        assert_same_bits(out["average"].to_numpy()[keyed], expected[keyed])


@pytest.mark.parametrize("call,error,message", [
    (lambda f: qor.vexa(f, by="symbol", column="volume"), ValueError,
     "column 'volume' names no column of the frame"),
    (lambda f: qor.vexa(f, by="symbol", column="symbol"), ValueError, "column 'symbol' is by's"),
    (lambda f: qor.vexa(f, by="ticker"), ValueError, "by names no column of the frame: 'ticker'"),
    (lambda f: qor.vexa(f), TypeError, "prices column 'symbol' must be numbers, not str"),
    (lambda f: qor.vexa(f["close"], column="close"), TypeError, "column names a frame's columns"),
    (lambda f: qor.vexa(f.to_pandas(), by="symbol", column="volume"), ValueError,
     "column 'volume' names no column of the frame"),
], ids=["no such column", "column is by", "no such key column", "text prices",
        "column of a Series", "pandas: no such column"])
def test_bad_columns_are_named(call, error, message):
    frame = pl.DataFrame({"symbol": ["a", "b"], "close": [1.0, 2.0]})
    with pytest.raises(error, match=message):
        call(frame)
