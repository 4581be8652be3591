// What the lockstep tests of every indicator check alike: the vector units
// to run, values compared bit for bit with the series and bar of the first
// that differs, ready flags, and a fixture run in blocks of random lengths.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "ground/cpu.hpp"

namespace qor::test {

// Each vector unit this processor runs, scalar first.
inline std::vector<VectorIsa> runnable_isas() {
    std::vector<VectorIsa> isas;
    for (VectorIsa isa : {VectorIsa::scalar, VectorIsa::avx2, VectorIsa::avx512}) {
        if (vector_isa_runs(isa)) isas.push_back(isa);
    }
    return isas;
}

// n values from `offset` on of bar-major rows of `series` series, bit for
// bit; a failure names the first series and bar that differ and its price.
inline ::testing::AssertionResult same_bits(const float* many, const float* alone, std::size_t n,
                                            std::size_t series, const float* prices,
                                            std::size_t offset) {
    for (std::size_t k = 0; k < n; ++k) {
        if (std::memcmp(&many[k], &alone[k], sizeof(float)) != 0) {
            const std::size_t at = offset + k;
            return ::testing::AssertionFailure()
                   << "series " << at % series << " bar " << at / series << ": " << many[k]
                   << " in lockstep, " << alone[k] << " alone (price " << prices[at] << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult same_ready(const std::uint8_t* many, const std::uint8_t* alone,
                                             std::size_t n, std::size_t b0, std::size_t b1) {
    if (std::equal(many, many + n, alone)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "ready flags differ in bars " << b0 << ".." << b1;
}

// Bars [b0, b1) of two runs of `series` series (each with its values and
// ready flags, bar-major), from the same prices: the same, bit for bit.
template <class Run>
::testing::AssertionResult same_rows(const Run& many, const Run& alone, std::size_t series,
                                     const float* prices, std::size_t b0, std::size_t b1) {
    const std::size_t at = b0 * series;
    const std::size_t n = (b1 - b0) * series;
    if (auto r =
            same_bits(many.values.data() + at, alone.values.data() + at, n, series, prices, at);
        !r) {
        return r;
    }
    return same_ready(many.ready.data() + at, alone.ready.data() + at, n, b0, b1);
}

// Bars [0, bars) in blocks of 1 to `longest` bars drawn from a generator
// seeded with `seed`: block(b0, b1, generator) for each, up to the first
// that fails.
template <class Block>
::testing::AssertionResult in_random_blocks(std::size_t bars, std::uint32_t seed,
                                            std::size_t longest, Block block) {
    std::mt19937 rng(seed);
    for (std::size_t b0 = 0; b0 < bars;) {
        const std::size_t b1 = std::min(bars, b0 + 1 + rng() % longest);
        if (auto r = block(b0, b1, rng); !r) return r;
        b0 = b1;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace qor::test
