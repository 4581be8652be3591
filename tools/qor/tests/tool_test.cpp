// End-to-end runs of the built qor program on small files.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cli/number.hpp"
#include "qor/projector.hpp"
#include "qor/rsi.hpp"
#include "qor/vexa.hpp"
#include "qor_aux.h"
#include "support.hpp"

namespace qor::cli {
namespace {

namespace fs = std::filesystem;
using test::csv_column;
using test::read_file;
using test::run_qor;
using test::write_file;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Formats a float with the tool's own format_float, so an expected cell can be compared with a
// written one as text. The string is bounded by what format_float returns, not by looking for a
// terminating zero in the buffer.
std::string shown(float v) {
    char text[kFloatTextMax];
    return std::string(text, format_float(text, v));
}

// A value cell as the tool writes it without --raw.
std::string cell(float v) { return std::isfinite(v) ? shown(v) : ""; }

// One row of a test file. The price is kept as text, so a test can put an empty cell, "nan", "inf"
// or surplus digits into the file exactly as it wants them read.
struct Bar {
    std::string date;
    std::string price;  // as written in the file
};

// 120 daily bars of a wavy, noisy series written with up to four decimals.
std::vector<Bar> fixture_bars() {
    std::vector<Bar> bars;
    for (int i = 0; i < 120; ++i) {
        // Two sines and a slow rise: the value stays between 89 and 117, so the prices are
        // positive and of three digits at most before the point, and they both rise and fall,
        // which gives the index gains and losses to work on.
        const double p = 100.0 + 8.0 * std::sin(i / 11.0) + 3.0 * std::sin(i * 2.3) + i * 0.05;
        // Four fixed decimals mean the file can hold trailing zeros that the tool does not write
        // back: bar 0 is 100.0000 here. Tests therefore compare price columns with shown_all of
        // the parsed prices and not with this text.
        char price[32];
        std::snprintf(price, sizeof price, "%.4f", p);
        char date[16];
        // Months of 28 days keep each date valid without a calendar: bar 27 is 2024-01-28, bar 28
        // is 2024-02-01 and bar 119, the last, is 2024-05-08. The dates rise through the file, so
        // the bars are oldest first.
        std::snprintf(date, sizeof date, "2024-%02d-%02d", 1 + i / 28, 1 + i % 28);
        bars.push_back({date, price});
    }
    return bars;
}

// The prices as the tool would parse them from the file, so that expected values start from the
// same floats and not from the doubles behind the text. The parse status is dropped: for an empty
// cell the value is whatever parse_float leaves with it, and RawOutputIsWhatTheExportsReturn feeds
// such values to the exports.
std::vector<float> prices_of(const std::vector<Bar>& bars) {
    std::vector<float> prices;
    for (const Bar& b : bars) prices.push_back(parse_float(b.price).value);
    return prices;
}

// Writes a header line and then date,price rows with LF line ends. Nothing is quoted, so the dates
// and prices must hold no comma.
std::string csv_file(const std::vector<Bar>& bars, const std::string& header = "Date,Close") {
    std::string text = header + "\n";
    for (const Bar& b : bars) text += b.date + "," + b.price + "\n";
    return text;
}

// The average column a run should write, computed by the library in this process. The tests thus
// check that the tool hands prices and settings over unchanged and formats the results; a change
// in the indicator itself moves both sides together. The cells go through cell, so values that are
// not finite are expected as empty.
std::vector<std::string> expected_average(const std::vector<float>& prices, float length,
                                          float phase) {
    // Sized before the call, because the series function fills the room it is given, one value for
    // each price.
    std::vector<float> out(prices.size());
    qor::vexa_series(prices, length, phase, out);
    std::vector<std::string> cells;
    for (const float v : out) cells.push_back(cell(v));
    return cells;
}

// The counterpart of expected_average for the index column, with a length as its one setting.
std::vector<std::string> expected_index(const std::vector<float>& prices, float length) {
    std::vector<float> out(prices.size());
    qor::rsi_series(prices, length, out);
    std::vector<std::string> cells;
    for (const float v : out) cells.push_back(cell(v));
    return cells;
}

// For finite values: unlike cell, it does not turn NaN or infinity into an empty cell. A price
// column with skipped bars has to be checked in another way, as the raw output test does.
std::vector<std::string> shown_all(const std::vector<float>& values) {
    std::vector<std::string> cells;
    for (const float v : values) cells.push_back(shown(v));
    return cells;
}

// Gives each test a fresh dir_, which run_qor also uses as the program's working directory. File
// names in the arguments can then be relative, and messages that repeat them can be compared word
// for word.
class Tool : public test::InDirectory {};

TEST_F(Tool, ReadsEveryInputVariantTheSameWay) {
    const std::vector<Bar> bars = fixture_bars();
    const std::vector<float> prices = prices_of(bars);
    // Builds the body of a file from the same bars with a line builder chosen by the variant, so
    // the variants differ in layout and not in data.
    const auto rows = [&](auto make_row) {
        std::string text;
        for (const Bar& b : bars) text += make_row(b);
        return text;
    };
    struct Variant {
        const char* name;
        std::string text;
        std::string date_column;  // empty: no date passed through
        std::string price_column;
    };
    // The unused columns hold constants (Open 1, Volume 500), so reading the wrong one would give
    // a flat series. Without a header the tool supplies the names date and price itself; with a
    // quoted header the names come out without their quotes.
    const std::vector<Variant> variants = {
        {"comma, header, extra columns", "Date,Open,Close,Volume\n" + rows([](const Bar& b) {
                                             return b.date + ",1," + b.price + ",500\n";
                                         }),
         "Date", "Close"},
        {"semicolon",
         "date;close\n" + rows([](const Bar& b) { return b.date + ";" + b.price + "\n"; }), "date",
         "close"},
        {"tab", "Date\tPrice\n" + rows([](const Bar& b) { return b.date + "\t" + b.price + "\n"; }),
         "Date", "Price"},
        {"no header", rows([](const Bar& b) { return b.date + "," + b.price + "\n"; }), "date",
         "price"},
        {"quoted", "\"Date\",\"Close\"\n" + rows([](const Bar& b) {
                       return "\"" + b.date + "\",\"" + b.price + "\"\n";
                   }),
         "Date", "Close"},
        {"crlf and blank lines", "Date,Close\r\n\r\n" + rows([](const Bar& b) {
                                     return b.date + "," + b.price + "\r\n\r\n";
                                 }),
         "Date", "Close"},
        {"prices only", "close\n" + rows([](const Bar& b) { return b.price + "\n"; }), "", "close"},
    };
    // Computed once, outside the loop: one expected result for all the layouts. 14 and 0 are the
    // length and phase the tool uses when no option is given, as the runs below give none.
    const auto average = expected_average(prices, 14.0f, 0.0f);
    const auto index = expected_index(prices, 14.0f);
    std::vector<std::string> dates;
    for (const Bar& b : bars) dates.push_back(b.date);
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        write_file(dir_ / "in.csv", v.text);
        // With -o the table goes to the file and standard output must stay empty. The rsi run
        // further down takes the other path, from standard input to standard output, so both ways
        // in and both ways out are covered for each layout.
        const auto run = run_qor(dir_, {"vexa", "in.csv", "-o", "out.csv"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "");
        const std::string out = read_file(dir_ / "out.csv");
        // A date column is passed through under its own name, ahead of the price. The prices-only
        // variant has none, so its header is just close,average.
        std::string header = v.date_column.empty() ? "" : v.date_column + ",";
        EXPECT_EQ(out.substr(0, out.find('\n')), header + v.price_column + ",average");
        if (!v.date_column.empty()) {
            EXPECT_EQ(csv_column(out, v.date_column), dates);
        }
        EXPECT_EQ(csv_column(out, v.price_column), shown_all(prices));
        EXPECT_EQ(csv_column(out, "average"), average);

        const auto rsi = run_qor(dir_, {"rsi"}, "in.csv");  // from standard input
        ASSERT_EQ(rsi.status, 0) << rsi.err;
        EXPECT_EQ(csv_column(rsi.out, "index"), index);
    }
}

TEST_F(Tool, OptionsAndColumnsReachTheIndicators) {
    // The real prices are under High and Close is 1 throughout. A run that ignored --column and
    // took Close would compute on a flat series and miss the expected values.
    std::vector<Bar> bars = fixture_bars();
    std::string text = "Date,High,Close\n";
    for (const Bar& b : bars) text += b.date + "," + b.price + ",1\n";
    write_file(dir_ / "p.csv", text);
    const std::vector<float> prices = prices_of(bars);

    // Covers an option joined to its value by an equals sign, a fractional length, and a column
    // name in another case than the header's: high finds High.
    const auto vexa =
        run_qor(dir_, {"vexa", "--length", "7.5", "--phase=-40", "--column", "high", "p.csv"});
    ASSERT_EQ(vexa.status, 0) << vexa.err;
    EXPECT_EQ(csv_column(vexa.out, "average"), expected_average(prices, 7.5f, -40.0f));

    // Columns are counted from 1, so 2 is High here as well. The lone - names standard input,
    // which run_qor connects to p.csv.
    const auto rsi = run_qor(dir_, {"rsi", "--length", "9", "--column", "2", "-"}, "p.csv");
    ASSERT_EQ(rsi.status, 0) << rsi.err;
    EXPECT_EQ(csv_column(rsi.out, "index"), expected_index(prices, 9.0f));
}

// Several values of --length (and --phase) write a column per setting, each
// the column of a run with that one setting; groups keep theirs apart.
TEST_F(Tool, ListedLengthsAndPhasesWriteAColumnEach) {
    const std::vector<Bar> bars = fixture_bars();
    write_file(dir_ / "p.csv", csv_file(bars));
    const std::vector<float> prices = prices_of(bars);

    // The blank after the first comma is deliberate: list entries may have space around them, and
    // it must not show up in the column names.
    const auto rsi = run_qor(dir_, {"rsi", "--length", "5, 9.5,40", "p.csv"});
    ASSERT_EQ(rsi.status, 0) << rsi.err;
    // The names carry the length in its shortest form, 5 and not 5.0. That is why the loop below
    // can build them with shown(length).
    EXPECT_EQ(rsi.out.substr(0, rsi.out.find('\n')),
              "Date,Close,index_length_5,index_length_9.5,index_length_40");
    for (const float length : {5.0f, 9.5f, 40.0f}) {
        EXPECT_EQ(csv_column(rsi.out, "index_length_" + shown(length)),
                  expected_index(prices, length));
    }
    // Lengths and phases are combined, so 2 lengths and 3 phases give 6 average columns, from
    // average_length_7_phase_-40 to average_length_20_phase_100.
    const auto vexa = run_qor(dir_, {"vexa", "--length", "7,20", "--phase", "-40,0,100", "p.csv"});
    ASSERT_EQ(vexa.status, 0) << vexa.err;
    for (const float length : {7.0f, 20.0f}) {
        for (const float phase : {-40.0f, 0.0f, 100.0f}) {
            EXPECT_EQ(
                csv_column(vexa.out, "average_length_" + shown(length) + "_phase_" + shown(phase)),
                expected_average(prices, length, phase));
        }
    }
    // A setting that is not listed is left out of the column name: the length stays at its default
    // of 14 and the name is average_phase_50, without a length part.
    const auto phases = run_qor(dir_, {"vexa", "--phase", "0,50", "p.csv"});
    EXPECT_EQ(csv_column(phases.out, "average_phase_50"), expected_average(prices, 14.0f, 50.0f));

    // Two symbols interleaved: each key's column values are its own series'.
    std::string text = "symbol,Date,Close\n";
    // Two rows for each bar, first a with the real price and then b at a flat 100. If the two
    // symbols shared one indicator state, the flat prices would be mixed into the index of a.
    for (const Bar& b : bars) text += "a," + b.date + "," + b.price + "\nb," + b.date + ",100\n";
    write_file(dir_ / "two.csv", text);
    const auto grouped = run_qor(dir_, {"rsi", "--length", "5,9", "two.csv"});
    ASSERT_EQ(grouped.status, 0) << grouped.err;
    const auto column = csv_column(grouped.out, "index_length_9");
    std::vector<std::string> of_a;
    // csv_column leaves out the header, so the rows of a are at the even positions 0, 2, 4 and
    // those of b at the odd ones. This rests on the rows being written in the order of the file.
    for (std::size_t i = 0; i < column.size(); i += 2) of_a.push_back(column[i]);
    EXPECT_EQ(of_a, expected_index(prices, 9.0f));

    // One bad entry refuses the whole list, although 5 on its own is valid, and the message names
    // the entry at fault.
    const auto bad = run_qor(dir_, {"rsi", "--length", "5,0", "p.csv"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--length 0 is out of range: 1 to 32768"), std::string::npos) << bad.err;
    // A trailing comma leaves an empty last entry, which is refused as not a number and not
    // quietly dropped.
    const auto empty = run_qor(dir_, {"rsi", "--length", "5,", "p.csv"});
    EXPECT_EQ(empty.status, 2);
    EXPECT_NE(empty.err.find("--length: \"\" is not a number"), std::string::npos) << empty.err;
}

// --raw writes what the exports return, bit for bit, on every bar: warm-up
// values and the NaN of a skipped price included.
TEST_F(Tool, RawOutputIsWhatTheExportsReturn) {
    std::vector<Bar> bars = fixture_bars();
    // Three spellings of a price the tool skips: an empty cell, nan and an infinity. Bars 40 and
    // 41 are neighbours, so a gap longer than one bar is tried too, and bar 77 stands alone.
    bars[40].price = "";
    bars[41].price = "nan";
    bars[77].price = "inf";
    write_file(dir_ / "p.csv", csv_file(bars));
    const std::vector<float> prices = prices_of(bars);

    // The exports keep their state in arrays owned by the caller, sized by the constants of
    // qor_aux.h. The empty braces matter: avg_ring, raw_ring and price_hist are not passed to an
    // init call, so zero is what they hold at the first update.
    std::array<Cell, QOR_FILTER_STATE_CELLS> filter{};
    std::array<Cell, QOR_VEXA_STATE_CELLS> main{};
    std::array<Cell, QOR_SORT_WINDOW_CELLS> sort_window{};
    std::array<Cell, QOR_AVG_RING_CELLS> avg_ring{};
    std::array<Cell, QOR_RAW_RING_CELLS> raw_ring{};
    std::array<Cell, QOR_PRICE_HIST_CELLS> price_hist{};
    std::array<Cell, QOR_RSI_STATE_CELLS> rsi_state{};
    // Has to run before the first update. From then on the same arrays are passed for bar after
    // bar, since the series lives in them and not in the library.
    VEXA_INIT2(filter.data(), main.data(), sort_window.data());
    RSI_INIT2(rsi_state.data());
    std::vector<float> average, index;
    // Goes through the bars in file order and passes the skipped ones on as well: --raw promises
    // what the export returned for those bars too, and leaving one out would shift the cells that
    // follow.
    for (const float p : prices) {
        average.push_back(VEXA_UPDATE2(p, 20.0f, 30.0f, filter.data(), main.data(),
                                       sort_window.data(), avg_ring.data(), raw_ring.data(),
                                       price_hist.data()));
        index.push_back(RSI_UPDATE2(p, 10.0f, rsi_state.data()));
    }

    const auto vexa = run_qor(dir_, {"vexa", "--raw", "--length", "20", "--phase", "30", "p.csv"});
    const auto rsi = run_qor(dir_, {"rsi", "--raw", "--length", "10", "p.csv"});
    ASSERT_EQ(vexa.status, 0) << vexa.err;
    ASSERT_EQ(rsi.status, 0) << rsi.err;
    // The same comparison for both programs' output. The settings of the two runs must match the
    // constants in the update loop: 20 and 30 for the average, 10 for the index.
    for (const auto& [out, column, expected] :
         {std::tuple{vexa.out, "average", average}, std::tuple{rsi.out, "index", index}}) {
        SCOPED_TRACE(column);
        const auto cells = csv_column(out, column);
        // An assertion and not an expectation, because the loop below indexes expected by the
        // position in cells.
        ASSERT_EQ(cells.size(), expected.size());
        for (std::size_t i = 0; i < cells.size(); ++i) {
            SCOPED_TRACE(i);
            const ParsedFloat back = parse_float(cells[i]);
            ASSERT_EQ(back.status, ParseStatus::ok) << cells[i];
            // NaN compares unequal to everything, itself included, so here only the kind of value
            // is checked. Its bits are not compared, as the text of a cell does not carry them.
            if (std::isnan(expected[i])) {
                EXPECT_TRUE(std::isnan(back.value));
            } else {
                // Comparing bit patterns allows no tolerance and also tells -0 from 0, which a
                // comparison of the floats would accept as equal.
                EXPECT_EQ(std::bit_cast<std::uint32_t>(back.value),
                          std::bit_cast<std::uint32_t>(expected[i]));
            }
        }
    }
    // The skipped bars' price cells are empty, however the file wrote them,
    // and without --raw so are their value cells.
    const auto plain = run_qor(dir_, {"vexa", "--length", "20", "--phase", "30", "p.csv"});
    const auto cells = csv_column(plain.out, "average");
    for (const std::size_t bar : {40, 41, 77}) {
        EXPECT_EQ(csv_column(plain.out, "Close")[bar], "") << bar;
        EXPECT_EQ(csv_column(vexa.out, "Close")[bar], "") << bar;
    }
    EXPECT_EQ(cells[40], "");
    EXPECT_EQ(cells[41], "");
    EXPECT_EQ(cells[77], "");
    // The bar right after the double gap has an average again. The skipped bars neither stop the
    // series nor send it back into its warm-up, whose cells would be empty.
    EXPECT_NE(cells[42], "");
}

// Every number written reads back to the float that was computed, so the
// tool's output fed to itself gives the same file again.
TEST_F(Tool, OutputReadsBackExactly) {
    std::vector<Bar> bars = fixture_bars();
    // Every third price gets nine more digits. Bar 0 becomes 100.0000123456789; floats near 100
    // are about 0.0000076 apart, so the nearest one is about 100.0000153, and that is what has to
    // survive the round trip.
    for (std::size_t i = 0; i < bars.size(); i += 3)
        bars[i].price += "123456789";  // more digits than a float holds
    write_file(dir_ / "p.csv", csv_file(bars));
    for (const char* command : {"vexa", "rsi"}) {
        SCOPED_TRACE(command);
        // The second run reads the first one's output, which has an indicator column besides
        // Close, and must pick Close again. If a written price read back as another float, the
        // indicator values would be computed from changed prices and the files could differ.
        ASSERT_EQ(run_qor(dir_, {command, "p.csv", "-o", "once.csv"}).status, 0);
        ASSERT_EQ(run_qor(dir_, {command, "once.csv", "-o", "twice.csv"}).status, 0);
        EXPECT_EQ(read_file(dir_ / "once.csv"), read_file(dir_ / "twice.csv"));
        // Ties the result to the original prices. Two equal files alone would not show it if the
        // first run had already altered the column in a way the second one repeats.
        EXPECT_EQ(csv_column(read_file(dir_ / "once.csv"), "Close"), shown_all(prices_of(bars)));
    }
}

void write_coefficients(const fs::path& path) { write_file(path, test::example_coefficients()); }

TEST_F(Tool, TavoFeedsColumnsAsInputsAndWritesEveryOutput) {
    write_coefficients(dir_ / "model.coef");
    // The note column holds text and must be left out of both the inputs and the output. Row d4
    // has an empty a, the case of an input that is not there.
    write_file(dir_ / "in.csv", "date,a,b,note\nd1,14,25,x\nd2,10,20,y\nd3,0.1,-3,z\nd4,,25,w\n");
    const auto run = run_qor(dir_, {"tavo", "--coef", "model.coef", "--slot", "3", "in.csv"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string header = run.out.substr(0, run.out.find('\n'));
    EXPECT_EQ(header, "date,a,b,output1,output2");
    // Row d1 by hand: the inputs normalise to (14 - 10) / 2 = 2 and (25 - 20) / 5 = 1, so output 1
    // is 2 * 1 + 1 * 3 = 5 and output 2 is 2 * 2 + 1 * 4 = 8.
    EXPECT_EQ(csv_column(run.out, "output1")[0], "5");
    EXPECT_EQ(csv_column(run.out, "output2")[0], "8");
    // An empty input is refused by the projector, which would keep the one
    // before: the row's outputs stay empty, or are written as returned with --raw.
    EXPECT_EQ(csv_column(run.out, "a")[3], "");
    EXPECT_EQ(csv_column(run.out, "output1")[3], "");
    const auto raw = run_qor(dir_, {"tavo", "--raw", "--coef", "model.coef", "in.csv"});
    // Input 1 keeps (0.1 - 10) / 2 = -4.95 and input 2 is (25 - 20) / 5 = 1, so output 1 is -4.95
    // * 1 + 1 * 3 = -1.95 and output 2 is -4.95 * 2 + 1 * 4 = -5.9. The values depend on the rows
    // being fed in order.
    EXPECT_EQ(csv_column(raw.out, "output1")[3], "-1.95");  // input 1 still 0.1 from row 3
    EXPECT_EQ(csv_column(raw.out, "output2")[3], "-5.9");

    // The same through the exports in this process, with the inputs swapped.
    const qor::Projector projector(7);
    // load returns something that tests true on failure, hence ASSERT_FALSE. The inputs and
    // outputs used below mean nothing until it has succeeded.
    ASSERT_FALSE(projector.load((dir_ / "model.coef").string()));
    // --columns takes names and numbers side by side, and its order is the order of the inputs.
    // Column b becomes input 1, and column 2, which is a, becomes input 2.
    const auto swapped =
        run_qor(dir_, {"tavo", "--coef", "model.coef", "--columns", "b,2", "in.csv"});
    ASSERT_EQ(swapped.status, 0) << swapped.err;
    const auto b = csv_column(swapped.out, "b");
    const auto a = csv_column(swapped.out, "a");
    std::vector<std::string> out1, out2;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // The row with the empty a gets no expected value here; its two empty cells are appended
        // after the loop. That lines up because the row is the last of the file, so an empty input
        // in an earlier row would need its blanks added in place.
        if (a[i].empty()) continue;
        // Both inputs are set before either output is read, since each output is a weighted sum
        // over the two of them.
        projector.set_input(1, parse_float(b[i]).value);
        projector.set_input(2, parse_float(a[i]).value);
        out1.push_back(shown(projector.output(1)));
        out2.push_back(shown(projector.output(2)));
    }
    out1.push_back("");
    out2.push_back("");
    EXPECT_EQ(csv_column(swapped.out, "output1"), out1);
    EXPECT_EQ(csv_column(swapped.out, "output2"), out2);
}

// Counts the x,y pairs of a series over all its polylines, so the total stays the same whether a
// gap splits the line or not.
std::size_t points(const std::string& svg, const std::string& name) {
    return test::polylines(svg, name).points;
}

// How many cells of a column hold a value. Bars without one, in the warm-up or at a skipped price,
// are written empty, so this is the number of points a chart should draw.
std::size_t filled(const std::vector<std::string>& cells) {
    return static_cast<std::size_t>(
        std::count_if(cells.begin(), cells.end(), [](const auto& c) { return !c.empty(); }));
}

TEST_F(Tool, ChartDrawsEachValuedBarWithAxesAndLegend) {
    std::vector<Bar> bars = fixture_bars();
    // One missing price in the middle of the series, so that the chart has a bar it must leave
    // out.
    bars[60].price = "";
    write_file(dir_ / "p.csv", csv_file(bars));
    // Without -o the chart goes to chart.svg in the working directory. Here --length sets the
    // average and --rsi-length the index, as one command draws both.
    const auto chart = run_qor(dir_, {"chart", "--length", "10", "--rsi-length", "8", "p.csv"});
    ASSERT_EQ(chart.status, 0) << chart.err;
    ASSERT_TRUE(fs::exists(dir_ / "chart.svg")) << "the default output";
    EXPECT_TRUE(test::well_formed_xml(dir_ / "chart.svg"));
    const std::string svg = read_file(dir_ / "chart.svg");

    // The expected point counts come from the CSV commands with the same lengths, which avoids
    // writing the warm-up lengths into this test. The price line has 120 - 1 = 119 points, one for
    // each bar except the emptied one.
    const auto vexa = run_qor(dir_, {"vexa", "--length", "10", "p.csv"});
    const auto rsi = run_qor(dir_, {"rsi", "--length", "8", "p.csv"});
    EXPECT_EQ(points(svg, "price"), bars.size() - 1);
    EXPECT_EQ(points(svg, "average"), filled(csv_column(vexa.out, "average")));
    EXPECT_EQ(points(svg, "index"), filled(csv_column(rsi.out, "index")));
    // The ids and classes are how the test finds the axes and the legend. The legend text repeats
    // the settings in use, with phase 0 as the default because the run gives none.
    for (const char* part :
         {"id=\"price-axis\"", "id=\"index-axis\"", "id=\"time-axis\"", "class=\"legend\"",
          ">2024-01-01<", "adaptive average (length 10, phase 0)", "RSI (length 8)"}) {
        EXPECT_NE(svg.find(part), std::string::npos) << part;
    }

    // For the chart, standard output has to be asked for with -o -, as its default is a file. The
    // text must begin with the XML declaration, with no message ahead of it.
    const auto to_stdout = run_qor(dir_, {"chart", "-o", "-"}, "p.csv");
    EXPECT_EQ(to_stdout.status, 0);
    EXPECT_EQ(to_stdout.out.substr(0, 5), "<?xml");
}

TEST_F(Tool, DemoWritesBothFilesIntoACleanDirectory) {
    // Neither out nor out/new exists yet: demo makes the whole path.
    const auto run = run_qor(dir_, {"demo", "-o", "out/new"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string csv = read_file(dir_ / "out/new/demo.csv");
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "date,price,average,index");
    // 1000 bars and the header line. With the default settings 30 of the bars have no average yet,
    // which leaves 970 filled cells, while the price line of the chart has a point for all 1000.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1001);
    EXPECT_EQ(filled(csv_column(csv, "average")), 1000u - 30u);
    EXPECT_TRUE(test::well_formed_xml(dir_ / "out/new/demo.svg"));
    EXPECT_EQ(points(read_file(dir_ / "out/new/demo.svg"), "price"), 1000u);
    // The expected paths are joined with fs::path, because the separator before the file name is
    // the platform's and the messages on standard output show it.
    for (const std::string& part :
         {std::string("1000 daily bars"),
          "wrote " + (fs::path("out/new") / "demo.csv").string() + "\n",
          "wrote " + (fs::path("out/new") / "demo.svg").string() + "\n"}) {
        EXPECT_NE(run.out.find(part), std::string::npos) << part << " in " << run.out;
    }
}

TEST_F(Tool, ErrorsSayWhatIsWrongInOneLineAndLeaveEarlierOutput) {
    const std::vector<Bar> bars = fixture_bars();
    write_file(dir_ / "p.csv", csv_file(bars));
    // A bad cell after more rows than one write buffer holds.
    std::string big = "Date,Close\n";
    for (int i = 0; i < 6000; ++i) big += "2024-01-01,100.5\n";
    big += "2024-01-02,abc\n";
    write_file(dir_ / "bad.csv", big);
    write_coefficients(dir_ / "model.coef");
    // Makes a coefficient file from bare numbers, header included. Unlike test::coefficients it
    // derives nothing, so a header can disagree with what follows it.
    const auto doubles = [](std::initializer_list<double> values) {
        std::string bytes(values.size() * sizeof(double), '\0');
        std::memcpy(bytes.data(), std::data(values), bytes.size());
        return bytes;
    };
    // A header of 3 rows and 9000 inputs with nothing after it: the column limit of 8192 has to be
    // reported, and not the missing numbers.
    write_file(dir_ / "wide.coef", doubles({3, 9000}));
    // The header announces 4 rows of 2, so 8 numbers, and 4 follow: the weights are there, the
    // offsets and scales are not.
    write_file(dir_ / "short.coef", doubles({4, 2, 1, 2, 3, 4}));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // the whole line, or its start when it ends in "..."
    };
    // Status 2 is for a command line that is wrong in itself, such as an unknown option or a value
    // out of range. Status 1 is for trouble that shows when files are opened and read: a missing
    // file, a bad cell, or a number of columns that does not fit the model.
    const std::vector<Case> cases = {
        {{"vexa", "missing.csv"},
         1,
         "qor vexa: cannot open missing.csv: No such file or directory"},
#ifdef _WIN32
        // Windows opens no directory as a file.
        {{"rsi", "."}, 1, "qor rsi: cannot open .: Permission denied"},
#else
        {{"rsi", "."}, 1, "qor rsi: cannot read .: Is a directory"},
#endif
        {{"vexa", "--column", "volume", "p.csv"},
         1,
         "qor vexa: p.csv, line 1: no column \"volume\"; the columns are Date, Close"},
        {{"rsi", "--column", "9", "p.csv"},
         1,
         "qor rsi: p.csv, line 1: no column 9, the file has 2"},
        {{"vexa", "bad.csv"},
         1,
         "qor vexa: bad.csv, line 6002, column 2 (Close): \"abc\" is not a number"},
        {{"chart", "bad.csv"},
         1,
         "qor chart: bad.csv, line 6002, column 2 (Close): \"abc\" is not a number"},
        {{"vexa", "--length", "abc", "p.csv"}, 2, "qor vexa: --length: \"abc\" is not a number"},
        {{"vexa", "--phase", "101", "p.csv"},
         2,
         "qor vexa: --phase 101 is out of range: -100 to 100"},
        {{"rsi", "--length", "0", "p.csv"}, 2, "qor rsi: --length 0 is out of range: 1 to 32768"},
        {{"chart", "--rsi-length", "1e9", "p.csv"},
         2,
         "qor chart: --rsi-length 1e9 is out of range: 1 to 32768"},
        {{"vexa", "--column", "0", "p.csv"},
         2,
         "qor vexa: there is no column 0: columns are numbered from 1"},
        {{"tavo", "--coef", "model.coef", "--slot", "11", "p.csv"},
         2,
         "qor tavo: --slot 11 is out of range: 1 to 10"},
        {{"tavo", "--coef", "nope.coef", "p.csv"},
         1,
         std::string("qor tavo: nope.coef: Cannot open coefficient file! (") + test::kNoFileReason +
             ")"},
        {{"tavo", "--coef", "wide.coef", "p.csv"},
         1,
         "qor tavo: wide.coef: Error Reading Coefficient File! (rows 3 x columns 9000: more than "
         "8192 columns)"},
        {{"tavo", "--coef", "short.coef", "p.csv"},
         1,
         "qor tavo: short.coef: Error Reading Coefficient File! (file holds 4 of the 8 numbers "
         "the header announces)"},
        {{"tavo", "--coef", "model.coef", "--columns", "1,2,2", "p.csv"},
         1,
         "qor tavo: p.csv: 3 input columns, but model.coef takes 2; choose them with --columns"},
        {{"run", "--vexa", "14", "--tavo", "nope.coef", "p.csv"},
         1,
         std::string("qor run: nope.coef: Cannot open coefficient file! (") + test::kNoFileReason +
             ")"},
        {{"run", "--tavo", "model.coef", "--columns", "1,2,2", "p.csv"},
         1,
         "qor run: p.csv: 3 input columns, but model.coef takes 2; choose them with --columns"},
        {{"run", "--rsi", "14", "--columns", "Close", "p.csv"},
         2,
         "qor run: --columns is for the projector's inputs; give --tavo COEF with it"},
        {{"run", "--rsi", "14", "--slot", "2", "p.csv"},
         2,
         "qor run: --slot is for the projector's inputs; give --tavo COEF with it"},
        {{"run", "--tavo", "model.coef", "--slot", "0", "p.csv"},
         2,
         "qor run: --slot 0 is out of range: 1 to 10"},
        {{"tavo", "p.csv"}, 2, "qor tavo: ..."},
        {{"vexa", "--bogus", "p.csv"}, 2, "qor vexa: ..."},
        {{"vexa", "p.csv", "extra.csv"}, 2, "qor vexa: ..."},
        {{}, 2, "qor: ..."},
        {{"frobnicate"}, 2, "qor: ..."},
    };
    for (const Case& c : cases) {
        std::string shown_args;
        for (const auto& a : c.args) shown_args += a + " ";
        SCOPED_TRACE(shown_args);
        // Written anew for each case, so a case that did damage the file cannot make the following
        // ones fail as well.
        write_file(dir_ / "out.csv", "earlier\n");
        // Each run writes to out.csv, so a failure must leave it alone.
        std::vector<std::string> args = c.args;
        // The option goes right behind the subcommand, where it is read before the arguments under
        // test. The empty command line and the unknown subcommand have no such place and run
        // without it.
        if (!args.empty() && args[0] != "frobnicate")
            args.insert(args.begin() + 1, {"-o", "out.csv"});
        const test::Run run = run_qor(dir_, args);
        EXPECT_EQ(run.status, c.status);
        // Counting line ends keeps the message to one line even for the cases that give only its
        // beginning.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        // The three dots are a mark of this table and not part of the message: they are cut off,
        // and as much of the output as remains is compared.
        if (c.message.ends_with("...")) {
            EXPECT_EQ(run.err.substr(0, c.message.size() - 3),
                      c.message.substr(0, c.message.size() - 3))
                << run.err;
        } else {
            EXPECT_EQ(run.err, c.message + "\n");
        }
        EXPECT_EQ(read_file(dir_ / "out.csv"), "earlier\n");
        std::size_t files = 0;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            // Adds 1 for each file whose name starts with .out.csv, the name under which a
            // half-written output would lie beside the real one. out.csv itself has no leading dot
            // and does not count.
            files += entry.path().filename().string().starts_with(".out.csv");
        }
        EXPECT_EQ(files, 0u) << "no temporary file is left";
    }
}

// In every mode an output that is one of the files read is refused before
// anything is written, whichever name leads to it.
TEST_F(Tool, NoOutputReplacesAnInput) {
    const std::string prices = csv_file(fixture_bars());
    fs::create_directories(dir_ / "sd");
    write_file(dir_ / "sd/x.csv", prices);
    write_file(dir_ / "same.csv", prices);
    write_coefficients(dir_ / "model.coef");
    const std::string model = read_file(dir_ / "model.coef");
    // The target is relative to the folder of the link, so same.csv is right although the test
    // itself runs in another directory.
    test::make_link("same.csv", dir_ / "link.csv");
    struct Case {
        std::vector<std::string> args;
        std::string input;  // standard input, or empty
        std::string message;
    };
    // The ways to reach an input: a directory as -o, which takes the input's file name; the same
    // name; a link to a file that comes in as standard input; the target of a link that is read;
    // and the coefficient file, which is an input like the prices. In the last case the second of
    // two files, model.coef, would land on sd/model.coef.
    const std::vector<Case> cases = {
        {{"vexa", "sd/x.csv", "-o", "sd"},
         "",
         "qor vexa: the output " + test::native("sd/x.csv") +
             " is the input sd/x.csv and would replace it; choose another -o"},
        {{"rsi", "same.csv", "-o", "same.csv"},
         "",
         "qor rsi: the output same.csv is the input same.csv and would replace it; choose another "
         "-o"},
        {{"vexa", "-o", "link.csv"},
         "same.csv",
         "qor vexa: the output link.csv is the input standard input and would replace it; choose "
         "another -o"},
        {{"chart", "link.csv", "-o", "same.csv"},
         "",
         "qor chart: the output same.csv is the input link.csv and would replace it; choose "
         "another -o"},
        {{"tavo", "--coef", "model.coef", "--columns", "Close,Close", "same.csv", "-o",
          "model.coef"},
         "",
         "qor tavo: the output model.coef is the input model.coef and would replace it; choose "
         "another -o"},
        {{"tavo", "--coef", "sd/model.coef", "--columns", "Close,Close", "-o", "sd", "same.csv",
          "model.coef"},
         "",
         "qor tavo: the output " + test::native("sd/model.coef") +
             " is the input sd/model.coef and would replace it; choose another -o"},
    };
    // A second copy of the model, so that the last case has a coefficient file inside the output
    // directory. It has to be there before the loop, which also compares it after each run.
    fs::copy_file(dir_ / "model.coef", dir_ / "sd/model.coef");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto run = run_qor(dir_, c.args, c.input);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, c.message + "\n");
        // The message alone would not prove that nothing was written, so the contents of the
        // possible victims are compared after each case.
        EXPECT_EQ(read_file(dir_ / "sd/x.csv"), prices);
        EXPECT_EQ(read_file(dir_ / "same.csv"), prices);
        EXPECT_EQ(read_file(dir_ / "model.coef"), model);
        EXPECT_EQ(read_file(dir_ / "sd/model.coef"), model);
    }
}

// -o names what to write: it says so when the name is empty or a directory
// that is not there.
TEST_F(Tool, OutputNamesThatNameNoFileAreRefusedSayingWhy) {
    write_file(dir_ / "p.csv", csv_file(fixture_bars()));
    const auto empty = run_qor(dir_, {"vexa", "p.csv", "-o", ""});
    EXPECT_EQ(empty.status, 2);
    EXPECT_EQ(empty.err, "qor vexa: -o is empty; give a name, or - for standard output\n");
    // The trailing slash makes the name a directory. A missing one is reported and not created,
    // unlike the directory given to demo.
    const auto missing = run_qor(dir_, {"chart", "p.csv", "-o", "newdir/"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "qor chart: cannot write newdir/: there is no directory of that name (make it "
              "first)\n");
    EXPECT_FALSE(fs::exists(dir_ / "newdir"));
}

// The layouts users' data sources export, each read on its close or price.
TEST_F(Tool, ReadsTheLayoutsDataSourcesExport) {
    // One export format and what the tool should make of it. The notices on standard error are
    // compared whole, and an empty err means that the layout is read without remark. In the
    // headerless bars the numeric columns are 2 to 6, so the fourth of them is column 5 and the
    // first close is 1.625. In the quoted layout, "1,234.56" is one cell and reads as 1234.56.
    struct Layout {
        const char* name;
        std::string text;
        std::vector<std::string> args;
        std::string header;              // of the output
        std::vector<std::string> price;  // the price cells written
        std::string err;                 // standard error
    };
    // clang-format off
    const std::vector<Layout> layouts = {
        {"platform export",
         "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>\n"
         "2024.01.02\t00:00:00\t1.1\t1.3\t1.0\t1.25\t50\t0\t12\n"
         "2024.01.02\t00:01:00\t1.2\t1.4\t1.1\t1.375\t51\t0\t12\n",
         {}, "<DATE>,<TIME>,<CLOSE>,average", {"1.25", "1.375"}, ""},
        {"headerless bars",
         "20240102 093000;1.5;1.75;1.25;1.625;300\n20240102 093100;1.6;1.8;1.5;1.75;200\n",
         {}, "date,price,average", {"1.625", "1.75"},
         "qor vexa: in.csv: no header; read column 5 as the close, the fourth of 5 numeric "
         "columns in the order open, high, low, close (choose another with --column)\n"},
        {"quoted, grouped",
         "\"Date\",\"Price\",\"Open\",\"High\",\"Low\",\"Vol.\",\"Change %\"\r\n"
         "\"01/03/2024\",\"1,234.56\",\"1,230.00\",\"1,240.00\",\"1,220.00\",\"1.2M\",\"0.5%\"\r\n"
         "\"01/02/2024\",\"998.5\",\"990.00\",\"1,000.00\",\"980.00\",\"1.1M\",\"-0.5%\"\r\n",
         {}, "Date,Price,average", {"1234.56", "998.5"},
         "qor vexa: in.csv: the dates run newest first; the indicators ran over the bars oldest "
         "first, and the rows are written in the file's order\n"},
        {"decimal commas", "01.02.2024;105,77\n02.02.2024;106,1\n",
         {}, "date,price,average", {"105.77", "106.1"}, ""},
        {"decimal commas and points grouped, by option", "Datum;Schluss\n01.02.2024;1.105,77\n",
         {"--decimal", ",", "--thousands", ".", "--column", "Schluss"}, "Datum,Schluss,average",
         {"1105.77"}, ""},
        {"yahoo", "Date,Open,High,Low,Close,Adj Close,Volume\n2024-01-02,1,2,0.5,1.5,1.25,900\n",
         {}, "Date,Close,average", {"1.5"}, ""},
        {"lower case", "timestamp,open,high,low,close,volume\n1704186000,1,2,0.5,1.5,9\n",
         {}, "timestamp,close,average", {"1.5"}, ""},
        {"date and price", "Date,Price\n2024-01-02,7.5\n", {}, "Date,Price,average", {"7.5"}, ""},
        {"cr line ends", "Date,Close\r2024-01-02,7.5\r2024-01-03,8\r", {}, "Date,Close,average",
         {"7.5", "8"}, ""},
        {"missing-value marks, written back one way",
         "Date,Close\nd1,NA\nd2,#N/A\nd3,null\nd4,-\nd5,7\nd6,NaN\nd7,nan\nd8,-inf\nd9,n/a\n", {},
         "Date,Close,average", {"", "", "", "", "7", "", "", "", ""}, ""},
        {"trailing empty fields", "Date,Close\nd1,7,,\nd2,8,\n", {}, "Date,Close,average",
         {"7", "8"}, ""},
    };
    // clang-format on
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        write_file(dir_ / "in.csv", l.text);
        // The options of the layout go between the subcommand and the file; with none, the tool
        // has to recognise the layout by itself.
        std::vector<std::string> args = {"vexa"};
        args.insert(args.end(), l.args.begin(), l.args.end());
        args.push_back("in.csv");
        const auto run = run_qor(dir_, args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, l.err);
        EXPECT_EQ(run.out.substr(0, run.out.find('\n')), l.header);
        // The price column is the one before the average. For Date,Close,average the first cut
        // leaves Date,Close and the text after its last comma is Close. This holds as long as no
        // column name contains a comma.
        const std::string price = l.header.substr(0, l.header.rfind(','));
        EXPECT_EQ(csv_column(run.out, price.substr(price.rfind(',') + 1)), l.price);
    }
}

TEST_F(Tool, MessagesPointAtTheFix) {
    write_file(dir_ / "p.csv", csv_file(fixture_bars()));
    // The length is given because the text contains zero bytes, at which a plain literal would
    // end: 2 bytes of byte order mark and 4 characters of 2 bytes make 10. The literal is split
    // after \xFE because the D that follows is a hex digit and would be taken into the escape.
    write_file(dir_ / "utf16.csv", std::string("\xFF\xFE"
                                               "D\0,\0C\0\n\0",
                                               10));
    // The example model with the scale of input 2 set to 0: with b = 2 it would be (2 - 20) / 0,
    // which is not finite.
    write_file(dir_ / "zero.coef", test::coefficients({{1, 2}, {3, 4}}, {10, 20}, {2, 0}));
    write_file(dir_ / "two.csv", "date,a,b\nd1,1,\nd2,1,2\nd3,3,4\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // A near miss gets a suggestion and a name unlike the known ones is sent to the help. An
    // option written with an equals sign is named without its value. The last case succeeds with
    // status 0 and still writes a notice, as a refused input costs the row its outputs and not the
    // run.
    const std::vector<Case> cases = {
        {{"vexa", "--lenght", "20", "p.csv"},
         2,
         "qor vexa: unknown option --lenght; did you mean --length?"},
        {{"rsi", "--colum=Close", "p.csv"},
         2,
         "qor rsi: unknown option --colum; did you mean --column?"},
        {{"chart", "--sym", "X", "p.csv"},
         2,
         "qor chart: unknown option --sym; did you mean --symbol?"},
        {{"vexa", "--frobnicate", "p.csv"},
         2,
         "qor vexa: unknown option --frobnicate (see qor vexa --help)"},
        {{"chart", "--compare", "length=5,14", "--compare=phase=0,50", "p.csv"},
         2,
         "qor chart: --compare is given 2 times; give it once (see qor chart --help)"},
        {{"chart", "p.csv", "p.csv"},
         2,
         "qor chart: one file at most, and 2 are given (see qor chart --help)"},
        {{"vexa", "utf16.csv"}, 1, "qor vexa: utf16.csv: file is UTF-16; save it as UTF-8"},
        {{"vexa", "--decimal", ";", "p.csv"},
         2,
         "qor vexa: --decimal ;: the decimal mark is . or ,"},
        {{"vexa", "--thousands", ",", "--decimal", ",", "p.csv"},
         2,
         "qor vexa: --decimal and --thousands are both ,"},
        // Row d1 has no b: a missing bar, not a refusal. Row d2's b meets a
        // scale of 0.
        {{"tavo", "--coef", "zero.coef", "--columns", "a,b", "two.csv", "-o", "out.csv"},
         0,
         "qor tavo: two.csv, line 3: the projector refused input 2 (b = 2) of zero.coef, as it "
         "does not normalise to a finite value; the outputs of rows with a refused input are left "
         "empty"},
    };
    for (const Case& c : cases) {
        // Names the case by its second argument, so each entry of the table needs at least two.
        SCOPED_TRACE(c.args[1]);
        const auto run = run_qor(dir_, c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err + "\n");
    }
    const auto version = run_qor(dir_, {"--version"});
    EXPECT_EQ(version.status, 0);
    // The three parts are joined as adjacent literals, so QOR_VERSION has to be defined as a
    // quoted string.
    EXPECT_EQ(version.out, "qor " QOR_VERSION "\n");
}

#ifndef _WIN32
// A file the user may not write is refused, as cp refuses it, even where the
// folder would let a rename replace it. Root may write any file, so as root
// the refusal is tried as an unprivileged user (nobody). POSIX permission
// bits and users: Windows has neither.
TEST_F(Tool, OutputTheUserMayNotWriteIsRefused) {
    const std::vector<Bar> bars = fixture_bars();
    write_file(dir_ / "p.csv", csv_file(bars));
    write_file(dir_ / "locked.csv", "earlier\n");
    // Rules out the folder as the cause: whatever user runs the program may create and rename
    // files here, so the refusal must come from the mode of locked.csv, set in the next step.
    fs::permissions(dir_, fs::perms::all);  // anyone may rename in here
    fs::permissions(dir_ / "locked.csv",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    std::vector<std::string> args = {"vexa", "p.csv", "-o", "locked.csv"};
    if (::geteuid() == 0) {
        constexpr const char* kNobody = "65534";
        if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv";
        // setpriv changes the user and group, drops the extra groups and then becomes the program
        // named after its options, so the exit status that wait returns is qor's own.
        args = {"--reuid", kNobody, "--regid", kNobody, "--clear-groups",
                QOR_EXE,   "vexa",  "p.csv",   "-o",    "locked.csv"};
    }
    // Starts the process directly, because run_qor can start only qor itself. Standard input and
    // output go to the null device, and the message is caught in a file.
    test::Child qor(::geteuid() == 0 ? "/usr/bin/setpriv" : QOR_EXE, args, dir_, {}, {},
                    test::to_file(dir_ / "err.txt"));
    // Has to come before err.txt is read, as the message is complete only when the program has
    // ended.
    EXPECT_EQ(qor.wait(), 1);
    EXPECT_EQ(read_file(dir_ / "err.txt"),
              "qor vexa: cannot write locked.csv: Permission denied\n");
    EXPECT_EQ(read_file(dir_ / "locked.csv"), "earlier\n");
}
#endif

TEST_F(Tool, EverySubcommandHasHelpWithAnExample) {
    for (const char* command : {"vexa", "rsi", "tavo", "chart", "demo"}) {
        SCOPED_TRACE(command);
        const auto run = run_qor(dir_, {command, "--help"});
        EXPECT_EQ(run.status, 0);
        // The example must name the subcommand itself, on the line right after the heading, so
        // help text taken over from another command fails here.
        EXPECT_NE(run.out.find(std::string("Examples:\n  qor ") + command), std::string::npos)
            << run.out;
    }
    const auto top = run_qor(dir_, {"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_NE(top.out.find("Exit status"), std::string::npos);
}

}  // namespace
}  // namespace qor::cli
