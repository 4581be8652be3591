// Dates of price rows: for choosing a range of them (qor chart --from/--to),
// and for the order in which a file lists its bars.
//
// A date is read as year, month and day in that order, four, two and two
// digits, separated by '-', '/' or '.' or not at all (2024-03-15, 2024/03/15,
// 20240315), on a day that the month has, optionally followed by a time of
// day after a space or 'T' (09:30, 09:30:00, 09:30:00.250, or 0930 and
// 093000). Its key is "YYYY-MM-DD" with the time, if any, after one space
// (with colons), so that keys sort as the moments do.
//
//   DateRange range{"2024-03-01", "2024-03-31"};
//   range.contains(*date_key("2024/03/31 16:00"))  // true: the whole last day
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qor::cli {

// The key of a date, or nothing when the text is not one.
std::optional<std::string> date_key(std::string_view text);

// A row's dates read for their order, as keys that sort as the moments do.
// Numbers (Unix times, YYYYMMDD) sort as numbers; year-first dates as
// date_key reads them; day-first dates with dots or dashes (15.03.2024)
// too. With slashes, 03/04/2024 may be month first or day first: `key` is
// the month-first reading and `day_first` the other, each valid where
// that reading is a date, and the file's other dates decide.
struct Moment {
    enum class Kind { number, year_first, day_first, slashes };
    using Key = std::array<std::uint64_t, 2>;  // whole part (day and second), fraction
    Kind kind = Kind::number;
    Key key{};
    Key day_first{};
    bool has_key = false;
    bool has_day_first = false;
};

// Reads the text into `m`; false when it is no date in any reading.
bool read_moment(std::string_view text, Moment& m);

enum class Direction { unknown, oldest_first, newest_first };

// What the rows of one group have shown of their order so far.
struct GroupOrder {
    std::string last_text;  // the latest row's dates, as written
    Moment last;
    std::size_t last_line = 0;
    Direction direction = Direction::unknown;
};

// Follows the order of each group's dates, row by row, through one file.
// Equal dates leave the order as it was; two dates of the same group that
// one reading puts one way and the other reading the other leave it too.
class DateOrder {
  public:
    explicit DateOrder(std::string source) : source_(std::move(source)) {}

    // Whether `dates` reads as a moment at all: the first row's decides
    // whether a file's order is followed.
    static bool readable(std::string_view dates);

    // Reads the row's dates into the group's order and returns its direction
    // so far. Throws DataError naming the line when the group's dates turn
    // back, or are not dates as those above them are.
    Direction step(GroupOrder& group, std::string_view dates, std::size_t line);

  private:
    int compare(const Moment& before, const Moment& after) const;

    std::string source_;
    std::optional<Moment::Kind> kind_;  // the first row's: every row is read alike
    bool month_first_ = true;           // slashes: no date so far rules out the reading
    bool day_first_ = true;
    Moment scratch_;                    // the row being read, swapped into its group
};

// Both bounds inclusive, each a key or empty for no bound. A bound without a
// time, or with fewer digits of time, takes in every moment it names.
struct DateRange {
    std::string from;
    std::string to;

    bool bounded() const noexcept { return !from.empty() || !to.empty(); }
    bool contains(std::string_view key) const noexcept;
};

}  // namespace qor::cli
