// The table of platform calls in use and the host's reporter, the same for
// every implementation of the calls.
#include "tavo/platform.hpp"

#include <mutex>
#include <utility>

namespace qor::platform {
namespace {

// The reporter's callback and context are one value, written and read under
// the lock, so that a report never pairs one reporter's callback with
// another's context while a host thread installs a reporter.
std::mutex g_reporter_lock;
QorReporter g_reporter{};

QorReporter installed_reporter() {
    const std::lock_guard lock(g_reporter_lock);
    return g_reporter;
}

}  // namespace

// Made on first use, so that a load from another file's static initialiser
// still finds the build's calls in place.
Calls& calls() {
    static Calls table = native_calls();
    return table;
}

QorReporter set_reporter(QorReporter reporter) {
    const std::lock_guard lock(g_reporter_lock);
    return std::exchange(g_reporter, reporter);
}

// The callback runs outside the lock: a reporter may itself install another
// one or load a file, and a slow one (a box waiting for a click) holds up no
// other thread.
bool report_to_host(const char* text, const char* title, unsigned style) {
    const QorReporter reporter = installed_reporter();
    if (reporter.report == nullptr) return false;
    reporter.report(reporter.context, text, title, static_cast<std::uint16_t>(style));
    return true;
}

}  // namespace qor::platform
