// Moving runs of cell values: memmove over the value halves only.
#include "ground/cell_move.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ground/cell.hpp"

namespace qor {
namespace {

constexpr int kCells = 140;

// Cells whose values are distinct and whose host halves carry a pattern of
// their own, so that a value moved to the wrong place or a touched host byte
// shows up.
std::vector<Cell> patterned_cells() {
    std::vector<Cell> cells(kCells);
    for (int k = 0; k < kCells; ++k) {
        store_bits(cells.data(), k, 0x40000000u + static_cast<std::uint32_t>(k) * 0x01010101u);
        for (int b = 4; b < 8; ++b) {
            cells[static_cast<std::size_t>(k)].bytes[b] = static_cast<unsigned char>(0xA0 + k + b);
        }
    }
    return cells;
}

// The move done on a packed copy of the values, by memmove.
std::vector<Cell> moved_by_memmove(std::vector<Cell> cells, int to, int from, int n) {
    std::vector<std::uint32_t> values(kCells);
    for (int k = 0; k < kCells; ++k)
        values[static_cast<std::size_t>(k)] = load_bits(cells.data(), k);
    if (n > 0) {
        std::memmove(values.data() + to, values.data() + from,
                     static_cast<std::size_t>(n) * sizeof(std::uint32_t));
    }
    for (int k = 0; k < kCells; ++k)
        store_bits(cells.data(), k, values[static_cast<std::size_t>(k)]);
    return cells;
}

TEST(CellMove, EqualsMemmoveOfTheValuesAndLeavesHostBytesAlone) {
    // Runs of every length the window moves, in both directions, by one
    // cell (as the window moves) and by more, overlapping or not.
    for (int distance : {1, -1, 2, -2, 3, -3, 4, -4, 5, -7, 9, 40, -40, 130}) {
        for (int n = 0; n <= 130; ++n) {
            for (int from : {1, 2, 5}) {
                const int to = from + distance;
                if (to < 0 || to + n > kCells || from + n > kCells) continue;
                SCOPED_TRACE(testing::Message() << "from " << from << " to " << to << " n " << n);
                std::vector<Cell> cells = patterned_cells();
                const std::vector<Cell> want = moved_by_memmove(cells, to, from, n);
                move_bits(cells.data(), to, from, n);
                ASSERT_EQ(std::memcmp(cells.data(), want.data(), kCells * sizeof(Cell)), 0);
            }
        }
    }
}

TEST(CellMove, NonPositiveLengthsChangeNothing) {
    for (int n : {0, -1, -5}) {
        SCOPED_TRACE(testing::Message() << "n " << n);
        std::vector<Cell> cells = patterned_cells();
        const std::vector<Cell> before = cells;
        move_bits(cells.data(), 10, 11, n);
        move_bits(cells.data(), 11, 10, n);
        EXPECT_EQ(std::memcmp(cells.data(), before.data(), kCells * sizeof(Cell)), 0);
    }
}

}  // namespace
}  // namespace qor
