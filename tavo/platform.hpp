// The kernel and user calls the projector's load makes, under their Windows
// names, so that a Windows build can map them straight onto the real ones.
//
// Only what the load relies on is provided: a file opened for reading and
// read front to back (opened as _lopen(path, OF_READ) opens it, but without
// its limit of 260 characters, and for a path in either of two encodings),
// zero-filled blocks addressed through a lock, a beep and a message box, and
// the system's code and words for why a call failed. Every call goes through
// a table of function pointers; the defaults are the build's own
// implementation (platform_posix.cpp over POSIX and the C allocator,
// platform_win32.cpp over kernel32 and user32), and tests swap single
// entries to make an allocation fail, cut a read short or record what is
// shown.
#pragma once

#include <cstdint>

#include "qor_aux.h"

namespace qor::platform {

using HFILE = int;
using HGLOBAL = void*;
using HWND = void*;

inline constexpr HFILE HFILE_ERROR = -1;

// How a path's bytes spell its name: in the system's ANSI code page, as the
// host's own calls take it (XAL_TAVO_OPEN), or in UTF-8 (TAVO_LOAD). Only
// Windows tells them apart; elsewhere the bytes are the name.
enum class PathEncoding { ansi, utf8 };

inline constexpr unsigned GMEM_MOVEABLE = 0x0002;
inline constexpr unsigned GMEM_ZEROINIT = 0x0040;
inline constexpr unsigned GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

inline constexpr unsigned MB_OK = 0x0000;
inline constexpr unsigned MB_SYSTEMMODAL = 0x1000;
inline constexpr unsigned MB_TASKMODAL = 0x2000;

// MessageBeep(-1): the plain beep of the speaker.
inline constexpr unsigned BEEP_SIMPLE = 0xFFFFFFFFu;

struct Calls {
    // The file at `path` opened for reading: a handle, or HFILE_ERROR.
    HFILE (*open_read)(const char* path, PathEncoding encoding);
    // Reads up to `count` bytes, as many as the file still holds; the number
    // read, or -1 on error.
    std::int32_t (*_hread)(HFILE file, void* buffer, std::int32_t count);
    HFILE (*_lclose)(HFILE file);
    // A handle to a zero-filled block of `bytes`, or null.
    HGLOBAL (*GlobalAlloc)(unsigned flags, std::uint32_t bytes);
    // The block's first byte, or null for a null handle.
    void* (*GlobalLock)(HGLOBAL block);
    // The handle of the block whose first byte GlobalLock returned.
    HGLOBAL (*GlobalHandle)(const void* address);
    int (*GlobalUnlock)(HGLOBAL block);
    // Null once the block is freed.
    HGLOBAL (*GlobalFree)(HGLOBAL block);
    void (*MessageBeep)(unsigned type);
    // Hands text, title and style to the installed reporter.
    int (*MessageBox)(HWND owner, const char* text, const char* title, unsigned style);
    // The calling thread's code of the last call that failed (errno here).
    std::uint32_t (*GetLastError)();
    // The system's words for an error code, written into `buffer` of `size`
    // bytes and always terminated; the number of characters written. (The
    // Windows call takes more arguments; this is the one use made of it.)
    std::uint32_t (*FormatMessageA)(std::uint32_t code, char* buffer, std::uint32_t size);
};

// The implementations of this build.
const Calls& native_calls();

// The table in use; it starts as native_calls().
Calls& calls();

// Installs the reporter that MessageBox hands its text to and returns the
// one it replaces. With a null `report`, MessageBox shows its own default:
// a real message box on Windows, a line on standard error elsewhere. Safe
// against reports on other threads: each takes callback and context as one.
QorReporter set_reporter(QorReporter reporter);

// Hands a message to the installed reporter; false when there is none. A
// report under way when the reporter is replaced may still reach the one
// replaced.
bool report_to_host(const char* text, const char* title, unsigned style);

// What _hread promises, over a system read that may stop short before the
// end of the file: calls read_some(to, n) until `count` bytes have arrived or
// it reports the end (0); -1 when it fails (a negative result) or count < 0.
template <class ReadSome>
std::int32_t read_until_end(void* buffer, std::int32_t count, ReadSome read_some) {
    if (count < 0) return -1;
    auto* to = static_cast<unsigned char*>(buffer);
    std::int32_t done = 0;
    while (done < count) {
        const std::int32_t got = read_some(to + done, count - done);
        if (got < 0) return -1;
        if (got == 0) break;
        done += got;
    }
    return done;
}

inline HFILE open_read(const char* path, PathEncoding encoding) {
    return calls().open_read(path, encoding);
}
inline std::int32_t _hread(HFILE file, void* buffer, std::int32_t count) {
    return calls()._hread(file, buffer, count);
}
inline HFILE _lclose(HFILE file) { return calls()._lclose(file); }
inline HGLOBAL GlobalAlloc(unsigned flags, std::uint32_t bytes) {
    return calls().GlobalAlloc(flags, bytes);
}
inline void* GlobalLock(HGLOBAL block) { return calls().GlobalLock(block); }
inline HGLOBAL GlobalHandle(const void* address) { return calls().GlobalHandle(address); }
inline int GlobalUnlock(HGLOBAL block) { return calls().GlobalUnlock(block); }
inline HGLOBAL GlobalFree(HGLOBAL block) { return calls().GlobalFree(block); }
inline void MessageBeep(unsigned type) { calls().MessageBeep(type); }
inline int MessageBox(HWND owner, const char* text, const char* title, unsigned style) {
    return calls().MessageBox(owner, text, title, style);
}
inline std::uint32_t GetLastError() { return calls().GetLastError(); }
inline std::uint32_t FormatMessageA(std::uint32_t code, char* buffer, std::uint32_t size) {
    return calls().FormatMessageA(code, buffer, size);
}

}  // namespace qor::platform
