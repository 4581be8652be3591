// The index over 240 series x 10,000 bars on one core: each series alone
// through RSI_UPDATE2, against RSI_UPDATE_MANY's lockstep forms (the scalar
// form, AVX2, AVX-512, where this processor has them), on random walks and
// on walks with 17 % of their bars missing (NaN). Blocks of 256 bars, as the
// many-series functions pass them. Compare the ns_per_bar (a series-bar) of
// rows of one run.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "bench.hpp"
#include "ground/cpu.hpp"
#include "qor/many.hpp"
#include "qor/rsi.hpp"
#include "rsi/lockstep.hpp"
#include "series.hpp"

namespace qor::bench {
namespace {

constexpr std::size_t kSeries = 240;
constexpr std::size_t kBars = 10'000;
constexpr std::size_t kBlockBars = 256;
constexpr float kLength = 14.0f;
constexpr std::uint64_t kGapPercent = 17;

std::vector<float> prices(bool gaps) {
    return walks_bar_major(kSeries, kBars, gaps ? kGapPercent : 0);
}

// Each series alone, bar by bar through the export, from a fresh state.
void BM_rsi_each_series_alone(benchmark::State& state) {
    const std::vector<float> p = prices(state.range(0) != 0);
    std::vector<float> column(kBars);
    for (auto _ : state) {
        for (std::size_t s = 0; s < kSeries; ++s) {
            for (std::size_t b = 0; b < kBars; ++b) column[b] = p[b * kSeries + s];
            Rsi index;
            for (float v : column) benchmark::DoNotOptimize(index.update(v, kLength));
        }
    }
    report_bars(state, static_cast<std::int64_t>(kSeries * kBars));
}
BENCHMARK(BM_rsi_each_series_alone)->ArgName("gaps")->Arg(0)->Arg(1);

void BM_rsi_lockstep(benchmark::State& state) {
    const auto isa = static_cast<VectorIsa>(state.range(0));
    if (!unit_runs_here(state, isa)) return;
    const std::vector<float> p = prices(state.range(1) != 0);
    const std::vector<float> lengths(kSeries * kBlockBars, kLength);
    std::vector<float> values(p.size());
    std::vector<std::uint8_t> ready(p.size());
    std::vector<RsiState> states(kSeries);
    std::vector<Cell*> addresses(kSeries);
    for (auto _ : state) {
        for (std::size_t s = 0; s < kSeries; ++s) {
            states[s] = Rsi().state();
            addresses[s] = states[s].cells.data();
        }
        for (std::size_t b = 0; b < kBars; b += kBlockBars) {
            const std::size_t at = b * kSeries;
            rsi_lockstep::run(
                isa, {kSeries, std::min(kBlockBars, kBars - b), p.data() + at, lengths.data(),
                      values.data() + at, ready.data() + at, addresses.data()});
        }
        benchmark::ClobberMemory();
    }
    state.SetLabel(vector_isa_name(isa));
    report_bars(state, static_cast<std::int64_t>(kSeries * kBars));
}
BENCHMARK(BM_rsi_lockstep)->ArgNames({"isa", "gaps"})->ArgsProduct({kUnitArgs, {0, 1}});

// The same block through qor::rsi_columns on one thread, as Python's
// qor.rsi runs it: the lockstep with the tiles' gathering and scattering.
void BM_rsi_columns_one_thread(benchmark::State& state) {
    const std::vector<float> p = prices(state.range(0) != 0);
    std::vector<float> out(p.size());
    run_on_unit_here(state, static_cast<std::int64_t>(kSeries * kBars), [&] {
        rsi_columns(row_major(p.data(), kBars, kSeries), kLength,
                    row_major(out.data(), kBars, kSeries), {.threads = 1});
    });
}
BENCHMARK(BM_rsi_columns_one_thread)->ArgName("gaps")->Arg(0)->Arg(1);

// One series over 256 lengths (5 to 260), one core: rsi_series once per
// length against qor::rsi_grid, one lane per length.
constexpr std::size_t kGridSets = 256;

std::vector<float> grid_lengths() {
    std::vector<float> lengths(kGridSets);
    for (std::size_t j = 0; j < kGridSets; ++j) lengths[j] = static_cast<float>(5 + j);
    return lengths;
}

void BM_rsi_grid_each_length_alone(benchmark::State& state) {
    const std::vector<float> walk = random_walk(kBars / 2 + 1, 77);
    const std::span<const float> p(walk.data(), kBars);
    const std::vector<float> lengths = grid_lengths();
    std::vector<float> out(kBars);
    for (auto _ : state) {
        for (float length : lengths) rsi_series(p, length, out);
        benchmark::ClobberMemory();
    }
    report_bars(state, static_cast<std::int64_t>(kGridSets * kBars));
}
BENCHMARK(BM_rsi_grid_each_length_alone);

void BM_rsi_grid(benchmark::State& state) {
    const std::vector<float> walk = random_walk(kBars / 2 + 1, 77);
    const std::span<const float> p(walk.data(), kBars);
    const std::vector<float> lengths = grid_lengths();
    std::vector<float> out(kGridSets * kBars);
    run_on_unit_here(state, static_cast<std::int64_t>(kGridSets * kBars), [&] {
        rsi_grid(p, lengths, row_major(out.data(), kBars, kGridSets), {.threads = 1});
    });
}
BENCHMARK(BM_rsi_grid);

}  // namespace
}  // namespace qor::bench
