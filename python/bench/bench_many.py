"""Times many series from Python against the C++ loop over the same bars.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/bench_many.py frame [--symbols N --bars N]
    PYTHONPATH=build/python /usr/bin/python3 python/bench/bench_many.py dask [--symbols N --bars N]
    PYTHONPATH=build/python python3 python/bench/bench_many.py arrow [--bars N]

frame: qor.vexa(frame, by="symbol") on a long frame (one row per symbol and
bar, symbols interleaved bar by bar, the symbol a category), and qor.vexa
on the same bars as a bars x symbols array, each against the many-series
C++ loop over the same bars (qor._native._time_columns) at the same thread
count, at one thread and at every core; then, up to 20,000,000 bars, the
symbol as each kind of text column (objects, pandas' text dtypes, Arrow's
strings where pyarrow is installed) at every core, with the rows sorted by
symbol too (each symbol's rows one run: a symbols x bars block, read in
place as bar by bar the rows are a bars x symbols one), and the frame as a
polars DataFrame (symbols as text and as a Categorical) where polars is
installed. The loop and the calls are timed in turn, the least of
--repeats readings each. Also the pandas route,
groupby().transform(qor.vexa), at one thread. Defaults: 1,000 x 100,000
(about 4 GB at its peak).

arrow: qor.vexa on one float64 series as a polars Series and as a pyarrow
array (read in place through the Arrow PyCapsule interface) against the same
numpy array. Default: 10,000,000 bars.

dask: qor.dask.vexa on a dask frame split by date (each partition a stretch
of bars of every symbol, made on the workers), on a LocalCluster of 1 worker
and of 8 worker processes: the computation (persist, the rows' moves
included) and the seconds its tasks spent computing (summed over the
workers), the least of --repeats readings each, and the result gathered to
the client after it. Against it, the machine's own limit, read right after
each cluster has closed, the least of --repeats readings too: the
many-series C++ loop over the same bars in one process, and as many plain
processes as workers each running its share of the symbols at once (the
slowest one's seconds, and all their loops' seconds summed, the loop's own
time at that concurrency); last, per cluster, the tasks' time at work over
the loop's in one process and over the plain processes' summed, and the
speed-up over the loop in one process beside the plain processes' (as a
share of theirs). Also the same graph with every task doing nothing (no
rows read or moved), the least of --repeats readings: what scheduling its
tasks costs on that cluster. --stages prints each stage's tasks, first start, last
stop and seconds summed (computing, and fetching their inputs) in the
fastest computation; --worker-env NAME=VALUE sets a variable of the
workers' environment (NAME= drops it), such as the allocator's
MALLOC_TRIM_THRESHOLD_ that the nanny sets. Defaults: 2,000 x 25,000.
"""

import argparse
import os
import time

import numpy as np
import pandas as pd

import qor
from timing import best_of

LENGTH = 14


def walks(symbols, bars, seed=1):
    """bars x symbols of float64 prices, each column a random walk."""
    rng = np.random.default_rng(seed)
    return 100.0 + np.cumsum(rng.normal(scale=0.5, size=(bars, symbols)), axis=0)


def frame_bench(symbols, bars, repeats):
    cores = os.cpu_count() or 1
    block = walks(symbols, bars)
    names = np.array([f"S{s:05d}" for s in range(symbols)])
    frame = pd.DataFrame({
        "symbol": pd.Categorical.from_codes(np.tile(np.arange(symbols), bars), categories=names),
        "close": block.ravel(),  # row-major: bar by bar, every symbol
    })
    kernel_block = np.asfortranarray(block.astype(np.float32))
    print(f"{symbols} symbols x {bars} bars = {symbols * bars:,} bars, {cores} cores")
    for threads in (1, cores):
        kernel, by, wide = alternately(
            repeats, lambda: qor._native._time_columns("vexa", kernel_block, LENGTH, threads, 1),
            lambda: best_of(1, lambda: qor.vexa(frame, length=LENGTH, by="symbol",
                                                threads=threads)),
            lambda: best_of(1, lambda: qor.vexa(block, length=LENGTH, threads=threads)))
        print(f"threads {threads:2d}: C++ loop {kernel:8.3f} s ({kernel / block.size * 1e9:6.1f} "
              f"ns/bar)   frame by symbol {by:8.3f} s ({by / kernel:5.2f}x)   "
              f"bars x symbols array {wide:8.3f} s ({wide / kernel:5.2f}x)")
    if symbols * bars <= 20_000_000:
        # The rows by symbol (each symbol's bars together): a symbols x bars
        # block.
        by_symbol = np.argsort(np.tile(np.arange(symbols), bars), kind="stable")
        kinds = text_keys(frame["symbol"])
        kinds.insert(1, ("objects, one per symbol; rows by symbol",
                         kinds[0][1].iloc[by_symbol].reset_index(drop=True)))
        for name, keys in kinds:
            text = frame.assign(symbol=keys)
            if "rows by symbol" in name:
                text = frame.iloc[by_symbol].reset_index(drop=True).assign(symbol=keys)
            by_symbol_at_every_core(f"text symbols ({name})", text, kernel_block, repeats)
        polars_frames(frame, kernel_block, repeats)
        pandas = best_of(1, lambda: frame.groupby("symbol")["close"].transform(
            lambda c: qor.vexa(c.to_numpy(), LENGTH)))
        kernel1 = qor._native._time_columns("vexa", kernel_block, LENGTH, 1, 1)
        print(f"pandas groupby().transform(qor.vexa), 1 thread: {pandas:8.3f} s "
              f"({pandas / kernel1:5.2f}x)")


def alternately(repeats, *timers):
    """The least of `repeats` readings of each timer, read in turn, so that
    a busy machine weighs on all alike."""
    best = [float("inf")] * len(timers)
    for _ in range(repeats):
        for j, timer in enumerate(timers):
            best[j] = min(best[j], timer())
    return best


def text_keys(symbols):
    """The category column of symbols as each kind of text column pandas
    holds: Python strings in an object column (each row its own object, as
    a file read gives them, and all rows of a symbol one object), pandas'
    own text dtypes, and Arrow's strings where pyarrow is installed."""
    names = symbols.cat.categories.to_numpy(dtype=object)
    shared = names[symbols.cat.codes.to_numpy()]
    kinds = [("objects, one per symbol", pd.Series(shared, dtype=object)),
             ("objects, one per row", pd.Series([s.encode().decode() for s in shared],
                                                     dtype=object)),
             ("str dtype", symbols.astype(str)), ("string dtype", symbols.astype("string"))]
    try:
        import pyarrow as pa
    except ImportError:
        return kinds
    return kinds + [("string[pyarrow]", symbols.astype("string[pyarrow]")),
                    ("ArrowDtype(pa.string())", symbols.astype(pd.ArrowDtype(pa.string())))]


def by_symbol_at_every_core(name, frame, kernel_block, repeats):
    """qor.vexa(frame, by="symbol") against the C++ loop, both at every core."""
    cores = os.cpu_count() or 1
    kernel, by = alternately(
        repeats, lambda: qor._native._time_columns("vexa", kernel_block, LENGTH, cores, 1),
        lambda: best_of(1, lambda: qor.vexa(frame, length=LENGTH, by="symbol", threads=cores)))
    print(f"{name}, threads {cores}: C++ loop {kernel:8.3f} s   "
          f"frame by symbol {by:8.3f} s ({by / kernel:5.2f}x)")


def polars_frames(frame, kernel_block, repeats):
    """The frame as a polars DataFrame, the symbol as text and as a
    Categorical (both read through Arrow), where polars is installed."""
    try:
        import polars as pl
    except ImportError:
        return
    close = pl.Series("close", frame["close"].to_numpy())
    text = pl.Series("symbol", frame["symbol"].astype(object).to_numpy(), dtype=pl.String)
    for name, keys in [("String", text), ("Categorical", text.cast(pl.Categorical))]:
        by_symbol_at_every_core(f"polars DataFrame, symbols {name}", pl.DataFrame([keys, close]),
                                kernel_block, repeats)


def arrow_bench(bars, repeats):
    import polars as pl
    import pyarrow as pa

    prices = walks(1, bars)[:, 0]
    numpy = best_of(repeats, lambda: qor.vexa(prices, LENGTH))
    print(f"one series of {bars:,} bars: numpy array {numpy:7.3f} s")
    for name, source in [("polars Series", pl.Series("close", prices)),
                         ("pyarrow array", pa.array(prices))]:
        took = best_of(repeats, lambda: qor.vexa(source, LENGTH))
        print(f"{name:>29}: {took:7.3f} s ({took / numpy:5.2f}x)")


def partition(number, symbols, bars_each):
    """Bars number * bars_each onwards of every symbol, bar by bar; each
    symbol's walk seeded by symbol and partition, so any worker makes it."""
    rng = np.random.default_rng([number, symbols])
    steps = rng.normal(scale=0.5, size=(bars_each, symbols))
    first = number * bars_each
    return pd.DataFrame({
        "symbol": np.tile(np.arange(symbols, dtype=np.int32), bars_each),
        "time": np.repeat(np.arange(first, first + bars_each, dtype=np.int64), symbols),
        "close": (100.0 + np.cumsum(steps, axis=0)).ravel(),
    }, index=pd.RangeIndex(first * symbols, (first + bars_each) * symbols))


def kernel_share(symbols, bars, shares, share):
    """The C++ loop's seconds over one share of the symbols (one thread)."""
    mine = len(range(share, symbols, shares))
    block = np.asfortranarray(walks(mine, bars, seed=share), np.float32)
    return qor._native._time_columns("vexa", block, LENGTH, 1, 1)


def kernel_limit(symbols, bars, processes, repeats):
    """`processes` plain processes running their shares at once, each with
    the same loop, the least of `repeats` readings: the slowest one's
    seconds (the wall time) and their seconds summed."""
    import concurrent.futures
    import functools

    share = functools.partial(kernel_share, symbols, bars, processes)
    wall, summed = float("inf"), float("inf")
    with concurrent.futures.ProcessPoolExecutor(processes) as pool:
        for _ in range(repeats):
            seconds = list(pool.map(share, range(processes)))
            wall, summed = min(wall, max(seconds)), min(summed, sum(seconds))
    return wall, summed


def stage_of(key):
    """A task's stage: its key's name without the token."""
    from dask.utils import key_split

    return key_split(key).removeprefix("qor-")


def timeline(tasks, start):
    """Per stage and action (compute, transfer), from a task stream: the
    tasks, the first start and last stop after `start`, and the seconds summed."""
    stages = {}
    for task in tasks:
        for step in task["startstops"]:
            row = stages.setdefault((stage_of(task["key"]), step["action"]),
                                    [0, float("inf"), 0.0, 0.0])
            row[0] += 1
            row[1] = min(row[1], step["start"] - start)
            row[2] = max(row[2], step["stop"] - start)
            row[3] += step["stop"] - step["start"]
    return sorted(stages.items(), key=lambda item: item[1][1])


def busy_seconds(tasks):
    """The seconds the tasks spent computing, summed over the workers."""
    return sum(step["stop"] - step["start"] for task in tasks for step in task["startstops"]
               if step["action"] == "compute")


def settle(client, held):
    """Waits until the scheduler holds no more tasks than `held` (a result
    let go is forgotten a moment later), so that one reading does not
    release the last one's memory."""
    while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)) > held:
        time.sleep(0.01)


def cluster_readings(client, frame, repeats, stages):
    """The least of `repeats` readings of the computation's wall time and
    of its tasks' busy time; with `stages`, the timeline of the fastest."""
    import distributed

    import qor.dask

    held = client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks))
    computed, busy, fastest = float("inf"), float("inf"), None
    for _ in range(repeats):
        with distributed.get_task_stream(client) as stream:
            began, start = time.time(), time.perf_counter()
            result = qor.dask.vexa(frame, by="symbol", order="time", length=LENGTH).persist()
            distributed.wait(result)
            took = time.perf_counter() - start
        if took < computed:
            computed, fastest = took, timeline(stream.data, began)
        busy = min(busy, busy_seconds(stream.data))
        start = time.perf_counter()
        values = result.compute()
        gathered = time.perf_counter() - start
        del result
        settle(client, held)
    if stages:
        print(f"  {'stage':12s} {'action':9s} {'tasks':>5s} {'first start':>11s} "
              f"{'last stop':>9s} {'summed':>7s}")
        for (stage, action), (count, first, last, summed) in fastest:
            print(f"  {stage:12s} {action:9s} {count:5d} {first:11.3f} {last:9.3f} {summed:7.3f}")
    return computed, busy, gathered, len(values)


def empty_task(*inputs):
    """A task that does nothing with its inputs."""
    return None


def graph_floor(client, frame, repeats):
    """The least of `repeats` readings of qor.dask's graph for `frame` with
    every task doing nothing (the same tasks and dependencies, no rows read
    or moved): what scheduling the exchange's tasks costs. Also the count of
    its tasks."""
    import distributed
    from dask.delayed import Delayed
    from dask.highlevelgraph import HighLevelGraph

    import qor._exchange
    import qor.dask

    parts = frame.to_delayed()
    job = qor._exchange.Job("vexa", "close", "symbol", "time", {"length": LENGTH, "phase": 0},
                            False, 1)
    graph, outputs = qor.dask._exchange_tasks([part.key for part in parts], job)
    best = float("inf")
    for attempt in range(repeats):
        # Keys of their own, so that nothing is shared with the real graph.
        renamed = {key: (f"empty{attempt}-{key[0]}", *key[1:]) for key in graph}
        empty = {renamed[key]: (empty_task, *[renamed.get(a, a) if isinstance(a, tuple) else a
                                              for a in task[1:]])
                 for key, task in graph.items()}
        layer = f"empty{attempt}-{outputs[0][0]}"
        layers = HighLevelGraph.from_collections(layer, empty, dependencies=parts)
        start = time.perf_counter()
        done = client.compute([Delayed(renamed[key], layers, layer=layer) for key in outputs])
        distributed.wait(done)
        best = min(best, time.perf_counter() - start)
        del done
    return best, len(graph)


def worker_environ(settings):
    """The environment the nanny gives each worker process, changed by
    NAME=VALUE settings (NAME= drops NAME)."""
    import dask

    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
    for setting in settings:
        name, _, value = setting.partition("=")
        if value:
            environ[name] = value
        else:
            environ.pop(name, None)
    return environ


def dask_bench(symbols, bars, workers, partitions, repeats, stages, environ):
    import logging

    import dask
    import dask.dataframe as dd
    import distributed

    if environ:
        environ = worker_environ(environ)
        print(f"workers' environment: {environ}")
        dask.config.set({"distributed.nanny.pre-spawn-environ": environ})
    for n in workers:
        with distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                      dashboard_address=None, silence_logs=logging.ERROR) as c, \
                distributed.Client(c) as client:
            frame = dd.from_map(partition, range(partitions), symbols=symbols,
                                bars_each=bars // partitions)
            frame = frame.persist()
            distributed.wait(frame)
            computed, busy, gathered, rows = cluster_readings(client, frame, repeats, stages)
            floor, tasks = graph_floor(client, frame, repeats)
            del frame
        print(f"{n} worker(s), {partitions} partitions, {rows:,} bars: computed in "
              f"{computed:7.2f} s ({busy:6.2f} s of tasks at work), gathered in {gathered:6.2f} s")
        print(f"{n} worker(s): the same {tasks} tasks, each doing nothing, in {floor:7.2f} s")
        # The machine's own limit, read right after the cluster has closed.
        kernel, _ = kernel_limit(symbols, bars, 1, repeats)
        line = f"C++ loop, one process: {kernel:7.2f} s"
        limit, summed = kernel, kernel
        if n > 1:
            limit, summed = kernel_limit(symbols, bars, n, repeats)
            line += (f"; {n} plain processes, a share each: {limit:7.2f} s "
                     f"({kernel / limit:4.1f}x), {summed:7.2f} s of their loops in all")
        print(line)
        line = (f"{n} worker(s): tasks at work {busy / kernel:4.2f}x the C++ loop's time in one "
                f"process")
        if n > 1:
            line += (f", {busy / summed:4.2f}x the plain processes' loops; speed-up "
                     f"{kernel / computed:4.1f}x, {limit / computed:4.2f} of the processes'")
        print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", choices=["frame", "dask", "arrow"])
    parser.add_argument("--symbols", type=int)
    parser.add_argument("--bars", type=int)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--partitions", type=int, default=40)
    parser.add_argument("--stages", action="store_true",
                        help="dask: each stage's timeline in the fastest computation")
    parser.add_argument("--worker-env", nargs="+", default=[], metavar="NAME=VALUE",
                        help="dask: set (or with NAME= drop) a variable of the workers' "
                             "environment (distributed.nanny.pre-spawn-environ)")
    args = parser.parse_args()
    if args.what == "frame":
        frame_bench(args.symbols or 1000, args.bars or 100_000, args.repeats)
    elif args.what == "arrow":
        arrow_bench(args.bars or 10_000_000, args.repeats)
    else:
        dask_bench(args.symbols or 2000, args.bars or 25_000, args.workers, args.partitions,
                   args.repeats, args.stages, args.worker_env)


if __name__ == "__main__":
    main()
