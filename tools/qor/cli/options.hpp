// Option values of the subcommands: read like prices (straight into a float)
// and checked against the range the tool accepts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qor::cli {

struct Range {
    float low;
    float high;
};

// Lengths in bars. The average's length may be any real number above 1 up to
// far beyond any chart; the index's period is a 16-bit count.
inline constexpr Range kVexaLengthRange{1.0f, 1000000.0f};
inline constexpr Range kPhaseRange{-100.0f, 100.0f};
inline constexpr Range kRsiLengthRange{1.0f, 32768.0f};
inline constexpr int kFirstSlot = 1;
inline constexpr int kLastSlot = 10;

// Throws UsageError naming the option for text that is not a number or a
// number outside the range.
float option_float(std::string_view option, std::string_view text, Range range);

// A whole number from low to high, likewise.
int option_int(std::string_view option, std::string_view text, int low, int high);

// The items of a comma-separated list; none for an empty text.
std::vector<std::string> column_list(std::string_view text);

}  // namespace qor::cli
