/*
 * Turns text cells into floats and floats back into text. parse_float does the conversion: it
 * trims the cell, converts it in one step and sorts failures into missing, not a number and out of
 * range. parse_number serves cells with other marks by letting to_plain rewrite them, with a
 * decimal point and no separators, into a stack buffer that then goes through parse_float.
 * plain_text returns that rewritten form itself. No state is kept between calls.
 */
#include "cli/number.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <system_error>

namespace qor::cli {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// What spreadsheets and pandas write for a missing value, matched in any case.
constexpr std::array<std::string_view, 5> kMissingTokens = {"na", "n/a", "#n/a", "null", "-"};

bool is_missing_token(std::string_view text) noexcept {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return std::any_of(kMissingTokens.begin(), kMissingTokens.end(), [&](std::string_view token) {
        // Only the cell's letters are lowered, so the tokens must stay in lower case.
        return token.size() == text.size() &&
               std::equal(token.begin(), token.end(), text.begin(),
                          [&](char t, char c) { return t == lower(c); });
    });
}

constexpr std::size_t kNumberTextMax = 128;
constexpr std::size_t kGroupDigits = 3;
constexpr std::string_view kNoBreakSpace = "\xC2\xA0";
constexpr std::string_view kNarrowNoBreakSpace = "\xE2\x80\xAF";

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Length of the separator of thousands at the start of `text`, 0 if none.
std::size_t separator_at(std::string_view text, char thousands) noexcept {
    if (thousands == 0 || text.empty()) return 0;
    if (text[0] == thousands) return 1;
    if (thousands != ' ') return 0;
    // A space as separator also matches the two no-break spaces. They take 2 and 3 bytes in UTF-8,
    // so the length is returned and the caller moves on by it.
    for (const std::string_view space : {kNoBreakSpace, kNarrowNoBreakSpace}) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

// Rewrites the cell in the plain format into `out` (room kNumberTextMax);
// false when it does not follow `format`.
bool to_plain(std::string_view text, NumberFormat format, char* out, std::size_t& size) noexcept {
    // In {',', '.'} the cell "1.234,5" gives 1, then 234, then a point and 5: "1234.5".
    size = 0;
    const auto put = [&](char c) {
        if (size == kNumberTextMax) return false;
        out[size++] = c;
        return true;
    };
    std::size_t k = 0;
    if (k < text.size() && (text[k] == '-' || text[k] == '+')) {
        if (!put(text[k++])) return false;
    }
    // Integer part: a first group, then groups of exactly three digits.
    std::size_t group = 0;
    bool grouped = false;
    bool any_digit = false;
    while (k < text.size()) {
        if (is_digit(text[k])) {
            if (!put(text[k++])) return false;
            ++group;
            any_digit = true;
            continue;
        }
        const std::size_t separator = separator_at(text.substr(k), format.thousands);
        if (separator == 0) break;
        // A separator needs one to three digits before it in the first group and exactly three
        // later: "1234,567" fails at its comma, "12,34,567" at the second.
        if (group == 0 || (grouped && group != kGroupDigits) || group > kGroupDigits) return false;
        grouped = true;
        group = 0;
        k += separator;
    }
    // The last group has no separator after it, so "12,34" is caught only here.
    if (grouped && group != kGroupDigits) return false;
    if (k < text.size() && text[k] == format.decimal) {
        if (!put('.')) return false;
        ++k;
        while (k < text.size() && is_digit(text[k])) {
            if (!put(text[k++])) return false;
            any_digit = true;
        }
    }
    if (!any_digit) return false;
    // An exponent without digits ("1e") passes here; parse_float refuses it, as from_chars stops
    // before the e.
    if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
        if (!put(text[k++])) return false;
        if (k < text.size() && (text[k] == '-' || text[k] == '+')) {
            if (!put(text[k++])) return false;
        }
        while (k < text.size() && is_digit(text[k])) {
            if (!put(text[k++])) return false;
        }
    }
    return k == text.size();
}

// The letter e does not count, since an exponent holds it; # and / do, so that "#N/A" reaches
// parse_float's missing marks.
bool has_letters(std::string_view text) noexcept {
    return std::any_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z' && c != 'e') || (c >= 'A' && c <= 'Z' && c != 'E') ||
               c == '#' || c == '/';
    });
}

}  // namespace

ParsedFloat parse_number(std::string_view text, NumberFormat format) noexcept {
    text = trim(text);
    if (format.is_plain() || text.empty() || has_letters(text) || text == "-") {
        return parse_float(text);
    }
    char plain[kNumberTextMax];
    std::size_t size = 0;
    if (!to_plain(text, format, plain, size)) return {kNaN, ParseStatus::not_a_number};
    return parse_float({plain, size});
}

std::string plain_text(std::string_view text, NumberFormat format) {
    char plain[kNumberTextMax];
    std::size_t size = 0;
    if (!to_plain(trim(text), format, plain, size)) return {};
    return {plain, size};
}

ParsedFloat parse_float(std::string_view text) noexcept {
    text = trim(text);
    if (text.empty()) return {kNaN, ParseStatus::empty};
    // from_chars takes no '+'; skip one, but not one before another sign.
    if (text.size() > 1 && text[0] == '+' && text[1] != '+' && text[1] != '-') {
        text.remove_prefix(1);
    }
    const char* const last = text.data() + text.size();
    float value = 0.0f;
    // Straight into a float: going through a double first can round twice.
    const auto [end, error] = std::from_chars(text.data(), last, value);
    // Both a failed start and trailing text end up here: "12x" stops at the x. The missing marks
    // are compared only now, so numbers never pay for it.
    if (end != last) {
        return {kNaN, is_missing_token(text) ? ParseStatus::empty : ParseStatus::not_a_number};
    }
    // The whole cell had the form of a number, such as "1e50", but no finite float holds it.
    if (error == std::errc::result_out_of_range) return {kNaN, ParseStatus::out_of_range};
    if (error != std::errc{}) return {kNaN, ParseStatus::not_a_number};
    return {value, ParseStatus::ok};
}

// Writes no terminating zero; `first` must have room for kFloatTextMax characters.
char* format_float(char* first, float value) noexcept {
    return std::to_chars(first, first + kFloatTextMax, value).ptr;
}

}  // namespace qor::cli
