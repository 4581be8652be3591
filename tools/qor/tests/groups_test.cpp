// Files that hold many series (one per group key) and runs over many files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support.hpp"

namespace qor::cli {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::run_qor;
using test::write_file;

// Runs whole qor commands in a test directory and checks their status, messages and output. The
// expected output mostly comes from qor too: a run over a long file, a file listed backwards or
// many files at once must match plain runs over one series in order. long_rows() makes the long
// file, and Row keeps the symbol beside its line so that one symbol's rows can be picked out
// again. Further tests fix the wording of errors about keys, dates and outputs, and check that
// refused runs leave existing files alone.
struct Row {
    std::string symbol;
    std::string line;  // the whole CSV line, without its line end
};

// Three symbols of 150 bars each, interleaved unevenly (runs of one symbol,
// then single rows in turn), with a missing price and an NA among them.
std::vector<Row> long_rows() {
    const std::vector<std::string> symbols = {"AAA", "BBB", "CCC"};
    std::map<std::string, int> bar;
    std::vector<Row> rows;
    for (int i = 0; i < 450; ++i) {
        // 60 rows of AAA, then 30 of BBB, then a mixed pattern: i = 90 gives 630 % 11 = 3 and 3 %
        // 3 = 0, so AAA; i = 91 gives 10 and then 1, so BBB.
        const std::string& s = symbols[i < 60 ? 0 : i < 90 ? 1 : (i * 7 % 11) % 3];
        // A symbol that has its 150 bars uses up this turn without adding a row. The map starts
        // each symbol at 0 on first use.
        if (bar[s] == 150) continue;
        const int b = bar[s]++;
        // The base is 50 for AAA, 100 for BBB and 150 for CCC, and the waves add at most 6 either
        // way. The ranges do not overlap, so running the symbols together as one series makes
        // large jumps.
        const double p = 50.0 * (1 + (s[0] - 'A')) + 5.0 * std::sin(b / 7.0) + std::sin(b * 1.9);
        char price[32];
        std::snprintf(price, sizeof price, "%.3f", p);
        std::string cell = price;
        if (s == "BBB" && b == 40) cell = "";
        if (s == "CCC" && b == 41) cell = "NA";
        rows.push_back({s, s + ",2024-" + std::to_string(b / 28 + 1) + "-" +
                               std::to_string(b % 28 + 1) + "," + cell});
    }
    // Brings each symbol up to 150 bars. The mixed pattern favours the first two, so CCC alone
    // comes short, with 99 bars, and gets the last 51 rows here; the total is 450.
    for (const auto& [s, n] : bar) {
        for (int b = n; b < 150; ++b) {
            rows.push_back({s, s + ",2024-12-" + std::to_string(b) + "," + std::to_string(60 + b)});
        }
    }
    return rows;
}

using test::lines;

// dir_ comes from InDirectory. The tests write their files under it and pass it to run_qor, so the
// commands can name the files by relative paths, and those short names are what the messages show.
class Groups : public test::InDirectory {};

// Each symbol of a long file is its own series: its rows of the output are
// byte for byte the output of a file that holds that symbol alone, and the
// output keeps the input's order and key column.
TEST_F(Groups, LongFileGivesEachSymbolItsOwnSeries) {
    const std::string header = "Symbol,Date,Close";
    const std::vector<Row> rows = long_rows();
    std::string text = header + "\n";
    std::map<std::string, std::string> alone;
    for (const Row& r : rows) {
        text += r.line + "\n";
        // Keeps each symbol's rows in the order of the long file. The files written from them have
        // the same header and key column, so their output can be compared line by line.
        alone[r.symbol] += r.line + "\n";
    }
    write_file(dir_ / "long.csv", text);
    for (const auto& [s, body] : alone) write_file(dir_ / (s + ".csv"), header + "\n" + body);

    for (const std::vector<std::string>& args : {std::vector<std::string>{"vexa", "--length", "9"},
                                                 {"vexa", "--raw", "--phase", "50"},
                                                 {"rsi", "--length", "5"},
                                                 {"rsi", "--raw"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        // Runs one set of options on a file and returns the output's lines. Nothing may be printed
        // to the error stream, not even a note.
        auto with = [&](const std::string& file) {
            auto all = args;
            all.push_back(file);
            const auto run = run_qor(dir_, all);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            return lines(run.out);
        };
        const std::vector<std::string> out = with("long.csv");
        // One line for the header and one for each row, missing prices included. An ASSERT, since
        // the loops below index out by i + 1.
        ASSERT_EQ(out.size(), rows.size() + 1);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            ASSERT_TRUE(out[i + 1].starts_with(rows[i].symbol + ",")) << out[i + 1];
        }
        for (const auto& [s, body] : alone) {
            SCOPED_TRACE(s);
            // The header and this symbol's lines taken from the long output, in the order they
            // stand there.
            std::vector<std::string> expected = {out[0]};
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (rows[i].symbol == s) expected.push_back(out[i + 1]);
            }
            EXPECT_EQ(with(s + ".csv"), expected);
        }
        // As one series, the symbols run into each other.
        auto none = args;
        // The counter-check: if the output were the same without grouping, the comparisons above
        // would prove nothing about it.
        none.insert(none.end(), {"--by", "none", "long.csv"});
        EXPECT_NE(lines(run_qor(dir_, none).out), out);
    }
}

TEST_F(Groups, KeyColumnsAndErrors) {
    // t.csv and k.csv hold the same rows under different key names: "ticker" is recognised without
    // an option, while the runs on k.csv name their column with --by.
    write_file(dir_ / "t.csv", "date,ticker,close\nd1,X,1\nd1,Y,2\nd2,X,3\n");
    write_file(dir_ / "k.csv", "date,exch,close\nd1,X,1\nd1,Y,2\nd2,X,3\n");
    write_file(dir_ / "e.csv", "date,symbol,close\nd1,X,1\nd1,,2\n");
    write_file(dir_ / "m.csv", "date,symbol,close\nd1,AAPL,1\nd1,MSFT,2\nd1,msft,3\n");
    const auto by_ticker = run_qor(dir_, {"rsi", "--raw", "t.csv"});
    const auto by_name = run_qor(dir_, {"rsi", "--raw", "--by", "exch", "k.csv"});
    const auto by_number = run_qor(dir_, {"rsi", "--raw", "--by", "2", "k.csv"});
    EXPECT_EQ(by_ticker.status, 0) << by_ticker.err;
    // Compared from the first line end on, because the headers differ in the name of the key
    // column.
    EXPECT_EQ(by_ticker.out.substr(by_ticker.out.find('\n')),
              by_name.out.substr(by_name.out.find('\n')));
    // Columns count from 1, so --by 2 is exch, the second of date, exch and close.
    EXPECT_EQ(by_name.out, by_number.out);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // These exit with 1, as for bad data, for they can be judged only against the file; the wrong
    // usage tested further down exits with 2. The suggestions cover a key that differs in case,
    // one with a wrong letter and one cut short. m.csv holds both MSFT and msft, and for "msf" the
    // message names MSFT, which comes first in the file.
    const std::vector<Case> cases = {
        {{"vexa", "e.csv"},
         1,
         "qor vexa: e.csv, line 3, column 2 (symbol): the group key is empty; give every row one, "
         "or read the file as one series with --by none"},
        {{"vexa", "--by", "isin", "t.csv"},
         1,
         "qor vexa: t.csv, line 1: no column \"isin\"; the columns are date, ticker, close"},
        {{"chart", "t.csv"},
         1,
         "qor chart: t.csv: the file holds 2 groups; choose one with --symbol (the keys are X, Y)"},
        {{"chart", "--symbol", "Z", "t.csv"},
         1,
         "qor chart: t.csv: no group \"Z\" (the keys are X, Y)"},
        {{"chart", "--symbol", "x", "t.csv"},
         1,
         "qor chart: t.csv: no group \"x\"; did you mean X?"},
        {{"chart", "--symbol", "APPL", "m.csv"},
         1,
         "qor chart: m.csv: no group \"APPL\"; did you mean AAPL?"},
        {{"chart", "--symbol", "msf", "m.csv"},
         1,
         "qor chart: m.csv: no group \"msf\"; did you mean MSFT?"},
        {{"chart", "--symbol", "X", "--by", "none", "t.csv"},
         1,
         "qor chart: t.csv: --symbol needs a group key column, and the file has none; name it "
         "with --by"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const auto run = run_qor(dir_, c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.message + "\n");
    }
    // One group drawn: the same price points as that group's rows alone.
    write_file(dir_ / "x.csv", "date,ticker,close\nd1,X,1\nd2,X,3\n");
    const auto chart = run_qor(dir_, {"chart", "--symbol", "X", "t.csv", "-o", "-"});
    const auto alone = run_qor(dir_, {"chart", "x.csv", "-o", "-"});
    ASSERT_EQ(chart.status, 0) << chart.err;
    // The two charts are not compared whole but by their price line: this one is titled with the
    // group's key.
    EXPECT_NE(chart.out.find("<title>X</title>"), std::string::npos);  // the title by default
    EXPECT_EQ(test::element(chart.out, "<polyline class=\"price\"", "/>"),
              test::element(alone.out, "<polyline class=\"price\"", "/>"));
    // The time axis and --from read the date cells, not the key beside them.
    write_file(dir_ / "dated.csv",
               "date,ticker,close\n2024-01-01,X,1\n2024-01-01,Y,7\n2024-01-02,X,3\n"
               "2024-01-03,X,2\n2024-01-03,Y,8\n");
    write_file(dir_ / "dated_x.csv", "date,close\n2024-01-01,1\n2024-01-02,3\n2024-01-03,2\n");
    const auto ranged =
        run_qor(dir_, {"chart", "--symbol", "X", "--from", "2024-01-02", "dated.csv", "-o", "-"});
    // The reference file has no key column at all. Y's prices of 7 and 8 would change the line if
    // they were drawn with X's.
    const auto ranged_alone =
        run_qor(dir_, {"chart", "--from", "2024-01-02", "dated_x.csv", "-o", "-"});
    ASSERT_EQ(ranged.status, 0) << ranged.err;
    EXPECT_EQ(test::element(ranged.out, "<polyline class=\"price\"", "/>"),
              test::element(ranged_alone.out, "<polyline class=\"price\"", "/>"));
}

// Bars run oldest first, as a host feeds them: a group listed newest first
// is run from its last row, its rows written in the file's order, and a
// note says so once; --order file takes the rows as they stand.
TEST_F(Groups, NewestFirstGroupsRunOldestFirstAndKeepTheFilesOrder) {
    std::vector<std::string> a_rows, b_rows;  // oldest first
    for (int b = 0; b < 60; ++b) {
        // Bars 0 to 30 are 1 to 31 January and bars 31 to 59 are 1 to 29 February, 2024 being a
        // leap year. Days below 10 get a zero in front: b = 8 gives 2024-01-09, b = 9 gives
        // 2024-01-10.
        const std::string date = "2024-" + std::string(b < 31 ? "01-" : "02-") +
                                 (b % 31 < 9 ? "0" : "") + std::to_string(b % 31 + 1);
        a_rows.push_back(date + "," + std::to_string(100 + (b * 7) % 13));
        b_rows.push_back(date + "," + std::to_string(50 + (b * 5) % 11) + ".5");
    }
    const auto file = [](const std::string& header, const std::vector<std::string>& body) {
        std::string text = header + "\n";
        for (const auto& line : body) text += line + "\n";
        return text;
    };
    std::vector<std::string> a_newest(a_rows.rbegin(), a_rows.rend());
    write_file(dir_ / "oldest.csv", file("date,close", a_rows));
    write_file(dir_ / "newest.csv", file("date,close", a_newest));
    // Symbol A oldest first, B newest first, their rows interleaved.
    std::vector<std::string> mixed;
    std::vector<std::string> b_alone;
    // Row k takes A's bar k and B's bar 59 - k, so the file opens with A on 1 January and B on 29
    // February. Read straight down, the dates jump to and fro; each group by itself runs one way.
    // b_alone holds B's bars oldest first, as the reference.
    for (std::size_t k = 0; k < a_rows.size(); ++k) {
        mixed.push_back("A," + a_rows[k]);
        mixed.push_back("B," + b_rows[b_rows.size() - 1 - k]);
        b_alone.push_back("B," + b_rows[k]);
    }
    write_file(dir_ / "mixed.csv", file("symbol,date,close", mixed));
    write_file(dir_ / "b.csv", file("symbol,date,close", b_alone));
    for (const std::string command : {"vexa", "rsi"}) {
        SCOPED_TRACE(command);
        const auto oldest = run_qor(dir_, {command, "--raw", "--length", "5", "oldest.csv"});
        const auto newest = run_qor(dir_, {command, "--raw", "--length", "5", "newest.csv"});
        ASSERT_EQ(newest.status, 0) << newest.err;
        EXPECT_EQ(oldest.err, "");
        EXPECT_EQ(newest.err, "qor " + command +
                                  ": newest.csv: the dates run newest first; the indicators ran "
                                  "over the bars oldest first, and the rows are written in the "
                                  "file's order\n");
        std::vector<std::string> expected = lines(oldest.out);
        // Turns the rows round but leaves the header on top: the values of the run over
        // oldest.csv, in the order in which newest.csv lists its bars.
        std::reverse(expected.begin() + 1, expected.end());
        EXPECT_EQ(lines(newest.out), expected);

        // As the file stands, the series runs backwards: other values.
        const auto as_filed =
            run_qor(dir_, {command, "--raw", "--length", "5", "--order", "file", "newest.csv"});
        EXPECT_EQ(as_filed.err, "");
        EXPECT_NE(lines(as_filed.out), expected);
        // Cuts off the last cell, which is computed, and leaves the cells that must agree
        // whichever way the series was run.
        const auto date_and_price = [](const std::string& row) {
            return row.substr(0, row.rfind(','));
        };
        // Both outputs open with the newest bar, so --order file changes the values and not the
        // place of the rows.
        EXPECT_EQ(date_and_price(lines(as_filed.out)[1]), date_and_price(expected[1]));

        const auto both = run_qor(dir_, {command, "--raw", "--length", "5", "mixed.csv"});
        ASSERT_EQ(both.status, 0) << both.err;
        const auto out = lines(both.out);
        const auto b = lines(run_qor(dir_, {command, "--raw", "--length", "5", "b.csv"}).out);
        const auto a = lines(oldest.out);
        for (std::size_t k = 0; k < a_rows.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(out[1 + 2 * k], "A," + a[1 + k]);
            EXPECT_EQ(out[2 + 2 * k], b[b.size() - 1 - k]);
        }
    }
    // The chart's bars run oldest first too: the same chart either way.
    const auto chart_oldest = run_qor(dir_, {"chart", "oldest.csv", "-o", "-"});
    // The title is given so that it matches the one the other chart takes from its file name; the
    // documents can then be compared byte for byte.
    const auto chart_newest =
        run_qor(dir_, {"chart", "--title", "oldest.csv", "newest.csv", "-o", "-"});
    ASSERT_EQ(chart_newest.status, 0) << chart_newest.err;
    EXPECT_EQ(chart_newest.out, chart_oldest.out);
    // One line end, so the note is printed once.
    EXPECT_EQ(std::count(chart_newest.err.begin(), chart_newest.err.end(), '\n'), 1);
}

// Dates that run both ways, or stop being dates, are an error naming the
// first line out of order, unless --order file takes the rows as they stand.
TEST_F(Groups, DatesInNoOrderAreAnErrorNamingTheLine) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;  // empty: read without error
    };
    const std::vector<Case> cases = {
        {"oldest first, then back",
         "date,close\n2024-01-02,1\n2024-01-02,2\n2024-01-04,3\n2024-01-03,4\n",
         "t.csv, line 5: 2024-01-03 comes before 2024-01-04 on line 4, but the dates above run "
         "oldest first; sort the rows by date, or take them as they are with --order file"},
        {"newest first, then up, in one group of two",
         "ticker,date,close\nX,2024-01-05,1\nY,2024-01-01,1\nX,2024-01-04,2\nY,2024-01-02,2\n"
         "X,2024-01-06,3\n",
         "t.csv, line 6: 2024-01-06 comes after 2024-01-04 on line 4, but the dates above run "
         "newest first; sort the rows by date, or take them as they are with --order file"},
        {"date and time columns, unix times, day-first dots: in order",
         "date,time,close\n2024.01.02,09:30,1\n2024.01.02,09:31,2\n2024.01.03,09:00,3\n", ""},
        {"unix times", "timestamp,close\n999999999,1\n1000000000,2\n", ""},
        {"day-first dots", "Datum;Schluss\n31.01.2024;1\n01.02.2024;2\n", ""},
        {"slashes, day first as a day over 12 shows",
         "date,close\n12/01/2024,1\n13/01/2024,2\n01/02/2024,3\n", ""},
        {"slashes, month first", "date,close\n01/12/2024,1\n01/13/2024,2\n02/01/2024,3\n", ""},
        {"headerless bars with compact times",
         "20240102 093000;1;2;0.5;1.5;9\n20240102 093100;1;2;0.5;1.5;9\n"
         "20240102 093000;1;2;0.5;1.5;9\n",
         "t.csv, line 3: 20240102 093000 comes before 20240102 093100 on line 2, but the dates "
         "above run oldest first; sort the rows by date, or take them as they are with --order "
         "file"},
        {"a date, then no date", "date,close\n2024-01-02,1\nlater,2\n",
         "t.csv, line 3: \"later\" is not a date as those above it are, which the rows' order is "
         "read from; take the rows as they are with --order file"},
        {"labels that are no dates: taken as they stand", "date,close\nd2,1\nd1,2\nd3,3\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir_ / "t.csv", c.text);
        const auto run = run_qor(dir_, {"rsi", "t.csv"});
        // Files in order, or without dates, only have to be read; the rest of the loop is about
        // the error and how --order file avoids it.
        if (c.message.empty()) {
            EXPECT_EQ(run.status, 0) << run.err;
            continue;
        }
        EXPECT_EQ(run.status, 1);
        // The last line: a note on the columns read may come before.
        EXPECT_TRUE(run.err.ends_with("qor rsi: " + c.message + "\n")) << run.err;
        // The one case with a key column. The chart of X must give the same error, and here no
        // note may come before it.
        if (c.text.starts_with("ticker")) {
            const auto chart = run_qor(dir_, {"chart", "--symbol", "X", "t.csv", "-o", "-"});
            EXPECT_EQ(chart.err, "qor chart: " + c.message + "\n");
        }
        const auto as_filed = run_qor(dir_, {"rsi", "--order", "file", "t.csv"});
        EXPECT_EQ(as_filed.status, 0) << as_filed.err;
    }
    // t.csv still holds the last case, which reads without error, so the status comes from the
    // option's value alone.
    const auto bad = run_qor(dir_, {"rsi", "--order", "newest", "t.csv"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err,
              "qor rsi: --order newest: give auto (oldest first by the dates) or file (as the rows "
              "stand)\n");
}

// Many files at once: one output each under -o DIR, every failure reported
// with its file, the other outputs complete.
TEST_F(Groups, ManyFilesRunInParallelIntoADirectory) {
    std::vector<std::string> inputs;
    for (int f = 0; f < 12; ++f) {
        std::string text = "date,close\n";
        for (int i = 0; i < 300; ++i) {
            text.append("d").append(std::to_string(i)).append(",");
            // The step f + 3 runs from 3 to 14, so no two files share the same prices, and an
            // output that landed under another file's name would be noticed.
            text.append(std::to_string(100 + (i * (f + 3)) % 17)).append("\n");
        }
        if (f == 4) text += "d300,oops\n";
        const std::string name =
            (f % 3 == 0 ? "sub/" : "") + std::string("f") + std::to_string(f) + ".csv";
        // For a name without "sub/" the parent path is empty and this is dir_ itself, which is
        // already there.
        fs::create_directories(dir_ / fs::path(name).parent_path());
        write_file(dir_ / name, text);
        inputs.push_back(name);
    }
    inputs.push_back("missing.csv");
    std::vector<std::string> args = {"vexa", "--length", "5", "-o", "out", "-j", "4"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const auto run = run_qor(dir_, args);
    EXPECT_EQ(run.status, 1);
    // One line for each failure. The files run at once, so the messages are searched for and their
    // order is left open.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
    EXPECT_NE(
        run.err.find("qor vexa: f4.csv, line 302, column 2 (close): \"oops\" is not a number\n"),
        std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("qor vexa: cannot open missing.csv: No such file or directory\n"),
              std::string::npos)
        << run.err;
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        // An output takes the file name alone: sub/f0.csv goes to out/f0.csv.
        const fs::path out = dir_ / "out" / fs::path(input).filename();
        if (input == "f4.csv" || input == "missing.csv") {
            EXPECT_FALSE(fs::exists(out));
            continue;
        }
        const auto alone = run_qor(dir_, {"vexa", "--length", "5", input});
        EXPECT_EQ(read_file(out), alone.out);
    }
    // The twelve files made above less f4.csv; neither the failed runs nor the temporary files
    // leave anything here.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "out"), fs::directory_iterator()), 11);

    // The projector's files run at once too, each on a slot of its own, in
    // qor tavo and in qor run.
    write_file(dir_ / "model.coef", test::example_coefficients());
    const std::vector<std::vector<std::string>> projections = {
        {"tavo", "--coef", "model.coef", "--columns", "close,close"},
        {"run", "--rsi", "3", "--tavo", "model.coef", "--columns", "close,close"}};
    for (const auto& projection : projections) {
        SCOPED_TRACE(projection[0]);
        std::vector<std::string> all = projection;
        // These six arguments come between the projection and the file names, and the loop below
        // skips them with projection.size() + 6; a change here must be made there too. The runs it
        // compares with name neither a slot nor a number of jobs, so neither may affect the
        // output.
        all.insert(all.end(), {"--slot", "9", "-o", "projected", "-j", "16"});
        for (const auto& input : inputs) {
            if (input != "f4.csv" && input != "missing.csv") all.push_back(input);
        }
        // Clears the outputs of the projection before, so that the comparison cannot pass on files
        // left over from it.
        fs::remove_all(dir_ / "projected");
        const auto projected = run_qor(dir_, all);
        EXPECT_EQ(projected.status, 0) << projected.err;
        for (std::size_t k = projection.size() + 6; k < all.size(); ++k) {
            std::vector<std::string> one = projection;
            one.push_back(all[k]);
            EXPECT_EQ(read_file(dir_ / "projected" / fs::path(all[k]).filename()),
                      run_qor(dir_, one).out)
                << all[k];
        }
    }

    // One file into a directory takes its name there too.
    EXPECT_EQ(run_qor(dir_, {"rsi", "-o", "out", "f1.csv"}).status, 0);
    // out/f1.csv held the vexa output until now, so a match also shows that the file was replaced.
    EXPECT_EQ(read_file(dir_ / "out/f1.csv"), run_qor(dir_, {"rsi", "f1.csv"}).out);

    write_file(dir_ / "taken.csv", "x\n");
    // Sets up a clash that the names do not show: to_out_f2.csv is an input that leads to
    // out/f2.csv, which is where the output of f2.csv would go.
    write_file(dir_ / "out/f2.csv", "an earlier output\n");
    test::make_link("out/f2.csv", dir_ / "to_out_f2.csv");
    write_file(dir_ / "f3.csv", "date,close\nd,1\n");
    // Wrong usage, so each exits with 2 and prints its message alone. In the run into sub, the
    // file sub/f3.csv is the one whose output would land on itself; f3.csv and sub/f3.csv clash in
    // out because the directory part of an input is dropped.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"vexa", "f1.csv", "f2.csv"},
         "qor vexa: several input files need -o DIR for their outputs"},
        {{"vexa", "-o", "taken.csv", "f1.csv", "f2.csv"},
         "qor vexa: -o taken.csv is a file; with several inputs it names a directory"},
        {{"vexa", "-o", "out", "f3.csv", "sub/f3.csv"},
         "qor vexa: two inputs are named f3.csv; their outputs in out would overwrite each other"},
        {{"vexa", "-o", "out", "f1.csv", "to_out_f2.csv", "f2.csv"},
         "qor vexa: the output " + test::native("out/f2.csv") +
             " is the input to_out_f2.csv and would replace it; choose another -o"},
        {{"vexa", "-o", "sub", "f1.csv", "sub/f3.csv"},
         "qor vexa: the output " + test::native("sub/f3.csv") +
             " is the input sub/f3.csv and would replace it; choose another -o"},
        {{"vexa", "-o", "out", "f1.csv", "-"},
         "qor vexa: standard input cannot be one of several files"},
        {{"vexa", "-j", "0", "-o", "out", "f1.csv", "f2.csv"},
         "qor vexa: -j 0 is out of range: 1 to 4096"},
    };
    for (const auto& [refused_args, message] : refused) {
        SCOPED_TRACE(message);
        const auto r = run_qor(dir_, refused_args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, message + "\n");
    }
    // Both files were in line to be overwritten by a refused run. Their texts show that the check
    // covers all the inputs before the first output is written.
    EXPECT_EQ(read_file(dir_ / "sub/f3.csv").substr(0, 10), "date,close");
    EXPECT_EQ(read_file(dir_ / "out/f2.csv"), "an earlier output\n");
}

}  // namespace
}  // namespace qor::cli
