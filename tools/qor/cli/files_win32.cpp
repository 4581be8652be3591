// The parts of OutputFile that ask the system what a target is and make
// the temporary file: Windows. Paths are passed to the system as UTF-16.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "cli/files.hpp"

namespace qor::cli {

namespace {

constexpr int kWriteAccess = 2;  // _waccess's mode for "may be written"

// A device (NUL, CON, COM1) or a named pipe: what the system says of the
// file once open, as the name alone does not tell.
bool is_device(const std::filesystem::path& path) {
    const HANDLE file = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const DWORD type = ::GetFileType(file);
    ::CloseHandle(file);
    return type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE;
}

}  // namespace

// The C library's stat has no inode on Windows: the volume's serial number
// and the file's index say which file a name leads to.
std::optional<FileId> file_id(const std::string& path) {
    const bool standard = path == kStandardStream;
    const HANDLE file =
        standard
            ? ::GetStdHandle(STD_INPUT_HANDLE)
            : ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE || file == nullptr) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool disk = ::GetFileType(file) == FILE_TYPE_DISK;
    const bool known = disk && ::GetFileInformationByHandle(file, &info) != 0;
    if (!standard) ::CloseHandle(file);
    if (!known) return std::nullopt;
    const std::uint64_t index =
        (std::uint64_t{info.nFileIndexHigh} << 32) | std::uint64_t{info.nFileIndexLow};
    return FileId{info.dwVolumeSerialNumber, index,
                  (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0};
}

// Opens a device (NUL, CON) to write it in place (true), or checks that an
// existing file may be written and makes the temporary file that will
// replace it; false for a target yet to be made.
bool OutputFile::open_target(const std::filesystem::path& path) {
    if (is_device(path)) {
        buffer_.fd = ::_wopen(path.c_str(), _O_WRONLY | _O_BINARY);
        if (buffer_.fd < 0) fail(errno);
        in_place_ = true;
        return true;
    }
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) {
        final_ = followed(path);
        return false;
    }
    if (error) fail(error.value());
    if (std::filesystem::is_directory(status)) fail(EISDIR);
    if (!std::filesystem::is_regular_file(status)) refuse("it is not a file");
    // The rename would replace a read-only file too: refused, as opening
    // it to write would be.
    if (::_waccess(path.c_str(), kWriteAccess) != 0) fail(errno);
    final_ = followed(path);
    create_temp();
    return true;
}

int OutputFile::create_exclusive(const std::filesystem::path& path) {
    return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
}

// Rows end in LF on every system: standard input and output in text mode
// would write CRLF and stop reading at a Ctrl-Z.
void use_binary_standard_streams() {
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
}

}  // namespace qor::cli
