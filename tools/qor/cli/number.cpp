#include "cli/number.hpp"

#include <charconv>
#include <limits>
#include <system_error>

namespace qor::cli {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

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
    if (end != last) return {kNaN, ParseStatus::not_a_number};
    if (error == std::errc::result_out_of_range) return {kNaN, ParseStatus::out_of_range};
    if (error != std::errc{}) return {kNaN, ParseStatus::not_a_number};
    return {value, ParseStatus::ok};
}

char* format_float(char* first, float value) noexcept {
    return std::to_chars(first, first + kFloatTextMax, value).ptr;
}

}  // namespace qor::cli
