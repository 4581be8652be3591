// Shared by the tool's tests: a fresh directory per test, small files, CSV
// text split into cells, and runs of the built qor program.
#pragma once

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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

struct Run {
    int status;
    std::string out;
    std::string err;
};

inline std::string shell_quoted(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

#ifndef _WIN32
// Runs qor with `args` in `dir`, standard input from `input` (a file name in
// dir, or empty for /dev/null).
inline Run run_qor(const fs::path& dir, const std::vector<std::string>& args,
                   const std::string& input = "") {
    // Appended piece by piece: "cd " + string trips a false -Wrestrict of
    // GCC 12 at -O3.
    std::string command = "cd ";
    command += shell_quoted(dir.string());
    command += " && ";
    command += shell_quoted(QOR_EXE);
    for (const auto& arg : args) {
        command += ' ';
        command += shell_quoted(arg);
    }
    command += " <";
    command += input.empty() ? std::string("/dev/null") : shell_quoted(input);
    command += " >.qor-out 2>.qor-err";
    const int status = std::system(command.c_str());
    Run run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir / ".qor-out"),
            read_file(dir / ".qor-err")};
    fs::remove(dir / ".qor-out");
    fs::remove(dir / ".qor-err");
    return run;
}
#endif

}  // namespace qor::cli::test
