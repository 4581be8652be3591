// The worker threads behind the many-series functions (qor/many.hpp): one
// pool per process, started on first use and kept between calls, so that a
// call costs a wake-up of its workers instead of starting and joining
// threads. A call's units of work go to the caller and the workers it asks
// for; an exception thrown by a unit stops the others from starting more and
// reaches the caller once every worker has left the call.
//
//   qor::pool_detail::run_units(units, threads, [&](std::size_t u) { ... });
//
// The workers are joined at exit. A child of fork() has none of its parent's
// threads: it starts a pool of its own on first use.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <cstdint>
#else
#include <pthread.h>
#include <sched.h>
#endif

namespace qor {
namespace pool_detail {

#if defined(_WIN32)
// Declared here rather than through <windows.h>, whose macros would reach
// every file that includes this one; the types are the SDK's (BOOL, HANDLE,
// DWORD_PTR), so a later <windows.h> declares the same functions.
using AffinityMask = std::conditional_t<sizeof(void*) == 8, unsigned long long, unsigned long>;
extern "C" __declspec(dllimport) int __stdcall GetProcessAffinityMask(void* process,
                                                                      AffinityMask* process_mask,
                                                                      AffinityMask* system_mask);
extern "C" __declspec(dllimport) void* __stdcall GetCurrentProcess();
#endif

// The CPUs this process may run on: its affinity mask (taskset, cgroup
// cpusets, Windows' process affinity), else every hardware thread. Asked on
// every call, as the mask may change while the process runs.
inline unsigned usable_cpus() noexcept {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    // Fails only on machines of more CPUs than cpu_set_t holds (1024).
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
#elif defined(_WIN32)
    AffinityMask process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 && process != 0) {
        return static_cast<unsigned>(std::popcount(process));
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

// Threads for `units` units of work: the request (0: every usable CPU), at
// most the usable CPUs and the units, at least one.
inline unsigned thread_count(unsigned requested, std::size_t units) noexcept {
    const unsigned cpus = usable_cpus();
    const unsigned n = requested == 0 ? cpus : std::min(requested, cpus);
    return static_cast<unsigned>(std::min<std::size_t>(n, std::max<std::size_t>(units, 1)));
}

// One call's units, taken from a shared counter by the caller and by the
// workers that join it. The pool's fields are read and written under the
// pool's lock.
class Job {
  public:
    template <class Work>
    Job(std::size_t units, const Work& work) noexcept
        : units_(units),
          work_(&work),
          call_([](const void* w, std::size_t u) { (*static_cast<const Work*>(w))(u); }) {}

    // Runs units until none is left. The first unit to throw keeps its
    // exception and leaves the units no thread has started undone.
    void drain() noexcept {
        for (std::size_t u; (u = next_.fetch_add(1, std::memory_order_relaxed)) < units_;) {
            try {
                call_(work_, u);
            } catch (...) {
                fail(std::current_exception());
            }
        }
    }

    // After every thread has left the job.
    void rethrow_failure() const {
        if (error_) std::rethrow_exception(error_);
    }

    unsigned wanted = 0;  // workers that may still join
    unsigned active = 0;  // workers inside drain()
    std::condition_variable left;

  private:
    void fail(std::exception_ptr e) noexcept {
        if (!failed_.exchange(true, std::memory_order_acq_rel)) error_ = std::move(e);
        next_.store(units_, std::memory_order_relaxed);
    }

    const std::size_t units_;
    const void* const work_;
    void (*const call_)(const void*, std::size_t);
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> failed_{false};
    std::exception_ptr error_;
};

// Workers waiting for jobs. Jobs of calls on different threads run side by
// side; a job takes the idle workers it asks for, and its caller works on it
// too, so a call never waits for a worker busy elsewhere.
class Pool {
  public:
    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    ~Pool() { stop(); }

    // Lets the workers finish the units they hold and joins them. A call
    // still running on another thread goes on without them, on the caller
    // alone.
    void stop() {
        {
            const std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    // Runs the job on the caller and at most `helpers` workers; returns when
    // no worker is inside it any more.
    void run(Job& job, unsigned helpers) {
        unsigned asked;
        {
            std::unique_lock lock(mutex_);
            if (!stopping_) grow(lock, helpers);
            asked =
                stopping_ ? 0 : std::min<unsigned>(helpers, static_cast<unsigned>(threads_.size()));
            job.wanted = asked;
            if (asked > 0) open_.push_back(&job);
        }
        if (asked == 1) {
            wake_.notify_one();
        } else if (asked > 1) {
            wake_.notify_all();
        }
        job.drain();
        std::unique_lock lock(mutex_);
        if (job.wanted > 0) std::erase(open_, &job);
        job.left.wait(lock, [&] { return job.active == 0; });
    }

  private:
    // Starts workers up to `count` and waits until each is in serve(). Should
    // the system refuse a thread, the pool works with those it has. Waiting
    // means no worker is still starting (allocating its thread's records)
    // once a call returns, so a fork() after a call copies no lock that a
    // starting thread holds: a sanitizer's allocator, unlike the C library's,
    // is not made safe across fork.
    void grow(std::unique_lock<std::mutex>& lock, unsigned count) {
        while (threads_.size() < count) {
            try {
                threads_.emplace_back([this] { serve(); });
            } catch (const std::system_error&) {
                break;
            }
        }
        serving_.wait(lock, [&] { return started_ == threads_.size(); });
    }

    void serve() {
        std::unique_lock lock(mutex_);
        ++started_;
        serving_.notify_all();
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !open_.empty(); });
            if (stopping_) return;
            Job& job = *open_.front();
            if (--job.wanted == 0) open_.erase(open_.begin());
            ++job.active;
            lock.unlock();
            job.drain();
            lock.lock();
            // Under the lock: the caller returns, and the job ends, only
            // after it sees no worker active.
            if (--job.active == 0) job.left.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable serving_;  // a new worker has reached serve()
    std::size_t started_ = 0;          // workers that have reached serve()
    std::vector<Job*> open_;           // jobs that still take workers
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

// The process's pool. The record itself is never destroyed, so that fork
// handlers and late calls always find it; the pool in it is stopped at exit.
struct PoolRecord {
    std::mutex mutex;      // guards the two below
    Pool* pool = nullptr;  // made on first use
    bool closed = false;   // after exit began: calls run on the caller alone
};

inline PoolRecord& pool_record() {
    static PoolRecord* const record = [] {
        auto* r = new PoolRecord;
#if !defined(_WIN32)
        // The child of a fork has none of the pool's threads, and its copy of
        // the pool's lock and wait states may be held by them: it leaves that
        // pool alone (its memory is the parent's) and makes its own.
        pthread_atfork([] { pool_record().mutex.lock(); }, [] { pool_record().mutex.unlock(); },
                       [] {
                           PoolRecord& child = pool_record();
                           child.pool = nullptr;
                           child.mutex.unlock();
                       });
#endif
        return r;
    }();
    return *record;
}

// Ends the pool at exit: its workers finish their units and are joined. The
// pool's memory stays to the process's end, so that a call still running
// on another thread (a daemon thread) finishes on it.
struct PoolCloser {
    ~PoolCloser() {
        PoolRecord& record = pool_record();
        Pool* pool;
        {
            const std::lock_guard lock(record.mutex);
            record.closed = true;
            pool = record.pool;
        }
        if (pool != nullptr) pool->stop();
    }
};

// The pool, made on first use; none once the process is exiting.
inline Pool* process_pool() {
    static PoolCloser closer;
    PoolRecord& record = pool_record();
    const std::lock_guard lock(record.mutex);
    if (record.closed) return nullptr;
    if (record.pool == nullptr) record.pool = new Pool;
    return record.pool;
}

// Runs work(u) for every u below units on at most `threads` threads, the
// caller's among them (take the count from thread_count). An exception of
// any unit reaches the caller, the first one if several threw, once no
// thread runs a unit of the call; units not yet started are then left
// undone.
template <class Work>
void run_units(std::size_t units, unsigned threads, const Work& work) {
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, units));
    if (threads <= 1) {
        for (std::size_t u = 0; u < units; ++u) work(u);
        return;
    }
    Job job(units, work);
    if (Pool* pool = process_pool()) {
        pool->run(job, threads - 1);
    } else {
        job.drain();
    }
    job.rethrow_failure();
}

}  // namespace pool_detail
}  // namespace qor
