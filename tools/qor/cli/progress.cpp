/*
 * Tallies bytes, rows and files as they are read, and shows them on one terminal line that is
 * redrawn while the work runs. Readers add to process-wide counters; a Progress object runs a
 * thread that subtracts the counts it found at its start, so a later run in the same process does
 * not inherit earlier totals. The destructor wakes that thread, joins it and then erases the line.
 */
#include "cli/progress.hpp"

#include <unistd.h>

#include <cstdio>

namespace qor::cli {

namespace {

// Relaxed order is enough because no other data is published through these counters; a snapshot
// may pair a newer file count with an older byte count.
std::atomic<std::uint64_t> bytes_read{0};
std::atomic<std::uint64_t> lines_read{0};
std::atomic<std::uint64_t> files_done{0};

constexpr auto kFirstShown = std::chrono::seconds(1);
constexpr auto kRedraw = std::chrono::milliseconds(500);
const std::string kClearLine = "\r\033[K";  // to the line's start, and clear it

// 1,234,567
std::string grouped(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string text;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        // A comma goes where a multiple of three digits remains: 1234567 gets one before k = 1 and
        // k = 4.
        if (k > 0 && (digits.size() - k) % 3 == 0) text.push_back(',');
        text.push_back(digits[k]);
    }
    return text;
}

// 2.1M, 850k, 12
std::string rate_text(double rate) {
    char text[32];
    if (rate >= 1e6) {
        std::snprintf(text, sizeof text, "%.1fM", rate / 1e6);
    } else if (rate >= 1e3) {
        std::snprintf(text, sizeof text, "%.0fk", rate / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.0f", rate);
    }
    return text;
}

// 0:42, 12:05, 1:02:03
std::string duration_text(double seconds) {
    // Rounding before the split keeps the fields in range: 59.6 becomes 60 and prints 1:00, not
    // 0:60.
    const auto s = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    }
    return text;
}

}  // namespace

void count_read(std::uint64_t bytes, std::uint64_t lines) noexcept {
    bytes_read.fetch_add(bytes, std::memory_order_relaxed);
    lines_read.fetch_add(lines, std::memory_order_relaxed);
}

void count_file_done() noexcept { files_done.fetch_add(1, std::memory_order_relaxed); }

ProgressState progress_so_far() noexcept {
    return {bytes_read.load(std::memory_order_relaxed), lines_read.load(std::memory_order_relaxed),
            files_done.load(std::memory_order_relaxed)};
}

std::string progress_line(const ProgressState& done, const ProgressTotal& total, double seconds) {
    // Appended piece by piece: chains of + on strings trip a false
    // -Wrestrict of GCC 12 at -O3.
    std::string line;
    if (total.files > 1) {
        line.append(std::to_string(done.files)).append("/");
        line.append(std::to_string(total.files)).append(" files, ");
    }
    line.append(grouped(done.rows)).append(" rows");
    if (seconds > 0) {
        line.append(", ").append(rate_text(static_cast<double>(done.rows) / seconds));
        line.append(" rows/s");
    }
    // The time left from the bytes: rows are not known before they are read.
    if (total.bytes > 0 && done.bytes > 0 && done.bytes <= total.bytes && seconds > 0) {
        // Assumes the rest reads at the average pace so far: 25 of 100 bytes in 10 s leaves 10 *
        // 75 / 25 = 30 s. The guard above keeps the unsigned difference from wrapping.
        const double left = seconds * static_cast<double>(total.bytes - done.bytes) /
                            static_cast<double>(done.bytes);
        line.append(", ").append(duration_text(left)).append(" left");
    }
    return line;
}

// The thread uses the other members at once, so thread_ must be declared after them.
Progress::Progress(int fd, std::string name, ProgressTotal total)
    : fd_(fd), name_(std::move(name)), total_(total), thread_([this] { show(); }) {}

Progress::~Progress() {
    {
        // Setting done_ under the mutex keeps it from falling between the thread's check and its
        // sleep, which would lose the wake-up.
        const std::lock_guard lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // After the join no redraw can follow the clearing, and shown_ needs no lock.
    if (shown_) put(kClearLine);
}

// A terminal's line is best effort: a failed write loses nothing else.
void Progress::put(const std::string& text) const {
    std::size_t done = 0;
    while (done < text.size()) {
        // A line is short: its size fits the count of every platform.
        const auto n = ::write(fd_, text.data() + done, static_cast<unsigned>(text.size() - done));
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void Progress::show() {
    const auto start = std::chrono::steady_clock::now();
    const ProgressState first = progress_so_far();
    std::unique_lock lock(mutex_);
    // True means the work ended within the first second, so nothing is drawn.
    if (wake_.wait_for(lock, kFirstShown, [this] { return done_; })) return;
    do {
        ProgressState now = progress_so_far();
        now.bytes -= first.bytes;
        now.rows -= first.rows;
        now.files -= first.files;
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        put(kClearLine + name_ + ": " + progress_line(now, total_, elapsed.count()));
        shown_ = true;
    } while (!wake_.wait_for(lock, kRedraw, [this] { return done_; }));
}

}  // namespace qor::cli
