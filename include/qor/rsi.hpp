// C++ front for the smoothed relative strength index: one series that owns
// its zero-filled state array and calls the C exports.
//
//   qor::Rsi index;
//   for (float price : prices) use(index.update(price, 14.0f));
#pragma once

#include <array>
#include <span>
#include <stdexcept>

#include "qor/cells.hpp"
#include "qor/layout.hpp"
#include "qor/series_loop.hpp"
#include "qor_aux.h"

namespace qor {

// The state array of one series. Plain data: copying it forks the series.
struct RsiState {
    std::array<Cell, QOR_RSI_STATE_CELLS> cells{};  // sRsiState
};

// Checks a state that comes from outside (saved bytes, another program)
// before an export sees it: the marker, the period (0 before the first
// start call, else 5..32767) and the bar counter (0..period + 1). Throws
// std::invalid_argument naming the first cell out of range.
inline void check_state(const RsiState& state) {
    using namespace layout::rsi;
    const Cell* s = state.cells.data();
    const auto cell = [](int index, const char* name) {
        return front::NamedCell{"sRsiState", index, name};
    };
    front::check_marker(s, cell(lMarker, "lMarker"), kMarker, "the index");
    const std::int32_t period = front::checked_int_cell(s, cell(lPeriod, "lPeriod"),
                                                        {kSmallestPeriod, kLargestPeriod, true});
    // Before the first start call the counter is 0 too.
    front::checked_int_cell(s, cell(lBarCount, "lBarCount"), {0, period == 0 ? 0 : period + 1});
}

class Rsi {
  public:
    Rsi() noexcept { RSI_INIT2(state_.cells.data()); }

    // Resumes a series from a saved state; throws std::invalid_argument for
    // a state that check_state refuses.
    explicit Rsi(const RsiState& state) {
        check_state(state);
        state_ = state;
    }

    // Takes one bar; returns the export's value for it.
    float update(float price, float length) noexcept {
        return RSI_UPDATE2(price, length, state_.cells.data());
    }

    // The value this bar would give, leaving the series as it is.
    float peek(float price, float length) const noexcept {
        Rsi fork = *this;
        return fork.update(price, length);
    }

    // Whether the series gives computed values: false through the start and
    // warm-up calls, true from the first computed value on (the bar counter
    // then stands above the period).
    bool ready() const noexcept {
        const Cell* c = state_.cells.data();
        const std::int32_t period = front::int_cell(c, layout::rsi::lPeriod);
        return front::int_cell(c, layout::rsi::lBarCount) > period && period > 0;
    }

    const RsiState& state() const noexcept { return state_; }

  private:
    RsiState state_;
};

// Runs a whole series through a fresh index. With raw false, start and
// warm-up bars and skipped prices are NaN; with raw true, out holds exactly
// what the export returned.
inline void rsi_series(std::span<const float> prices, float length, std::span<float> out,
                       bool raw = false) {
    if (out.size() != prices.size()) {
        throw std::invalid_argument("rsi_series: output size differs from input size");
    }
    Rsi series;
    front::run_bars(series, prices, out, 0, prices.size(), raw, front::Constant{length});
}

}  // namespace qor
