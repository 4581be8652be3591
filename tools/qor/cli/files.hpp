// Opening the tool's input and output. An output file is written under a
// temporary name beside its target and renamed over it only once complete,
// so a failed run leaves an earlier file as it was.
//
// What the target is decides the rest, as cp would treat it: a symbolic link
// is followed and the file it leads to is replaced; a character device or a
// FIFO (/dev/null, a pipe) is written in place; a socket, block device or
// directory is refused; an existing file the user may not write is refused,
// and one that is replaced keeps its permission bits (and, where the user
// may give it, its owner).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace qor::cli {

// The system's text for an errno value, safe to call from several threads
// (std::strerror is not): "No such file or directory".
std::string system_reason(int error);

// The name "-" stands for standard input or output.
inline constexpr std::string_view kStandardStream = "-";

// Which file a name leads to, links followed: its device and inode (on
// Windows, its volume's serial number and its file index).
struct FileId {
    std::uint64_t device;
    std::uint64_t inode;
    bool regular;  // a plain file, which an output would replace

    bool same_file(const FileId& other) const noexcept {
        return device == other.device && inode == other.inode;
    }
};

// The file at `path` ("-": whatever standard input reads); none when there
// is none.
std::optional<FileId> file_id(const std::string& path);

// Throws UsageError when writing `output` would replace the file `input`
// is read from: the same file by device and inode, links followed. An
// output yet to be made, standard output, or a device or FIFO written in
// place, replaces nothing.
void check_not_input(const std::string& input, const std::string& output);

// Throws the UsageError of check_not_input.
[[noreturn]] void refuse_replacing(const std::string& input, const std::string& output);

// An opened input: a file, or standard input for "-".
class InputFile {
  public:
    // Throws DataError when the file cannot be opened.
    explicit InputFile(const std::string& path);

    std::istream& stream() noexcept { return *in_; }
    // How messages name the input.
    const std::string& name() const noexcept { return name_; }

  private:
    std::ifstream file_;
    std::istream* in_;
    std::string name_;
};

class OutputFile {
  public:
    // Creates the temporary file, or opens a device or FIFO; throws
    // DataError when it cannot or must not.
    explicit OutputFile(std::filesystem::path target);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Removes the temporary file unless committed.
    ~OutputFile();

    std::ostream& stream() noexcept { return stream_; }
    const std::filesystem::path& target() const noexcept { return target_; }

    // Flushes the data and renames the file over the target.
    // Throws DataError when any step fails; the target is then untouched.
    void commit();

  private:
    // Unbuffered where the target is written in place (a reader may wait
    // for each row): the writers above it buffer in large blocks already.
    // A temporary file, which no one sees before the rename, gathers small
    // writes (a live run's rows) into blocks, and a flush leaves them there.
    class FdBuffer : public std::streambuf {
      public:
        int fd = -1;
        int error = 0;        // errno of the first failed write
        bool gather = false;  // small writes wait in `pending` for drain()

        // Writes what waits.
        void drain();

      protected:
        std::streamsize xsputn(const char* data, std::streamsize size) override;
        int_type overflow(int_type c) override;

      private:
        std::streamsize put(const char* data, std::streamsize size);
        std::string pending;
    };

    [[noreturn]] void fail(int error) const;
    [[noreturn]] void refuse(const char* what) const;
    std::filesystem::path followed(std::filesystem::path path) const;
    bool open_target(const std::filesystem::path& path);
    void create_temp();
    // A new file opened to write, never one that exists: its descriptor, or
    // -1 with errno set.
    static int create_exclusive(const std::filesystem::path& path);

    std::filesystem::path target_;  // as given, for messages
    std::filesystem::path final_;   // where the data goes: the target, its links followed
    std::filesystem::path temp_;
    bool in_place_ = false;
    FdBuffer buffer_;
    std::ostream stream_;
    bool committed_ = false;
};

// Runs write(stream) into the file at `path` (atomically, as OutputFile),
// or into standard output for "-"; checks that every byte went out.
template <class Write>
void write_output(const std::string& path, Write write);

void check_standard_output();

// Reads and writes standard input and output byte for byte (on Windows they
// start in text mode); a no-op elsewhere. The program calls it first.
void use_binary_standard_streams();

template <class Write>
void write_output(const std::string& path, Write write) {
    if (path == kStandardStream) {
        write(std::cout);
        check_standard_output();
        return;
    }
    OutputFile file(path);
    write(file.stream());
    file.commit();
}

}  // namespace qor::cli
