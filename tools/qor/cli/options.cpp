#include "cli/options.hpp"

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

}  // namespace

float option_float(std::string_view option, std::string_view text, Range range) {
    const ParsedFloat parsed = parse_float(text);
    if (parsed.status != ParseStatus::ok) {
        throw UsageError(std::string(option) + ": \"" + std::string(text) + "\" is not a number");
    }
    if (!range.contains(parsed.value)) {
        out_of_range(option, trim(text), range_text(range));
    }
    return parsed.value;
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
        items.emplace_back(trim(text.substr(0, comma)));
        if (comma == std::string_view::npos) return items;
        text.remove_prefix(comma + 1);
    }
}

}  // namespace qor::cli
