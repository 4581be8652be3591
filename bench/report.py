#!/usr/bin/python3
"""Prints each export's cost per bar as a ratio to its floor, from the JSON
that qor_bench writes (--benchmark_out). Medians over the repetitions."""
import json
import sys

# export benchmark, label, floor benchmarks (summed), factor on the floor,
# target ratio (None: reported only) and whether the target is a ceiling
ROWS = [
    ("BM_mFilt_update", "mFilt_update", ["BM_FloorSlidingWindow"], 1, 1.2),
    ("BM_mFilt_update", "mFilt_update (against the window on cells)",
     ["BM_SlidingWindowOnCells"], 1, None),
    ("BM_VEXA_UPDATE2/length:3", "VEXA_UPDATE2 length 3",
     ["BM_FloorAverageMaths", "BM_FloorSlidingWindow"], 1, 1.15),
    ("BM_VEXA_UPDATE2/length:14", "VEXA_UPDATE2 length 14",
     ["BM_FloorAverageMaths", "BM_FloorSlidingWindow"], 1, 1.15),
    ("BM_VEXA_UPDATE2/length:100", "VEXA_UPDATE2 length 100",
     ["BM_FloorAverageMaths", "BM_FloorSlidingWindow"], 1, 1.15),
    ("BM_VEXA_UPDATE2/length:14", "VEXA_UPDATE2 length 14 (against the recurrence)",
     ["BM_FloorAverageRecurrence"], 1, None),
    ("BM_VEXA_UPDATE2_first_computation", "VEXA_UPDATE2 first computation (30 samples)",
     ["BM_FloorSlidingWindow"], 30, None),
    ("BM_RSI_UPDATE2/length:5", "RSI_UPDATE2 length 5", ["BM_FloorIndex"], 1, 1.15),
    ("BM_RSI_UPDATE2/length:14", "RSI_UPDATE2 length 14", ["BM_FloorIndex"], 1, 1.15),
    ("BM_RSI_UPDATE2/length:200", "RSI_UPDATE2 length 200", ["BM_FloorIndex"], 1, 1.15),
    ("BM_TAVO_bar/inputs:5", "TAVO_INPUT+OUTPUT 7x5 per bar",
     ["BM_NaiveColumnWalk/inputs:5"], 1, None),
    ("BM_TAVO_bar/inputs:180", "TAVO_INPUT+OUTPUT 182x180 per bar",
     ["BM_NaiveColumnWalk/inputs:180"], 1, 0.2),
    ("BM_TAVO_bar/inputs:180", "TAVO_INPUT+OUTPUT 182x180 per bar (against one pass)",
     ["BM_FloorPassAndGuard/inputs:180"], 1, 1.3),
    ("BM_TAVO_bar_batch/inputs:180", "TAVO_INPUTS+OUTPUT 182x180 per bar (against one pass)",
     ["BM_FloorPassAndGuard/inputs:180"], 1, None),
    ("BM_XAL_TAVO_OPEN", "XAL_TAVO_OPEN 182x180", [], 1, None),
]

FLOOR_NAMES = {
    "BM_FloorSlidingWindow": "sliding window",
    "BM_SlidingWindowOnCells": "sliding window on cells",
    "BM_FloorAverageRecurrence": "maths and window, bar after bar",
    "BM_FloorAverageMaths": "average maths",
    "BM_FloorIndex": "index arithmetic",
    "BM_NaiveColumnWalk/inputs:5": "naive column walk",
    "BM_NaiveColumnWalk/inputs:180": "naive column walk",
    "BM_FloorDotProduct/inputs:5": "dot products",
    "BM_FloorDotProduct/inputs:180": "dot products",
    "BM_FloorPassAndGuard/inputs:180": "one AVX2 pass and a guard",
}

# The step-by-step reference forms (vexa/reference/), against the fast forms.
REFERENCE_ROWS = [
    ("BM_reference_mFilt_update", "mFilt_update, reference form", "BM_mFilt_update"),
    ("BM_reference_VEXA_UPDATE2/length:14", "VEXA_UPDATE2 length 14, reference form",
     "BM_VEXA_UPDATE2/length:14"),
]

TOOL = "BM_qor_tool_vexa"
TOOL_TARGET_ROWS_PER_S = 2_000_000
MANY_FILES = "BM_qor_tool_many_files/jobs:"
LONG_FORMAT = "BM_qor_tool_long_format"
WIDE = "BM_qor_tool_tavo_wide/columns:"
CHART_SYMBOLS = "BM_qor_tool_chart_symbols/symbols:"
wall = {}  # milliseconds of the benchmarks that count no bars
all_cores = {}  # the all-cores pairs' counters, by indicator and shape
SCALING_TARGET = 0.8


def medians(report):
    ns = {}
    for b in report["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "iteration" and name in ns:
            continue  # repetitions without aggregates: keep the first
        if ALL_CORES in name and "ratio" in b:
            all_cores[name.split("/iterations:")[0]] = b
            continue
        if "ns_per_bar" not in b:
            wall[name] = b["real_time"]
            continue
        ns[name.split("/iterations:")[0]] = b["ns_per_bar"] * 1e9
    return ns


def tool_lines(ns):
    """Rows per second of the tool: one file, many files on one thread and on
    every core (with the scaling), one long-format file."""
    def rate(label, bench, target=TOOL_TARGET_ROWS_PER_S):
        rows_per_s = 1e9 / ns[bench]
        verdict = "ok" if rows_per_s >= target else "MISSED"
        return (label, fmt_ns(ns[bench]) + "/row", "-", "-", f"{rows_per_s / 1e6:.2f} M rows/s",
                f">= {target / 1e6:.2f} M rows/s", verdict)
    lines = []
    if TOOL in ns:
        lines.append(rate("qor vexa, 1,000,000-row CSV", TOOL))
    jobs = sorted(int(name[len(MANY_FILES):]) for name in ns if name.startswith(MANY_FILES))
    if 1 in jobs:
        lines.append(rate("qor vexa, many 100,000-row files, -j 1", MANY_FILES + "1"))
        for j in (j for j in jobs if j > 1):
            scaling = ns[MANY_FILES + "1"] / ns[MANY_FILES + str(j)]
            target = SCALING_TARGET * j
            lines.append((f"qor vexa, many files, -j {j}", fmt_ns(ns[MANY_FILES + str(j)]) + "/row",
                          "-", "-", f"{1e3 / ns[MANY_FILES + str(j)]:.2f} M rows/s, {scaling:.1f}x",
                          f">= {target:.1f}x", "ok" if scaling >= target else "MISSED"))
    if LONG_FORMAT in ns:
        lines.append(rate("qor vexa, 1,000 symbols x 10,000 rows in one file", LONG_FORMAT))
    for columns in ("100000", "400000"):
        bench = f"{WIDE}{columns}"
        if bench in wall:
            lines.append((f"qor tavo, {int(columns):,} text columns", f"{wall[bench]:.0f} ms",
                          "-", "-", "-", "linear", ""))
    for symbols in ("10000", "100000", "1000000"):
        bench = CHART_SYMBOLS + symbols
        if bench in ns:
            lines.append(rate(f"qor chart --symbol, {int(symbols):,} symbols x 4 rows", bench))
    return lines


# A many-series call on every usable CPU against as many processes
# (qor_many_bench), timed in pairs: the median of the pairs' ratios, each
# side's median per bar, and the load average before and after.
ALL_CORES = "_all_cores/"
ALL_CORES_TARGET = 1.05


def all_cores_lines():
    lines = []
    for name in sorted(all_cores):
        b = all_cores[name]
        indicator = name.split("_")[1]
        shape = name.split(ALL_CORES)[1].split("/pairs:")[0]
        ratio = b["ratio"]
        lines.append((f"{indicator} on every CPU, {shape}",
                      fmt_ns(b["threads_ns_per_bar"]), "processes",
                      fmt_ns(b["processes_ns_per_bar"]), f"{ratio:.2f}x",
                      f"<= {ALL_CORES_TARGET}x",
                      ("ok" if ratio <= ALL_CORES_TARGET else "MISSED") +
                      f" (load {b['load_before']:.1f} to {b['load_after']:.1f})"))
    return lines


def fmt_ns(x):
    if x >= 10000:
        return f"{x / 1000:.2f} us"
    return f"{x:.1f} ns" if x >= 10 else f"{x:.3f} ns"


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: report.py RESULTS.json")
    with open(sys.argv[1]) as f:
        ns = medians(json.load(f))
    lines = [("export", "per bar", "floor", "floor per bar", "ratio", "target", "")]
    for bench, label, floors, factor, target in ROWS:
        if bench not in ns:
            continue
        if floors and all(f in ns for f in floors):
            floor_ns = factor * sum(ns[f] for f in floors)
            name = " + ".join(FLOOR_NAMES[f] for f in floors)
            if factor != 1:
                name = f"{factor} x {name}"
            ratio = ns[bench] / floor_ns
            verdict = "" if target is None else ("ok" if ratio <= target else "MISSED")
            lines.append((label, fmt_ns(ns[bench]), name, fmt_ns(floor_ns), f"{ratio:.2f}x",
                          "-" if target is None else f"<= {target}x", verdict))
        else:
            lines.append((label, fmt_ns(ns[bench]), "-", "-", "-", "-", ""))
    lines.extend(tool_lines(ns))
    lines.extend(all_cores_lines())
    for bench, label, fast in REFERENCE_ROWS:
        if bench in ns and fast in ns:
            lines.append((label, fmt_ns(ns[bench]), "fast form", fmt_ns(ns[fast]),
                          f"{ns[bench] / ns[fast]:.2f}x", "-", ""))
    for f, name in FLOOR_NAMES.items():
        if f in ns:
            lines.append((f"floor: {name} ({f.split('/')[-1] if '/' in f else 'per bar'})",
                          fmt_ns(ns[f]), "", "", "", "", ""))
    widths = [max(len(row[i]) for row in lines) for i in range(len(lines[0]))]
    for k, row in enumerate(lines):
        print("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip())
        if k == 0:
            print("  ".join("-" * w for w in widths).rstrip())


if __name__ == "__main__":
    main()
