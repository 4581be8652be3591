// Many series in one call against the same series run one call each: 1,000
// series of 100,000 bars and 5,000 series of 250 bars, at one thread and at
// every hardware thread, as columns of a row-major block (numpy's bars x
// series), of a column-major one, and as groups of interleaved rows; and the
// cost of a call itself.
//
//   build-bench/bench/qor_many_bench --benchmark_repetitions=5 --benchmark_filter=vexa
//
// Each run is seconds long and the inputs are large (0.8 GB for the long
// case), so every benchmark runs one iteration a repetition; ask for
// repetitions to get medians.
#include <algorithm>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "bench.hpp"
#include "qor/many.hpp"
#include "series.hpp"

namespace qor::bench {
namespace {

constexpr float kLength = 14.0f;
constexpr float kPhase = 0.0f;

enum Layout : int { kRowMajor = 0, kColumnMajor = 1, kGroups = 2 };

// series x bars of prices, each series its own seeded walk, column-major
// (series s at s * bars); the last shape asked for is kept.
const std::vector<float>& column_major_prices(std::size_t series, std::size_t bars) {
    static std::pair<std::size_t, std::size_t> shape;
    static std::vector<float> prices;
    if (shape != std::pair(series, bars)) {
        shape = {series, bars};
        prices.assign(series * bars, 0.0f);
        for (std::size_t s = 0; s < series; ++s) {
            const std::vector<float> walk = random_walk(bars / 2 + 1, 1000 + s);
            std::copy_n(walk.begin(), bars, prices.begin() + static_cast<std::ptrdiff_t>(s * bars));
        }
    }
    return prices;
}

std::vector<float> transposed(const std::vector<float>& columns, std::size_t series,
                              std::size_t bars) {
    std::vector<float> rows(columns.size());
    for (std::size_t s = 0; s < series; ++s)
        for (std::size_t b = 0; b < bars; ++b) rows[b * series + s] = columns[s * bars + b];
    return rows;
}

unsigned threads_arg(std::int64_t arg) {
    return arg == 0 ? std::thread::hardware_concurrency() : static_cast<unsigned>(arg);
}

template <bool kVexa>
void single_series(std::span<const float> prices, std::span<float> out) {
    if constexpr (kVexa) {
        vexa_series(prices, kLength, kPhase, out);
    } else {
        rsi_series(prices, kLength, out);
    }
}

// The yardstick: one series function call per series, each over its own
// contiguous bars.
template <bool kVexa>
void BM_sum_of_single_series(benchmark::State& state) {
    const auto series = static_cast<std::size_t>(state.range(0));
    const auto bars = static_cast<std::size_t>(state.range(1));
    const std::vector<float>& prices = column_major_prices(series, bars);
    std::vector<float> out(prices.size());
    for (auto _ : state) {
        for (std::size_t s = 0; s < series; ++s) {
            single_series<kVexa>(std::span(prices).subspan(s * bars, bars),
                                 std::span(out).subspan(s * bars, bars));
        }
        benchmark::ClobberMemory();
    }
    report_bars(state, static_cast<std::int64_t>(series * bars));
}

template <bool kVexa>
void BM_many(benchmark::State& state) {
    const auto series = static_cast<std::size_t>(state.range(0));
    const auto bars = static_cast<std::size_t>(state.range(1));
    const ManyOptions options{.threads = threads_arg(state.range(2))};
    const auto layout = static_cast<Layout>(state.range(3));
    const std::vector<float>& columns = column_major_prices(series, bars);
    // Groups: the rows of a long frame sorted by bar, symbols interleaved.
    const std::vector<float> rows =
        layout == kColumnMajor ? std::vector<float>() : transposed(columns, series, bars);
    std::vector<float> out(columns.size());
    Groups groups;
    if (layout == kGroups) {
        std::vector<std::uint32_t> codes(rows.size());
        for (std::size_t r = 0; r < codes.size(); ++r)
            codes[r] = static_cast<std::uint32_t>(r % series);
        groups = Groups::from_codes(std::span<const std::uint32_t>(codes), series);
    }
    for (auto _ : state) {
        if (layout == kGroups) {
            if constexpr (kVexa) {
                vexa_groups(rows, groups, kLength, kPhase, out, options);
            } else {
                rsi_groups(rows, groups, kLength, out, options);
            }
        } else {
            const Block<const float> in = layout == kRowMajor
                                              ? row_major(rows.data(), bars, series)
                                              : column_major(columns.data(), bars, series);
            const Block<float> to = layout == kRowMajor ? row_major(out.data(), bars, series)
                                                        : column_major(out.data(), bars, series);
            if constexpr (kVexa) {
                vexa_columns(in, kLength, kPhase, to, options);
            } else {
                rsi_columns(in, kLength, to, options);
            }
        }
        benchmark::ClobberMemory();
    }
    report_bars(state, static_cast<std::int64_t>(series * bars));
    state.counters["threads"] = options.threads;
}

void shapes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"series", "bars"});
    b->Args({1000, 100000})->Args({5000, 250});
    b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

void many_shapes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"series", "bars", "threads", "layout"});
    for (const std::int64_t threads : {1, 0}) {  // 0: every hardware thread
        for (const Layout layout : {kRowMajor, kColumnMajor, kGroups}) {
            b->Args({1000, 100000, threads, layout})->Args({5000, 250, threads, layout});
        }
    }
    b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

// What a call costs beyond its series: one bar of as many series as there
// are hardware threads, each thread given one, so the time is that of
// handing out the work and waiting for its end.
void BM_many_call(benchmark::State& state) {
    const unsigned threads = threads_arg(0);
    const std::vector<float> prices(threads, 100.0f);
    std::vector<float> out(threads);
    for (auto _ : state) {
        rsi_columns(row_major(prices.data(), 1, threads), kLength,
                    row_major(out.data(), 1, threads), {.threads = threads});
        benchmark::ClobberMemory();
    }
    state.counters["threads"] = threads;
}
BENCHMARK(BM_many_call)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK(BM_sum_of_single_series<true>)->Name("BM_vexa_sum_of_single_series")->Apply(shapes);
BENCHMARK(BM_many<true>)->Name("BM_vexa_many")->Apply(many_shapes);
BENCHMARK(BM_sum_of_single_series<false>)->Name("BM_rsi_sum_of_single_series")->Apply(shapes);
BENCHMARK(BM_many<false>)->Name("BM_rsi_many")->Apply(many_shapes);

}  // namespace
}  // namespace qor::bench
