#include "cli/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <system_error>

#include "cli/errors.hpp"

namespace qor::cli {

namespace {

constexpr int kCreateAttempts = 100;
// As the kernel's limit on links followed in one path.
constexpr int kMostLinks = 40;
// The permission bits a replaced file keeps: not set-user-ID and the like,
// which no CSV file needs.
constexpr mode_t kPermissionBits = 0777;

std::string reason(int error) { return error != 0 ? system_reason(error) : "unknown error"; }

// A name in the target's directory that no one else is writing: the
// process id and a counter, made sure of by O_EXCL.
std::filesystem::path temp_name(const std::filesystem::path& target, int attempt) {
    static std::atomic<unsigned> counter{0};
    // Appended piece by piece: "." + string trips a false -Wrestrict of
    // GCC 12 at -O3.
    std::string name = ".";
    name += target.filename().string();
    for (const std::string& part :
         {std::to_string(::getpid()), std::to_string(counter++), std::to_string(attempt)}) {
        name += '.';
        name += part;
    }
    name += ".tmp";
    return target.parent_path() / name;
}

}  // namespace

std::string system_reason(int error) { return std::generic_category().message(error); }

std::optional<FileId> file_id(const std::string& path) {
    struct stat st {};
    const int got =
        path == kStandardStream ? ::fstat(STDIN_FILENO, &st) : ::stat(path.c_str(), &st);
    if (got != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino, S_ISREG(st.st_mode)};
}

void refuse_replacing(const std::string& input, const std::string& output) {
    const std::string name = input == kStandardStream ? "standard input" : input;
    throw UsageError("the output " + output + " is the input " + name +
                     " and would replace it; choose another -o");
}

void check_not_input(const std::string& input, const std::string& output) {
    if (output == kStandardStream) return;
    const auto in = file_id(input);
    const auto out = file_id(output);
    // A device or FIFO is written in place and read as a stream: /dev/null
    // may be both.
    if (in && out && out->regular && in->same_file(*out)) refuse_replacing(input, output);
}

InputFile::InputFile(const std::string& path) : in_(&std::cin), name_("standard input") {
    if (path == kStandardStream) return;
    errno = 0;
    file_.open(path, std::ios::binary);
    if (!file_) throw DataError("cannot open " + path + ": " + reason(errno));
    in_ = &file_;
    name_ = path;
}

std::streamsize OutputFile::FdBuffer::xsputn(const char* data, std::streamsize size) {
    std::streamsize done = 0;
    while (error == 0 && done < size) {
        const ssize_t n = ::write(fd, data + done, static_cast<std::size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += n;
    }
    return done;
}

OutputFile::FdBuffer::int_type OutputFile::FdBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

OutputFile::OutputFile(std::filesystem::path target)
    : target_(std::move(target)), stream_(&buffer_) {
    if (target_.filename().empty()) {
        // "out/": the directory is meant, and an output needs a file name in it.
        std::error_code error;
        if (!std::filesystem::is_directory(target_, error)) {
            refuse("there is no directory of that name (make it first)");
        }
        fail(EISDIR);
    }
    // stat follows every link, /dev/stdout's to a pipe too; the rename
    // needs the path of the file itself.
    if (open_target(target_)) return;
    create_temp();
}

// The file that a chain of symbolic links ends at (relative links read from
// the link's own directory); the path itself when it is no link.
std::filesystem::path OutputFile::followed(std::filesystem::path path) const {
    for (int hops = 0; hops < kMostLinks; ++hops) {
        std::error_code error;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) return path;
        const std::filesystem::path link = std::filesystem::read_symlink(path, error);
        if (error) fail(error.value());
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
    fail(ELOOP);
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

void OutputFile::create_temp() {
    if (buffer_.fd >= 0) return;
    for (int attempt = 0; attempt < kCreateAttempts && buffer_.fd < 0; ++attempt) {
        temp_ = temp_name(final_, attempt);
        // 0666 less the umask, as for any file the user creates.
        buffer_.fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (buffer_.fd < 0 && errno != EEXIST) fail(errno);
    }
    if (buffer_.fd < 0) fail(EEXIST);
}

OutputFile::~OutputFile() {
    if (buffer_.fd >= 0) ::close(buffer_.fd);
    if (!committed_ && !in_place_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void OutputFile::commit() {
    stream_.flush();
    if (buffer_.error != 0) fail(buffer_.error);
    if (!stream_) fail(EIO);
    // No fsync: the rename already keeps a failed run from touching the
    // target, and forcing the data to disk would cost more than the run.
    const int fd = buffer_.fd;
    buffer_.fd = -1;
    if (::close(fd) != 0) fail(errno);
    if (!in_place_ && std::rename(temp_.c_str(), final_.c_str()) != 0) fail(errno);
    committed_ = true;
}

void OutputFile::refuse(const char* what) const {
    throw DataError("cannot write " + target_.string() + ": " + what);
}

void OutputFile::fail(int error) const {
    throw DataError("cannot write " + target_.string() + ": " + reason(error));
}

void check_standard_output() {
    std::cout.flush();
    if (!std::cout) throw DataError("cannot write to standard output");
}

}  // namespace qor::cli
