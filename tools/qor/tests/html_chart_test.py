"""qor chart --html, opened in headless Chromium: the page loads nothing from
the network, holds for each point the values the exports give for that bar
(qor vexa and qor rsi over the same file), shows them at the crosshair,
zooms, pans, and draws (a screenshot is kept). A long file is decimated into
at most 8192 points a line, each still a bar's exact value, and a page of
5,000,000 rows stays under 5 MB.

    html_chart_test.py QOR CHROMIUM WORK_DIR interactive|decimated|size
"""
import base64
import csv
import json
import math
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import urllib.request

import websocket

MOST_POINTS = 8192
SIZE_ROWS = 5_000_000
SIZE_LIMIT = 5_000_000
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def f32(text):
    """The float a decimal is read as, or None for a missing value."""
    if text is None or text == "":
        return None
    return struct.unpack("<f", struct.pack("<f", float(text)))[0]


def qor(args, cwd):
    run = subprocess.run([QOR] + args, cwd=cwd, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"qor {' '.join(args)}: {run.stderr}")
    return run.stdout


def column(text, name):
    rows = list(csv.DictReader(text.splitlines()))
    return [f32(r[name]) for r in rows]


def write_ohlcv(path, rows, seed=7):
    rng = random.Random(seed)
    price = 100.0
    with open(path, "w") as f:
        f.write("Date,Open,High,Low,Close,Volume\n")
        for i in range(rows):
            o = price
            c = o + rng.uniform(-2, 2)
            h, l = max(o, c) + rng.uniform(0, 1), min(o, c) - rng.uniform(0, 1)
            day = f"{2000 + i // 336}-{1 + i // 28 % 12:02d}-{1 + i % 28:02d}"
            close = "NA" if i == 77 else f"{c:.2f}"  # a missing bar
            f.write(f"{day},{o:.2f},{h:.2f},{l:.2f},{close},{rng.randint(1000, 9000)}\n")
            price = c


class Browser:
    """Headless Chromium driven over the DevTools protocol."""

    def __init__(self, chromium, work):
        self.profile = tempfile.mkdtemp(dir=work)
        self.process = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--remote-debugging-port=0", f"--user-data-dir={self.profile}",
             "--window-size=1200,900", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        port = None
        for line in self.process.stderr:
            found = re.search(r"DevTools listening on ws://[^:]+:(\d+)/", line)
            if found:
                port = int(found.group(1))
                break
        if port is None:
            sys.exit("chromium did not start its DevTools server")
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list") as response:
            pages = [t for t in json.load(response) if t["type"] == "page"]
        self.ws = websocket.create_connection(pages[0]["webSocketDebuggerUrl"], timeout=60)
        self.next_id = 0
        self.events = []

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    sys.exit(f"{method}: {message['error']}")
                return message["result"]
            self.events.append(message)

    def wait_for(self, method):
        while not any(e.get("method") == method for e in self.events):
            self.events.append(json.loads(self.ws.recv()))

    def eval(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            sys.exit(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def open(self, path):
        self.call("Network.enable")
        self.call("Page.enable")
        self.call("Runtime.enable")
        self.events.clear()
        self.call("Page.navigate", url="file://" + os.path.abspath(path))
        self.wait_for("Page.loadEventFired")
        errors = [e for e in self.events if e.get("method") == "Runtime.exceptionThrown"]
        if errors:
            sys.exit(f"the page threw: {errors[0]['params']}")
        urls = [e["params"]["request"]["url"] for e in self.events
                if e.get("method") == "Network.requestWillBeSent"]
        outside = [u for u in urls if not u.startswith(("file:", "data:"))]
        if outside:
            sys.exit(f"the page asked the network for {outside}")

    def close(self):
        self.ws.close()
        self.process.terminate()
        self.process.wait(timeout=30)
        shutil.rmtree(self.profile, ignore_errors=True)


def expect(condition, what):
    if not condition:
        sys.exit("failed: " + what)


def held_against_exports(data, exports, what):
    """Each point's value equals the export's on the point's last bar."""
    for series, want in zip(data["series"], exports):
        got = [None if v is None else f32(repr(v)) for v in series["values"]]
        expected = [want[bar] for bar in data["bars"]]
        bad = [i for i, (g, w) in enumerate(zip(got, expected)) if g != w]
        expect(not bad, f"{what}: {series['name']} differs at points {bad[:5]}")


def interactive(work):
    source = os.path.join(work, "ohlcv.csv")
    write_ohlcv(source, 400)
    page = os.path.join(work, "chart.html")
    qor(["chart", "--compare", "length=5,14", "--html", page, source], work)
    exports = [column(qor(["vexa", "--length", "14", source], work), "Close")]
    exports += [column(qor(["vexa", "--length", str(n), source], work), "average") for n in (5, 14)]
    exports += [column(qor(["rsi", source], work), "index")]
    rows = list(csv.DictReader(open(source)))

    browser = Browser(CHROMIUM, work)
    try:
        browser.open(page)
        data = browser.eval("QOR")
        expect(data["bucket"] == 1 and data["bars"] == list(range(len(rows))), "one point a bar")
        expect([s["kind"] for s in data["series"]] == ["price", "average", "average", "index"],
               "the price, the two compared averages and the index")
        held_against_exports(data, exports, "the chart")
        for name, key in (("open", "Open"), ("high", "High"), ("low", "Low"), ("volume", "Volume")):
            expect([f32(repr(v)) for v in data[name]] == [f32(r[key]) for r in rows],
                   f"the candles' {name}")
        expect(data["labels"] == [r["Date"] for r in rows], "the dates")

        # The crosshair over a bar shows its date and every value.
        box = browser.eval("(() => { const r = qorCharts[0].over.getBoundingClientRect();"
                           " return [r.left, r.top, r.width, r.height]; })()")
        browser.call("Input.dispatchMouseEvent", type="mouseMoved",
                     x=box[0] + box[2] * 0.4, y=box[1] + box[3] / 2)
        index = browser.eval("qorCharts[0].cursor.idx")
        shown = dict(browser.eval("[...document.querySelectorAll('#readout span')]"
                                  ".map(s => [s.dataset.name, s.querySelector('b').textContent])"))
        expect(shown["date"] == rows[index]["Date"], f"the readout's date at point {index}")
        for series, want in zip(data["series"], exports):
            value = shown[series["name"]]
            expect((want[index] is None and value == "–") or f32(value) == want[index],
                   f"the readout's {series['name']} at point {index}: {value}")
        expect(f32(shown["open"]) == f32(rows[index]["Open"]), "the readout's open")

        # The wheel zooms in around the cursor, every panel alike; a key pans.
        ranges = "qorCharts.map(u => [u.scales.x.min, u.scales.x.max])"
        whole = browser.eval(ranges)
        browser.call("Input.dispatchMouseEvent", type="mouseWheel", x=box[0] + box[2] * 0.4,
                     y=box[1] + box[3] / 2, deltaX=0, deltaY=-120)
        zoomed = browser.eval(ranges)
        expect(zoomed[0][1] - zoomed[0][0] < 0.9 * (whole[0][1] - whole[0][0]),
               f"the wheel zooms in: {whole[0]} to {zoomed[0]}")
        expect(all(r == zoomed[0] for r in zoomed), f"the panels share the range: {zoomed}")
        browser.call("Input.dispatchKeyEvent", type="keyDown", key="ArrowLeft", code="ArrowLeft")
        panned = browser.eval(ranges)
        expect(panned[0][0] < zoomed[0][0] and math.isclose(
            panned[0][1] - panned[0][0], zoomed[0][1] - zoomed[0][0]), f"panned: {panned[0]}")

        shot = base64.b64decode(browser.call("Page.captureScreenshot", format="png")["data"])
        with open(os.path.join(work, "chart.png"), "wb") as f:
            f.write(shot)
        expect(shot.startswith(PNG_SIGNATURE), "a screenshot")
        # A page drawn with candles and lines compresses far worse than a blank one.
        expect(len(shot) > 40_000, f"the screenshot shows a chart ({len(shot)} bytes)")
    finally:
        browser.close()


def decimated(work):
    source = os.path.join(work, "long.csv")
    rng = random.Random(11)
    price, prices = 50.0, []
    with open(source, "w") as f:
        f.write("date,price\n")
        for i in range(20_000):
            price *= math.exp(rng.gauss(0, 0.01))
            prices.append(f"{price:.4f}")
            f.write(f"{i},{prices[-1]}\n")
    page = os.path.join(work, "long.html")
    qor(["chart", "--html", page, source], work)
    exports = [[f32(p) for p in prices],
               column(qor(["vexa", source], work), "average"),
               column(qor(["rsi", source], work), "index")]
    browser = Browser(CHROMIUM, work)
    try:
        browser.open(page)
        data = browser.eval("QOR")
        expect(len(data["bars"]) <= MOST_POINTS and data["bucket"] == 4,
               f"{len(data['bars'])} points of 4 bars")
        held_against_exports(data, exports, "the decimated chart")
        first = 0
        for bar, high, low in zip(data["bars"], data["highest"], data["lowest"]):
            bucket = exports[0][first:bar + 1]
            expect(f32(repr(high)) == max(bucket) and f32(repr(low)) == min(bucket),
                   f"the band of bars {first} to {bar}")
            first = bar + 1
        expect(browser.eval("document.querySelectorAll('canvas').length") >= 2, "drawn")
    finally:
        browser.close()


def write_walk(path, rows):
    """A random walk of OHLCV bars, numbered from 0 in the date column."""
    rng = random.Random(5)
    with open(path, "w") as f:
        f.write("date,open,high,low,close,volume\n")
        price = 100.0
        lines = []
        for i in range(rows):
            price += rng.uniform(-0.5, 0.5)
            lines.append(f"{i},{price:.2f},{price + 0.3:.2f},{price - 0.3:.2f},{price:.2f},{i % 977}\n")
            if len(lines) == 100_000:
                f.writelines(lines)
                lines.clear()
        f.writelines(lines)


def size(work):
    source = os.path.join(work, "huge.csv")
    write_walk(source, SIZE_ROWS)
    page = os.path.join(work, "huge.html")
    qor(["chart", "--compare", "length=5,14,50", "--html", page, source], work)
    os.remove(source)
    bytes_ = os.path.getsize(page)
    expect(bytes_ < SIZE_LIMIT, f"the page of {SIZE_ROWS} rows has {bytes_} bytes")
    browser = Browser(CHROMIUM, work)
    try:
        browser.open(page)
        expect(browser.eval("QOR.bars.length") <= MOST_POINTS, "points")
        expect(browser.eval("QOR.bars[QOR.bars.length - 1]") == SIZE_ROWS - 1, "the last bar")
    finally:
        browser.close()


if __name__ == "__main__":
    QOR, CHROMIUM, WORK, MODE = sys.argv[1:5]
    os.makedirs(WORK, exist_ok=True)
    {"interactive": interactive, "decimated": decimated, "size": size}[MODE](WORK)
    print(f"{MODE}: passed")
