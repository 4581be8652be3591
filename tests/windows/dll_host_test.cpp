// qor_aux.dll as a Windows host uses it: loaded by name with LoadLibraryA,
// every export bound by its plain name with GetProcAddress, and called only
// through those addresses. The golden series give the digests recorded on
// Linux, also with the caller's floating-point environment set the way a
// fast-math program or a Windows host may leave it.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qor_aux.h"
#include "tests/support/golden_cases.hpp"
#include "tests/support/host_env.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

namespace fs = std::filesystem;

const char* const kExports[] = {
    "LIBMAIN",           "WEP",
    "VEXA_INIT2",        "VEXA_UPDATE2",
    "RSI_INIT2",         "RSI_UPDATE2",
    "RSI_UPDATE_MANY",   "XAL_TAVO_OPEN",
    "TAVO_INPUT",        "TAVO_INPUTS",
    "TAVO_CHECK_INPUTS", "TAVO_OUTPUT",
    "TAVO_SHAPE",        "TAVO_SET_REPORTER",
};

// The module and its exports, bound as a host binds them.
class Dll {
  public:
    Dll() : module_(::LoadLibraryA("qor_aux.dll")) {}
    ~Dll() {
        if (module_ != nullptr) ::FreeLibrary(module_);
    }
    Dll(const Dll&) = delete;
    Dll& operator=(const Dll&) = delete;

    bool loaded() const { return module_ != nullptr; }

    void* address(const char* name) const {
        return reinterpret_cast<void*>(::GetProcAddress(module_, name));
    }

    // The export `name` as a function of the type of `declared`.
    template <class F>
    F bind(const char* name, F /*declared*/) const {
        return reinterpret_cast<F>(reinterpret_cast<void (*)()>(::GetProcAddress(module_, name)));
    }

  private:
    HMODULE module_;
};

#define QOR_BIND(dll, name) (dll).bind(#name, &name)

namespace golden = qor::test::golden;
namespace host_env = qor::test::host_env;

golden::Exports indicator_exports(const Dll& dll) {
    return {QOR_BIND(dll, VEXA_INIT2), QOR_BIND(dll, VEXA_UPDATE2), QOR_BIND(dll, RSI_INIT2),
            QOR_BIND(dll, RSI_UPDATE2)};
}

class DllHost : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dll_.loaded()) << "LoadLibraryA(\"qor_aux.dll\") failed: " << ::GetLastError();
    }
    Dll dll_;
};

TEST_F(DllHost, BindsEveryExportByItsPlainName) {
    for (const char* name : kExports) {
        EXPECT_NE(dll_.address(name), nullptr) << name;
        std::string decorated(1, '_');
        decorated += name;
        EXPECT_EQ(dll_.address(decorated.c_str()), nullptr) << decorated;
    }
    EXPECT_EQ(dll_.address("VEXA_UPDATE2@36"), nullptr);
    EXPECT_EQ(dll_.address("_VEXA_UPDATE2@36"), nullptr);
    EXPECT_EQ(QOR_BIND(dll_, LIBMAIN)(1, 2, 3, "command line"), 1);
}

// The golden digests in their order: the averages', then the indexes'.
std::vector<std::uint64_t> expected_digests(const std::vector<golden::Case>& averages,
                                            const std::vector<golden::Case>& indexes) {
    std::vector<std::uint64_t> out;
    for (const auto* cases : {&averages, &indexes}) {
        for (const golden::Case& c : *cases) out.push_back(c.expected);
    }
    return out;
}

TEST_F(DllHost, GoldenSeriesGiveTheRecordedDigests) {
    const std::vector<golden::Case> averages = golden::average_cases();
    const std::vector<golden::Case> indexes = golden::index_cases();
    EXPECT_EQ(golden::digests(indicator_exports(dll_), averages, indexes),
              expected_digests(averages, indexes));
}

TEST_F(DllHost, SameUnderTheHostsFloatingPointEnvironment) {
    const golden::Exports exports = indicator_exports(dll_);
    const std::vector<golden::Case> averages = golden::average_cases();
    const std::vector<golden::Case> indexes = golden::index_cases();
    for (const host_env::Env& env : host_env::hostile_envs()) {
        SCOPED_TRACE(env.name);
        std::vector<std::uint64_t> got;
        const host_env::Words after =
            host_env::run_under(env, [&] { got = golden::digests(exports, averages, indexes); });
        EXPECT_EQ(after, host_env::wanted_words(env)) << "the caller's control words changed";
        EXPECT_EQ(got, expected_digests(averages, indexes));
    }
}

struct Report {
    std::string text;
    std::string title;
    std::uint16_t style = 0;
};

void QOR_CALL capture(void* context, const char* text, const char* title, std::uint16_t style) {
    *static_cast<Report*>(context) = Report{text, title, style};
}

// A 2-input projector whose first offset has the bytes 0D 0A 1A in it: read
// in text mode, CR LF would shrink to LF and 0x1A would end the file.
std::string binary_coefficient_file(double& offset) {
    const std::uint64_t bits = 0x3FF0000000'1A0A0DULL;
    offset = std::bit_cast<double>(bits);
    const double values[] = {4.0, 2.0, 1.0, 2.0, 3.0, 4.0, offset, 20.0, 2.0, 5.0};
    std::string bytes(sizeof values, '\0');
    std::memcpy(bytes.data(), values, sizeof values);
    return bytes;
}

TEST_F(DllHost, ProjectorReadsItsFileAsBinaryAndReportsThroughACallback) {
    const auto open = QOR_BIND(dll_, XAL_TAVO_OPEN);
    const auto input = QOR_BIND(dll_, TAVO_INPUT);
    const auto output = QOR_BIND(dll_, TAVO_OUTPUT);
    const auto shape = QOR_BIND(dll_, TAVO_SHAPE);
    const auto set_reporter = QOR_BIND(dll_, TAVO_SET_REPORTER);

    Report report;
    QorReporter before{};
    ASSERT_EQ(set_reporter(capture, &report, &before), 1);

    const fs::path dir = fs::path(std::getenv("QOR_TEST_TMPDIR") ? std::getenv("QOR_TEST_TMPDIR")
                                                                 : fs::temp_directory_path()) /
                         ("dll-host-" + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(dir);
    double offset = 0.0;
    const std::string file = (dir / "binary.coef").string();
    std::ofstream(file, std::ios::binary) << binary_coefficient_file(offset);

    ASSERT_EQ(open(3, file.c_str()), 1) << report.text;
    std::int16_t rows = 0;
    std::int16_t cols = 0;
    EXPECT_EQ(shape(3, &rows, &cols), 1);
    EXPECT_EQ(rows, 4);
    EXPECT_EQ(cols, 2);
    EXPECT_EQ(input(3, 1, 14.0f), 1);
    EXPECT_EQ(input(3, 2, 25.0f), 1);
    const double d1 = (14.0 - offset) / 2.0;
    const double d2 = (25.0 - 20.0) / 5.0;
    float out = 0.0f;
    EXPECT_EQ(output(3, 1, &out), 1);
    EXPECT_EQ(out, static_cast<float>(3.0 * d2 + (1.0 * d1 + 0.0)));
    EXPECT_EQ(output(3, 2, &out), 1);
    EXPECT_EQ(out, static_cast<float>(4.0 * d2 + (2.0 * d1 + 0.0)));

    EXPECT_EQ(open(3, (dir / "missing.coef").string().c_str()), 0);
    EXPECT_EQ(report.text, "Cannot open coefficient file!");
    EXPECT_EQ(report.title, "TAVO Error");
    EXPECT_EQ(report.style, 0x2000);

    QorReporter mine{};
    EXPECT_EQ(set_reporter(before.report, before.context, &mine), 1);
    EXPECT_TRUE(mine.report == &capture && mine.context == &report);
    EXPECT_EQ(QOR_BIND(dll_, WEP)(0), 1);
    fs::remove_all(dir);
}

}  // namespace
