// Prices as the host passes them: 32-bit floats, read from decimal text with
// one rounding and printed in the shortest form that reads back the same.
#pragma once

#include <cstddef>
#include <string_view>

namespace qor::cli {

enum class ParseStatus { ok, empty, not_a_number, out_of_range };

struct ParsedFloat {
    float value;  // NaN unless status is ok
    ParseStatus status;
};

// Strips spaces and tabs at both ends.
inline std::string_view trim(std::string_view text) noexcept {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Reads a whole cell (surrounding blanks ignored) as the nearest float.
// Accepts a leading '+', exponents, "inf" and "nan" in any case. A decimal
// that rounds to zero or infinity from a value that is neither is out of range.
ParsedFloat parse_float(std::string_view text) noexcept;

// Room format_float needs.
inline constexpr std::size_t kFloatTextMax = 24;

// Writes the shortest text that reads back to exactly `value` (nan, inf and
// -inf for the non-finite ones) and returns the end of it.
char* format_float(char* first, float value) noexcept;

}  // namespace qor::cli
