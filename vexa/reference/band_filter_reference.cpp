// Volatility band filter, step by step (see band_filter_reference.hpp).
//
// An update forms the average of the last ten samples, sorts it into a
// window of the last 127 averages and returns the mean of the window's
// positions 32..96 (during the warm-up, of the filled part within them).
// Every value is rounded to float where it is stored in its cell, and later
// steps read the stored value; arithmetic between stores runs in double.
// Positions and steps are whole numbers, so a search keeps them in local
// variables and stores them when it ends.
//
// As in the shipped filter, the sentinels outside the filled region are
// -infinity and +infinity rather than -999999 and 999999, so that every
// finite average sorts inside them however large it is. A sample that is not
// a number needs no case of its own: every comparison with it fails.
#include "vexa/reference/band_filter_reference.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "ground/cell.hpp"
#include "vexa/band_filter.hpp"

namespace qor::reference {
namespace {

using namespace filter_cells;

constexpr float kLowSentinel = -std::numeric_limits<float>::infinity();
constexpr float kHighSentinel = std::numeric_limits<float>::infinity();
using layout::filter::kBandHi;
using layout::filter::kBandLo;
using layout::filter::kFirstFillHi;
using layout::filter::kRawSize;  // samples in the ten-sample average
using layout::filter::kSteadyCount;
using layout::filter::kWindowSize;  // positions 1..127; also the ring of averages
// The binary searches start halfway through the window: this form spells the
// step out, and the window's size is what makes it right.
constexpr std::int32_t kFirstStep = 64;  // also the first position of both searches
static_assert(kFirstStep == (kWindowSize + 1) / 2);

// Window position k.
double w(const Cell* win, std::int32_t k) { return load_at(win, k); }

// Ring positions count down and start again at the ring's length after 1.
std::int32_t next_ring_position(std::int32_t pos, std::int32_t length) {
    return pos > 1 ? pos - 1 : length;
}

// Warm-up: the filled region grows by one position, first upward, then
// alternately downward and upward; lOutPos is the sentinel that gives way.
void grow_filled_region(Cell* s) {
    if (load(s, lFillHi) + load(s, lFillLo) <= kWindowSize) {
        store(s, lFillHi, load(s, lFillHi) + 1);
        store(s, lOutPos, load(s, lFillHi));
    } else {
        store(s, lFillLo, load(s, lFillLo) - 1);
        store(s, lOutPos, load(s, lFillLo));
    }
    store(s, lBandHi, std::min(load(s, lFillHi), kBandHi));
    store(s, lBandLo, std::max(load(s, lFillLo), kBandLo));
}

// Steady updates: fBandSum corrected, before the window changes, for what
// enters the band (at most one addition) and then what leaves it (at most
// one subtraction), each rounded when stored. o is lOutPos, p is lInPos.
void correct_band_sum(Cell* s, const Cell* win) {
    const std::int32_t o = load(s, lOutPos);
    const std::int32_t p = load(s, lInPos);
    const std::int32_t lo = load(s, lBandLo);
    const std::int32_t hi = load(s, lBandHi);
    const double v = load(s, fNewAvg);
    const auto add = [&](double x) { store(s, fBandSum, x + load(s, fBandSum)); };
    const auto subtract = [&](double x) { store(s, fBandSum, load(s, fBandSum) - x); };
    const auto in_band = [&](std::int32_t k) { return lo <= k && k <= hi; };
    if (o < p) {  // o+1..p-1 move down, v lands at p-1
        if (lo < p && p <= hi + 1) {
            add(v);
        } else if (p > hi + 1 && o <= hi) {
            add(w(win, hi + 1));
        }
        if (in_band(o)) {
            subtract(w(win, o));
        } else if (o < lo && lo < p) {
            subtract(w(win, lo));
        }
    } else if (o > p) {  // p..o-1 move up, v lands at p
        if (in_band(p)) {
            add(v);
        } else if (p < lo && lo <= o) {
            add(w(win, lo - 1));
        }
        if (in_band(o)) {
            subtract(w(win, o));
        } else if (p <= hi && hi < o) {
            subtract(w(win, hi));
        }
    } else {
        if (in_band(p)) add(v);
        if (in_band(o)) subtract(w(win, o));
    }
}

// The value at lOutPos leaves the window and fNewAvg enters at lInPos.
// Values move as 32-bit patterns.
void change_window(const Cell* s, Cell* win) {
    const std::int32_t o = load(s, lOutPos);
    const std::int32_t p = load(s, lInPos);
    const double v = load(s, fNewAvg);
    if (o > p) {
        for (std::int32_t k = o - 1; k >= p; --k) store_bits(win, k + 1, load_bits(win, k));
        store_at(win, p, v);
    } else if (o < p) {
        for (std::int32_t k = o + 1; k <= p - 1; ++k) store_bits(win, k - 1, load_bits(win, k));
        store_at(win, p - 1, v);
    } else {
        store_at(win, p, v);
    }
}

// Warm-up updates: the band re-summed in ascending order, rounded at each step.
void resum_band(Cell* s, const Cell* win) {
    store(s, fBandSum, 0.0);
    for (std::int32_t k = load(s, lBandLo); k <= load(s, lBandHi); ++k) {
        store(s, fBandSum, w(win, k) + load(s, fBandSum));
    }
}

}  // namespace

// 63 low sentinels below an empty filled region, 64 high sentinels above it.
init_median::init_median(Cell* sState, Cell* aSortWin) {
    store(sState, lFillHi, kFirstFillHi);
    store(sState, lFillLo, kFirstFillHi + 1);
    for (std::int32_t k = 1; k <= load(sState, lFillHi); ++k) store_at(aSortWin, k, kLowSentinel);
    for (std::int32_t k = load(sState, lFillLo); k <= kWindowSize; ++k) {
        store_at(aSortWin, k, kHighSentinel);
    }
}

// Up while the value compared is below fOutAvg, down while above, and stop
// on an equal one (or one that does not compare). The position reached by
// the last move is taken without a further comparison.
void search_outgoing(Cell* sState, const Cell* aSortWin) {
    const double value = load(sState, fOutAvg);
    std::int32_t step = kFirstStep;
    std::int32_t pos = kFirstStep;
    while (step > 1) {
        if (w(aSortWin, pos) < value) {
            step /= 2;
            pos += step;
        } else if (w(aSortWin, pos) > value) {
            step /= 2;
            pos -= step;
        } else {
            step = 1;
        }
    }
    store(sState, lStep, step);
    store(sState, lOutPos, pos);
}

// Ends with w[lInPos - 1] <= fNewAvg <= w[lInPos], position 0 counting as
// below and 128 as above every value; only positions 1..127 are read.
void search_insertion(Cell* sState, const Cell* aSortWin) {
    const double v = load(sState, fNewAvg);
    std::int32_t step = kFirstStep;
    std::int32_t pos = kFirstStep;
    while (step > 1) {
        if (w(aSortWin, pos) < v) {
            step /= 2;
            pos += step;
        } else if (w(aSortWin, pos - 1) > v) {
            step /= 2;
            pos -= step;
        } else {
            step = 1;
        }
        if (pos == kWindowSize && v > w(aSortWin, kWindowSize)) pos = kWindowSize + 1;
    }
    store(sState, lStep, step);
    store(sState, lInPos, pos);
}

float mFilt_update(float sample, Cell* sState, Cell* aSortWin, Cell* aAvgRing, Cell* aRawRing) {
    Cell* s = sState;
    // Ring positions and count.
    store(s, lAvgPos, next_ring_position(load(s, lAvgPos), kWindowSize));
    store(s, lRawPos, next_ring_position(load(s, lRawPos), kRawSize));
    if (load(s, lCount) < kSteadyCount) store(s, lCount, load(s, lCount) + 1);

    // The ten-sample sum, corrected for the sample that leaves, and the average.
    store(s, fRawSum, (sample - load_at(aRawRing, load(s, lRawPos))) + load(s, fRawSum));
    store_at(aRawRing, load(s, lRawPos), sample);
    store(s, fNewAvg, load(s, fRawSum) / std::min(load(s, lCount), kRawSize));

    // Which value leaves the window: the average of 127 updates earlier, or
    // during the warm-up the sentinel at the edge of the filled region.
    const bool steady = load(s, lCount) == kSteadyCount;
    if (steady) {
        store(s, fOutAvg, load_at(aAvgRing, load(s, lAvgPos)));
        store_at(aAvgRing, load(s, lAvgPos), load(s, fNewAvg));
        search_outgoing(s, aSortWin);
    } else {
        store_at(aAvgRing, load(s, lAvgPos), load(s, fNewAvg));
        grow_filled_region(s);
    }

    // Where the new average enters, on the window as it stands; then the
    // band sum (corrected, or re-summed during the warm-up) and the result.
    search_insertion(s, aSortWin);
    if (steady) correct_band_sum(s, aSortWin);
    change_window(s, aSortWin);
    if (!steady) resum_band(s, aSortWin);
    return static_cast<float>(load(s, fBandSum) / (load(s, lBandHi) - load(s, lBandLo) + 1));
}

}  // namespace qor::reference
