// Dates of price rows, for choosing a range of them (qor chart --from/--to).
//
// A date is read as year, month and day in that order, four, two and two
// digits, separated by '-', '/' or '.' or not at all (2024-03-15, 2024/03/15,
// 20240315), a day that the month has, optionally followed by a time of day after a space or 'T'
// (09:30, 09:30:00, 09:30:00.250). Its key is "YYYY-MM-DD" with the time, if
// any, as written after one space, so that keys sort as the moments do.
//
//   DateRange range{"2024-03-01", "2024-03-31"};
//   range.contains(*date_key("2024/03/31 16:00"))  // true: the whole last day
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qor::cli {

// The key of a date, or nothing when the text is not one.
std::optional<std::string> date_key(std::string_view text);

// Both bounds inclusive, each a key or empty for no bound. A bound without a
// time, or with fewer digits of time, takes in every moment it names.
struct DateRange {
    std::string from;
    std::string to;

    bool bounded() const noexcept { return !from.empty() || !to.empty(); }
    bool contains(std::string_view key) const noexcept;
};

}  // namespace qor::cli
