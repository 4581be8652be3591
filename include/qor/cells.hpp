// Reading cells of a state array from C++ front code.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include "qor_aux.h"

namespace qor::front {

inline std::int32_t int_cell(const Cell* cells, int k) noexcept {
    std::int32_t v;
    std::memcpy(&v, cells[k].bytes, sizeof v);
    return v;
}

// What a series function shows for one bar: with raw, exactly what the export
// returned; otherwise the value when the series had a value of its own (ready
// after the bar), else NaN.
inline float shown_value(float value, bool ready, bool raw) noexcept {
    return raw || ready ? value : std::numeric_limits<float>::quiet_NaN();
}

}  // namespace qor::front
