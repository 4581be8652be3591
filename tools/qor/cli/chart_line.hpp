// A chart line that takes its series bar by bar and keeps only what a chart
// can show: of each pixel column, the first, the last, the lowest and the
// highest value. Memory is bounded by the chart's width, whatever the length
// of the series, and every point kept is a bar's exact value.
//
// While the number of bars is still unknown, bars are grouped into buckets of
// 2^k bars, k growing as the series does so that there are never more than
// twice as many buckets as pixel columns (each bucket is then narrower than a
// column); each bucket keeps its first, last, lowest and highest point. Once
// the series is complete, points() groups whole buckets into the pixel
// columns and keeps the same four of each column.
//
//   ChartLine line(880);
//   for (float v : values) line.add(v);          // NaN: a bar without a value
//   for (const LinePoint& p : line.points(880)) draw(p.bar, p.value, p.breaks);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor::cli {

struct LinePoint {
    std::uint64_t bar;  // 0-based
    float value;        // the series' value on that bar
    bool breaks;        // bars without a value lie between this point and the one before
};

class ChartLine {
  public:
    explicit ChartLine(std::size_t columns);

    // The line of a whole series.
    static ChartLine of(std::span<const float> values, std::size_t columns);

    // The next bar's value; one that is not finite leaves a gap in the line.
    void add(float value);

    std::uint64_t bars() const noexcept { return bars_; }
    bool empty() const noexcept { return kept_.empty(); }
    // The lowest and highest values added (only meaningful when not empty).
    double lowest() const noexcept { return lowest_; }
    double highest() const noexcept { return highest_; }
    // Points kept so far: at most four per bucket.
    std::size_t kept() const noexcept { return kept_.size(); }

    // The points to draw in bar order when bars() bars span `columns` pixel
    // columns: at most four per column.
    std::vector<LinePoint> points(std::size_t columns) const;

  private:
    void coarsen();

    std::vector<LinePoint> kept_;
    std::size_t capacity_;  // most buckets
    std::size_t buckets_ = 0;
    unsigned shift_ = 0;  // buckets of 2^shift_ bars
    std::uint64_t bars_ = 0;
    bool gap_ = false;
    double lowest_ = 0.0;
    double highest_ = 0.0;
};

// The labels (dates) of the bars, of which a time axis needs a few: keeps the
// label of every 2^k-th bar, at most `capacity` of them.
class BarLabels {
  public:
    explicit BarLabels(std::size_t capacity);

    void add(std::string_view label);

    std::uint64_t bars() const noexcept { return bars_; }
    // Bytes of the longest label added.
    std::size_t widest() const noexcept { return widest_; }

    struct Kept {
        std::uint64_t bar;
        std::string_view label;
    };
    // The kept bar nearest at or before `bar` (bar < bars()).
    Kept at_or_before(std::uint64_t bar) const;

  private:
    std::vector<std::string> kept_;  // labels of bars 0, 2^shift_, 2 * 2^shift_, ...
    std::size_t capacity_;
    unsigned shift_ = 0;
    std::uint64_t bars_ = 0;
    std::size_t widest_ = 0;
};

}  // namespace qor::cli
