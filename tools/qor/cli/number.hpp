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
// An empty cell, and the missing-value marks NA, N/A, #N/A, null and - (in
// any case), are `empty`: a missing bar.
ParsedFloat parse_float(std::string_view text) noexcept;

// How a file writes its numbers: the decimal mark ('.' or ',') and the
// separator of thousands (0 for none, or ',', '.', ' ' or '\''; a space also
// stands for the no-break spaces that some locales group with).
struct NumberFormat {
    char decimal = '.';
    char thousands = 0;

    bool is_plain() const noexcept { return decimal == '.' && thousands == 0; }
};

// Reads a cell written in `format`: digits in groups of three between
// separators of thousands, at most one decimal mark, an optional sign and
// exponent. Cells with letters (inf, nan, the missing-value marks) read as
// parse_float reads them.
ParsedFloat parse_number(std::string_view text, NumberFormat format) noexcept;

// A cell that only the format can read gives the same value as text in the
// plain format: "1.234,5" in {',', '.'} is "1234.5". Empty when the cell is
// not a number in that format; used to show what an option would read.
std::string plain_text(std::string_view text, NumberFormat format);

// Room format_float needs.
inline constexpr std::size_t kFloatTextMax = 24;

// Writes the shortest text that reads back to exactly `value` (nan, inf and
// -inf for the non-finite ones) and returns the end of it.
char* format_float(char* first, float value) noexcept;

}  // namespace qor::cli
