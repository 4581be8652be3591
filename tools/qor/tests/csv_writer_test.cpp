// Writing CSV cells so that a reader gets them back unchanged.
#include "cli/csv_writer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support.hpp"

namespace qor::cli {
namespace {

std::string written(const std::vector<std::string>& cells) {
    std::ostringstream out;
    CsvWriter csv(out);
    for (const auto& cell : cells) csv.text(cell);
    csv.end_row();
    csv.flush();
    return out.str();
}

TEST(CsvWriter, QuotesOnlyWhatNeedsIt) {
    struct Case {
        std::vector<std::string> cells;
        const char* text;
    };
    const Case cases[] = {
        {{"2024-01-02", "close"}, "2024-01-02,close\n"},
        {{"a,b"}, "\"a,b\"\n"},
        {{"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
        {{"two\nlines", "x"}, "\"two\nlines\",x\n"},
        {{" padded"}, "\" padded\"\n"},
        {{"", "", ""}, ",,\n"},
        {{"semi;colon", "tab\there"}, "\"semi;colon\",\"tab\there\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(written(c.cells), c.text);
    }
}

TEST(CsvWriter, WritesNumbersAndBlanks) {
    std::ostringstream out;
    CsvWriter csv(out);
    csv.number(1.5f);
    csv.blank();
    csv.number(-0.1f);
    csv.end_row();
    csv.blank();
    csv.end_row();
    csv.text(std::string_view{});  // no data pointer at all: a short row's label
    csv.text("x");
    csv.end_row();
    csv.flush();
    EXPECT_EQ(out.str(), "1.5,,-0.1\n\n,x\n");
}

// Whatever the cells hold, the reader gives them back (surrounding blanks
// included, thanks to the quotes), through many buffer flushes.
TEST(CsvWriter, CellsSurviveARoundTripThroughTheReader) {
    std::mt19937 random(7);
    const std::string alphabet = "ab ,;\t\"\n\r1.";
    test::Rows rows;
    std::ostringstream out;
    CsvWriter csv(out);
    for (int r = 0; r < 20000; ++r) {
        auto& row = rows.emplace_back();
        row.push_back("row" + std::to_string(r));  // never blank, so no row is skipped
        for (unsigned c = random() % 4; c > 0; --c) {
            std::string cell;
            for (unsigned n = random() % 8; n > 0; --n)
                cell += alphabet[random() % alphabet.size()];
            row.push_back(cell);
        }
        for (const auto& cell : row) csv.text(cell);
        csv.end_row();
    }
    csv.flush();
    EXPECT_TRUE(test::csv_rows(out.str()) == rows);
}

}  // namespace
}  // namespace qor::cli
