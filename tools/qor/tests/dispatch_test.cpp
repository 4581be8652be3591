// A command over the inputs of its command line, in this process: one file
// to one output, several into a directory with each failure reported, and
// the inputs and outputs that do not go together refused.
#include "cli/dispatch.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/errors.hpp"
#include "support.hpp"

namespace qor::cli {
namespace {

using test::read_file;
using test::write_file;

// Calls run_files in this process, with real files and a Report that collects the messages in a
// vector. averages_of() gives the expected text by running run_vexa straight on string streams, so
// the comparison tests how inputs reach their outputs and not the figures themselves. The one test
// goes from a single file to several with a bad one among them, then to combinations that must be
// refused, all over the same directory.
std::string averages_of(const std::string& text) {
    std::istringstream in(text);
    std::ostringstream out;
    run_vexa(in, "in", out, VexaOptions{});
    return out.str();
}

TEST(RunFiles, OneFileOrManyAndWhatDoesNotGoTogether) {
    const test::fs::path dir = test::test_dir();
    const std::string a = "date,close\n2024-01-02,10\n2024-01-03,11\n";
    const std::string b = "date,close\n2024-01-02,20\n2024-01-03,19.5\n";
    write_file(dir / "a.csv", a);
    write_file(dir / "b.csv", b);
    write_file(dir / "bad.csv", "date,close\n2024-01-02,oops\n");
    const auto path = [&](const char* name) { return (dir / name).string(); };
    const FileRun run = file_run(VexaOptions{}, run_vexa);
    std::vector<std::string> reports;
    const Report report = [&](const std::string& text) { reports.push_back(text); };

    FileTargets one{"vexa", {path("a.csv")}, {}, path("one.csv"), 1, true, {}};
    EXPECT_EQ(run_files(one, run, report), kExitOk);
    EXPECT_EQ(read_file(dir / "one.csv"), averages_of(a));

    FileTargets many{
        "vexa", {path("a.csv"), path("bad.csv"), path("b.csv")}, {}, path("out"), 2, true, {}};
    // One bad file decides the status, yet the files before and after it still get their outputs,
    // and the bad one leaves none behind.
    EXPECT_EQ(run_files(many, run, report), kExitData);
    EXPECT_EQ(read_file(dir / "out" / "a.csv"), averages_of(a));
    EXPECT_EQ(read_file(dir / "out" / "b.csv"), averages_of(b));
    EXPECT_FALSE(test::fs::exists(dir / "out" / "bad.csv"));
    // An ASSERT, since reports[0] is read next. The count also shows that the earlier run over one
    // file reported nothing.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("bad.csv, line 2"), std::string::npos) << reports[0];

    struct Refused {
        FileTargets targets;
        const char* message;
    };
    // The third member holds the file to follow and the last the coefficient file. In the tavo row
    // the output is the coefficient file, which counts as an input to protect just as a.csv does
    // in the row after it. The messages are parts of the full text, so they are searched for and
    // not compared whole.
    const Refused refused[] = {
        {{"vexa", {path("a.csv")}, path("b.csv"), "-", 1, true, {}},
         "--follow names the file to read; give no other input file"},
        {{"vexa", {path("a.csv"), path("b.csv")}, {}, "-", 1, true, {}},
         "several input files need -o DIR for their outputs"},
        {{"tavo", {path("a.csv")}, {}, path("model.coef"), 1, true, path("model.coef")},
         "would replace it"},
        {{"vexa", {path("a.csv")}, {}, path("a.csv"), 1, true, {}}, "would replace it"},
    };
    write_file(dir / "model.coef", test::example_coefficients());
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.message);
        try {
            // The run passed here is the one for vexa, even for the tavo row: the refusal depends
            // on the targets alone.
            run_files(r.targets, run, report);
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
    // The last refused row named a.csv as input and output at once; its text shows that the
    // refusal came before anything was written.
    EXPECT_EQ(read_file(dir / "a.csv"), a);
}

}  // namespace
}  // namespace qor::cli
