// The pool behind the many-series functions: a unit's exception reaches the
// caller after the other threads stop, the threads stay within the CPUs the
// process may use, the workers are kept between calls and shared by callers
// on several threads, and a child of fork() runs and exits with a pool of its
// own.
#include "qor/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qor/many.hpp"
#include "support/random_walk.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_THREAD__)
#define QOR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QOR_TSAN 1
#endif
#endif

namespace {

using qor::pool_detail::run_units;
using qor::pool_detail::thread_count;
using qor::pool_detail::usable_cpus;

// A block of short walks, series in columns, and the index of each.
struct Walks {
    std::size_t bars, n;
    std::vector<float> prices;

    Walks(std::size_t bars_, std::size_t n_) : bars(bars_), n(n_), prices(bars_ * n_) {
        for (std::size_t s = 0; s < n; ++s) {
            const std::vector<float> w =
                qor::test::random_walk(static_cast<std::uint32_t>(100 + s), bars);
            for (std::size_t b = 0; b < bars; ++b) prices[b * n + s] = w[b];
        }
    }

    std::vector<std::uint32_t> rsi_bits(unsigned threads) const {
        std::vector<float> out(prices.size());
        qor::rsi_columns(qor::row_major(prices.data(), bars, n), 9.0f,
                         qor::row_major(out.data(), bars, n), {.threads = threads});
        std::vector<std::uint32_t> bits(out.size());
        for (std::size_t i = 0; i < out.size(); ++i) bits[i] = std::bit_cast<std::uint32_t>(out[i]);
        return bits;
    }
};

struct FailureCase {
    const char* name;
    unsigned threads;
    std::size_t failing;  // the unit that throws
    bool memory;          // std::bad_alloc, else std::runtime_error
};

class UnitFailure : public ::testing::TestWithParam<FailureCase> {};

// The failing unit throws at once; each unit after it waits for the throw
// and then takes 2 ms. The others finish the unit they hold and take no
// more: none runs when the caller sees the exception, and the rest of the
// units stay far from started, however long the throw takes to reach the
// pool (long under wine).
TEST_P(UnitFailure, ReachesTheCallerAfterTheOthersStop) {
    const FailureCase& c = GetParam();
    constexpr std::size_t kUnits = 2000;
    std::atomic<int> running{0};
    std::atomic<std::size_t> started{0};
    std::atomic<bool> thrown{false};
    const auto work = [&](std::size_t u) {
        ++started;
        if (u == c.failing) {
            thrown = true;
            if (c.memory) throw std::bad_alloc();
            throw std::runtime_error("unit " + std::to_string(u));
        }
        ++running;
        // Units after the failing one are taken only once it is: no wait
        // here can hold it back.
        if (u > c.failing) {
            while (!thrown) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        --running;
    };
    const unsigned threads = thread_count(c.threads, kUnits);
    try {
        run_units(kUnits, threads, work);
        FAIL() << "no exception";
    } catch (const std::bad_alloc&) {
        EXPECT_TRUE(c.memory);
    } catch (const std::runtime_error& e) {
        EXPECT_FALSE(c.memory);
        EXPECT_EQ(e.what(), "unit " + std::to_string(c.failing));
    }
    EXPECT_EQ(running.load(), 0);
    EXPECT_LT(started.load(), c.failing + 1 + kUnits / 4);
}

INSTANTIATE_TEST_SUITE_P(Pool, UnitFailure,
                         ::testing::Values(FailureCase{"first_unit_on_the_caller_alone", 1, 0,
                                                       true},
                                           FailureCase{"first_unit", 4, 0, true},
                                           FailureCase{"a_middle_unit", 4, 37, false},
                                           FailureCase{"every_thread", 0, 5, true}),
                         [](const auto& info) { return info.param.name; });

// Every unit throws: one exception, and the next call runs whole.
TEST(Pool, OneOfManyFailuresReachesTheCallerAndThePoolGoesOn) {
    const Walks walks(60, 200);
    const std::vector<std::uint32_t> alone = walks.rsi_bits(1);
    EXPECT_THROW(run_units(500, 4, [](std::size_t) { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_EQ(walks.rsi_bits(4), alone);
}

// The threads a call uses: a thread's id for every unit it ran.
std::set<std::thread::id> threads_of_call(std::size_t units, unsigned requested) {
    std::mutex m;
    std::set<std::thread::id> ids;
    run_units(units, thread_count(requested, units), [&](std::size_t) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        const std::lock_guard lock(m);
        ids.insert(std::this_thread::get_id());
    });
    return ids;
}

TEST(Pool, ThreadsAreBoundedByTheUsableCpusAndTheUnits) {
    const unsigned cpus = usable_cpus();
    ASSERT_GE(cpus, 1u);
    EXPECT_EQ(thread_count(1'000'000, 100'000), cpus);
    EXPECT_EQ(thread_count(0, 100'000), cpus);
    EXPECT_EQ(thread_count(1'000'000, 2), std::min(cpus, 2u));
    EXPECT_EQ(thread_count(3, 0), 1u);
    EXPECT_LE(threads_of_call(400, 1'000'000).size(), cpus);
}

// The workers stay between calls: a thread that runs a unit for the first
// time in its life counts itself, and many calls count at most the pool's
// workers, where threads started for each call would count one a call.
TEST(Pool, WorkersAreKeptBetweenCalls) {
    if (usable_cpus() < 2) GTEST_SKIP() << "one usable CPU: every call runs on the caller";
    static std::atomic<int> born{0};
    const auto work = [](std::size_t) {
        thread_local const bool counted = (++born, true);
        EXPECT_TRUE(counted);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    };
    const int calls = 2 * static_cast<int>(usable_cpus()) + 10;
    for (int call = 0; call < calls; ++call) run_units(64, 2, work);
    EXPECT_LE(born.load(), static_cast<int>(usable_cpus()));
}

// The process narrowed to two of its CPUs for the life of the object, and
// widened again after.
class TwoCpus {
  public:
#if defined(__linux__)
    TwoCpus() {
        if (sched_getaffinity(0, sizeof saved_, &saved_) != 0 || CPU_COUNT(&saved_) < 2) return;
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, kept = 0; kept < 2; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) CPU_SET(cpu, &two), ++kept;
        }
        narrowed_ = sched_setaffinity(0, sizeof two, &two) == 0;
    }
    ~TwoCpus() {
        if (narrowed_) sched_setaffinity(0, sizeof saved_, &saved_);
    }
#elif defined(_WIN32)
    TwoCpus() {
        DWORD_PTR system = 0;
        if (GetProcessAffinityMask(GetCurrentProcess(), &saved_, &system) == 0 ||
            std::popcount(saved_) < 2) {
            return;
        }
        const DWORD_PTR lowest = saved_ & (~saved_ + 1);
        const DWORD_PTR rest = saved_ & ~lowest;
        narrowed_ = SetProcessAffinityMask(GetCurrentProcess(), lowest | (rest & (~rest + 1))) != 0;
    }
    ~TwoCpus() {
        if (narrowed_) SetProcessAffinityMask(GetCurrentProcess(), saved_);
    }
#else
    TwoCpus() = default;
#endif
    TwoCpus(const TwoCpus&) = delete;
    TwoCpus& operator=(const TwoCpus&) = delete;

    bool narrowed() const { return narrowed_; }

  private:
#if defined(__linux__)
    cpu_set_t saved_;
#elif defined(_WIN32)
    DWORD_PTR saved_ = 0;
#endif
    bool narrowed_ = false;
};

// A mask of two CPUs: a request of a million threads over many series runs
// on at most two threads, whatever the pool had before; the results do not
// move.
TEST(Pool, AnAffinityMaskBoundsTheThreads) {
    const Walks walks(40, 3000);
    const std::vector<std::uint32_t> alone = walks.rsi_bits(1);
    const TwoCpus two;
    if (!two.narrowed()) GTEST_SKIP() << "fewer than two usable CPUs, or no affinity to set";
    EXPECT_EQ(usable_cpus(), 2u);
    EXPECT_EQ(thread_count(1'000'000, 3000), 2u);
    EXPECT_LE(threads_of_call(400, 1'000'000).size(), 2u);
    EXPECT_EQ(walks.rsi_bits(1'000'000), alone);
}

#if defined(__linux__)
std::size_t task_count() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                      std::filesystem::directory_iterator{}));
}

// A million threads asked for over many units start no more workers than
// the usable CPUs: while the units run, the process's threads stay within
// them (and a sanitizer's own thread).
TEST(Pool, AHugeRequestStartsNoMoreThreadsThanCpus) {
    std::atomic<std::size_t> most{0};
    run_units(400, thread_count(1'000'000, 400), [&](std::size_t) {
        const std::size_t now = task_count();
        for (std::size_t m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
    EXPECT_LE(most.load(), usable_cpus() + 1);
}
#endif

// Callers on several threads at once, and a unit that makes a call of its
// own: every result as on one thread.
TEST(Pool, CallersOnSeveralThreadsShareThePool) {
    const Walks walks(80, 150);
    const std::vector<std::uint32_t> alone = walks.rsi_bits(1);
    std::vector<std::vector<std::uint32_t>> got(6);
    {
        std::vector<std::jthread> callers;
        for (std::size_t c = 0; c < got.size(); ++c) {
            callers.emplace_back([&, c] {
                for (int round = 0; round < 3; ++round) got[c] = walks.rsi_bits(4);
            });
        }
    }
    for (const auto& g : got) EXPECT_EQ(g, alone);
    std::vector<std::vector<std::uint32_t>> nested(8);
    run_units(nested.size(), 4, [&](std::size_t u) { nested[u] = walks.rsi_bits(3); });
    for (const auto& g : nested) EXPECT_EQ(g, alone);
}

#if !defined(_WIN32) && !defined(QOR_TSAN)
// After the parent's pool has run, a child of fork() runs a threaded call
// with a pool of its own and exits through exit(), which joins it. (The
// thread sanitizer refuses threads in a child of a threaded process.)
TEST(Pool, AChildOfForkStartsItsOwnPoolAndExitsCleanly) {
    const Walks walks(70, 400);
    const std::vector<std::uint32_t> alone = walks.rsi_bits(1);
    ASSERT_EQ(walks.rsi_bits(4), alone);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(30);  // a hang fails the test instead of holding it
        const bool same = walks.rsi_bits(4) == alone && walks.rsi_bits(0) == alone;
        std::exit(same ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(walks.rsi_bits(4), alone);
}

// exit() while another thread is inside threaded calls: the pool's workers
// are joined, that thread's calls go on on it alone, and the process ends
// with the status it was given.
TEST(Pool, AProcessExitsWhileAnotherThreadRunsCalls) {
    const Walks walks(70, 400);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(30);
        std::atomic<int> calls{0};
        std::thread([&] {
            for (;;) {
                if (walks.rsi_bits(4).empty()) std::abort();
                ++calls;
            }
        }).detach();
        while (calls < 3) std::this_thread::yield();
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
