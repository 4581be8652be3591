// Draws a price series as an SVG chart: the price and the adaptive average
// in the upper panel, the relative strength index in a lower panel with guide
// lines at 30 and 70, the time axis under both, a legend on top.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor::cli {

struct ChartData {
    std::string title;
    // One per bar (dates or times); when empty the time axis counts bars.
    std::vector<std::string> labels;
    // One value per bar each; NaN where a series has no value.
    std::span<const float> price;
    std::span<const float> average;
    std::span<const float> index;
    std::string price_name = "price";
    std::string average_name = "adaptive average";
    std::string index_name = "RSI";
};

// The whole SVG document. Each series is drawn as one polyline per run of
// bars with values (class "price", "average" or "index"), one point per bar.
std::string chart_svg(const ChartData& chart);

// Text made safe for XML character data and attribute values: markup
// characters escaped, control characters and invalid UTF-8 replaced.
std::string xml_text(std::string_view text);

}  // namespace qor::cli
