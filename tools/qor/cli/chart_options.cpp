/*
 * Turns the text of the chart's own options into checked values, throwing UsageError before any
 * row is read. A comparison is looked up by name in a small table, which supplies both the enum
 * value and the range its numbers are parsed against. Date bounds become text keys that compare as
 * strings, with an empty key for an open end.
 */
#include "cli/chart_options.hpp"

#include <string>

#include "cli/chart.hpp"
#include "cli/errors.hpp"
#include "cli/number.hpp"
#include "cli/options.hpp"

namespace qor::cli {

namespace {

struct Parameter {
    std::string_view name;
    Compared parameter;
    Range range;
};

constexpr Parameter kComparable[] = {
    {"length", Compared::length, kVexaLengthRange},
    {"phase", Compared::phase, kPhaseRange},
    {"rsi-length", Compared::rsi_length, kRsiLengthRange},
};

std::string date_bound(std::string_view option, std::string_view text) {
    // Blank text gives an empty key, which chart_dates takes as no bound.
    if (trim(text).empty()) return {};
    const auto key = date_key(text);
    if (!key) {
        throw UsageError(std::string(option) + ": \"" + std::string(text) +
                         "\" is not a date; write it as YYYY-MM-DD (a day the month has), with a "
                         "time (HH:MM) or not");
    }
    return *key;
}

}  // namespace

Comparison chart_comparison(std::string_view text) {
    const std::size_t equals = text.find('=');
    const std::string_view name = trim(text.substr(0, equals));
    const Parameter* found = nullptr;
    for (const Parameter& p : kComparable) {
        if (p.name == name) found = &p;
    }
    // A bare "length" does match the table, so the missing '=' needs its own test: npos + 1 wraps
    // to 0, and the name itself would be parsed as the values.
    if (equals == std::string_view::npos || !found) {
        throw UsageError("--compare: \"" + std::string(text) +
                         "\" names no parameter; write length=, phase= or rsi-length= and the "
                         "values, e.g. length=5,14,50");
    }
    const std::string option = "--compare " + std::string(found->name);
    Comparison comparison{found->parameter, {}};
    for (const std::string& value : column_list(text.substr(equals + 1))) {
        comparison.values.push_back(option_float(option, value, found->range));
    }
    if (comparison.values.size() < 2 || comparison.values.size() > kMostLinesOfAKind) {
        throw UsageError(option + ": give 2 to " + std::to_string(kMostLinesOfAKind) +
                         " values, separated by commas");
    }
    return comparison;
}

DateRange chart_dates(std::string_view from, std::string_view to) {
    DateRange range{date_bound("--from", from), date_bound("--to", to)};
    // The start is cut to the end's length, so --from "2024-03-15 09:30" with --to 2024-03-15
    // passes: a bare day does not come before a time within it.
    if (!range.from.empty() && !range.to.empty() &&
        range.to < range.from.substr(0, range.to.size())) {
        throw UsageError("--to " + std::string(trim(to)) + " comes before --from " +
                         std::string(trim(from)));
    }
    return range;
}

}  // namespace qor::cli
