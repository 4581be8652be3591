#!/usr/bin/python3
"""How fast the interactive chart of a long file opens: qor chart --html of
5,000,000 rows (the size test's file), opened in headless Chromium over the
DevTools protocol, REPEAT times in fresh pages; prints the page's size and,
per opening, its first paint, first contentful paint (the chart's canvas)
and load event, in milliseconds from the navigation's start, then their
medians. The limit is a first paint under 2,000 ms and a page under 5 MB.

    bench/html_chart_paint.py QOR CHROMIUM [REPEAT]   (Debian's python3, with
                                                      python3-websocket)
A benchmark, run by hand on a quiet machine: the figures are the browser's
own clock, and a loaded machine slows them.
"""
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools",
                                "qor", "tests"))
import html_chart_test as charts  # noqa: E402  (the Browser and the size test's file)

PAINT_LIMIT_MS = 2000


def opening(browser, page):
    """(first paint, first contentful paint, load event) of one opening, in ms."""
    browser.call("Page.navigate", url="about:blank")
    browser.open(page)
    # The paint entries come after the frame that paints: waited for, up to
    # ten seconds.
    script = """new Promise(done => {
        const until = performance.now() + 10000;
        const look = () => {
            const p = {};
            for (const e of performance.getEntriesByType('paint')) p[e.name] = e.startTime;
            const n = performance.getEntriesByType('navigation')[0];
            if (('first-contentful-paint' in p && n.loadEventEnd > 0) || performance.now() > until)
                done([p['first-paint'] ?? -1, p['first-contentful-paint'] ?? -1, n.loadEventEnd]);
            else requestAnimationFrame(look);
        };
        look();
    })"""
    result = browser.call("Runtime.evaluate", expression=script, awaitPromise=True,
                          returnByValue=True)
    timing = result["result"]["value"]
    return [round(t) for t in timing]


def main():
    qor, chromium = os.path.abspath(sys.argv[1]), sys.argv[2]
    repeat = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    work = tempfile.mkdtemp(prefix="qor-paint-")
    try:
        charts.QOR = qor
        source = os.path.join(work, "huge.csv")
        charts.write_walk(source, charts.SIZE_ROWS)
        page = os.path.join(work, "huge.html")
        charts.qor(["chart", "--compare", "length=5,14,50", "--html", page, source], work)
        os.remove(source)
        size = os.path.getsize(page)
        print(f"page of {charts.SIZE_ROWS:,} rows: {size:,} bytes "
              f"({'under' if size < charts.SIZE_LIMIT else 'OVER'} {charts.SIZE_LIMIT:,})")
        browser = charts.Browser(chromium, work)
        try:
            runs = [opening(browser, page) for _ in range(repeat)]
        finally:
            browser.close()
        for k, (paint, contentful, load) in enumerate(runs, 1):
            print(f"opening {k}: first paint {paint} ms, first contentful paint {contentful} ms, "
                  f"load {load} ms")
        medians = [statistics.median(r[i] for r in runs) for i in range(3)]
        print(f"median: first paint {medians[0]:.0f} ms, first contentful paint "
              f"{medians[1]:.0f} ms, load {medians[2]:.0f} ms "
              f"({'under' if medians[0] < PAINT_LIMIT_MS else 'OVER'} {PAINT_LIMIT_MS} ms)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
