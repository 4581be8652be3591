"""Tests of the Python module: values against the C exports, streaming
objects, conversion of inputs, pandas, the projector and bad inputs."""

import ast
import concurrent.futures
import copy
import copyreg
import doctest
import fractions
import os
import pathlib
import pickle
import re
import struct
import subprocess
import threading

import numpy as np
import pytest

import qor

NAN32 = np.float32(np.nan)


def random_walk(bars, seed):
    rng = np.random.default_rng(seed)
    return 100.0 + np.cumsum(rng.normal(scale=0.7, size=bars))


def bits(values):
    return np.asarray(values, dtype=np.float32).view(np.uint32)


def assert_same_bits(actual, expected):
    np.testing.assert_array_equal(bits(actual), bits(expected))


# --- values against the exports -------------------------------------------


@pytest.fixture(scope="module")
def export_loop():
    """Runs a series through the C exports directly (tests/export_loop.cpp)."""
    program = os.environ.get("QOR_EXPORT_LOOP")
    if not program:
        pytest.skip("QOR_EXPORT_LOOP names the reference program; ctest sets it")

    def run(kind, prices, **params):
        columns = [np.asarray(prices, dtype=np.float32)]
        names = ["length", "phase"] if kind == "vexa" else ["length"]
        for name in names:
            column = np.asarray(params.get(name, 14 if name == "length" else 0))
            columns.append(np.broadcast_to(column.astype(np.float32), columns[0].shape))
        bars = np.column_stack(columns).astype(np.float32)
        done = subprocess.run([program, kind], input=bars.tobytes(), capture_output=True,
                              check=True)
        return np.frombuffer(done.stdout, dtype=np.float32)

    return run


WALK = random_walk(400, seed=1)
GAPS = WALK.copy()
GAPS[[5, 40, 41, 200]] = [np.nan, np.inf, -np.inf, np.nan]
FLAT_THEN_WALK = np.r_[np.full(60, 100.0), WALK[:120]]
RNG = np.random.default_rng(2)
PER_BAR_LENGTH = RNG.uniform(2.0, 40.0, size=WALK.size)
PER_BAR_PHASE = RNG.uniform(-100.0, 100.0, size=WALK.size)

SERIES = [
    ("vexa", WALK, dict(length=14, phase=0)),
    ("vexa", WALK, dict(length=5.5, phase=100)),
    ("vexa", WALK, dict(length=60, phase=-100)),
    ("vexa", GAPS, dict(length=14, phase=25)),
    ("vexa", FLAT_THEN_WALK, dict(length=10, phase=0)),
    ("vexa", WALK[:31], dict(length=14, phase=0)),
    ("vexa", WALK, dict(length=PER_BAR_LENGTH, phase=0)),
    ("vexa", WALK, dict(length=20, phase=PER_BAR_PHASE)),
    ("vexa", WALK, dict(length=PER_BAR_LENGTH, phase=PER_BAR_PHASE)),
    ("vexa", WALK, dict(length=1, phase=0)),
    ("vexa", WALK, dict(length=1e6, phase=-100)),
    ("rsi", WALK, dict(length=14)),
    ("rsi", WALK, dict(length=2)),
    ("rsi", GAPS, dict(length=9)),
    ("rsi", FLAT_THEN_WALK, dict(length=5)),
    ("rsi", WALK, dict(length=PER_BAR_LENGTH)),
    ("rsi", WALK, dict(length=1)),
    ("rsi", WALK, dict(length=32768)),
]
SERIES_IDS = [f"{kind}-{i}" for i, (kind, _, _) in enumerate(SERIES)]
STREAMABLE = [case for case in SERIES if all(np.ndim(v) == 0 for v in case[2].values())]
STREAMABLE_IDS = [f"{kind}-{i}" for i, (kind, _, _) in enumerate(STREAMABLE)]


def array_function(kind):
    return qor.vexa if kind == "vexa" else qor.rsi


def stream_of(kind, params):
    return qor.Vexa(**params) if kind == "vexa" else qor.Rsi(**params)


@pytest.mark.parametrize("kind,prices,params", SERIES, ids=SERIES_IDS)
def test_raw_values_are_the_exports_values(export_loop, kind, prices, params):
    values = array_function(kind)(prices, raw=True, **params)
    assert values.dtype == np.float32 and values.shape == prices.shape
    assert_same_bits(values, export_loop(kind, prices, **params))


@pytest.mark.parametrize("kind,prices,params", STREAMABLE, ids=STREAMABLE_IDS)
def test_streaming_gives_the_array_values(kind, prices, params):
    series = stream_of(kind, params)
    streamed, ready = [], []
    for price in prices:
        streamed.append(series.update(price))
        ready.append(series.ready)
    raw = array_function(kind)(prices, raw=True, **params)
    assert_same_bits(streamed, raw)
    # Without raw, exactly the bars the series calls not ready are NaN.
    assert_same_bits(array_function(kind)(prices, **params), np.where(ready, raw, NAN32))


@pytest.mark.parametrize(
    "prices,first_ready",
    [(WALK[:60], 30), (GAPS[:60], 31), (np.r_[[np.nan] * 3, WALK[:40]], 33)],
    ids=["walk", "skipped price", "leading NaNs"],
)
def test_average_warms_up_over_thirty_prices(prices, first_ready):
    raw = qor.vexa(prices, raw=True)
    values = qor.vexa(prices)
    finite = np.isfinite(prices)
    warmup = np.arange(prices.size) < first_ready
    assert (raw[warmup & finite] == 0.0).all()
    assert np.isnan(values[warmup]).all()
    assert np.isfinite(values[~warmup & finite]).all()


@pytest.mark.parametrize("prices,length", [(WALK, 14), (FLAT_THEN_WALK, 5), (GAPS, 9)])
def test_index_is_fifty_until_ready(prices, length):
    raw = qor.rsi(prices, length, raw=True)
    values = qor.rsi(prices, length)
    waiting = np.isnan(values) & np.isfinite(prices)
    assert waiting[0] and not waiting.all()
    assert (raw[waiting] == 50.0).all()
    assert ((values[~np.isnan(values)] >= 0.0) & (values[~np.isnan(values)] <= 100.0)).all()


@pytest.mark.parametrize("kind", ["vexa", "rsi"])
def test_per_bar_parameters_that_do_not_vary_match_one_value(kind):
    params = dict(length=np.full(WALK.size, 12.0))
    if kind == "vexa":
        params["phase"] = np.full(WALK.size, 30)
    scalar = {name: np.asarray(value)[0] for name, value in params.items()}
    fn = array_function(kind)
    assert_same_bits(fn(WALK, raw=True, **params), fn(WALK, raw=True, **scalar))


@pytest.mark.parametrize("empty", [[], (), np.array([]), np.empty(0, dtype=np.int64)],
                         ids=["list", "tuple", "float64", "int64"])
@pytest.mark.parametrize("kind", ["vexa", "rsi"])
def test_empty_series_give_empty_float32_arrays(kind, empty):
    for raw in (False, True):
        values = array_function(kind)(empty, raw=raw)
        assert values.dtype == np.float32 and values.shape == (0,)


# --- streaming objects -------------------------------------------------------


STREAMS = [
    pytest.param(lambda: qor.Vexa(10, 30), id="vexa"),
    pytest.param(lambda: qor.Rsi(9), id="rsi"),
]


def run(series, prices):
    return [series.update(price) for price in prices]


@pytest.mark.parametrize("make", STREAMS)
@pytest.mark.parametrize("cut", [0, 10, 31, 80])
def test_copy_forks_peek_leaves_and_pickle_restores(make, cut):
    prices = WALK[:150]
    expected = run(make(), prices)
    series = make()
    head = run(series, prices[:cut])
    peeked = series.peek(prices[cut])
    assert_same_bits([series.peek(prices[cut])], [peeked])
    ready = series.ready
    forks = [series.copy(), copy.copy(series), copy.deepcopy(series)]
    forks += [pickle.loads(pickle.dumps(series, protocol))
              for protocol in range(pickle.HIGHEST_PROTOCOL + 1)]
    # Each goes on from the same state on its own: a fork that shared state
    # with another would see that one's bars too.
    for s in [series] + forks:
        assert type(s) is type(series) and s.ready == ready
        assert_same_bits(head + run(s, prices[cut:]), expected)
    assert_same_bits([peeked], expected[cut:cut + 1])


@pytest.mark.parametrize("make", STREAMS)
def test_saved_state_of_another_size_is_refused(make):
    series = make()
    rebuild, args, state = series.__reduce_ex__(2)[:3]
    fresh = rebuild(*args)
    with pytest.raises(ValueError, match="saved state has 5 bytes"):
        fresh.__setstate__(state[:-1] + (b"short",))
    with pytest.raises(ValueError, match="not a saved series"):
        fresh.__setstate__(state[:-1])


# Integer cells of the saved bytes (8 bytes a cell, its value in the first 4):
# qor.Vexa saves sState (15 cells), then sVexaState (33 cells), the window,
# the two rings and the price history; qor.Rsi saves sRsiState.
VEXA_INT_CELLS = dict(lFillHi=5, lFillLo=6, lBandHi=7, lBandLo=8, lAvgPos=9, lRawPos=10,
                      lOutPos=11, lInPos=12, lStep=13, lCount=14, lMarker=15 + 0,
                      lReplayDepth=15 + 27, lLookbackLo=15 + 28, lLookbackHi=15 + 29,
                      lBarsStored=15 + 30, lSamplesSeen=15 + 31, lFirstPending=15 + 32)
RSI_INT_CELLS = dict(lPeriod=17, lBarCount=18, lMarker=19)
VEXA_MARKER, RSI_MARKER = 0x56455841, 0x52534932


def with_int_cells(saved, values):
    """The saved bytes with the integer cells of `values` (cell: value) changed."""
    data = bytearray(saved)
    for cell, value in values.items():
        struct.pack_into("<i", data, 8 * cell, value)
    return bytes(data)


class Reduced:
    """Pickles as the reduce tuple it is given: a hand-made pickle."""

    def __init__(self, reduced):
        self.reduced = reduced

    def __reduce__(self):
        return self.reduced


def tampered_pickle(series, **cells):
    rebuild, args, state = series.__reduce__()[:3]
    cell_numbers = VEXA_INT_CELLS if isinstance(series, qor.Vexa) else RSI_INT_CELLS
    changed = with_int_cells(state[-1], {cell_numbers[name]: v for name, v in cells.items()})
    # Protocol 1 keeps the reduce tuple as it is (2 and later check it).
    return pickle.dumps(Reduced((rebuild, args, state[:-1] + (changed,))), protocol=1)


TAMPERED = [
    ("vexa", dict(lAvgPos=128), "sState cell 9 (lAvgPos) is 128, not 0 to 127"),
    ("vexa", dict(lRawPos=-1), "sState cell 10 (lRawPos) is -1, not 0 to 10"),
    ("vexa", dict(lCount=129), "sState cell 14 (lCount) is 129, not 0 to 128"),
    ("vexa", dict(lBarsStored=-1), "sVexaState cell 30 (lBarsStored) is -1, not 0 to 61"),
    ("vexa", dict(lFillLo=0), "sState cell 6 (lFillLo) is 0, not 1 to 64"),
    ("vexa", dict(lFillHi=127, lFillLo=1, lCount=20),
     "(lFillHi 127, lFillLo 1) hold 127 averages, more than the 20 updates of cell 14 (lCount)"),
    ("vexa", dict(lMarker=RSI_MARKER), "sVexaState cell 0 (lMarker) does not hold the marker"),
    ("rsi", dict(lPeriod=4), "sRsiState cell 17 (lPeriod) is 4, not 0 or 5 to 32767"),
    ("rsi", dict(lBarCount=10), "sRsiState cell 18 (lBarCount) is 10, not 0 to 9"),
    ("rsi", dict(lMarker=VEXA_MARKER), "sRsiState cell 19 (lMarker) does not hold the marker"),
]


@pytest.mark.parametrize("kind,cells,message", TAMPERED, ids=[m for _, _, m in TAMPERED])
def test_tampered_saved_state_is_refused_naming_the_cell(kind, cells, message):
    series = qor.Vexa(10, 30) if kind == "vexa" else qor.Rsi(9)
    run(series, WALK[:80])
    with pytest.raises(ValueError, match=re.escape(message)):
        pickle.loads(tampered_pickle(series, **cells))


@pytest.mark.parametrize("make", STREAMS)
def test_random_saved_states_are_refused_or_run_safely(make):
    rng = np.random.default_rng(8)
    saved = []
    for bars in (0, 40, 200):
        series = make()
        run(series, WALK[:bars])
        saved.append(series.__getstate__())
    cells = list((VEXA_INT_CELLS if isinstance(series, qor.Vexa) else RSI_INT_CELLS).values())
    rebuild, args = series.__reduce__()[:2]
    outcomes = {"refused": 0, "ran": 0}
    for attempt in range(10000):
        params, state = saved[attempt % 3][:-1], saved[attempt % 3][-1]
        if attempt % 2:
            state = rng.bytes(len(state))
        else:  # a real state with integer cells changed, mostly near their ranges
            changes = rng.choice(cells, size=rng.integers(1, 4))
            values = np.where(rng.random(changes.size) < 0.1,
                              rng.integers(-2**31, 2**31, changes.size),
                              rng.integers(-3, 140, changes.size))
            state = with_int_cells(state, {int(c): int(v) for c, v in zip(changes, values)})
        restored = rebuild(*args)
        try:
            restored.__setstate__(params + (state,))
        except ValueError as e:
            assert str(e).startswith("state refused: ")
            outcomes["refused"] += 1
            continue
        outcomes["ran"] += 1
        # A state that passes carries the marker: no update answers not-ready.
        assert -1.0 not in [restored.update(price) for price in WALK[:40]]
    assert outcomes["refused"] > 5000 and outcomes["ran"] > 500, outcomes


@pytest.mark.parametrize("cls", [qor.Vexa, qor.Rsi])
def test_series_never_built_answer_not_ready(cls):
    # cls.__new__ alone, and a pickle without its state, skip __init__ and
    # __setstate__: the object must still be a series, never initialised.
    without_state = pickle.dumps(Reduced((copyreg.__newobj__, (cls,))), protocol=1)
    for build in (lambda: cls.__new__(cls), lambda: pickle.loads(without_state)):
        used = cls()  # leaves a ready series in memory that the next object may get
        run(used, WALK[:40])
        del used
        series = build()
        assert not series.ready
        assert [series.update(price) for price in WALK[:40]] == [-1.0] * 40
        assert build().update_many(WALK[:40], raw=True).tolist() == [-1.0] * 40
        assert np.isnan(build().update_many(WALK[:40])).all()


def test_projector_never_built_holds_no_slot():
    p = qor.Projector.__new__(qor.Projector)
    assert p.shape == (0, 0) and p.outputs().size == 0
    with pytest.raises(ValueError):
        p.set_inputs([1.0])


def test_saved_parameters_out_of_range_are_refused():
    rebuild, args, (length, phase, state) = qor.Vexa().__reduce__()[:3]
    with pytest.raises(ValueError, match=re.escape("length 0 is out of range: 1 to 1000000")):
        rebuild(*args).__setstate__((0.0, phase, state))
    rebuild, args, (length, state) = qor.Rsi().__reduce__()[:3]
    with pytest.raises(TypeError, match="length must be a number"):
        rebuild(*args).__setstate__(("14", state))


def test_streams_keep_their_parameters_as_float32():
    avg = qor.Vexa(length=1.1, phase=-7)
    assert (avg.length, avg.phase) == (float(np.float32(1.1)), -7.0)
    assert qor.Rsi(length=3).length == 3.0
    assert repr(qor.Vexa(14, 0)) == "qor.Vexa(length=14.0, phase=0.0)"
    assert repr(qor.Rsi(9)) == "qor.Rsi(length=9.0)"


# --- conversion of inputs ------------------------------------------------------


def nearest_float32(n):
    """The float32 nearest the exact number n, ties to even, worked out with
    fractions rather than through a float64."""
    exact = fractions.Fraction(n)
    guess = np.float32(float(exact))
    candidates = [np.nextafter(guess, np.float32(-np.inf)), guess,
                  np.nextafter(guess, np.float32(np.inf))]
    finite = [c for c in candidates if np.isfinite(c)]
    best = min(finite, key=lambda c: (abs(fractions.Fraction(float(c)) - exact),
                                      int(bits([c])[0]) & 1))
    return best


BIG = 2**60 + 2**36 + 1   # just above a float32 halfway point; float64 rounds it onto it
HUGE = 2**100 + 2**76 + 1  # the same beyond 64 bits
BASE = WALK[:45]

CONVERSIONS = [
    ("python floats", BASE.tolist(), BASE.astype(np.float32)),
    ("float64", BASE, BASE.astype(np.float32)),
    ("float16", BASE.astype(np.float16), BASE.astype(np.float16).astype(np.float32)),
    ("longdouble", BASE.astype(np.longdouble), BASE.astype(np.longdouble).astype(np.float32)),
    ("int32", (BASE * 1000).astype(np.int32), (BASE * 1000).astype(np.int32).astype(np.float32)),
    ("uint8", np.arange(45, dtype=np.uint8), np.arange(45, dtype=np.float32)),
    ("python ints", list(range(100, 145)), np.arange(100, 145, dtype=np.float32)),
    ("tuple", tuple(range(45)), np.arange(45, dtype=np.float32)),
    ("range", range(45), np.arange(45, dtype=np.float32)),
    ("numpy scalars", [np.float32(1.5), np.int16(3), np.float64(2.25)] * 15, [1.5, 3, 2.25] * 15),
    ("int64 near halfway", np.full(45, BIG, dtype=np.int64), np.full(45, nearest_float32(BIG))),
    ("big python ints", [BIG + k * 2**40 for k in range(45)],
     [nearest_float32(BIG + k * 2**40) for k in range(45)]),
    ("ints beyond 64 bits", [HUGE * (-1) ** k for k in range(45)],
     [nearest_float32(HUGE * (-1) ** k) for k in range(45)]),
    ("ints at the float32 limit", [2**128 - 2**103 - 1, 2**128 - 2**103, -(2**200)] + [1] * 42,
     [np.finfo(np.float32).max, np.inf, -np.inf] + [1] * 42),
    ("mixed ints and floats", [BIG, 0.5] * 23, [nearest_float32(BIG), 0.5] * 23),
]


@pytest.mark.parametrize("values,expected", [c[1:] for c in CONVERSIONS],
                         ids=[c[0] for c in CONVERSIONS])
def test_inputs_round_to_float32_once(values, expected):
    expected = np.asarray(expected, dtype=np.float32)
    assert_same_bits(qor.vexa(values, raw=True), qor.vexa(expected, raw=True))
    assert_same_bits(qor.rsi(values, raw=True), qor.rsi(expected, raw=True))


def test_large_ints_are_not_rounded_through_float64(identity_projector):
    double_rounded = np.float32(float(BIG))
    assert double_rounded != nearest_float32(BIG)  # the case the rounding above guards
    stream = qor.Vexa()
    assert stream.update(BIG) == 0.0 and stream.peek(BIG) == 0.0
    for value in (BIG, HUGE, -HUGE, np.int64(BIG), np.uint64(2**64 - 1)):
        assert_same_bits(identity_projector.project([[value]]), [[nearest_float32(int(value))]])
        identity_projector.set_inputs([value])
        assert_same_bits(identity_projector.outputs(), [nearest_float32(int(value))])


# --- pandas ---------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["vexa", "rsi"])
def test_series_in_gives_series_out_on_the_same_index(kind):
    pd = pytest.importorskip("pandas")
    index = pd.date_range("2024-01-02", periods=80, freq="B")
    prices = pd.Series(random_walk(80, seed=4), index=index, name="close")
    out = array_function(kind)(prices, length=10)
    assert isinstance(out, pd.Series)
    assert out.index.equals(index) and out.name == "close" and out.dtype == np.float32
    assert_same_bits(out.to_numpy(), array_function(kind)(prices.to_numpy(), length=10))
    lengths = pd.Series(np.full(80, 10.0), index=index)
    assert_same_bits(array_function(kind)(prices, length=lengths).to_numpy(), out.to_numpy())


def test_missing_values_of_nullable_columns_are_missing_bars():
    pd = pytest.importorskip("pandas")
    with_nan = WALK[:120].copy()
    with_nan[[3, 50, 51]] = np.nan
    floats = pd.Series(with_nan, dtype="Float64")
    assert floats.isna().sum() == 3
    ints = np.round(with_nan * 1000)
    nullable_ints = pd.array([None if np.isnan(v) else int(v) for v in ints], dtype="Int64")
    big = pd.array([BIG] * 44 + [None], dtype="Int64")
    cases = [
        (floats, with_nan),
        (floats.array, with_nan),
        (with_nan.tolist()[:3] + [pd.NA] + with_nan.tolist()[4:], with_nan),
        (nullable_ints, ints),
        (big, [nearest_float32(BIG)] * 44 + [np.nan]),
    ]
    for fn in (qor.vexa, qor.rsi):
        for values, expected in cases:
            got = fn(values, raw=True)
            assert_same_bits(np.asarray(got), fn(np.asarray(expected, dtype=np.float32), raw=True))
    assert np.isnan(qor.Vexa().update(pd.NA)) and np.isnan(qor.Rsi().peek(pd.NA))
    lengths = pd.Series([14.0, None] * 60, dtype="Float64")
    with pytest.raises(ValueError, match=re.escape("length[1] nan is out of range")):
        qor.vexa(with_nan, length=lengths)


# --- the projector -----------------------------------------------------------------


def write_coefficients(path, rows, cols, matrix):
    path.write_bytes(struct.pack(f"<{2 + len(matrix)}d", rows, cols, *matrix))
    return path


def example_file(folder):
    # Two inputs: weights (1, 2) and (3, 4), offsets 10 and 20, scales 2 and 5.
    return write_coefficients(folder / "example.coef", 4, 2, [1, 2, 3, 4, 10, 20, 2, 5])


@pytest.fixture
def identity_projector(tmp_path):
    """One input with weight 1, offset 0 and scale 1: hands back the input
    as the module converted it."""
    path = write_coefficients(tmp_path / "identity.coef", 3, 1, [1, 0, 1])
    return qor.Projector(path, slot=10)


def test_projector_normalises_and_projects(tmp_path):
    p = qor.Projector(example_file(tmp_path), slot=2)
    assert (p.slot, p.shape, p.width) == (2, (4, 2), 2)
    assert p.outputs().tolist() == [0.0, 0.0]
    p.set_inputs([14.0, 25.0])
    out = p.outputs()
    assert out.dtype == np.float32 and out.tolist() == [5.0, 8.0]
    assert p.project([[14.0, 25.0], [10, 20]]).tolist() == [[5.0, 8.0], [0.0, 0.0]]
    assert p.project(np.empty((0, 2))).shape == (0, 2)


@pytest.mark.parametrize("columns", [6, 4, 1])
def test_project_is_set_inputs_then_outputs_bar_by_bar(tmp_path, columns):
    rng = np.random.default_rng(5)
    width = 6
    weights = rng.normal(size=(width, width))
    offsets = rng.normal(size=width)
    scales = rng.uniform(0.5, 3.0, size=width) * rng.choice([-1, 1], size=width)
    path = write_coefficients(tmp_path / "m.coef", width + 2, width,
                              np.concatenate([weights.ravel(), offsets, scales]))
    inputs = rng.normal(scale=10.0, size=(50, columns))

    projected = qor.Projector(path, slot=5).project(inputs)
    assert projected.dtype == np.float32 and projected.shape == (50, width)
    p = qor.Projector(path, slot=5)  # reloading clears the inputs
    for row, expected in zip(inputs, projected):
        p.set_inputs(row)
        assert_same_bits(p.outputs(), expected)


LOAD_FAILURES = [
    # (what the path is, exception, the library's text, which check failed)
    ("missing", FileNotFoundError, "Cannot open coefficient file!", "No such file or directory"),
    ("directory", IsADirectoryError, "Cannot read coefficient file!", "Is a directory"),
    ("short header", OSError, "Cannot read coefficient file!",
     "file holds 8 bytes, fewer than the 16 of the header"),
    ("matrix cut short", ValueError, "Error Reading Coefficient File!",
     "file holds 3 of the 8 numbers the header announces"),
    ("unusable header", ValueError, "Error Reading Coefficient File!",
     "rows 1 x columns 2: fewer than 2 rows"),
    ("too many columns", ValueError, "Error Reading Coefficient File!",
     "rows 3 x columns 9000: more than 8192 columns"),
]


def failing_path(what, folder):
    if what == "missing":
        return folder / "missing.coef"
    if what == "directory":
        return folder
    if what == "short header":
        (folder / "short").write_bytes(struct.pack("<d", 4))
        return folder / "short"
    if what == "matrix cut short":
        return write_coefficients(folder / "cut", 4, 2, [1, 2, 3])
    if what == "too many columns":
        return write_coefficients(folder / "wide", 3, 9000, [])
    return write_coefficients(folder / "bad", 1, 2, [1, 2])


@pytest.mark.parametrize("what,error,text,check", LOAD_FAILURES, ids=[f[0] for f in LOAD_FAILURES])
def test_failed_load_says_what_failed_and_keeps_the_slot(tmp_path, what, error, text, check):
    p = qor.Projector(example_file(tmp_path), slot=3)
    p.set_inputs([14.0, 25.0])
    path = failing_path(what, tmp_path)
    with pytest.raises(error) as raised:
        qor.Projector(path, slot=3)
    assert type(raised.value) is error
    message = str(raised.value)
    assert text in message and check in message and repr(str(path)) in message, message
    if issubclass(error, OSError) and error is not OSError:  # the system refused
        assert raised.value.errno and raised.value.filename == str(path)
    assert p.shape == (4, 2) and p.outputs().tolist() == [5.0, 8.0]


@pytest.mark.parametrize(
    "call,error,message",
    [
        (lambda f: qor.Projector(f, slot=0), ValueError, "slot 0 is out of range: 1 to 10"),
        (lambda f: qor.Projector(f, slot=11), ValueError, "slot 11 is out of range: 1 to 10"),
        (lambda f: qor.Projector(f, slot=2**63), ValueError,
         "slot 9223372036854775808 is out of range: 1 to 10"),
        (lambda f: qor.Projector(f, slot=True), TypeError,
         "slot must be a whole number, 1 to 10, not bool"),
        (lambda f: qor.Projector(f, slot=1.0), TypeError, "slot must be a whole number"),
        (lambda f: qor.Projector(str(f) + "\0x"), ValueError, "NUL"),
        (lambda f: qor.Projector(12), TypeError, "os.PathLike object, not int"),
        (lambda f: qor.Projector(f).set_inputs([1, 2, 3]), ValueError, "2 inputs, not 3"),
        (lambda f: qor.Projector(f).set_inputs("12"), TypeError, "values must be numbers"),
        (lambda f: qor.Projector(f).project([1.0, 2.0]), ValueError, "inputs must be 2-D, not 1-D"),
        (lambda f: qor.Projector(f).project([[1.0, 2.0, 3.0]]), ValueError, "2 inputs, not 3"),
        (lambda f: qor.Projector(f).set_inputs([np.nan]), ValueError, "finite"),
        (lambda f: qor.Projector(f).project([[1.0, 2.0], [np.inf, 1.0]]), ValueError, "finite"),
    ],
    ids=["slot 0", "slot 11", "slot 2**63", "slot True", "slot 1.0", "NUL in path", "path not a path", "too many inputs",
         "inputs not numbers", "project 1-D", "project too wide", "NaN input", "infinite input"],
)
def test_projector_refuses_bad_arguments(tmp_path, call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call(example_file(tmp_path))


@pytest.mark.parametrize("call", [
    lambda p: p.set_inputs([10.0, np.nan]),
    lambda p: p.set_inputs(np.ma.masked_array([10.0, 20.0], mask=[False, True])),
    lambda p: p.project([[12.0, 22.0], [10.0, np.inf]]),
    lambda p: p.set_inputs([10.0, 20.0, 30.0]),
], ids=["NaN second", "masked second", "infinite in row 1", "too many"])
def test_a_projector_call_that_raises_changes_no_input(tmp_path, call):
    p = qor.Projector(example_file(tmp_path), slot=4)
    p.set_inputs([14.0, 25.0])
    with pytest.raises(ValueError):
        call(p)
    assert p.outputs().tolist() == [5.0, 8.0]


@pytest.mark.parametrize("call,message", [
    (lambda p: p.set_inputs([7.0, 3.0, 1.0]), "projector input 3 does not normalise"),
    (lambda p: p.set_inputs([7.0, 1e10]), "projector input 2 does not normalise"),
    (lambda p: p.project([[7.0, 3.0], [8.0, 1e10]]), "row 1: projector input 2 does not"),
    (lambda p: p.project([[7.0, 3.0, 0.0]]), "row 0: projector input 3 does not"),
], ids=["scale 0 third", "overflowing second", "overflowing in row 1", "scale 0 in row 0"])
def test_a_value_the_matrix_refuses_changes_no_input(tmp_path, call, message):
    # Each input weighs 1 in its own output (input 2: 1e-300); offsets 0;
    # scales 1, 1e-300 (1e10 overflows) and 0 (every value refused).
    path = write_coefficients(tmp_path / "refusing.coef", 5, 3,
                              [1, 0, 0, 0, 1e-300, 0, 0, 0, 1, 0, 0, 0, 1, 1e-300, 0])
    p = qor.Projector(path, slot=6)
    p.set_inputs([4.0, 2.0])
    with pytest.raises(ValueError, match=re.escape(message)):
        call(p)
    assert p.outputs().tolist() == [4.0, 2.0, 0.0]
    assert p.project([[5.0], [6.0]]).tolist() == [[5.0, 2.0, 0.0], [6.0, 2.0, 0.0]]


def test_a_load_that_waits_holds_up_no_other_slot(tmp_path):
    # Slot 1 opens a FIFO that has no writer yet; slot 2 must go on.
    fifo = tmp_path / "fifo.coef"
    os.mkfifo(fifo)
    other = qor.Projector(example_file(tmp_path), slot=2)
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        waiting = pool.submit(qor.Projector, fifo, 1)
        try:
            # The load is (almost surely) in its open by now; a false pass
            # is possible, a false failure is not.
            while not waiting.running():
                pass
            elsewhere = pool.submit(lambda: (other.set_inputs([14.0, 25.0]), other.outputs()))
            assert elsewhere.result(timeout=60)[1].tolist() == [5.0, 8.0]
            assert not waiting.done()
        finally:  # a writer lets the load finish
            while not waiting.done():
                try:
                    writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                except OSError:  # no reader yet
                    continue
                os.write(writer, example_file(tmp_path).read_bytes())
                os.close(writer)
                break
        assert waiting.result(timeout=60).shape == (4, 2)


def test_concurrent_update_many_on_one_object_loses_no_bar():
    # Two threads continue one series at once: the calls are serialised, so
    # the series ends as one call after the other leaves it.
    first, second = random_walk(200_000, 11), random_walk(200_000, 12)
    for make in (lambda: qor.Vexa(9, 30), lambda: qor.Rsi(7)):
        orders = []
        for a, b in ((first, second), (second, first)):
            series = make()
            values = [series.update_many(a, raw=True), series.update_many(b, raw=True)]
            orders.append((pickle.dumps(series), values))
        for _ in range(3):
            shared = make()
            start = threading.Barrier(2)

            def run(prices, shared=shared, start=start):
                start.wait()
                return shared.update_many(prices, raw=True)

            with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
                got = list(pool.map(run, (first, second)))
            state = pickle.dumps(shared)
            assert state in (orders[0][0], orders[1][0]), "bars were lost"
            if state == orders[0][0]:
                expected = orders[0][1]
            else:
                expected = orders[1][1][::-1]
            assert_same_bits(got[0], expected[0])
            assert_same_bits(got[1], expected[1])


def test_masked_cells_are_missing_bars():
    prices = np.ma.masked_array(WALK[:120].copy(), mask=np.arange(120) % 17 == 5)
    filled = prices.filled(np.nan)
    keys = np.array(["a", "b"] * 60)
    as_float32 = np.ma.masked_array(prices.data.astype(np.float32), mask=prices.mask)
    for values in (prices, as_float32):
        assert_same_bits(qor.vexa(values), qor.vexa(filled))
        assert_same_bits(qor.rsi(values, by=keys), qor.rsi(filled, by=keys))
        assert_same_bits(qor.Vexa(5).update_many(values), qor.vexa(filled, 5))
    block = np.ma.column_stack([prices, prices[::-1]])
    assert_same_bits(qor.rsi(block), qor.rsi(block.filled(np.nan)))
    objects = np.ma.masked_array([1.0, None, 3.0] * 20, mask=[False, True, False] * 20)
    assert_same_bits(qor.vexa(objects), qor.vexa([1.0, np.nan, 3.0] * 20))
    assert not np.isnan(prices.data).any()  # the caller's data stays as it was


# --- bad inputs -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "call,error,message",
    [
        (lambda: qor.vexa("abc"), TypeError, "prices must be numbers, not str"),
        (lambda: qor.rsi(b"abc"), TypeError, "prices must be numbers, not bytes"),
        (lambda: qor.vexa(["1", "2"]), TypeError, "prices[0] must be a number, not str"),
        (lambda: qor.vexa(np.array(["1.5"])), TypeError, "prices must be numbers, not <U3"),
        (lambda: qor.vexa([1.0, None]), TypeError, "prices[1] must be a number, not NoneType"),
        (lambda: qor.vexa(np.array([True, False])), TypeError, "not booleans"),
        (lambda: qor.vexa([True, 1.0]), TypeError, "prices[0] must be a number, not bool"),
        (lambda: qor.rsi(np.array([1 + 2j])), TypeError, "prices must be numbers, not complex128"),
        (lambda: qor.vexa(None), TypeError, "prices must be an array or a sequence of numbers"),
        (lambda: qor.vexa(3.5), TypeError, "prices must be an array or a sequence of numbers"),
        (lambda: qor.vexa(np.float64(3.5)), TypeError, "prices must be an array or a sequence"),
        (lambda: qor.vexa(np.array(3.5)), ValueError, "prices must be 1-D, not 0-D"),
        (lambda: qor.vexa(np.ones((3, 4, 2))), ValueError, "prices must be 1-D or 2-D, not 3-D"),
        (lambda: qor.rsi([[[1.0]], [[2.0]]]), ValueError, "prices must be 1-D or 2-D, not 3-D"),
        (lambda: qor.vexa([1.0, 2.0], length=np.array([14.0])), ValueError,
         "length has 1 values for 2 bars"),
        (lambda: qor.vexa([1.0, 2.0], phase="x"), TypeError, "phase must be a number, not str"),
        (lambda: qor.rsi([1.0, 2.0], length=np.ones((2, 1))), ValueError, "length must be 1-D"),
        (lambda: qor.Vexa(length="14"), TypeError, "length must be a number, not str"),
        (lambda: qor.Rsi(None), TypeError, "length must be a number, not NoneType"),
        (lambda: qor.Rsi().update([1.0]), TypeError,
         "update takes one price, not a list; for many prices use update_many(prices), "
         "or qor.rsi(prices, length) for a whole series"),
        (lambda: qor.Vexa().update(np.array([1.0, 2.0])), TypeError,
         "update takes one price, not a numpy.ndarray; for many prices use update_many(prices), "
         "or qor.vexa(prices, length, phase) for a whole series"),
        (lambda: qor.Vexa().peek((1.0,)), TypeError, "peek takes one price, not a tuple"),
        (lambda: qor.Rsi().update("1"), TypeError, "price must be a number, not str"),
        (lambda: qor.Vexa().peek("1"), TypeError, "price must be a number, not str"),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_bad_inputs_raise_clear_errors(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call()


def with_value_at(values, index, value):
    values = np.array(values, dtype=np.float64)
    values[index] = value
    return values


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: qor.vexa(WALK, length=0), "length 0 is out of range: 1 to 1000000"),
        (lambda: qor.vexa(WALK, length=-5), "length -5 is out of range: 1 to 1000000"),
        (lambda: qor.vexa(WALK, length=np.nan), "length nan is out of range"),
        (lambda: qor.vexa(WALK, length=1e7), "length 1e+07 is out of range: 1 to 1000000"),
        (lambda: qor.vexa(WALK, phase=500), "phase 500 is out of range: -100 to 100"),
        (lambda: qor.vexa(WALK, phase=-np.inf), "phase -inf is out of range: -100 to 100"),
        (lambda: qor.vexa([], length=0.5), "length 0.5 is out of range"),
        (lambda: qor.vexa(WALK, length=with_value_at(PER_BAR_LENGTH, 3, 0.5)),
         "length[3] 0.5 is out of range: 1 to 1000000"),
        (lambda: qor.vexa(WALK, phase=with_value_at(PER_BAR_PHASE, 399, 101)),
         "phase[399] 101 is out of range: -100 to 100"),
        (lambda: qor.rsi(WALK, length=-1), "length -1 is out of range: 1 to 32768"),
        (lambda: qor.rsi(WALK, length=32769), "length 32769 is out of range: 1 to 32768"),
        (lambda: qor.rsi(WALK, length=with_value_at(PER_BAR_LENGTH, 7, np.nan)),
         "length[7] nan is out of range: 1 to 32768"),
        (lambda: qor.Vexa(length=0), "length 0 is out of range: 1 to 1000000"),
        (lambda: qor.Vexa(phase=150), "phase 150 is out of range: -100 to 100"),
        (lambda: qor.Rsi(length=0.5), "length 0.5 is out of range: 1 to 32768"),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_parameters_out_of_range_are_refused_naming_the_range(call, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        call()


def test_non_finite_prices_follow_the_library():
    for values in ([np.nan] * 50, [np.inf, -np.inf] * 25):
        for fn in (qor.vexa, qor.rsi):
            assert np.isnan(fn(values)).all() and np.isnan(fn(values, raw=True)).all()
    assert np.isnan(qor.Rsi().update(np.nan)) and np.isnan(qor.Vexa().update(np.inf))


def test_calls_from_many_threads_give_the_values_of_one(tmp_path):
    # The loops run without the GIL: series on other threads must not mix.
    rng = np.random.default_rng(6)
    walks = [random_walk(3000, seed) for seed in range(8)]
    inputs = rng.normal(size=(20000, 2)) * 10 + [15, 25]
    path = example_file(tmp_path)
    projectors = [qor.Projector(path, slot=slot) for slot in (6, 7)]
    jobs = [lambda w=w: qor.vexa(w, 9, 40) for w in walks]
    jobs += [lambda w=w: qor.rsi(w, 9) for w in walks]
    jobs += [lambda p=p: p.project(inputs) for p in projectors] * 4
    alone = [job() for job in jobs]
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        together = list(pool.map(lambda job: job(), jobs * 3))
    for got, expected in zip(together, alone * 3):
        assert_same_bits(got, expected)


# --- documentation ---------------------------------------------------------------------


def test_docstring_examples_work_as_written():
    finder = doctest.DocTestFinder(exclude_empty=True)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    examples = finder.find(qor, "qor") + finder.find(qor._many, "qor._many")
    for method in (qor.Vexa.update_many, qor.Rsi.update_many):
        examples += finder.find(method, method.__qualname__, globs={})
    for example in examples:
        runner.run(example)
    assert examples and runner.failures == 0


def test_readme_example_works_as_written(capsys):
    readme = (pathlib.Path(__file__).parents[2] / "README.md").read_text()
    example = re.search(r"## Python\n.*?```python\n(.*?)```", readme, re.S).group(1)
    exec(compile(example, "README.md", "exec"), {})
    assert capsys.readouterr().out


def test_stub_declares_what_the_module_has():
    stub = ast.parse((pathlib.Path(__file__).parents[1] / "qor" / "__init__.pyi").read_text())

    def public(names, owner=None):
        return {name for name in names if not name.startswith("_")
                and not isinstance(getattr(owner, name, None), type(qor))}

    declared = {node.name: node for node in stub.body
                if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    assert public(declared) == public(dir(qor), qor)
    for name, node in declared.items():
        if isinstance(node, ast.ClassDef) and name in public(declared):  # not the typing aids
            members = {item.name for item in node.body if isinstance(item, ast.FunctionDef)}
            assert public(members) == public(dir(getattr(qor, name))), name
