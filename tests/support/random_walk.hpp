// Seeded series for the tests: random walks and uniform values, drawn from
// the generator's raw output, which (unlike the standard distributions) is
// the same with every standard library, so a seed gives the same series
// everywhere.
//
//   std::vector<float> prices = qor::test::random_walk(7, 2000);
//   std::vector<float> lengths = qor::test::uniform_values(8, 2000, 0.0, 120.0);
//   std::vector<float> awkward = qor::test::odd_prices(9, 2000);
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

namespace qor::test {

// A uniform number in [0, 1).
inline double unit(std::mt19937& rng) { return rng() / 4294967296.0; }

// Width of bar i's step: stretches of 300 bars, calm, volatile, calm in turn,
// and the last 20 bars of every 500 flat (width 0).
inline std::function<double(std::size_t)> stretches(double calm, double volatile_width) {
    return [=](std::size_t i) {
        if (i % 500 >= 480) return 0.0;
        return (i / 300) % 3 == 1 ? volatile_width : calm;
    };
}

inline std::function<double(std::size_t)> constant_width(double width) {
    return [=](std::size_t) { return width; };
}

// How a walk takes a step: the next price from the last price plus the step.
using Rule = double (*)(double);
// |x| + 1: prices stay above 1, drifting upward.
inline double reflected_plus_one(double x) { return std::fabs(x) + 1.0; }
// x, but never below 1.
inline double floored_at_one(double x) { return x < 1.0 ? 1.0 : x; }
// x as it is.
inline double free_walk(double x) { return x; }

struct Walk {
    double start = 100.0;
    std::function<double(std::size_t)> width = stretches(0.4, 4.0);
    Rule rule = reflected_plus_one;
};

// n prices: bar i steps by width(i) x (u - 0.5) for a uniform u; a bar of
// width 0 repeats the last price and draws nothing.
inline std::vector<float> random_walk(std::uint32_t seed, std::size_t n, const Walk& walk = {}) {
    std::mt19937 rng(seed);
    std::vector<float> prices(n);
    double price = walk.start;
    for (std::size_t i = 0; i < n; ++i) {
        const double width = walk.width(i);
        if (width != 0.0) price = walk.rule(price + width * (unit(rng) - 0.5));
        prices[i] = static_cast<float>(price);
    }
    return prices;
}

// The default walk with prices a host may well send among it: not finite, at
// the float limits, tiny, negative, zero, rounded to a multiple of 8 (ties),
// and runs of one price.
inline std::vector<float> odd_prices(std::uint32_t seed, std::size_t n) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    constexpr float kMax = std::numeric_limits<float>::max();
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(),
                         kInf,
                         -kInf,
                         kMax,
                         -kMax,
                         1e38f,
                         -1e38f,
                         1e-30f,
                         -1e-30f,
                         0.0f,
                         -0.0f,
                         1e-45f,
                         -250.0f};
    std::vector<float> prices = random_walk(seed, n);
    std::mt19937 rng(seed + 1000);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t roll = rng() % 1000;
        if (roll < 30) {
            prices[i] = odd[rng() % std::size(odd)];
        } else if (roll < 40 && i > 0) {
            const std::size_t run = std::min<std::size_t>(rng() % 80, n - i);
            std::fill_n(prices.begin() + static_cast<std::ptrdiff_t>(i), run, prices[i - 1]);
            i += run;
        } else if (roll < 60) {
            prices[i] = std::round(prices[i] / 8.0f) * 8.0f;
        }
    }
    return prices;
}

// n values uniform in [lo, hi), as floats.
inline std::vector<float> uniform_values(std::uint32_t seed, std::size_t n, double lo, double hi) {
    std::mt19937 rng(seed);
    std::vector<float> v(n);
    for (float& x : v) x = static_cast<float>(lo + (hi - lo) * unit(rng));
    return v;
}

}  // namespace qor::test
