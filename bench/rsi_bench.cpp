// RSI_UPDATE2 in steady state for three lengths.
#include <vector>

#include "bench.hpp"
#include "qor/rsi.hpp"
#include "series.hpp"

namespace qor::bench {
namespace {

void BM_RSI_UPDATE2(benchmark::State& state) {
    const auto length = static_cast<float>(state.range(0));
    const std::vector<float> prices = random_walk();
    Rsi index;
    // One untimed pass, so that timing starts from a state already fed the whole series.
    for (float p : prices) benchmark::DoNotOptimize(index.update(p, length));
    for (auto _ : state) {
        // The state is not reset between passes: each goes on from the last, with one jump from
        // the final price back to the first.
        for (float p : prices) benchmark::DoNotOptimize(index.update(p, length));
    }
    report_bars(state, static_cast<std::int64_t>(prices.size()));
}
BENCHMARK(BM_RSI_UPDATE2)->ArgName("length")->Arg(5)->Arg(14)->Arg(200);

}  // namespace
}  // namespace qor::bench
