// The band filter's update, inline (see band_filter.hpp for what it
// computes). Used by band_filter.cpp, which defines mFilt_update with it, and
// by the average, which inlines it.
//
// The window is kept sorted by one insertion and one removal per update, so
// an update costs two binary searches of six moves and one shift, whatever
// the data. In steady state the band sum is corrected for what enters and
// leaves the band rather than re-summed; it carries the rounding of every
// correction, and that rounding is part of the result.
//
// The same update written step by step, for reading and as the measure of
// this one, is vexa/reference/band_filter_reference.cpp;
// tests/vexa_reference_test.cpp holds the two to the same bits in every
// result and every cell.
//
// Include it only in sources built without the tree vectorizers (see
// vexa/CMakeLists.txt): the window's cells are 8 bytes apart and a vector
// load of several of them would read the host's halves.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

#include "ground/cell.hpp"
#include "ground/cell_move.hpp"
#include "vexa/band_filter.hpp"
#include "vexa/window_search.hpp"

namespace qor::band_filter_detail {

using namespace filter_cells;

using layout::filter::kBandHi;
using layout::filter::kBandLo;
using layout::filter::kFirstFillHi;
using layout::filter::kRawSize;      // samples in the ten-sample average
using layout::filter::kSteadyCount;  // lCount of every steady update
using layout::filter::kWindowSize;   // window positions 1..127; also the length of aAvgRing

// Infinite sentinels keep every finite average inside them, so the filled
// region never mistakes a sentinel for data however large the prices are.
inline constexpr float kLowSentinel = -std::numeric_limits<float>::infinity();
inline constexpr float kHighSentinel = std::numeric_limits<float>::infinity();

// Whether the positions and the count that an update reads are ones the
// filter can leave, so that it reads and writes only inside its arrays:
// lAvgPos 0..127, lRawPos 0..10, lCount 0..128, lFillHi 63..127 and lFillLo
// 1..64 (a growing region's next position then lies within 0..127). The
// band's ends and the searches' cells are written before they are read.
inline bool positions_in_range(const Cell* s) {
    return holds_within(s, lAvgPos, 0, kWindowSize) && holds_within(s, lRawPos, 0, kRawSize) &&
           holds_within(s, lCount, 0, kSteadyCount) &&
           holds_within(s, lFillHi, kFirstFillHi, kWindowSize) &&
           holds_within(s, lFillLo, 1, kFirstFillHi + 1);
}

// Ring positions count down and start again at the ring's length after 1.
inline std::int32_t next_ring_position(std::int32_t pos, std::int32_t length) {
    return pos > 1 ? pos - 1 : length;
}

// Grows the filled region by one position, first upward, then alternately
// downward and upward, and sets the band inside it. Returns the sentinel
// position that gives way to the new average.
inline std::int32_t grow_filled_region(Cell* s) {
    std::int32_t fill_hi = load(s, lFillHi);
    std::int32_t fill_lo = load(s, lFillLo);
    std::int32_t out;
    if (fill_hi + fill_lo <= kWindowSize) {
        out = ++fill_hi;
        store(s, lFillHi, fill_hi);
    } else {
        out = --fill_lo;
        store(s, lFillLo, fill_lo);
    }
    store(s, lBandHi, std::min(fill_hi, kBandHi));
    store(s, lBandLo, std::max(fill_lo, kBandLo));
    return out;
}

// a where c holds, else b, chosen by a mask rather than a branch.
inline float select(bool c, float a, float b) {
    const std::uint32_t mask = 0u - static_cast<std::uint32_t>(c);
    return std::bit_cast<float>((std::bit_cast<std::uint32_t>(a) & mask) |
                                (std::bit_cast<std::uint32_t>(b) & ~mask));
}

// What an update does to the band sum: at most one value enters the band
// and is added, then at most one leaves it and is subtracted, each step
// rounded to float. The cases are data-dependent and about even, so every
// candidate is read and the choice made by masks rather than branches.
//
// A step that does not happen adds -0.0 or subtracts +0.0 instead: x + -0.0
// and x - +0.0 are x, bit for bit, for every x (a +0.0 addend would turn a
// sum of -0.0 into +0.0), so both steps can always run.
struct BandChange {
    float added;       // the value entering, or -0.0
    float subtracted;  // the value leaving, or +0.0
};

inline constexpr float kNoAddition = -0.0f;
inline constexpr float kNoSubtraction = 0.0f;

inline float changed_band_sum(float sum, const BandChange& c) {
    const auto after_add = static_cast<float>(static_cast<double>(sum) + c.added);
    return static_cast<float>(static_cast<double>(after_add) - c.subtracted);
}

// A steady update's move, on the window as it stands before it moves: the
// value at o leaves and v enters at insertion position p. The band of a
// steady update is always kBandLo..kBandHi.
struct BandMove {
    std::int32_t o;
    std::int32_t p;
    float v;
};

// o < p: o+1..p-1 move down by one and v lands at p-1, so w[hi + 1] can
// slide into the band at its top and w[lo] out at its bottom.
[[gnu::always_inline]] inline BandChange band_change_down(const Cell* w, const BandMove& m) {
    const bool add_v = (kBandLo < m.p) & (m.p <= kBandHi + 1);
    const bool add_slid = (m.p > kBandHi + 1) & (m.o <= kBandHi);
    const bool sub_out = (kBandLo <= m.o) & (m.o <= kBandHi);
    const bool sub_slid = (m.o < kBandLo) & (kBandLo < m.p);
    return {select(add_v, m.v, select(add_slid, window_value(w, kBandHi + 1), kNoAddition)),
            select(sub_out, window_value(w, m.o),
                   select(sub_slid, window_value(w, kBandLo), kNoSubtraction))};
}

// o > p: p..o-1 move up by one and v lands at p, so w[lo - 1] can slide in
// at the bottom and w[hi] out at the top.
[[gnu::always_inline]] inline BandChange band_change_up(const Cell* w, const BandMove& m) {
    const bool add_v = (kBandLo <= m.p) & (m.p <= kBandHi);
    const bool add_slid = (m.p < kBandLo) & (kBandLo <= m.o);
    const bool sub_out = (kBandLo <= m.o) & (m.o <= kBandHi);
    const bool sub_slid = (m.p <= kBandHi) & (kBandHi < m.o);
    return {select(add_v, m.v, select(add_slid, window_value(w, kBandLo - 1), kNoAddition)),
            select(sub_out, window_value(w, m.o),
                   select(sub_slid, window_value(w, kBandHi), kNoSubtraction))};
}

// The band mean: the band sum over the number of positions in the band.
inline float band_mean(float band_sum, std::int32_t lo, std::int32_t hi) {
    return static_cast<float>(static_cast<double>(band_sum) / (hi - lo + 1));
}

// Removes the value at o and inserts v at insertion position p, for o < p:
// o+1..p-1 move down by one and v lands at p-1.
inline void shift_down(Cell* w, std::int32_t o, std::int32_t p, float v) {
    move_bits(w, o, o + 1, p - 1 - o);
    store_bits(w, p - 1, std::bit_cast<std::uint32_t>(v));
}

// The same for o >= p: p..o-1 move up by one and v lands at p (with o == p,
// v replaces the value at o).
inline void shift_up(Cell* w, std::int32_t o, std::int32_t p, float v) {
    move_bits(w, p + 1, p, o - p);
    store_bits(w, p, std::bit_cast<std::uint32_t>(v));
}

// o < p: the band sum corrected, then the shift down. Returns the new band
// sum.
[[gnu::always_inline]] inline float move_down(Cell* s, Cell* w, const BandMove& m, float sum) {
    const float band_sum = changed_band_sum(sum, band_change_down(w, m));
    store(s, fBandSum, band_sum);
    shift_down(w, m.o, m.p, m.v);
    return band_sum;
}

// o >= p: the band sum corrected, then the shift up; with o == p the
// corrections are those of v replacing w[o]. Returns the new band sum.
[[gnu::always_inline]] inline float move_up(Cell* s, Cell* w, const BandMove& m, float sum) {
    const float band_sum = changed_band_sum(sum, band_change_up(w, m));
    store(s, fBandSum, band_sum);
    shift_up(w, m.o, m.p, m.v);
    return band_sum;
}

// The move as the positions alone decide it.
[[gnu::noinline]] inline float move_by_positions(Cell* s, Cell* w, const BandMove& m, float sum) {
    return m.o < m.p ? move_down(s, w, m, sum) : move_up(s, w, m, sum);
}

// A steady update of the window: the band sum corrected for the value at o
// leaving and v entering at p, then the move; the band's values are read
// before the window moves. Returns the band mean.
//
// The direction of the move is as good as random, so its branch is often
// mispredicted, and the later it is decided the more work is thrown away.
// It is decided here by the leaving and entering values, which are known
// before either search has run: a leaving value below v lies below v's
// insertion position, one above v at or above it. The positions confirm the
// direction in a branch that is all but always taken; equal or unordered
// values, and a window that does not hold the leaving value, take the
// positions alone (kept out of line, so that the compiler cannot fold the
// early branch into the late one).
inline float steady_move(Cell* s, Cell* w, float leaving, std::int32_t o, std::int32_t p, float v) {
    const BandMove m{o, p, v};
    const float sum = static_cast<float>(load(s, fBandSum));
    float band_sum;
    if (leaving < v) {
        band_sum = o < p ? move_down(s, w, m, sum) : move_by_positions(s, w, m, sum);
    } else if (leaving > v) {
        band_sum = o >= p ? move_up(s, w, m, sum) : move_by_positions(s, w, m, sum);
    } else {
        band_sum = move_by_positions(s, w, m, sum);
    }
    return band_mean(band_sum, kBandLo, kBandHi);
}

// Re-sums the band in ascending position order, rounding at each step.
inline void resum_band(Cell* s, const Cell* w) {
    store(s, fBandSum, 0.0);
    const std::int32_t hi = load(s, lBandHi);
    for (std::int32_t k = load(s, lBandLo); k <= hi; ++k) {
        store(s, fBandSum, load_at(w, k) + load(s, fBandSum));
    }
}

// Takes the sample into the ten-sample sum and returns the average.
inline float take_sample(float sample, Cell* s, Cell* raw_ring, std::int32_t count) {
    const std::int32_t raw_pos = next_ring_position(load(s, lRawPos), kRawSize);
    store(s, lRawPos, raw_pos);
    const double raw_sum =
        static_cast<float>((sample - load_at(raw_ring, raw_pos)) + load(s, fRawSum));
    store(s, fRawSum, raw_sum);
    store_at(raw_ring, raw_pos, sample);
    const auto avg = static_cast<float>(raw_sum / std::min(count, kRawSize));
    store(s, fNewAvg, avg);
    return avg;
}

// mFilt_update's body, for the average to inline: it runs once per bar on
// the average's chain of dependent steps, and a call would make the average
// save every value it holds in a register around it.
[[gnu::always_inline]] inline float update(float sample, Cell* sState, Cell* aSortWin,
                                           Cell* aAvgRing, Cell* aRawRing) {
    Cell* s = sState;
    Cell* w = aSortWin;

    const std::int32_t avg_pos = next_ring_position(load(s, lAvgPos), kWindowSize);
    store(s, lAvgPos, avg_pos);
    const std::int32_t count = std::min(load(s, lCount) + 1, kSteadyCount);
    store(s, lCount, count);

    const float v = take_sample(sample, s, aRawRing, count);
    // Both searches end with a step of 1.
    store(s, lStep, 1);

    if (count == kSteadyCount) {
        const auto leaving = static_cast<float>(load_at(aAvgRing, avg_pos));
        store(s, fOutAvg, leaving);
        store_at(aAvgRing, avg_pos, v);
        // The searches and the band sum all read the window before it moves.
        const std::int32_t out = outgoing_position(w, leaving);
        const std::int32_t in = insertion_position(w, v);
        store(s, lOutPos, out);
        store(s, lInPos, in);
        return steady_move(s, w, leaving, out, in, v);
    }

    store_at(aAvgRing, avg_pos, v);
    const std::int32_t out = grow_filled_region(s);
    const std::int32_t in = insertion_position(w, v);
    store(s, lOutPos, out);
    store(s, lInPos, in);
    if (out < in) {
        shift_down(w, out, in, v);
    } else {
        shift_up(w, out, in, v);
    }
    resum_band(s, w);
    return band_mean(static_cast<float>(load(s, fBandSum)), load(s, lBandLo), load(s, lBandHi));
}

}  // namespace qor::band_filter_detail
