// VEXA_UPDATE2 in steady state for three lengths, and its first computation
// with the replay of the stored prices.
#include <vector>

#include "bench.hpp"
#include "qor/vexa.hpp"
#include "series.hpp"

namespace qor::bench {
namespace {

constexpr float kPhase = 0.0f;

void BM_VEXA_UPDATE2(benchmark::State& state) {
    const auto length = static_cast<float>(state.range(0));
    const std::vector<float> prices = random_walk();
    Vexa average;
    for (float p : prices) benchmark::DoNotOptimize(average.update(p, length, kPhase));
    for (auto _ : state) {
        for (float p : prices) benchmark::DoNotOptimize(average.update(p, length, kPhase));
    }
    report_bars(state, static_cast<std::int64_t>(prices.size()));
}
BENCHMARK(BM_VEXA_UPDATE2)->ArgName("length")->Arg(3)->Arg(14)->Arg(100);

// Call 31 of a series whose first 30 prices vary: the band filter takes the
// 29 stored prices and the current one. Each iteration starts from a copy of
// the state after call 30 (about 3 KB, a small part of the cost).
void BM_VEXA_UPDATE2_first_computation(benchmark::State& state) {
    constexpr float kLength = 14.0f;
    const std::vector<float> prices = random_walk();
    Vexa warmed;
    for (int i = 0; i < 30; ++i)
        warmed.update(prices[static_cast<std::size_t>(i)], kLength, kPhase);
    for (auto _ : state) {
        Vexa average = warmed;  // a copy: no check of a state from outside
        benchmark::DoNotOptimize(average.update(prices[30], kLength, kPhase));
        benchmark::ClobberMemory();
    }
    report_bars(state, 1);
}
BENCHMARK(BM_VEXA_UPDATE2_first_computation);

}  // namespace
}  // namespace qor::bench
