// The qor tool end to end, through the same functions its commands call:
// - a generated 1,000,000-row CSV file (a date and a price per row) read,
//   run through the adaptive average and written as CSV; and qor run with
//   three indicators against the three single runs one after another;
// - many such files of 100,000 rows at once into a directory, on one thread
//   and on every core (QOR_BENCH_FILES files, default 100: the 1,000 of the
//   target write 4 GB per run);
// - one long-format file of 1,000 symbols x 10,000 rows, the symbols
//   interleaved date by date, one state per symbol;
// - qor tavo on a file with 100,000 and 400,000 leading text columns, whose
//   time must grow with the columns, not their square;
// - qor chart --symbol on files of 10,000 to 1,000,000 symbols, whose rows
//   per second must not fall with the symbols.
// Rows per second are over wall time, as threads share the work.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench.hpp"
#include "cli/batch.hpp"
#include "cli/commands.hpp"
#include "cli/dispatch.hpp"
#include "cli/live_input.hpp"
#include "series.hpp"

namespace qor::bench {
namespace {

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kFileRows = 100'000;
constexpr std::size_t kDefaultFiles = 100;
constexpr std::size_t kSymbols = 1'000;
constexpr std::size_t kSymbolRows = 10'000;

std::filesystem::path bench_dir(const char* name) {
    std::string leaf = name;
    leaf += std::to_string(static_cast<long>(::getpid()));
    const auto dir = std::filesystem::temp_directory_path() / leaf;
    std::filesystem::create_directories(dir);
    return dir;
}

// date,close with one row per minute of a seeded random walk.
std::string write_csv(const std::filesystem::path& path, std::size_t rows = kRows) {
    const std::vector<float> prices = random_walk(rows / 2, 2024);
    std::string text = "date,close\n";
    text.reserve(rows * 28);
    using namespace std::chrono;
    const sys_days start = year{2024} / January / 2;
    char number[32];
    for (std::size_t i = 0; i < rows; ++i) {
        const auto minute = minutes(570 + static_cast<long>(i));
        const sys_days day = start + floor<days>(minute);
        const year_month_day ymd(day);
        const auto in_day = minute - floor<days>(minute);
        const auto h = static_cast<int>(floor<hours>(in_day).count());
        const auto m = static_cast<int>((in_day - floor<hours>(in_day)).count());
        char date[32];
        const int n = std::snprintf(
            date, sizeof date, "%04d-%02u-%02u %02d:%02d,", static_cast<int>(ymd.year()),
            static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h, m);
        text.append(date, static_cast<std::size_t>(n));
        const auto end = std::to_chars(number, number + sizeof number, prices[i]).ptr;
        text.append(number, end);
        text.push_back('\n');
    }
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

// One command over the generated file, writing its output beside it.
template <class Command, class Options>
void time_command(benchmark::State& state, const char* name, Command command,
                  const Options& options) {
    const auto dir = bench_dir(name);
    const std::string input = write_csv(dir / "prices.csv");
    const auto output = dir / "out.csv";
    std::size_t rows = 0;
    for (auto _ : state) {
        std::ifstream in(input, std::ios::binary);
        std::ofstream out(output, std::ios::binary);
        rows = command(in, input, out, options);
    }
    std::filesystem::remove_all(dir);
    if (rows != kRows) state.SkipWithError("not every row was read");
    report_bars(state, static_cast<std::int64_t>(kRows));
}

void BM_qor_tool_vexa(benchmark::State& state) {
    time_command(state, "qor_bench_tool_", cli::run_vexa, cli::VexaOptions{});
}
BENCHMARK(BM_qor_tool_vexa)->Unit(benchmark::kMillisecond);

// qor run with three indicators over one read of the file, against the
// three single runs one after another: the first should take at most 1.1x
// the second.
const cli::RunOptions kThree{{{14.0f, 0.0f}, {50.0f, 50.0f}}, {14.0f}, "", false, {}};

void BM_qor_tool_run_three(benchmark::State& state) {
    time_command(state, "qor_bench_run_", cli::run_many, kThree);
}
BENCHMARK(BM_qor_tool_run_three)->Unit(benchmark::kMillisecond);

void BM_qor_tool_three_singles(benchmark::State& state) {
    const auto dir = bench_dir("qor_bench_singles_");
    const std::string input = write_csv(dir / "prices.csv");
    const auto output = dir / "values.csv";
    std::size_t rows = 0;
    const auto run = [&](auto command, const auto& options) {
        std::ifstream in(input, std::ios::binary);
        std::ofstream out(output, std::ios::binary);
        rows = std::min(rows, command(in, input, out, options));
    };
    for (auto _ : state) {
        rows = kRows;
        for (const cli::AverageSetting& a : kThree.averages) {
            run(cli::run_vexa, cli::VexaOptions{a.length, a.phase, "", false, {}, {}, {}});
        }
        run(cli::run_rsi, cli::RsiOptions{kThree.index_lengths[0], "", false, {}, {}});
    }
    std::filesystem::remove_all(dir);
    if (rows != kRows) state.SkipWithError("not every row was read");
    report_bars(state, static_cast<std::int64_t>(kRows));
}
BENCHMARK(BM_qor_tool_three_singles)->Unit(benchmark::kMillisecond);

// Live mode: the command line's way to the same run over a regular file
// (run_files, which looks whether the input is live and finds it is not),
// and a followed regular file (read as it comes, each row written and
// flushed as it is computed, the stop asked for before it starts so that
// the run ends at the file's end); both against BM_qor_tool_vexa, the plain
// call: the first should take at most 1.1x that.
void time_targets(benchmark::State& state, const char* name, bool follow) {
    const auto dir = bench_dir(name);
    const std::string input = write_csv(dir / "prices.csv");
    cli::FileTargets targets{"vexa", {}, {}, (dir / "out.csv").string(), 1, true, {}};
    (follow ? targets.follow : targets.files.emplace_back()) = input;
    cli::VexaOptions options;
    options.input.live = cli::live_input(targets);
    const cli::FileRun run = cli::file_run(options, cli::run_vexa);
    std::size_t rows = 0;
    const cli::FileRun counted = [&](std::istream& in, const std::string& source, std::ostream& out,
                                     const cli::Report& note) {
        return rows = run(in, source, out, note);
    };
    if (follow) cli::request_stop();
    for (auto _ : state) cli::run_files(targets, counted, [](const std::string&) {});
    std::filesystem::remove_all(dir);
    if (rows != kRows) state.SkipWithError("not every row was read");
    report_bars(state, static_cast<std::int64_t>(kRows));
}

void BM_qor_tool_vexa_file_targets(benchmark::State& state) {
    time_targets(state, "qor_bench_targets_", false);
}
BENCHMARK(BM_qor_tool_vexa_file_targets)->Unit(benchmark::kMillisecond);

void BM_qor_tool_vexa_followed_file(benchmark::State& state) {
    time_targets(state, "qor_bench_followed_", true);
}
BENCHMARK(BM_qor_tool_vexa_followed_file)->Unit(benchmark::kMillisecond);

// What a live run hands its output, as on a pipe: the writes and flushes
// per row (counters writes_per_row, flushes_per_row), counted by the
// stream buffer they reach.
class CountingBuffer : public std::streambuf {
  public:
    std::size_t writes = 0;
    std::size_t flushes = 0;

  protected:
    std::streamsize xsputn(const char*, std::streamsize size) override {
        ++writes;
        return size;
    }
    int_type overflow(int_type c) override {
        ++writes;
        return traits_type::not_eof(c);
    }
    int sync() override {
        ++flushes;
        return 0;
    }
};

void BM_qor_tool_vexa_live_writes(benchmark::State& state) {
    const auto dir = bench_dir("qor_bench_live_");
    const std::string input = write_csv(dir / "prices.csv", kFileRows);
    cli::VexaOptions options;
    options.input.live = true;
    CountingBuffer counts;
    std::size_t rows = 0;
    for (auto _ : state) {
        counts = CountingBuffer();
        std::ifstream in(input, std::ios::binary);
        std::ostream out(&counts);
        rows = cli::run_vexa(in, input, out, options);
    }
    std::filesystem::remove_all(dir);
    if (rows != kFileRows) state.SkipWithError("not every row was read");
    // The header goes out with the first row.
    state.counters["writes_per_row"] =
        static_cast<double>(counts.writes) / static_cast<double>(rows);
    state.counters["flushes_per_row"] =
        static_cast<double>(counts.flushes) / static_cast<double>(rows);
    report_bars(state, static_cast<std::int64_t>(kFileRows));
}
BENCHMARK(BM_qor_tool_vexa_live_writes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qor::bench

namespace qor::bench {
namespace {

std::size_t file_count() {
    const char* text = std::getenv("QOR_BENCH_FILES");
    return text != nullptr && std::atoi(text) > 0 ? static_cast<std::size_t>(std::atoi(text))
                                                  : kDefaultFiles;
}

// Every file is a hard link to one generated file: the run reads each one
// as a file of its own, without minutes spent writing them first.
void BM_qor_tool_many_files(benchmark::State& state) {
    const auto dir = bench_dir("qor_bench_files_");
    const std::string first = write_csv(dir / "f0.csv", kFileRows);
    std::vector<std::string> inputs = {first};
    for (std::size_t f = 1; f < file_count(); ++f) {
        std::string leaf = "f";
        leaf += std::to_string(f);
        leaf += ".csv";
        const auto name = dir / leaf;
        std::filesystem::create_hard_link(first, name);
        inputs.push_back(name.string());
    }
    const auto out = dir / "out";
    const cli::FileRun run = [](std::istream& in, const std::string& source, std::ostream& o,
                                const cli::Report&) {
        return cli::run_vexa(in, source, o, cli::VexaOptions{});
    };
    const auto jobs = static_cast<unsigned>(state.range(0));
    std::size_t rows = 0;
    std::size_t failed = 0;
    for (auto _ : state) {
        const cli::BatchResult result =
            cli::run_batch(inputs, out, jobs, run, [](const std::string&) {});
        rows = result.rows;
        failed += result.failed;
    }
    std::filesystem::remove_all(dir);
    if (failed != 0 || rows != inputs.size() * kFileRows) state.SkipWithError("a file failed");
    report_bars(state, static_cast<std::int64_t>(rows));
    state.counters["files"] = static_cast<double>(inputs.size());
    state.counters["threads"] = jobs;
}
BENCHMARK(BM_qor_tool_many_files)
    ->ArgName("jobs")
    ->Arg(1)
    ->Arg(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);

// symbol,date,close: every symbol's bar of a day, then the next day's.
std::string write_long_csv(const std::filesystem::path& path) {
    const std::vector<float> walk = random_walk(kSymbolRows + kSymbols, 7);
    std::string text = "symbol,date,close\n";
    text.reserve(kSymbols * kSymbolRows * 30);
    char number[32];
    for (std::size_t day = 0; day < kSymbolRows; ++day) {
        const std::string date = std::to_string(20000101 + day);
        for (std::size_t s = 0; s < kSymbols; ++s) {
            // Appended piece by piece: "S" + string trips a false -Wrestrict
            // of GCC 12 at -O3.
            text += 'S';
            text += std::to_string(s);
            text += ',';
            text += date;
            text += ',';
            const float price = walk[day + s] * (1.0f + 0.001f * static_cast<float>(s));
            text.append(number, std::to_chars(number, number + sizeof number, price).ptr);
            text.push_back('\n');
        }
    }
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

void BM_qor_tool_long_format(benchmark::State& state) {
    const auto dir = bench_dir("qor_bench_long_");
    const std::string input = write_long_csv(dir / "long.csv");
    std::size_t rows = 0;
    for (auto _ : state) {
        std::ifstream in(input, std::ios::binary);
        std::ofstream out(dir / "out.csv", std::ios::binary);
        rows = cli::run_vexa(in, input, out, cli::VexaOptions{});
    }
    std::filesystem::remove_all(dir);
    if (rows != kSymbols * kSymbolRows) state.SkipWithError("not every row was read");
    report_bars(state, static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_qor_tool_long_format)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace
}  // namespace qor::bench

namespace qor::bench {
namespace {

// qor chart --symbol on a file of many symbols with a few rows each: the
// cost per row must not grow with the symbols seen before it.
void BM_qor_tool_chart_symbols(benchmark::State& state) {
    constexpr std::size_t kRowsPerSymbol = 4;
    const auto symbols = static_cast<std::size_t>(state.range(0));
    std::string text = "symbol,date,close\n";
    for (std::size_t day = 0; day < kRowsPerSymbol; ++day) {
        for (std::size_t s = 0; s < symbols; ++s) {
            text += 'S';
            text += std::to_string(s);
            text += ",2024-01-0";
            text += std::to_string(day + 1);
            text += ",1";
            text += std::to_string(s % 10);
            text += '\n';
        }
    }
    cli::ChartOptions options;
    options.symbol = "S0";
    std::size_t rows = 0;
    for (auto _ : state) {
        std::istringstream in(text);
        std::ostringstream out;
        rows = cli::run_chart(in, "symbols.csv", out, options);
    }
    if (rows != kRowsPerSymbol) state.SkipWithError("not every row of S0 was read");
    report_bars(state, static_cast<std::int64_t>(symbols * kRowsPerSymbol));
}
BENCHMARK(BM_qor_tool_chart_symbols)
    ->ArgName("symbols")
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);

// Three rows of `columns` text cells, then two inputs for the projector's
// two-input example.
void BM_qor_tool_tavo_wide(benchmark::State& state) {
    const auto columns = static_cast<std::size_t>(state.range(0));
    const auto dir = bench_dir("qor_bench_wide_");
    std::string text;
    for (std::size_t c = 0; c < columns; ++c) text += c == 0 ? "t" : ",t";
    text += ",a,b\n";
    for (int r = 0; r < 3; ++r) {
        for (std::size_t c = 0; c < columns; ++c) text += c == 0 ? "x" : ",x";
        text += ",14,25\n";
    }
    const auto input = dir / "wide.csv";
    std::ofstream(input, std::ios::binary) << text;
    constexpr std::array<double, 10> kCoefficients = {4, 2, 1, 2, 3, 4, 10, 20, 2, 5};
    std::string bytes(sizeof kCoefficients, '\0');
    std::memcpy(bytes.data(), kCoefficients.data(), sizeof kCoefficients);
    const auto coef = dir / "model.coef";
    std::ofstream(coef, std::ios::binary) << bytes;
    cli::TavoOptions options;
    options.coef = coef.string();
    std::size_t rows = 0;
    for (auto _ : state) {
        std::ifstream in(input, std::ios::binary);
        std::ostringstream out;
        rows = cli::run_tavo(in, input.string(), out, options);
    }
    std::filesystem::remove_all(dir);
    if (rows != 3) state.SkipWithError("not every row was read");
    state.counters["columns"] = static_cast<double>(columns);
}
BENCHMARK(BM_qor_tool_tavo_wide)
    ->ArgName("columns")
    ->Arg(100'000)
    ->Arg(400'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qor::bench
