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

void window_searches(WindowStep* steps, int n) noexcept {
    for (int i = 0; i < n; ++i) {
        WindowStep& st = steps[i];
        st.out = outgoing_position(st.window, st.leaving);
        st.in = insertion_position(st.window, st.v);
    }
    for (int i = 0; i < n; ++i) {
        WindowStep& st = steps[i];
        const BandMove m{st.out, st.in, st.v};
        // Both read the window before it moves; the positions choose.
        const BandChange down = band_change_down(st.window, m);
        const BandChange up = band_change_up(st.window, m);
        const bool moves_down = m.o < m.p;
        st.added = select(moves_down, down.added, up.added);
        st.subtracted = select(moves_down, down.subtracted, up.subtracted);
    }
}

void move_windows(const WindowStep* steps, int n) noexcept {
    for (int i = 0; i < n; ++i) {
        const WindowStep& st = steps[i];
        if (st.out < st.in) {
            shift_down(st.window, st.out, st.in, st.v);
        } else {
            shift_up(st.window, st.out, st.in, st.v);
        }
    }
}

}  // namespace qor
