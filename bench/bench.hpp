// Shared helpers of the benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace qor::bench {

// Every benchmark reports its cost per bar: items are bars, and the ns/bar
// counter is the inverse rate.
inline void report_bars(benchmark::State& state, std::int64_t bars_per_iteration) {
    const std::int64_t bars = state.iterations() * bars_per_iteration;
    state.SetItemsProcessed(bars);
    state.counters["ns_per_bar"] = benchmark::Counter(
        static_cast<double>(bars), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace qor::bench
