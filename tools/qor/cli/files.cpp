#include "cli/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
constexpr std::streamsize kMostPerWrite = std::streamsize{1} << 30;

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

// Writes that wait in a temporary file's buffer: up to this many bytes.
constexpr std::size_t kGathered = 1 << 16;

std::streamsize OutputFile::FdBuffer::xsputn(const char* data, std::streamsize size) {
    if (gather && pending.size() + static_cast<std::size_t>(size) <= kGathered) {
        pending.append(data, static_cast<std::size_t>(size));
        return size;
    }
    drain();
    return put(data, size);
}

void OutputFile::FdBuffer::drain() {
    if (pending.empty()) return;
    put(pending.data(), static_cast<std::streamsize>(pending.size()));
    pending.clear();
}

std::streamsize OutputFile::FdBuffer::put(const char* data, std::streamsize size) {
    std::streamsize done = 0;
    while (error == 0 && done < size) {
        // At most 1 GiB a call: Windows' write takes an unsigned int count.
        const auto count = static_cast<unsigned>(std::min(size - done, kMostPerWrite));
        const auto n = ::write(fd, data + done, count);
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

void OutputFile::create_temp() {
    if (buffer_.fd >= 0) return;
    for (int attempt = 0; attempt < kCreateAttempts && buffer_.fd < 0; ++attempt) {
        temp_ = temp_name(final_, attempt);
        buffer_.fd = create_exclusive(temp_);
        if (buffer_.fd < 0 && errno != EEXIST) fail(errno);
    }
    if (buffer_.fd < 0) fail(EEXIST);
    buffer_.gather = true;
}

OutputFile::~OutputFile() {
    if (buffer_.fd >= 0) ::close(buffer_.fd);
    if (!committed_ && !in_place_ && !temp_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(temp_, ignored);
    }
}

void OutputFile::commit() {
    stream_.flush();
    buffer_.drain();
    if (buffer_.error != 0) fail(buffer_.error);
    if (!stream_) fail(EIO);
    // No fsync: the rename already keeps a failed run from touching the
    // target, and forcing the data to disk would cost more than the run.
    const int fd = buffer_.fd;
    buffer_.fd = -1;
    if (::close(fd) != 0) fail(errno);
    // std::filesystem::rename replaces the target on Windows too.
    std::error_code error;
    if (!in_place_) std::filesystem::rename(temp_, final_, error);
    if (error) fail(error.value());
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
