// The chart as one self-contained HTML page (qor chart --html): the same
// lines as the SVG chart, drawn by uPlot (embedded, so the page needs no
// network), with zoom and pan, a crosshair whose readout shows the date,
// the price and every line's value, candlesticks when the file has open,
// high, low and close, and a volume panel when it has volume.
//
// The page holds at most kHtmlBuckets points per line, whatever the number
// of bars: while the series grows, bars are grouped into buckets of 2^k bars
// (as ChartLine groups them). A bucket shows its last bar's values (the date,
// the close, each indicator: each one a bar's exact value) with the first
// bar's open and the bucket's highest high and lowest low, and the sum of its
// volumes; without open, high and low, the price's highest and lowest value
// in the bucket are drawn as a band around its line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "cli/chart.hpp"
#include "cli/price_reader.hpp"

namespace qor::cli {

// Most points a line of the page holds: 8192 (at least 4096 once the series
// is longer than that).
inline constexpr std::size_t kHtmlBuckets = 8192;

// Whether this build embeds the charting library (--html is available).
bool html_chart_available() noexcept;

// A bar's open, high, low and volume; NaN for those the file has not.
struct Candle {
    float open;
    float high;
    float low;
    float volume;
};

// Value columns of a chart's reader after the price (value 0), if any.
struct CandleColumns {
    std::optional<std::size_t> open, high, low, volume;
    bool candles() const noexcept { return open && high && low; }
    // The current row's values of these columns.
    Candle read(PriceReader& row) const;
};

// The reader of a chart's rows. For an HTML chart it reads the header first
// and asks, after the price column, for the columns named open, high and
// low (all three or none) and volume (or vol, tickvol) where there are
// such; otherwise it is a PriceReader with the request as given.
class ChartReader {
  public:
    ChartReader(std::istream& in, const std::string& source, ColumnRequest request, bool html);

    PriceReader& rows() noexcept { return *rows_; }
    const CandleColumns& columns() const noexcept { return columns_; }

  private:
    // Hands out the bytes read ahead, then the rest of the input.
    class Prefixed : public std::streambuf {
      public:
        Prefixed(std::string prefix, std::streambuf* rest);

      protected:
        int_type underflow() override;

      private:
        std::string prefix_;
        std::streambuf* rest_;
        std::vector<char> buffer_;
    };

    std::unique_ptr<Prefixed> buffer_;
    std::unique_ptr<std::istream> stream_;
    std::optional<PriceReader> rows_;
    CandleColumns columns_;
};

class HtmlChart {
  public:
    explicit HtmlChart(CandleColumns columns, std::size_t capacity = kHtmlBuckets);

    // The next drawn bar, oldest first: its open, high, low and volume, its
    // values in the order of the chart's series (the price, the averages,
    // the indexes; NaN for none) and its date text.
    void add(const Candle& candle, std::span<const float> values, std::string_view label);

    std::size_t points() const noexcept { return buckets_.size(); }

    // The page's data, the object QOR of the page: the title, "log",
    // "bucket" (bars a point stands for), then one array each of "bars"
    // (each point's last bar), "labels", "open", "high", "low" (or "first",
    // "highest", "lowest" without candles), "volume" if any, and "series",
    // each with its "name", "kind" and "values"; null for a missing value.
    std::string data_json(const ChartData& chart) const;

    // The page. Throws UsageError when this build has no charting library.
    std::string document(const ChartData& chart) const;

  private:
    struct Bucket {
        std::uint64_t last_bar = 0;
        std::string label;
        float open = 0.0f;
        float high = 0.0f;
        float low = 0.0f;
        double volume = 0.0;
        std::vector<float> values;
    };

    void merge_pairs();

    CandleColumns columns_;
    std::size_t capacity_;
    std::vector<Bucket> buckets_;
    unsigned shift_ = 0;  // buckets of 2^shift_ bars
    std::uint64_t bars_ = 0;
};

}  // namespace qor::cli
