// Finding the header, the value columns and the label columns of a price file.
#include "cli/price_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "cli/errors.hpp"

namespace qor::cli {
namespace {

// Copies of what one read yields, so the tests can compare it after the reader and its stream are
// gone. labels and values grow together and have one entry per data row, even when a row has no
// labels.
struct Read {
    std::vector<std::string> label_names;
    std::vector<std::string> value_names;
    std::vector<std::vector<std::string>> labels;  // per row
    std::vector<std::vector<float>> values;        // per row; NaN for empty
};

// Runs a whole text through a PriceReader under the file name p.csv, which the expected messages
// repeat. The names are taken before the first next(), so the reader must have settled its columns
// by then. Errors are not caught here: they leave through the constructor or the loop and reach
// the test. The stream is declared before the reader and therefore outlives it.
Read read(const std::string& text, const ColumnRequest& request = {}) {
    std::istringstream in(text);
    PriceReader rows(in, "p.csv", request);
    Read r{{rows.label_names().begin(), rows.label_names().end()},
           {rows.value_names().begin(), rows.value_names().end()},
           {},
           {}};
    while (rows.next()) {
        // The key is asked for only when the rows are grouped. The result is dropped; the call is
        // there so that the path which fetches a key runs for each such row as well.
        if (rows.grouped()) rows.key();
        r.labels.emplace_back();
        // Each label becomes a string of its own before next() moves on, so the stored rows do not
        // depend on the reader's current one.
        for (std::size_t k = 0; k < rows.label_count(); ++k)
            r.labels.back().emplace_back(rows.label(k));
        r.values.emplace_back();
        for (std::size_t k = 0; k < rows.value_count(); ++k)
            r.values.back().push_back(rows.value(k));
    }
    return r;
}

// A ColumnRequest holds the wanted columns, the flag for all numeric ones, the key column and the
// number format, in that order. Each of these helpers fills one of them and leaves the others at
// their defaults; a new field in the middle would shift the braces in all four.
ColumnRequest columns(std::vector<std::string> names) { return {std::move(names), false, {}, {}}; }
ColumnRequest all_numeric() { return {{}, true, {}, {}}; }
// A thousands mark of 0 means that numbers are not grouped.
ColumnRequest in_format(char decimal, char thousands) {
    return {{}, false, {}, NumberFormat{decimal, thousands}};
}
// The key is a column name, a number counted from 1, or "none", which reads the file as one
// series.
ColumnRequest by(std::string key) { return {{}, false, std::move(key), {}}; }

// Columns asked for come first, in the order asked: "c", "1", "a" gives c, t, a. Without a request
// the name decides, whatever its case or angle brackets: Close goes before Adj Close, and Price
// serves as well. Position alone does not decide among named columns: "last" is taken beside
// "open", but the error test refuses a, b and c. Without a header, several numbers are accepted
// when they look like bars, and the fourth is the price: 1.625 out of 1.5, 1.75, 1.25, 1.625, 300.
TEST(PriceReader, ChoosesValueAndLabelColumns) {
    struct Case {
        const char* name;
        std::string text;
        ColumnRequest request;
        std::vector<std::string> label_names;
        std::vector<std::string> value_names;
        std::vector<std::vector<std::string>> labels;
        std::vector<std::vector<float>> values;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"close by default", "Date,Open,CLOSE,Volume\n2024-01-02,1,2,300\n", {},
         {"Date"}, {"CLOSE"}, {{"2024-01-02"}}, {{2}}},
        {"else the last numeric column", "day,open,last,note\nmon,1,2,x\n", {},
         {"day"}, {"last"}, {{"mon"}}, {{2}}},
        {"no header", "2024-01-02,1.5\n2024-01-03,1.75\n", {},
         {"date"}, {"price"}, {{"2024-01-02"}, {"2024-01-03"}}, {{1.5f}, {1.75f}}},
        {"no header, bare prices", "1\n2\n", {},
         {}, {"price"}, {{}, {}}, {{1}, {2}}},
        {"date and time", "2024-01-02,09:30,5\n", {},
         {"date", "time"}, {"price"}, {{"2024-01-02", "09:30"}}, {{5}}},
        {"numeric date named as one", "Date,Close\n20240102,7\n", {},
         {"Date"}, {"Close"}, {{"20240102"}}, {{7}}},
        {"time column named anywhere", "open,close,Timestamp\n1,2,1700000000\n", {},
         {"Timestamp"}, {"close"}, {{"1700000000"}}, {{2}}},
        {"column by name, any case", "date,open,close\nd,1,2\n", columns({"OPEN"}),
         {"date"}, {"open"}, {{"d"}}, {{1}}},
        {"column by number", "date,open,close\nd,1,2\n", columns({"2"}),
         {"date"}, {"open"}, {{"d"}}, {{1}}},
        {"requested label column is a value", "Date,Close\n20240102,7\n", columns({"date"}),
         {}, {"Date"}, {{}}, {{20240102}}},
        {"several columns", "t,a,b,c\n5,1,2,3\n", columns({"c", "1", "a"}),
         {}, {"c", "t", "a"}, {{}}, {{3, 5, 1}}},
        {"all numeric", "date,a,b\nd,1,2\n", all_numeric(),
         {"date"}, {"a", "b"}, {{"d"}}, {{1, 2}}},
        {"all numeric, no header", "d,1,2\n", all_numeric(),
         {"date"}, {"input1", "input2"}, {{"d"}}, {{1, 2}}},
        {"empty price is a missing bar", "date,close\nd1,\nd2, 3 \n", {},
         {"date"}, {"close"}, {{"d1"}, {"d2"}}, {{NAN}, {3}}},
        {"short row keeps an empty label", "a,b,close\nx,y,1\n,,2\n", {},
         {"a", "b"}, {"close"}, {{"x", "y"}, {"", ""}}, {{1}, {2}}},
        {"missing-value marks", "close\nNA\nn/a\n#N/A\nNULL\nnull\n-\nNaN\n4\n", {},
         {}, {"close"}, {{}, {}, {}, {}, {}, {}, {}, {}}, {{NAN}, {NAN}, {NAN}, {NAN}, {NAN}, {NAN}, {NAN}, {4}}},
        // The layouts that data sources export.
        {"platform export, bracketed names",
         "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>\n"
         "2024.01.02\t00:00:00\t1.1\t1.3\t1.0\t1.2\t50\t0\t12\n", {},
         {"<DATE>", "<TIME>"}, {"<CLOSE>"}, {{"2024.01.02", "00:00:00"}}, {{1.2f}}},
        {"headerless bars: the fourth number is the close",
         "20240102 093000;1.5;1.75;1.25;1.625;300\n", {},
         {"date"}, {"price"}, {{"20240102 093000"}}, {{1.625f}}},
        {"quoted and grouped",
         "\"Date\",\"Price\",\"Open\",\"High\",\"Low\",\"Vol.\",\"Change %\"\n"
         "\"01/02/2024\",\"1,234.5\",\"1,230.25\",\"1,240.00\",\"1,220.00\",\"1.2M\",\"0.5%\"\n"
         "\"01/03/2024\",\"987.25\",\"1,230.25\",\"1,240.00\",\"1,220.00\",\"1.2M\",\"0.5%\"\n", {},
         {"Date"}, {"Price"}, {{"01/02/2024"}, {"01/03/2024"}}, {{1234.5f}, {987.25f}}},
        {"decimal commas, semicolons, no header", "01.02.2024;105,77\n02.02.2024;-0,5\n03.02.2024;106\n", {},
         {"date"}, {"price"}, {{"01.02.2024"}, {"02.02.2024"}, {"03.02.2024"}},
         {{105.77f}, {-0.5f}, {106}}},
        {"yahoo", "Date,Open,High,Low,Close,Adj Close,Volume\n2024-01-02,1,2,0.5,1.5,1.25,900\n", {},
         {"Date"}, {"Close"}, {{"2024-01-02"}}, {{1.5f}}},
        {"adj close when there is no close", "Date,Open,Adj_Close\n2024-01-02,1,1.25\n", {},
         {"Date"}, {"Adj_Close"}, {{"2024-01-02"}}, {{1.25f}}},
        {"lower case", "timestamp,open,high,low,close,volume\n1700000000,1,2,0.5,1.5,9\n", {},
         {"timestamp"}, {"close"}, {{"1700000000"}}, {{1.5f}}},
        {"date and price", "Date,Price\n2024-01-02,7.5\n", {},
         {"Date"}, {"Price"}, {{"2024-01-02"}}, {{7.5f}}},
        {"the only numeric column", "day,value,note\nmon,3,x\n", {},
         {"day"}, {"value"}, {{"mon"}}, {{3}}},
        // Formats given by option.
        {"decimal comma, grouped with points", "date;close\nd;1.234,5\n", in_format(',', '.'),
         {"date"}, {"close"}, {{"d"}}, {{1234.5f}}},
        {"grouped with spaces", "date;close\nd;1 234,5\ne;1\xC2\xA0""234,25\n", in_format(',', ' '),
         {"date"}, {"close"}, {{"d"}, {"e"}}, {{1234.5f}, {1234.25f}}},
        {"grouped with apostrophes", "date,close\nd,1'234'567.5\n", in_format('.', '\''),
         {"date"}, {"close"}, {{"d"}}, {{1234567.5f}}},
        // Group keys.
        {"symbol is a label in its place", "date,Symbol,close\nd,AAPL,1\n", {},
         {"date", "Symbol"}, {"close"}, {{"d", "AAPL"}}, {{1}}},
        {"numeric codes are keys, not prices", "code,close\n600519,1\n", {},
         {"code"}, {"close"}, {{"600519"}}, {{1}}},
        {"key by number, no header", "AAPL,2024-01-02,5\n", by("1"),
         {"symbol", "date"}, {"price"}, {{"AAPL", "2024-01-02"}}, {{5}}},
        {"no groups", "ticker,close\nX,1\n", by("none"),
         {"ticker"}, {"close"}, {{"X"}}, {{1}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        // The name of the case goes into each failure message, as the rows of the table are
        // otherwise hard to tell apart.
        SCOPED_TRACE(c.name);
        const Read r = read(c.text, c.request);
        EXPECT_EQ(r.label_names, c.label_names);
        // Order counts here, and the spelling must be the header's: a request for "OPEN" reports
        // "open". Without a header the names are made up, such as price, or input1 and input2.
        EXPECT_EQ(r.value_names, c.value_names);
        // Date, time and symbol columns stay labels even when they hold only digits, like 20240102
        // or 600519, unless they are requested as values. A file of bare prices yields one empty
        // list per row, so this also checks the number of rows.
        EXPECT_EQ(r.labels, c.labels);
        // The loops below index both tables by the same i and k, so a different size must end the
        // test here and not run past the end of the shorter one.
        ASSERT_EQ(r.values.size(), c.values.size());
        for (std::size_t i = 0; i < r.values.size(); ++i) {
            ASSERT_EQ(r.values[i].size(), c.values[i].size());
            for (std::size_t k = 0; k < r.values[i].size(); ++k) {
                // NaN is unequal to itself, so comparing the vectors whole would fail for each
                // missing bar. That is why the cells are walked one by one, and why "d1," with an
                // empty price expects NaN and still counts as a row.
                if (std::isnan(c.values[i][k])) {
                    EXPECT_TRUE(std::isnan(r.values[i][k]));
                } else {
                    // Equality without tolerance is right here: the expected literal and the cell
                    // are both the float nearest to the same decimal.
                    EXPECT_EQ(r.values[i][k], c.values[i][k]);
                }
            }
        }
    }
}

TEST(PriceReader, ErrorsNameTheFileLineAndColumn) {
    struct Case {
        const char* name;
        std::string text;
        ColumnRequest request;
        std::string message;
    };
    // A comma may be a decimal or a thousands mark, and a wrong guess changes the price a
    // thousandfold: "1,234" is 1.234 or 1234, so the message offers both options. Cells read
    // earlier bind later ones: after 1.5 a "1,234" is refused, and after 1,5 a "2.5". A row with
    // too many fields is refused because "2024-01-01,1,234.50" would otherwise pass as a price of
    // 1. The case with a NUL byte passes a length, since a string built from the bare literal
    // would end at that byte.
    const std::vector<Case> cases = {
        {"empty file", "", {}, "p.csv: no data rows"},
        {"only blank lines", "\n\r\n  \n", {}, "p.csv: no data rows"},
        {"header only", "date,close\n", {}, "p.csv: no data rows after the header"},
        {"not a number",
         "date,close\nd1,1\n\nd2,1.2.3\n",
         {},
         "p.csv, line 4, column 2 (close): \"1.2.3\" is not a number"},
        {"not a number, no header",
         "1\nabc\n",
         {},
         "p.csv, line 2, column 1: \"abc\" is not a number"},
        {"beyond a float",
         "close\n1e39\n",
         {},
         "p.csv, line 2, column 1 (close): \"1e39\" lies beyond the range of a float"},
        {"long cell cut short",
         "close\n" + std::string(50, 'x') + "\n",
         {},
         "p.csv, line 2, column 1 (close): \"" + std::string(40, 'x') + "...\" is not a number"},
        {"no such name", "date,open,close\nd,1,2\n", columns({"volume"}),
         "p.csv, line 1: no column \"volume\"; the columns are date, open, close"},
        {"no such number", "date,open\nd,1\n", columns({"3"}),
         "p.csv, line 1: no column 3, the file has 2"},
        {"name without header", "d,1\n", columns({"close"}),
         "p.csv, line 1: no header row to find column \"close\" in; give the column by number"},
        {"no numeric column",
         "date,note\nd,x\n",
         {},
         "p.csv, line 2: no column holds a number; choose one with --column"},
        {"several numeric columns, none named",
         "when,a,b,c\nd,1,2,3\n",
         {},
         "p.csv, line 2: 3 columns hold numbers (2 (a), 3 (b), 4 (c)) and none is named close or "
         "price; choose the price with --column"},
        {"open, high, low and no close: no guess",
         "day,open,high,low,volume\nmon,1,3,0.5,2\n",
         {},
         "p.csv, line 2: 4 columns hold numbers (2 (open), 3 (high), 4 (low), 5 (volume)) and none "
         "is named close or price; choose the price with --column"},
        {"headerless, not a bar layout",
         "20240102,1.5\n",
         {},
         "p.csv, line 1: 2 columns hold numbers (1, 2) and none is named close or price; choose "
         "the price with --column"},
        {"decimal comma, with a hint",
         "date,close\nd,\"105,77\"\n",
         {},
         "p.csv, line 2, column 2 (close): \"105,77\" is not a number; with --decimal , it reads "
         "as 105.77"},
        {"grouped without a point: two readings",
         "date;close\nd;1.5\nd;1,234\n",
         {},
         "p.csv, line 3, column 2 (close): \"1,234\" has a decimal comma, but the cells above it "
         "have decimal points; give the file's decimal mark with --decimal"},
        {"ambiguous grouping",
         "date,close\nd,\"1,234\"\n",
         {},
         "p.csv, line 2, column 2 (close): \"1,234\" is not a number; with --decimal , it reads "
         "as 1.234, with --thousands , it reads as 1234"},
        {"point in a decimal-comma column",
         "date;close\nd;1,5\nd;2.5\n",
         {},
         "p.csv, line 3, column 2 (close): \"2.5\" has a decimal point, but the cells above it "
         "have decimal commas; give the file's decimal mark with --decimal"},
        {"point with --decimal ,", "date;close\nd;1,5\nd;2.5\n", in_format(',', 0),
         "p.csv, line 3, column 2 (close): \"2.5\" is not a number; with --decimal . it reads as "
         "2.5"},
        {"bad grouping", "date;close\nd;1.23,5\n", in_format(',', '.'),
         "p.csv, line 2, column 2 (close): \"1.23,5\" is not a number"},
        {"empty group key",
         "symbol,close\nA,1\n,2\n",
         {},
         "p.csv, line 3, column 1 (symbol): the group key is empty; give every row one, or read "
         "the file as one series with --by none"},
        {"--by a missing column", "date,close\nd,1\n", by("ticker"),
         "p.csv, line 1: no column \"ticker\"; the columns are date, close"},
        {"short row",
         "date,open,close\nd,1,2\nd,1\n",
         {},
         "p.csv, line 3, column 3 (close): the row has only 2 columns"},
        {"unquoted thousands separator: a field more than the header",
         "date,close\n2024-01-01,1,234.50\n",
         {},
         "p.csv, line 2: the row has 3 fields, but the header has 2; a field that holds a ',' "
         "must be quoted"},
        {"the first data row wider than the header",
         "a,b\nx,1,2,3\n",
         {},
         "p.csv, line 2: the row has 4 fields, but the header has 2; a field that holds a ',' "
         "must be quoted"},
        {"a field more than the first row, later",
         "d1;1\nd2;2;5\n",
         {},
         "p.csv, line 2: the row has 3 fields, but the first row has 2; a field that holds a ';' "
         "must be quoted"},
        {"the only plain numeric column beside one that needs options",
         "Datum;Schluss;Volumen\n04.03.2024;1.140,05;100\n",
         {},
         "p.csv, line 2, column 2 (Schluss): \"1.140,05\" is a number only with an option (with "
         "--decimal , --thousands . it reads as 1140.05); give the option, and the price column "
         "with --column"},
        {"the fourth of the bar numbers beside one that needs options",
         "04.03.2024\t1 140,05\t1\t2\t3\t4\n",
         {},
         "p.csv, line 1, column 2: \"1 140,05\" is a number only with an option (with --decimal "
         ", --thousands ' ' it reads as 1140.05); give the option, and the price column with "
         "--column"},
        {"every numeric column, but one that needs options",
         "date;a;b\nd;1;1.140,05\n",
         all_numeric(),
         "p.csv, line 2, column 3 (b): \"1.140,05\" is a number only with an option (with "
         "--decimal , --thousands . it reads as 1140.05); give the option, or the inputs with "
         "--columns"},
        {"a NUL byte in a cell is shown escaped",
         std::string("date,close\nd,1\0x\x1b\n", 19),
         {},
         "p.csv, line 2, column 2 (close): \"1\\x00x\\x1B\" is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The result is not needed. Some errors concern the header and others a later row, so
            // the whole text is read to reach either kind.
            read(c.text, c.request);
            // Reached only when nothing was thrown; without it a text that is wrongly accepted
            // would pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const DataError& e) {
            // The whole message is compared, by content because one side is a std::string. Any
            // change of wording in the reader therefore has to be made in the table too.
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // Column numbers start at 1, so 0 is wrong for any file and counts as a mistake in the call. A
    // column 3 in a file of two is different: only the data shows it, and the table expects a
    // DataError.
    EXPECT_THROW(read("a,b\n1,2\n", columns({"0"})), UsageError);
}

}  // namespace
}  // namespace qor::cli
