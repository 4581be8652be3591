// The progress line: what it says, and that it shows only for a run that
// lasts, and clears itself at the end.
#include "cli/progress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace qor::cli {
namespace {

TEST(ProgressLine, SaysRowsFilesRateAndTimeLeftWhereKnown) {
    struct Case {
        ProgressState done;
        ProgressTotal total;
        double seconds;
        const char* line;
    };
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
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[512];
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

TEST(Progress, ShowsWhileALongRunLastsAndClearsItsLine) {
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
    { const Progress quick(pipe[1], "qor vexa", {0, 1}); }
    char byte = 0;
    EXPECT_EQ(::read(pipe[0], &byte, 1), -1) << "a short run showed progress";
    {
        // Counted from where the run began: the rows read once it shows.
        const Progress slow(pipe[1], "qor vexa", {0, 1});
        const std::string first = read_for(pipe[0], std::chrono::seconds(20), " rows");
        ASSERT_NE(first.find("qor vexa: 0 rows"), std::string::npos) << first;
        count_read(100, 42);
        const std::string shown = read_for(pipe[0], std::chrono::seconds(20), "42 rows");
        EXPECT_NE(shown.find("qor vexa: 42 rows"), std::string::npos) << shown;
    }
    const std::string rest = read_for(pipe[0], std::chrono::seconds(1), "\r\033[K");
    EXPECT_TRUE(rest.ends_with("\r\033[K")) << rest;
    ::close(pipe[0]);
    ::close(pipe[1]);
}

}  // namespace
}  // namespace qor::cli
