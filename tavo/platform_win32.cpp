// The platform calls over the real kernel32 and user32 functions of the same
// names.
//
// The one file that includes <windows.h>. Its macros (OF_READ, HFILE_ERROR,
// GMEM_*, MB_*, MessageBox) would rewrite the names that platform.hpp
// declares, so that header comes first, the two constants this file compares
// with are taken under other names, and below the include the Windows names
// mean the real ones.
#include <cstdint>

#include "tavo/platform.hpp"

namespace qor::platform::win32 {
constexpr int kReadMode = OF_READ;
constexpr HFILE kFileError = HFILE_ERROR;
}  // namespace qor::platform::win32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace qor::platform {
namespace {

// _lopen works on the system's file handles, which have no text mode: the
// coefficient file arrives byte for byte.
HFILE win32_lopen(const char* path, int mode) {
    if (path == nullptr || mode != win32::kReadMode) return win32::kFileError;
    return ::_lopen(path, OF_READ);
}

std::int32_t win32_hread(HFILE file, void* buffer, std::int32_t count) {
    return read_until_end(buffer, count, [file](unsigned char* to, std::int32_t n) {
        return static_cast<std::int32_t>(::_hread(file, to, n));
    });
}

HFILE win32_lclose(HFILE file) { return ::_lclose(file); }

HGLOBAL win32_global_alloc(unsigned flags, std::uint32_t bytes) {
    return ::GlobalAlloc(flags, bytes);
}

void* win32_global_lock(HGLOBAL block) { return ::GlobalLock(block); }

HGLOBAL win32_global_handle(const void* address) { return ::GlobalHandle(address); }

int win32_global_unlock(HGLOBAL block) { return ::GlobalUnlock(block); }

HGLOBAL win32_global_free(HGLOBAL block) { return ::GlobalFree(block); }

void win32_message_beep(unsigned type) { ::MessageBeep(type); }

// A reporter installed by the host takes the message instead of the box, so
// that a host (or a test) that cannot wait for a click can take it.
int win32_message_box(platform::HWND owner, const char* text, const char* title, unsigned style) {
    if (report_to_host(text, title, style)) return IDOK;
    return ::MessageBoxA(static_cast<::HWND>(owner), text, title, style);
}

std::uint32_t win32_get_last_error() { return ::GetLastError(); }

// The system's words for `code`, without the line end and full stop that
// Windows puts after them.
std::uint32_t win32_format_message(std::uint32_t code, char* buffer, std::uint32_t size) {
    if (buffer == nullptr || size == 0) return 0;
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               code, 0, buffer, size, nullptr);
    while (n > 0 && (buffer[n - 1] == '\r' || buffer[n - 1] == '\n' || buffer[n - 1] == ' ' ||
                     buffer[n - 1] == '.')) {
        --n;
    }
    buffer[n] = '\0';
    return n;
}

constexpr Calls kWin32{
    win32_lopen,        win32_hread,         win32_lclose,         win32_global_alloc,
    win32_global_lock,  win32_global_handle, win32_global_unlock,  win32_global_free,
    win32_message_beep, win32_message_box,   win32_get_last_error, win32_format_message,
};

}  // namespace

const Calls& native_calls() { return kWin32; }

}  // namespace qor::platform
