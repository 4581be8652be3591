// Shared helpers of the benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ground/cpu.hpp"

namespace qor::bench {

// Every benchmark reports its cost per bar: items are bars, and the ns/bar
// counter is the inverse rate.
inline void report_bars(benchmark::State& state, std::int64_t bars_per_iteration) {
    const std::int64_t bars = state.iterations() * bars_per_iteration;
    state.SetItemsProcessed(bars);
    state.counters["ns_per_bar"] = benchmark::Counter(
        static_cast<double>(bars), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The vector unit a lockstep benchmark's first argument names; false, and
// the run marked skipped, where this processor lacks it.
inline bool unit_runs_here(benchmark::State& state, VectorIsa isa) {
    if (vector_isa_runs(isa)) return true;
    state.SkipWithError("this processor lacks the unit");
    return false;
}

// The argument values naming each vector unit.
inline const std::vector<std::int64_t> kUnitArgs{static_cast<int>(VectorIsa::scalar),
                                                 static_cast<int>(VectorIsa::avx2),
                                                 static_cast<int>(VectorIsa::avx512)};

// `once` each iteration, then the bars reported and the run labelled with
// the vector unit the library picks here.
template <class Once>
void run_on_unit_here(benchmark::State& state, std::int64_t bars_per_iteration, Once once) {
    for (auto _ : state) {
        once();
        benchmark::ClobberMemory();
    }
    state.SetLabel(vector_isa_name(vector_isa()));
    report_bars(state, bars_per_iteration);
}

}  // namespace qor::bench
