// Input that arrives while qor runs: rows from a pipe come out one by one,
// and a followed file is read as a rotating writer appends, replaces and
// truncates it, until SIGTERM, with every row written.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace qor::cli {
namespace {

namespace fs = std::filesystem;
using test::line_count;
using test::read_file;
using test::run_qor;
using test::write_file;

// Generous: a loaded machine may take long, but a working tool answers at once.
constexpr auto kPatience = std::chrono::seconds(20);

// Waits until `read()` holds `lines` lines; false after kPatience.
template <class Read>
bool wait_for_lines(Read read, std::size_t lines) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (line_count(read()) < lines) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Rows of two symbols, interleaved, numbered from `first`.
std::string rows(int first, int count) {
    std::string text;
    for (int b = first; b < first + count; ++b) {
        for (const char* key : {"AAA", "BBB"}) {
            char row[96];
            std::snprintf(row, sizeof row, "%s,2024-%02d-%02d,%.2f\n", key, b / 28 + 1, b % 28 + 1,
                          (key[0] == 'A' ? 100.0 : 50.0) + (b * 37 % 23) * 0.25);
            text += row;
        }
    }
    return text;
}

constexpr const char* kHeader = "symbol,date,close\n";

TEST(LiveInput, RowsFromAPipeComeOutBeforeTheInputEnds) {
    const fs::path dir = test::test_dir();
    test::Child qor(QOR_EXE, {"rsi", "--length", "2"}, dir, test::piped(), test::piped(), {});
    ASSERT_TRUE(qor.started());
    const std::string input = std::string(kHeader) + rows(0, 3);
    // Each row is written only once the one before it came out.
    std::size_t at = 0;
    for (std::size_t line = 1; at < input.size(); ++line) {
        const std::size_t end = input.find('\n', at) + 1;
        ASSERT_TRUE(qor.write(std::string_view(input).substr(at, end - at)));
        at = end;
        if (line == 1) continue;  // the header comes out with the first row
        ASSERT_TRUE(wait_for_lines([&] { return qor.output(); }, line))
            << "row " << line << " did not come out";
    }
    EXPECT_EQ(qor.wait(), 0);
    write_file(dir / "all.csv", input);
    EXPECT_EQ(qor.output(), run_qor(dir, {"rsi", "--length", "2", "all.csv"}).out);
}

#ifndef _WIN32
// POSIX only: the tool stops on SIGTERM, which Windows does not send, and
// tells a replaced file from the old one by its inode, which Windows files
// do not have (nor may a file that another program holds open be renamed
// there).
void append(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

TEST(LiveInput, FollowReadsAppendsRotationsAndTruncationsUntilSigterm) {
    const fs::path dir = test::test_dir();
    const fs::path feed = dir / "feed.csv";
    const fs::path output = dir / "out.csv";
    write_file(feed, std::string(kHeader) + rows(0, 20));
    test::Child qor(QOR_EXE, {"run", "--vexa", "5", "--rsi", "3", "--follow", feed.string()}, dir,
                    {}, test::to_file(output), {});
    ASSERT_TRUE(qor.started());
    const auto written = [&] { return read_file(output); };
    std::size_t lines = 1 + 40;
    ASSERT_TRUE(wait_for_lines(written, lines));
    append(feed, rows(20, 15));  // appended
    ASSERT_TRUE(wait_for_lines(written, lines += 30));
    fs::rename(feed, dir / "feed.csv.1");  // replaced, the new file with its header
    write_file(feed, std::string(kHeader) + rows(35, 10));
    ASSERT_TRUE(wait_for_lines(written, lines += 20));
    write_file(feed, "");  // truncated, then written again without a header
    append(feed, rows(45, 10));
    ASSERT_TRUE(wait_for_lines(written, lines += 20));
    // The rows written just before the signal are read too.
    append(feed, rows(55, 5));
    qor.signal(SIGTERM);
    EXPECT_EQ(qor.wait(), 0);
    write_file(dir / "all.csv", std::string(kHeader) + rows(0, 60));
    EXPECT_EQ(written(), run_qor(dir, {"run", "--vexa", "5", "--rsi", "3", "all.csv"}).out);
}
#endif

TEST(LiveInput, FollowTakesNoOtherInputFile) {
    const fs::path dir = test::test_dir();
    write_file(dir / "a.csv", std::string(kHeader) + rows(0, 2));
    const auto run = run_qor(dir, {"vexa", "--follow", "a.csv", "a.csv"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("--follow names the file to read"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace qor::cli
