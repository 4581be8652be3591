// The parts of OutputFile that ask the system what a target is and make
// the temporary file: POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cli/files.hpp"

namespace qor::cli {

namespace {

// The permission bits a replaced file keeps: not set-user-ID and the like,
// which no CSV file needs.
constexpr mode_t kPermissionBits = 0777;

}  // namespace

std::optional<FileId> file_id(const std::string& path) {
    struct stat st {};
    const int got =
        path == kStandardStream ? ::fstat(STDIN_FILENO, &st) : ::stat(path.c_str(), &st);
    if (got != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino, S_ISREG(st.st_mode)};
}

// Opens a target that is a character device or FIFO to write it in place
// (true), or checks an existing file as cp would and makes the temporary
// file that will replace it with its mode; false for a target yet to be made.
bool OutputFile::open_target(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) fail(errno);
        final_ = followed(path);
        return false;
    }
    if (S_ISDIR(st.st_mode)) fail(EISDIR);
    if (S_ISSOCK(st.st_mode)) refuse("it is a socket");
    if (S_ISBLK(st.st_mode)) refuse("it is a block device");
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
        do {
            buffer_.fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        } while (buffer_.fd < 0 && errno == EINTR);
        if (buffer_.fd < 0) fail(errno);
        in_place_ = true;
        return true;
    }
    // The rename needs only the directory's permission: the file's own is
    // checked here, with the effective ids, as opening it to write would.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) fail(errno);
    final_ = followed(path);
    create_temp();
    // The owner where the user may give it (root may; others keep their own
    // ids), then the mode, as a change of owner clears some bits.
    if (::fchown(buffer_.fd, st.st_uid, st.st_gid) != 0) {
        errno = 0;  // not an error: the file is the user's, as one they create
    }
    if (::fchmod(buffer_.fd, st.st_mode & kPermissionBits) != 0) fail(errno);
    return true;
}

int OutputFile::create_exclusive(const std::filesystem::path& path) {
    // 0666 less the umask, as for any file the user creates.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

void use_binary_standard_streams() {}

}  // namespace qor::cli
