// The HTML chart's reading of candle and volume columns, and its buckets.
#include "cli/chart_html.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/errors.hpp"

namespace qor::cli {
namespace {

// Checks the HTML chart from column detection to the finished page, with files held in strings. A
// table of these cases pairs a file's text with the columns, first values and number of rows that
// ChartReader should find. Further tests feed rows through ChartReader into HtmlChart and look for
// exact pieces of its JSON, or run the whole chart command and compare pages. The tests that need
// the full page first ask whether the build has the charting library, since document throws
// without it.
struct ReadCase {
    const char* name;
    std::string text;
    std::vector<std::string> columns;  // --column
    bool candles;
    bool volume;
    float first_price;
    float first_volume;  // NaN: none
    std::size_t rows;
};

TEST(ChartReader, FindsCandleAndVolumeColumnsByTheirNames) {
    // NaN equals nothing, itself included, so it cannot be compared; the volume flag decides
    // whether the first volume is checked.
    const float none = std::nanf("");
    // Some cases separate rules that are easily mixed up. In the platform export, 900 is expected
    // from <VOL> although <TICKVOL>, with 7, stands before it. A file without a header has enough
    // numbers for a candle but gets none, as there are no names to go by. With --column Open the
    // price is the open, 1.0, and the candle is still found.
    const std::vector<ReadCase> cases = {
        {"named",
         "Date,Open,High,Low,Close,Volume\n2024-01-02,1,2,0.5,1.5,100\n2024-01-03,1.5,3,1,2,200\n",
         {},
         true,
         true,
         1.5f,
         100.0f,
         2},
        {"platform export, <VOL> before <TICKVOL>",
         "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\n"
         "20240102\t093000\t1\t2\t0.5\t1.5\t7\t900\n",
         {},
         true,
         true,
         1.5f,
         900.0f,
         1},
        {"no high and low: no candles",
         "date,open,close\n2024-01-02,1,1.5\n",
         {},
         false,
         false,
         1.5f,
         none,
         1},
        {"headerless: the fourth number",
         "20240102 093000;1;2;0.5;1.5;100\n",
         {},
         false,
         false,
         1.5f,
         none,
         1},
        {"--column Open",
         "Date,Open,High,Low,Close\n2024-01-02,1,2,0.5,1.5\n",
         {"Open"},
         true,
         false,
         1.0f,
         none,
         1},
        {"CR line ends",
         "Date,Open,High,Low,Close,Vol\r2024-01-02,1,2,0.5,1.5,5\r2024-01-03,1,2,1,2,6\r",
         {},
         true,
         true,
         1.5f,
         5.0f,
         2},
        {"one row, no line end",
         "Date,Close,Volume\n2024-01-02,1.5,3",
         {},
         false,
         true,
         1.5f,
         3.0f,
         1},
    };
    for (const ReadCase& c : cases) {
        // Adds the case's name to a failure message, which would otherwise show only a line shared
        // by all the cases.
        SCOPED_TRACE(c.name);
        std::istringstream in(c.text);
        ColumnRequest request;
        request.columns = c.columns;
        ChartReader reader(in, "prices.csv", request, true);
        // A reference into reader, which has to outlive it.
        PriceReader& rows = reader.rows();
        // The columns are known before the first call of next, so they are checked without taking
        // a row.
        EXPECT_EQ(reader.columns().candles(), c.candles);
        EXPECT_EQ(reader.columns().volume.has_value(), c.volume);
        // Stops the test if there is no row, since the values read below need a current one.
        ASSERT_TRUE(rows.next());
        EXPECT_EQ(rows.value(0), c.first_price);
        if (c.volume) {
            EXPECT_EQ(rows.value(*reader.columns().volume), c.first_volume);
        }
        // Starts at 1 because the first row has already been taken.
        std::size_t count = 1;
        while (rows.next()) ++count;
        EXPECT_EQ(count, c.rows);
    }
}

TEST(ChartReader, ReadsEveryRowAfterTheOnesReadAhead) {
    std::string text = "date,open,high,low,close\n";
    // The close is the row's own number, so a row lost or repeated where the read-ahead rows meet
    // the rest shows up in the count, and the last value shows that the end was reached. A float
    // holds whole numbers of this size exactly.
    for (int i = 0; i < 100000; ++i) text += "2024-01-02,1,2,0.5," + std::to_string(i) + "\n";
    std::istringstream in(text);
    ChartReader reader(in, "long.csv", {}, true);
    float last = -1.0f;
    std::size_t rows = 0;
    while (reader.rows().next()) {
        last = reader.rows().value(0);
        ++rows;
    }
    EXPECT_EQ(rows, 100000u);
    EXPECT_EQ(last, 99999.0f);
}

// Ten bars in buckets of at most 4: 4 of one bar, then 2 of two, then of four.
TEST(HtmlChart, MergesBucketsKeepingEachLastBarAndTheExtremes) {
    std::string text = "date,open,high,low,close,volume\n";
    // Bar i has open i, high 20 - i, low i.5, close i.25 and volume 10(i + 1). Highs fall while
    // the other values rise, so taking the wrong bar of a bucket changes the result. Quarters and
    // halves are exact in binary, which keeps the expected JSON text exact.
    for (int i = 0; i < 10; ++i) {
        const std::string v = std::to_string(i);
        text += "d" + v + "," + v + "," + std::to_string(20 - i) + "," + v + ".5," + v + ".25," +
                std::to_string(10 * (i + 1)) + "\n";
    }
    std::istringstream in(text);
    ChartReader reader(in, "t.csv", {}, true);
    HtmlChart html(reader.columns(), 4);
    while (reader.rows().next()) {
        const float price = reader.rows().value(0);
        // The second series has no value at the last bar, 9.25, to see how a bucket that ends in a
        // gap is written.
        const std::vector<float> values = {price, price == 9.25f ? std::nanf("") : 2 * price};
        html.add(reader.columns().read(reader.rows()), values,
                 "d" + std::to_string(static_cast<int>(price)));
    }
    // The buckets hold bars 0 to 3, 4 to 7 and 8 to 9; the last one is not full.
    EXPECT_EQ(html.points(), 3u);
    ChartData chart;
    chart.title = "t <b>";
    // The series are listed in the order of the values passed to add: price first, then the
    // average.
    chart.series.push_back({SeriesKind::price, "close"});
    chart.series.push_back({SeriesKind::average, "average"});
    const std::string json = html.data_json(chart);
    // Angle brackets are escaped so that a title cannot end the script element that the data sits
    // in.
    EXPECT_NE(json.find("\"title\":\"t \\u003cb\\u003e\""), std::string::npos) << json;
    // Each entry is the index of the last bar in its bucket.
    EXPECT_NE(json.find("\"bucket\":4,\"bars\":[3,7,9]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"labels\":[\"d3\",\"d7\",\"d9\"]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"open\":[0,4,8]"), std::string::npos) << json;
    // The largest high is that of the first bar: 20 - 0, 20 - 4 and 20 - 8.
    EXPECT_NE(json.find("\"high\":[20,16,12]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"low\":[0.5,4.5,8.5]"), std::string::npos) << json;
    // Volumes are summed: 10 + 20 + 30 + 40 = 100, 50 + 60 + 70 + 80 = 260 and 90 + 100 = 190.
    EXPECT_NE(json.find("\"volume\":[100,260,190]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"values\":[3.25,7.25,9.25]"), std::string::npos) << json;
    // Twice the closes 3.25 and 7.25, then null: the gap at bar 9 is kept, not filled with the
    // 16.5 of bar 8.
    EXPECT_NE(json.find("\"values\":[6.5,14.5,null]"), std::string::npos) << json;
}

TEST(HtmlChart, PageEmbedsEverythingOrSaysTheBuildLacksIt) {
    ChartData chart;
    chart.title = "page";
    chart.series.push_back({SeriesKind::price, "close"});
    const HtmlChart html(CandleColumns{}, 4);
    // Both kinds of build are tested: without the library, document must refuse with UsageError
    // and not return a page that cannot draw.
    if (!html_chart_available()) {
        EXPECT_THROW((void)html.document(chart), UsageError);
        return;
    }
    const std::string page = html.document(chart);
    // Searching backwards from position 0 can match only at the start, so this tests the beginning
    // of the page.
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.find("MIT"), std::string::npos);
    // Nothing to fetch: no linked style sheet or script.
    EXPECT_EQ(page.find("<link"), std::string::npos);
    EXPECT_EQ(page.find("<script src"), std::string::npos);
    EXPECT_NE(page.find("const QOR = {"), std::string::npos);
}

}  // namespace
}  // namespace qor::cli

namespace qor::cli {
namespace {

// A file listed newest first is drawn as the same file oldest first, each
// bar with its own candle.
TEST(HtmlChart, NewestFirstFileGivesTheSamePage) {
    if (!html_chart_available()) GTEST_SKIP() << "built without the charting library";
    std::vector<std::string> rows;
    for (int i = 0; i < 60; ++i) {
        char day[16];
        // Months of 28 days keep the dates valid and rising: i = 27 is 2024-01-28, i = 28 is
        // 2024-02-01 and i = 59 is 2024-03-04.
        std::snprintf(day, sizeof day, "2024-%02d-%02d", 1 + i / 28, 1 + i % 28);
        // The remainder makes the closes jump about, so a candle paired with the wrong bar would
        // change the page. The prices are multiples of 0.25, which to_string writes without
        // rounding.
        const double close = 100.0 + (i * 37 % 23) * 0.25 + i * 0.5;
        rows.push_back(std::string(day) + "," + std::to_string(close - 1) + "," +
                       std::to_string(close + 2) + "," + std::to_string(close - 2) + "," +
                       std::to_string(close) + "," + std::to_string(1000 + i) + "\n");
    }
    const std::string header = "date,open,high,low,close,volume\n";
    std::string oldest = header;
    std::string newest = header;
    for (const auto& row : rows) oldest += row;
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) newest += *row;
    ChartOptions options;
    options.html = true;
    // Both runs use the same file name and options, so the order of the rows is the only
    // difference between them.
    const auto page = [&](const std::string& text) {
        std::istringstream in(text);
        std::ostringstream out;
        run_chart(in, "prices.csv", out, options);
        return out.str();
    };
    const std::string in_order = page(oldest);
    // Makes sure that candles are in the page; two pages without them could be equal and prove
    // nothing about the pairing.
    EXPECT_NE(in_order.find("\"open\":["), std::string::npos);
    EXPECT_EQ(page(newest), in_order);
}

}  // namespace
}  // namespace qor::cli
