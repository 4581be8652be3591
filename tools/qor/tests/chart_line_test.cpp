// Chart lines of long series: bounded memory, at most four points per pixel
// column, every point a bar's exact value, gaps kept as gaps.
#include "cli/chart_line.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "cli/chart.hpp"

namespace qor::cli {
namespace {

// NaN marks a bar that has no value, and the checks below tell such bars apart with std::isfinite.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Serves both as the width given to ChartLine and as the column count in column_of, so the tested
// bounds and the drawn columns refer to the same grid.
constexpr std::size_t kColumns = 100;

// A seeded random walk with spikes and gaps: single missing bars, runs of
// them, and a stretch where every other bar is missing.
std::vector<float> hostile_series(std::size_t bars) {
    // The seed is fixed, so a given bar count yields the same series on every run and a failure
    // can be repeated.
    std::vector<float> values(bars);
    std::uint64_t state = 12345;
    double price = 1000.0;
    for (std::size_t i = 0; i < bars; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // Shifting by 11 leaves 53 random bits, as many as a double's mantissa holds; scaled by 2
        // to the power -53 they give a number in [0, 1), so each step lies in [-0.5, 0.5).
        const double step = static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5;
        price += step;
        // A spike triples just the stored value; the walk goes on from the unspiked price, so the
        // extreme is one bar wide and is lost if its bar is dropped.
        const bool spike = i % 9973 == 17;
        // With 1000 bars this empties bar 5, bars 333 to 382 and the even bars from 500 on. For
        // the sizes used with the end checks below, the first and last bars keep their values.
        const bool gap = i % 7919 == 5 || (i >= bars / 3 && i < bars / 3 + 50) ||
                         (i >= bars / 2 && i < bars / 2 + 5000 && i % 2 == 0);
        values[i] = gap ? kNaN : static_cast<float>(spike ? price * 3.0 : price);
    }
    return values;
}

// Needs bar below bars, which keeps the result below kColumns: of 1000 bars, bar 999 gives
// floor(99.9), column 99.
std::size_t column_of(std::uint64_t bar, std::size_t bars) {
    return static_cast<std::size_t>(
        std::floor(static_cast<double>(bar) * kColumns / static_cast<double>(bars)));
}

// Looks strictly between a and b, so a must be less than b. Neighbouring bars give an empty range
// and therefore no gap.
bool gap_between(const std::vector<float>& values, std::uint64_t a, std::uint64_t b) {
    return std::any_of(values.begin() + static_cast<std::ptrdiff_t>(a) + 1,
                       values.begin() + static_cast<std::ptrdiff_t>(b),
                       [](float v) { return !std::isfinite(v); });
}

TEST(ChartLine, KeepsExactExtremesOfEachColumnInBoundedMemory) {
    for (const std::size_t bars : {std::size_t{1000}, std::size_t{65537}, std::size_t{1000000}}) {
        SCOPED_TRACE(bars);
        const std::vector<float> values = hostile_series(bars);
        ChartLine line(kColumns);
        std::size_t most_kept = 0;
        for (const float v : values) {
            // The kept count is sampled after every add, so a peak in mid-series counts too, not
            // just the final size. The limit is 804 whether 1000 or 1000000 bars went in.
            line.add(v);
            most_kept = std::max(most_kept, line.kept());
        }
        EXPECT_LE(most_kept, 4 * 2 * kColumns + 4) << "memory follows the width";
        const std::vector<LinePoint> points = line.points(kColumns);

        std::map<std::size_t, std::size_t> per_column;
        double lowest = INFINITY;
        double highest = -INFINITY;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const LinePoint& p = points[i];
            // Must hold before values is indexed with p.bar.
            ASSERT_LT(p.bar, bars);
            // Comparing bits rather than numbers demands the stored float itself: an averaged or
            // rounded value fails, and so does a zero of the other sign.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(p.value),
                      std::bit_cast<std::uint32_t>(values[p.bar]))
                << "bar " << p.bar;
            if (i > 0) {
                // Strictly rising bars rule out duplicates and also meet the precondition of
                // gap_between in the next check.
                ASSERT_LT(points[i - 1].bar, p.bar);
                ASSERT_EQ(p.breaks, gap_between(values, points[i - 1].bar, p.bar))
                    << "a line joins two points exactly where no bar between lacks a value, bar "
                    << p.bar;
            }
            ++per_column[column_of(p.bar, bars)];
            lowest = std::min(lowest, static_cast<double>(p.value));
            highest = std::max(highest, static_cast<double>(p.value));
        }
        // A column's points come from whole buckets, narrower than a column:
        // at most a bucket's four stray into the next column.
        for (const auto& [column, count] : per_column) EXPECT_LE(count, 8u) << column;
        EXPECT_LE(points.size(), 4 * kColumns);
        EXPECT_EQ(lowest, line.lowest());
        EXPECT_EQ(highest, line.highest());

        // Each column's extremes are drawn in it or beside it.
        std::vector<double> low(kColumns, INFINITY), high(kColumns, -INFINITY);
        for (const LinePoint& p : points) {
            const std::size_t c = column_of(p.bar, bars);
            // Each point counts for its own column and both neighbours, since a bucket can
            // straddle a column edge. Column 0 is handled apart because c - 1 would wrap around in
            // an unsigned type.
            for (std::size_t n = c == 0 ? 0 : c - 1; n <= std::min(c + 1, kColumns - 1); ++n) {
                low[n] = std::min(low[n], static_cast<double>(p.value));
                high[n] = std::max(high[n], static_cast<double>(p.value));
            }
        }
        for (std::size_t i = 0; i < bars; ++i) {
            if (!std::isfinite(values[i])) continue;
            const std::size_t c = column_of(i, bars);
            // A column with no point in or beside it still has low at infinity, so a valued bar
            // there fails as well.
            ASSERT_GE(values[i], low[c]) << "bar " << i;
            ASSERT_LE(values[i], high[c]) << "bar " << i;
        }
        EXPECT_EQ(points.front().bar, 0u);
        EXPECT_EQ(points.back().bar, bars - 1);
    }
}

TEST(ChartLine, KeepsEveryBarWhileBarsAreFewerThanColumns) {
    const std::vector<float> values = {1.0f, kNaN, 3.0f, 2.0f, 2.0f, kNaN, kNaN, 7.0f};
    const std::vector<LinePoint> points = ChartLine::of(values, kColumns).points(kColumns);
    const std::vector<std::uint64_t> bars = {0, 2, 3, 4, 7};
    // Bar 2 breaks because bar 1 is missing, and bar 7 because bars 5 and 6 are. The first point
    // has nothing before it to break from, and the equal values of bars 3 and 4 are both kept.
    const std::vector<bool> breaks = {false, true, false, false, true};
    ASSERT_EQ(points.size(), bars.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(points[i].bar, bars[i]);
        EXPECT_EQ(points[i].value, values[bars[i]]);
        EXPECT_EQ(points[i].breaks, breaks[i]);
    }
    EXPECT_TRUE(ChartLine::of(std::vector<float>(5, kNaN), kColumns).points(kColumns).empty());
}

TEST(BarLabels, KeepsFewLabelsEachTheLabelOfItsBar) {
    constexpr std::size_t kCapacity = 64;
    BarLabels labels(kCapacity);
    constexpr std::uint64_t kBars = 200000;
    for (std::uint64_t i = 0; i < kBars; ++i) labels.add("bar " + std::to_string(i));
    EXPECT_EQ(labels.widest(), std::string("bar 199999").size());
    for (const std::uint64_t i :
         {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{77777}, kBars - 1}) {
        const BarLabels::Kept kept = labels.at_or_before(i);
        EXPECT_LE(kept.bar, i);
        // The kept label may lag the asked bar by less than 2 * 200000 / 64 = 6250 bars. For bar 0
        // the check above leaves bar 0 as the one possible answer.
        EXPECT_LT(i - kept.bar, 2 * kBars / kCapacity);
        EXPECT_EQ(kept.label, "bar " + std::to_string(kept.bar));
    }
}

TEST(ChartSvg, StaysSmallForMillionsOfBars) {
    const std::vector<float> values = hostile_series(2000000);
    ChartData chart;
    chart.series.push_back({SeriesKind::price, "price", ChartLine::of(values, kChartColumns)});
    chart.series.push_back({SeriesKind::average, "a", ChartLine::of(values, kChartColumns)});
    chart.series.push_back({SeriesKind::index, "i", ChartLine::of(values, kChartColumns)});
    chart.dated = true;
    for (std::size_t i = 0; i < values.size(); ++i) chart.labels.add("2024-01-01");
    const std::string svg = chart_svg(chart);
    // The limit is a fixed byte count, far below one byte per bar, while data-bars must still
    // report the full 2000000.
    EXPECT_LT(svg.size(), 300u * 1000u);
    EXPECT_NE(svg.find("data-bars=\"2000000\""), std::string::npos);
}

}  // namespace
}  // namespace qor::cli
