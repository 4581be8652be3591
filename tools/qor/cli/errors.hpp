// Failures the tool reports in one line on standard error: bad data or files
// end the run with status 1, bad usage with status 2.
#pragma once

#include <stdexcept>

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

}  // namespace qor::cli
