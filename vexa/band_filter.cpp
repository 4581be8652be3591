// Volatility band filter (see band_filter.hpp for what it computes).
//
// The window is kept sorted by one insertion and one removal per update, so
// an update costs two binary searches of six moves and one shift, whatever
// the data. In steady state the band sum is corrected for what enters and
// leaves the band rather than re-summed; it carries the rounding of every
// correction, and that rounding is part of the result.
#include "vexa/band_filter.hpp"

#include <algorithm>
#include <limits>

#include "vexa/window_search.hpp"

namespace qor {
namespace {

using namespace filter_cells;

constexpr int kWindowSize = 127;   // window positions 1..127; also the length of aAvgRing
constexpr int kRawSize = 10;       // samples in the ten-sample average
constexpr int kSteadyCount = 128;  // lCount of every steady update
constexpr int kBandLo = 32;
constexpr int kBandHi = 96;
constexpr int kFirstFillHi = 63;

// Infinite sentinels keep every finite average inside them, so the filled
// region never mistakes a sentinel for data however large the prices are.
constexpr float kLowSentinel = -std::numeric_limits<float>::infinity();
constexpr float kHighSentinel = std::numeric_limits<float>::infinity();

// Ring positions count down and start again at the ring's length after 1.
std::int32_t next_ring_position(std::int32_t pos, std::int32_t length) {
    return pos > 1 ? pos - 1 : length;
}

// Grows the filled region by one position, first upward, then alternately
// downward and upward, and sets the band inside it. Returns the sentinel
// position that gives way to the new average.
std::int32_t grow_filled_region(Cell* s) {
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

// A window position for a value read ahead of the test that decides whether
// it is used: kept inside 1..127 so that no read leaves the window; wherever
// the value is used, the position is inside already.
std::int32_t read_ahead_position(std::int32_t k) { return std::clamp(k, 1, kWindowSize); }

// a where c holds, else b, chosen by a mask rather than a branch.
float select(bool c, float a, float b) {
    const std::uint32_t mask = 0u - static_cast<std::uint32_t>(c);
    return std::bit_cast<float>((std::bit_cast<std::uint32_t>(a) & mask) |
                                (std::bit_cast<std::uint32_t>(b) & ~mask));
}

// The band sum corrected for the value v entering at insertion position p
// and the value at o leaving, read before the window moves: at most one
// addition, then at most one subtraction, each rounded to float. The cases
// are data-dependent and about even, so every candidate is read and the
// choice made by masks rather than branches.
float corrected_band_sum(const Cell* s, const Cell* w, std::int32_t o, std::int32_t p, float v) {
    const std::int32_t lo = load(s, lBandLo);
    const std::int32_t hi = load(s, lBandHi);
    const float sum = static_cast<float>(load(s, fBandSum));
    const bool o_in_band = (lo <= o) & (o <= hi);
    const bool p_in_band = (lo <= p) & (p <= hi);

    // o < p: o+1..p-1 move down by one and v lands at p-1, so w[hi + 1] can
    // slide into the band at its top and w[lo] out at its bottom. o > p:
    // p..o-1 move up by one and v lands at p, so w[lo - 1] can slide in at
    // the bottom and w[hi] out at the top.
    const bool down = o < p;
    const bool up = o > p;
    const bool add_v = (down & (lo < p) & (p <= hi + 1)) | ((!down) & p_in_band);
    const bool add_slid =
        (!add_v) & ((down & (p > hi + 1) & (o <= hi)) | (up & (p < lo) & (lo <= o)));
    const bool sub_out = o_in_band;
    const bool sub_slid = (!sub_out) & ((down & (o < lo) & (lo < p)) | (up & (p <= hi) & (hi < o)));

    const float slid_in = window_value(w, read_ahead_position(down ? hi + 1 : lo - 1));
    const float slid_out = window_value(w, read_ahead_position(down ? lo : hi));
    const float leaving = window_value(w, read_ahead_position(o));

    const float added = select(add_v, v, slid_in);
    const float after_add =
        select(add_v | add_slid, static_cast<float>(static_cast<double>(added) + sum), sum);
    const float subtracted = select(sub_out, leaving, slid_out);
    return select(sub_out | sub_slid,
                  static_cast<float>(static_cast<double>(after_add) - subtracted), after_add);
}

// Removes the value at o and inserts v at insertion position p, moving the
// values between by one, as 32-bit patterns. Cells are 8 bytes apart and
// only their first 4 bytes are ours, so the move is one copy per cell.
void move_window(Cell* w, std::int32_t o, std::int32_t p, float v) {
    if (o > p) {
        for (std::int32_t k = o - 1; k >= p; --k) store_bits(w, k + 1, load_bits(w, k));
        store_bits(w, p, std::bit_cast<std::uint32_t>(v));
    } else {
        for (std::int32_t k = o + 1; k <= p - 1; ++k) store_bits(w, k - 1, load_bits(w, k));
        store_bits(w, o < p ? p - 1 : p, std::bit_cast<std::uint32_t>(v));
    }
}

// Re-sums the band in ascending position order, rounding at each step.
void resum_band(Cell* s, const Cell* w) {
    store(s, fBandSum, 0.0);
    const std::int32_t hi = load(s, lBandHi);
    for (std::int32_t k = load(s, lBandLo); k <= hi; ++k) {
        store(s, fBandSum, load_at(w, k) + load(s, fBandSum));
    }
}

// Takes the sample into the ten-sample sum and returns the average.
float take_sample(float sample, Cell* s, Cell* raw_ring, std::int32_t count) {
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

}  // namespace

init_median::init_median(Cell* sState, Cell* aSortWin) {
    store(sState, lFillHi, kFirstFillHi);
    store(sState, lFillLo, kFirstFillHi + 1);
    for (int k = 1; k <= kFirstFillHi; ++k) {
        store_at(aSortWin, k, kLowSentinel);
    }
    for (int k = kFirstFillHi + 1; k <= kWindowSize; ++k) {
        store_at(aSortWin, k, kHighSentinel);
    }
}

float mFilt_update(float sample, Cell* sState, Cell* aSortWin, Cell* aAvgRing, Cell* aRawRing) {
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
        const float band_sum = corrected_band_sum(s, w, out, in, v);
        store(s, fBandSum, band_sum);
        move_window(w, out, in, v);
    } else {
        store_at(aAvgRing, avg_pos, v);
        const std::int32_t out = grow_filled_region(s);
        const std::int32_t in = insertion_position(w, v);
        store(s, lOutPos, out);
        store(s, lInPos, in);
        move_window(w, out, in, v);
        resum_band(s, w);
    }

    const std::int32_t width = load(s, lBandHi) - load(s, lBandLo) + 1;
    return static_cast<float>(load(s, fBandSum) / width);
}

}  // namespace qor
