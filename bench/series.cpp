/*
 * Builds repeatable price data and the volatility figures derived from it. random_walk is the
 * source; walks_bar_major interleaves one walk per series and may then blank some bars. Prices
 * passed through volatility, and its samples through ten_sample_averages, keep one output per
 * input.
 */
#include "series.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace qor::bench {

std::vector<float> random_walk(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> step(0.0, 0.5);
    std::vector<float> prices;
    prices.reserve(2 * n);
    double price = 100.0;
    for (std::size_t i = 0; i < n; ++i) {
        // Reflecting at zero keeps prices from going negative: 0.2 with a step of -0.5 becomes
        // 0.3.
        price = std::fabs(price + step(rng));
        prices.push_back(static_cast<float>(price));
    }
    prices.insert(prices.end(), prices.rbegin(), prices.rend());
    return prices;
}

std::vector<float> walks_bar_major(std::size_t series, std::size_t bars,
                                   std::uint64_t gap_percent) {
    std::vector<float> p(series * bars);
    for (std::size_t s = 0; s < series; ++s) {
        // The mirrored walk has twice this length, so it covers odd counts too: 5 bars ask for 3
        // prices and get 6.
        const std::vector<float> walk = random_walk(bars / 2 + 1, 500 + s);
        for (std::size_t b = 0; b < bars; ++b) p[b * series + s] = walk[b];
    }
    if (gap_percent == 0) return p;
    // The state must not be zero, or xorshift would yield only zeros.
    std::uint64_t x = 88172645463325252u;  // xorshift64
    for (float& v : p) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        if (x % 100 < gap_percent) v = std::numeric_limits<float>::quiet_NaN();
    }
    return p;
}

std::vector<float> volatility(const std::vector<float>& prices) {
    std::vector<float> samples;
    samples.reserve(prices.size());
    // Starting from the first price makes the first sample just 1e-10.
    float previous = prices.empty() ? 0.0f : prices.front();
    for (float price : prices) {
        samples.push_back(std::fabs(price - previous) + 1e-10f);
        previous = price;
    }
    return samples;
}

std::vector<float> ten_sample_averages(const std::vector<float>& samples) {
    constexpr std::size_t kTen = 10;
    std::vector<float> averages;
    averages.reserve(samples.size());
    double sum = 0.0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        sum += samples[i];
        // At i = 10 this drops sample 0, leaving samples 1 to 10.
        if (i >= kTen) sum -= samples[i - kTen];
        averages.push_back(static_cast<float>(sum / static_cast<double>(std::min(i + 1, kTen))));
    }
    return averages;
}

}  // namespace qor::bench
