// The ranges of the indicators' parameters that the user-facing fronts (the
// qor tool, the Python module) accept. The C exports take any value and keep
// the host's contract for out-of-range ones; these ranges are where a
// parameter means what its name says, and the one place they are defined.
//
//   qor::check_parameter("length", 0.0f, qor::kVexaLengthRange);  // throws
#pragma once

#include <charconv>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qor {

struct Range {
    float low;
    float high;

    constexpr bool contains(float v) const noexcept { return v >= low && v <= high; }
};

// Lengths in bars. The average's length may be any real number from 1 up to
// far beyond any chart; the index's period is a 16-bit count.
inline constexpr Range kVexaLengthRange{1.0f, 1000000.0f};
inline constexpr Range kPhaseRange{-100.0f, 100.0f};
inline constexpr Range kRsiLengthRange{1.0f, 32768.0f};
inline constexpr int kFirstSlot = 1;
inline constexpr int kLastSlot = 10;

// A bound in plain digits: 1000000 rather than 1e+06.
inline std::string range_bound_text(float v) {
    char text[64];
    return std::string(text,
                       std::to_chars(text, text + sizeof text, v, std::chars_format::fixed).ptr);
}

// "1 to 1000000"
inline std::string range_text(Range range) {
    return range_bound_text(range.low) + " to " + range_bound_text(range.high);
}

// Throws std::invalid_argument naming the parameter when value lies outside
// the range (NaN included): "length 0 is out of range: 1 to 1000000".
inline void check_parameter(std::string_view name, float value, Range range) {
    if (range.contains(value)) return;
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    throw std::invalid_argument(std::string(name) + " " + std::string(text, end) +
                                " is out of range: " + range_text(range));
}

}  // namespace qor
