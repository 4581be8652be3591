// The step-by-step reference forms of the band filter and the average
// (vexa/reference/), measured like the fast forms on the same series; the
// report gives each as a multiple of its fast form.
#include <vector>

#include "bench.hpp"
#include "qor/vexa.hpp"
#include "qor_aux.h"
#include "series.hpp"
#include "vexa/band_filter.hpp"
#include "vexa/reference/band_filter_reference.hpp"
#include "vexa/reference/vexa_reference.hpp"

namespace qor::bench {
namespace {

// A band filter that owns its arrays, run by the reference form.
using ReferenceFilter = FilterOf<reference::init_median, reference::mFilt_update>;

void BM_reference_mFilt_update(benchmark::State& state) {
    const std::vector<float> samples = volatility(random_walk());
    ReferenceFilter filter;
    for (float v : samples) benchmark::DoNotOptimize(filter.update(v));  // reach steady state
    for (auto _ : state) {
        for (float v : samples) benchmark::DoNotOptimize(filter.update(v));
    }
    report_bars(state, static_cast<std::int64_t>(samples.size()));
}
BENCHMARK(BM_reference_mFilt_update);

float reference_update(VexaState& s, float price, float length, float phase) {
    return reference::VEXA_UPDATE2(price, length, phase, s.filter.data(), s.main.data(),
                                   s.sort_window.data(), s.avg_ring.data(), s.raw_ring.data(),
                                   s.price_hist.data());
}

void BM_reference_VEXA_UPDATE2(benchmark::State& state) {
    const auto length = static_cast<float>(state.range(0));
    constexpr float kPhase = 0.0f;
    const std::vector<float> prices = random_walk();
    VexaState s;
    reference::VEXA_INIT2(s.filter.data(), s.main.data(), s.sort_window.data());
    for (float p : prices) benchmark::DoNotOptimize(reference_update(s, p, length, kPhase));
    for (auto _ : state) {
        for (float p : prices) benchmark::DoNotOptimize(reference_update(s, p, length, kPhase));
    }
    report_bars(state, static_cast<std::int64_t>(prices.size()));
}
BENCHMARK(BM_reference_VEXA_UPDATE2)->ArgName("length")->Arg(14);

}  // namespace
}  // namespace qor::bench
