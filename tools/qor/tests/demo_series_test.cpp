// The built-in series: the same on every run, daily business-day bars, with
// calm and volatile stretches and a trend that turns.
#include "cli/demo_series.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

namespace qor::cli {
namespace {

// Checks the built-in series by its properties instead of a stored copy. The first test calls
// demo_series() twice and compares the results, then walks the bars, turning each date text into a
// day through parse_day() to check weekdays and gaps. The second measures fixed ranges of bars
// with volatility(), so those ranges must move if the stretches of the series do.
std::chrono::sys_days parse_day(const std::string& text) {
    const int y = std::stoi(text.substr(0, 4));
    const unsigned m = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
    const unsigned d = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
    const std::chrono::year_month_day day{std::chrono::year{y}, std::chrono::month{m},
                                          std::chrono::day{d}};
    EXPECT_TRUE(day.ok()) << text;
    return day;
}

// Standard deviation of the daily log returns of bars [from, to).
double volatility(const DemoSeries& s, std::size_t from, std::size_t to) {
    double sum = 0.0, squares = 0.0;
    // The first return needs the bar before it, so from must be at least 1.
    for (std::size_t i = from; i < to; ++i) {
        const double r = std::log(static_cast<double>(s.prices[i]) / s.prices[i - 1]);
        sum += r;
        squares += r * r;
    }
    const double n = static_cast<double>(to - from);
    // The mean of the squares less the square of the mean. Returns of 0.01 and -0.01 give sum 0
    // and squares 0.0002, so the result is sqrt(0.0001) = 0.01.
    return std::sqrt(squares / n - (sum / n) * (sum / n));
}

TEST(DemoSeries, IsDeterministicDailyAndPricedInCents) {
    const DemoSeries s = demo_series();
    const DemoSeries again = demo_series();
    EXPECT_EQ(s.dates, again.dates);
    EXPECT_EQ(s.prices, again.prices);
    ASSERT_EQ(s.prices.size(), 1000u);
    ASSERT_EQ(s.dates.size(), s.prices.size());
    EXPECT_EQ(s.dates.front(), "2021-01-04");
    for (std::size_t i = 0; i < s.prices.size(); ++i) {
        SCOPED_TRACE(i);
        const std::chrono::weekday day{parse_day(s.dates[i])};
        EXPECT_NE(day, std::chrono::Saturday);
        EXPECT_NE(day, std::chrono::Sunday);
        if (i > 0) {
            const auto gap = parse_day(s.dates[i]) - parse_day(s.dates[i - 1]);
            // One day within a week, three from Friday to Monday; a skipped holiday would fail
            // here.
            EXPECT_TRUE(gap == std::chrono::days{1} || gap == std::chrono::days{3});
        }
        EXPECT_GT(s.prices[i], 0.0f);
        const double cents = static_cast<double>(s.prices[i]) * 100.0;
        // A float cannot hold most cent amounts exactly, hence the tolerance.
        EXPECT_NEAR(cents, std::round(cents), 1e-3);
    }
}

TEST(DemoSeries, AlternatesCalmAndVolatileStretchesAndTurnsItsTrend) {
    const DemoSeries s = demo_series();
    // The ranges leave 20 bars out between one stretch and the next, so the change from calm to
    // volatile falls in neither measurement.
    EXPECT_GT(volatility(s, 230, 350), 2.5 * volatility(s, 10, 210));  // calm, then volatile
    EXPECT_GT(volatility(s, 570, 700), 2.5 * volatility(s, 370, 550));
    EXPECT_GT(volatility(s, 570, 700), 2.5 * volatility(s, 720, 900));
    EXPECT_GT(s.prices[559], 1.3f * s.prices[0]);    // the rise
    EXPECT_LT(s.prices[899], 0.8f * s.prices[559]);  // the fall after the turn
}

}  // namespace
}  // namespace qor::cli
