// qor run: several indicators in one read give, column by column, what the
// single commands give, and pass every other column through.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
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
        const double close = 100.0 + 4.0 * std::sin(b / 6.0) + std::sin(b * 2.3);
        char row[160];
        std::snprintf(row, sizeof row, "2024-%02d-%02d,%.2f,%.2f,%.2f,%s,%d", b / 28 + 1,
                      b % 28 + 1, close - 0.5, close + 1.0, close - 1.0,
                      b == 40   ? ""
                      : b == 41 ? "NA"
                                : std::to_string(close).substr(0, 7).c_str(),
                      1000 + b * 7);
        for (const char* key : {"AAA", "BBB"}) {
            if (!grouped && key[0] == 'B') continue;
            lines.push_back((grouped ? std::string(key) + "," : std::string()) + row);
        }
    }
    if (newest_first) std::reverse(lines.begin(), lines.end());
    std::string text = grouped ? "symbol,date,open,high,low,close,volume\n"
                               : "date,open,high,low,close,volume\n";
    for (const auto& line : lines) text += line + "\n";
    return text;
}

template <class Options, class Run>
std::string run_on(const std::string& text, Options options, Run run) {
    std::istringstream in(text);
    std::ostringstream out;
    run(in, "bars.csv", out, options);
    return out.str();
}

TEST(RunMany, EachColumnEqualsItsSingleCommandAndTheOtherColumnsPassThrough) {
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
                ASSERT_EQ(all_rows.size(), in_rows.size());
                // The file's columns first, as written; the price as the
                // single commands write it.
                const std::size_t close = in_rows[0].size() - 2;
                for (std::size_t r = 0; r < in_rows.size(); ++r) {
                    for (std::size_t c = 0; c < in_rows[r].size(); ++c) {
                        if (c == close) continue;
                        EXPECT_EQ(all_rows[r][c], in_rows[r][c]) << r << "," << c;
                    }
                }
                VexaOptions plain;
                EXPECT_EQ(csv_column(all, "close"),
                          csv_column(run_on(text, plain, run_vexa), "close"));
                const std::vector<std::string> names = {"average_14", "average_50_phase_50",
                                                        "average_5_phase_-100", "index_14",
                                                        "index_3.5"};
                ASSERT_EQ(all_rows[0].size(), in_rows[0].size() + names.size());
                for (std::size_t a = 0; a < averages.size(); ++a) {
                    VexaOptions single{averages[a].length, averages[a].phase, "", raw, {}};
                    const auto expected = csv_column(run_on(text, single, run_vexa), "average");
                    EXPECT_EQ(csv_column(all, names[a]), expected) << names[a];
                }
                for (std::size_t i = 0; i < index_lengths.size(); ++i) {
                    RsiOptions single{index_lengths[i], "", raw, {}};
                    const auto expected = csv_column(run_on(text, single, run_rsi), "index");
                    EXPECT_EQ(csv_column(all, names[averages.size() + i]), expected);
                }
            }
        }
    }
}

TEST(RunMany, RefusesNoIndicatorAndASettingTwice) {
    const std::string text = bars(false, false);
    EXPECT_THROW(run_on(text, RunOptions{}, run_many), UsageError);
    RunOptions twice{{{14.0f, 0.0f}, {14.0f, 0.0f}}, {}, "", false, {}};
    EXPECT_THROW(run_on(text, twice, run_many), UsageError);
}

}  // namespace
}  // namespace qor::cli
