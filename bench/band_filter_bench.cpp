// mFilt_update alone, in steady state, on the volatility of a random walk.
#include <vector>

#include "bench.hpp"
#include "series.hpp"
#include "vexa/band_filter.hpp"

namespace qor::bench {
namespace {

void BM_mFilt_update(benchmark::State& state) {
    const std::vector<float> samples = volatility(random_walk());
    BandFilter filter;
    for (float v : samples) benchmark::DoNotOptimize(filter.update(v));  // reach steady state
    for (auto _ : state) {
        for (float v : samples) benchmark::DoNotOptimize(filter.update(v));
    }
    report_bars(state, static_cast<std::int64_t>(samples.size()));
}
BENCHMARK(BM_mFilt_update);

}  // namespace
}  // namespace qor::bench
