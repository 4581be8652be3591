#include "cli/live_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string_view>
#include <thread>

#include "cli/errors.hpp"
#include "cli/files.hpp"

namespace qor::cli {

namespace {

// How often a followed file is looked at while it does not grow.
constexpr auto kFollowPoll = std::chrono::milliseconds(50);

std::atomic<bool> stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets it");

extern "C" void on_stop_signal(int) { stop_flag.store(true, std::memory_order_relaxed); }

struct FileKey {
    unsigned long long device;
    unsigned long long inode;
    long long size;
};

bool file_key(const std::string& path, FileKey& key) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    key = {static_cast<unsigned long long>(info.st_dev),
           static_cast<unsigned long long>(info.st_ino), static_cast<long long>(info.st_size)};
    return true;
}

// One read(2), again when a signal broke it off; -1 with errno on failure.
long read_once(int fd, char* data, std::size_t size) {
    for (;;) {
        const auto got = ::read(fd, data, static_cast<unsigned>(size));
        if (got >= 0 || errno != EINTR) return static_cast<long>(got);
        if (stop_requested()) return 0;
    }
}

}  // namespace

std::streamsize PartialReads::xsgetn(char* data, std::streamsize size) {
    if (size <= 0) return 0;
    return static_cast<std::streamsize>(read_some(data, static_cast<std::size_t>(size)));
}

PartialReads::int_type PartialReads::underflow() {
    if (read_some(&byte_, 1) == 0) return traits_type::eof();
    setg(&byte_, &byte_, &byte_ + 1);
    return traits_type::to_int_type(byte_);
}

DescriptorReads::~DescriptorReads() {
    if (owned_) ::close(fd_);
}

std::size_t DescriptorReads::read_some(char* data, std::size_t size) {
    const long got = read_once(fd_, data, size);
    if (got < 0) throw DataError("cannot read " + name_ + ": " + system_reason(errno));
    return static_cast<std::size_t>(got);
}

FollowedFile::FollowedFile(std::string path) : path_(std::move(path)) { open_file(); }

FollowedFile::~FollowedFile() {
    if (fd_ >= 0) ::close(fd_);
}

void FollowedFile::open_file() {
    const int fd = ::open(path_.c_str(), O_RDONLY);
    if (fd < 0) throw DataError("cannot open " + path_ + ": " + system_reason(errno));
    struct stat info {};
    ::fstat(fd, &info);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    device_ = static_cast<unsigned long long>(info.st_dev);
    inode_ = static_cast<unsigned long long>(info.st_ino);
    offset_ = 0;
}

// A rotating writer renames the file away and makes a new one, or
// truncates it: either way the rows to come start at the new file's start.
// A name that leads nowhere for a moment (between the rename and the new
// file) is waited for.
bool FollowedFile::reopen_if_rotated() {
    FileKey key{};
    if (!file_key(path_, key)) return false;
    const bool replaced = key.device != device_ || key.inode != inode_;
    if (!replaced && key.size >= offset_) return false;
    if (replaced) {
        open_file();
    } else {
        ::lseek(fd_, 0, SEEK_SET);
        offset_ = 0;
    }
    owe_line_end_ = line_open_;
    check_first_line_ = first_line_done_;
    pending_.clear();
    return true;
}

// Bytes of the current file, or 0 when it has no more for now.
std::size_t FollowedFile::read_file(char* data, std::size_t size) {
    const long got = read_once(fd_, data, size);
    if (got < 0) throw DataError("cannot read " + path_ + ": " + system_reason(errno));
    offset_ += got;
    return static_cast<std::size_t>(got);
}

// Reads the new file's first line into pending_, dropping it when it is the
// first file's header. False while it is not complete yet.
bool FollowedFile::take_new_first_line() {
    char byte = 0;
    while (pending_.empty() || pending_.back() != '\n') {
        if (read_file(&byte, 1) == 0) return false;
        pending_.push_back(byte);
        if (!std::string_view(first_line_).starts_with(pending_)) break;
    }
    if (pending_ == first_line_) pending_.clear();
    check_first_line_ = false;
    return true;
}

std::size_t FollowedFile::read_some(char* data, std::size_t size) {
    for (;;) {
        // The stop is looked at before reading, so that what was written
        // before it is read to the end.
        const bool stopping = stop_requested();
        std::size_t got = 0;
        if (owe_line_end_) {
            owe_line_end_ = false;
            *data = '\n';
            got = 1;
        } else if (check_first_line_) {
            if (take_new_first_line()) continue;
        } else if (!pending_.empty()) {
            got = std::min(size, pending_.size());
            pending_.copy(data, got);
            pending_.erase(0, got);
        } else {
            got = read_file(data, size);
        }
        if (got > 0) {
            line_open_ = data[got - 1] != '\n' && data[got - 1] != '\r';
            if (!first_line_done_) {
                const std::string_view part(data, got);
                const std::size_t end = part.find('\n');
                first_line_.append(part.substr(0, end == std::string_view::npos ? end : end + 1));
                first_line_done_ = end != std::string_view::npos;
            }
            return got;
        }
        if (reopen_if_rotated()) continue;
        if (stopping) return 0;
        std::this_thread::sleep_for(kFollowPoll);
    }
}

bool is_live(const std::string& path) {
    struct stat info {};
    const int status =
        path == kStandardStream ? ::fstat(STDIN_FILENO, &info) : ::stat(path.c_str(), &info);
    return status == 0 && !S_ISREG(info.st_mode);
}

std::unique_ptr<PartialReads> live_reads(const std::string& path) {
    if (path == kStandardStream) {
        return std::make_unique<DescriptorReads>(STDIN_FILENO, "standard input", false);
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) throw DataError("cannot open " + path + ": " + system_reason(errno));
    return std::make_unique<DescriptorReads>(fd, path, true);
}

void stop_on_signals() {
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
}

bool stop_requested() noexcept { return stop_flag.load(std::memory_order_relaxed); }

void request_stop() noexcept { stop_flag.store(true, std::memory_order_relaxed); }

}  // namespace qor::cli
