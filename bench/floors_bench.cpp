// The floors, each called once per bar on the same seeded series as the
// export it bounds.
#include <algorithm>
#include <vector>

#include "bench.hpp"
#include "floors.hpp"
#include "series.hpp"
#include "vexa/band_filter.hpp"

namespace qor::bench {
namespace {

void BM_FloorIndex(benchmark::State& state) {
    const std::vector<float> prices = random_walk();
    IndexFloor floor;
    // An untimed pass moves the cascades off their zero start. State carries over between passes,
    // so each timed pass opens with the move from the last price back to the first.
    for (float p : prices) benchmark::DoNotOptimize(index_floor(floor, p));
    for (auto _ : state) {
        for (float p : prices) benchmark::DoNotOptimize(index_floor(floor, p));
    }
    report_bars(state, static_cast<std::int64_t>(prices.size()));
}
BENCHMARK(BM_FloorIndex);

void BM_FloorAverageMaths(benchmark::State& state) {
    const std::vector<float> bar_vol = volatility(random_walk());
    std::vector<float> ref_vol;
    ref_vol.reserve(bar_vol.size());
    BandFilter filter;
    // Reference volatilities are computed ahead of the clock, so the loop times the maths alone
    // and no bar's input depends on an earlier result.
    for (float v : bar_vol) ref_vol.push_back(filter.update(v));
    AverageMathsFloor floor;
    const float length = 14.0f;
    for (auto _ : state) {
        for (std::size_t i = 0; i < bar_vol.size(); ++i) {
            benchmark::DoNotOptimize(average_maths_floor(floor, length, bar_vol[i], ref_vol[i]));
        }
    }
    report_bars(state, static_cast<std::int64_t>(bar_vol.size()));
}
BENCHMARK(BM_FloorAverageMaths);

void BM_FloorAverageRecurrence(benchmark::State& state) {
    const std::vector<float> prices = random_walk();
    SlidingWindow window;
    // Needs at least 127 averages. They only seed the window: after 127 bars the band distances
    // have replaced them all.
    fill_window(window, ten_sample_averages(volatility(prices)).data());
    AverageRecurrenceFloor floor;
    const float length = 14.0f;
    for (auto _ : state) {
        for (float p : prices) {
            benchmark::DoNotOptimize(average_recurrence_floor(floor, window, length, p));
        }
    }
    report_bars(state, static_cast<std::int64_t>(prices.size()));
}
BENCHMARK(BM_FloorAverageRecurrence);

void BM_FloorSlidingWindow(benchmark::State& state) {
    const std::vector<float> averages = ten_sample_averages(volatility(random_walk()));
    SlidingWindow window;
    fill_window(window, averages.data());
    for (auto _ : state) {
        // The first 127 slides replace each value with itself and shift nothing, since the window
        // was filled from the same averages; after that, entering and leaving values differ in
        // general.
        for (float v : averages) benchmark::DoNotOptimize(slide_window(window, v));
    }
    report_bars(state, static_cast<std::int64_t>(averages.size()));
}
BENCHMARK(BM_FloorSlidingWindow);

// Not a floor of the list: the same window laid out in host cells,
// to show what the cell layout alone costs.
void BM_SlidingWindowOnCells(benchmark::State& state) {
    const std::vector<float> averages = ten_sample_averages(volatility(random_walk()));
    SlidingWindowCells window;
    fill_window(window, averages.data());
    for (auto _ : state) {
        // The window's type selects the cell overloads; series, fill and call order match
        // BM_FloorSlidingWindow, so the two rates compare directly.
        for (float v : averages) benchmark::DoNotOptimize(slide_window(window, v));
    }
    report_bars(state, static_cast<std::int64_t>(averages.size()));
}
BENCHMARK(BM_SlidingWindowOnCells);

}  // namespace
}  // namespace qor::bench
