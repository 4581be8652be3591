// Splitting CSV text into records and fields.
#include "cli/csv_reader.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/errors.hpp"
#include "support.hpp"

namespace qor::cli {
namespace {

using test::Rows;

// Feeds CSV text held in memory to CsvReader and compares what it yields with records written out
// by hand. records() drains one reader into Record values, which the tests compare whole through
// the defaulted operator==, so a wrong line number fails as surely as a wrong field. Small tables
// cover delimiters, quoting, blank lines and line ends. Long generated texts then make records
// cross the reader's blocks. Inputs that must be refused are checked by the exact text of the
// DataError, and detect_delimiter is also called directly.
struct Record {
    std::size_t line;
    std::vector<std::string> fields;
    bool operator==(const Record&) const = default;
};

// Copies the fields into strings of its own, because the records outlive the reader, which is
// local. An error thrown while reading passes through to the caller, which the tests of refused
// input rely on.
std::vector<Record> records(const std::string& text, char* delimiter = nullptr) {
    std::istringstream in(text);
    CsvReader reader(in, "in.csv");
    std::vector<Record> out;
    while (reader.next()) {
        out.push_back({reader.line(), {reader.fields().begin(), reader.fields().end()}});
    }
    if (delimiter) *delimiter = reader.delimiter();
    return out;
}

TEST(CsvReader, SplitsRecordsAcrossDelimitersQuotesAndLineEnds) {
    struct Case {
        const char* name;
        std::string text;
        char delimiter;
        std::vector<Record> expected;
    };
    const std::vector<Case> cases = {
        {"comma", "a,b\n1,2\n", ',', {{1, {"a", "b"}}, {2, {"1", "2"}}}},
        {"semicolon", "a;b\n1,5;2\n", ';', {{1, {"a", "b"}}, {2, {"1,5", "2"}}}},
        {"tab", "a\tb\n1\t2\n", '\t', {{1, {"a", "b"}}, {2, {"1", "2"}}}},
        {"crlf", "a,b\r\n1,2\r\n", ',', {{1, {"a", "b"}}, {2, {"1", "2"}}}},
        {"no final line end", "a,b\n1,2", ',', {{1, {"a", "b"}}, {2, {"1", "2"}}}},
        {"blank lines", "\n a,b\n\n  \r\n\t\n1,2\n\n", ',', {{2, {"a", "b"}}, {6, {"1", "2"}}}},
        {"byte order mark",
         "\xEF\xBB\xBF"
         "date,close\n",
         ',',
         {{1, {"date", "close"}}}},
        {"blanks trimmed", " a , b \n", ',', {{1, {"a", "b"}}}},
        {"empty fields", ",x,,\n", ',', {{1, {"", "x", "", ""}}}},
        {"single column", "close\n1\n", ',', {{1, {"close"}}, {2, {"1"}}}},
        {"quoted delimiter", "\"a,b\",c\n", ',', {{1, {"a,b", "c"}}}},
        {"doubled quote", "\"say \"\"hi\"\"\",2\n", ',', {{1, {"say \"hi\"", "2"}}}},
        {"quoted blanks kept", "\" a \", \"b\" ,c\n", ',', {{1, {" a ", "b", "c"}}}},
        {"empty quoted", "\"\",1\n", ',', {{1, {"", "1"}}}},
        {"line end in quotes", "\"x\ny\",1\n2,3\n", ',', {{1, {"x\ny", "1"}}, {3, {"2", "3"}}}},
        {"crlf in quotes", "\"x\r\ny\",1\r\n", ',', {{1, {"x\r\ny", "1"}}}},
        {"commas quoted in semicolon file", "\"1,5\";\"2,5\";x\n", ';', {{1, {"1,5", "2,5", "x"}}}},
        {"tie goes to semicolon", "a;b,c\n", ';', {{1, {"a", "b,c"}}}},
        {"tie goes to tab", "a\tb;c\n", '\t', {{1, {"a", "b;c"}}}},
        {"quotes inside unquoted field", "5\"x\"y,2\n", ',', {{1, {"5\"x\"y", "2"}}}},
        {"cr alone", "a,b\r1,2\r\r3,4", ',', {{1, {"a", "b"}}, {2, {"1", "2"}}, {4, {"3", "4"}}}},
        {"cr alone, cr in quotes", "\"x\ry\",1\r2,3\r", ',', {{1, {"x\ry", "1"}}, {3, {"2", "3"}}}},
        {"cr in quotes before lf ends",
         "\"x\ry\",1\n2,3\n",
         ',',
         {{1, {"x\ry", "1"}}, {2, {"2", "3"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char delimiter = 0;
        EXPECT_EQ(records(c.text, &delimiter), c.expected);
        EXPECT_EQ(delimiter, c.delimiter);
    }
}

TEST(CsvReader, NamesTheLineOfAQuoteLeftOpen) {
    for (const std::string text : {"a,b\n1,\"2\n3,4\n", "a,b\n1,\"2", "a,b\n5\"x,2\n"}) {
        SCOPED_TRACE(text);
        try {
            records(text);
            FAIL() << "no error";
        } catch (const DataError& e) {
            EXPECT_STREQ(e.what(), "in.csv, line 2: a quote is not closed");
        }
    }
}

// Many blocks' worth of records, some quoted with line ends inside, so that
// records straddle every block boundary; and one record larger than a block.
TEST(CsvReader, ReadsRecordsThatStraddleBlocks) {
    std::string text;
    std::vector<Record> expected;
    std::size_t line = 1;
    for (int i = 0; i < 150000; ++i) {
        const std::string a = std::to_string(i * 7919 % 100003);
        // Every fifth record has a line end inside its quotes and so takes two lines of the file,
        // hence the step of 2. The product in the cell above stays within int: 149999 * 7919 is
        // about 1.19 billion.
        if (i % 5 == 0) {
            text += a + ",\"q\n" + a + "\"\r\n";
            expected.push_back({line, {a, "q\n" + a}});
            line += 2;
        } else {
            // The semicolon has to stay part of the first field: the first record, "0" and a
            // quoted cell, holds a comma alone, so the file is split at commas. For i = 1 the
            // fields are "7919;x" and "7919".
            text += a + ";x," + a + "\n";
            expected.push_back({line, {a + ";x", a}});
            line += 1;
        }
    }
    const std::string huge(3 << 20, 'h');
    text += huge + ",end\n";
    expected.push_back({line, {huge, "end"}});
    // EXPECT_TRUE reports that the lists differ without printing their 150001 records.
    EXPECT_TRUE(records(text) == expected);
}

// Old spreadsheet exports end lines in CR alone, across block boundaries too.
TEST(CsvReader, ReadsManyBlocksOfCrOnlyLines) {
    std::string text = "date,close\r";
    for (int i = 0; i < 200000; ++i)
        text.append("d").append(std::to_string(i)).append(",").append(std::to_string(i)).append("\r");
    const auto read = records(text);
    // The header and 200000 rows. An ASSERT, since back() below needs a record to be there.
    ASSERT_EQ(read.size(), 200001u);
    EXPECT_EQ(read.back(), (Record{200001, {"d199999", "199999"}}));
}

TEST(CsvReader, RefusesUtf16) {
    // The lengths are given because the texts hold zero bytes, at which a plain C string would
    // end. Two texts start with a byte order mark, one for each byte order; the other two have
    // none and must be known by their zero bytes. The first literal is split because "d" is a hex
    // digit and would be read as part of \xFE.
    for (const std::string& text : {std::string("\xFF\xFE"
                                                "d\0a\0",
                                                6),
                                    std::string("\xFE\xFF\0d\0a", 6),
                                    std::string("d\0a\0t\0e\0", 8), std::string("\0d\0a\0t", 6)}) {
        try {
            records(text);
            ADD_FAILURE() << "read";
        } catch (const DataError& e) {
            EXPECT_STREQ(e.what(), "in.csv: file is UTF-16; save it as UTF-8");
        }
    }
}

TEST(DetectDelimiter, CountsOnlyOutsideQuotes) {
    // Two semicolons inside the quotes, two commas outside. Were the quoted ones counted, the tie
    // would go to the semicolon.
    EXPECT_EQ(detect_delimiter("\"a;b;c\",d,e"), ',');
    EXPECT_EQ(detect_delimiter("\"a,b,c\";d;e"), ';');
    EXPECT_EQ(detect_delimiter("close"), ',');
}

}  // namespace
}  // namespace qor::cli
