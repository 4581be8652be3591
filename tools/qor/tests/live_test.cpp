// Input that arrives while qor runs: rows from a pipe come out one by one,
// and a followed file is read as a rotating writer appends, replaces and
// truncates it, until SIGTERM, with every row written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

extern char** environ;

namespace qor::cli {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::run_qor;
using test::write_file;

// Generous: a loaded machine may take long, but a working tool answers at once.
constexpr auto kPatience = std::chrono::seconds(20);

// qor with `args`, standard input and output as given (-1: /dev/null).
class Qor {
  public:
    Qor(const std::vector<std::string>& args, int in, int out) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (in >= 0) {
            posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
        std::vector<std::string> words = {QOR_EXE};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        spawned_ = posix_spawn(&pid_, QOR_EXE, &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Qor() {
        if (spawned_ && !waited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool spawned() const noexcept { return spawned_; }
    void signal(int number) const { ::kill(pid_, number); }
    // The exit status, or -1 when it did not end well.
    int wait() {
        int status = 0;
        waited_ = ::waitpid(pid_, &status, 0) == pid_;
        return waited_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    bool spawned_ = false;
    bool waited_ = false;
};

void append(const fs::path& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

std::size_t line_count(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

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
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    Qor qor({"rsi", "--length", "2"}, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    ASSERT_TRUE(qor.spawned());
    std::string got;
    const auto read_more = [&] {
        char buffer[4096];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
        return got;
    };
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    const std::string input = std::string(kHeader) + rows(0, 3);
    // Each row is written only once the one before it came out.
    std::size_t at = 0;
    for (std::size_t line = 1; at < input.size(); ++line) {
        const std::size_t end = input.find('\n', at) + 1;
        ASSERT_EQ(::write(in[1], input.data() + at, end - at), static_cast<ssize_t>(end - at));
        at = end;
        if (line == 1) continue;  // the header comes out with the first row
        ASSERT_TRUE(wait_for_lines(read_more, line)) << "row " << line << " did not come out";
    }
    ::close(in[1]);
    EXPECT_EQ(qor.wait(), 0);
    ::fcntl(out[0], F_SETFL, 0);
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const fs::path dir = test::test_dir();
    write_file(dir / "all.csv", input);
    EXPECT_EQ(got, run_qor(dir, {"rsi", "--length", "2", "all.csv"}).out);
}

TEST(LiveInput, FollowReadsAppendsRotationsAndTruncationsUntilSigterm) {
    const fs::path dir = test::test_dir();
    const fs::path feed = dir / "feed.csv";
    const fs::path output = dir / "out.csv";
    write_file(feed, std::string(kHeader) + rows(0, 20));
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    Qor qor({"run", "--vexa", "5", "--rsi", "3", "--follow", feed.string()}, -1, out);
    ::close(out);
    ASSERT_TRUE(qor.spawned());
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

TEST(LiveInput, FollowTakesNoOtherInputFile) {
    const fs::path dir = test::test_dir();
    write_file(dir / "a.csv", std::string(kHeader) + rows(0, 2));
    const auto run = run_qor(dir, {"vexa", "--follow", "a.csv", "a.csv"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("--follow names the file to read"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace qor::cli
