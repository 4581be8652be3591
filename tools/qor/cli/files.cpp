#include "cli/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "cli/errors.hpp"

namespace qor::cli {

namespace {

constexpr int kCreateAttempts = 100;

std::string reason(int error) { return error != 0 ? std::strerror(error) : "unknown error"; }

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
    std::error_code ignored;
    if (target_.filename().empty() || std::filesystem::is_directory(target_, ignored)) {
        fail(EISDIR);
    }
    for (int attempt = 0; attempt < kCreateAttempts && buffer_.fd < 0; ++attempt) {
        temp_ = temp_name(target_, attempt);
        // 0666 less the umask, as for any file the user creates.
        buffer_.fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (buffer_.fd < 0 && errno != EEXIST) fail(errno);
    }
    if (buffer_.fd < 0) fail(EEXIST);
}

OutputFile::~OutputFile() {
    if (buffer_.fd >= 0) ::close(buffer_.fd);
    if (!committed_) ::unlink(temp_.c_str());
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
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) fail(errno);
    committed_ = true;
}

void OutputFile::fail(int error) const {
    throw DataError("cannot write " + target_.string() + ": " + reason(error));
}

void check_standard_output() {
    std::cout.flush();
    if (!std::cout) throw DataError("cannot write to standard output");
}

}  // namespace qor::cli
