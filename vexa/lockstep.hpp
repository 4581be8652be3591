// The average over a block of bars of many series at once
// (VEXA_UPDATE_MANY): what the forms for each vector unit share. See
// lockstep.cpp for what runs in lanes and what runs through the export.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ground/cpu.hpp"
#include "qor_aux.h"

namespace qor::vexa_lockstep {

// The six arrays of a series, in VEXA_UPDATE2's order.
inline constexpr std::size_t kArrays = 6;
enum ArrayIndex : std::size_t { kFilter, kMain, kWindow, kAvgRing, kRawRing, kPriceHist };

// Bars x series, bar-major: series i's bar b at [b * series + i]. ready may
// be null; arrays[kArrays * i + k] is series i's array k (null: never
// initialised).
struct Block {
    std::size_t series;
    std::size_t bars;
    const float* prices;
    const float* lengths;
    const float* phases;
    float* values;
    std::uint8_t* ready;
    Cell* const* arrays;
};

// Series [first, first + count) over bars [bar_first, bar_last), one series
// and one bar at a time through VEXA_UPDATE2.
void run_export(const Block& block, std::size_t first, std::size_t count, std::size_t bar_first,
                std::size_t bar_last) noexcept;

// The whole block with the form for `isa`, which must run here. Computes
// under the caller's floating-point environment (VEXA_UPDATE_MANY fixes it).
void run(VectorIsa isa, const Block& block) noexcept;

// The vector forms, each in a file of its own compiled for its unit.
void run_avx2(const Block& block) noexcept;
void run_avx512(const Block& block) noexcept;

}  // namespace qor::vexa_lockstep
