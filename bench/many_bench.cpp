// Many series in one call against the same series run one call each: 1,000
// series of 100,000 bars and 5,000 series of 250 bars, at one thread and at
// every hardware thread, as columns of a row-major block (numpy's bars x
// series), of a column-major one, and as groups of interleaved rows; the
// cost of a call itself; and a call on every usable CPU against as many
// processes doing the same work.
//
//   build-bench/bench/qor_many_bench --benchmark_repetitions=5 --benchmark_filter=vexa
//   build-bench/bench/qor_many_bench --benchmark_repetitions=5 --benchmark_filter=all_cores
//
// Each run is seconds long and the inputs are large (0.8 GB for the long
// case), so every benchmark runs one iteration a repetition; ask for
// repetitions to get medians.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <system_error>
#include <thread>
#include <tuple>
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
// (series s at s * bars) or row-major (bar b at b * series); the last shape
// asked for of each layout is kept.
template <bool kRowMajorWalks>
const std::vector<float>& walk_prices(std::size_t series, std::size_t bars) {
    static std::pair<std::size_t, std::size_t> shape;
    static std::vector<float> prices;
    if (shape != std::pair(series, bars)) {
        shape = {series, bars};
        prices.assign(series * bars, 0.0f);
        for (std::size_t s = 0; s < series; ++s) {
            const std::vector<float> walk = random_walk(bars / 2 + 1, 1000 + s);
            for (std::size_t b = 0; b < bars; ++b) {
                prices[kRowMajorWalks ? b * series + s : s * bars + b] = walk[b];
            }
        }
    }
    return prices;
}

const std::vector<float>& column_major_prices(std::size_t series, std::size_t bars) {
    return walk_prices<false>(series, bars);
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

// --- Every usable CPU: one call on threads against as many processes ----------
//
// The yardstick of the many-series call's threading: N processes (N the
// threads the call uses), started before the clock and woken by a barrier,
// each taking the call's own units of series from a counter in shared
// memory and running each unit as the call's threads do (the same function
// on one thread), the results in shared memory. Both rows first run the call
// once unclocked (the pool started, the output's pages touched), then time
// one call. Both outputs are fresh page-aligned mappings, so that the units'
// columns meet the cache lines alike.

// Fresh pages of memory: MAP_SHARED, which a child of fork() shares with its
// parent rather than copies, or MAP_PRIVATE.
class Mapping {
  public:
    Mapping(std::size_t bytes, int sharing)
        : bytes_(bytes),
          data_(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, sharing | MAP_ANONYMOUS, -1, 0)) {
        if (data_ == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { ::munmap(data_, bytes_); }

    void* data() const noexcept { return data_; }

  private:
    std::size_t bytes_;
    void* data_;
};

// What the processes of one benchmark share: the next unit to take, whether
// to stop, and the barriers that start and end each call.
struct ProcessCall {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    pthread_barrier_t start;
    pthread_barrier_t end;

    explicit ProcessCall(unsigned processes) {
        pthread_barrierattr_t shared;
        pthread_barrierattr_init(&shared);
        pthread_barrierattr_setpshared(&shared, PTHREAD_PROCESS_SHARED);
        pthread_barrier_init(&start, &shared, processes);
        pthread_barrier_init(&end, &shared, processes);
        pthread_barrierattr_destroy(&shared);
    }
    ~ProcessCall() {
        pthread_barrier_destroy(&start);
        pthread_barrier_destroy(&end);
    }
};
static_assert(std::atomic<std::size_t>::is_always_lock_free);

template <bool kVexa>
using KindOf = std::conditional_t<kVexa, many_detail::VexaKind, many_detail::RsiKind>;

template <bool kVexa>
void columns_call(const Block<const float>& in, const Block<float>& to, unsigned threads) {
    if constexpr (kVexa) {
        vexa_columns(in, kLength, kPhase, to, {.threads = threads});
    } else {
        rsi_columns(in, kLength, to, {.threads = threads});
    }
}

// Series [first, last) of a row-major block, as one of the call's threads
// runs a unit.
template <bool kVexa>
void run_unit(const float* rows, float* out, std::size_t bars, std::size_t series,
              std::size_t first, std::size_t last) {
    const auto stride = static_cast<std::ptrdiff_t>(series);
    columns_call<kVexa>({rows + first, bars, last - first, stride, 1},
                        {out + first, bars, last - first, stride, 1}, 1);
}

template <class RunUnit>
void drain(ProcessCall& call, const std::vector<std::size_t>& starts, const RunUnit& run) {
    const std::size_t units = starts.size() - 1;
    for (std::size_t u; (u = call.next.fetch_add(1, std::memory_order_relaxed)) < units;) {
        run(starts[u], starts[u + 1]);
    }
}

// A child's life: a call each time the start barrier opens, until told to
// stop.
template <class RunUnit>
[[noreturn]] void serve_calls(ProcessCall& call, const std::vector<std::size_t>& starts,
                              const RunUnit& run) {
    int status = 0;
    try {
        for (;;) {
            pthread_barrier_wait(&call.start);
            if (call.stop.load()) break;
            drain(call, starts, run);
            pthread_barrier_wait(&call.end);
        }
    } catch (...) {
        status = 1;
    }
    ::_exit(status);
}

// The outputs of both rows of a shape must be the same bits.
std::uint64_t digest(const float* values, std::size_t count) {
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, values + i, sizeof bits);
        h = (h ^ bits) * 0x100000001B3u;
    }
    return h;
}

void check_digest(benchmark::State& state, bool vexa, const float* out, std::size_t count) {
    static std::map<std::tuple<bool, std::int64_t, std::int64_t>, std::uint64_t> seen;
    const std::uint64_t d = digest(out, count);
    const auto [at, fresh] = seen.try_emplace({vexa, state.range(0), state.range(1)}, d);
    if (!fresh && at->second != d) state.SkipWithError("threads and processes differ");
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <bool kVexa>
void BM_all_cores_threads(benchmark::State& state) {
    const auto series = static_cast<std::size_t>(state.range(0));
    const auto bars = static_cast<std::size_t>(state.range(1));
    const unsigned threads = pool_detail::thread_count(0, series);
    const std::vector<float>& rows = walk_prices<true>(series, bars);
    // The output as the processes' (fresh pages, page-aligned), touched.
    const Mapping private_out(rows.size() * sizeof(float), MAP_PRIVATE);
    auto* out = static_cast<float*>(private_out.data());
    std::memset(out, 0, rows.size() * sizeof(float));
    const auto call = [&] {
        columns_call<kVexa>(row_major(rows.data(), bars, series), row_major(out, bars, series),
                            threads);
    };
    call();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        call();
        state.SetIterationTime(seconds_since(t0));
        benchmark::ClobberMemory();
    }
    check_digest(state, kVexa, out, rows.size());
    report_bars(state, static_cast<std::int64_t>(series * bars));
    state.counters["threads"] = threads;
}

template <bool kVexa>
void BM_all_cores_processes(benchmark::State& state) {
    const auto series = static_cast<std::size_t>(state.range(0));
    const auto bars = static_cast<std::size_t>(state.range(1));
    const unsigned processes = pool_detail::thread_count(0, series);
    const std::vector<float>& rows = walk_prices<true>(series, bars);
    const std::vector<std::size_t> starts =
        many_detail::call_unit_starts<KindOf<kVexa>>(series, processes);
    const Mapping shared_call(sizeof(ProcessCall), MAP_SHARED);
    const Mapping shared_out(rows.size() * sizeof(float), MAP_SHARED);
    auto* call = new (shared_call.data()) ProcessCall(processes);
    auto* out = static_cast<float*>(shared_out.data());
    std::memset(out, 0, rows.size() * sizeof(float));
    const auto run = [&](std::size_t first, std::size_t last) {
        run_unit<kVexa>(rows.data(), out, bars, series, first, last);
    };
    std::vector<pid_t> children;
    for (unsigned p = 1; p < processes; ++p) {
        const pid_t child = ::fork();
        if (child == 0) serve_calls(*call, starts, run);
        if (child < 0) break;
        children.push_back(child);
    }
    // The caller is the last process of the call.
    // The clock starts before the barrier opens, as the threads' call starts
    // before its workers wake.
    const auto one_call = [&] {
        call->next.store(0);
        const auto t0 = std::chrono::steady_clock::now();
        pthread_barrier_wait(&call->start);
        drain(*call, starts, run);
        pthread_barrier_wait(&call->end);
        return seconds_since(t0);
    };
    if (children.size() + 1 == processes) {
        one_call();
        for (auto _ : state) {
            state.SetIterationTime(one_call());
            benchmark::ClobberMemory();
        }
        call->stop.store(true);
        pthread_barrier_wait(&call->start);
    } else {
        // Too few processes for the barrier: those started wait on it for good.
        state.SkipWithError("fork failed");
        for (const pid_t child : children) ::kill(child, SIGKILL);
    }
    for (const pid_t child : children) {
        int status = 0;
        if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            state.SkipWithError("a process failed");
        }
    }
    call->~ProcessCall();
    check_digest(state, kVexa, out, rows.size());
    report_bars(state, static_cast<std::int64_t>(series * bars));
    state.counters["processes"] = processes;
}

void all_cores_shapes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"series", "bars"});
    b->Args({1000, 100000})->Args({5000, 250});
    b->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
}

BENCHMARK(BM_all_cores_threads<true>)->Name("BM_vexa_all_cores_threads")->Apply(all_cores_shapes);
BENCHMARK(BM_all_cores_processes<true>)
    ->Name("BM_vexa_all_cores_processes")
    ->Apply(all_cores_shapes);
BENCHMARK(BM_all_cores_threads<false>)->Name("BM_rsi_all_cores_threads")->Apply(all_cores_shapes);
BENCHMARK(BM_all_cores_processes<false>)
    ->Name("BM_rsi_all_cores_processes")
    ->Apply(all_cores_shapes);

BENCHMARK(BM_sum_of_single_series<true>)->Name("BM_vexa_sum_of_single_series")->Apply(shapes);
BENCHMARK(BM_many<true>)->Name("BM_vexa_many")->Apply(many_shapes);
BENCHMARK(BM_sum_of_single_series<false>)->Name("BM_rsi_sum_of_single_series")->Apply(shapes);
BENCHMARK(BM_many<false>)->Name("BM_rsi_many")->Apply(many_shapes);

}  // namespace
}  // namespace qor::bench
