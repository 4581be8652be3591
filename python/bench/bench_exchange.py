"""Times qor.dask's stages one by one in this process, without a cluster.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/bench_exchange.py [--symbols N --bars N]

The partitions bench_many.py's dask mode makes (each a stretch of bars of
every symbol, int32 symbols, the time in order: the panel path), then the
same with the symbols as text (numbered row by row) and with each
partition's rows shuffled (sorted by time in the survey): survey, split,
run and assemble over every partition and bucket, in ns per row, the least
of --repeats rounds, beside the many-series C++ loop over as many bars. Each
round makes its arrays afresh, as the workers do. Defaults: 2,000 x 25,000,
40 partitions, 8 buckets.
"""

import argparse
import time

import numpy as np

from bench_many import kernel_share, partition
from qor import _exchange as x


def partitions(symbols, bars, count, kind):
    parts = [partition(i, symbols, bars // count) for i in range(count)]
    if kind == "panel":
        return parts
    names = np.array([f"S{s:05d}" for s in range(symbols)], dtype=object)
    parts = [p.assign(symbol=names[p["symbol"].to_numpy()]) for p in parts]
    if kind == "text symbols":
        return parts
    return [p.sample(frac=1.0, random_state=i) for i, p in enumerate(parts)]


def one_round(parts, buckets, job):
    """Seconds of each stage over every partition and bucket."""
    took = dict.fromkeys(["survey", "split", "run", "assemble"], 0.0)

    def timed(stage, call):
        start = time.perf_counter()
        out = call()
        took[stage] += time.perf_counter() - start
        return out

    surveys = [timed("survey", lambda p=p: x.survey(p, 64 * buckets, job)) for p in parts]
    plan = x.plan(buckets, *[s.tally for s in surveys])
    splits = [timed("split", lambda p=p, s=s: x.split(p, s, plan, job))
              for p, s in zip(parts, surveys)]
    runs = [timed("run", lambda b=b: x.run(0, *[s.pieces[b] for s in splits], job=job))
            for b in range(buckets)]
    for i, s in enumerate(splits):
        timed("assemble", lambda i=i, s=s: x.assemble(s.layout, *[r[i] for r in runs], job=job))
    return took


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--symbols", type=int, default=2000)
    parser.add_argument("--bars", type=int, default=25_000)
    parser.add_argument("--partitions", type=int, default=40)
    parser.add_argument("--buckets", type=int, default=8)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    rows = args.symbols * args.bars
    job = x.Job("vexa", "close", "symbol", "time", {"length": 14, "phase": 0}, False, 1)
    kernel = kernel_share(args.symbols, args.bars, 1, 0)
    print(f"{args.symbols} symbols x {args.bars} bars, {args.partitions} partitions, "
          f"{args.buckets} buckets; C++ loop {kernel / rows * 1e9:5.1f} ns/row")
    for kind in ("panel", "text symbols", "rows shuffled"):
        parts = partitions(args.symbols, args.bars, args.partitions, kind)
        rounds = [one_round(parts, args.buckets, job) for _ in range(args.repeats)]
        print(f"{kind:>14}: " + "   ".join(
            f"{stage} {min(r[stage] for r in rounds) / rows * 1e9:5.1f}" for stage in rounds[0])
              + " ns/row")


if __name__ == "__main__":
    main()
