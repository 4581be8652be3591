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

namespace qor {
namespace {

using namespace filter_cells;

constexpr int kWindowSize = 127;   // window positions 1..127; also the length of aAvgRing
constexpr int kRawSize = 10;       // samples in the ten-sample average
constexpr int kSteadyCount = 128;  // lCount of every steady update
constexpr int kBandLo = 32;
constexpr int kBandHi = 96;
constexpr int kFirstFillHi = 63;
constexpr int kSearchStart = 64;  // root of the balanced search tree over 1..127

// Infinite sentinels keep every finite average inside them, so the filled
// region never mistakes a sentinel for data however large the prices are.
constexpr float kLowSentinel = -std::numeric_limits<float>::infinity();
constexpr float kHighSentinel = std::numeric_limits<float>::infinity();

// Ring positions count down and start again at the ring's length after 1.
std::int32_t next_ring_position(std::int32_t pos, std::int32_t length) {
    return pos > 1 ? pos - 1 : length;
}

// Position of a window value equal to `value`, by the outgoing search: the
// inner nodes of a balanced tree over 1..127 are compared, and the position
// reached by the last move is taken without a further comparison.
std::int32_t find_outgoing(const Cell* w, float value, Cell* s) {
    std::int32_t step = kSearchStart;
    std::int32_t pos = kSearchStart;
    while (step > 1) {
        const double at = load_at(w, pos);
        if (at < value) {
            step /= 2;
            pos += step;
        } else if (at > value) {
            step /= 2;
            pos -= step;
        } else {
            step = 1;
        }
    }
    store(s, lStep, step);
    return pos;
}

// Insertion position p with w[p - 1] <= v <= w[p], position 0 counting as
// below and position 128 as above every value. Positions 0 and 128 are
// never read: the comparisons run while the step is at least 2.
std::int32_t find_insertion(const Cell* w, double v, Cell* s) {
    std::int32_t step = kSearchStart;
    std::int32_t pos = kSearchStart;
    while (step > 1) {
        if (load_at(w, pos) < v) {
            step /= 2;
            pos += step;
        } else if (load_at(w, pos - 1) > v) {
            step /= 2;
            pos -= step;
        } else {
            step = 1;
        }
        if (pos == kWindowSize && v > load_at(w, kWindowSize)) {
            pos = kWindowSize + 1;
        }
    }
    store(s, lStep, step);
    return pos;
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

// Corrects the band sum for the value v entering at insertion position p and
// the value at o leaving, before the window moves: at most one addition,
// then at most one subtraction, each rounded when stored.
void correct_band_sum(Cell* s, const Cell* w, std::int32_t o, std::int32_t p, double v) {
    const std::int32_t lo = load(s, lBandLo);
    const std::int32_t hi = load(s, lBandHi);
    const auto add = [&](double x) { store(s, fBandSum, x + load(s, fBandSum)); };
    const auto subtract = [&](double x) { store(s, fBandSum, load(s, fBandSum) - x); };
    const auto in_band = [&](std::int32_t k) { return lo <= k && k <= hi; };

    if (o < p) {
        // o+1..p-1 move down by one and v lands at p-1.
        if (lo < p && p <= hi + 1) {
            add(v);
        } else if (p > hi + 1 && o <= hi) {
            add(load_at(w, hi + 1));
        }
        if (in_band(o)) {
            subtract(load_at(w, o));
        } else if (o < lo && lo < p) {
            subtract(load_at(w, lo));
        }
    } else if (o > p) {
        // p..o-1 move up by one and v lands at p.
        if (in_band(p)) {
            add(v);
        } else if (p < lo && lo <= o) {
            add(load_at(w, lo - 1));
        }
        if (in_band(o)) {
            subtract(load_at(w, o));
        } else if (p <= hi && hi < o) {
            subtract(load_at(w, hi));
        }
    } else {
        if (in_band(p)) {
            add(v);
        }
        if (in_band(o)) {
            subtract(load_at(w, o));
        }
    }
}

// Removes the value at o and inserts v at insertion position p, moving the
// values between by one. Values move as 32-bit patterns.
void move_window(Cell* w, std::int32_t o, std::int32_t p, double v) {
    if (o > p) {
        for (std::int32_t k = o - 1; k >= p; --k) {
            store_bits(w, k + 1, load_bits(w, k));
        }
        store_at(w, p, v);
    } else if (o < p) {
        for (std::int32_t k = o + 1; k <= p - 1; ++k) {
            store_bits(w, k - 1, load_bits(w, k));
        }
        store_at(w, p - 1, v);
    } else {
        store_at(w, p, v);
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
double take_sample(float sample, Cell* s, Cell* raw_ring, std::int32_t count) {
    const std::int32_t raw_pos = next_ring_position(load(s, lRawPos), kRawSize);
    store(s, lRawPos, raw_pos);
    store(s, fRawSum, (sample - load_at(raw_ring, raw_pos)) + load(s, fRawSum));
    store_at(raw_ring, raw_pos, sample);
    store(s, fNewAvg, load(s, fRawSum) / std::min(count, kRawSize));
    return load(s, fNewAvg);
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

    const double v = take_sample(sample, s, aRawRing, count);
    const bool steady = count == kSteadyCount;

    std::int32_t out;
    if (steady) {
        store(s, fOutAvg, load_at(aAvgRing, avg_pos));
        store_at(aAvgRing, avg_pos, v);
        out = find_outgoing(w, static_cast<float>(load(s, fOutAvg)), s);
    } else {
        store_at(aAvgRing, avg_pos, v);
        out = grow_filled_region(s);
    }
    store(s, lOutPos, out);

    const std::int32_t in = find_insertion(w, v, s);
    store(s, lInPos, in);

    if (steady) {
        correct_band_sum(s, w, out, in, v);
    }
    move_window(w, out, in, v);
    if (!steady) {
        resum_band(s, w);
    }

    const std::int32_t width = load(s, lBandHi) - load(s, lBandLo) + 1;
    return static_cast<float>(load(s, fBandSum) / width);
}

}  // namespace qor
