// qor chart's own options end to end: --compare (one labelled line per
// setting, each the export's values), --log, --from/--to, --title, and their
// errors; the date keys and the comparison they read.
#include "cli/chart_options.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cli/dates.hpp"
#include "cli/errors.hpp"
#include "cli/number.hpp"
#include "qor/rsi.hpp"
#include "qor/vexa.hpp"
#include "support.hpp"

namespace qor::cli {
namespace {

namespace fs = std::filesystem;
using test::attribute;
using test::read_file;
using test::run_qor;
using test::write_file;

constexpr std::size_t kBars = 150;

// Daily bars 2024-MM-DD (days 1 to 28) of a wavy series that grows tenfold,
// written with four decimals.
struct Fixture {
    std::vector<std::string> dates;
    std::vector<std::string> cells;
    std::vector<float> prices;
};

Fixture fixture(double start = 10.0) {
    Fixture f;
    for (std::size_t i = 0; i < kBars; ++i) {
        const double t = static_cast<double>(i);
        const double p = start * std::pow(10.0, t / (kBars - 1)) * (1.0 + 0.05 * std::sin(t / 4.0));
        char cell[32];
        std::snprintf(cell, sizeof cell, "%.4f", p);
        char date[16];
        std::snprintf(date, sizeof date, "2024-%02zu-%02zu", 1 + i / 28, 1 + i % 28);
        f.dates.push_back(date);
        f.cells.push_back(cell);
        f.prices.push_back(parse_float(cell).value);
    }
    return f;
}

std::string csv(const Fixture& f, bool with_dates = true) {
    std::string text = with_dates ? "Date,Close\n" : "Close\n";
    for (std::size_t i = 0; i < f.cells.size(); ++i) {
        text += (with_dates ? f.dates[i] + "," : std::string()) + f.cells[i] + "\n";
    }
    return text;
}

// How a panel maps values and bars onto the page, from its data attributes.
struct Panel {
    double low, high, top, bottom, left, right;
    std::uint64_t bars;
    bool log;

    double y(double v) const {
        const double t = log ? std::log(v / low) / std::log(high / low) : (v - low) / (high - low);
        return bottom - t * (bottom - top);
    }
    std::uint64_t bar(double x) const {
        return static_cast<std::uint64_t>(
            std::llround((x - left) / (right - left) * static_cast<double>(bars - 1)));
    }
};

Panel panel(const std::string& svg, const std::string& id) {
    const std::string start = "<g class=\"panel\" id=\"" + id + "\"";
    const auto number = [&](const char* name) { return std::stod(attribute(svg, start, name)); };
    return {number("data-low"),
            number("data-high"),
            number("data-top"),
            number("data-bottom"),
            number("data-left"),
            number("data-right"),
            static_cast<std::uint64_t>(number("data-bars")),
            attribute(svg, start, "data-scale") == "log"};
}

// The values a line must show: one per bar, NaN where it has none.
using Values = std::vector<float>;

Values average_of(const std::vector<float>& prices, float length, float phase) {
    Values out(prices.size());
    qor::vexa_series(prices, length, phase, out);
    return out;
}

Values index_of(const std::vector<float>& prices, float length) {
    Values out(prices.size());
    qor::rsi_series(prices, length, out);
    return out;
}

// Every bar with a value is drawn once, where the panel puts that value
// (coordinates are written to a tenth of a unit); `first` is the row of the
// chart's bar 0.
void expect_line(const std::string& svg, const std::string& css, const Panel& p,
                 const Values& values, std::size_t first = 0) {
    SCOPED_TRACE(css);
    const std::vector<test::Point> points = test::polyline_points(svg, css);
    std::size_t valued = 0;
    for (std::uint64_t bar = 0; bar < p.bars; ++bar) valued += std::isfinite(values[first + bar]);
    EXPECT_EQ(points.size(), valued);
    for (const test::Point& point : points) {
        const std::uint64_t bar = p.bar(point.x);
        ASSERT_LT(bar, p.bars);
        const float v = values[first + bar];
        ASSERT_TRUE(std::isfinite(v)) << "bar " << bar;
        EXPECT_NEAR(point.y, p.y(v), 0.051) << "bar " << bar;
    }
}

class ChartOptionsTool : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test::test_dir();
        write_file(dir_ / "p.csv", csv(bars_));
    }
    fs::path dir_;
    Fixture bars_ = fixture();
};

TEST_F(ChartOptionsTool, CompareDrawsOneLabelledLinePerSettingOfTheExportsValues) {
    const auto& prices = bars_.prices;
    struct Case {
        std::vector<std::string> args;
        std::string kind;  // average or index: the compared lines
        std::vector<std::string> legend;
        std::vector<Values> lines;
        Values other;  // the line of the other kind
    };
    const std::vector<Case> cases = {
        {{"--compare", "length=5,14,50"},
         "average",
         {"adaptive average (length 5, phase 0)", "adaptive average (length 14, phase 0)",
          "adaptive average (length 50, phase 0)"},
         {average_of(prices, 5, 0), average_of(prices, 14, 0), average_of(prices, 50, 0)},
         index_of(prices, 14)},
        {{"--compare", "phase=-100,0,100", "--length", "10", "--rsi-length", "9"},
         "average",
         {"adaptive average (length 10, phase -100)", "adaptive average (length 10, phase 0)",
          "adaptive average (length 10, phase 100)"},
         {average_of(prices, 10, -100), average_of(prices, 10, 0), average_of(prices, 10, 100)},
         index_of(prices, 9)},
        {{"--compare", "rsi-length=5,14,40", "--phase", "50"},
         "index",
         {"RSI (length 5)", "RSI (length 14)", "RSI (length 40)"},
         {index_of(prices, 5), index_of(prices, 14), index_of(prices, 40)},
         average_of(prices, 14, 50)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args = {"chart", "p.csv", "-o", "-"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const test::Run run = run_qor(dir_, args);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string& svg = run.out;
        const std::string legend = test::element(svg, "<g class=\"legend\">", "</g>");
        std::size_t at = 0;
        for (const std::string& label : c.legend) {
            at = legend.find(">" + label + "<", at);
            EXPECT_NE(at, std::string::npos) << label << " in order";
        }
        const bool averages = c.kind == "average";
        const Panel compared = panel(svg, averages ? "price-panel" : "index-panel");
        const Panel other = panel(svg, averages ? "index-panel" : "price-panel");
        EXPECT_EQ(compared.bars, kBars);
        for (std::size_t k = 0; k < c.lines.size(); ++k) {
            expect_line(svg, c.kind + "-" + std::to_string(k + 1), compared, c.lines[k]);
        }
        EXPECT_EQ(test::polylines(svg, c.kind).lines, 0u) << "no line of the kind is unnumbered";
        expect_line(svg, averages ? "index" : "average", other, c.other);
        expect_line(svg, "price", panel(svg, "price-panel"), prices);
    }
}

TEST_F(ChartOptionsTool, LogAxisPlacesValuesByTheirLogarithm) {
    const test::Run run = run_qor(dir_, {"chart", "--log", "p.csv", "-o", "-"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Panel p = panel(run.out, "price-panel");
    EXPECT_TRUE(p.log);
    expect_line(run.out, "price", p, bars_.prices);
    expect_line(run.out, "average", p, average_of(bars_.prices, 14, 0));
    // Over a tenfold range the ticks are 1, 2 and 5 times powers of ten.
    const std::string axis = test::element(run.out, "id=\"price-axis\"", "</g>");
    for (const char* tick : {">20<", ">50<", ">100<"}) {
        EXPECT_NE(axis.find(tick), std::string::npos) << tick;
    }
    const test::Run linear = run_qor(dir_, {"chart", "p.csv", "-o", "-"});
    EXPECT_FALSE(panel(linear.out, "price-panel").log);
}

TEST_F(ChartOptionsTool, DateRangeDrawsTheRowsWithinItOfTheWholeSeriesRun) {
    // Rows 28 to 83: 2024-02-01 to 2024-03-28; the indicators have run
    // from the first row on, so their values are those of the whole file.
    const test::Run run = run_qor(dir_, {"chart", "--from", "2024-02-01", "--to", "2024/03/28",
                                         "--title", "Feb & Mar", "p.csv", "-o", "-"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string& svg = run.out;
    const Panel p = panel(svg, "price-panel");
    EXPECT_EQ(p.bars, 56u);
    expect_line(svg, "price", p, bars_.prices, 28);
    expect_line(svg, "average", p, average_of(bars_.prices, 14, 0), 28);
    expect_line(svg, "index", panel(svg, "index-panel"), index_of(bars_.prices, 14), 28);
    const std::string axis = test::element(svg, "id=\"time-axis\"", "</g>");
    EXPECT_NE(axis.find(">2024-02-01<"), std::string::npos) << "the first drawn bar";
    EXPECT_EQ(axis.find(">2024-01-28<"), std::string::npos);
    EXPECT_NE(svg.find("<title>Feb &amp; Mar</title>"), std::string::npos);

    // A date column and a time column make one moment.
    std::string timed = "date,time,close\n";
    for (int i = 0; i < 40; ++i) {
        timed += "2024-05-0" + std::to_string(1 + i / 10) + ",1" + std::to_string(i % 10) + ":00," +
                 std::to_string(100 + i % 7) + "\n";
    }
    write_file(dir_ / "timed.csv", timed);
    const test::Run hours = run_qor(dir_, {"chart", "--from", "2024-05-02 15:00", "--to",
                                           "2024-05-03", "timed.csv", "-o", "-"});
    ASSERT_EQ(hours.status, 0) << hours.err;
    EXPECT_EQ(panel(hours.out, "price-panel").bars, 15u);
}

TEST_F(ChartOptionsTool, RefusesWhatItCannotDrawInOneLine) {
    write_file(dir_ / "nodates.csv", csv(bars_, false));
    write_file(dir_ / "negative.csv", "date,close\n2024-01-01,5\n2024-01-02,-1\n2024-01-03,4\n");
    write_file(dir_ / "baddate.csv", "date,close\n2024-01-01,5\n01/02/2024,6\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--compare", "size=1,2", "p.csv"},
         2,
         "qor chart: --compare: \"size=1,2\" names no parameter; write length=, phase= or "
         "rsi-length= and the values, e.g. length=5,14,50"},
        {{"--compare", "length=5", "p.csv"},
         2,
         "qor chart: --compare length: give 2 to 6 values, separated by commas"},
        {{"--compare", "phase=0,101", "p.csv"},
         2,
         "qor chart: --compare phase 101 is out of range: -100 to 100"},
        {{"--compare", "rsi-length=5,x", "p.csv"},
         2,
         "qor chart: --compare rsi-length: \"x\" is not a number"},
        {{"--from", "2024-13-01", "p.csv"},
         2,
         "qor chart: --from: \"2024-13-01\" is not a date; write it as YYYY-MM-DD (a day the "
         "month has), with a time (HH:MM) or not"},
        {{"--from", "2024-02-30", "p.csv"},
         2,
         "qor chart: --from: \"2024-02-30\" is not a date; write it as YYYY-MM-DD (a day the "
         "month has), with a time (HH:MM) or not"},
        {{"--from", "2024-03-01", "--to", "2024-02-01", "p.csv"},
         2,
         "qor chart: --to 2024-02-01 comes before --from 2024-03-01"},
        {{"--from", "2024-03-01", "nodates.csv"},
         1,
         "qor chart: nodates.csv: --from and --to choose rows by their date, but no column holds "
         "dates (name it date, time, datetime or timestamp)"},
        {{"--from", "2025-01-01", "p.csv"},
         1,
         "qor chart: p.csv: no row lies within the dates asked for (the rows run from 2024-01-01 "
         "to 2024-06-10)"},
        {{"--to", "2024-12-31", "baddate.csv"},
         1,
         "qor chart: baddate.csv, line 3: \"01/02/2024\" is not a date (YYYY-MM-DD, with a time "
         "or not), which --from and --to need"},
        {{"--log", "negative.csv"},
         1,
         "qor chart: --log needs values above 0, but the close goes down to -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = {"chart", "-o", "out.svg"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const test::Run run = run_qor(dir_, args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.message + "\n");
        EXPECT_FALSE(fs::exists(dir_ / "out.svg"));
    }
}

TEST(DateKey, ReadsCommonDateFormsIntoKeysThatSortAsMoments) {
    struct Case {
        const char* text;
        const char* key;  // nullptr: not a date
    };
    const Case cases[] = {
        {"2024-03-15", "2024-03-15"},
        {" 2024/03/15 ", "2024-03-15"},
        {"2024.03.15", "2024-03-15"},
        {"20240315", "2024-03-15"},
        {"2024-03-15 09:30", "2024-03-15 09:30"},
        {"2024-03-15T09:30:05", "2024-03-15 09:30:05"},
        {"2024-03-15 09:30:05.250", "2024-03-15 09:30:05.250"},
        {"20240315 093005", "2024-03-15 09:30:05"},
        {"2024-03-15T0930", "2024-03-15 09:30"},
        {"20240315 0960", nullptr},
        {"20240315 09300", nullptr},
        {"2024-03/15", nullptr},
        {"2024-13-01", nullptr},
        {"2024-00-10", nullptr},
        {"2024-02-29", "2024-02-29"},
        {"2000-02-29", "2000-02-29"},
        {"2023-02-29", nullptr},
        {"1900-02-29", nullptr},
        {"2024-04-31", nullptr},
        {"2024-12-31", "2024-12-31"},
        {"03/15/2024", nullptr},
        {"2024-03-15 25:00", nullptr},
        {"2024-03-15 9:30", nullptr},
        {"2024-03-15x", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto key = date_key(c.text);
        if (c.key) {
            ASSERT_TRUE(key.has_value());
            EXPECT_EQ(*key, c.key);
        } else {
            EXPECT_FALSE(key.has_value()) << *key;
        }
    }
    const DateRange range{"2024-03-01 10:00", "2024-03-31"};
    for (const auto& [key, inside] : std::vector<std::pair<std::string, bool>>{
             {"2024-03-01 09:59", false},
             {"2024-03-01 10:00", true},
             {"2024-03-01 10:00:30", true},
             {"2024-03-31 23:59:59", true},
             {"2024-04-01", false},
         }) {
        EXPECT_EQ(range.contains(key), inside) << key;
    }
}

}  // namespace
}  // namespace qor::cli
