// C++ front for the adaptive moving average: one series that owns its six
// zero-filled state arrays and calls the C exports.
//
//   qor::Vexa avg;
//   for (float price : prices) use(avg.update(price, 14.0f, 0.0f));
#pragma once

#include <array>
#include <cmath>
#include <span>
#include <stdexcept>

#include "qor/cells.hpp"
#include "qor/layout.hpp"
#include "qor/series_loop.hpp"
#include "qor_aux.h"

namespace qor {

// The six host arrays of one series. Plain data: copying it forks the
// series, and its bytes are a complete saved state.
struct VexaState {
    std::array<Cell, QOR_FILTER_STATE_CELLS> filter{};  // sState
    std::array<Cell, QOR_VEXA_STATE_CELLS> main{};      // sVexaState
    std::array<Cell, QOR_SORT_WINDOW_CELLS> sort_window{};
    std::array<Cell, QOR_AVG_RING_CELLS> avg_ring{};
    std::array<Cell, QOR_RAW_RING_CELLS> raw_ring{};
    std::array<Cell, QOR_PRICE_HIST_CELLS> price_hist{};
};

namespace front {

// The band filter's record: its counts and positions, and a filled region
// that the filter can have grown.
inline void check_filter_state(const Cell* s) {
    using namespace layout::filter;
    const auto cell = [](int index, const char* name) { return NamedCell{"sState", index, name}; };
    constexpr int kMiddle = kFirstFillHi + 1;
    const std::int32_t fill_hi =
        checked_int_cell(s, cell(lFillHi, "lFillHi"), {kFirstFillHi, kWindowSize});
    const std::int32_t fill_lo = checked_int_cell(s, cell(lFillLo, "lFillLo"), {1, kMiddle});
    checked_int_cell(s, cell(lBandHi, "lBandHi"), {kMiddle, kBandHi, true});
    checked_int_cell(s, cell(lBandLo, "lBandLo"), {kBandLo, kMiddle, true});
    checked_int_cell(s, cell(lAvgPos, "lAvgPos"), {0, kWindowSize});
    checked_int_cell(s, cell(lRawPos, "lRawPos"), {0, kRawSize});
    checked_int_cell(s, cell(lOutPos, "lOutPos"), {0, kWindowSize});
    checked_int_cell(s, cell(lInPos, "lInPos"), {0, kWindowSize + 1});
    checked_int_cell(s, cell(lStep, "lStep"), {0, 1});
    const std::int32_t count = checked_int_cell(s, cell(lCount, "lCount"), {0, kSteadyCount});

    // The region grows by one position per warm-up update from the empty
    // 64..63, first upward, then alternately downward and upward.
    const auto region = [&] {
        return "sState cells " + std::to_string(lFillHi) + " and " + std::to_string(lFillLo) +
               " (lFillHi " + std::to_string(fill_hi) + ", lFillLo " + std::to_string(fill_lo) +
               ")";
    };
    const std::int32_t sum = fill_hi + fill_lo;
    if (sum != 2 * kFirstFillHi + 1 && sum != 2 * kFirstFillHi + 2) {
        refuse_state(region() + " do not bound a region grown from the middle of the window");
    }
    // A full window with another warm-up update to come would grow past it.
    const std::int32_t filled = fill_hi - fill_lo + 1;
    if (filled > count) {
        refuse_state(region() + " hold " + std::to_string(filled) + " averages, more than the " +
                     std::to_string(count) + " updates of cell " + std::to_string(lCount) +
                     " (lCount)");
    }
}

}  // namespace front

// Checks a state that comes from outside (saved bytes, another program)
// before an export sees it: the marker, and every integer cell of the
// average and its band filter (counts, ring and window positions, the
// filled region) against the values the exports can leave there. Throws
// std::invalid_argument naming the first cell out of range. The exports
// read and write only inside the arrays of a state that passes, whatever
// its float cells hold.
inline void check_state(const VexaState& state) {
    using namespace layout::vexa;
    const Cell* v = state.main.data();
    const auto cell = [](int index, const char* name) {
        return front::NamedCell{"sVexaState", index, name};
    };
    front::check_marker(v, cell(lMarker, "lMarker"), kMarker, "the average");
    front::checked_int_cell(v, cell(lReplayDepth, "lReplayDepth"),
                            {kReplayDepth, kReplayDepth, true});
    front::checked_int_cell(v, cell(lLookbackLo, "lLookbackLo"), {1, kLargestLookback, true});
    front::checked_int_cell(v, cell(lLookbackHi, "lLookbackHi"), {1, kLargestLookback, true});
    front::checked_int_cell(v, cell(lBarsStored, "lBarsStored"), {0, kHistoryLength});
    front::checked_int_cell(v, cell(lSamplesSeen, "lSamplesSeen"), {0, kAdaptive});
    front::checked_int_cell(v, cell(lFirstPending, "lFirstPending"), {0, 1});
    front::check_filter_state(state.filter.data());
}

class Vexa {
  public:
    Vexa() noexcept {
        VEXA_INIT2(state_.filter.data(), state_.main.data(), state_.sort_window.data());
    }

    // Resumes a series from a saved state; throws std::invalid_argument for
    // a state that check_state refuses.
    explicit Vexa(const VexaState& state) {
        check_state(state);
        state_ = state;
    }

    // Takes one bar; returns the export's value for it.
    float update(float price, float length, float phase) noexcept {
        return VEXA_UPDATE2(price, length, phase, state_.filter.data(), state_.main.data(),
                            state_.sort_window.data(), state_.avg_ring.data(),
                            state_.raw_ring.data(), state_.price_hist.data());
    }

    // The value this bar would give, leaving the series as it is.
    float peek(float price, float length, float phase) const noexcept {
        Vexa fork = *this;
        return fork.update(price, length, phase);
    }

    // Whether updates now give a value of their own: the first 30 bars of a
    // series only fill its price history.
    bool ready() const noexcept {
        return front::int_cell(state_.main.data(), layout::vexa::lBarsStored) >
               layout::vexa::kWarmupCalls;
    }

    const VexaState& state() const noexcept { return state_; }

  private:
    VexaState state_;
};

// Runs a whole series through a fresh average. With raw false, bars that have
// no value of their own (warm-up, skipped prices) are NaN; with raw true, out
// holds exactly what the export returned.
inline void vexa_series(std::span<const float> prices, float length, float phase,
                        std::span<float> out, bool raw = false) {
    if (out.size() != prices.size()) {
        throw std::invalid_argument("vexa_series: output size differs from input size");
    }
    Vexa series;
    front::run_bars(series, prices, out, 0, prices.size(), raw, front::Constant{length},
                    front::Constant{phase});
}

}  // namespace qor
