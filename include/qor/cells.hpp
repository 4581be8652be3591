// Reading and checking cells of a state array from C++ front code.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "qor_aux.h"

namespace qor::front {

inline std::int32_t int_cell(const Cell* cells, int k) noexcept {
    std::int32_t v;
    std::memcpy(&v, cells[k].bytes, sizeof v);
    return v;
}

// The values an integer cell of a saved state may hold: low..high, and 0
// too when or_zero is set (a cell still at the host's zero fill).
struct CellRange {
    std::int32_t low;
    std::int32_t high;
    bool or_zero = false;

    constexpr bool contains(std::int32_t v) const noexcept {
        return (v >= low && v <= high) || (or_zero && v == 0);
    }
};

// "0 or 64 to 96", "0 or 29", "1 to 64"
inline std::string range_text(const CellRange& range) {
    std::string text = range.or_zero ? "0 or " : "";
    text += std::to_string(range.low);
    if (range.high != range.low) text += " to " + std::to_string(range.high);
    return text;
}

// An integer cell of a state array, named as in error messages.
struct NamedCell {
    const char* array;  // "sState"
    int index;
    const char* name;  // "lAvgPos"
};

// "sState cell 9 (lAvgPos)"
inline std::string cell_text(const NamedCell& cell) {
    return std::string(cell.array) + " cell " + std::to_string(cell.index) + " (" + cell.name + ")";
}

// Refuses a state from outside: std::invalid_argument with the reason.
[[noreturn]] inline void refuse_state(const std::string& reason) {
    throw std::invalid_argument("state refused: " + reason);
}

// The cell's value; refuses the state when it lies outside `range`.
inline std::int32_t checked_int_cell(const Cell* cells, const NamedCell& cell, CellRange range) {
    const std::int32_t v = int_cell(cells, cell.index);
    if (!range.contains(v)) {
        refuse_state(cell_text(cell) + " is " + std::to_string(v) + ", not " + range_text(range));
    }
    return v;
}

// Refuses the state unless the cell holds the indicator's marker.
inline void check_marker(const Cell* cells, const NamedCell& cell, std::int32_t marker,
                         const char* indicator) {
    if (int_cell(cells, cell.index) != marker) {
        refuse_state(cell_text(cell) + " does not hold the marker of " + indicator +
                     ": not an initialised series");
    }
}

}  // namespace qor::front
