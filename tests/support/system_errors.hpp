// The system errors the projector's tests provoke, as this build's platform
// layer sees them: errno and strerror over POSIX, GetLastError and the
// system's message text on Windows.
//
//   qor::test::set_last_error(qor::test::kIoError);   // in a stand-in call that fails
//   EXPECT_EQ(detail, qor::test::system_words(qor::test::kNoSuchFile));
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "tavo/platform.hpp"

namespace qor::test {

#if defined(_WIN32)
inline constexpr int kNoSuchFile = 2;    // ERROR_FILE_NOT_FOUND
inline constexpr int kAccessDenied = 5;  // ERROR_ACCESS_DENIED: a folder does not open
inline constexpr int kIoError = 30;      // ERROR_READ_FAULT

// SetLastError (support/system_errors_win32.cpp).
void set_last_error(int code);

// The system's words, as the Windows layer passes them on.
inline std::string system_words(int code) {
    char words[256] = "";
    platform::native_calls().FormatMessageA(static_cast<std::uint32_t>(code), words, sizeof words);
    return words;
}
#else
inline constexpr int kNoSuchFile = ENOENT;
inline constexpr int kIoError = EIO;

inline void set_last_error(int code) { errno = code; }

inline std::string system_words(int code) { return std::strerror(code); }
#endif

}  // namespace qor::test
