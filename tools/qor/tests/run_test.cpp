// qor run: several indicators in one read give, column by column, what the
// single commands give, and pass every other column through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/errors.hpp"
#include "support.hpp"

namespace qor::cli {
namespace {

using test::csv_column;
using test::csv_rows;

// date,open,high,low,close,volume bars with a missing and an NA close;
// newest first when asked; with a symbol column of two interleaved keys
// when grouped.
std::string bars(bool newest_first, bool grouped) {
    std::vector<std::string> lines;
    for (int b = 0; b < 120; ++b) {
        // Two sines of different pace keep the price between 95 and 105 and make it rise and fall,
        // so the indicators have both directions to work on.
        const double close = 100.0 + 4.0 * std::sin(b / 6.0) + std::sin(b * 2.3);
        char row[160];
        // Months of 28 days keep the dates valid and ascending: bar 119 is 2024-05-08. Bars 40 and
        // 41 are the two without a usable close.
        std::snprintf(row, sizeof row, "2024-%02d-%02d,%.2f,%.2f,%.2f,%s,%d", b / 28 + 1,
                      b % 28 + 1, close - 0.5, close + 1.0, close - 1.0,
                      b == 40   ? ""
                      : b == 41 ? "NA"
                                : std::to_string(close).substr(0, 7).c_str(),
                      1000 + b * 7);
        // Both keys get the same numbers, one row after the other, so a grouped file has twice the
        // rows and twice the missing closes.
        for (const char* key : {"AAA", "BBB"}) {
            if (!grouped && key[0] == 'B') continue;
            lines.push_back((grouped ? std::string(key) + "," : std::string()) + row);
        }
    }
    // The header is added afterwards and stays on top.
    if (newest_first) std::reverse(lines.begin(), lines.end());
    std::string text =
        grouped ? "symbol,date,open,high,low,close,volume\n" : "date,open,high,low,close,volume\n";
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// Runs a command on text in memory and returns what it writes. The name "bars.csv" stands for the
// input in messages, and the last test expects it there. An exception from the command passes
// through to the caller.
template <class Options, class Run>
std::string run_on(const std::string& text, Options options, Run run) {
    std::istringstream in(text);
    std::ostringstream out;
    run(in, "bars.csv", out, options);
    return out.str();
}

TEST(RunMany, EachColumnEqualsItsSingleCommandAndTheOtherColumnsPassThrough) {
    // The settings cover a zero, a positive and a negative phase, and below a whole and a
    // fractional length, since these also shape the column names.
    const std::vector<AverageSetting> averages = {{14.0f, 0.0f}, {50.0f, 50.0f}, {5.0f, -100.0f}};
    const std::vector<float> index_lengths = {14.0f, 3.5f};
    for (const bool newest_first : {false, true}) {
        for (const bool grouped : {false, true}) {
            for (const bool raw : {false, true}) {
                SCOPED_TRACE(testing::Message() << "newest first " << newest_first << ", grouped "
                                                << grouped << ", raw " << raw);
                const std::string text = bars(newest_first, grouped);
                RunOptions options{averages, index_lengths, "", raw, {}};
                const std::string all = run_on(text, options, run_many);
                const auto all_rows = csv_rows(all);
                const auto in_rows = csv_rows(text);
                // The loops below index both tables by the same row and column, so a different row
                // count has to stop the test here.
                ASSERT_EQ(all_rows.size(), in_rows.size());
                // The file's columns first, as written; the price as the
                // single commands write it.
                const std::size_t close = in_rows[0].size() - 2;
                for (std::size_t r = 0; r < in_rows.size(); ++r) {
                    for (std::size_t c = 0; c < in_rows[r].size(); ++c) {
                        // The commands may write the price differently from the file, so it is
                        // compared with run_vexa's own price column further down.
                        if (c == close) continue;
                        EXPECT_EQ(all_rows[r][c], in_rows[r][c]) << r << "," << c;
                    }
                }
                VexaOptions plain;
                EXPECT_EQ(csv_column(all, "close"),
                          csv_column(run_on(text, plain, run_vexa), "close"));
                // The averages come first, then the indexes, in the order of the settings. A phase
                // of 0 is left out of the name, and 3.5 keeps its fraction.
                const std::vector<std::string> names = {
                    "average_length_14", "average_length_50_phase_50",
                    "average_length_5_phase_-100", "index_length_14", "index_length_3.5"};
                // The exact width also catches an extra column that the comparisons by name would
                // miss.
                ASSERT_EQ(all_rows[0].size(), in_rows[0].size() + names.size());
                for (std::size_t a = 0; a < averages.size(); ++a) {
                    VexaOptions single{averages[a].length, averages[a].phase, "", raw, {}, {}, {}};
                    const auto expected = csv_column(run_on(text, single, run_vexa), "average");
                    EXPECT_EQ(csv_column(all, names[a]), expected) << names[a];
                }
                for (std::size_t i = 0; i < index_lengths.size(); ++i) {
                    RsiOptions single{index_lengths[i], "", raw, {}, {}};
                    const auto expected = csv_column(run_on(text, single, run_rsi), "index");
                    // The index names follow the averages: with three averages, index length 14 is
                    // names[3].
                    EXPECT_EQ(csv_column(all, names[averages.size() + i]), expected);
                }
            }
        }
    }
}

TEST(RunMany, RefusesNoIndicatorAndASettingTwice) {
    const std::string text = bars(false, false);
    // Default options ask for no average, index or projector, which leaves nothing to compute.
    EXPECT_THROW(run_on(text, RunOptions{}, run_many), UsageError);
    // Equal length and phase would give two columns of the same name.
    RunOptions twice{{{14.0f, 0.0f}, {14.0f, 0.0f}}, {}, "", false, {}};
    EXPECT_THROW(run_on(text, twice, run_many), UsageError);
}

// Ticks of two symbols, interleaved: each bar's time repeated one to three
// times, the last one closing it; one tick is missing its price.
struct Ticks {
    std::string ticks;                  // every row
    // Each text has a header and then one row per bar, so its values can be looked up by bar
    // number.
    std::vector<std::string> closings;  // per symbol, the bars' closing rows
    // Per tick row (in file order): its symbol, its bar and its price cell.
    struct Row {
        int symbol;
        int bar;
        std::string price;
    };
    std::vector<Row> rows;
};

Ticks tick_file() {
    Ticks t;
    t.ticks = "symbol,time,close\n";
    t.closings.assign(2, "symbol,time,close\n");
    for (int bar = 0; bar < 45; ++bar) {
        for (int symbol = 0; symbol < 2; ++symbol) {
            // The count runs through 1, 2 and 3: bar 0 has one tick for the first symbol and two
            // for the second.
            const int count = 1 + (bar * 7 + symbol) % 3;
            for (int k = 0; k < count; ++k) {
                char price[32];
                // The step of 0.25 per tick sets the prices within a bar apart, so a result taken
                // from the wrong tick shows.
                std::snprintf(price, sizeof price, "%.2f",
                              100.0 + 3.0 * std::sin(bar / 5.0 + symbol) + 0.25 * k);
                // In bar 20 the first symbol has three ticks and loses the price of the first; the
                // second symbol has just one tick and keeps it. A closing row is therefore never
                // without a price.
                const std::string cell = bar == 20 && k == 0 && count > 1 ? "" : price;
                char row[96];
                std::snprintf(row, sizeof row, "%s,2024-01-02 %02d:%02d,%s\n",
                              symbol == 0 ? "AAA" : "BBB", 9 + bar / 60, bar % 60, cell.c_str());
                t.ticks += row;
                t.rows.push_back({symbol, bar, cell});
                // The last tick of the bar is also its row in the symbol's closing file.
                if (k == count - 1) t.closings[symbol] += row;
            }
        }
    }
    return t;
}

// The value cells of `column` in output text, by row.
std::vector<std::string> values_of(const std::string& out, const std::string& column) {
    return csv_column(out, column);
}

TEST(Ticks, ABarsLastTickEqualsTheClosingRunAndEveryTickWhatTheBarWouldCloseAt) {
    const Ticks t = tick_file();
    RunOptions options{{{5.0f, 30.0f}}, {3.0f}, "", false, {}};
    options.input.ticks = true;
    const std::string out = run_on(t.ticks, options, run_many);
    // The same options, now without ticks, serve the reference runs, where each row is a bar of
    // its own.
    options.input.ticks = false;
    for (const std::string column : {"average_length_5_phase_30", "index_length_3"}) {
        SCOPED_TRACE(column);
        const auto ticked = values_of(out, column);
        ASSERT_EQ(ticked.size(), t.rows.size());
        // Indexed by symbol and then by bar. Each symbol runs alone here, while the tick run had
        // both interleaved.
        std::vector<std::vector<std::string>> closed(2);
        for (int symbol = 0; symbol < 2; ++symbol) {
            closed[symbol] = values_of(run_on(t.closings[symbol], options, run_many), column);
        }
        // A tick closes its bar when no later row is of the same bar.
        std::vector<bool> closes(t.rows.size());
        std::set<std::pair<int, int>> later;
        // Going backwards, the first row met of a symbol and bar is its last in the file, and only
        // then does the insert succeed. The test before the decrement lets the unsigned index stop
        // after row 0.
        for (std::size_t r = t.rows.size(); r-- > 0;) {
            closes[r] = later.insert({t.rows[r].symbol, t.rows[r].bar}).second;
        }
        for (std::size_t r = 0; r < t.rows.size(); ++r) {
            const auto& row = t.rows[r];
            // The bars closed so far with this tick closing its own.
            std::string upto = "symbol,time,close\n";
            const auto& closing = t.closings[row.symbol];
            std::size_t at = closing.find('\n') + 1;
            // Copies one closing row for each earlier bar of this symbol: a tick in bar 2 gets the
            // rows of bars 0 and 1, and its own row is added below as the last.
            for (int bar = 0; bar < row.bar; ++bar) {
                const std::size_t end = closing.find('\n', at) + 1;
                upto += closing.substr(at, end - at);
                at = end;
            }
            char last[96];
            // The row is written in the same form as in tick_file, with an empty cell where the
            // tick had no price.
            std::snprintf(last, sizeof last, "%s,2024-01-02 %02d:%02d,%s\n",
                          row.symbol == 0 ? "AAA" : "BBB", 9 + row.bar / 60, row.bar % 60,
                          row.price.c_str());
            upto += last;
            // The last value of the short run is what the bar would give if it closed at this
            // tick. Earlier ticks of the same bar are not in that text, so any trace they left in
            // the tick run would show as a difference.
            EXPECT_EQ(ticked[r], values_of(run_on(upto, options, run_many), column).back())
                << "row " << r;
            if (closes[r]) {
                // A closing tick must also match the run over the whole closing file, which ties
                // the short runs to the full one.
                EXPECT_EQ(ticked[r], closed[row.symbol][row.bar]) << "row " << r;
            }
        }
    }
}

TEST(Ticks, SingleCommandsTickAsRunDoesAndNeedDates) {
    const Ticks t = tick_file();
    RunOptions many{{{14.0f, 0.0f}}, {14.0f}, "", false, {}};
    many.input.ticks = true;
    // The single commands keep their default settings here, which are expected to equal the length
    // 14 and phase 0 given to run.
    VexaOptions vexa;
    vexa.input.ticks = true;
    RsiOptions rsi;
    rsi.input.ticks = true;
    const std::string all = run_on(t.ticks, many, run_many);
    EXPECT_EQ(values_of(all, "average_length_14"),
              values_of(run_on(t.ticks, vexa, run_vexa), "average"));
    EXPECT_EQ(values_of(all, "index_length_14"), values_of(run_on(t.ticks, rsi, run_rsi), "index"));
    // Ticks are grouped into bars by their time, and a file with nothing but prices has none.
    EXPECT_THROW(run_on("close\n1\n2\n", vexa, run_vexa), DataError);
}

// The projector's columns equal qor tavo's for the same inputs: every
// numeric column by default, or those named; rows with a missing input
// (the empty and the NA close) get empty outputs, or with raw the stale
// ones of the file's row before, as the projector is fed in file order
// however the groups and dates run.
TEST(RunMany, ProjectorColumnsEqualThoseOfQorTavo) {
    const test::fs::path dir = test::test_dir();
    // open, high, low, close, volume; and close, open.
    const std::string five = (dir / "five.coef").string();
    // A matrix of five by five takes all the numeric columns of bars(). The last entries of the
    // two rows after it are larger, as volume starts at 1000 while prices stay near 100.
    test::write_file(five, test::coefficients({{1, 0, 2, 0, 1},
                                               {0.5, 1, 0, 0, 0},
                                               {0, 0, 1, -1, 0},
                                               {2, 1, 0, 1, 3},
                                               {0, 0.001, 0, 0, 1}},
                                              {100, 100, 100, 100, 1000}, {4, 4, 4, 4, 300}));
    const std::string two = (dir / "two.coef").string();
    test::write_file(two, test::example_coefficients());
    struct Case {
        const std::string* coef;
        std::vector<std::string> columns;
        std::size_t outputs;
    };
    // No named columns means all the numeric ones. The named pairs are not in file order, so
    // inputs taken in the file's order instead of the one asked for would show.
    const Case cases[] = {
        {&five, {}, 5}, {&two, {"close", "open"}, 2}, {&two, {"volume", "close"}, 2}};
    for (const Case& c : cases) {
        for (const bool newest_first : {false, true}) {
            for (const bool grouped : {false, true}) {
                for (const bool raw : {false, true}) {
                    SCOPED_TRACE(testing::Message()
                                 << *c.coef << " " << c.columns.size() << " columns, newest first "
                                 << newest_first << ", grouped " << grouped << ", raw " << raw);
                    const std::string text = bars(newest_first, grouped);
                    RunOptions options{{{14.0f, 0.0f}}, {5.0f}, "", raw, {}};
                    // The second setting is 4 here and 2 for run_tavo below; the outputs are
                    // expected to be the same all the same.
                    options.projector = ProjectorSetting{*c.coef, 4, c.columns};
                    const std::string all = run_on(text, options, run_many);
                    TavoOptions single{*c.coef, 2, c.columns, raw, {}};
                    const std::string projected = run_on(text, single, run_tavo);
                    const auto header = csv_rows(all)[0];
                    // The two extra columns are the one average and the one index; the outputs
                    // come after them, at the end of the row.
                    ASSERT_EQ(header.size(), csv_rows(text)[0].size() + 2 + c.outputs);
                    EXPECT_EQ(header.back(), "output" + std::to_string(c.outputs));
                    for (std::size_t m = 1; m <= c.outputs; ++m) {
                        const std::string name = "output" + std::to_string(m);
                        const auto expected = csv_column(projected, name);
                        EXPECT_EQ(csv_column(all, name), expected) << name;
                        // All cases take the close, which bars 40 and 41 lack: two rows without
                        // outputs, or four when both keys have them. With raw no cell stays empty.
                        EXPECT_EQ(std::count(expected.begin(), expected.end(), ""), raw       ? 0
                                                                                    : grouped ? 4
                                                                                              : 2);
                    }
                    // The average next to the projector must still be what the single command
                    // gives.
                    VexaOptions average{14.0f, 0.0f, "", raw, {}, {}, {}};
                    EXPECT_EQ(csv_column(all, "average_length_14"),
                              csv_column(run_on(text, average, run_vexa), "average"));
                }
            }
        }
    }
    // With ticks, each tick is projected on its own, as qor tavo projects it.
    const Ticks t = tick_file();
    RunOptions ticked{{}, {3.0f}, "", false, {}};
    ticked.input.ticks = true;
    // Naming a column twice is allowed and fills both inputs of the matrix.
    ticked.projector = ProjectorSetting{two, 1, {"close", "close"}};
    TavoOptions single{two, 1, {"close", "close"}, false, {}};
    EXPECT_EQ(csv_column(run_on(t.ticks, ticked, run_many), "output2"),
              csv_column(run_on(t.ticks, single, run_tavo), "output2"));
    // The projector alone is a run too; more inputs than the matrix takes are refused.
    RunOptions alone;
    alone.projector = ProjectorSetting{two, 1, {"open", "close"}};
    EXPECT_EQ(csv_rows(run_on(bars(false, false), alone, run_many))[0].back(), "output2");
    // Without names the five numeric columns are taken again, too many for a matrix of two inputs.
    alone.projector->columns = {};
    // The message is compared as a whole, because it has to name the file, both counts and the
    // option that helps. A run that does not throw reaches ADD_FAILURE.
    try {
        run_on(bars(false, false), alone, run_many);
        ADD_FAILURE() << "five inputs accepted";
    } catch (const DataError& e) {
        EXPECT_STREQ(e.what(), ("bars.csv: 5 input columns, but " + two +
                                " takes 2; choose them with "
                                "--columns")
                                   .c_str());
    }
}

}  // namespace
}  // namespace qor::cli
