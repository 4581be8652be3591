// Many series in one call against the same series run one call each: 1,000
// series of 100,000 bars and 5,000 series of 250 bars, at one thread and at
// every hardware thread, as columns of a row-major block (numpy's bars x
// series), of a column-major one, and as groups of interleaved rows; the
// cost of a call itself; and a call on every usable CPU against as many
// processes doing the same work.
//
//   build-bench/bench/qor_many_bench --benchmark_repetitions=5 --benchmark_filter=vexa
//   build-bench/bench/qor_many_bench --benchmark_filter=all_cores
//
// Each run is seconds long and the inputs are large (0.8 GB for the long
// case), so every benchmark runs one iteration a repetition; ask for
// repetitions to get medians (the all-cores rows time their pairs of calls
// within one).
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>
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
// threads the call uses), started once and woken by a barrier for each call,
// each taking the call's own units of series from a counter in shared memory
// and running each unit as the call's threads do (the same function on one
// thread), the results in shared memory. One fixture serves both: the same
// prices, and outputs that are both fresh page-aligned mappings, so that the
// units' columns meet the cache lines alike.
//
// The machine is shared and its CPUs unequal, and other work comes and goes
// within seconds, so the two are timed in pairs, call against call: each
// pair runs the threads' call and the processes' one after the other (in
// turn first), and the ratio is the median of the pairs' ratios. Both run
// once unclocked first (the pool started, the pages touched). The load
// average before and after goes beside the figures.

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

// What the processes share: the next unit to take, whether to stop, and the
// barriers that start and end each call.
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

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The outputs of both must be the same bits.
std::uint64_t digest(const float* values, std::size_t count) {
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, values + i, sizeof bits);
        h = (h ^ bits) * 0x100000001B3u;
    }
    return h;
}

double load_average() {
    double load = -1.0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = -1.0;
        std::fclose(f);
    }
    return load;
}

// One shape of one indicator both ways: the prices (row-major), the
// threads' output and the processes', and the processes, started at
// construction and stopped at destruction. The caller is the last process of
// each call, as it is one of the call's threads.
template <bool kVexa>
class AllCores {
  public:
    AllCores(std::size_t series, std::size_t bars)
        : series_(series),
          bars_(bars),
          workers_(pool_detail::thread_count(0, series)),
          rows_(walk_prices<true>(series, bars)),
          starts_(many_detail::call_unit_starts<KindOf<kVexa>>(series, workers_)),
          threads_out_(bytes(), MAP_PRIVATE),
          processes_out_(bytes(), MAP_SHARED),
          shared_call_(sizeof(ProcessCall), MAP_SHARED),
          call_(new (shared_call_.data()) ProcessCall(workers_)) {
        std::memset(threads_out_.data(), 0, bytes());
        std::memset(processes_out_.data(), 0, bytes());
        for (unsigned p = 1; p < workers_; ++p) {
            const pid_t child = ::fork();
            if (child == 0) serve_calls();
            if (child < 0) break;
            children_.push_back(child);
        }
    }
    AllCores(const AllCores&) = delete;
    AllCores& operator=(const AllCores&) = delete;

    // Whether the processes have finished well; call once, after the calls.
    bool stop() {
        bool ok = true;
        if (started()) {
            call_->stop.store(true);
            pthread_barrier_wait(&call_->start);
        } else {
            // Too few processes for the barrier: those started wait on it for good.
            for (const pid_t child : children_) ::kill(child, SIGKILL);
            ok = false;
        }
        for (const pid_t child : children_) {
            int status = 0;
            ok = ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                 WEXITSTATUS(status) == 0 && ok;
        }
        children_.clear();
        return ok;
    }
    ~AllCores() {
        if (!children_.empty()) stop();
        call_->~ProcessCall();
    }

    bool started() const noexcept { return children_.size() + 1 == workers_; }
    unsigned workers() const noexcept { return workers_; }
    std::size_t values() const noexcept { return rows_.size(); }

    double threads_call() {
        const auto t0 = std::chrono::steady_clock::now();
        columns_call<kVexa>(row_major(rows_.data(), bars_, series_),
                            row_major(threads_out(), bars_, series_), workers_);
        return seconds_since(t0);
    }

    // The clock starts before the barrier opens, as the threads' call starts
    // before its workers wake.
    double processes_call() {
        call_->next.store(0);
        const auto t0 = std::chrono::steady_clock::now();
        pthread_barrier_wait(&call_->start);
        drain();
        pthread_barrier_wait(&call_->end);
        return seconds_since(t0);
    }

    bool same_outputs() const {
        return digest(threads_out(), values()) == digest(processes_out(), values());
    }

  private:
    std::size_t bytes() const noexcept { return rows_.size() * sizeof(float); }
    float* threads_out() const noexcept { return static_cast<float*>(threads_out_.data()); }
    float* processes_out() const noexcept { return static_cast<float*>(processes_out_.data()); }

    // Series [first, last), as one of the call's threads runs a unit.
    void run_unit(std::size_t first, std::size_t last) const {
        const auto stride = static_cast<std::ptrdiff_t>(series_);
        columns_call<kVexa>({rows_.data() + first, bars_, last - first, stride, 1},
                            {processes_out() + first, bars_, last - first, stride, 1}, 1);
    }

    void drain() const {
        const std::size_t units = starts_.size() - 1;
        for (std::size_t u; (u = call_->next.fetch_add(1, std::memory_order_relaxed)) < units;) {
            run_unit(starts_[u], starts_[u + 1]);
        }
    }

    // A child's life: a call each time the start barrier opens, until told
    // to stop.
    [[noreturn]] void serve_calls() const {
        int status = 0;
        try {
            for (;;) {
                pthread_barrier_wait(&call_->start);
                if (call_->stop.load()) break;
                drain();
                pthread_barrier_wait(&call_->end);
            }
        } catch (...) {
            status = 1;
        }
        ::_exit(status);
    }

    std::size_t series_;
    std::size_t bars_;
    unsigned workers_;
    const std::vector<float>& rows_;
    std::vector<std::size_t> starts_;
    Mapping threads_out_;
    Mapping processes_out_;
    Mapping shared_call_;
    ProcessCall* call_;
    std::vector<pid_t> children_;
};

double least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Arguments: series, bars and the pairs of calls timed.
template <bool kVexa>
void BM_all_cores(benchmark::State& state) {
    const auto series = static_cast<std::size_t>(state.range(0));
    const auto bars = static_cast<std::size_t>(state.range(1));
    const auto pairs = static_cast<std::size_t>(state.range(2));
    const double load_before = load_average();
    AllCores<kVexa> run(series, bars);
    if (!run.started()) {
        run.stop();
        state.SkipWithError("fork failed");
        return;
    }
    run.threads_call();
    run.processes_call();
    std::vector<double> threads, processes, ratios;
    for (auto _ : state) {
        for (std::size_t k = 0; k < pairs; ++k) {
            const bool threads_first = k % 2 == 0;
            const double first = threads_first ? run.threads_call() : run.processes_call();
            const double second = threads_first ? run.processes_call() : run.threads_call();
            threads.push_back(threads_first ? first : second);
            processes.push_back(threads_first ? second : first);
            ratios.push_back(threads.back() / processes.back());
        }
    }
    if (!run.stop()) state.SkipWithError("a process failed");
    if (!run.same_outputs()) state.SkipWithError("threads and processes differ");
    const auto per_bar = [&](double seconds) {
        return seconds * 1e9 / static_cast<double>(series * bars);
    };
    state.counters["threads_ns_per_bar"] = per_bar(median(threads));
    state.counters["processes_ns_per_bar"] = per_bar(median(processes));
    state.counters["threads_least_ns_per_bar"] = per_bar(least(threads));
    state.counters["processes_least_ns_per_bar"] = per_bar(least(processes));
    state.counters["ratio"] = median(ratios);
    state.counters["workers"] = run.workers();
    state.counters["load_before"] = load_before;
    state.counters["load_after"] = load_average();
}

void all_cores_shapes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"series", "bars", "pairs"});
    b->Args({1000, 100000, 9})->Args({5000, 250, 61});
    b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_all_cores<true>)->Name("BM_vexa_all_cores")->Apply(all_cores_shapes);
BENCHMARK(BM_all_cores<false>)->Name("BM_rsi_all_cores")->Apply(all_cores_shapes);

BENCHMARK(BM_sum_of_single_series<true>)->Name("BM_vexa_sum_of_single_series")->Apply(shapes);
BENCHMARK(BM_many<true>)->Name("BM_vexa_many")->Apply(many_shapes);
BENCHMARK(BM_sum_of_single_series<false>)->Name("BM_rsi_sum_of_single_series")->Apply(shapes);
BENCHMARK(BM_many<false>)->Name("BM_rsi_many")->Apply(many_shapes);

}  // namespace
}  // namespace qor::bench
