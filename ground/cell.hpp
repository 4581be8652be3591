// Typed access to host-owned state cells.
//
// A cell's value is its first 4 bytes, a float or an int32; the other 4
// bytes belong to the host and are never touched. Every access goes through
// memcpy, so no pointer cast ever aliases the host's storage.
//
// Precision is decided here: a float load widens to double (exactly) and a
// float store rounds a double to float once. Code written as
// `store(s, x, load(s, a) + load(s, b))` therefore computes in double and
// rounds exactly where it stores.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "qor_aux.h"

namespace qor {

// Names of cells: a FloatCell holds a float, an IntCell an int32.
struct FloatCell {
    int index;
};
struct IntCell {
    int index;
};

inline std::uint32_t load_bits(const Cell* cells, int k) {
    std::uint32_t bits;
    std::memcpy(&bits, cells[k].bytes, sizeof bits);
    return bits;
}

inline void store_bits(Cell* cells, int k, std::uint32_t bits) {
    std::memcpy(cells[k].bytes, &bits, sizeof bits);
}

// Cell k of a float array, widened to double.
inline double load_at(const Cell* cells, int k) {
    return std::bit_cast<float>(load_bits(cells, k));
}

// Rounds x to float and stores it in cell k of a float array.
inline void store_at(Cell* cells, int k, double x) {
    store_bits(cells, k, std::bit_cast<std::uint32_t>(static_cast<float>(x)));
}

// Whether every array address is present. A host that passes a null array
// has a series that was never initialised: updates answer not ready and
// initialisations do nothing.
template <class... Arrays>
bool present(const Arrays*... arrays) {
    return ((arrays != nullptr) && ...);
}

inline double load(const Cell* cells, FloatCell c) { return load_at(cells, c.index); }
inline void store(Cell* cells, FloatCell c, double x) { store_at(cells, c.index, x); }

inline std::int32_t load(const Cell* cells, IntCell c) {
    return std::bit_cast<std::int32_t>(load_bits(cells, c.index));
}
inline void store(Cell* cells, IntCell c, std::int32_t v) {
    store_bits(cells, c.index, std::bit_cast<std::uint32_t>(v));
}

// Whether an integer cell holds a value within low..high: one unsigned
// comparison, defined for every value the cell may hold.
inline bool holds_within(const Cell* cells, IntCell c, std::int32_t low, std::int32_t high) {
    const auto offset =
        std::bit_cast<std::uint32_t>(load(cells, c)) - std::bit_cast<std::uint32_t>(low);
    return offset <= std::bit_cast<std::uint32_t>(high) - std::bit_cast<std::uint32_t>(low);
}

}  // namespace qor
