// The qor tool end to end: a generated 1,000,000-row CSV file (a date and a
// price per row) read, run through the adaptive average and written as CSV,
// through the same function the `qor vexa` command calls.
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench.hpp"
#include "cli/commands.hpp"
#include "series.hpp"

namespace qor::bench {
namespace {

constexpr std::size_t kRows = 1'000'000;

// date,close with one row per minute of a seeded random walk.
std::string write_csv(const std::filesystem::path& path) {
    const std::vector<float> prices = random_walk(kRows / 2, 2024);
    std::string text = "date,close\n";
    text.reserve(kRows * 28);
    using namespace std::chrono;
    const sys_days start = year{2024} / January / 2;
    char number[32];
    for (std::size_t i = 0; i < kRows; ++i) {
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

void BM_qor_tool_vexa(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("qor_bench_tool_" + std::to_string(static_cast<long>(::getpid())));
    std::filesystem::create_directories(dir);
    const std::string input = write_csv(dir / "prices.csv");
    const auto output = dir / "vexa.csv";
    std::size_t rows = 0;
    for (auto _ : state) {
        std::ifstream in(input, std::ios::binary);
        std::ofstream out(output, std::ios::binary);
        rows = cli::run_vexa(in, input, out, cli::VexaOptions{});
    }
    std::filesystem::remove_all(dir);
    if (rows != kRows) state.SkipWithError("not every row was read");
    report_bars(state, static_cast<std::int64_t>(kRows));
}
BENCHMARK(BM_qor_tool_vexa)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qor::bench
