#include "cli/chart_line.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace qor::cli {

namespace {

constexpr std::size_t kBucketsPerColumn = 2;
constexpr std::size_t kMostPerBucket = 4;

// Appends the first, the last, the lowest and the highest point of the group
// (the earliest of equal values), in bar order. A dropped point's break
// passes to the next point kept, so that a gap in the series stays a gap.
void append_extremes(std::span<const LinePoint> group, std::vector<LinePoint>& out) {
    std::size_t low = 0;
    std::size_t high = 0;
    for (std::size_t i = 1; i < group.size(); ++i) {
        if (group[i].value < group[low].value) low = i;
        if (group[i].value > group[high].value) high = i;
    }
    bool breaks = false;
    for (std::size_t i = 0; i < group.size(); ++i) {
        breaks = breaks || group[i].breaks;
        if (i == 0 || i + 1 == group.size() || i == low || i == high) {
            out.push_back({group[i].bar, group[i].value, breaks});
            breaks = false;
        }
    }
}

// The extremes of each run of points whose bars have the same key.
template <class Key>
std::vector<LinePoint> keep_extremes(std::span<const LinePoint> points, Key key) {
    std::vector<LinePoint> out;
    for (std::size_t start = 0; start < points.size();) {
        const auto group = key(points[start].bar);
        std::size_t end = start + 1;
        while (end < points.size() && key(points[end].bar) == group) ++end;
        append_extremes(points.subspan(start, end - start), out);
        start = end;
    }
    return out;
}

}  // namespace

ChartLine::ChartLine(std::size_t columns)
    : capacity_(std::max<std::size_t>(1, columns) * kBucketsPerColumn) {}

ChartLine ChartLine::of(std::span<const float> values, std::size_t columns) {
    ChartLine line(columns);
    for (const float v : values) line.add(v);
    return line;
}

void ChartLine::add(float value) {
    const std::uint64_t bar = bars_++;
    if (!std::isfinite(value)) {
        gap_ = true;
        return;
    }
    const auto bucket = [&](std::uint64_t b) { return b >> shift_; };
    if (!kept_.empty() && bucket(kept_.back().bar) != bucket(bar) && buckets_ == capacity_) {
        coarsen();
    }
    const bool joins = !kept_.empty() && bucket(kept_.back().bar) == bucket(bar);
    if (kept_.empty()) {
        lowest_ = highest_ = value;
    } else {
        lowest_ = std::min(lowest_, static_cast<double>(value));
        highest_ = std::max(highest_, static_cast<double>(value));
    }
    kept_.push_back({bar, value, gap_});
    gap_ = false;
    if (!joins) {
        ++buckets_;
        return;
    }
    // The last bucket now has at most five points; keep its four.
    std::size_t start = kept_.size() - 1;
    while (start > 0 && bucket(kept_[start - 1].bar) == bucket(bar)) --start;
    if (kept_.size() - start <= kMostPerBucket) return;
    std::array<LinePoint, kMostPerBucket + 1> group{};
    std::copy(kept_.begin() + static_cast<std::ptrdiff_t>(start), kept_.end(), group.begin());
    kept_.resize(start);
    append_extremes(group, kept_);
}

void ChartLine::coarsen() {
    ++shift_;
    kept_ = keep_extremes(kept_, [&](std::uint64_t bar) { return bar >> shift_; });
    buckets_ = 0;
    for (std::size_t i = 0; i < kept_.size(); ++i) {
        if (i == 0 || (kept_[i].bar >> shift_) != (kept_[i - 1].bar >> shift_)) ++buckets_;
    }
}

std::vector<LinePoint> ChartLine::points(std::size_t columns) const {
    const double per_bar =
        static_cast<double>(columns) / static_cast<double>(std::max<std::uint64_t>(bars_, 1));
    // A bucket belongs to the column of its first bar, so that each column's
    // four points are those of whole buckets.
    return keep_extremes(kept_, [&](std::uint64_t bar) {
        const std::uint64_t first = (bar >> shift_) << shift_;
        return static_cast<std::uint64_t>(std::floor(static_cast<double>(first) * per_bar));
    });
}

BarLabels::BarLabels(std::size_t capacity) : capacity_(std::max<std::size_t>(2, capacity)) {}

void BarLabels::add(std::string_view label) {
    const std::uint64_t bar = bars_++;
    widest_ = std::max(widest_, label.size());
    if ((bar & ((std::uint64_t{1} << shift_) - 1)) != 0) return;
    if (kept_.size() == capacity_) {
        // Keep every other label: those of the multiples of 2^(shift + 1).
        for (std::size_t i = 1; 2 * i < kept_.size(); ++i) kept_[i] = std::move(kept_[2 * i]);
        kept_.resize((kept_.size() + 1) / 2);
        ++shift_;
        if ((bar & ((std::uint64_t{1} << shift_) - 1)) != 0) return;
    }
    kept_.emplace_back(label);
}

BarLabels::Kept BarLabels::at_or_before(std::uint64_t bar) const {
    const std::size_t i =
        std::min<std::size_t>(static_cast<std::size_t>(bar >> shift_), kept_.size() - 1);
    return {static_cast<std::uint64_t>(i) << shift_, kept_[i]};
}

}  // namespace qor::cli
