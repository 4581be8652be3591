// Volatility band filter: its initialisation and its update (the update's
// steps are in band_filter_update.hpp, which the average inlines).
#include "vexa/band_filter.hpp"

#include "vexa/band_filter_update.hpp"

namespace qor {

using namespace band_filter_detail;

// The fronts check saved states against the bounds in qor/layout.hpp.
static_assert(kWindowSize == layout::filter::kWindowSize && kRawSize == layout::filter::kRawSize &&
              kSteadyCount == layout::filter::kSteadyCount &&
              kFirstFillHi == layout::filter::kFirstFillHi && kBandLo == layout::filter::kBandLo &&
              kBandHi == layout::filter::kBandHi);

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
    return update(sample, sState, aSortWin, aAvgRing, aRawRing);
}

}  // namespace qor
