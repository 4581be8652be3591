// Failures the tool reports in one line on standard error: bad data or files
// end the run with status 1, bad usage with status 2.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qor::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitData = 1;
inline constexpr int kExitUsage = 2;

// A file that cannot be read or written, or a cell or column the run cannot use.
struct DataError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An option value that is not a number or out of range.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Text from a file as a message shows it: control bytes (a NUL, which would
// end the message, or an escape) as \xNN, the rest as it is.
inline std::string printable(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            shown.push_back(c);
            continue;
        }
        char escape[5];
        std::snprintf(escape, sizeof escape, "\\x%02X", byte);
        shown.append(escape);
    }
    return shown;
}

}  // namespace qor::cli
