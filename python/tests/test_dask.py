"""qor.dask on a real distributed cluster with worker processes: results
equal a local run bit for bit however the frame is split, the symbol index
needs no shuffle, and a streaming object sent to a worker mid-series goes
on there as it would have here."""

import doctest
import logging
import pickle
import re

import numpy as np
import pandas as pd
import pytest

import qor
import qor.dask
from pandas_dtypes import KEY_DTYPES, PRICE_DTYPES, as_dtype, beside, keys_and_prices

dask = pytest.importorskip("dask")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

SECONDS = 60  # the most any one result may take
# distributed 2022.12 on this tornado warns of its own event loop use.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=logging.ERROR)
    with cluster, distributed.Client(cluster, timeout=SECONDS) as c:
        yield c


def bits(values):
    return np.asarray(values, dtype=np.float32).view(np.uint32)


def long_frame(symbols=9, bars=300, seed=2):
    """Bars of several symbols by time, interleaved, each symbol with its own
    calendar; a missing price; an `order` column that is the time, while the
    index is not in time order."""
    rng = np.random.default_rng(seed)
    parts = []
    for s in range(symbols):
        times = np.sort(rng.choice(5 * bars, size=bars - 10 * s, replace=False))
        close = 100 + np.cumsum(rng.normal(size=times.size))
        parts.append(pd.DataFrame({"symbol": f"S{s}", "time": times, "close": close}))
    frame = pd.concat(parts).sort_values(["time", "symbol"], kind="stable")
    frame.iloc[17, frame.columns.get_loc("close")] = np.nan
    frame.index = pd.RangeIndex(len(frame)) * 3
    return frame


def local(fn, frame, order=None, **params):
    """The whole frame run here: rows in `order` (stable), results on their rows."""
    ordered = frame.sort_values(order, kind="stable") if order else frame.sort_index(kind="stable")
    out = fn(ordered["close"], by=ordered["symbol"], **params)
    return out.reindex(frame.index)


# The local run counts the rows without a symbol in a warning.
LOCAL_RUN_WARNS = pytest.mark.filterwarnings("ignore:by. .* with a missing key:RuntimeWarning")


def compute(client, result):
    return client.compute(result).result(timeout=SECONDS)


@pytest.mark.parametrize("fn,dask_fn,params", [
    (qor.vexa, qor.dask.vexa, dict(length=12, phase=30)),
    (qor.rsi, qor.dask.rsi, dict(length={f"S{s}": 4 + s for s in range(9)})),
], ids=["vexa", "rsi"])
def test_cluster_results_equal_a_local_run_however_the_frame_is_split(client, fn, dask_fn, params):
    frame = long_frame()
    shuffled = frame.sample(frac=1.0, random_state=4)  # time only in the order column
    expected = local(fn, frame, **params)
    expected_by_time = local(fn, shuffled, order="time", **params)
    for partitions in (1, 4, 7):
        ddf = dd.from_pandas(frame, npartitions=partitions)
        result = dask_fn(ddf, **params)
        assert result.divisions == ddf.divisions and result.dtype == np.float32
        got = compute(client, result)
        assert got.index.equals(frame.index) and got.name == "close"
        np.testing.assert_array_equal(bits(got), bits(expected))
        by_time = compute(client, dask_fn(dd.from_pandas(shuffled, npartitions=partitions,
                                                         sort=False), order="time", **params))
        np.testing.assert_array_equal(bits(by_time), bits(expected_by_time))
    # Assigned back as a column of the frame.
    ddf = dd.from_pandas(frame, npartitions=3)
    with_avg = compute(client, ddf.assign(value=dask_fn(ddf, **params)))
    np.testing.assert_array_equal(bits(with_avg["value"]), bits(expected))


def awkward(case):
    """A frame, its order column and its parameters for one case the exchange
    treats apart."""
    frame = long_frame()
    by_symbol = {"length": {f"S{s}": 4 + s for s in range(9)}}
    if case == "rows without a symbol":
        frame.loc[frame.index[::11], "symbol"] = None
        return frame, None, by_symbol
    if case == "symbols as categories, one unused":
        kinds = pd.CategoricalDtype([f"S{s}" for s in range(10)])  # S9 has no rows
        return frame.astype({"symbol": kinds}), None, by_symbol
    if case == "symbols as numbers, 0.0 and -0.0 one":
        numbers = frame["symbol"].str[1:].astype(float)
        frame["symbol"] = numbers.where(numbers > 0, np.where(frame["time"] % 2, 0.0, -0.0))
        return frame, None, {"length": 9}
    frame["time"] //= 40  # many rows to a time, the runs of ties cut by partitions
    if case == "missing times":
        frame.loc[frame.index[5::13], "time"] = np.nan
    if case == "missing times in a nullable column":
        frame["time"] = frame["time"].astype("Int64")
        frame.loc[frame.index[5::13], "time"] = pd.NA
    return frame, "time", {"length": 9}


@LOCAL_RUN_WARNS
@pytest.mark.parametrize("case", ["rows without a symbol", "symbols as categories, one unused",
                                  "symbols as numbers, 0.0 and -0.0 one",
                                  "ties across partitions", "missing times",
                                  "missing times in a nullable column"])
def test_cluster_results_equal_a_local_run_in_awkward_cases(client, case):
    frame, order, params = awkward(case)
    expected = local(qor.vexa, frame, order=order, **params)
    for partitions in (3, 7):
        got = compute(client, qor.dask.vexa(dd.from_pandas(frame, npartitions=partitions),
                                            order=order, **params))
        np.testing.assert_array_equal(bits(got), bits(expected))


@LOCAL_RUN_WARNS
@pytest.mark.parametrize("key_dtype,price_dtype",
                         beside(KEY_DTYPES, "Float64") + beside(PRICE_DTYPES, object, first=False))
def test_keys_and_prices_of_every_pandas_dtype_give_a_local_run(client, key_dtype, price_dtype):
    keys, prices = keys_and_prices(400, seed=6)
    frame = pd.DataFrame({"symbol": as_dtype(keys, key_dtype), "close": as_dtype(prices, price_dtype),
                          "time": np.random.default_rng(1).permutation(len(keys))})
    plain = pd.DataFrame({"symbol": keys, "close": prices, "time": frame["time"]})
    expected = local(qor.rsi, plain, order="time", length=5)
    got = compute(client, qor.dask.rsi(dd.from_pandas(frame, npartitions=3), length=5, order="time"))
    np.testing.assert_array_equal(bits(got), bits(expected))
    # Indexed by symbol, nothing moves; the rows without a symbol cannot be indexed.
    indexed = frame[frame["symbol"].notna()].set_index("symbol")
    try:
        indexed = dd.from_pandas(indexed, npartitions=2)
    except (AttributeError, NotImplementedError, TypeError) as e:  # dask's own sort
        pytest.skip(f"dask {dask.__version__} cannot sort an index of this dtype: {e}")
    got = compute(client, qor.dask.assign(indexed, value=qor.dask.rsi(indexed, length=5,
                                                                       order="time")))
    expected = expected[plain["symbol"].notna()].to_numpy()[np.argsort(
        plain["time"][plain["symbol"].notna()].to_numpy())]
    np.testing.assert_array_equal(bits(got.sort_values("time")["value"]), bits(expected))


def run_stages(frame, partitions, buckets, order=None, kind="vexa", bounds=None, **params):
    """The exchange's five stages run here on pandas partitions (of about as
    many rows, or cut at `bounds`), as the workers would run them: the plan,
    the splits, and the values on the frame's index."""
    job = qor._exchange.Job(kind, "close", "symbol", order, params or {"length": 9, "phase": 0},
                        False, 1)
    if bounds is None:
        bounds = np.linspace(0, len(frame), partitions + 1).astype(int)
    parts = [frame.iloc[lo:hi] for lo, hi in zip(bounds[:-1], bounds[1:])]
    surveys = [qor._exchange.survey(part, 64 * buckets, job) for part in parts]
    plan = qor._exchange.plan(buckets, *[s.tally for s in surveys])
    splits = [qor._exchange.split(part, s, plan, job) for part, s in zip(parts, surveys)]
    values = [qor._exchange.run(len(splits), *[s.pieces[b] for s in splits], job=job)
              for b in range(buckets)]
    out = pd.concat([qor._exchange.assemble(s.layout, *[v[i] for v in values], job=job)
                     for i, s in enumerate(splits)])
    return plan, splits, out


@LOCAL_RUN_WARNS
@pytest.mark.parametrize("partitions,buckets", [(1, 1), (4, 3), (7, 5), (3, 8)])
def test_the_stages_on_pandas_frames_give_a_local_run(partitions, buckets):
    frame = long_frame()
    frame.loc[frame.index[::29], "symbol"] = None
    shuffled = frame.sample(frac=1.0, random_state=5)
    for data, order in ((frame, None), (frame, "time"), (shuffled, "time")):
        plan, splits, got = run_stages(data, partitions, buckets, order, length=11, phase=-40)
        assert plan.buckets == buckets and got.index.equals(data.index)
        expected = local(qor.vexa, data, order=order, length=11, phase=-40)
        np.testing.assert_array_equal(bits(got), bits(expected))
        # Each symbol's rows go to one bucket, and only rows with a symbol go.
        sent = [set(p.keys.tolist()) for b in range(buckets) for p in
                [s.pieces[b] for s in splits] if len(p.prices)]
        owners = {k: {b for b in range(buckets) for s in splits
                      if k in s.pieces[b].keys.tolist()} for k in data["symbol"].dropna()}
        assert all(len(o) == 1 for o in owners.values()) and sent
        assert sum(len(s.layout.sent) for s in splits) == data["symbol"].notna().sum()


def panel(symbols=7, bars=121, seed=3):
    """Every symbol at every bar, each bar's symbols in one shuffled order,
    as a frame sorted by date holds them; a missing price."""
    rng = np.random.default_rng(seed)
    names = np.array([f"S{s}" for s in rng.permutation(symbols)])
    frame = pd.DataFrame({"symbol": np.tile(names, bars),
                          "time": np.repeat(np.arange(bars), symbols),
                          "step": np.arange(bars * symbols),
                          "close": 100 + np.cumsum(rng.normal(size=bars * symbols))})
    frame.iloc[40, frame.columns.get_loc("close")] = np.nan
    return frame


def as_kind(frame, kind):
    """The frame's symbols (S0, S1, ...) as text, as numbers or as categories
    (one of them unused); and the name a symbol then has."""
    if kind == "numbers":
        return frame.assign(symbol=frame["symbol"].str[1:].astype(np.int64)), int
    if kind == "categories":
        return frame.astype({"symbol": pd.CategoricalDtype([f"S{s}" for s in range(8)])}), str
    return frame, str


@pytest.mark.parametrize("kind", ["text", "numbers", "categories"])
@pytest.mark.parametrize("case,is_panel", [
    ("panel", True), ("a bar without one symbol", False), ("a symbol twice in a bar", False),
    ("one bar's symbols in another order", False), ("a symbol that joins later", False),
    ("order from a shuffled frame", False), ("a shuffled panel in the order of its steps", True)])
def test_a_bucket_of_whole_bars_runs_as_a_block_and_any_other_by_symbol(case, is_panel, kind):
    frame, order = panel(), None
    if case == "a bar without one symbol":
        frame = frame.drop(index=frame.index[50])
    elif case == "a symbol twice in a bar":
        frame.loc[frame.index[50], "symbol"] = frame["symbol"].iloc[51]
    elif case == "one bar's symbols in another order":
        frame.iloc[[49, 50]] = frame.iloc[[50, 49]].to_numpy()
    elif case == "a symbol that joins later":
        frame = frame.drop(index=frame.index[(frame["symbol"] == "S2") & (frame["time"] < 30)])
    elif case == "order from a shuffled frame":
        frame, order = frame.sample(frac=1.0, random_state=2), "time"
    elif case == "a shuffled panel in the order of its steps":
        # Symbols numbered as the shuffled rows first show them: the
        # block's columns are not in the symbols' order.
        frame, order = frame.sample(frac=1.0, random_state=2), "step"
    frame, name = as_kind(frame, kind)
    ordered = frame.sort_values(order, kind="stable") if order else frame
    codes = pd.factorize(ordered["symbol"])[0]
    for runs in ([codes], np.split(codes, [3, 3, 4, 20, 400])):  # runs cut anywhere
        assert (qor._exchange.panel_columns(runs, codes.max() + 1) is not None) == is_panel
    lengths = {name(f"{'S' if name is str else ''}{s}"): 3 + 2 * s for s in range(7)}
    for fn_kind, fn, params in (("vexa", qor.vexa, dict(length=lengths, phase=25)),
                                ("rsi", qor.rsi, dict(length=lengths))):
        # 5 partitions cut bars in two; 11 cut the panel into panels of 11
        # bars, and the symbol that joins later leaves panels of 6 symbols,
        # then of 7.
        cuts = [(1, 1, None), (5, 3, None), (11, 3, None)]
        if case == "a symbol that joins later":
            cuts.append((4, 3, [0, 90, 180, 390, len(frame)]))
        for partitions, buckets, bounds in cuts:
            _, splits, got = run_stages(frame, partitions, buckets, order, fn_kind, bounds,
                                        **params)
            expected = local(fn, frame, order=order, **params)
            np.testing.assert_array_equal(bits(got), bits(expected))
            # Numbers and categories are compared rather than numbered where
            # a partition in order is a panel; text is numbered.
            panels = sum(s.layout.width is not None for s in splits)
            expected_panels = {"panel": 11, "a symbol twice in a bar": 10,
                               "one bar's symbols in another order": 10}.get(case)
            if bounds is not None:
                assert panels == (0 if kind == "text" else 4)
            elif partitions == 11 and expected_panels is not None:
                assert panels == (0 if kind == "text" else expected_panels)


@pytest.mark.parametrize("symbols,width", [
    ([5, 7, 9, 5, 7, 9], 3), ([5, 7, 5, 7, 5], None), ([4, 4, 4], 1), ([5, 7, 7, 5], None),
    ([0.0, -0.0, 0.0, -0.0], 1), ([0.0, 1.0, -0.0, 1.0], 2),  # 0.0 and -0.0: one key
    ([0.0, -0.0, 1.0, 0.0, -0.0, 1.0], None),  # one key twice in a bar
    ([np.nan, 1.0, np.nan, 1.0], None), ([1.0, np.nan, 1.0, np.nan], None),
    (pd.Categorical(["b", "a", "b", "a"], categories=["a", "b", "c"]), 2),
    (pd.Categorical(["b", None, "b", None]), None),
    (["a", "b", "a", "b"], None)])  # text is numbered, not compared
def test_a_partition_is_found_a_panel_by_comparing_its_symbols(symbols, width):
    assert qor._exchange.panel_width(pd.Series(symbols)) == width


def test_the_plan_balances_the_buckets_and_carries_the_order_only_where_needed():
    frame = long_frame(symbols=20, bars=400)
    by_time = frame.sort_values("time", kind="stable")
    plan, splits, _ = run_stages(by_time, 5, 4, "time")
    assert not plan.carry  # each partition's times follow the ones before
    assert all(p.order is None for s in splits for p in s.pieces)
    loads = [sum(len(s.pieces[b].prices) for s in splits) for b in range(4)]
    assert max(loads) - min(loads) <= 400  # at most one symbol's rows apart
    plan, splits, _ = run_stages(by_time.sample(frac=1.0, random_state=1), 5, 4, "time")
    assert plan.carry and all(p.order is not None for s in splits for p in s.pieces)


def test_a_partitions_pieces_are_let_go_bucket_by_bucket():
    """Each piece is an array of its own, and the assembly waits for the
    layout alone, so a bucket that has run frees its pieces while others run."""
    _, splits, _ = run_stages(long_frame(), 3, 4)
    def owner(array):  # the array whose memory it is: slices of one keep all of it
        while isinstance(array.base, np.ndarray):
            array = array.base
        return array

    arrays = [a for s in splits for p in s.pieces for a in (p.numbers, p.prices) if a is not None]
    assert len({id(owner(a)) for a in arrays}) == len(arrays)
    ddf = dd.from_pandas(long_frame(), npartitions=3)
    graph = dict(qor.dask.vexa(ddf, length=9).__dask_graph__())

    def stage(key):
        return (key[0] if isinstance(key, tuple) else key).split("-")[0]

    dask_core = pytest.importorskip("dask.core")
    needs = {key: {stage(d) for d in dask_core.get_dependencies(graph, key)} for key in graph}
    assert {"survey", "split", "_piece", "run"} <= {stage(key) for key in graph}
    # The assembly (named by dask as it likes) is what takes the layouts.
    assembly = [key for key, stages in needs.items() if "_layout" in stages]
    assert len(assembly) == 3 and not [key for key in assembly if "split" in needs[key]]


def test_no_bucket_runs_before_every_partition_has_cut_all_its_pieces():
    """Every bucket waits for every piece of every partition (through tiny
    marks), so that no worker starts a bucket while pieces others wait for
    are still to be cut."""
    dask_core = pytest.importorskip("dask.core")
    graph = dict(qor.dask.vexa(dd.from_pandas(long_frame(), npartitions=5), length=9,
                               order="time").__dask_graph__())

    def stage(key):
        return (key[0] if isinstance(key, tuple) else key).split("-")[0]

    def waits_for(key):
        found, todo = set(), [key]
        while todo:
            todo.extend(dask_core.get_dependencies(graph, todo.pop()) - found)
            found |= set(todo)
        return found

    runs = [key for key in graph if stage(key) == "run"]
    pieces = {key for key in graph if stage(key) == "_piece"}
    assert runs and len(pieces) == 5 * len(runs)
    assert all(pieces <= waits_for(run) for run in runs)


def test_the_module_examples_work_as_written():
    result = doctest.testmod(qor.dask, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted and not result.failed


def test_a_symbol_index_with_divisions_runs_where_it_is(client):
    frame = long_frame().set_index("symbol")
    frame["time"] = frame["time"].astype("Int64")
    frame.iloc[5::17, frame.columns.get_loc("time")] = pd.NA  # sorted last, as pandas sorts
    ddf = dd.from_pandas(frame, npartitions=4)
    assert ddf.known_divisions
    result = qor.dask.vexa(ddf, length=10, order="time")
    names = {key[0] if isinstance(key, tuple) else key for key in result.__dask_graph__()}
    assert names and not [n for n in names if re.match(r"(shuffle|set_index|survey|split)", n)]
    got = compute(client, ddf.assign(value=result))
    for symbol, rows in got.groupby(level=0):
        rows = rows.sort_values("time", kind="stable")
        np.testing.assert_array_equal(bits(rows["value"]), bits(qor.vexa(rows["close"], 10)))


def test_results_go_back_on_the_rows_of_frames_read_from_files(client, tmp_path):
    """Each file's rows are numbered from 0: the labels repeat, so only
    partition by partition can the values go back on their rows."""
    frame = long_frame().reset_index(drop=True)
    for number, rows in enumerate(np.array_split(np.arange(len(frame)), 3)):
        frame.iloc[rows].to_csv(tmp_path / f"prices-{number}.csv", index=False)
    read = dd.read_csv(str(tmp_path / "prices-*.csv"))
    got = compute(client, qor.dask.assign(read, average=qor.dask.vexa(read, order="time", length=9),
                                          index=qor.dask.rsi(read, order="time", length=9)))
    assert list(got.columns) == ["symbol", "time", "close", "average", "index"]
    for fn, name in ((qor.vexa, "average"), (qor.rsi, "index")):
        np.testing.assert_array_equal(bits(got[name]), bits(local(fn, frame, "time", length=9)))
    with pytest.raises(ValueError, match="must be a dask Series on the frame's 3 partitions"):
        qor.dask.assign(read, average=qor.dask.vexa(read.repartition(npartitions=2), order="time"))
    with pytest.raises(ValueError, match="does not stand on the rows"):
        compute(client, qor.dask.assign(read, close=read["close"].map_partitions(
            lambda c: c.iloc[::-1])))


def test_a_series_sent_to_a_worker_mid_series_goes_on_there(client):
    prices = long_frame(symbols=1, bars=500)["close"].to_numpy()
    series = qor.Vexa(length=9, phase=-20)
    head = series.update_many(prices[:170])

    def go_on(s, rest):
        return s.update_many(rest), s

    tail, moved = client.submit(go_on, series, prices[170:]).result(timeout=SECONDS)
    np.testing.assert_array_equal(bits(np.concatenate([head, tail])),
                                  bits(qor.vexa(prices, 9, -20)))
    here = qor.Vexa(length=9, phase=-20)
    here.update_many(prices)
    assert pickle.dumps(moved) == pickle.dumps(here)


@pytest.mark.parametrize("call,error,message", [
    (lambda f: qor.dask.vexa(f.compute()), TypeError, "frame must be a dask DataFrame"),
    (lambda f: qor.dask.vexa(f, column="price"), ValueError, "column 'price' is not a column"),
    (lambda f: qor.dask.rsi(f, by="ticker"), ValueError, "by 'ticker' names neither a column"),
    (lambda f: qor.dask.rsi(f, column="symbol"), TypeError, "column 'symbol' must be numbers"),
    (lambda f: qor.dask.vexa(f, order="date"), ValueError, "order 'date' is not a column"),
    (lambda f: qor.dask.rsi(f, length=0), ValueError, "length 0 is out of range"),
    (lambda f: qor.dask.vexa(f, phase={"S0": 0, "S1": 101}), ValueError,
     "phase['S1'] 101 is out of range"),
    (lambda f: qor.dask.rsi(f, length={"S0": 5, "S1": "5"}), TypeError,
     "length['S1'] must be a number"),
    (lambda f: qor.dask.vexa(f.clear_divisions()), ValueError, "give order="),
], ids=["pandas frame", "no column", "no key", "text prices", "no order", "length",
        "a key's phase", "a key's length", "an index of unknown order"])
def test_bad_arguments_are_named(call, error, message):
    frame = dd.from_pandas(long_frame(symbols=2, bars=40).astype({"symbol": "category"}), 2)
    with pytest.raises(error, match=re.escape(message)):
        call(frame)


def test_a_symbol_without_its_value_is_named(client):
    frame = dd.from_pandas(long_frame(symbols=3, bars=40), 2)
    result = qor.dask.rsi(frame, length={"S0": 5, "S2": 6}, order="time")
    with pytest.raises(ValueError, match=re.escape("length has no value for the key 'S1'")):
        compute(client, result)
