// C++ front for the adaptive moving average: one series that owns its six
// zero-filled state arrays and calls the C exports.
//
//   qor::Vexa avg;
//   for (float price : prices) use(avg.update(price, 14.0f, 0.0f));
#pragma once

#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <stdexcept>

#include "qor/cells.hpp"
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

class Vexa {
  public:
    Vexa() noexcept {
        VEXA_INIT2(state_.filter.data(), state_.main.data(), state_.sort_window.data());
    }

    // Resumes a series from a saved state.
    explicit Vexa(const VexaState& state) noexcept : state_(state) {}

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
        return front::int_cell(state_.main.data(), kBarsStoredCell) > kWarmupBars;
    }

    const VexaState& state() const noexcept { return state_; }

  private:
    static constexpr int kBarsStoredCell = 30;  // lBarsStored of sVexaState
    static constexpr int kWarmupBars = 30;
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
    for (std::size_t i = 0; i < prices.size(); ++i) {
        const float value = series.update(prices[i], length, phase);
        out[i] = front::shown_value(value, series.ready(), raw);
    }
}

}  // namespace qor
