// Opening inputs, and outputs that replace their target only when complete.
#include "cli/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "cli/errors.hpp"
#include "support.hpp"

namespace qor::cli {
namespace {

namespace fs = std::filesystem;

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(OutputFile, ReplacesTheTargetOnlyOnCommit) {
    const fs::path dir = test::test_dir();
    const fs::path target = dir / "out.csv";
    test::write_file(target, "earlier\n");
    {
        OutputFile file(target);
        file.stream() << "half";
        EXPECT_EQ(test::read_file(target), "earlier\n");
    }  // dropped without commit: as after a failed run
    EXPECT_EQ(test::read_file(target), "earlier\n");
    EXPECT_EQ(entries(dir), 1u) << "the temporary file is gone";

    {
        OutputFile file(target);
        file.stream() << "new\n";
        file.commit();
    }
    EXPECT_EQ(test::read_file(target), "new\n");
    EXPECT_EQ(entries(dir), 1u);
}

TEST(WriteOutput, LeavesTheTargetIntactWhenTheWriterThrows) {
    const fs::path dir = test::test_dir();
    const fs::path target = dir / "out.csv";
    test::write_file(target, "earlier\n");
    EXPECT_THROW(write_output(target.string(),
                              [](std::ostream& out) {
                                  out << "partial";
                                  throw DataError("bad cell");
                              }),
                 DataError);
    EXPECT_EQ(test::read_file(target), "earlier\n");
    EXPECT_EQ(entries(dir), 1u);
}

TEST(Files, ReportWhatCannotBeOpened) {
    const fs::path dir = test::test_dir();
    struct Case {
        const char* name;
        std::function<void()> open;
        std::string message;
    };
    const std::string missing = (dir / "missing.csv").string();
    const std::string nowhere = (dir / "no" / "out.csv").string();
    const Case cases[] = {
        {"missing input", [&] { InputFile in(missing); },
         "cannot open " + missing + ": No such file or directory"},
        {"output in a missing directory", [&] { OutputFile out(nowhere); },
         "cannot write " + nowhere + ": No such file or directory"},
        {"output onto a directory", [&] { OutputFile out(dir); },
         "cannot write " + dir.string() + ": Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.open();
            ADD_FAILURE() << "opened";
        } catch (const DataError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace qor::cli
