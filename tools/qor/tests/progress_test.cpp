// The progress line: what it says, and that it shows only for a run that
// lasts, and clears itself at the end.
#include "cli/progress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#endif

#include <chrono>
#include <string>

namespace qor::cli {
namespace {

#ifdef _WIN32
// Checks the text of the progress line for fixed counts, then the timing of a live one that writes
// into a pipe instead of a terminal. The helpers exist once for Windows and once for POSIX:
// make_pipe opens the pipe, and readable tells within about 50 ms whether bytes wait. read_for
// builds on readable to gather output until a text appears or its time is up.
bool make_pipe(int ends[2]) { return ::_pipe(ends, 4096, _O_BINARY) == 0; }

// Whether the pipe holds bytes to read, waiting up to 50 ms for some.
bool readable(int fd) {
    const auto pipe = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    for (int tries = 0; tries < 5; ++tries) {
        DWORD waiting = 0;
        // Peeking counts the waiting bytes without taking them, so the read that follows still
        // gets them.
        if (PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0) return true;
        Sleep(10);
    }
    return false;
}
#else
bool make_pipe(int ends[2]) { return ::pipe2(ends, O_CLOEXEC) == 0; }

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
}
#endif

TEST(ProgressLine, SaysRowsFilesRateAndTimeLeftWhereKnown) {
    struct Case {
        ProgressState done;
        ProgressTotal total;
        double seconds;
        const char* line;
    };
    // In the first case 500 of 2000 took 2 s, so the other 1500 need 6 s, and 1,234,567 rows in 2
    // s make 617k a second. A total of 0 gives no time left, a single file no file count, and 0
    // seconds no rate.
    const Case cases[] = {
        {{500, 1234567, 0}, {2000, 1}, 2.0, "1,234,567 rows, 617k rows/s, 0:06 left"},
        {{10, 12, 3}, {0, 100}, 4.0, "3/100 files, 12 rows, 3 rows/s"},
        {{1, 3000000, 0}, {3601, 1}, 1.0, "3,000,000 rows, 3.0M rows/s, 1:00:00 left"},
        {{0, 0, 0}, {0, 1}, 0.0, "0 rows"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(progress_line(c.done, c.total, c.seconds), c.line);
    }
}

std::string read_for(int fd, std::chrono::milliseconds patience, const std::string& until) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + patience;
    while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
        // A read on an empty pipe would block past the deadline, so it waits until bytes are
        // there.
        if (!readable(fd)) continue;
        char buffer[512];
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

TEST(Progress, ShowsWhileALongRunLastsAndClearsItsLine) {
    int pipe[2];
    ASSERT_TRUE(make_pipe(pipe));
    { const Progress quick(pipe[1], "qor vexa", {0, 1}); }
    EXPECT_FALSE(readable(pipe[0])) << "a short run showed progress";
    {
        // Counted from where the run began: the rows read once it shows.
        const Progress slow(pipe[1], "qor vexa", {0, 1});
        // The 20 seconds are a limit for slow machines; reading stops as soon as the text appears.
        const std::string first = read_for(pipe[0], std::chrono::seconds(20), " rows");
        ASSERT_NE(first.find("qor vexa: 0 rows"), std::string::npos) << first;
        count_read(100, 42);
        const std::string shown = read_for(pipe[0], std::chrono::seconds(20), "42 rows");
        EXPECT_NE(shown.find("qor vexa: 42 rows"), std::string::npos) << shown;
    }
    // The object is gone by now, so what is left in the pipe must end with its clearing: back to
    // the line's start, then erase to its end.
    const std::string rest = read_for(pipe[0], std::chrono::seconds(1), "\r\033[K");
    EXPECT_TRUE(rest.ends_with("\r\033[K")) << rest;
    ::close(pipe[0]);
    ::close(pipe[1]);
}

}  // namespace
}  // namespace qor::cli
