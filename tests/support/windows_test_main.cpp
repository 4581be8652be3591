// The main of the cross-built Windows test programs, in place of
// GoogleTest's own.
//
// On Windows GoogleTest keeps its per-thread values (a SCOPED_TRACE's stack,
// the result reporter) with a watcher thread for each thread that uses them,
// started on first use and waiting for that thread to end; with GoogleTest's
// main, the watcher of the main thread still runs when the program ends. A
// 32-bit program under wine that ends while another of its threads runs (one
// just started, say) is now and then killed by a segmentation fault in
// wine's teardown, after its output is complete. So the tests run on a
// thread of their own, whose watcher ends when it ends, and the program ends
// once the threads started meanwhile are gone.
#include <gtest/gtest.h>

#include <cfenv>
#include <cstdio>
#include <set>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// after <windows.h>, which it needs
#include <tlhelp32.h>

namespace {

// A thread left running by a test holds the program this long at most.
constexpr ULONGLONG kMaxWaitMs = 5000;

struct Run {
    std::fenv_t env;  // the main thread's, for the tests' thread too
    int result = 1;
};

DWORD WINAPI run_tests(void* param) {
    Run& run = *static_cast<Run*>(param);
    std::fesetenv(&run.env);
    run.result = RUN_ALL_TESTS();
    return 0;
}

// The other threads of this process.
std::set<DWORD> other_threads() {
    std::set<DWORD> ids;
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more;
         more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId() &&
            entry.th32ThreadID != ::GetCurrentThreadId()) {
            ids.insert(entry.th32ThreadID);
        }
    }
    ::CloseHandle(snapshot);
    return ids;
}

bool any_new(const std::set<DWORD>& now, const std::set<DWORD>& before) {
    for (const DWORD id : now) {
        if (before.count(id) == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Unbuffered, so that a program that dies still shows how far it came.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::printf("Running main() from %s\n", __FILE__);
    testing::InitGoogleTest(&argc, argv);
    Run run;
    std::fegetenv(&run.env);
    const std::set<DWORD> before = other_threads();
    const HANDLE tests = ::CreateThread(nullptr, 0, run_tests, &run, 0, nullptr);
    if (tests == nullptr) return RUN_ALL_TESTS();
    ::WaitForSingleObject(tests, INFINITE);
    ::CloseHandle(tests);
    const ULONGLONG until = ::GetTickCount64() + kMaxWaitMs;
    while (any_new(other_threads(), before) && ::GetTickCount64() < until) ::Sleep(1);
    return run.result;
}
