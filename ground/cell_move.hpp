// Moving a run of values between cells of one array.
//
// Like memmove over the cells' first 4 bytes: the host's halves of the
// cells are neither read nor written, and overlapping runs come out as if
// the source had been copied aside first. Values move as 32-bit patterns.
//
// Defined here so that the move is inlined where it runs on every update.
// Compile its users without the tree vectorizers (see vexa/CMakeLists.txt):
// a vector load of several cells would read the host's halves too.
#pragma once

#include <cstdint>

#include "ground/cell.hpp"

namespace qor {

namespace cell_move_detail {

inline constexpr int kBlock = 4;  // values loaded together before any is stored

struct Block {
    std::uint32_t v[kBlock];
};

inline Block load_block(const Cell* cells, int k) {
    return {{load_bits(cells, k), load_bits(cells, k + 1), load_bits(cells, k + 2),
             load_bits(cells, k + 3)}};
}

inline void store_block(Cell* cells, int k, const Block& b) {
    for (int i = 0; i < kBlock; ++i) store_bits(cells, k + i, b.v[i]);
}

// One to three values: the first, middle and last are all loaded before any
// is stored, so any overlap is safe.
inline void move_short(Cell* cells, int to, int from, int n) {
    const std::uint32_t first = load_bits(cells, from);
    const std::uint32_t middle = load_bits(cells, from + n / 2);
    const std::uint32_t last = load_bits(cells, from + n - 1);
    store_bits(cells, to, first);
    store_bits(cells, to + n / 2, middle);
    store_bits(cells, to + n - 1, last);
}

}  // namespace cell_move_detail

// Copies the values of cells from..from+n-1 into cells to..to+n-1; does
// nothing when n <= 0.
//
// Blocks of four in memmove's order: from the top when the run moves up,
// from the bottom when it moves down, so every block is read before a store
// reaches it. The block at the far end is loaded first and stored last; it
// covers the cells the whole blocks leave over, so there is no loop over
// single cells. Four loads before four stores keep the processor from
// holding each load behind the store before it (one copy at a time is about
// twice as slow). The stores stay 4 bytes wide: masked vector stores, the
// one way to write only the value halves of several cells at once, are
// slower still on some processors.
inline void move_bits(Cell* cells, int to, int from, int n) {
    using namespace cell_move_detail;
    if (n < kBlock) {
        if (n > 0) move_short(cells, to, from, n);
        return;
    }
    if (to > from) {
        const Block bottom = load_block(cells, from);
        for (int k = n - kBlock; k > 0; k -= kBlock) {
            store_block(cells, to + k, load_block(cells, from + k));
        }
        store_block(cells, to, bottom);
    } else {
        const Block top = load_block(cells, from + n - kBlock);
        for (int k = 0; k < n - kBlock; k += kBlock) {
            store_block(cells, to + k, load_block(cells, from + k));
        }
        store_block(cells, to + n - kBlock, top);
    }
}

}  // namespace qor
