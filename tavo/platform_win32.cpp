// The platform calls over the real kernel32 and user32 functions of the same
// names.
//
// The one file that includes <windows.h>. Its macros (OF_READ, HFILE_ERROR,
// GMEM_*, MB_*, MessageBox) would rewrite the names that platform.hpp
// declares, so that header comes first, the constant this file compares
// with is taken under another name, and below the include the Windows names
// mean the real ones.
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <iterator>
#include <memory>
#include <new>

#include "tavo/platform.hpp"

namespace qor::platform::win32 {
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

using Wide = std::unique_ptr<wchar_t[]>;

// Room for `count` wide characters; null, with the reason set, when there is
// none.
Wide wide_buffer(std::size_t count) {
    Wide w(new (std::nothrow) wchar_t[count]);
    if (!w) ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return w;
}

// `path` in UTF-16. ANSI bytes convert as the system's ANSI calls convert
// them; UTF-8 that is not valid is refused (ERROR_NO_UNICODE_TRANSLATION)
// rather than made into some other name.
Wide utf16_of(const char* path, PathEncoding encoding) {
    const bool utf8 = encoding == PathEncoding::utf8;
    const UINT page = utf8 ? CP_UTF8 : CP_ACP;
    const DWORD flags = utf8 ? MB_ERR_INVALID_CHARS : 0;
    const int count = ::MultiByteToWideChar(page, flags, path, -1, nullptr, 0);
    if (count <= 0) return nullptr;
    Wide w = wide_buffer(static_cast<std::size_t>(count));
    if (w && ::MultiByteToWideChar(page, flags, path, -1, w.get(), count) != count) return nullptr;
    return w;
}

bool starts_with(const wchar_t* text, const wchar_t* prefix) {
    return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
}

// A path that is already in a prefixed form names what it names as it
// stands: "\\?\" turns the system's normalising off, "\\.\" names a device.
bool prefixed(const wchar_t* path) {
    return starts_with(path, LR"(\\?\)") || starts_with(path, LR"(\\.\)");
}

// `name` in the form that lifts the limit of 260 characters: made absolute
// and normalised by the system first ("." and "..", "/" for "\"), which the
// prefixed form no longer does, then prefixed "\\?\", or "\\?\UNC\" in place
// of the "\\" of a share.
Wide long_form(const wchar_t* name) {
    const DWORD need = ::GetFullPathNameW(name, 0, nullptr, nullptr);
    if (need == 0) return nullptr;
    constexpr wchar_t kLocal[] = LR"(\\?\)";
    constexpr wchar_t kShare[] = LR"(\\?\UNC\)";
    constexpr std::size_t kRoom = std::size(kShare) - 1;
    Wide w = wide_buffer(kRoom + need);
    if (!w) return nullptr;
    wchar_t* full = w.get() + kRoom;
    const DWORD got = ::GetFullPathNameW(name, need, full, nullptr);
    if (got == 0 || got >= need) {
        if (got != 0) ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    const bool share = !prefixed(full) && starts_with(full, LR"(\\)");
    const wchar_t* prefix = prefixed(full) ? L"" : share ? kShare : kLocal;
    const wchar_t* rest = share ? full + 2 : full;
    const std::size_t length = std::wcslen(prefix);
    std::wmemmove(w.get() + length, rest, std::wcslen(rest) + 1);
    std::wmemcpy(w.get(), prefix, length);
    return w;
}

// Opens as _lopen(path, OF_READ) does (read access, others may read and
// write), but through the wide call, which reaches any name and any length.
// The handle works with _hread and _lclose as one of _lopen's would, and has
// no text mode: the coefficient file arrives byte for byte.
HFILE win32_open_read(const char* path, PathEncoding encoding) {
    if (path == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return win32::kFileError;
    }
    const Wide name = utf16_of(path, encoding);
    if (!name) return win32::kFileError;
    Wide full;
    if (!prefixed(name.get())) {
        full = long_form(name.get());
        if (!full) return win32::kFileError;
    }
    const HANDLE file = ::CreateFileW(full ? full.get() : name.get(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return win32::kFileError;
    return static_cast<HFILE>(HandleToLong(file));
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
    win32_open_read,    win32_hread,         win32_lclose,         win32_global_alloc,
    win32_global_lock,  win32_global_handle, win32_global_unlock,  win32_global_free,
    win32_message_beep, win32_message_box,   win32_get_last_error, win32_format_message,
};

}  // namespace

const Calls& native_calls() { return kWin32; }

}  // namespace qor::platform
