#include "cli/chart.hpp"

#include <algorithm>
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
constexpr double kTitleY = 22.0;
constexpr double kLegendY = 42.0;
constexpr double kUpperTop = 56.0;
constexpr double kUpperBottom = 386.0;
constexpr double kLowerTop = 410.0;
constexpr double kLowerBottom = 540.0;
constexpr double kTickLength = 5.0;
constexpr double kCharWidth = 6.6;  // rough width of a 12-unit sans-serif character
constexpr int kPriceTicks = 7;
constexpr double kPricePadding = 0.04;  // share of the value range left free above and below

constexpr double kIndexLow = 0.0;
constexpr double kIndexHigh = 100.0;
constexpr double kGuideLow = 30.0;
constexpr double kGuideHigh = 70.0;
constexpr double kIndexTicks[] = {0.0, 30.0, 50.0, 70.0, 100.0};

constexpr std::string_view kPriceColor = "#555555";
constexpr std::string_view kAverageColor = "#d95f02";
constexpr std::string_view kIndexColor = "#1f5fa8";
constexpr std::string_view kGridColor = "#e6e6e6";
constexpr std::string_view kAxisColor = "#333333";

// Maps values onto a vertical span of the page.
struct Scale {
    double low;
    double high;
    double top;
    double bottom;
    double y(double v) const {
        const double t = (v - low) / (high - low);
        return std::clamp(bottom - t * (bottom - top), top, bottom);
    }
};

double x_of(std::size_t bar, std::size_t bars) {
    if (bars < 2) return (kLeft + kRight) / 2.0;
    return kLeft + (kRight - kLeft) * static_cast<double>(bar) / static_cast<double>(bars - 1);
}

void put(std::string& svg, double v, int decimals) {
    char text[64];
    const auto end =
        std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, decimals).ptr;
    svg.append(text, end);
}

void put(std::string& svg, std::string_view text) { svg.append(text); }

void put(std::string& svg, std::size_t n) { svg.append(std::to_string(n)); }

template <class... Parts>
void emit(std::string& svg, const Parts&... parts) {
    (put(svg, parts), ...);
}

void coordinate(std::string& svg, double v) { put(svg, v, 1); }

// 1, 2, 2.5 or 5 times a power of ten, near span / count.
double nice_step(double span, int count) {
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

int decimals_for(double step) {
    int decimals = 0;
    while (decimals < 8 && std::fabs(step * std::pow(10.0, decimals) -
                                     std::round(step * std::pow(10.0, decimals))) > 1e-6) {
        ++decimals;
    }
    return decimals;
}

// The range of the finite values of both series, padded.
Scale price_scale(std::span<const float> a, std::span<const float> b) {
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (const auto series : {a, b}) {
        for (const float v : series) {
            if (!std::isfinite(v)) continue;
            low = std::min(low, static_cast<double>(v));
            high = std::max(high, static_cast<double>(v));
        }
    }
    if (!(low <= high)) {  // no finite value at all
        low = 0.0;
        high = 1.0;
    }
    if (high - low < 1e-9 * std::max(1.0, std::fabs(high))) {
        const double spread = std::max(1.0, std::fabs(high) * 0.01);
        low -= spread;
        high += spread;
    }
    const double pad = (high - low) * kPricePadding;
    return {low - pad, high + pad, kUpperTop, kUpperBottom};
}

void series_lines(std::string& svg, std::span<const float> values, const Scale& scale,
                  std::size_t bars, std::string_view name, std::string_view color, double width) {
    bool open = false;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i])) {
            if (open) svg.append("\"/>\n");
            open = false;
            continue;
        }
        if (!open) {
            emit(svg, "<polyline class=\"", name, "\" fill=\"none\" stroke=\"", color);
            svg.append("\" stroke-width=\"");
            put(svg, width, 1);
            svg.append("\" stroke-linejoin=\"round\" points=\"");
        } else {
            svg.push_back(' ');
        }
        open = true;
        coordinate(svg, x_of(i, bars));
        svg.push_back(',');
        coordinate(svg, scale.y(values[i]));
    }
    if (open) svg.append("\"/>\n");
}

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
    coordinate(svg, y + 4.0);
    svg.append("\" text-anchor=\"end\">");
    put(svg, std::fabs(v) < 1e-12 ? 0.0 : v, decimals);
    svg.append("</text>\n");
}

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
    const double step = nice_step(scale.high - scale.low, kPriceTicks);
    const int decimals = decimals_for(step);
    for (double v = std::ceil(scale.low / step) * step; v <= scale.high; v += step) {
        value_tick(svg, scale, v, decimals);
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
std::size_t time_step(std::size_t bars, std::size_t label_chars) {
    const double label_width = static_cast<double>(label_chars) * kCharWidth + 24.0;
    const double fit = std::max(2.0, std::floor((kRight - kLeft) / label_width));
    const double wanted = static_cast<double>(bars) / fit;
    std::size_t step = 1;
    for (std::size_t magnitude = 1;; magnitude *= 10) {
        for (const std::size_t m : {1, 2, 5}) {
            step = m * magnitude;
            if (static_cast<double>(step) >= wanted) return step;
        }
    }
}

// Dated bars get a tick at the first bar and every step-th after it;
// numbered bars at the multiples of the step, and at bar 1 where it is not
// crowded by the first multiple.
std::vector<std::size_t> tick_bars(std::size_t bars, std::size_t step, bool dated) {
    constexpr std::size_t kRoomForFirst = 5;
    std::vector<std::size_t> ticks;
    if (bars == 0) return ticks;
    if (dated || step >= kRoomForFirst || step == 1) ticks.push_back(0);
    for (std::size_t i = dated ? step : step - 1; i < bars; i += step) {
        if (i > 0) ticks.push_back(i);
    }
    return ticks;
}

void time_tick(std::string& svg, double x, std::string_view label) {
    for (const auto& [top, bottom] :
         {std::pair{kUpperTop, kUpperBottom}, std::pair{kLowerTop, kLowerBottom}}) {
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

void time_axis(std::string& svg, const ChartData& chart, std::size_t bars) {
    svg.append("<g class=\"axis\" id=\"time-axis\" font-size=\"11\">\n");
    const bool dated = bars > 0 && chart.labels.size() == bars;
    std::size_t chars = std::to_string(bars).size();
    for (const auto& label : chart.labels) chars = std::max(chars, label.size());
    const std::size_t step = time_step(bars, chars);
    for (const std::size_t i : tick_bars(bars, step, dated)) {
        const std::string label = dated ? chart.labels[i] : std::to_string(i + 1);
        time_tick(svg, x_of(i, bars), label);
    }
    svg.append("<text x=\"");
    coordinate(svg, (kLeft + kRight) / 2.0);
    svg.append("\" y=\"");
    coordinate(svg, kLowerBottom + 44.0);
    emit(svg, "\" text-anchor=\"middle\">", dated ? "date" : "bar", "</text>\n</g>\n");
}

void legend(std::string& svg, const ChartData& chart) {
    svg.append("<g class=\"legend\">\n");
    double x = kLeft;
    const std::pair<std::string_view, std::string_view> entries[] = {
        {chart.price_name, kPriceColor},
        {chart.average_name, kAverageColor},
        {chart.index_name, kIndexColor},
    };
    for (const auto& [name, color] : entries) {
        svg.append("<line x1=\"");
        coordinate(svg, x);
        svg.append("\" x2=\"");
        coordinate(svg, x + 24.0);
        svg.append("\" y1=\"");
        coordinate(svg, kLegendY - 4.0);
        svg.append("\" y2=\"");
        coordinate(svg, kLegendY - 4.0);
        emit(svg, "\" stroke=\"", color, "\" stroke-width=\"2.5\"/>\n<text x=\"");
        coordinate(svg, x + 30.0);
        svg.append("\" y=\"");
        coordinate(svg, kLegendY);
        emit(svg, "\">", xml_text(name), "</text>\n");
        x += 30.0 + static_cast<double>(name.size()) * kCharWidth + 28.0;
    }
    svg.append("</g>\n");
}

// Appends one code point as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp) {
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
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned lead = byte(at);
    std::size_t length = 0;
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
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(at + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(at + k) & 0x3F);
    }
    const bool valid = cp >= least && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    return valid ? length : 0;
}

}  // namespace

std::string xml_text(std::string_view text) {
    constexpr std::uint32_t kReplacement = 0xFFFD;
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t cp = 0;
        const std::size_t length = utf8_sequence(text, at, cp);
        if (length == 0) {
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
    const std::size_t bars = chart.price.size();
    std::string svg;
    svg.reserve(4096 + bars * 3 * 14);
    emit(svg, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"", std::size_t{kWidth}, "\" height=\"",
         std::size_t{kHeight}, "\" viewBox=\"0 0 ", std::size_t{kWidth}, " ", std::size_t{kHeight},
         "\" font-family=\"DejaVu Sans, Arial, Helvetica, sans-serif\" font-size=\"12\">\n");
    emit(svg, "<title>", xml_text(chart.title), "</title>\n");
    emit(svg, "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n");
    svg.append("<text x=\"");
    coordinate(svg, kLeft);
    svg.append("\" y=\"");
    coordinate(svg, kTitleY);
    emit(svg, "\" font-size=\"15\" font-weight=\"bold\">", xml_text(chart.title), "</text>\n");
    legend(svg, chart);

    const Scale upper = price_scale(chart.price, chart.average);
    const Scale lower{kIndexLow, kIndexHigh, kLowerTop, kLowerBottom};
    price_axis(svg, upper, chart.price_name);
    index_axis(svg, lower, chart.index_name);
    time_axis(svg, chart, bars);
    horizontal_line(svg, lower.y(kGuideLow), "#888888",
                    " stroke-dasharray=\"6,4\" class=\"guide\"");
    horizontal_line(svg, lower.y(kGuideHigh), "#888888",
                    " stroke-dasharray=\"6,4\" class=\"guide\"");
    panel_frame(svg, kUpperTop, kUpperBottom);
    panel_frame(svg, kLowerTop, kLowerBottom);

    series_lines(svg, chart.price, upper, bars, "price", kPriceColor, 1.0);
    series_lines(svg, chart.average, upper, bars, "average", kAverageColor, 1.8);
    series_lines(svg, chart.index, lower, bars, "index", kIndexColor, 1.3);
    svg.append("</svg>\n");
    return svg;
}

}  // namespace qor::cli
