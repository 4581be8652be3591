// The average over 240 series x 10,000 bars on one core: each series alone
// through VEXA_UPDATE2, against VEXA_UPDATE_MANY's forms (the scalar form,
// AVX2, AVX-512, where this processor has them), on random walks and on
// walks with 17 % of their bars missing (NaN), length 14, phase 0. Blocks of 256 bars, as the many-series functions pass them.
// Compare the ns_per_bar (a series-bar) of rows of one run.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "bench.hpp"
#include "ground/cpu.hpp"
#include "qor/many.hpp"
#include "qor/vexa.hpp"
#include "series.hpp"
#include "vexa/lockstep.hpp"

namespace qor::bench {
namespace {

constexpr std::size_t kSeries = 240;
constexpr std::size_t kBars = 10'000;
constexpr std::size_t kBlockBars = 256;
constexpr float kLength = 14.0f;
constexpr float kPhase = 0.0f;
constexpr std::uint64_t kGapPercent = 17;

std::vector<float> prices(bool gaps) {
    return walks_bar_major(kSeries, kBars, gaps ? kGapPercent : 0);
}

// Each series alone, bar by bar through the export, from a fresh state; the
// series laid out one after another beforehand, so that the row measures
// the export alone.
void BM_vexa_each_series_alone(benchmark::State& state) {
    const std::vector<float> p = prices(state.range(0) != 0);
    std::vector<float> columns(p.size());
    for (std::size_t s = 0; s < kSeries; ++s) {
        for (std::size_t b = 0; b < kBars; ++b) columns[s * kBars + b] = p[b * kSeries + s];
    }
    for (auto _ : state) {
        for (std::size_t s = 0; s < kSeries; ++s) {
            Vexa average;
            for (std::size_t b = 0; b < kBars; ++b) {
                benchmark::DoNotOptimize(average.update(columns[s * kBars + b], kLength, kPhase));
            }
        }
    }
    report_bars(state, static_cast<std::int64_t>(kSeries * kBars));
}
BENCHMARK(BM_vexa_each_series_alone)->ArgName("gaps")->Arg(0)->Arg(1);

void BM_vexa_lockstep(benchmark::State& state) {
    const auto isa = static_cast<VectorIsa>(state.range(0));
    if (!unit_runs_here(state, isa)) return;
    const std::vector<float> p = prices(state.range(1) != 0);
    const std::vector<float> lengths(kSeries * kBlockBars, kLength);
    const std::vector<float> phases(kSeries * kBlockBars, kPhase);
    std::vector<float> values(p.size());
    std::vector<std::uint8_t> ready(p.size());
    std::vector<VexaState> states(kSeries);
    std::vector<Cell*> arrays;
    for (VexaState& s : states) {
        for (Cell* a : {s.filter.data(), s.main.data(), s.sort_window.data(), s.avg_ring.data(),
                        s.raw_ring.data(), s.price_hist.data()}) {
            arrays.push_back(a);
        }
    }
    for (auto _ : state) {
        for (VexaState& s : states) s = Vexa().state();
        for (std::size_t b = 0; b < kBars; b += kBlockBars) {
            const std::size_t at = b * kSeries;
            vexa_lockstep::run(isa, {kSeries, std::min(kBlockBars, kBars - b), p.data() + at,
                                     lengths.data(), phases.data(), values.data() + at,
                                     ready.data() + at, arrays.data()});
        }
        benchmark::ClobberMemory();
    }
    state.SetLabel(vector_isa_name(isa));
    report_bars(state, static_cast<std::int64_t>(kSeries * kBars));
}
BENCHMARK(BM_vexa_lockstep)->ArgNames({"isa", "gaps"})->ArgsProduct({kUnitArgs, {0, 1}});

// The same block through qor::vexa_columns on one thread, as Python's
// qor.vexa runs it.
void BM_vexa_columns_one_thread(benchmark::State& state) {
    const std::vector<float> p = prices(state.range(0) != 0);
    std::vector<float> out(p.size());
    run_on_unit_here(state, static_cast<std::int64_t>(kSeries * kBars), [&] {
        vexa_columns(row_major(p.data(), kBars, kSeries), kLength, kPhase,
                     row_major(out.data(), kBars, kSeries), {.threads = 1});
    });
}
BENCHMARK(BM_vexa_columns_one_thread)->ArgName("gaps")->Arg(0)->Arg(1);

}  // namespace
}  // namespace qor::bench
