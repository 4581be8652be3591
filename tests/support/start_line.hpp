// Threads that must start a step together: each arrives and waits until all
// have. It spins (yielding) rather than sleeping, because MinGW's std::latch
// may miss its wake-up and leave a thread waiting for good.
#pragma once

#include <atomic>
#include <thread>

namespace qor::test {

class StartLine {
  public:
    explicit StartLine(int threads) noexcept : threads_(threads) {}

    void arrive_and_wait() noexcept {
        arrived_.fetch_add(1, std::memory_order_acq_rel);
        while (arrived_.load(std::memory_order_acquire) < threads_) std::this_thread::yield();
    }

  private:
    const int threads_;
    std::atomic<int> arrived_{0};
};

}  // namespace qor::test
