// Draws price series as an SVG chart: the price and the adaptive average (or
// several settings of it) in the upper panel, the relative strength index (or
// several) in a lower panel with guide lines at 30 and 70, the time axis
// under both, a legend on top. Each line is a ChartLine, so the document
// stays a few hundred kilobytes whatever the number of bars.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/chart_line.hpp"

namespace qor::cli {

// Pixel columns of the plotting area: what each ChartLine keeps points for.
inline constexpr std::size_t kChartColumns = 880;

// Lines of one kind (averages, indexes) a chart tells apart by colour.
inline constexpr std::size_t kMostLinesOfAKind = 6;

enum class SeriesKind { price, average, index };

// "price", "average" or "index": the kind's name in the chart's classes.
std::string_view kind_name(SeriesKind kind);

struct ChartSeries {
    SeriesKind kind;
    std::string name;  // legend text
    ChartLine line{kChartColumns};
};

struct ChartData {
    std::string title;
    // Drawn in this order: the price and averages above, the indexes below.
    // The lines' polylines have the class price, average or index, or
    // average-1, average-2, ... where there are several of a kind.
    std::vector<ChartSeries> series;
    // One label (date or time) per bar, or none: the time axis then counts bars.
    BarLabels labels{2 * kChartColumns};
    bool dated = false;
    bool log_prices = false;  // logarithmic price axis; needs values above 0
};

// The whole SVG document. Each series is drawn as one polyline per run of
// bars with values, with the points ChartLine keeps: one per bar while there
// are fewer bars than pixel columns. Each panel is a group with data-low,
// data-high, data-top, data-bottom (value range and its place on the page),
// data-scale (linear or log), data-left, data-right and data-bars (bar 0 is
// at data-left, the last bar at data-right).
std::string chart_svg(const ChartData& chart);

// Text made safe for XML character data and attribute values: markup
// characters escaped, control characters and invalid UTF-8 replaced.
std::string xml_text(std::string_view text);

}  // namespace qor::cli
