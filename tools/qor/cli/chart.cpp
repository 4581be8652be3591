/*
 * Builds a two-panel SVG chart as one string: price and average lines above, index lines on a
 * fixed 0 to 100 scale below, over a shared time axis. chart_svg drives the rest. styled gives
 * each series its class and colour, legend_rows tells how far the upper panel must move down, and
 * a Scale per panel turns values into page heights. The pieces are then appended in painting
 * order, since later SVG elements cover earlier ones. Names, titles and labels pass through
 * xml_text before they enter the markup.
 */
#include "cli/chart.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace qor::cli {

namespace {

// Page layout in SVG user units (pixels at 100%).
constexpr int kWidth = 1000;
constexpr int kHeight = 600;
constexpr double kLeft = 72.0;
constexpr double kRight = kWidth - 48.0;
// The plot is 1000 - 48 - 72 = 880 units wide, one per chart column, which is the resolution
// series_lines asks its points at. Changing a margin or the width means changing kChartColumns
// too.
static_assert(kRight - kLeft == static_cast<double>(kChartColumns));
constexpr double kTitleY = 22.0;
constexpr double kLegendY = 42.0;
constexpr double kLegendRow = 16.0;  // a legend too wide for one row takes more
constexpr double kUpperTop = 56.0;   // below one legend row
constexpr double kUpperBottom = 386.0;
constexpr double kLowerTop = 410.0;
constexpr double kLowerBottom = 540.0;
constexpr double kTickLength = 5.0;
constexpr double kCharWidth = 6.6;  // rough width of a 12-unit sans-serif character
constexpr int kPriceTicks = 7;
constexpr double kPricePadding = 0.04;  // share of the value range left free above and below
constexpr int kMostLogDecades = 8;      // labelled decades on a log axis

// The index panel's range is fixed, so its scale never depends on the data.
constexpr double kIndexLow = 0.0;
constexpr double kIndexHigh = 100.0;
constexpr double kGuideLow = 30.0;
constexpr double kGuideHigh = 70.0;
constexpr double kIndexTicks[] = {0.0, 30.0, 50.0, 70.0, 100.0};

// The first colour of a kind is its colour when it is alone; settings
// compared on one chart take the next ones (the index's differ from the
// average's so that the two panels never share a colour for different lines).
constexpr std::string_view kPriceColor = "#555555";
constexpr std::array<std::string_view, kMostLinesOfAKind> kAverageColors = {
    "#d95f02", "#1b9e77", "#7570b3", "#e7298a", "#66a61e", "#a6761d"};
constexpr std::array<std::string_view, kMostLinesOfAKind> kIndexColors = {
    "#1f5fa8", "#e6ab02", "#1b9e77", "#e7298a", "#66a61e", "#a6761d"};
constexpr std::string_view kGridColor = "#e6e6e6";
constexpr std::string_view kAxisColor = "#333333";

// A series as drawn: its class, colour and stroke width.
struct Drawn {
    // Points into the ChartData being drawn, which must outlive this and keep its series where
    // they are.
    const ChartSeries* series;
    std::string css_class;
    std::string_view color;
    double width;
};

}  // namespace

std::string_view kind_name(SeriesKind kind) {
    switch (kind) {
        case SeriesKind::price:
            return "price";
        case SeriesKind::average:
            return "average";
        case SeriesKind::index:
            return "index";
    }
    return "";
}

namespace {

// A series alone in its kind gets the plain class, such as "average"; two of them become
// "average-1" and "average-2" in the order of chart.series.
std::vector<Drawn> styled(const ChartData& chart) {
    std::vector<Drawn> drawn;
    for (const ChartSeries& s : chart.series) {
        const auto same_kind = [&](const ChartSeries& o) { return o.kind == s.kind; };
        const auto count = static_cast<std::size_t>(
            std::count_if(chart.series.begin(), chart.series.end(), same_kind));
        // Counts the series of this kind that come before s. Taking &s as the end works because s
        // is a reference to the element itself, not a copy.
        const auto ordinal =
            static_cast<std::size_t>(std::count_if(chart.series.data(), &s, same_kind));
        std::string css(kind_name(s.kind));
        if (count > 1) {
            css += '-';  // appended, not "-" + ...: GCC 12 warns falsely on that at -O3
            css += std::to_string(ordinal + 1);
        }
        // Wraps round, so series past the palette's end reuse colours instead of reading outside
        // the array.
        const std::size_t colour = ordinal % kMostLinesOfAKind;
        switch (s.kind) {
            case SeriesKind::price:
                drawn.push_back({&s, css, kPriceColor, 1.0});
                break;
            case SeriesKind::average:
                drawn.push_back({&s, css, kAverageColors[colour], count > 1 ? 1.5 : 1.8});
                break;
            case SeriesKind::index:
                drawn.push_back({&s, css, kIndexColors[colour], 1.3});
                break;
        }
    }
    return drawn;
}

// Maps values onto a vertical span of the page.
struct Scale {
    // low and high must differ, and on a log scale both must be positive, or y() divides by zero
    // or takes the logarithm of a bad value. price_scale sees to both.
    double low;
    double high;
    double top;
    double bottom;
    bool log = false;

    // t is 0 at low and 1 at high, and is subtracted from bottom because SVG's y grows downwards.
    // In the index panel 70 gives 540 - 0.7 * 130 = 449. On a log scale from 10 to 1000, 100 sits
    // halfway. Values outside the range are held at the panel's edge.
    double y(double v) const {
        const double t = log ? std::log(v / low) / std::log(high / low) : (v - low) / (high - low);
        return std::clamp(bottom - t * (bottom - top), top, bottom);
    }
};

// The first bar sits on the left edge and the last on the right: of 3 bars, bar 1 is at 72 + 880 /
// 2 = 512. A single bar goes in the middle, which also avoids dividing by bars - 1 = 0.
double x_of(std::uint64_t bar, std::uint64_t bars) {
    if (bars < 2) return (kLeft + kRight) / 2.0;
    return kLeft + (kRight - kLeft) * static_cast<double>(bar) / static_cast<double>(bars - 1);
}

// to_chars ignores the locale, so the decimal sign is a point everywhere, as SVG requires.
void put(std::string& svg, double v, int decimals) {
    char text[64];
    const auto end =
        std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, decimals).ptr;
    svg.append(text, end);
}

void put(std::string& svg, std::string_view text) { svg.append(text); }

void put(std::string& svg, std::uint64_t n) { svg.append(std::to_string(n)); }

// The shortest text that reads back to v.
void put_exact(std::string& svg, double v) {
    char text[64];
    svg.append(text, std::to_chars(text, text + sizeof text, v).ptr);
}

// For text and whole numbers. A double passed here would convert to the integer overload of put
// and lose its fraction, so doubles go through coordinate, put_exact or put with a number of
// decimals.
template <class... Parts>
void emit(std::string& svg, const Parts&... parts) {
    (put(svg, parts), ...);
}

// One decimal keeps the file small and is finer than a pixel at 100%.
void coordinate(std::string& svg, double v) { put(svg, v, 1); }

// 1, 2, 2.5 or 5 times a power of ten, near span / count.
double nice_step(double span, int count) {
    // The span must be positive for the logarithm. The step is rounded up, so about `count` steps
    // or fewer cover the span: 108 / 7 = 15.4 has magnitude 10 and f = 1.54, which gives a step of
    // 20.
    const double raw = span / count;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double f = raw / magnitude;
    const double mantissa = f <= 1.0   ? 1.0
                            : f <= 2.0 ? 2.0
                            : f <= 2.5 ? 2.5
                            : f <= 5.0 ? 5.0
                                       : 10.0;
    return mantissa * magnitude;
}

// The fewest decimals that show the step exactly, at most 8: 0.25 becomes 2.5, then 25, so it
// needs 2. The tolerance absorbs binary rounding, as 0.1 and its like are not exact.
int decimals_for(double step) {
    int decimals = 0;
    while (decimals < 8 && std::fabs(step * std::pow(10.0, decimals) -
                                     std::round(step * std::pow(10.0, decimals))) > 1e-6) {
        ++decimals;
    }
    return decimals;
}

// The range of the values of the price panel's lines, padded. A log scale
// is padded by the same share of its range in logarithms.
Scale price_scale(const std::vector<Drawn>& drawn, bool log, double top) {
    // Starting at plus and minus infinity lets the first value replace both, and leaves low above
    // high when no line has a value.
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (const Drawn& d : drawn) {
        if (d.series->kind == SeriesKind::index || d.series->line.empty()) continue;
        low = std::min(low, d.series->line.lowest());
        high = std::max(high, d.series->line.highest());
    }
    if (!(low <= high)) {  // no value at all
        low = 1.0;
        high = 2.0;
    }
    // A zero or negative value has no logarithm, so the scale falls back to linear. Later code
    // must read the returned Scale's log flag, not the one that was asked for.
    log = log && low > 0.0;
    if (log) {
        // A flat line would make log(high / low) zero, the divisor in Scale::y, so the range is
        // opened by 1% each way.
        if (high / low < 1.0 + 1e-9) {
            low *= 0.99;
            high *= 1.01;
        }
        // Values from 1 to 100 give a factor of 100^0.04, about 1.2, and so an axis from about
        // 0.83 to 120.
        const double pad = std::pow(high / low, kPricePadding);
        return {low / pad, high * pad, top, kUpperBottom, true};
    }
    // The linear counterpart for a flat line: a constant 50 is widened to 49 to 51, and a constant
    // 500 to 495 to 505.
    if (high - low < 1e-9 * std::max(1.0, std::fabs(high))) {
        const double spread = std::max(1.0, std::fabs(high) * 0.01);
        low -= spread;
        high += spread;
    }
    // Values from 100 to 200 give an axis from 96 to 204.
    const double pad = (high - low) * kPricePadding;
    return {low - pad, high + pad, top, kUpperBottom};
}

// Tick values of a price axis: a nice step on a linear axis, and on a log
// axis spanning more than a decade 1, 2 and 5 times the powers of ten (only
// the powers, or every few of them, on a wider one).
std::vector<double> price_ticks(const Scale& scale) {
    std::vector<double> ticks;
    if (!scale.log || scale.high / scale.low < 10.0) {
        // For an axis from 96 to 204 the step is 20 and the first multiple inside is 100, so the
        // ticks run 100, 120 and so on to 200. A log axis of less than a decade also comes here,
        // as powers of ten could leave it with a single tick or none.
        const double step = nice_step(scale.high - scale.low, kPriceTicks);
        for (double v = std::ceil(scale.low / step) * step; v <= scale.high; v += step) {
            ticks.push_back(v);
        }
        return ticks;
    }
    // Rounded outwards to whole powers, so an axis from 5 to 2000 counts as 4 decades, from 1 to
    // 10000, and is labelled at 10, 100 and 1000. Candidates beyond the axis are dropped below.
    const int first = static_cast<int>(std::floor(std::log10(scale.low)));
    const int last = static_cast<int>(std::ceil(std::log10(scale.high)));
    const int decades = last - first;
    // Division rounded up: 8 decades label every power, 9 label every second one and 20 every
    // third.
    const int every = std::max(1, (decades + kMostLogDecades - 1) / kMostLogDecades);
    for (int k = first; k <= last; k += every) {
        for (const double m : {1.0, 2.0, 5.0}) {
            if (m > 1.0 && decades > 3) continue;
            const double v = m * std::pow(10.0, k);
            if (v >= scale.low && v <= scale.high) ticks.push_back(v);
        }
    }
    return ticks;
}

// `extra` goes into the tag unescaped, so it must be well-formed attributes with a leading space,
// or empty.
void horizontal_line(std::string& svg, double y, std::string_view color, std::string_view extra) {
    svg.append("<line x1=\"");
    coordinate(svg, kLeft);
    svg.append("\" x2=\"");
    coordinate(svg, kRight);
    svg.append("\" y1=\"");
    coordinate(svg, y);
    svg.append("\" y2=\"");
    coordinate(svg, y);
    emit(svg, "\" stroke=\"", color, "\"", extra, "/>\n");
}

// Tick, label and grid line for value v on a vertical axis.
void value_tick(std::string& svg, const Scale& scale, double v, int decimals) {
    // The grid line spans the panel, the tick sticks out to the left of it and the label ends just
    // before the tick.
    const double y = scale.y(v);
    horizontal_line(svg, y, kGridColor, "");
    svg.append("<line x1=\"");
    coordinate(svg, kLeft - kTickLength);
    svg.append("\" x2=\"");
    coordinate(svg, kLeft);
    svg.append("\" y1=\"");
    coordinate(svg, y);
    svg.append("\" y2=\"");
    coordinate(svg, y);
    emit(svg, "\" stroke=\"", kAxisColor, "\"/>\n<text x=\"");
    coordinate(svg, kLeft - kTickLength - 3.0);
    svg.append("\" y=\"");
    // SVG places text by its baseline; moving it down 4 units centres the digits on the tick.
    coordinate(svg, y + 4.0);
    svg.append("\" text-anchor=\"end\">");
    // Adding up steps may land a hair off zero, which would print as "-0" on an axis that crosses
    // it.
    put(svg, std::fabs(v) < 1e-12 ? 0.0 : v, decimals);
    svg.append("</text>\n");
}

// The translation comes first, so the text turns about its own anchor point and stays centred on
// y.
void axis_title(std::string& svg, double y, std::string_view title) {
    svg.append("<text transform=\"translate(16,");
    coordinate(svg, y);
    emit(svg, ") rotate(-90)\" text-anchor=\"middle\">", xml_text(title), "</text>\n");
}

void panel_frame(std::string& svg, double top, double bottom) {
    svg.append("<rect x=\"");
    coordinate(svg, kLeft);
    svg.append("\" y=\"");
    coordinate(svg, top);
    svg.append("\" width=\"");
    coordinate(svg, kRight - kLeft);
    svg.append("\" height=\"");
    coordinate(svg, bottom - top);
    emit(svg, "\" fill=\"none\" stroke=\"", kAxisColor, "\"/>\n");
}

void price_axis(std::string& svg, const Scale& scale, std::string_view title) {
    svg.append("<g class=\"axis\" id=\"price-axis\" font-size=\"11\">\n");
    const std::vector<double> ticks = price_ticks(scale);
    // This must be the same step that price_ticks uses, so that linear labels share just enough
    // decimals. On a log axis the labels differ too much in size for that, and each gets its own
    // number: 0.05 has two, 100 none.
    const int decimals =
        scale.log ? 0 : decimals_for(nice_step(scale.high - scale.low, kPriceTicks));
    for (const double v : ticks) {
        value_tick(svg, scale, v, scale.log ? std::max(decimals, decimals_for(v)) : decimals);
    }
    axis_title(svg, (scale.top + scale.bottom) / 2.0, title);
    svg.append("</g>\n");
}

void index_axis(std::string& svg, const Scale& scale, std::string_view title) {
    svg.append("<g class=\"axis\" id=\"index-axis\" font-size=\"11\">\n");
    for (const double v : kIndexTicks) value_tick(svg, scale, v, 0);
    axis_title(svg, (scale.top + scale.bottom) / 2.0, title);
    svg.append("</g>\n");
}

// Bars between time-axis ticks: a 1-2-5 step that leaves room for labels.
std::uint64_t time_step(std::uint64_t bars, std::size_t label_chars) {
    const double label_width = static_cast<double>(label_chars) * kCharWidth + 24.0;
    const double fit = std::max(2.0, std::floor((kRight - kLeft) / label_width));
    const double wanted = static_cast<double>(bars) / fit;
    std::uint64_t step = 1;
    for (std::uint64_t magnitude = 1;; magnitude *= 10) {
        for (const std::uint64_t m : {1, 2, 5}) {
            step = m * magnitude;
            if (static_cast<double>(step) >= wanted) return step;
        }
    }
}

// Dated bars get a tick at the first bar and every step-th after it;
// numbered bars at the multiples of the step, and at bar 1 where it is not
// crowded by the first multiple.
std::vector<std::uint64_t> tick_bars(std::uint64_t bars, std::uint64_t step, bool dated) {
    // Bars are indexed from 0 but numbered from 1, hence step - 1: a step of 10 gives indices 0,
    // 9, 19, labelled 1, 10, 20. With a step of 2 the first tick is bar 2, as bar 1 would touch
    // it. The step must be at least 1.
    constexpr std::uint64_t kRoomForFirst = 5;
    std::vector<std::uint64_t> ticks;
    if (bars == 0) return ticks;
    if (dated || step >= kRoomForFirst || step == 1) ticks.push_back(0);
    for (std::uint64_t i = dated ? step : step - 1; i < bars; i += step) {
        // With a step of 1 the numbered loop starts at index 0, which was already added above.
        if (i > 0) ticks.push_back(i);
    }
    return ticks;
}

// Draws the grid line and tick in both panels so that they line up, but the label once, below the
// lower one.
void time_tick(std::string& svg, double x, std::string_view label, double upper_top) {
    for (const auto& [top, bottom] :
         {std::pair{upper_top, kUpperBottom}, std::pair{kLowerTop, kLowerBottom}}) {
        svg.append("<line x1=\"");
        coordinate(svg, x);
        svg.append("\" x2=\"");
        coordinate(svg, x);
        svg.append("\" y1=\"");
        coordinate(svg, top);
        svg.append("\" y2=\"");
        coordinate(svg, bottom);
        emit(svg, "\" stroke=\"", kGridColor, "\"/>\n<line x1=\"");
        coordinate(svg, x);
        svg.append("\" x2=\"");
        coordinate(svg, x);
        svg.append("\" y1=\"");
        coordinate(svg, bottom);
        svg.append("\" y2=\"");
        coordinate(svg, bottom + kTickLength);
        emit(svg, "\" stroke=\"", kAxisColor, "\"/>\n");
    }
    svg.append("<text x=\"");
    coordinate(svg, x);
    svg.append("\" y=\"");
    coordinate(svg, kLowerBottom + kTickLength + 13.0);
    emit(svg, "\" text-anchor=\"middle\">", xml_text(label), "</text>\n");
}

// Ticks of dated bars sit on the nearest bar whose label was kept, at most
// a fraction of a pixel from where the step puts them.
void time_axis(std::string& svg, const ChartData& chart, std::uint64_t bars, double upper_top) {
    svg.append("<g class=\"axis\" id=\"time-axis\" font-size=\"11\">\n");
    // Labels are trusted to match the bars when their counts agree; otherwise the axis falls back
    // to bar numbers.
    const bool dated = bars > 0 && chart.dated && chart.labels.bars() == bars;
    const std::size_t chars =
        std::max(std::to_string(bars).size(), dated ? chart.labels.widest() : std::size_t{0});
    const std::uint64_t step = time_step(bars, chars);
    for (const std::uint64_t i : tick_bars(bars, step, dated)) {
        if (dated) {
            // Position and text both come from the kept bar, so a date never stands at a bar it
            // does not belong to.
            const BarLabels::Kept kept = chart.labels.at_or_before(i);
            time_tick(svg, x_of(kept.bar, bars), kept.label, upper_top);
        } else {
            time_tick(svg, x_of(i, bars), std::to_string(i + 1), upper_top);
        }
    }
    svg.append("<text x=\"");
    coordinate(svg, (kLeft + kRight) / 2.0);
    svg.append("\" y=\"");
    coordinate(svg, kLowerBottom + 44.0);
    emit(svg, "\" text-anchor=\"middle\">", dated ? "date" : "bar", "</text>\n</g>\n");
}

// 30 units for the line sample and its gap, the text, then 28 before the next entry: a
// 10-character name takes 124. The size is in bytes, so non-ASCII names are estimated too wide
// rather than too narrow.
double legend_entry_width(std::string_view name) {
    return 30.0 + static_cast<double>(name.size()) * kCharWidth + 28.0;
}

// Legend entries left to right, a new row where the next would pass the
// right edge; returns the number of rows.
int legend_rows(const std::vector<Drawn>& drawn) {
    // Must break rows exactly as legend() does, since the upper panel's top is set from this count
    // before the legend is drawn. The trailing 28-unit gap may pass the edge, and an entry too
    // wide for any row stays on its own without leaving an empty row before it.
    int rows = 1;
    double x = kLeft;
    for (const Drawn& d : drawn) {
        const double width = legend_entry_width(d.series->name);
        if (x > kLeft && x + width - 28.0 > kRight) {
            ++rows;
            x = kLeft;
        }
        x += width;
    }
    return rows;
}

void legend(std::string& svg, const std::vector<Drawn>& drawn) {
    svg.append("<g class=\"legend\">\n");
    double x = kLeft;
    double y = kLegendY;
    for (const Drawn& d : drawn) {
        const std::string_view name = d.series->name;
        const double width = legend_entry_width(name);
        if (x > kLeft && x + width - 28.0 > kRight) {
            x = kLeft;
            y += kLegendRow;
        }
        svg.append("<line x1=\"");
        coordinate(svg, x);
        svg.append("\" x2=\"");
        coordinate(svg, x + 24.0);
        svg.append("\" y1=\"");
        // y is the text's baseline, so the sample line is raised to run through the middle of the
        // letters.
        coordinate(svg, y - 4.0);
        svg.append("\" y2=\"");
        coordinate(svg, y - 4.0);
        emit(svg, "\" stroke=\"", d.color, "\" stroke-width=\"2.5\"/>\n<text x=\"");
        coordinate(svg, x + 30.0);
        svg.append("\" y=\"");
        coordinate(svg, y);
        emit(svg, "\">", xml_text(name), "</text>\n");
        x += width;
    }
    svg.append("</g>\n");
}

// Each unbroken run of points becomes its own polyline, so a gap in the data stays a gap on the
// page. A series without points writes nothing, as no tag was opened.
void series_lines(std::string& svg, const Drawn& d, const Scale& scale, std::uint64_t bars) {
    bool open = false;
    for (const LinePoint& p : d.series->line.points(kChartColumns)) {
        if (open && p.breaks) {
            svg.append("\"/>\n");
            open = false;
        }
        if (!open) {
            emit(svg, "<polyline class=\"", d.css_class, "\" fill=\"none\" stroke=\"", d.color);
            svg.append("\" stroke-width=\"");
            put(svg, d.width, 1);
            svg.append("\" stroke-linejoin=\"round\" points=\"");
        } else {
            svg.push_back(' ');
        }
        open = true;
        coordinate(svg, x_of(p.bar, bars));
        svg.push_back(',');
        coordinate(svg, scale.y(p.value));
    }
    if (open) svg.append("\"/>\n");
}

// One panel's lines in a group that tells how values map onto the page.
void panel_lines(std::string& svg, const std::vector<Drawn>& drawn, bool index_panel,
                 const Scale& scale, std::uint64_t bars) {
    // The data attributes carry the scale unrounded, so a reader of the SVG can turn page
    // positions back into values and bars. data-scale tells the scale really used, after any fall
    // back to linear.
    emit(svg, "<g class=\"panel\" id=\"", index_panel ? "index-panel" : "price-panel",
         "\" data-scale=\"", scale.log ? "log" : "linear", "\" data-low=\"");
    put_exact(svg, scale.low);
    svg.append("\" data-high=\"");
    put_exact(svg, scale.high);
    svg.append("\" data-top=\"");
    put_exact(svg, scale.top);
    svg.append("\" data-bottom=\"");
    put_exact(svg, scale.bottom);
    svg.append("\" data-left=\"");
    put_exact(svg, kLeft);
    svg.append("\" data-right=\"");
    put_exact(svg, kRight);
    emit(svg, "\" data-bars=\"", bars, "\">\n");
    for (const Drawn& d : drawn) {
        // Averages are not of the index kind, so they go to the price panel with the prices.
        if ((d.series->kind == SeriesKind::index) == index_panel) series_lines(svg, d, scale, bars);
    }
    svg.append("</g>\n");
}

// An axis is titled with the name of its line when it has one line of the
// kind, else with the kind's general name.
std::string_view axis_name(const std::vector<Drawn>& drawn, SeriesKind kind,
                           std::string_view general) {
    // The result may view a name inside the chart, so it is valid only as long as the chart is.
    const Drawn* found = nullptr;
    for (const Drawn& d : drawn) {
        if (d.series->kind != kind) continue;
        if (found) return general;
        found = &d;
    }
    return found ? std::string_view(found->series->name) : general;
}

// Appends one code point as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp) {
    // Does not check cp, so callers must pass a valid code point. U+FFFD becomes the bytes EF BF
    // BD.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes the UTF-8 sequence at text[at]; returns its length, 0 when invalid.
std::size_t utf8_sequence(std::string_view text, std::size_t at, std::uint32_t& cp) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would turn into huge values
    // and fail the lead tests.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned lead = byte(at);
    std::size_t length = 0;
    // The smallest code point that needs this length. It rejects overlong forms: C0 80 decodes to
    // 0, below 0x80.
    std::uint32_t least = 0;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        least = 0x80;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        least = 0x800;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        least = 0x10000;
        cp = lead & 0x07;
    } else {
        // A continuation byte without a lead, or a byte from 0xF8 up, which starts no sequence.
        return 0;
    }
    // Must come before the loop, which would otherwise read past the end of a cut-off sequence.
    if (at + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(at + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(at + k) & 0x3F);
    }
    // Surrogates and values above U+10FFFF are not characters. cp has been written even when the
    // result is 0, so callers must look at the length first.
    const bool valid = cp >= least && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    return valid ? length : 0;
}

}  // namespace

// The result fits both element text and quoted attributes, since both kinds of quote are escaped.
std::string xml_text(std::string_view text) {
    constexpr std::uint32_t kReplacement = 0xFFFD;
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t cp = 0;
        const std::size_t length = utf8_sequence(text, at, cp);
        if (length == 0) {
            // One replacement and one byte forward for each bad byte: C3 followed by "A" gives
            // U+FFFD and then the "A", so good text after an error is kept.
            append_utf8(out, kReplacement);
            ++at;
            continue;
        }
        switch (cp) {
            case '&':
                out.append("&amp;");
                break;
            case '<':
                out.append("&lt;");
                break;
            case '>':
                out.append("&gt;");
                break;
            case '"':
                out.append("&quot;");
                break;
            case '\'':
                out.append("&apos;");
                break;
            default:
                // XML 1.0 allows no control characters but tab and line ends,
                // nor U+FFFE and U+FFFF.
                if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE ||
                    cp == 0xFFFF) {
                    append_utf8(out, kReplacement);
                } else {
                    out.append(text.substr(at, length));
                }
        }
        at += length;
    }
    return out;
}

std::string chart_svg(const ChartData& chart) {
    std::uint64_t bars = 0;
    // The longest series sets the bar count for both panels, so a given bar has the same x in
    // each.
    for (const ChartSeries& s : chart.series) bars = std::max(bars, s.line.bars());
    const std::vector<Drawn> drawn = styled(chart);
    // Each extra legend row lowers the panel's top by 16, from 56 to 88 for three rows, while its
    // bottom stays put.
    const double upper_top = kUpperTop + kLegendRow * (legend_rows(drawn) - 1);

    std::string svg;
    // A rough guess that saves reallocations; the string still grows if it is exceeded.
    svg.reserve(16384 + drawn.size() * kChartColumns * 4 * 12);
    emit(svg, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"", std::uint64_t{kWidth},
         "\" height=\"", std::uint64_t{kHeight}, "\" viewBox=\"0 0 ", std::uint64_t{kWidth}, " ",
         std::uint64_t{kHeight},
         "\" font-family=\"DejaVu Sans, Arial, Helvetica, sans-serif\" font-size=\"12\">\n");
    emit(svg, "<title>", xml_text(chart.title), "</title>\n");
    emit(svg, "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n");
    svg.append("<text x=\"");
    coordinate(svg, kLeft);
    svg.append("\" y=\"");
    coordinate(svg, kTitleY);
    emit(svg, "\" font-size=\"15\" font-weight=\"bold\">", xml_text(chart.title), "</text>\n");
    legend(svg, drawn);

    const Scale upper = price_scale(drawn, chart.log_prices, upper_top);
    const Scale lower{kIndexLow, kIndexHigh, kLowerTop, kLowerBottom};
    price_axis(svg, upper, axis_name(drawn, SeriesKind::price, "price"));
    index_axis(svg, lower, axis_name(drawn, SeriesKind::index, "RSI"));
    time_axis(svg, chart, bars, upper_top);
    // Drawn after the axes so that the dashed guides lie over the grid lines at the same heights.
    horizontal_line(svg, lower.y(kGuideLow), "#888888",
                    " stroke-dasharray=\"6,4\" class=\"guide\"");
    horizontal_line(svg, lower.y(kGuideHigh), "#888888",
                    " stroke-dasharray=\"6,4\" class=\"guide\"");
    panel_frame(svg, upper_top, kUpperBottom);
    panel_frame(svg, kLowerTop, kLowerBottom);

    // The data comes last so that grid, guides and frames do not cover it.
    panel_lines(svg, drawn, false, upper, bars);
    panel_lines(svg, drawn, true, lower, bars);
    svg.append("</svg>\n");
    return svg;
}

}  // namespace qor::cli
