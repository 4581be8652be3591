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
    "LIBMAIN",    "WEP",         "VEXA_INIT2",        "VEXA_UPDATE2",
    "VEXA_UPDATE_MANY",
    "RSI_INIT2",  "RSI_UPDATE2", "RSI_UPDATE_MANY",   "XAL_TAVO_OPEN",
    "TAVO_INPUT", "TAVO_INPUTS", "TAVO_CHECK_INPUTS", "TAVO_OUTPUT",
    "TAVO_LOAD",  "TAVO_SHAPE",  "TAVO_SET_REPORTER",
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

// The projector's exports, bound as a host binds them.
struct ProjectorExports {
    decltype(&XAL_TAVO_OPEN) open;
    decltype(&TAVO_LOAD) load;
    decltype(&TAVO_INPUT) input;
    decltype(&TAVO_OUTPUT) output;
    decltype(&TAVO_SHAPE) shape;
    decltype(&TAVO_SET_REPORTER) set_reporter;
    decltype(&WEP) unload;
};

// The projector's exports, with its reports captured into report_ while the
// test runs and the reporter before (before_) given back after it.
class ProjectorHost : public DllHost {
  protected:
    void SetUp() override {
        DllHost::SetUp();
        if (HasFatalFailure()) return;
        tavo_ = {QOR_BIND(dll_, XAL_TAVO_OPEN),
                 QOR_BIND(dll_, TAVO_LOAD),
                 QOR_BIND(dll_, TAVO_INPUT),
                 QOR_BIND(dll_, TAVO_OUTPUT),
                 QOR_BIND(dll_, TAVO_SHAPE),
                 QOR_BIND(dll_, TAVO_SET_REPORTER),
                 QOR_BIND(dll_, WEP)};
        ASSERT_EQ(tavo_.set_reporter(capture, &report_, &before_), 1);
    }
    void TearDown() override {
        if (tavo_.set_reporter != nullptr)
            tavo_.set_reporter(before_.report, before_.context, nullptr);
    }

    ProjectorExports tavo_{};
    Report report_;
    QorReporter before_{};
};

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

TEST_F(ProjectorHost, ProjectorReadsItsFileAsBinaryAndReportsThroughACallback) {
    const auto [open, load, input, output, shape, set_reporter, unload] = tavo_;
    Report& report = report_;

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
    EXPECT_EQ(set_reporter(before_.report, before_.context, &mine), 1);
    EXPECT_TRUE(mine.report == &capture && mine.context == &report);
    EXPECT_EQ(unload(0), 1);
    fs::remove_all(dir);
}

// --- Paths: names outside the ANSI code page, paths beyond MAX_PATH ---------

// A folder of the test's own, filled and emptied through the wide calls in
// their "\\?\" form, which std::filesystem and the ANSI calls cannot reach
// beyond MAX_PATH. Paths are absolute and use "\".
class WideTree {
  public:
    explicit WideTree(const std::wstring& root) : root_(root) { make_folder(root_); }
    ~WideTree() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            if (it->is_file) {
                ::DeleteFileW(prefixed(it->path).c_str());
            } else {
                ::RemoveDirectoryW(prefixed(it->path).c_str());
            }
        }
    }
    WideTree(const WideTree&) = delete;
    WideTree& operator=(const WideTree&) = delete;

    const std::wstring& root() const { return root_; }

    // Writes `bytes` to root\relative, making the folders on the way.
    std::wstring write(const std::wstring& relative, const std::string& bytes) {
        std::wstring at = root_;
        std::size_t from = 0;
        for (std::size_t bar; (bar = relative.find(L'\\', from)) != std::wstring::npos;
             from = bar + 1) {
            at += L'\\' + relative.substr(from, bar - from);
            make_folder(at);
        }
        at += L'\\' + relative.substr(from);
        const HANDLE file = ::CreateFileW(prefixed(at).c_str(), GENERIC_WRITE, 0, nullptr,
                                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE) << "cannot write the fixture: " << ::GetLastError();
        if (file == INVALID_HANDLE_VALUE) return at;
        made_.push_back({at, true});
        DWORD written = 0;
        EXPECT_TRUE(
            ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
        ::CloseHandle(file);
        return at;
    }

  private:
    struct Made {
        std::wstring path;
        bool is_file;
    };

    static std::wstring prefixed(const std::wstring& path) { return LR"(\\?\)" + path; }

    void make_folder(const std::wstring& path) {
        if (::CreateDirectoryW(prefixed(path).c_str(), nullptr)) {
            made_.push_back({path, false});
        } else {
            EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        }
    }

    std::wstring root_;
    std::vector<Made> made_;
};

// `w` in code page `page`; "" when the page cannot spell it.
std::string narrow(const std::wstring& w, UINT page) {
    BOOL lossy = FALSE;
    const bool utf8 = page == CP_UTF8;
    const int n = ::WideCharToMultiByte(page, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, w.c_str(), -1,
                                        nullptr, 0, nullptr, utf8 ? nullptr : &lossy);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0u, '\0');
    if (n <= 0 ||
        ::WideCharToMultiByte(page, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, w.c_str(), -1, out.data(), n,
                              nullptr, utf8 ? nullptr : &lossy) != n ||
        lossy) {
        return "";
    }
    out.pop_back();  // the terminator
    return out;
}

std::wstring absolute(const wchar_t* path) {
    std::wstring out(::GetFullPathNameW(path, 0, nullptr, nullptr), L'\0');
    out.resize(::GetFullPathNameW(path, static_cast<DWORD>(out.size()), out.data(), nullptr));
    return out;
}

// The folder the tests write to, absolute.
std::wstring test_folder() {
    wchar_t base[MAX_PATH] = L"";
    if (::GetEnvironmentVariableW(L"QOR_TEST_TMPDIR", base, MAX_PATH) == 0) {
        ::GetTempPathW(MAX_PATH, base);
    }
    fs::create_directories(absolute(base));
    return absolute(base) + L"\\dll-paths-" + std::to_wstring(::GetCurrentProcessId());
}

// XAL_TAVO_OPEN takes ANSI names, as the host's calls do, and TAVO_LOAD
// UTF-8 ones; both reach paths beyond MAX_PATH, given absolute or relative,
// with "/" or "..", which the long form no longer resolves by itself.
TEST_F(ProjectorHost, PathsOutsideTheCodePageAndBeyondMaxPath) {
    const auto [open, load, input, output, shape, set_reporter, unload] = tavo_;
    Report& report = report_;

    const std::wstring cafe = L"caf\u00e9.coef";                       // café
    const std::wstring cjk = L"\u4fc2\u6570-\u30c7\u30fc\u30bf.coef";  // 係数-データ
    std::wstring deep;  // 12 folders of 26 characters
    for (int n = 10; n < 22; ++n) deep += L"folder-with-a-long-name-" + std::to_wstring(n) + L"\\";
    const std::string ansi_cafe = narrow(cafe, CP_ACP);
    ASSERT_FALSE(ansi_cafe.empty()) << "the ANSI code page " << ::GetACP() << " cannot spell cafe";

    WideTree tree(test_folder());
    double offset = 0.0;
    const std::string bytes = binary_coefficient_file(offset);
    const std::wstring short_cafe = tree.write(cafe, bytes);
    const std::wstring short_cjk = tree.write(cjk, bytes);
    const std::wstring long_cafe = tree.write(deep + cafe, bytes);
    const std::wstring long_cjk = tree.write(deep + cjk, bytes);
    ASSERT_GT(long_cafe.size(), 300u);
    std::wstring winding = long_cafe;  // the same file by "/" and a step up and back
    for (wchar_t& c : winding) c = c == L'\\' ? L'/' : c;
    winding.insert(winding.rfind(L'/'), L"/../folder-with-a-long-name-21");

    struct Case {
        const char* label;
        bool utf8;  // TAVO_LOAD, else XAL_TAVO_OPEN
        std::string path;
        DWORD error;  // 0: it loads; else it fails, with this system error for TAVO_LOAD
    };
    const std::vector<Case> cases = {
        {"ANSI name outside ASCII", false, narrow(short_cafe, CP_ACP), 0},
        {"ANSI, beyond MAX_PATH", false, narrow(long_cafe, CP_ACP), 0},
        {"ANSI, beyond MAX_PATH, with / and ..", false, narrow(winding, CP_ACP), 0},
        {"ANSI, beyond MAX_PATH, relative", false, narrow(deep + cafe, CP_ACP), 0},
        {"ANSI, given in the \\\\?\\ form", false, narrow(LR"(\\?\)" + long_cafe, CP_ACP), 0},
        {"UTF-8 bytes are another ANSI name", false, narrow(short_cafe, CP_UTF8),
         ERROR_FILE_NOT_FOUND},
        {"UTF-8 name outside ASCII", true, narrow(short_cafe, CP_UTF8), 0},
        {"UTF-8 name outside the ANSI code page", true, narrow(short_cjk, CP_UTF8), 0},
        {"UTF-8, beyond MAX_PATH", true, narrow(long_cjk, CP_UTF8), 0},
        {"UTF-8, beyond MAX_PATH, relative", true, narrow(deep + cjk, CP_UTF8), 0},
        {"ANSI bytes are not UTF-8", true, ansi_cafe, ERROR_NO_UNICODE_TRANSLATION},
    };

    wchar_t was[MAX_PATH] = L"";
    ::GetCurrentDirectoryW(MAX_PATH, was);
    ASSERT_TRUE(::SetCurrentDirectoryW(tree.root().c_str()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_FALSE(c.path.empty()) << "the fixture's path has no such spelling";
        unload(0);
        report = Report{};
        QorLoadFailure failure{};
        const int16_t got = c.utf8 ? load(4, c.path.c_str(), &failure) : open(4, c.path.c_str());
        std::int16_t rows = 0;
        std::int16_t cols = 0;
        EXPECT_EQ(shape(4, &rows, &cols), 1);
        if (c.error == 0) {
            EXPECT_EQ(got, 1) << report.text << failure.detail;
            EXPECT_EQ(rows, 4);
            EXPECT_EQ(cols, 2);
            continue;
        }
        EXPECT_EQ(got, 0);
        EXPECT_EQ(rows + cols, 0);
        if (c.utf8) {
            EXPECT_EQ(failure.kind, QOR_LOAD_CANNOT_OPEN);
            EXPECT_EQ(failure.system_error, static_cast<std::int32_t>(c.error)) << failure.detail;
        } else {
            EXPECT_EQ(report.text, "Cannot open coefficient file!");
        }
    }
    ::SetCurrentDirectoryW(was);
    EXPECT_EQ(unload(0), 1);
}

}  // namespace
