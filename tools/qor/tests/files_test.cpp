// Opening inputs, and outputs that replace their target only when complete.
#include "cli/files.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "cli/errors.hpp"
#include "support.hpp"

namespace qor::cli {
namespace {

namespace fs = std::filesystem;

// Runs OutputFile, write_output, InputFile and check_not_input on real files in a test directory.
// The usual pattern is to write an earlier text, let an output succeed or fail, then read the
// target again. entries() counts what the directory holds, so a temporary file left beside the
// target shows up as one entry too many. The POSIX part goes through write_through() and
// refusal(), which turn a whole write into one call, and looks at links, modes, owners, devices,
// FIFOs and sockets.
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
        // What is streamed must not be seen at the target before commit, so a reader of the file
        // finds the old text whole.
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

    // Rows flushed one by one, as a live run writes them, all in order.
    std::string rows;
    {
        OutputFile file(target);
        // Flushing pushes rows out of the stream but must not publish them: after 20000 flushes
        // the target still reads "new", and commit then brings in all the rows at once.
        for (int k = 0; k < 20000; ++k) {
            const std::string row = std::to_string(k) + ",1.5\n";
            rows += row;
            file.stream() << row << std::flush;
        }
        EXPECT_EQ(test::read_file(target), "new\n");
        file.commit();
    }
    EXPECT_EQ(test::read_file(target), rows);
}

TEST(WriteOutput, LeavesTheTargetIntactWhenTheWriterThrows) {
    const fs::path dir = test::test_dir();
    const fs::path target = dir / "out.csv";
    test::write_file(target, "earlier\n");
    // The writer's exception has to come out with its own type, and the output it had begun is
    // dropped as if it had never been committed.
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
    // Each opener builds its file object and destroys it at once, so an error has to come from the
    // constructor to be caught. The trailing slash in "new/" asks for a directory, which is why
    // its message differs from that of a file in a missing directory.
    const Case cases[] = {
        {"missing input", [&] { InputFile in(missing); },
         "cannot open " + missing + ": No such file or directory"},
        {"output in a missing directory", [&] { OutputFile out(nowhere); },
         "cannot write " + nowhere + ": No such file or directory"},
        {"output onto a directory", [&] { OutputFile out(dir); },
         "cannot write " + dir.string() + ": Is a directory"},
        {"output into a missing directory", [&] { OutputFile out(dir / "new/"); },
         "cannot write " + (dir / "new/").string() +
             ": there is no directory of that name (make it first)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.open();
            ADD_FAILURE() << "opened";
        } catch (const DataError& e) {
            // One side is a std::string, so this compares the texts and not the pointers.
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// The same file by device and inode, whatever name or link leads to it.
TEST(Files, NoOutputMayReplaceAnInput) {
    const fs::path dir = test::test_dir();
    test::write_file(dir / "in.csv", "a\n");
    test::write_file(dir / "other.csv", "b\n");
    fs::create_directories(dir / "sub");
    // A relative link is resolved from the directory that holds it, so from sub this leads to
    // in.csv one level up.
    test::make_link("../in.csv", dir / "sub" / "link.csv");
    fs::create_hard_link(dir / "in.csv", dir / "hard.csv");
    const std::string in = (dir / "in.csv").string();
    struct Case {
        std::string input;
        std::string output;
        bool refused;
    };
    // The refused pairs reach one file by the same path, by a path through "..", by a symbolic
    // link on either side, and by a hard link. An output that does not exist yet cannot be an
    // input, and "-" and /dev/null replace no file.
    const Case cases[] = {
        {in, in, true},
        {in, (dir / "sub" / ".." / "in.csv").string(), true},
        {in, (dir / "sub" / "link.csv").string(), true},
        {(dir / "sub" / "link.csv").string(), in, true},
        {(dir / "hard.csv").string(), in, true},
        {in, (dir / "other.csv").string(), false},
        {in, (dir / "new.csv").string(), false},
        {in, "-", false},
#ifndef _WIN32
        {in, "/dev/null", false},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " -> " + c.output);
        if (c.refused) {
            EXPECT_THROW(check_not_input(c.input, c.output), UsageError);
        } else {
            EXPECT_NO_THROW(check_not_input(c.input, c.output));
        }
    }
}

#ifndef _WIN32
// POSIX only from here: links followed to their file, the mode and owner
// kept, devices, FIFOs and sockets are the ways of POSIX files (Windows
// has no modes, owners as these, FIFOs or sockets in the file system).
void write_through(const fs::path& target, const std::string& text) {
    OutputFile file(target);
    file.stream() << text;
    file.commit();
}

// Returns the error's message, or "written" when nothing was refused, so a target accepted by
// mistake shows up as a plain mismatch of texts.
std::string refusal(const fs::path& target) {
    try {
        write_through(target, "new\n");
    } catch (const DataError& e) {
        return e.what();
    }
    return "written";
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    // lstat does not follow a link, so a link would be reported as itself. The result holds the
    // file type as well as the permissions: callers mask it with 07777 or pass it to the S_IS
    // macros.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode;
}

TEST(OutputFile, FollowsLinksAndReplacesTheFileTheyLeadTo) {
    const fs::path dir = test::test_dir();
    fs::create_directories(dir / "real");
    test::write_file(dir / "real/data.csv", "earlier\n");
    fs::create_symlink("real/data.csv", dir / "link.csv");
    fs::create_symlink("link.csv", dir / "link2.csv");
    // Two links in a row, link2.csv to link.csv to real/data.csv. Renaming a new file over
    // link2.csv would turn the link into a plain file and leave the data as it was, which the
    // checks below rule out.
    write_through(dir / "link2.csv", "new\n");
    EXPECT_TRUE(fs::is_symlink(dir / "link.csv"));
    EXPECT_TRUE(fs::is_symlink(dir / "link2.csv"));
    EXPECT_EQ(test::read_file(dir / "real/data.csv"), "new\n");
    // The directory real and the two links; the count of real below shows that no temporary file
    // stayed beside the data either.
    EXPECT_EQ(entries(dir), 3u);
    EXPECT_EQ(entries(dir / "real"), 1u);
    // A link to nothing yet: the file is made where it leads.
    fs::create_symlink("real/later.csv", dir / "dangling.csv");
    write_through(dir / "dangling.csv", "made\n");
    EXPECT_EQ(test::read_file(dir / "real/later.csv"), "made\n");
    // A link to itself: following it must come to an end with the system's own error.
    fs::create_symlink("loop.csv", dir / "loop.csv");
    EXPECT_EQ(refusal(dir / "loop.csv"), "cannot write " + (dir / "loop.csv").string() +
                                             ": Too many levels of symbolic links");
}

TEST(OutputFile, KeepsTheModeAndOwnerOfTheFileItReplaces) {
    const fs::path dir = test::test_dir();
    test::write_file(dir / "out.csv", "earlier\n");
    ::chmod((dir / "out.csv").c_str(), 0640);
    // Only root may give a file to another owner, and so keep it.
    constexpr uid_t kNobody = 65534;
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown((dir / "out.csv").c_str(), kNobody, kNobody), 0);
    }
    write_through(dir / "out.csv", "new\n");
    // The mask drops the file type and keeps the permission bits.
    EXPECT_EQ(mode_of(dir / "out.csv") & 07777, 0640u);
    EXPECT_EQ(test::read_file(dir / "out.csv"), "new\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "out.csv").c_str(), &st), 0);
    // Without root the file belonged to the test's own user from the start, so that is the owner
    // to find.
    EXPECT_EQ(st.st_uid, root ? kNobody : ::geteuid());
}

// A FIFO and a character device are written in place and stay what they are.
TEST(OutputFile, WritesDevicesAndFifosInPlace) {
    const fs::path dir = test::test_dir();
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    std::string got;
    // Opening a FIFO for writing waits until someone opens it for reading, so the reader needs a
    // thread of its own. Its read ends when the writer closes the pipe, and got may be looked at
    // only after join().
    std::thread reader([&] { got = test::read_file(dir / "pipe"); });
    write_through(dir / "pipe", "through the pipe\n");
    reader.join();
    EXPECT_EQ(got, "through the pipe\n");
    EXPECT_TRUE(S_ISFIFO(mode_of(dir / "pipe")));

    // Root could rename over the system's devices, so it gets devices of its
    // own here; other users cannot, and use the system's.
    fs::path null = "/dev/null";
    fs::path full = "/dev/full";
    if (::geteuid() == 0) {
        null = dir / "null";
        full = dir / "full";
        // Major 1 with minors 3 and 7 are the numbers Linux gives /dev/null and /dev/full. Even
        // root may be denied mknod, in a container for example, and then the rest of the test is
        // skipped.
        if (::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
            ::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
            GTEST_SKIP() << "cannot make devices here";
        }
    }
    write_through(null, "gone\n");
    EXPECT_TRUE(S_ISCHR(mode_of(null)));
    // /dev/full opens without trouble and fails on writing, so this error arises after the open
    // and still has to reach the caller.
    EXPECT_EQ(refusal(full), "cannot write " + full.string() + ": No space left on device");
    EXPECT_TRUE(S_ISCHR(mode_of(full)));
    // The pipe and, for root, the two devices made above.
    EXPECT_EQ(entries(dir), ::geteuid() == 0 ? 3u : 1u) << "no temporary file is left";
}

TEST(OutputFile, RefusesSocketsAndFilesTheUserMayNotWrite) {
    const fs::path dir = test::test_dir();
    // A socket's path must be short: it gets a directory of its own in /tmp.
    std::string short_dir = "/tmp/qor-socket-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so from here on short_dir holds the real name.
    ASSERT_NE(::mkdtemp(short_dir.data()), nullptr);
    const fs::path socket_path = fs::path(short_dir) / "sock";
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, to leave room for the zero byte that strcpy writes after the path.
    ASSERT_LT(socket_path.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    // Binding is what creates the socket's entry in the file system; close does not remove it, so
    // the directory is removed with it at the end.
    ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(refusal(socket_path), "cannot write " + socket_path.string() + ": it is a socket");
    EXPECT_TRUE(S_ISSOCK(mode_of(socket_path)));
    ::close(s);
    fs::remove_all(short_dir);

    // Read-only: cp refuses it, unless run by root, which may write any file.
    const fs::path locked = dir / "locked.csv";
    test::write_file(locked, "earlier\n");
    ::chmod(locked.c_str(), 0444);
    if (::geteuid() == 0) {
        write_through(locked, "new\n");
        EXPECT_EQ(test::read_file(locked), "new\n");
        EXPECT_EQ(mode_of(locked) & 07777, 0444u);
    } else {
        // Renaming over a file takes write permission on its directory alone, which the user has
        // here. The refusal must therefore rest on the mode of the file itself.
        EXPECT_EQ(refusal(locked), "cannot write " + locked.string() + ": Permission denied");
        EXPECT_EQ(test::read_file(locked), "earlier\n");
    }
}

#endif

}  // namespace
}  // namespace qor::cli
