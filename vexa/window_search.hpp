// The band filter's two searches over its sorted window (positions 1..127
// of aSortWin), without branches.
//
// Both walk the inner nodes of a balanced tree over 1..127 (64, then 32 or
// 96, ...) with moves of 32, 16, 8, 4, 2 and 1. A search that finds its
// stopping condition stays where it is: the next comparisons are made at
// the same position with the same outcome, so running all six moves always
// gives the position that stopping early gives. The position reached by the
// last move is taken without a further comparison.
//
// The same searches as loops that stop early: search_outgoing and
// search_insertion in vexa/reference/band_filter_reference.cpp.
#pragma once

#include <cstdint>

#include "ground/cell.hpp"

namespace qor {

inline float window_value(const Cell* window, std::int32_t k) {
    return std::bit_cast<float>(load_bits(window, k));
}

// The value of the cell a search stands on. The searches move a pointer
// rather than a position: the position would have to be widened to an
// address at every step, on the chain of dependent loads.
inline float value_at(const Cell* at) { return std::bit_cast<float>(load_bits(at, 0)); }

// Position of a value equal to `value`: the search moves up while the
// compared value is below it, down while above, and stops on the first
// equal (or unordered) value it compares. The outcome of each comparison
// is as good as random from one update to the next, so the moves are
// selects rather than branches; both candidates are formed off the chain.
inline std::int32_t outgoing_position(const Cell* window, float value) {
    const Cell* at = window + 64;
    for (std::int32_t step = 32; step >= 1; step /= 2) {
        const float x = value_at(at);
        const Cell* down = x > value ? at - step : at;
        at = x < value ? at + step : down;
    }
    return static_cast<std::int32_t>(at - window);
}

// Insertion position p of v with w[p - 1] <= v <= w[p], position 0 counting
// as below and position 128 as above every value. Reads positions 1..127
// only.
//
// Every move is a select. The first moves often repeat those of the last
// update, but a branch on them costs more when it misses than a select
// costs on the chain of loads.
inline std::int32_t insertion_position(const Cell* window, float v) {
    const Cell* at = window + 64;
    for (std::int32_t step = 32; step >= 1; step /= 2) {
        const float x = value_at(at);
        const float before = value_at(at - 1);
        // Up when below, else down when above.
        const Cell* down = before > v ? at - step : at;
        at = x < v ? at + step : down;
    }
    // Only the last move can reach 127; above the last value is 128.
    const std::int32_t pos = static_cast<std::int32_t>(at - window);
    return pos + (pos == 127 && window_value(window, 127) < v ? 1 : 0);
}

}  // namespace qor
