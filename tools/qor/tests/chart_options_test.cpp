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

// At 28 bars a month the 150 bars end on 2024-06-10, a date that an expected error message below
// quotes.
constexpr std::size_t kBars = 150;

// Daily bars 2024-MM-DD (days 1 to 28) of a wavy series that grows tenfold,
// written with four decimals.
struct Fixture {
    // The three vectors run in parallel, with one entry per bar: the date, the price as text and
    // that text read back as a float.
    std::vector<std::string> dates;
    std::vector<std::string> cells;
    std::vector<float> prices;
};

Fixture fixture(double start = 10.0) {
    Fixture f;
    for (std::size_t i = 0; i < kBars; ++i) {
        const double t = static_cast<double>(i);
        // The exponent runs from 0 at the first bar to 1 at the last, which gives the tenfold
        // growth; the sine adds a wave of at most 5 percent either way.
        const double p = start * std::pow(10.0, t / (kBars - 1)) * (1.0 + 0.05 * std::sin(t / 4.0));
        char cell[32];
        std::snprintf(cell, sizeof cell, "%.4f", p);
        char date[16];
        // Integer division picks the month and the remainder the day: bar 83 gives month 1 + 2 and
        // day 1 + 27, so 2024-03-28.
        std::snprintf(date, sizeof date, "2024-%02zu-%02zu", 1 + i / 28, 1 + i % 28);
        f.dates.push_back(date);
        f.cells.push_back(cell);
        // The price is parsed from the four-decimal cell, not taken from p, so the expected
        // indicators start from the text that the file holds. Using p would add differences beyond
        // the fourth decimal.
        f.prices.push_back(parse_float(cell).value);
    }
    return f;
}

// Without dates the file has a single Close column, which the test of --from on a dateless file
// relies on.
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

    // The page's y grows downwards, so low maps to bottom and high to top. With low 0, high 100,
    // top 10 and bottom 210, the value 25 gives t = 0.25 and y = 160. The logarithmic form needs
    // low and v above 0.
    double y(double v) const {
        const double t = log ? std::log(v / low) / std::log(high / low) : (v - low) / (high - low);
        return bottom - t * (bottom - top);
    }
    // Turns an x coordinate back into a bar number; bars - 1 steps span the panel. With left 0,
    // right 900 and 10 bars, x = 300 gives bar 3. Rounding to the nearest bar absorbs the rounding
    // of the written coordinate.
    std::uint64_t bar(double x) const {
        return static_cast<std::uint64_t>(
            std::llround((x - left) / (right - left) * static_cast<double>(bars - 1)));
    }
};

Panel panel(const std::string& svg, const std::string& id) {
    const std::string start = "<g class=\"panel\" id=\"" + id + "\"";
    // Each lookup is anchored at the opening text of the panel with this id, so the price and
    // index panels, which carry attributes of the same names, are not mixed up.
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

// Calls the library directly on the whole price series, so a drawn line is compared with values
// that did not pass through the chart code.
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
    // Counts the bars with a value within the drawn range only; with first = 28, bar 0 of the
    // chart is row 28 of values.
    for (std::uint64_t bar = 0; bar < p.bars; ++bar) valued += std::isfinite(values[first + bar]);
    EXPECT_EQ(points.size(), valued);
    for (const test::Point& point : points) {
        // A point carries no bar number, so its bar is recovered from x and its height is then
        // checked against that bar's value.
        const std::uint64_t bar = p.bar(point.x);
        ASSERT_LT(bar, p.bars);
        const float v = values[first + bar];
        // A point that lands on a bar without a value stops the check here, before NaN would enter
        // the height comparison.
        ASSERT_TRUE(std::isfinite(v)) << "bar " << bar;
        // Writing y to a tenth of a unit shifts it by up to 0.05; the extra 0.001 leaves room for
        // floating-point error.
        EXPECT_NEAR(point.y, p.y(v), 0.051) << "bar " << bar;
    }
}

class ChartOptionsTool : public test::InDirectory {
  protected:
    void SetUp() override {
        // The base set-up runs first because the next line writes into dir_. The bars_ member is
        // already filled by then, as it is initialised when the fixture object is constructed.
        InDirectory::SetUp();
        write_file(dir_ / "p.csv", csv(bars_));
    }
    Fixture bars_ = fixture();
};

TEST_F(ChartOptionsTool, CompareDrawsOneLabelledLinePerSettingOfTheExportsValues) {
    const auto& prices = bars_.prices;
    struct Case {
        std::vector<std::string> args;
        std::string kind;  // average or index: the compared lines
        std::vector<std::string> legend;
        std::vector<Values> lines;
        // Checks that comparing one indicator leaves the other one a single line with its own
        // settings: in the second case --rsi-length 9 shapes the RSI while the three averages all
        // use --length 10. Settings that a case doesn't give are expected at length 14 and phase
        // 0.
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
        // With "-o -" the chart arrives on standard output, so it is read from run.out and no file
        // is needed.
        std::vector<std::string> args = {"chart", "p.csv", "-o", "-"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const test::Run run = run_qor(dir_, args);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string& svg = run.out;
        const std::string legend = test::element(svg, "<g class=\"legend\">", "</g>");
        std::size_t at = 0;
        for (const std::string& label : c.legend) {
            // Each search starts where the previous label was found, which enforces the order. The
            // enclosing > and < demand the whole label, so "length 5" cannot match inside "length
            // 50". After a miss the position is npos and the later labels fail too.
            at = legend.find(">" + label + "<", at);
            EXPECT_NE(at, std::string::npos) << label << " in order";
        }
        const bool averages = c.kind == "average";
        // The averages share the price panel and its scale, while the RSI lines lie in the index
        // panel; each line must be measured with the mapping of its own panel.
        const Panel compared = panel(svg, averages ? "price-panel" : "index-panel");
        const Panel other = panel(svg, averages ? "index-panel" : "price-panel");
        EXPECT_EQ(compared.bars, kBars);
        for (std::size_t k = 0; k < c.lines.size(); ++k) {
            // Compared lines carry numbered classes that start at 1 and follow the order of the
            // given values, such as average-1 for length 5 in the first case.
            expect_line(svg, c.kind + "-" + std::to_string(k + 1), compared, c.lines[k]);
        }
        EXPECT_EQ(test::polylines(svg, c.kind).lines, 0u) << "no line of the kind is unnumbered";
        // The kind that is not compared keeps its plain class name without a number.
        expect_line(svg, averages ? "index" : "average", other, c.other);
        expect_line(svg, "price", panel(svg, "price-panel"), prices);
    }
}

TEST_F(ChartOptionsTool, LogAxisPlacesValuesByTheirLogarithm) {
    const test::Run run = run_qor(dir_, {"chart", "--log", "p.csv", "-o", "-"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Panel p = panel(run.out, "price-panel");
    EXPECT_TRUE(p.log);
    // Panel::y uses the logarithmic formula once data-scale is "log", so these checks fail if the
    // axis claims the scale but the points are placed linearly.
    expect_line(run.out, "price", p, bars_.prices);
    expect_line(run.out, "average", p, average_of(bars_.prices, 14, 0));
    // Over a tenfold range the ticks are 1, 2 and 5 times powers of ten.
    const std::string axis = test::element(run.out, "id=\"price-axis\"", "</g>");
    for (const char* tick : {">20<", ">50<", ">100<"}) {
        EXPECT_NE(axis.find(tick), std::string::npos) << tick;
    }
    // The same file without --log must report another scale, which shows that the flag makes the
    // difference.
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
    // The offset 28 pairs the chart's bar 0 with row 28. An indicator restarted at the range would
    // differ from these expected values, because average_of and index_of run over all 150 prices.
    expect_line(svg, "price", p, bars_.prices, 28);
    expect_line(svg, "average", p, average_of(bars_.prices, 14, 0), 28);
    expect_line(svg, "index", panel(svg, "index-panel"), index_of(bars_.prices, 14), 28);
    const std::string axis = test::element(svg, "id=\"time-axis\"", "</g>");
    EXPECT_NE(axis.find(">2024-02-01<"), std::string::npos) << "the first drawn bar";
    // 2024-01-28 is row 27, the last one before the range, so its label would reveal an off-by-one
    // at the start.
    EXPECT_EQ(axis.find(">2024-01-28<"), std::string::npos);
    EXPECT_NE(svg.find("<title>Feb &amp; Mar</title>"), std::string::npos);

    // A date column and a time column make one moment.
    std::string timed = "date,time,close\n";
    for (int i = 0; i < 40; ++i) {
        // Ten rows a day, from 10:00 to 19:00, over four days; row 25 reads 2024-05-03,15:00,104.
        timed += "2024-05-0" + std::to_string(1 + i / 10) + ",1" + std::to_string(i % 10) + ":00," +
                 std::to_string(100 + i % 7) + "\n";
    }
    write_file(dir_ / "timed.csv", timed);
    const test::Run hours = run_qor(dir_, {"chart", "--from", "2024-05-02 15:00", "--to",
                                           "2024-05-03", "timed.csv", "-o", "-"});
    ASSERT_EQ(hours.status, 0) << hours.err;
    // 15:00 to 19:00 on 2 May gives 5 rows and all of 3 May gives 10. An end date without a time
    // therefore takes in its whole day, and a start time cuts within the day.
    EXPECT_EQ(panel(hours.out, "price-panel").bars, 15u);
}

TEST_F(ChartOptionsTool, RefusesWhatItCannotDrawInOneLine) {
    write_file(dir_ / "nodates.csv", csv(bars_, false));
    write_file(dir_ / "negative.csv", "date,close\n2024-01-01,5\n2024-01-02,-1\n2024-01-03,4\n");
    write_file(dir_ / "baddate.csv", "date,close\n2024-01-01,5\nlater,6\n");
    struct Case {
        std::vector<std::string> args;
        // In these cases the status is 2 when the arguments are wrong in themselves and 1 when
        // they are fine but the file's contents do not suit them.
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
        {{"--to", "2024-12-31", "--order", "file", "baddate.csv"},
         1,
         "qor chart: baddate.csv, line 3: \"later\" is not a date (2024-03-15, 20240315 093000, "
         "15.03.2024, 03/15/2024 09:30 AM or a Unix time, with a time or not), which --from and "
         "--to need"},
        {{"--log", "negative.csv"},
         1,
         "qor chart: --log needs values above 0, but the close goes down to -1"},
    };
    for (const Case& c : cases) {
        // Every case needs at least two arguments, as both are read here for the trace.
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = {"chart", "-o", "out.svg"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const test::Run run = run_qor(dir_, args);
        EXPECT_EQ(run.status, c.status);
        // The whole error output is compared, so an additional line or a missing final newline
        // fails too.
        EXPECT_EQ(run.err, c.message + "\n");
        // A refused run must leave no output file behind, not even an empty one.
        EXPECT_FALSE(fs::exists(dir_ / "out.svg"));
    }
}

TEST(DateKey, ReadsCommonDateFormsIntoKeysThatSortAsMoments) {
    struct Case {
        const char* text;
        const char* key;  // nullptr: not a date
    };
    // Where both orders occur, the number above 12 decides: 03/15/2024 and 15/03/2024 name the
    // same day. A zone offset is removed and can move the date, so 00:30 at +01:00 becomes 23:30
    // of the day before. Ten digits are read as seconds and thirteen as milliseconds. The century
    // rule for leap years accepts 2000-02-29 and refuses 1900-02-29.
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
        {"03/15/2024", "2024-03-15"},
        {"15/03/2024", "2024-03-15"},
        {"15.03.2024 09:30", "2024-03-15 09:30"},
        {"03/15/2024 09:30 PM", "2024-03-15 21:30"},
        {"03/15/2024 12:05 am", "2024-03-15 00:05"},
        {"03/15/2024 13:05 PM", nullptr},
        {"2024-03-15T09:30:00Z", "2024-03-15 09:30:00"},
        {"2024-03-15T00:30:00+01:00", "2024-03-14 23:30:00"},
        {"2024-03-15 23:30-0530", "2024-03-16 05:00"},
        {"2024-03-15 09:30+1", nullptr},
        {"1710495000", "2024-03-15 09:30:00"},
        {"1710495000.5", "2024-03-15 09:30:00.5"},
        {"1710495000250", "2024-03-15 09:30:00.250"},
        {"12345", nullptr},
        {"2024-03-15 25:00", nullptr},
        {"2024-03-15 9:30", nullptr},
        {"2024-03-15x", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto key = date_key(c.text);
        if (c.key) {
            // Has to stop the test on failure, because the next line dereferences the key.
            ASSERT_TRUE(key.has_value());
            EXPECT_EQ(*key, c.key);
        } else {
            // The key is dereferenced only when the expectation fails, and that is just when there
            // is one.
            EXPECT_FALSE(key.has_value()) << *key;
        }
    }
    // The upper bound has no time, yet 23:59:59 on that day must lie inside. A plain string
    // comparison would put that longer key after "2024-03-31", so the end needs more than an
    // ordinary less-or-equal.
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

// Supplies the leading zero that the written dates and times need: 7 becomes 07, while 10 and
// above stay as they are.
std::string pad2(int n) {
    std::string text;
    if (n < 10) text.push_back('0');
    text += std::to_string(n);
    return text;
}

constexpr long long kMarch2024 = 1709251200;  // 2024-03-01 00:00 UTC

// --from and --to read each layout the rows may be written in, and a row
// without a date lies in no range: the same bars are drawn as from the
// year-first file.
TEST_F(ChartOptionsTool, RangesReadEveryDateLayoutAndSkipRowsWithoutADate) {
    struct Layout {
        const char* name;
        const char* header;
        // A plain function pointer is enough, since the lambdas below capture nothing.
        std::string (*date)(int day, int minute);
        const char* from;
        const char* to;
    };
    // Every layout writes the same moments, 09:00 and 09:30 UTC on each day; the zoned one writes
    // 10:mm with +01:00 to get there. The bounds vary in layout too: 1709631000 is 2024-03-05
    // 09:30, and 1710979199000 is the last second of 2024-03-20 in milliseconds.
    static const Layout layouts[] = {
        {"iso", "date", [](int d, int m) { return "2024-03-" + pad2(d) + " 09:" + pad2(m); },
         "2024-03-05 09:30", "2024-03-20"},
        {"compact", "date",
         [](int d, int m) { return "202403" + pad2(d) + " 09" + pad2(m) + "00"; },
         "20240305 093000", "20240320"},
        {"zoned", "datetime",
         [](int d, int m) { return "2024-03-" + pad2(d) + "T10:" + pad2(m) + ":00+01:00"; },
         "2024-03-05T09:30:00Z", "2024-03-20"},
        {"dots", "date", [](int d, int m) { return pad2(d) + ".03.2024 09:" + pad2(m); },
         "05.03.2024 09:30", "20.03.2024"},
        {"us", "date", [](int d, int m) { return "03/" + pad2(d) + "/2024 09:" + pad2(m) + " AM"; },
         "03/05/2024 09:30 AM", "03/20/2024"},
        {"epoch", "timestamp",
         [](int d, int m) {
             // kMarch2024 is a long long, so the sum is computed in 64 bits; the millisecond
             // variant below needs that, as its product does not fit in 32.
             return std::to_string(kMarch2024 + (d - 1) * 86400 + 9 * 3600 + m * 60);
         },
         "1709631000", "2024-03-20"},
        {"epoch_ms", "timestamp",
         [](int d, int m) {
             return std::to_string((kMarch2024 + (d - 1) * 86400 + 9 * 3600 + m * 60) * 1000);
         },
         "2024-03-05 09:30", "1710979199000"},
    };
    std::vector<std::string> polylines;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        std::string text = std::string(layout.header) + ",close\n";
        for (int d = 1; d <= 28; ++d) {
            for (int m = 0; m < 60; m += 30) {
                // The close depends only on day and minute, so each layout describes the same
                // series and must yield the same line.
                text += layout.date(d, m) + "," + std::to_string(100 + (d * 7 + m) % 13) + "\n";
            }
            // The undated row falls inside the asked range by position. It must not be counted
            // among the drawn bars, although its close of 101 still feeds the indicators.
            if (d == 12) text += ",101\n";  // no date: run, but not drawn
        }
        write_file(dir_ / "layout.csv", text);
        const test::Run run = run_qor(
            dir_, {"chart", "--from", layout.from, "--to", layout.to, "layout.csv", "-o", "-"});
        ASSERT_EQ(run.status, 0) << run.err;
        polylines.push_back(test::element(run.out, "<polyline class=\"price\"", "/>"));
        // 5 March gives only its 09:30 row, and the 15 days from 6 to 20 March give two each: 1 +
        // 30 = 31.
        EXPECT_EQ(attribute(run.out, "<g class=\"panel\" id=\"price-panel\"", "data-bars"), "31");
        if (std::string(layout.name).starts_with("epoch")) {
            EXPECT_NE(run.out.find(">2024-03-05 09:30:00<"), std::string::npos);  // as dates
        }
        // The year-first layout comes first and is the reference; on its own turn the comparison
        // is with itself.
        EXPECT_EQ(polylines.back(), polylines.front());
    }
}

// The time axis's labels lie within the page, the last one too, however
// many bars put a tick near the right edge.
TEST_F(ChartOptionsTool, TimeAxisLabelsStayWithinThePage) {
    constexpr double kPageWidth = 1000.0;
    // An assumed width per character, used to estimate how far a label reaches: 19 characters take
    // 125.4 units.
    constexpr double kCharWidth = 6.6;
    std::size_t checked = 0;
    // Varying the number of bars moves the last tick relative to the right edge, so several
    // spacings are tried instead of one that happens to fit.
    for (int bars = 40; bars <= 130; bars += 3) {
        SCOPED_TRACE(bars);
        std::string text = "date,close\n";
        for (int b = 0; b < bars; ++b) {
            text += "2024-03-" + pad2(1 + b / 24) + " " + pad2(b % 24) + ":00:00," +
                    std::to_string(100 + b % 7) + "\n";
        }
        write_file(dir_ / "long_labels.csv", text);
        const test::Run run = run_qor(dir_, {"chart", "long_labels.csv", "-o", "-"});
        ASSERT_EQ(run.status, 0) << run.err;
        // Continuing from at + 1 steps past the current match; searching from at would find the
        // same element for ever.
        for (std::size_t at = run.out.find("<text x=\""); at != std::string::npos;
             at = run.out.find("<text x=\"", at + 1)) {
            const std::size_t close = run.out.find("</text>", at);
            const std::string element = run.out.substr(at, close - at);
            const std::size_t body = element.find('>') + 1;
            const std::string label = element.substr(body);
            // A date label such as 2024-03-01 00:00:00 has 19 characters and a space at index 10.
            // Prices, the legend and other texts are passed over.
            if (label.size() != 19 || label[10] != ' ') continue;  // a date label
            // The searched opening text is 9 characters long, so the number starts at index 9, and
            // stod stops at the closing quote.
            const double x = std::stod(element.substr(9));
            const double width = static_cast<double>(label.size()) * kCharWidth;
            // The anchor decides which part of the text x refers to: its end, its start or, with
            // neither named, its middle. A centred label at x = 950 would reach 1012.7 and leave
            // the page, whereas an end-anchored one stops at 950.
            const double left = element.find("\"end\"") != std::string::npos     ? x - width
                                : element.find("\"start\"") != std::string::npos ? x
                                                                                 : x - width / 2;
            EXPECT_GE(left, 0.0) << element;
            EXPECT_LE(left + width, kPageWidth) << element;
            ++checked;
        }
    }
    // Without this check the test would pass if no text matched the date filter at all.
    EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace qor::cli
