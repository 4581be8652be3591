#include "cli/demo_series.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>

namespace qor::cli {

namespace {

constexpr std::uint64_t kSeed = 0x51A7E5EEDULL;
constexpr double kStartPrice = 100.0;

// A stretch of bars with one daily volatility and drift (as fractions).
struct Regime {
    int bars;
    double volatility;
    double drift;
};

constexpr std::array<Regime, 6> kRegimes = {{
    {220, 0.006, 0.0008},   // calm rise
    {140, 0.022, 0.0006},   // volatile rise
    {200, 0.007, 0.0011},   // calm, steeper rise
    {150, 0.024, -0.0022},  // the trend turns: volatile fall
    {190, 0.006, -0.0009},  // calm fall
    {100, 0.015, 0.0004},   // unsettled
}};

constexpr std::chrono::year_month_day kFirstDay{std::chrono::year{2021}, std::chrono::January,
                                                std::chrono::day{4}};

// splitmix64: tiny, seeded, and the same everywhere, unlike the standard
// library's distributions.
class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}

    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

    // Near-normal: the sum of twelve uniforms less six, by plain arithmetic
    // so that no library function can differ between machines.
    double normal() {
        double sum = 0.0;
        for (int k = 0; k < 12; ++k) sum += uniform();
        return sum - 6.0;
    }

  private:
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    std::uint64_t state_;
};

std::string iso_date(std::chrono::year_month_day day) {
    const auto two = [](unsigned v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
    return std::to_string(static_cast<int>(day.year())) + "-" +
           two(static_cast<unsigned>(day.month())) + "-" + two(static_cast<unsigned>(day.day()));
}

std::chrono::sys_days next_business_day(std::chrono::sys_days day) {
    do {
        day += std::chrono::days{1};
    } while (std::chrono::weekday{day} == std::chrono::Saturday ||
             std::chrono::weekday{day} == std::chrono::Sunday);
    return day;
}

}  // namespace

DemoSeries demo_series() {
    DemoSeries series;
    Random random(kSeed);
    double price = kStartPrice;
    std::chrono::sys_days day{kFirstDay};
    for (const Regime& regime : kRegimes) {
        for (int bar = 0; bar < regime.bars; ++bar) {
            price *= 1.0 + regime.drift + regime.volatility * random.normal();
            series.prices.push_back(static_cast<float>(std::round(price * 100.0) / 100.0));
            series.dates.push_back(iso_date(std::chrono::year_month_day{day}));
            day = next_business_day(day);
        }
    }
    return series;
}

}  // namespace qor::cli
