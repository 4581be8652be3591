// The chart's own options: which parameter to compare at which settings
// (--compare length=5,14,50) and which dates to draw (--from, --to).
#pragma once

#include <string_view>
#include <vector>

#include "cli/dates.hpp"

namespace qor::cli {

enum class Compared { none, length, phase, rsi_length };

struct Comparison {
    Compared parameter = Compared::none;
    std::vector<float> values;  // each in the parameter's range
};

// Reads NAME=V1,V2,...: NAME is length, phase or rsi-length, with 2 to
// kMostLinesOfAKind values. Throws UsageError saying what is wrong.
Comparison chart_comparison(std::string_view text);

// Reads the bounds (empty for none) as dates; throws UsageError naming the
// option for one that is not a date or a range that ends before it starts.
DateRange chart_dates(std::string_view from, std::string_view to);

}  // namespace qor::cli
