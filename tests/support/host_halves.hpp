// The host's halves of cells: only the first four bytes of a cell are the
// library's, and the other four are never read or written. A test marks the
// host halves of every array with a pattern, runs the indicator, and checks
// that the pattern is still there.
//
//   qor::test::mark_host_halves(qor::test::vexa_arrays(state));
//   ... run the average ...
//   EXPECT_TRUE(qor::test::host_halves_kept(qor::test::vexa_arrays(state)));
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "qor_aux.h"
#include "tests/support/named_arrays.hpp"

namespace qor::test {

inline constexpr unsigned char kHostByte = 0xA5;

// Sets the host half of every cell of the arrays (see named_arrays.hpp) to
// the pattern.
template <class Arrays>
void mark_host_halves(const Arrays& arrays) {
    for (const auto& array : arrays) {
        for (Cell& c : array.cells) std::memset(c.bytes + 4, kHostByte, 4);
    }
}

// Fails naming the first cell whose host half no longer holds the pattern.
template <class Arrays>
::testing::AssertionResult host_halves_kept(const Arrays& arrays) {
    for (const auto& array : arrays) {
        for (std::size_t k = 0; k < array.cells.size(); ++k) {
            for (int b = 4; b < 8; ++b) {
                if (array.cells[k].bytes[b] != kHostByte) {
                    return ::testing::AssertionFailure()
                           << array.name << " cell " << k << ": host byte " << b << " changed";
                }
            }
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace qor::test
