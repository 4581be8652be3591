// The platform calls over POSIX files, the C allocator and a reporter.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tavo/platform.hpp"

namespace qor::platform {
namespace {

HFILE posix_open_read(const char* path, PathEncoding /*encoding*/) {
    if (path == nullptr) {
        errno = EINVAL;
        return HFILE_ERROR;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    return fd < 0 ? HFILE_ERROR : fd;
}

std::int32_t posix_hread(HFILE file, void* buffer, std::int32_t count) {
    return read_until_end(buffer, count, [file](unsigned char* to, std::int32_t n) {
        ssize_t got;
        do {
            got = ::read(file, to, static_cast<std::size_t>(n));
        } while (got < 0 && errno == EINTR);
        return static_cast<std::int32_t>(got);
    });
}

HFILE posix_lclose(HFILE file) { return ::close(file) == 0 ? 0 : HFILE_ERROR; }

// A block is one calloc allocation: a header of max_align_t size, so that
// the block itself stays aligned for any type, then the block's bytes. The
// handle is the allocation's address; the lock gives the address behind the
// header, and GlobalHandle steps back over it.
constexpr std::size_t kHeader = sizeof(std::max_align_t);

HGLOBAL posix_global_alloc(unsigned /*flags*/, std::uint32_t bytes) {
    return std::calloc(1, kHeader + bytes);
}

void* posix_global_lock(HGLOBAL block) {
    return block == nullptr ? nullptr : static_cast<unsigned char*>(block) + kHeader;
}

HGLOBAL posix_global_handle(const void* address) {
    if (address == nullptr) return nullptr;
    return const_cast<unsigned char*>(static_cast<const unsigned char*>(address) - kHeader);
}

int posix_global_unlock(HGLOBAL /*block*/) { return 0; }

HGLOBAL posix_global_free(HGLOBAL block) {
    std::free(block);
    return nullptr;
}

// There is no speaker to sound here; tests record the beep through the table.
void posix_message_beep(unsigned /*type*/) {}

int posix_message_box(HWND /*owner*/, const char* text, const char* title, unsigned style) {
    if (!report_to_host(text, title, style)) std::fprintf(stderr, "%s: %s\n", title, text);
    return 1;  // IDOK
}

std::uint32_t posix_get_last_error() { return static_cast<std::uint32_t>(errno); }

// strerror_r comes in two forms: the GNU one returns the words (perhaps in a
// static string), the POSIX one writes them and returns 0.
[[maybe_unused]] const char* reason_of(const char* gnu_result, const char*) { return gnu_result; }
[[maybe_unused]] const char* reason_of(int posix_result, const char* buffer) {
    return posix_result == 0 ? buffer : "";
}

std::uint32_t posix_format_message(std::uint32_t code, char* buffer, std::uint32_t size) {
    if (buffer == nullptr || size == 0) return 0;
    char words[256] = "";
    const char* reason = reason_of(strerror_r(static_cast<int>(code), words, sizeof words), words);
    const int n = std::snprintf(buffer, size, "%s", reason);
    return n < 0 ? 0 : std::min(static_cast<std::uint32_t>(n), size - 1);
}

constexpr Calls kPosix{
    posix_open_read,    posix_hread,         posix_lclose,         posix_global_alloc,
    posix_global_lock,  posix_global_handle, posix_global_unlock,  posix_global_free,
    posix_message_beep, posix_message_box,   posix_get_last_error, posix_format_message,
};

}  // namespace

const Calls& native_calls() { return kPosix; }

}  // namespace qor::platform
