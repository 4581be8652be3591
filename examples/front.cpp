// The C++ fronts: qor::Vexa and qor::Rsi own their state; a copy is an
// independent fork, peek() asks "what if" without moving the series, and
// the series functions run whole arrays.
//
//   build/examples/front
#include <cmath>
#include <cstdio>
#include <vector>

#include "qor/rsi.hpp"
#include "qor/vexa.hpp"

int main() {
    std::vector<float> prices;
    for (int i = 0; i < 200; ++i) {
        prices.push_back(static_cast<float>(100.0 + 5.0 * std::sin(i / 8.0) + 0.1 * i));
    }

    qor::Vexa average;
    qor::Rsi index;
    for (std::size_t i = 0; i < 150; ++i) {
        average.update(prices[i], 14.0f, 0.0f);
        index.update(prices[i], 14.0f);
    }

    // What would the next bar give at a price of 120? The series stays put.
    const float what_if = average.peek(120.0f, 14.0f, 0.0f);
    std::printf("peek at 120: %.4f\n", what_if);

    // A fork goes on alone: the original does not see its bars.
    qor::Vexa fork = average;
    fork.update(90.0f, 14.0f, 0.0f);

    // Saving a series is copying its state; resuming is constructing from it.
    const qor::VexaState saved = average.state();
    qor::Vexa resumed(saved);

    float last = 0.0f;
    for (std::size_t i = 150; i < prices.size(); ++i) {
        last = average.update(prices[i], 14.0f, 0.0f);
        resumed.update(prices[i], 14.0f, 0.0f);
        index.update(prices[i], 14.0f);
    }

    // The whole series at once gives the same values, bit for bit.
    std::vector<float> whole(prices.size());
    qor::vexa_series(prices, 14.0f, 0.0f, whole);
    const bool same =
        whole.back() == last && resumed.peek(1.0f, 14.0f, 0.0f) == average.peek(1.0f, 14.0f, 0.0f);
    std::vector<float> rsi(prices.size());
    qor::rsi_series(prices, 14.0f, rsi);

    std::printf("last average %.4f, index %.4f\n", last, rsi.back());
    std::printf("first bars of the series function: %s (no value of their own yet)\n",
                std::isnan(whole[0]) ? "NaN" : "a number");
    std::printf("resumed and whole-series runs match: %s\n", same ? "yes" : "no");
    return same ? 0 : 1;
}
