// The table of platform calls in use and the host's reporter, the same for
// every implementation of the calls.
#include "tavo/platform.hpp"

namespace qor::platform {
namespace {

QorReporter g_reporter{};

}  // namespace

// Made on first use, so that a load from another file's static initialiser
// still finds the build's calls in place.
Calls& calls() {
    static Calls table = native_calls();
    return table;
}

QorReporter set_reporter(QorReporter reporter) {
    const QorReporter previous = g_reporter;
    g_reporter = reporter;
    return previous;
}

bool report_to_host(const char* text, const char* title, unsigned style) {
    if (g_reporter.report == nullptr) return false;
    g_reporter.report(g_reporter.context, text, title, static_cast<std::uint16_t>(style));
    return true;
}

}  // namespace qor::platform
