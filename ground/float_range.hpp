// Values held within the float range.
//
// Prices near the float limit are finite, but a difference of two of them,
// and the averages that follow, can exceed the float range: stored as
// infinity, such a value meets another and leaves NaN in a state for good.
// An indicator step that might leave the range holds its value at the
// largest float of its sign instead; within the range the value is kept, bit
// for bit.
#pragma once

#include <algorithm>
#include <limits>

namespace qor {

inline constexpr double kLargestFloat = std::numeric_limits<float>::max();

// x, or the largest float of its sign when x lies beyond it; NaN stays NaN.
inline double within_float_range(double x) { return std::clamp(x, -kLargestFloat, kLargestFloat); }

}  // namespace qor
