/*
 * Turns date text into forms that can be compared, and works out whether rows run oldest or newest
 * first. date_key writes a year-first date in one fixed layout, the one DateRange::contains
 * compares as text; read_moment takes more shapes and yields numeric keys for DateOrder.
 * DateOrder::step must see the rows in file order: the kind of date and the slash readings still
 * possible are shared by all groups, while each group keeps its own last row and direction. A row
 * that cannot be read like the earlier ones, or that turns its group's direction round, ends in a
 * DataError.
 */
#include "cli/dates.hpp"

#include <algorithm>
#include <cstdint>

#include "cli/errors.hpp"
#include "cli/number.hpp"

namespace qor::cli {

namespace {

// False also when the text is too short, so callers can probe any position without checking the
// length first.
bool digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return false;
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at),
                       text.begin() + static_cast<std::ptrdiff_t>(at + count),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// The range must have passed digits() already: neither the characters nor the bounds are checked
// here.
int number(std::string_view text, std::size_t at, std::size_t count) {
    int n = 0;
    for (std::size_t k = at; k < at + count; ++k) n = n * 10 + (text[k] - '0');
    return n;
}

bool is_separator(char c) { return c == '-' || c == '/' || c == '.'; }

// Days in the month of the Gregorian calendar.
int days_in(int year, int month) {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The default of all zeros is not a valid day. The readers fill in whatever digits they find, so
// valid() has to be asked separately.
struct Day {
    int year = 0;
    int month = 0;
    int day = 0;

    bool valid() const {
        // The month is tested first because days_in uses it as an index into its table.
        return month >= 1 && month <= 12 && day >= 1 && day <= days_in(year, month);
    }
};

// A time of day: hours below 24, minutes below 60, seconds below 61 (a leap
// second allowed), and the fraction's digits as written.
struct Time {
    int parts = 0;  // 0: no time; 2: HH:MM; 3: HH:MM:SS
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::string_view fraction;
};

// The time in `rest`, the text after a date: nothing, or a space or 'T' and
// HH:MM, HH:MM:SS, HH:MM:SS.fff, or compact HHMM and HHMMSS (as headerless
// bar files write it). False for any other text.
bool read_time(std::string_view rest, Time& t) {
    t = {};
    if (rest.empty()) return true;
    if (rest[0] != ' ' && rest[0] != 'T') return false;
    const std::string_view text = trim(rest.substr(1));
    // All digits and exactly four or six of them: "0930" gives two parts, "093015" three. "9:30"
    // is neither compact nor long enough for HH:MM and is refused.
    const bool compact = (text.size() == 4 || text.size() == 6) && digits(text, 0, text.size());
    const std::size_t step = compact ? 2 : 3;  // from one part to the next
    if (!compact && (text.size() < 5 || text[2] != ':')) return false;
    t.parts = compact ? static_cast<int>(text.size() / 2) : 2;
    if (!digits(text, 0, 2) || !digits(text, step, 2)) return false;
    t.hour = number(text, 0, 2);
    t.minute = number(text, step, 2);
    if (!compact && text.size() > 5) {
        if (text.size() < 8 || text[5] != ':' || !digits(text, 6, 2)) return false;
        t.parts = 3;
        if (text.size() > 8) {
            t.fraction = text.substr(9);
            if (text[8] != '.' || t.fraction.empty() || !digits(t.fraction, 0, t.fraction.size())) {
                return false;
            }
        }
    }
    // The seconds start at 2 * step in both layouts: index 4 in "093015", index 6 in "09:30:15".
    if (t.parts == 3) t.second = number(text, 2 * step, 2);
    return t.hour <= 23 && t.minute <= 59 && t.second <= 60;
}

// YYYY-MM-DD, YYYY/MM/DD, YYYY.MM.DD or YYYYMMDD, and the text after it.
bool read_year_first(std::string_view text, Day& d, std::string_view& rest) {
    if (!digits(text, 0, 4)) return false;
    std::size_t at = 4;
    const bool separated = at < text.size() && is_separator(text[at]);
    if (separated) ++at;
    if (!digits(text, at, 2)) return false;
    d.month = number(text, at, 2);
    at += 2;
    if (separated) {
        // Both separators must be the same, so "2024-03/15" is refused.
        if (at >= text.size() || text[at] != text[4]) return false;
        ++at;
    }
    if (!digits(text, at, 2)) return false;
    d.day = number(text, at, 2);
    d.year = number(text, 0, 4);
    rest = text.substr(at + 2);
    return true;
}

// Pads with zeros on the left: value 7 at width 2 starts at scale 10 and gives "07". Digits beyond
// the width would be dropped.
void put_digits(std::string& out, int value, int width) {
    int scale = 1;
    for (int k = 1; k < width; ++k) scale *= 10;
    for (; scale > 0; scale /= 10) out.push_back(static_cast<char>('0' + value / scale % 10));
}

constexpr std::uint64_t kSecondsOfDay = 100000;  // above 86,400: room for any second
constexpr std::size_t kFractionDigits = 9;       // nanoseconds; more digits tell apart nothing

// The first nine digits of a fraction as a whole number of nanoseconds.
std::uint64_t fraction_value(std::string_view fraction) {
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < kFractionDigits; ++k) {
        // Missing digits count as zeros, so that "5" becomes 500000000 and "05" becomes 50000000,
        // and fractions of different lengths compare correctly.
        const int digit = k < fraction.size() ? fraction[k] - '0' : 0;
        value = value * 10 + static_cast<std::uint64_t>(digit);
    }
    return value;
}

// The moment of a day and time, as two numbers that sort as the moments do.
Moment::Key moment_key(const Day& d, const Time& t) {
    const auto day = static_cast<std::uint64_t>(d.year * 10000 + d.month * 100 + d.day);
    const auto second = static_cast<std::uint64_t>(t.hour * 3600 + t.minute * 60 + t.second);
    // 2024-03-15 09:30 gives 20240315 * 100000 + 34200 = 2024031534200. The largest second,
    // 23:59:60, is 86400 and so stays below the next day's first key. The day number has gaps
    // between months: keys are good for ordering, not for measuring time between dates.
    return {day * kSecondsOfDay + second, fraction_value(t.fraction)};
}

// A number (a Unix time, or YYYYMMDD, which sorts the same) of up to 18
// whole digits, with a fraction or not.
bool read_number(std::string_view text, Moment::Key& key) {
    // Eighteen digits stay below 10^18, which 64 bits hold, so the sum below cannot overflow.
    constexpr std::size_t kWholeDigits = 18;
    const std::size_t point = std::min(text.find('.'), text.size());
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point < text.size() ? text.substr(point + 1) : "";
    if (whole.empty() || whole.size() > kWholeDigits || !digits(whole, 0, whole.size()) ||
        (point < text.size() && (fraction.empty() || !digits(fraction, 0, fraction.size())))) {
        return false;
    }
    std::uint64_t value = 0;
    for (const char c : whole) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    key = {value, fraction_value(fraction)};
    return true;
}

// 15.03.2024, 03/15/2024, 15/03/2024, with a time or not.
bool read_year_last(std::string_view text, Moment& m) {
    std::size_t at = 0;
    const auto field = [&](int& value) {
        // Two digits are preferred to one, so "3/15/2024" and "03/15/2024" read alike.
        const std::size_t width = digits(text, at, 2) ? 2 : digits(text, at, 1) ? 1 : 0;
        value = width > 0 ? number(text, at, width) : 0;
        at += width;
        return width > 0;
    };
    int first = 0;
    int second = 0;
    if (!field(first) || at >= text.size() || !is_separator(text[at])) return false;
    const char separator = text[at++];
    if (!field(second) || at >= text.size() || text[at++] != separator) return false;
    // A fifth digit after the year means this is some other number, not a date with a time.
    if (!digits(text, at, 4) || (at + 4 < text.size() && is_digit(text[at + 4]))) return false;
    Time t;
    if (!read_time(text.substr(at + 4), t)) return false;
    const int year = number(text, at, 4);
    const Day month_first{year, first, second};
    const Day day_first{year, second, first};
    // Only slashes are written month first.
    m.kind = separator == '/' ? Moment::Kind::slashes : Moment::Kind::day_first;
    // 03/15/2024 is valid only month first, 15/03/2024 only day first, and 03/04/2024 both ways.
    // Both keys are computed regardless, so a key means something only when its flag is set.
    m.has_key = m.kind == Moment::Kind::slashes ? month_first.valid() : day_first.valid();
    m.key = moment_key(m.kind == Moment::Kind::slashes ? month_first : day_first, t);
    m.has_day_first = m.kind == Moment::Kind::slashes && day_first.valid();
    m.day_first = moment_key(day_first, t);
    return m.has_key || m.has_day_first;
}

}  // namespace

// "20240315T0930" becomes "2024-03-15 09:30". Fixed widths make the keys sort as text in time
// order. Dates with the year last give nullopt, as do impossible days and malformed times.
std::optional<std::string> date_key(std::string_view text) {
    Day d;
    Time t;
    std::string_view rest;
    if (!read_year_first(trim(text), d, rest) || !d.valid() || !read_time(rest, t)) {
        return std::nullopt;
    }
    std::string key;
    put_digits(key, d.year, 4);
    key += '-';
    put_digits(key, d.month, 2);
    key += '-';
    put_digits(key, d.day, 2);
    // No midnight is made up for a date without a time; its key ends after the day.
    if (t.parts == 0) return key;
    key += ' ';
    put_digits(key, t.hour, 2);
    key += ':';
    put_digits(key, t.minute, 2);
    if (t.parts == 3) {
        key += ':';
        put_digits(key, t.second, 2);
    }
    if (!t.fraction.empty()) {
        key += '.';
        key += t.fraction;
    }
    return key;
}

bool read_moment(std::string_view text, Moment& m) {
    text = trim(text);
    m.has_key = true;
    m.has_day_first = false;
    // Numbers are tried first, so a bare "20240315" is of kind number, while "20240315 0930" is of
    // kind year_first.
    if (read_number(text, m.key)) {
        m.kind = Moment::Kind::number;
        return true;
    }
    Day d;
    Time t;
    std::string_view rest;
    if (read_year_first(text, d, rest)) {
        m.kind = Moment::Kind::year_first;
        if (!d.valid() || !read_time(rest, t)) return false;
        m.key = moment_key(d, t);
        return true;
    }
    return read_year_last(text, m);
}

// Returns 1 when `after` is later, -1 when it is earlier and 0 when the two are equal or
// undecided. Both moments must be of the same kind, which step ensures.
int DateOrder::compare(const Moment& before, const Moment& after) const {
    const auto sign = [](const Moment::Key& a, const Moment::Key& b) {
        return a < b ? 1 : b < a ? -1 : 0;
    };
    if (after.kind != Moment::Kind::slashes) return sign(before.key, after.key);
    const int month_first = month_first_ ? sign(before.key, after.key) : 0;
    const int day_first = day_first_ ? sign(before.day_first, after.day_first) : 0;
    if (!month_first_) return day_first;
    // From 03/04/2024 to 04/03/2024 is a step forward month first (4 March to 3 April) but a step
    // back day first (3 April to 4 March).
    if (!day_first_ || month_first == day_first) return month_first;
    return 0;  // the readings disagree: this pair tells nothing
}

// Judges the text on its own; step may still refuse it for being of another kind than the earlier
// rows.
bool DateOrder::readable(std::string_view dates) {
    Moment m;
    return read_moment(dates, m);
}

Direction DateOrder::step(GroupOrder& group, std::string_view dates, std::size_t line) {
    bool read = read_moment(dates, scratch_);
    // The first readable date fixes the kind for every later row, whatever its group.
    if (read && !kind_) kind_ = scratch_.kind;
    read = read && scratch_.kind == *kind_;
    if (read && scratch_.kind == Moment::Kind::slashes) {
        // A reading is lost for good once one row does not fit it: after 03/15/2024 only month
        // first remains. This comes before compare, so a reading still open there has a valid key
        // in both rows.
        month_first_ &= scratch_.has_key;
        day_first_ &= scratch_.has_day_first;
        read = month_first_ || day_first_;
    }
    if (!read) {
        throw DataError(source_ + ", line " + std::to_string(line) + ": \"" +
                        printable(trim(dates).substr(0, 40)) +
                        "\" is not a date as those above it are, which the rows' order is read "
                        "from; take the rows as they are with --order file");
    }
    const bool first = group.last_line == 0;
    const int step = first ? 0 : compare(group.last, scratch_);
    const Direction now = step > 0   ? Direction::oldest_first
                          : step < 0 ? Direction::newest_first
                                     : Direction::unknown;
    // Equal or undecided dates give unknown, which neither contradicts the group's direction nor,
    // below, clears it.
    if (now != Direction::unknown && group.direction != Direction::unknown &&
        now != group.direction) {
        const bool oldest = group.direction == Direction::oldest_first;
        throw DataError(source_ + ", line " + std::to_string(line) + ": " +
                        printable(trim(dates)) + (oldest ? " comes before " : " comes after ") +
                        printable(group.last_text) + " on line " +
                        std::to_string(group.last_line) + ", but the dates above run " +
                        (oldest ? "oldest" : "newest") +
                        " first; sort the rows by date, or take them as they are with "
                        "--order file");
    }
    if (now != Direction::unknown) group.direction = now;
    group.last_text.assign(trim(dates));
    // The old moment left in scratch_ is overwritten by the next read. The group changes only
    // after both checks have passed, so a throw leaves it as it was.
    std::swap(group.last, scratch_);
    group.last_line = line;
    return group.direction;
}

// Both bounds are inclusive, and an empty one is open. A key shorter than the bound sorts before
// it: "2024-03-31" falls outside a range from "2024-03-31 09:30" but inside one up to "2024-03-31
// 16:00".
bool DateRange::contains(std::string_view key) const noexcept {
    // Compared on the bound's length: "2024-03-31" takes in every time of
    // that day, "2024-03-31 16:00" every second of that minute.
    if (!from.empty() && key.substr(0, from.size()) < std::string_view(from)) return false;
    if (!to.empty() && key.substr(0, to.size()) > std::string_view(to)) return false;
    return true;
}

}  // namespace qor::cli
