#include "cli/dates.hpp"

#include <algorithm>

#include "cli/number.hpp"

namespace qor::cli {

namespace {

bool digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return false;
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at),
                       text.begin() + static_cast<std::ptrdiff_t>(at + count),
                       [](char c) { return c >= '0' && c <= '9'; });
}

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

// HH:MM, HH:MM:SS or HH:MM:SS.fff, hours below 24 and minutes and seconds
// below 60 (a leap second allowed).
bool is_time(std::string_view t) {
    if (t.size() < 5 || !digits(t, 0, 2) || t[2] != ':' || !digits(t, 3, 2)) return false;
    if (number(t, 0, 2) > 23 || number(t, 3, 2) > 59) return false;
    if (t.size() == 5) return true;
    if (t.size() < 8 || t[5] != ':' || !digits(t, 6, 2) || number(t, 6, 2) > 60) return false;
    if (t.size() == 8) return true;
    return t[8] == '.' && t.size() > 9 && digits(t, 9, t.size() - 9);
}

}  // namespace

std::optional<std::string> date_key(std::string_view text) {
    text = trim(text);
    if (!digits(text, 0, 4)) return std::nullopt;
    std::size_t at = 4;
    const bool separated = at < text.size() && is_separator(text[at]);
    if (separated) ++at;
    if (!digits(text, at, 2)) return std::nullopt;
    const int month = number(text, at, 2);
    at += 2;
    if (separated) {
        if (at >= text.size() || text[at] != text[4]) return std::nullopt;
        ++at;
    }
    if (!digits(text, at, 2)) return std::nullopt;
    const int day = number(text, at, 2);
    at += 2;
    if (month < 1 || month > 12 || day < 1 || day > days_in(number(text, 0, 4), month)) {
        return std::nullopt;
    }

    std::string key(text.substr(0, 4));
    key += '-';
    key += text.substr(separated ? 5 : 4, 2);
    key += '-';
    key += text.substr(at - 2, 2);
    if (at == text.size()) return key;
    if (text[at] != ' ' && text[at] != 'T') return std::nullopt;
    const std::string_view time = trim(text.substr(at + 1));
    if (!is_time(time)) return std::nullopt;
    key += ' ';
    key += time;
    return key;
}

bool DateRange::contains(std::string_view key) const noexcept {
    // Compared on the bound's length: "2024-03-31" takes in every time of
    // that day, "2024-03-31 16:00" every second of that minute.
    if (!from.empty() && key.substr(0, from.size()) < std::string_view(from)) return false;
    if (!to.empty() && key.substr(0, to.size()) > std::string_view(to)) return false;
    return true;
}

}  // namespace qor::cli
