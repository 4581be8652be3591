// Progress of a long run on standard error: rows and files done, the rate
// and the time left. The readers count what they read into process-wide
// counters, block by block, so counting costs nothing per row; a Progress
// shows them while it lives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace qor::cli {

// Counted by every CsvReader as it reads blocks, and by each finished file.
void count_read(std::uint64_t bytes, std::uint64_t lines) noexcept;
void count_file_done() noexcept;

struct ProgressState {
    std::uint64_t bytes = 0;
    std::uint64_t rows = 0;
    std::uint64_t files = 0;
};
ProgressState progress_so_far() noexcept;

// What is known of the whole run: 0 where it is not (standard input).
struct ProgressTotal {
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
};

// One line: "12/100 files, 1,234,567 rows, 2.1M rows/s, 0:42 left".
std::string progress_line(const ProgressState& done, const ProgressTotal& total, double seconds);

// Shows the progress line on the terminal `fd`, redrawn in place, from a
// second after it is made until it is destroyed, when the line is cleared.
// A run shorter than that shows nothing. Each line goes out in one write,
// beside the notes that other threads write to the same terminal.
class Progress {
  public:
    Progress(int fd, std::string name, ProgressTotal total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

  private:
    void show();
    void put(const std::string& text) const;

    int fd_;
    std::string name_;
    ProgressTotal total_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool shown_ = false;
    std::thread thread_;
};

}  // namespace qor::cli
