/*
 * Gathers the bars of a price file into a bounded number of buckets and writes them as one HTML
 * page with zoomable uPlot panels. For such a page ChartReader takes the first two lines off the
 * input, learns from them which candle and volume columns exist, and feeds them back ahead of the
 * rest. CandleColumns::read() turns a row into a Candle, and HtmlChart::add() puts it, with the
 * series' values, into a bucket. After the last bar, document() embeds the buckets as the constant
 * QOR, from which kScript draws, so the JSON names here and in the script must agree.
 */
#include "cli/chart_html.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <sstream>

#include "cli/errors.hpp"
#include "cli/number.hpp"

namespace qor::cli {

#ifdef QOR_HTML_CHART
// The embedded library, from the build (cmake/uplot.cmake).
extern const std::string_view kUplotVersion;
// Only document() reads these, and only with the macro set, so a build without the library links
// without their definitions.
extern const std::string_view kUplotScript;
extern const std::string_view kUplotStyle;
extern const std::string_view kUplotLicense;
#endif

namespace {

// Read ahead: the header and the first data row, as PriceReader needs.
constexpr int kLinesAhead = 2;
// Bounds the memory that input without line ends can take. If the limit cuts a line short, no text
// is lost: what was read is handed on in front of the rest.
constexpr std::size_t kMostAhead = std::size_t{1} << 20;
constexpr std::size_t kReadBlock = std::size_t{1} << 16;
// Tried in this order by candle_request(); the first name the reader accepts wins and the others
// are not looked for.
constexpr std::array<std::string_view, 4> kVolumeNames = {"volume", "vol", "vol.", "tickvol"};

// The first lines of the input (LF, CRLF or CR ends), consumed from it.
std::string read_ahead(std::streambuf& in) {
    std::string text;
    int lines = 0;
    using traits = std::streambuf::traits_type;
    // Blank lines count as lines. The input may also end first, so the text can hold fewer lines
    // or be empty.
    while (lines < kLinesAhead && text.size() < kMostAhead) {
        // Read from the buffer directly, so the stream's own eof and fail flags stay as they were
        // even when the input ends here.
        const auto c = in.sbumpc();
        if (traits::eq_int_type(c, traits::eof())) break;
        text.push_back(traits::to_char_type(c));
        // Each line end counts once: in CR LF the CR sees the LF coming and leaves the counting to
        // it, while a CR before other text, or at the end of the input, counts itself. sgetc()
        // only peeks, so the character after the CR is not consumed here.
        if (text.back() == '\n') {
            ++lines;
        } else if (text.back() == '\r' && !traits::eq_int_type(in.sgetc(), '\n')) {
            ++lines;
        }
    }
    return text;
}

// Whether the rows `ahead` can be read with `request`: the columns it names
// are there.
bool readable(const std::string& ahead, const std::string& source, const ColumnRequest& request) {
    // Builds a throwaway reader over a copy of the text; only whether its constructor throws
    // matters, and the real input is not touched. Errors of other types pass through to the
    // caller.
    try {
        std::istringstream in(ahead);
        PriceReader probe(in, source, request);
        return true;
    } catch (const DataError&) {
        return false;
    } catch (const UsageError&) {
        return false;
    }
}

// Takes the request by value, so each probe adds its column to a copy and the caller's request
// keeps its columns.
ColumnRequest with_column(ColumnRequest request, std::string_view column) {
    request.columns.emplace_back(column);
    return request;
}

// The price column as a request names it: as given, or the reader's choice.
std::string price_name(const std::string& ahead, const std::string& source,
                       const ColumnRequest& request) {
    if (!request.columns.empty()) return request.columns.front();
    // The reader's choice is learned by building one on the same lines. Its errors are not caught
    // here, which is why candle_request() calls readable() first.
    std::istringstream in(ahead);
    const PriceReader probe(in, source, request);
    return probe.value_names().front();
}

// The request for the price and whichever of open/high/low and volume the
// header names, and where they are among the reader's values.
std::pair<ColumnRequest, CandleColumns> candle_request(const std::string& ahead,
                                                       const std::string& source,
                                                       const ColumnRequest& request) {
    // An unreadable request goes back unchanged, so that any error comes from the reader that
    // ChartReader builds on the whole input, not from a probe.
    if (!readable(ahead, source, request)) return {request, {}};
    ColumnRequest wanted = request;
    // Naming the price outright makes it value 0 of each row and keeps the choice of column from
    // changing when more are added. Further columns of the original request are dropped.
    wanted.columns = {price_name(ahead, source, request)};
    CandleColumns columns;
    // Holds wanted by reference, so the volume probes below ask for open, high and low as well
    // once those have been added.
    const auto& named = [&](std::string_view name) {
        return readable(ahead, source, with_column(wanted, name));
    };
    // All three or none: a candle needs each of them, so a file with open and high but no low is
    // charted by its price alone.
    if (named("open") && named("high") && named("low")) {
        for (const std::string_view name : {"open", "high", "low"})
            wanted.columns.emplace_back(name);
        // Positions among the reader's values, where the price is 0; they must follow the order in
        // which the loop above adds the names.
        columns.open = 1;
        columns.high = 2;
        columns.low = 3;
    }
    for (const std::string_view name : kVolumeNames) {
        if (!named(name)) continue;
        // Taken before the name is appended, so it is the position the new column will get: 4
        // after price, open, high and low, or 1 after the price alone.
        columns.volume = wanted.columns.size();
        wanted.columns.emplace_back(name);
        break;
    }
    // Open, high and low were probed one at a time; this asks for everything together. If that
    // fails, the chart falls back to the original request, with neither candles nor volume.
    if (!readable(ahead, source, wanted)) return {request, {}};
    return {wanted, columns};
}

// A column the file lacks reads as NaN, just like a missing value, so later code needs one test
// for both.
float value_of(PriceReader& row, const std::optional<std::size_t>& k) {
    return k ? row.value(*k) : std::nanf("");
}

// The lower or higher of two values, either of which may be missing (NaN).
float lower(float a, float b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
// With both values missing the first test returns b, so the result is NaN as well; the same holds
// for lower().
float higher(float a, float b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

// JSON text, also safe inside a script element ("<" and ">" escaped).
void put_string(std::string& out, std::string_view text) {
    constexpr std::string_view kHex = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        // Without the cast, a signed char from 0x80 up would be negative and pass for a control
        // character. As it is, the bytes of UTF-8 text are copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20 || c == '<' || c == '>' || c == '&') {
            // The two halves of the byte give the last two hex digits: "<" is 0x3C and ends in 3c,
            // a line feed is 0x0A and ends in 0a. Entities would not do here, as a script element
            // does not decode them.
            out += "\\u00";
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

// The float's shortest text, or null for a missing value.
void put_float(std::string& out, float v) {
    // JSON has neither NaN nor infinity. The script shows null as a gap in the line, since
    // spanGaps is off, and as a dash in the readout.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char text[kFloatTextMax];
    out.append(text, format_float(text, v));
}

// Has no null for missing values, so v must be finite; add() sees to that by leaving non-finite
// volumes out of the sums. Without a precision to_chars() writes the shortest text that reads back
// as the same double, which fits well within the array.
void put_double(std::string& out, double v) {
    char text[64];
    out.append(text, std::to_chars(text, text + sizeof text, v).ptr);
}

// Writes a named array and a comma after it, so that calls can follow one another; the caller must
// add another member or overwrite the comma. value(out, i) appends element i, and a count of 0
// gives an empty array. The name is not escaped, so it has to be a plain word.
template <class Value>
void put_array(std::string& out, std::string_view name, std::size_t count, Value value) {
    out.push_back('"');
    out += name;
    out += "\":[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out.push_back(',');
        value(out, i);
    }
    out += "],";
}

// Draws the panels from QOR (the data above it) and wires zoom, pan, the
// crosshair's readout and the panels' common x range.
constexpr std::string_view kScript = R"js(
(function () {
  "use strict";
  const d = QOR, n = d.labels.length;
  const priceColor = "#555555", up = "#26a269", down = "#c01c28";
  const averageColors = ["#d95f02", "#1b9e77", "#7570b3", "#e7298a", "#66a61e", "#a6761d"];
  const indexColors = ["#1f5fa8", "#e6ab02", "#1b9e77", "#e7298a", "#66a61e", "#a6761d"];
  const x = Array.from({length: n}, (_, i) => i);
  const label = i => (i >= 0 && i < n ? d.labels[i] || "bar " + (d.bars[i] + 1) : "");
  const lines = d.series.filter(s => s.kind !== "index");
  const indexes = d.series.filter(s => s.kind === "index");
  const candles = !!d.open;
  const width = () => Math.max(480, document.documentElement.clientWidth - 48);
  const charts = [];
  let syncing = false;

  const xAxis = {
    space: 100,
    incrs: [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000],
    values: (u, ticks) => ticks.map(t => (Number.isInteger(t) ? label(t) : "")),
  };
  const common = (height) => ({
    width: width(), height: height, legend: {show: false},
    scales: {x: {time: false}},
    cursor: {sync: {key: "qor"}, drag: {x: true, y: false}},
    hooks: {setScale: [shareRange], setCursor: [showReadout]},
  });

  function shareRange(u, key) {
    if (key !== "x" || syncing) return;
    syncing = true;
    for (const other of charts) {
      if (other !== u) other.setScale("x", {min: u.scales.x.min, max: u.scales.x.max});
    }
    syncing = false;
  }

  function text(v) { return v === null || v === undefined ? "–" : String(v); }

  function showReadout(u) {
    const i = u.cursor.idx === null || u.cursor.idx === undefined ? n - 1 : u.cursor.idx;
    const parts = [["date", label(i)]];
    if (candles) parts.push(["open", text(d.open[i])], ["high", text(d.high[i])], ["low", text(d.low[i])]);
    for (const s of d.series) parts.push([s.name, text(s.values[i])]);
    if (d.volume) parts.push(["volume", text(d.volume[i])]);
    const readout = document.getElementById("readout");
    readout.replaceChildren(...parts.map(([name, value]) => {
      const item = document.createElement("span");
      item.dataset.name = name;
      item.append(name + " ");
      const b = document.createElement("b");
      b.textContent = value;
      item.append(b);
      return item;
    }));
  }

  function drawCandles(u) {
    const ctx = u.ctx, close = d.series[0].values;
    const from = Math.max(0, Math.floor(u.scales.x.min)), to = Math.min(n - 1, Math.ceil(u.scales.x.max));
    const step = u.bbox.width / Math.max(1, u.scales.x.max - u.scales.x.min);
    const body = Math.max(1, Math.min(14 * uPlot.pxRatio, step * 0.7));
    ctx.save();
    ctx.beginPath();
    ctx.rect(u.bbox.left, u.bbox.top, u.bbox.width, u.bbox.height);
    ctx.clip();
    ctx.lineWidth = uPlot.pxRatio;
    for (let i = from; i <= to; i++) {
      const o = d.open[i], h = d.high[i], l = d.low[i], c = close[i];
      if (o === null || h === null || l === null || c === null) continue;
      const cx = Math.round(u.valToPos(i, "x", true));
      const yo = u.valToPos(o, "y", true), yc = u.valToPos(c, "y", true);
      ctx.strokeStyle = ctx.fillStyle = c >= o ? up : down;
      ctx.beginPath();
      ctx.moveTo(cx, u.valToPos(h, "y", true));
      ctx.lineTo(cx, u.valToPos(l, "y", true));
      ctx.stroke();
      ctx.fillRect(cx - body / 2, Math.min(yo, yc), body, Math.max(uPlot.pxRatio, Math.abs(yc - yo)));
    }
    ctx.restore();
  }

  function drawGuides(u) {
    const ctx = u.ctx;
    ctx.save();
    ctx.strokeStyle = "#999999";
    ctx.setLineDash([4 * uPlot.pxRatio, 4 * uPlot.pxRatio]);
    ctx.lineWidth = uPlot.pxRatio;
    for (const v of [30, 70]) {
      const y = Math.round(u.valToPos(v, "y", true));
      ctx.beginPath();
      ctx.moveTo(u.bbox.left, y);
      ctx.lineTo(u.bbox.left + u.bbox.width, y);
      ctx.stroke();
    }
    ctx.restore();
  }

  // The price panel: candlesticks or the price's line (with its band of
  // highs and lows where a point stands for several bars), the averages.
  const band = !candles && d.bucket > 1;
  const price = common(380);
  price.title = d.title;
  price.axes = [xAxis, {size: 64}];
  price.series = [{}];
  price.bands = [];
  const priceData = [x];
  let average = 0;
  for (const s of lines) {
    const first = s.kind === "price";
    price.series.push({
      label: s.name, spanGaps: false, points: {show: false},
      stroke: first ? (candles ? "transparent" : priceColor) : averageColors[average++ % averageColors.length],
      width: first ? 1 : 1.8,
    });
    priceData.push(s.values);
  }
  if (candles || band) {
    const high = candles ? d.high : d.highest, low = candles ? d.low : d.lowest;
    price.series.push({label: "high", stroke: "transparent", points: {show: false}});
    price.series.push({label: "low", stroke: "transparent", points: {show: false}});
    priceData.push(high, low);
    if (band) {
      const top = price.series.length - 2;
      price.bands.push({series: [top, top + 1], fill: "rgba(85,85,85,0.15)"});
    }
  }
  if (d.log) price.scales.y = {distr: 3};
  if (candles) price.hooks.draw = [drawCandles];
  charts.push(new uPlot(price, priceData, document.getElementById("price")));

  if (d.volume) {
    const volume = common(110);
    volume.axes = [{show: false}, {size: 64}];
    volume.scales.y = {range: (u, min, max) => [0, max > 0 ? max : 1]};
    volume.series = [{}, {label: "volume", fill: "#9aa7b8", stroke: "#9aa7b8", points: {show: false},
                          paths: uPlot.paths.bars({size: [0.7, 14]})}];
    charts.push(new uPlot(volume, [x, d.volume], document.getElementById("volume")));
  }

  const index = common(170);
  index.axes = [xAxis, {size: 64, values: (u, ticks) => ticks.map(String)}];
  index.scales.y = {range: () => [0, 100]};
  index.series = [{}].concat(indexes.map((s, k) => ({
    label: s.name, stroke: indexColors[k % indexColors.length], width: 1.3,
    spanGaps: false, points: {show: false},
  })));
  index.hooks.draw = [drawGuides];
  charts.push(new uPlot(index, [x].concat(indexes.map(s => s.values)), document.getElementById("index")));

  // Zoom: drag across a panel, or the wheel; pan: Shift+drag, or the arrow
  // keys; a double click or Home shows every bar.
  function show(min, max) {
    const span = Math.min(Math.max(max - min, Math.min(5, n - 1)), n - 1);
    min = Math.max(0, Math.min(min, n - 1 - span));
    charts[0].setScale("x", {min: min, max: min + span});
  }
  function zoom(factor, at) {
    const s = charts[0].scales.x;
    show(at - (at - s.min) * factor, at + (s.max - at) * factor);
  }
  function pan(bars) {
    const s = charts[0].scales.x;
    show(s.min + bars, s.max + bars);
  }
  for (const u of charts) {
    u.over.addEventListener("wheel", e => {
      e.preventDefault();
      zoom(e.deltaY < 0 ? 0.8 : 1.25, u.posToVal(e.offsetX, "x"));
    }, {passive: false});
    u.over.addEventListener("mousedown", e => {
      if (!e.shiftKey) return;
      e.stopPropagation();
      const start = e.clientX, s = u.scales.x, perPixel = (s.max - s.min) / u.bbox.width * uPlot.pxRatio;
      const from = s.min, to = s.max;
      const move = m => show(from - (m.clientX - start) * perPixel, to - (m.clientX - start) * perPixel);
      const stop = () => { window.removeEventListener("mousemove", move); window.removeEventListener("mouseup", stop); };
      window.addEventListener("mousemove", move);
      window.addEventListener("mouseup", stop);
    }, true);
  }
  window.addEventListener("keydown", e => {
    const s = charts[0].scales.x, step = Math.max(1, (s.max - s.min) / 10);
    if (e.key === "ArrowLeft") pan(-step);
    else if (e.key === "ArrowRight") pan(step);
    else if (e.key === "+" || e.key === "=") zoom(0.8, (s.min + s.max) / 2);
    else if (e.key === "-") zoom(1.25, (s.min + s.max) / 2);
    else if (e.key === "Home") show(0, n - 1);
  });
  window.addEventListener("resize", () => charts.forEach(u => u.setSize({width: width(), height: u.height})));
  showReadout(charts[0]);
  window.qorCharts = charts;
})();
)js";

// The selectors match what showReadout() builds: one span per value with the figure in a b
// element. Digits of equal width and a minimum height lessen the shifting of text and panels as
// the crosshair moves.
constexpr std::string_view kPageStyle = R"css(
body { font: 13px system-ui, sans-serif; margin: 12px 16px; color: #333333; }
#readout { display: flex; flex-wrap: wrap; gap: 2px 14px; min-height: 2.6em; margin: 0 0 6px; }
#readout span { white-space: nowrap; }
#readout b { font-weight: 600; font-variant-numeric: tabular-nums; }
.help { color: #777777; margin-top: 6px; }
)css";

}  // namespace

// Settled when the program is built. Where it is false document() throws, so a caller can ask
// before reading any input.
bool html_chart_available() noexcept {
#ifdef QOR_HTML_CHART
    return true;
#else
    return false;
#endif
}

// Serves the prefix first, straight from the string it owns, then whatever is left in rest. It
// does not own rest, which must outlive it. An empty prefix is fine: the first read goes on to
// underflow().
ChartReader::Prefixed::Prefixed(std::string prefix, std::streambuf* rest)
    : prefix_(std::move(prefix)), rest_(rest) {
    setg(prefix_.data(), prefix_.data(), prefix_.data() + prefix_.size());
}

ChartReader::Prefixed::int_type ChartReader::Prefixed::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // The get area is used up, so the block can be overwritten. After the first call the size is
    // already right and nothing is reallocated.
    buffer_.resize(kReadBlock);
    const std::streamsize n =
        rest_->sgetn(buffer_.data(), static_cast<std::streamsize>(kReadBlock));
    if (n <= 0) return traits_type::eof();
    // The area ends after the n bytes received, not at the end of the block, so a short last block
    // exposes no stale bytes.
    setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
    return traits_type::to_int_type(*gptr());
}

// With html false the rows come straight from the stream and columns_ stays empty. With html true
// the input is read in part here, and the rest later through its buffer, so the stream must
// outlive this object and nobody else may read from it.
ChartReader::ChartReader(std::istream& in, const std::string& source, ColumnRequest request,
                         bool html) {
    if (!html) {
        rows_.emplace(in, source, request);
        return;
    }
    std::string ahead = read_ahead(*in.rdbuf());
    auto [wanted, columns] = candle_request(ahead, source, request);
    columns_ = columns;
    // Comes after candle_request(), which still needs the text that is moved away here. rows_
    // reads through stream_, and stream_ through buffer_, so both must live as long as rows_.
    buffer_ = std::make_unique<Prefixed>(std::move(ahead), in.rdbuf());
    stream_ = std::make_unique<std::istream>(buffer_.get());
    rows_.emplace(*stream_, source, wanted);
}

// The capacity is the most buckets kept, whatever the number of bars; it has to be at least 1 for
// that limit to hold.
HtmlChart::HtmlChart(CandleColumns columns, std::size_t capacity)
    : columns_(columns), capacity_(capacity) {}

// Call it while the row stands at the bar in question, and with the reader whose request came with
// these positions; they mean nothing for other column orders.
Candle CandleColumns::read(PriceReader& row) const {
    return {value_of(row, open), value_of(row, high), value_of(row, low), value_of(row, volume)};
}

// Takes the bars in order, one call each. The values must not be empty: they start with the price
// and go on in the order of chart.series, because data_json() finds a series' value by its
// position there.
void HtmlChart::add(const Candle& candle, std::span<const float> values, std::string_view label) {
    const float price = values.front();
    // Without candle columns the price stands in for all three, so a bucket then holds its first,
    // highest and lowest price, which the script uses for the band around the line.
    const float open = columns_.candles() ? candle.open : price;
    const float high = columns_.candles() ? candle.high : price;
    const float low = columns_.candles() ? candle.low : price;
    const float volume = candle.volume;
    const std::uint64_t bar = bars_++;
    // A bucket spans a power of two of bars, so the low bits of the bar's number tell where one
    // starts: with shift_ at 2, bars 0, 4 and 8 do.
    const bool starts_bucket = (bar & ((std::uint64_t{1} << shift_) - 1)) == 0;
    // Makes room only when a new bucket is due. With a capacity of 4, bar 4 finds four buckets of
    // one bar, which become two buckets of two, and bar 4 then opens the third.
    if (starts_bucket && buckets_.size() == capacity_) merge_pairs();
    // Asked again because merging may have changed shift_. With a capacity of 3, bar 3 turns three
    // buckets into bars 0-1 and bar 2 alone; 3 >> 1 is 1, not 2, so bar 3 joins the bucket of bar
    // 2 instead of opening one.
    if (starts_bucket && (bar >> shift_) == buckets_.size()) {
        buckets_.push_back({bar, std::string(label), open, high, low,
                            std::isfinite(volume) ? volume : 0.0,
                            std::vector<float>(values.begin(), values.end())});
        return;
    }
    Bucket& b = buckets_.back();
    // The bucket goes by its latest bar: number, label and values are replaced, even by NaN, so
    // the price shown is the bucket's close.
    b.last_bar = bar;
    b.label.assign(label);
    // Keeps the first open that is not missing, in case the bucket began with a bar without one.
    if (std::isnan(b.open)) b.open = open;
    b.high = higher(b.high, high);
    b.low = lower(b.low, low);
    if (std::isfinite(volume)) b.volume += volume;
    b.values.assign(values.begin(), values.end());
}

// Halves the number of buckets: each pair becomes one of twice the bars.
void HtmlChart::merge_pairs() {
    std::vector<Bucket> merged;
    merged.reserve(buckets_.size() / 2 + 1);
    for (std::size_t i = 0; i < buckets_.size(); i += 2) {
        // An odd bucket at the end has no partner and moves over as it is; the bars that come next
        // fill it up.
        if (i + 1 == buckets_.size()) {
            merged.push_back(std::move(buckets_[i]));
            break;
        }
        Bucket& first = buckets_[i];
        Bucket& second = buckets_[i + 1];
        // The second bucket is the one kept because it already has the pair's last bar, label and
        // values; only open, high, low and volume need the first one's share.
        second.open = std::isnan(first.open) ? second.open : first.open;
        second.high = higher(first.high, second.high);
        second.low = lower(first.low, second.low);
        second.volume += first.volume;
        merged.push_back(std::move(second));
    }
    buckets_ = std::move(merged);
    // Must go together with the merging: bucket k starts at bar k << shift_, and add() relies on
    // that to place the next bar.
    ++shift_;
}

// Writes one object with parallel arrays, element i of each standing for bucket i. The bar numbers
// count from 0; the script adds 1 when it shows one in place of an empty label.
std::string HtmlChart::data_json(const ChartData& chart) const {
    const std::size_t n = buckets_.size();
    std::string out = "{\"title\":";
    put_string(out, chart.title);
    out += chart.log_prices ? ",\"log\":true" : ",\"log\":false";
    out += ",\"bucket\":";
    out += std::to_string(std::uint64_t{1} << shift_);
    out += ',';
    put_array(out, "bars", n,
              [&](std::string& o, std::size_t i) { o += std::to_string(buckets_[i].last_bar); });
    put_array(out, "labels", n,
              [&](std::string& o, std::size_t i) { put_string(o, buckets_[i].label); });
    const auto floats = [&](std::string_view name, float Bucket::*field) {
        put_array(out, name, n,
                  [&](std::string& o, std::size_t i) { put_float(o, buckets_[i].*field); });
    };
    // The names carry the choice of drawing: the script draws candles if there is an "open", and
    // otherwise a line, with a band from "highest" and "lowest" once a bucket spans more than one
    // bar.
    floats(columns_.candles() ? "open" : "first", &Bucket::open);
    floats(columns_.candles() ? "high" : "highest", &Bucket::high);
    floats(columns_.candles() ? "low" : "lowest", &Bucket::low);
    // Left out when the file has no volume, which makes the script skip that panel.
    if (columns_.volume) {
        put_array(out, "volume", n,
                  [&](std::string& o, std::size_t i) { put_double(o, buckets_[i].volume); });
    }
    out += "\"series\":[";
    for (std::size_t s = 0; s < chart.series.size(); ++s) {
        if (s > 0) out.push_back(',');
        out += "{\"name\":";
        put_string(out, chart.series[s].name);
        out += ",\"kind\":\"";
        out += kind_name(chart.series[s].kind);
        out += "\",";
        put_array(out, "values", n,
                  [&](std::string& o, std::size_t i) { put_float(o, buckets_[i].values[s]); });
        // Turns the comma that put_array() left behind the values into the brace that closes this
        // series.
        out.back() = '}';
    }
    out += "]}";
    return out;
}

std::string HtmlChart::document(const ChartData& chart) const {
#ifdef QOR_HTML_CHART
    // A copy, as the text is edited below. Each search starts again from the front because a
    // replacement can leave a new pair: three dashes first become "- --" and then "- - -".
    std::string license(kUplotLicense);
    // An HTML comment holds no "--".
    for (std::size_t at = license.find("--"); at != std::string::npos; at = license.find("--"))
        license.replace(at, 2, "- -");
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    // Escaped as markup here, while data_json() writes the same title with JSON escapes for use
    // inside the script.
    page += xml_text(chart.title);
    page += "</title>\n<!-- Drawn with uPlot ";
    page += kUplotVersion;
    page += ", embedded here under its licence:\n";
    page += license;
    page += "-->\n<style>";
    page += kUplotStyle;
    // Comes after the library's style, so that the page's own rules win where both are equally
    // specific.
    page += kPageStyle;
    page +=
        "</style>\n</head>\n<body>\n<div id=\"readout\"></div>\n<div id=\"price\"></div>\n"
        "<div id=\"volume\"></div>\n<div id=\"index\"></div>\n"
        "<p class=\"help\">Drag across a panel or turn the wheel to zoom; Shift+drag or the "
        "arrow keys to pan; double-click or Home to show every bar.</p>\n<script>";
    // The order matters: the library defines uPlot, the next element defines QOR, and kScript uses
    // both as soon as it runs. It also looks up the div elements at once, so they have to come
    // before it in the page.
    page += kUplotScript;
    page += "</script>\n<script>\nconst QOR = ";
    page += data_json(chart);
    page += ";\n</script>\n<script>";
    page += kScript;
    page += "</script>\n</body>\n</html>\n";
    return page;
#else
    (void)chart;
    // Reached only in a build without the library; html_chart_available() returns false there.
    throw UsageError(
        "--html: this qor was built without the charting library (uPlot from npm, fetched by "
        "the build); the SVG chart is there as ever");
#endif
}

}  // namespace qor::cli
