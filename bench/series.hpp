// Seeded input series for the benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qor::bench {

// Bars in one pass over a series: long enough for every indicator to reach
// its steady state many times over.
inline constexpr std::size_t kSeriesBars = 1 << 16;

// A seeded Gaussian random walk of n prices around 100, followed by the same
// walk backwards, so a benchmark that cycles through it never sees a jump.
std::vector<float> random_walk(std::size_t n = kSeriesBars, std::uint64_t seed = 20240611);

// `series` walks side by side, bar-major (bar b of series s at
// b * series + s), series s a random_walk of seed 500 + s; with
// gap_percent above 0, a seeded gap_percent % of all bars are NaN (missing).
std::vector<float> walks_bar_major(std::size_t series, std::size_t bars,
                                   std::uint64_t gap_percent = 0);

// The volatility samples that the adaptive average would feed its band
// filter: the absolute price change plus 1e-10.
std::vector<float> volatility(const std::vector<float>& prices);

// Ten-sample moving averages of the samples, as the band filter forms them.
std::vector<float> ten_sample_averages(const std::vector<float>& samples);

}  // namespace qor::bench
