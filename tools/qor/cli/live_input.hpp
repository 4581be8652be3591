// Input that arrives while the tool runs: a pipe, terminal or socket whose
// bytes are taken as they come, and a file followed as it grows (as tail -F
// follows it). Both hand out what is there now rather than waiting for a
// full block, so that each row is computed as soon as its line is complete.
#pragma once

#include <cstddef>
#include <memory>
#include <streambuf>
#include <string>

namespace qor::cli {

// A stream buffer whose reads return the bytes available, at least one,
// or 0 at the end of the input. CsvReader reads such a buffer through
// read_some rather than waiting for its block to fill.
class PartialReads : public std::streambuf {
  public:
    virtual std::size_t read_some(char* data, std::size_t size) = 0;

  protected:
    std::streamsize xsgetn(char* data, std::streamsize size) override;
    int_type underflow() override;

  private:
    char byte_ = 0;
};

// Standard input or an open descriptor, read as its bytes come. Throws
// DataError for a failed read.
class DescriptorReads final : public PartialReads {
  public:
    // Reads `fd`, and closes it at the end when `owned`.
    DescriptorReads(int fd, std::string name, bool owned)
        : fd_(fd), name_(std::move(name)), owned_(owned) {}
    ~DescriptorReads() override;
    DescriptorReads(const DescriptorReads&) = delete;
    DescriptorReads& operator=(const DescriptorReads&) = delete;
    std::size_t read_some(char* data, std::size_t size) override;

  private:
    int fd_;
    std::string name_;
    bool owned_;
};

// A file followed as it grows: appended bytes are read as they come; when
// the file at the path is replaced (another file under the name) or
// truncated, reading starts again at the new file's start, with a line end
// put in first if the old file's last line had none, and without the new
// file's first line when it repeats the first file's (its header). The
// input ends once
// stop_requested() is true and every byte written so far has been read.
class FollowedFile final : public PartialReads {
  public:
    // Throws DataError when the file cannot be opened.
    explicit FollowedFile(std::string path);
    ~FollowedFile() override;
    FollowedFile(const FollowedFile&) = delete;
    FollowedFile& operator=(const FollowedFile&) = delete;
    std::size_t read_some(char* data, std::size_t size) override;

  private:
    bool reopen_if_rotated();
    void open_file();
    std::size_t read_file(char* data, std::size_t size);
    bool take_new_first_line();

    std::string path_;
    int fd_ = -1;
    unsigned long long inode_ = 0;
    unsigned long long device_ = 0;
    long long offset_ = 0;    // bytes read from the current file
    bool line_open_ = false;  // the last byte handed out was not a line end
    bool owe_line_end_ = false;
    std::string first_line_;  // the first file's first line, with its line end
    bool first_line_done_ = false;
    bool check_first_line_ = false;  // a new file's first line is yet to be read
    std::string pending_;            // bytes read but not handed out yet
};

// Whether the input at `path` ("-": standard input) arrives while the tool
// runs: it is no regular file. Such an input is read as it comes, and its
// rows are written out one by one.
bool is_live(const std::string& path);

// A stream buffer for a live input (standard input, or a named pipe or
// device), read as it comes. Throws DataError when it cannot be opened.
std::unique_ptr<PartialReads> live_reads(const std::string& path);

// SIGINT and SIGTERM ask a followed file to end (once every byte written is
// read) rather than end the program.
void stop_on_signals();
bool stop_requested() noexcept;
void request_stop() noexcept;

}  // namespace qor::cli
