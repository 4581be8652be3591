// Child of support.hpp: a program started without a shell, its standard
// streams from and to the null device, files or pipes.
#include <algorithm>
#include <iterator>
#include <mutex>
#include <thread>

#include "support.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// Starts a program, feeds its standard input, collects its standard output and reports its exit
// code, once over the Win32 API and once over posix_spawn. The constructor opens the three
// streams, starts the child, closes the child's pipe ends here and, for a piped output, runs a
// reader thread that fills a PipeText. wait() closes the input, waits for the exit and joins the
// reader, after which output() is complete. A child that was not waited for is killed in the
// destructor.
extern char** environ;
#endif

namespace qor::cli::test {

namespace {

// Collects what a pipe gives until its writers close it.
class PipeText {
  public:
    void add(const char* data, std::size_t size) {
        // The reader thread appends here while output() may be copying the text, so both sides
        // take the lock.
        const std::lock_guard lock(mutex_);
        text_.append(data, size);
    }
    std::string text() const {
        const std::lock_guard lock(mutex_);
        return text_;
    }

  private:
    mutable std::mutex mutex_;
    std::string text_;
};

}  // namespace

#ifdef _WIN32

namespace {

std::wstring wide(std::string_view text) {
    // MultiByteToWideChar fails on a length of zero, so the empty string is answered before it.
    if (text.empty()) return {};
    // The first call only measures. As the length is given, no terminator is counted and the
    // second call fills the string exactly.
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// One argument as the C runtime splits a command line: quoted when it holds
// a blank or a quote, its backslashes doubled before a quote.
void append_argument(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line += L' ';
    // An empty argument goes on to the quotes: written bare it would vanish and shift those after
    // it.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // One backslash before a quote becomes three: two that stand for itself and one that
        // escapes the quote. Before another character the run is written as it was counted.
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    // The closing quote comes next, so a run at the end is doubled too: an argument ending in one
    // backslash ends in two, and the quote still closes it.
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

void close_handle(HANDLE& handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    // Cleared so that a second close does nothing: wait() and the destructor may both close the
    // input.
    handle = nullptr;
}

}  // namespace

struct Child::Handles {
    PROCESS_INFORMATION process{};
    HANDLE input = nullptr;   // this process's end of a piped standard input
    HANDLE output = nullptr;  // this process's end of a piped standard output
    PipeText text;
    std::thread reader;
};

namespace {

// The child's handle for a stream, inheritable; `mine` gets this process's
// end of a pipe, which the child does not inherit.
HANDLE child_handle(const Stream& stream, bool reads, HANDLE& mine) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (stream.kind == Stream::pipe) {
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        // A failed pipe gives the same value as a failed CreateFileW, so the constructor has one
        // check for both.
        if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return INVALID_HANDLE_VALUE;
        mine = reads ? write_end : read_end;
        // Both ends were created inheritable. If the child inherited the write end of its own
        // input, it would never see that input end.
        SetHandleInformation(mine, HANDLE_FLAG_INHERIT, 0);
        return reads ? read_end : write_end;
    }
    const std::wstring path = stream.kind == Stream::null ? L"NUL" : stream.path.wstring();
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    return CreateFileW(path.c_str(), reads ? GENERIC_READ : GENERIC_WRITE, kShare, &inherit,
                       reads || stream.kind == Stream::null ? OPEN_EXISTING : CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Child::Child(const fs::path& program, const std::vector<std::string>& args, const fs::path& dir,
             const Stream& in, const Stream& out, const Stream& err)
    : handles_(std::make_unique<Handles>()) {
    Handles& h = *handles_;
    HANDLE unused = nullptr;
    HANDLE streams[3] = {child_handle(in, true, h.input), child_handle(out, false, h.output),
                         child_handle(err, false, unused)};
    std::wstring line;
    append_argument(line, program.wstring());
    for (const auto& arg : args) append_argument(line, wide(arg));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = streams[0];
    startup.hStdOutput = streams[1];
    startup.hStdError = streams[2];
    const bool opened = std::all_of(std::begin(streams), std::end(streams),
                                    [](HANDLE s) { return s != INVALID_HANDLE_VALUE; });
    const std::wstring app = program.wstring();
    const std::wstring cwd = dir.wstring();
    // CreateProcessW may write into the command line, so it gets the string's own buffer. Handles
    // must be inherited for the three streams to reach the child.
    started_ = opened && CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, cwd.c_str(), &startup, &h.process);
    // The child has its own copies by now. A write end left open here would keep the reader
    // waiting after the child is gone; after a failed start, closing it lets the reader end at
    // once.
    for (HANDLE& s : streams) close_handle(s);
    if (h.output != nullptr) {
        h.reader = std::thread([&h] {
            char buffer[4096];
            DWORD got = 0;
            // ReadFile fails once the last write end is closed and the pipe is empty, which ends
            // the thread.
            while (ReadFile(h.output, buffer, sizeof buffer, &got, nullptr) && got > 0) {
                h.text.add(buffer, got);
            }
        });
    }
}

Child::~Child() {
    Handles& h = *handles_;
    if (started_ && !waited_) {
        TerminateProcess(h.process.hProcess, 1);
        WaitForSingleObject(h.process.hProcess, INFINITE);
    }
    close_handle(h.input);
    // The reader uses the output handle and the text, so it is joined before either goes;
    // destroying a joinable std::thread would end the program.
    if (h.reader.joinable()) h.reader.join();
    close_handle(h.output);
    close_handle(h.process.hThread);
    close_handle(h.process.hProcess);
}

bool Child::write(std::string_view text) {
    // A write may take part of the text, so the rest is offered again. Without an open input pipe
    // the result is false, unless the text is empty.
    while (!text.empty()) {
        DWORD wrote = 0;
        if (handles_->input == nullptr ||
            !WriteFile(handles_->input, text.data(), static_cast<DWORD>(text.size()), &wrote,
                       nullptr)) {
            return false;
        }
        text.remove_prefix(wrote);
    }
    return true;
}

void Child::close_input() { close_handle(handles_->input); }

int Child::wait() {
    Handles& h = *handles_;
    if (!started_) return -1;
    // A child that reads to the end of its input would otherwise never exit, and the wait below
    // would not return.
    close_input();
    WaitForSingleObject(h.process.hProcess, INFINITE);
    waited_ = true;
    DWORD status = 0;
    GetExitCodeProcess(h.process.hProcess, &status);
    // The reader has been draining the pipe during the wait, so a child with much output cannot
    // block on a full one. Joining it makes output() complete.
    if (h.reader.joinable()) h.reader.join();
    return static_cast<int>(status);
}

#else

struct Child::Handles {
    pid_t pid = -1;
    int input = -1;   // this process's end of a piped standard input
    int output = -1;  // this process's end of a piped standard output
    PipeText text;
    std::thread reader;
};

namespace {

// Sets up the child's descriptor `fd` for the stream; `mine` gets this
// process's end of a pipe, `theirs` the child's end to close here after.
bool add_stream(posix_spawn_file_actions_t& actions, const Stream& stream, int fd, int& mine,
                int& theirs) {
    const bool reads = fd == STDIN_FILENO;
    if (stream.kind == Stream::pipe) {
        int ends[2];
        // Close-on-exec keeps both ends out of the started program; the copy that dup2 makes on
        // `fd` lacks the flag and stays open there.
        if (::pipe2(ends, O_CLOEXEC) != 0) return false;
        mine = reads ? ends[1] : ends[0];
        theirs = reads ? ends[0] : ends[1];
        return posix_spawn_file_actions_adddup2(&actions, theirs, fd) == 0;
    }
    const std::string path = stream.kind == Stream::null ? "/dev/null" : stream.path.string();
    const int flags = reads ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
    // This records the opening; it happens when the child is spawned, so a file that cannot be
    // opened shows as a failed start.
    return posix_spawn_file_actions_addopen(&actions, fd, path.c_str(), flags, 0644) == 0;
}

}  // namespace

Child::Child(const fs::path& program, const std::vector<std::string>& args, const fs::path& dir,
             const Stream& in, const Stream& out, const Stream& err)
    : handles_(std::make_unique<Handles>()) {
    Handles& h = *handles_;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int theirs[3] = {-1, -1, -1};
    int unused = -1;
    // The files are opened after the change of directory: relative names
    // are the child's own.
    bool ready = posix_spawn_file_actions_addchdir_np(&actions, dir.c_str()) == 0;
    // The actions run in the order added, so the change of directory comes first. After a failure
    // the rest are skipped and nothing is spawned.
    ready = ready && add_stream(actions, in, STDIN_FILENO, h.input, theirs[0]);
    ready = ready && add_stream(actions, out, STDOUT_FILENO, h.output, theirs[1]);
    ready = ready && add_stream(actions, err, STDERR_FILENO, unused, theirs[2]);
    std::vector<std::string> words = {program.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into `words`, which is complete by now: growing it later could move the
    // strings.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    started_ = ready &&
               posix_spawn(&h.pid, words[0].c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // The pipe ends had to stay open until the spawn, which duplicates them. Kept longer, the
    // output's write end would hide the end of output from the reader.
    for (const int fd : theirs) {
        if (fd >= 0) ::close(fd);
    }
    if (unused >= 0) ::close(unused);
    if (h.output >= 0) {
        h.reader = std::thread([&h] {
            char buffer[4096];
            for (;;) {
                const ssize_t got = ::read(h.output, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR) continue;
                // Zero means that the writers have closed; an error other than an interruption
                // ends the reading as well.
                if (got <= 0) return;
                h.text.add(buffer, static_cast<std::size_t>(got));
            }
        });
    }
}

Child::~Child() {
    Handles& h = *handles_;
    // Killing is followed by waitpid, so that no zombie stays behind.
    if (started_ && !waited_) {
        ::kill(h.pid, SIGKILL);
        ::waitpid(h.pid, nullptr, 0);
    }
    close_input();
    if (h.reader.joinable()) h.reader.join();
    if (h.output >= 0) ::close(h.output);
}

bool Child::write(std::string_view text) {
    while (!text.empty()) {
        const ssize_t wrote =
            handles_->input < 0 ? -1 : ::write(handles_->input, text.data(), text.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

void Child::close_input() {
    if (handles_->input >= 0) ::close(handles_->input);
    handles_->input = -1;
}

void Child::signal(int number) const {
    // Without a started child the pid may still be -1, and kill would then signal every process it
    // is allowed to.
    if (started_) ::kill(handles_->pid, number);
}

int Child::wait() {
    Handles& h = *handles_;
    if (!started_) return -1;
    close_input();
    int status = 0;
    waited_ = ::waitpid(h.pid, &status, 0) == h.pid;
    if (h.reader.joinable()) h.reader.join();
    // A child ended by a signal has no exit code and gives -1, as does one that never started.
    return waited_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif

std::string Child::output() const { return handles_->text.text(); }

}  // namespace qor::cli::test
