// The platform calls over POSIX files, the C allocator and a reporter.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "tavo/platform.hpp"

namespace qor::platform {
namespace {

HFILE posix_lopen(const char* path, int mode) {
    if (path == nullptr || mode != OF_READ) return HFILE_ERROR;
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

constexpr Calls kPosix{
    posix_lopen,        posix_hread,         posix_lclose,        posix_global_alloc,
    posix_global_lock,  posix_global_handle, posix_global_unlock, posix_global_free,
    posix_message_beep, posix_message_box,
};

}  // namespace

const Calls& native_calls() { return kPosix; }

}  // namespace qor::platform
