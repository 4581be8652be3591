/*
 * Turns the text of command-line options into checked values and reports bad ones as UsageError
 * with the option's name in the message. Numbers go through parse_float or from_chars and are then
 * held against a range; lists are split by column_list first. number_format combines two options
 * into one format, and nearest_option finds a likely spelling for an unknown name. The functions
 * share no state and can be called in any order.
 */
#include "cli/options.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "cli/errors.hpp"
#include "cli/number.hpp"

namespace qor::cli {

namespace {

[[noreturn]] void out_of_range(std::string_view option, std::string_view text,
                               const std::string& range) {
    throw UsageError(std::string(option) + " " + std::string(text) + " is out of range: " + range);
}

constexpr std::size_t kMostEdits = 2;

std::size_t edit_distance(std::string_view a, std::string_view b) {
    // One row of the Levenshtein table is kept and overwritten: row[j] still holds the value above
    // until it is set, and `diagonal` saves the one above and to the left. Swapped letters cost
    // two edits, so "--ordre" is 2 away from "--order".
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::optional<NumberFormat> number_format(std::string_view decimal, std::string_view thousands) {
    // "--decimal ." alone still returns a format, though a plain one: PriceReader stops detecting
    // marks as soon as a format is given.
    if (decimal.empty() && thousands.empty()) return std::nullopt;
    NumberFormat format;
    if (!decimal.empty()) {
        if (decimal != "." && decimal != ",") {
            throw UsageError("--decimal " + std::string(decimal) + ": the decimal mark is . or ,");
        }
        format.decimal = decimal[0];
    }
    if (!thousands.empty()) {
        if (thousands.size() != 1 ||
            std::string_view(",. '").find(thousands[0]) == std::string_view::npos) {
            throw UsageError("--thousands \"" + std::string(thousands) +
                             "\": the separator of thousands is , or . or ' or a space");
        }
        format.thousands = thousands[0];
        if (decimal.empty() && format.thousands == '.') format.decimal = ',';
    }
    // Checked after the defaults are filled in, so "--thousands ." passes alone (the decimal mark
    // became a comma) but fails beside "--decimal .".
    if (format.thousands == format.decimal) {
        throw UsageError("--decimal and --thousands are both " + std::string(1, format.decimal));
    }
    return format;
}

bool file_order(std::string_view order) {
    if (order.empty() || order == "auto") return false;
    if (order == "file") return true;
    throw UsageError("--order " + std::string(order) +
                     ": give auto (oldest first by the dates) or file (as the rows stand)");
}

std::string nearest_option(std::string_view unknown, std::span<const std::string> known) {
    std::string best;
    // Starts one above the limit, so a name three edits away is never taken. On a tie the earlier
    // name stays.
    std::size_t fewest = kMostEdits + 1;
    for (const auto& name : known) {
        const std::size_t edits = name.starts_with(unknown) ? 1 : edit_distance(unknown, name);
        if (edits < fewest) {
            fewest = edits;
            best = name;
        }
    }
    return best;
}

float option_float(std::string_view option, std::string_view text, Range range) {
    const ParsedFloat parsed = parse_float(text);
    // A missing-value mark such as NA is refused too: an option has no missing value.
    if (parsed.status != ParseStatus::ok) {
        throw UsageError(std::string(option) + ": \"" + std::string(text) + "\" is not a number");
    }
    if (!range.contains(parsed.value)) {
        out_of_range(option, trim(text), range_text(range));
    }
    return parsed.value;
}

std::vector<float> option_floats(std::string_view option, std::string_view text, Range range) {
    std::vector<float> values;
    for (const std::string& item : column_list(text)) {
        values.push_back(option_float(option, item, range));
    }
    // column_list gives no items only for an empty text; option_float then throws for it, so the
    // result is never empty.
    if (values.empty()) values.push_back(option_float(option, text, range));
    return values;
}

int option_int(std::string_view option, std::string_view text, int low, int high) {
    const std::string_view digits = trim(text);
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || end != digits.data() + digits.size() ||
        (error != std::errc{} && error != std::errc::result_out_of_range)) {
        throw UsageError(std::string(option) + ": \"" + std::string(text) +
                         "\" is not a whole number");
    }
    // Digits too large for an int leave `value` at 0, so the error is tested as well; the user is
    // then told the range rather than that it is no whole number.
    if (error != std::errc{} || value < low || value > high) {
        out_of_range(option, digits, std::to_string(low) + " to " + std::to_string(high));
    }
    return value;
}

std::vector<std::string> column_list(std::string_view text) {
    std::vector<std::string> items;
    if (text.empty()) return items;
    for (;;) {
        const std::size_t comma = text.find(',');
        // Empty items are kept: "a,,b" gives three and "a," gives two, so the callers see the gap.
        items.emplace_back(trim(text.substr(0, comma)));
        if (comma == std::string_view::npos) return items;
        text.remove_prefix(comma + 1);
    }
}

}  // namespace qor::cli
