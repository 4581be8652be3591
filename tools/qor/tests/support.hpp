// Shared by the tool's tests: a fresh directory per test, small files,
// coefficient files, CSV text split into lines and cells, the parts of a
// chart, and runs of the built qor program (process.cpp).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/csv_reader.hpp"

namespace qor::cli::test {

namespace fs = std::filesystem;

// An empty directory for the running test, under QOR_TEST_TMPDIR.
inline fs::path test_dir() {
    const char* root = std::getenv("QOR_TEST_TMPDIR");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    const fs::path dir = fs::path(root ? root : fs::temp_directory_path().string()) / "cli" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

inline void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

using Rows = std::vector<std::vector<std::string>>;

// Every record of CSV text, as the tool itself reads it.
inline Rows csv_rows(const std::string& text) {
    std::istringstream in(text);
    CsvReader reader(in, "csv");
    Rows rows;
    while (reader.next()) rows.emplace_back(reader.fields().begin(), reader.fields().end());
    return rows;
}

// Column `name` of CSV text that has a header, below the header.
inline std::vector<std::string> csv_column(const std::string& text, const std::string& name) {
    const Rows rows = csv_rows(text);
    std::vector<std::string> column;
    if (rows.empty()) return column;
    std::size_t c = 0;
    while (c < rows[0].size() && rows[0][c] != name) ++c;
    for (std::size_t r = 1; r < rows.size(); ++r)
        column.push_back(c < rows[r].size() ? rows[r][c] : "<none>");
    return column;
}

// A coefficient file: row i of `weights` is input i's weight on each
// output, then each input's offset and scale, the header first (rows, then
// inputs), every number a little-endian double.
inline std::string coefficients(const std::vector<std::vector<double>>& weights,
                                const std::vector<double>& offsets,
                                const std::vector<double>& scales) {
    std::vector<double> values = {static_cast<double>(weights.size() + 2),
                                  static_cast<double>(weights.size())};
    for (const auto& row : weights) values.insert(values.end(), row.begin(), row.end());
    values.insert(values.end(), offsets.begin(), offsets.end());
    values.insert(values.end(), scales.begin(), scales.end());
    std::string bytes(values.size() * sizeof(double), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// The projector's example: 2 inputs with weights 1, 2 (input 1) and 3, 4
// (input 2), offsets 10 and 20, scales 2 and 5; inputs 14 and 25 give 5 and 8.
inline std::string example_coefficients() {
    return coefficients({{1, 2}, {3, 4}}, {10, 20}, {2, 5});
}

// Points of a chart series: its polylines and the x,y pairs in them.
struct Polylines {
    std::size_t lines = 0;
    std::size_t points = 0;
};

inline Polylines polylines(const std::string& svg, const std::string& name) {
    Polylines found;
    const std::string start = "<polyline class=\"" + name + "\"";
    for (std::size_t at = svg.find(start); at != std::string::npos; at = svg.find(start, at + 1)) {
        const std::size_t end = svg.find("/>", at);
        const std::size_t points = svg.find(" points=\"", at);
        if (points == std::string::npos || points > end) continue;
        ++found.lines;
        const std::size_t close = svg.find('"', points + 9);
        found.points += static_cast<std::size_t>(
            std::count(svg.begin() + static_cast<std::ptrdiff_t>(points + 9),
                       svg.begin() + static_cast<std::ptrdiff_t>(close), ','));
    }
    return found;
}

// The x,y pairs of every polyline of class `name`, in document order.
struct Point {
    double x;
    double y;
};

inline std::vector<Point> polyline_points(const std::string& svg, const std::string& name) {
    std::vector<Point> found;
    const std::string start = "<polyline class=\"" + name + "\"";
    for (std::size_t at = svg.find(start); at != std::string::npos; at = svg.find(start, at + 1)) {
        const std::size_t points = svg.find(" points=\"", at) + 9;
        std::istringstream in(svg.substr(points, svg.find('"', points) - points));
        Point p{};
        char comma = 0;
        while (in >> p.x >> comma >> p.y) found.push_back(p);
    }
    return found;
}

// Attribute `name` of the first element that starts with `start`.
inline std::string attribute(const std::string& svg, const std::string& start,
                             const std::string& name) {
    const std::size_t from = svg.find(start);
    if (from == std::string::npos) return "";
    const std::size_t end = svg.find('>', from);
    const std::size_t at = svg.find(" " + name + "=\"", from);
    if (at == std::string::npos || at > end) return "";
    const std::size_t value = at + name.size() + 3;
    return svg.substr(value, svg.find('"', value) - value);
}

inline std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The text of the first element that starts with `start`, up to `end`.
inline std::string element(const std::string& svg, const std::string& start,
                           const std::string& end) {
    const std::size_t from = svg.find(start);
    if (from == std::string::npos) return "";
    const std::size_t to = svg.find(end, from);
    return svg.substr(from, to == std::string::npos ? std::string::npos : to + end.size() - from);
}

// A directory of its own for each test of a suite: dir_.
class InDirectory : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = test_dir(); }
    fs::path dir_;
};

// The lines of text, without their line ends.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

inline std::size_t line_count(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A path as the tool writes the paths it makes: with the platform's
// separator (a backslash on Windows).
inline std::string native(const std::string& path) {
    return fs::path(path).make_preferred().string();
}

// The system's words for a file that is not there, as the projector's load
// gives them (on Windows, the words of its Windows calls).
#ifdef _WIN32
inline constexpr const char* kNoFileReason = "File not found";
#else
inline constexpr const char* kNoFileReason = "No such file or directory";
#endif

// Another name for the file `target` (relative to the link's folder, as a
// symbolic link's target is): a symbolic link, or on Windows, where making
// one takes a privilege that a test does not have, a hard link.
inline void make_link(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
    fs::create_hard_link(link.parent_path() / target, link);
#else
    fs::create_symlink(target, link);
#endif
}

// Where a started program's standard stream goes: the null device, a file
// (read, or made afresh and written), or a pipe to or from this process.
struct Stream {
    enum Kind { null, file, pipe };
    Kind kind = null;
    fs::path path;  // for a file
};
inline Stream from_file(fs::path path) { return {Stream::file, std::move(path)}; }
inline Stream to_file(fs::path path) { return {Stream::file, std::move(path)}; }
inline Stream piped() { return {Stream::pipe, {}}; }

// A program started with `args` in `dir`, without a shell: posix_spawn, or
// CreateProcessW on Windows. What a piped standard output writes is read
// on a thread of its own as it comes; a program not waited for is ended.
class Child {
  public:
    Child(const fs::path& program, const std::vector<std::string>& args, const fs::path& dir,
          const Stream& in, const Stream& out, const Stream& err);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const noexcept { return started_; }
    // To a piped standard input: writes all of `text`; false when it cannot.
    bool write(std::string_view text);
    // Ends a piped standard input.
    void close_input();
    // What a piped standard output has written so far.
    std::string output() const;
    // Waits for the end: the exit status, or -1 when it ended otherwise (a
    // signal). A piped standard output is then read to its end.
    int wait();
#ifndef _WIN32
    void signal(int number) const;
#endif

  private:
    struct Handles;
    std::unique_ptr<Handles> handles_;
    bool started_ = false;
    bool waited_ = false;
};

// Whether xmllint reads the file as well-formed XML. Windows has no
// xmllint: there the same code's documents are left to the Linux build's
// check.
inline ::testing::AssertionResult well_formed_xml(const fs::path& path) {
#ifdef _WIN32
    return ::testing::AssertionSuccess() << path.string() << " not checked: no xmllint";
#else
    Child xmllint("/usr/bin/xmllint", {"--noout", path.string()}, path.parent_path(), {}, {}, {});
    if (xmllint.started() && xmllint.wait() == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path.string() << " is not well-formed XML";
#endif
}

struct Run {
    int status;
    std::string out;
    std::string err;
};

// Runs qor with `args` in `dir`, standard input from `input` (a file name in
// dir, or empty for none), standard output and error caught.
inline Run run_qor(const fs::path& dir, const std::vector<std::string>& args,
                   const std::string& input = "") {
    const fs::path out = dir / ".qor-out";
    const fs::path err = dir / ".qor-err";
    Child qor(QOR_EXE, args, dir, input.empty() ? Stream{} : from_file(dir / input), to_file(out),
              to_file(err));
    const int status = qor.started() ? qor.wait() : -1;
    Run run{status, read_file(out), read_file(err)};
    fs::remove(out);
    fs::remove(err);
#ifdef _WIN32
    // Standard error is in text mode there, as Windows programs write
    // their messages: each line ends in CR LF.
    for (std::size_t at = run.err.find("\r\n"); at != std::string::npos;
         at = run.err.find("\r\n", at)) {
        run.err.erase(at, 1);
    }
#endif
    return run;
}

}  // namespace qor::cli::test
