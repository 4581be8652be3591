// Loading a coefficient file into a slot, and the load's error reports.
//
// A load is all or nothing: the matrix is read into new blocks, which replace
// the slot's blocks only once the whole matrix has arrived, so any failure
// leaves the slot as it was. Headers that the projection cannot use are
// refused before anything is allocated.
//
// XAL_TAVO_OPEN reports a failure to the user; TAVO_LOAD describes it to
// its caller instead (the kind, the report's text, and which check failed).
// XAL_TAVO_OPEN takes the host's path as the host's own calls do, in the
// ANSI code page on Windows; TAVO_LOAD takes UTF-8 everywhere.
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ground/float_env.hpp"
#include "tavo/platform.hpp"
#include "tavo/slots.hpp"

namespace qor {
namespace {

static_assert(std::endian::native == std::endian::little,
              "coefficient files hold little-endian doubles, read here without a byte swap");

struct Message {
    const char* text;
    const char* title;
    unsigned style;
};

constexpr Message kCannotOpen{"Cannot open coefficient file!", "TAVO Error",
                              platform::MB_OK | platform::MB_TASKMODAL};
constexpr Message kCannotRead{"Cannot read coefficient file!", "TAVO Error",
                              platform::MB_OK | platform::MB_TASKMODAL};
constexpr Message kNoMemory{"Insufficient Memory!", "TAVO Memory Error",
                            platform::MB_OK | platform::MB_SYSTEMMODAL};
constexpr Message kBadMatrix{"Error Reading Coefficient File!", "TAVO Error",
                             platform::MB_OK | platform::MB_TASKMODAL};

// The report of each kind of failure; null for those reported to nobody.
const Message* report_of(std::int32_t kind) {
    switch (kind) {
        case QOR_LOAD_CANNOT_OPEN:
            return &kCannotOpen;
        case QOR_LOAD_CANNOT_READ:
            return &kCannotRead;
        case QOR_LOAD_NO_MEMORY:
            return &kNoMemory;
        case QOR_LOAD_BAD_MATRIX:
            return &kBadMatrix;
        default:
            return nullptr;
    }
}

// What failed, in words.
struct Detail {
    char text[QOR_LOAD_DETAIL_SIZE] = "";
};

[[gnu::format(printf, 1, 2)]] Detail detail(const char* format, ...) {
    Detail d;
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(d.text, sizeof d.text, format, args);
    va_end(args);
    return d;
}

// n with commas between groups of three digits: 32767 gives "32,767".
struct Grouped {
    char text[32];
};

Grouped grouped(std::int64_t n) {
    const unsigned long long magnitude =
        n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    char digits[24];
    const int length = std::snprintf(digits, sizeof digits, "%llu", magnitude);
    Grouped g{};
    int at = 0;
    if (n < 0) g.text[at++] = '-';
    for (int k = 0; k < length; ++k) {
        if (k > 0 && (length - k) % 3 == 0) g.text[at++] = ',';
        g.text[at++] = digits[k];
    }
    return g;
}

// The system's words for why a call failed: "<what>: <reason>", or the
// reason alone without `what`.
Detail system_reason(const char* what, std::uint32_t code) {
    char reason[QOR_LOAD_DETAIL_SIZE / 2] = "";
    if (code != 0) platform::FormatMessageA(code, reason, sizeof reason);
    if (reason[0] == '\0') std::snprintf(reason, sizeof reason, "the system gave no reason");
    if (what == nullptr) return detail("%s", reason);
    return detail("%s: %s", what, reason);
}

// Where a load's failure goes: described in the caller's record, if there
// is one, and, for XAL_TAVO_OPEN, shown to the user with a beep and a
// message box. The kind of failure is decided where it is found, and its
// report follows from the kind.
class Outcome {
  public:
    Outcome(QorLoadFailure* record, bool show) : record_(record), show_(show) {
        describe(QOR_LOAD_OK, 0, Detail{});
    }

    // Records the failure, then shows its report; returns the load's 0.
    std::int16_t fail(std::int32_t kind, std::uint32_t system_error, const Detail& what) {
        describe(kind, system_error, what);
        const Message* m = report_of(kind);
        if (show_ && m != nullptr) {
            platform::MessageBeep(platform::BEEP_SIMPLE);
            platform::MessageBox(nullptr, m->text, m->title, m->style);
        }
        return 0;
    }

  private:
    void describe(std::int32_t kind, std::uint32_t system_error, const Detail& what) {
        if (record_ == nullptr) return;
        const Message* m = report_of(kind);
        record_->text = m != nullptr ? m->text : nullptr;
        record_->title = m != nullptr ? m->title : nullptr;
        record_->kind = kind;
        record_->style = m != nullptr ? static_cast<std::int32_t>(m->style) : 0;
        record_->system_error = static_cast<std::int32_t>(system_error);
        record_->reserved = 0;
        static_assert(sizeof record_->detail == sizeof what.text);
        std::memcpy(record_->detail, what.text, sizeof what.text);
    }

    QorLoadFailure* record_;
    bool show_;
};

// Closes the file when the load returns, after any report it made, unless
// closed earlier.
class File {
  public:
    explicit File(platform::HFILE handle) : handle_(handle) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { close(); }

    platform::HFILE handle() const { return handle_; }
    void close() {
        if (handle_ != platform::HFILE_ERROR) platform::_lclose(handle_);
        handle_ = platform::HFILE_ERROR;
    }

  private:
    platform::HFILE handle_;
};

// The two blocks of a load until they are handed to the slot.
struct NewBlocks {
    double* matrix = nullptr;
    double* inputs = nullptr;
    NewBlocks() = default;
    NewBlocks(const NewBlocks&) = delete;
    NewBlocks& operator=(const NewBlocks&) = delete;
    ~NewBlocks() {
        release_block(matrix);
        release_block(inputs);
    }
};

constexpr int kHeaderBytes = 16;

// Limits the projection relies on: the offset and scale rows exist, every
// weighted input has a place in the input vector, and the element positions
// and input offsets stay within 16-bit arithmetic. False, with the reason,
// for a shape beyond them.
constexpr int kMaxOffsetScaleEnd = 32767;  // (iRows - 1) x iCols

bool usable(const dimes& d, Detail& why) {
    const int rows = d.iRows;
    const int cols = d.iCols;
    const auto refuse = [&](const Detail& broken) {
        why = detail("rows %d x columns %d: %s", rows, cols, broken.text);
        return false;
    };
    if (rows < 2) return refuse(detail("fewer than 2 rows (the offset and scale rows)"));
    if (cols < 1) return refuse(detail("no columns"));
    if (cols > kMaxCols) return refuse(detail("more than %d columns", kMaxCols));
    if (rows - 2 > cols) {
        return refuse(detail("%d weight rows but only %d columns", rows - 2, cols));
    }
    if ((rows - 1) * cols > kMaxOffsetScaleEnd) {
        return refuse(detail("(rows - 1) x columns is %s, more than %s",
                             grouped((rows - 1) * cols).text, grouped(kMaxOffsetScaleEnd).text));
    }
    return true;
}

// Truncates a header value toward zero into `out`; false, with the reason,
// when the value is not a number or its truncation does not fit 16 signed
// bits.
bool to_count(double x, const char* name, std::int16_t& out, Detail& why) {
    if (std::isnan(x)) {
        why = detail("header %s is not a number", name);
        return false;
    }
    if (!(x > -32769.0 && x < 32768.0)) {
        why = detail("header %s %g is out of range", name, x);
        return false;
    }
    out = static_cast<std::int16_t>(x);
    return true;
}

bool decode_header(const unsigned char (&bytes)[kHeaderBytes], dimes& d, Detail& why) {
    double rows = 0.0;
    double cols = 0.0;
    std::memcpy(&rows, bytes, sizeof rows);
    std::memcpy(&cols, bytes + sizeof rows, sizeof cols);
    return to_count(rows, "row count", d.iRows, why) &&
           to_count(cols, "column count", d.iCols, why) && usable(d, why);
}

// The words for a block that could not be had.
Detail no_memory(const char* block, std::int32_t count) {
    return detail("no memory for the %s (%s numbers, %s bytes)", block, grouped(count).text,
                  grouped(std::int64_t{count} * std::int64_t{sizeof(double)}).text);
}

void install(Slot& s, const dimes& d, NewBlocks& blocks) {
    release_block(s.coffs);
    release_block(s.Data);
    s.coffs = blocks.matrix;
    s.Data = blocks.inputs;
    blocks.matrix = nullptr;
    blocks.inputs = nullptr;
    s.aDimes = d;
    s.reset_outputs();
}

// The load behind both entries: the slot as XAL_TAVO_OPEN leaves it, every
// failure through `outcome`.
std::int16_t load_slot(std::int16_t slot, const char* path, platform::PathEncoding encoding,
                       Outcome outcome) {
    const int i = slot_index(slot);
    if (i < 0) {
        return outcome.fail(QOR_LOAD_BAD_SLOT, 0,
                            detail("slot %d is not 1 to %d", slot, QOR_SLOT_COUNT));
    }

    File file(platform::open_read(path, encoding));
    if (file.handle() == platform::HFILE_ERROR) {
        const std::uint32_t code = platform::GetLastError();
        if (path == nullptr) return outcome.fail(QOR_LOAD_CANNOT_OPEN, 0, detail("no file name"));
        return outcome.fail(QOR_LOAD_CANNOT_OPEN, code, system_reason(nullptr, code));
    }

    unsigned char header[kHeaderBytes];
    const std::int32_t got = platform::_hread(file.handle(), header, kHeaderBytes);
    if (got < 0) {
        const std::uint32_t code = platform::GetLastError();
        return outcome.fail(QOR_LOAD_CANNOT_READ, code,
                            system_reason("the header cannot be read", code));
    }
    if (got != kHeaderBytes) {
        return outcome.fail(
            QOR_LOAD_CANNOT_READ, 0,
            detail("file holds %d bytes, fewer than the %d of the header", got, kHeaderBytes));
    }
    dimes d{};
    Detail why;
    if (!decode_header(header, d, why)) return outcome.fail(QOR_LOAD_BAD_MATRIX, 0, why);

    const std::int32_t elements = std::int32_t{d.iRows} * d.iCols;
    NewBlocks blocks;
    blocks.matrix = acquire_block(elements);
    blocks.inputs = acquire_block(d.iCols);
    if (blocks.matrix == nullptr || blocks.inputs == nullptr) {
        file.close();
        return outcome.fail(QOR_LOAD_NO_MEMORY, 0,
                            blocks.matrix == nullptr ? no_memory("matrix", elements)
                                                     : no_memory("input vector", d.iCols));
    }

    const std::int32_t size = elements * std::int32_t{sizeof(double)};
    const std::int32_t read = platform::_hread(file.handle(), blocks.matrix, size);
    if (read < 0) {
        const std::uint32_t code = platform::GetLastError();
        return outcome.fail(QOR_LOAD_BAD_MATRIX, code,
                            system_reason("the matrix cannot be read", code));
    }
    if (read != size) {
        return outcome.fail(
            QOR_LOAD_BAD_MATRIX, 0,
            detail("file holds %s of the %s numbers the header announces",
                   grouped(read / std::int32_t{sizeof(double)}).text, grouped(elements).text));
    }

    file.close();
    install(slots[i], d, blocks);
    return 1;
}

}  // namespace
}  // namespace qor

extern "C" {

QOR_API(int16_t) XAL_TAVO_OPEN(int16_t slot, const char* path) {
    const qor::FixedFloatEnv fixed_env;
    return qor::load_slot(slot, path, qor::platform::PathEncoding::ansi,
                          qor::Outcome(nullptr, true));
}

QOR_API(int16_t) TAVO_LOAD(int16_t slot, const char* path, QorLoadFailure* failure) {
    const qor::FixedFloatEnv fixed_env;
    return qor::load_slot(slot, path, qor::platform::PathEncoding::utf8,
                          qor::Outcome(failure, false));
}

QOR_API(int16_t) TAVO_SET_REPORTER(QorReportFn report, void* context, QorReporter* previous) {
    const qor::FixedFloatEnv fixed_env;
    const QorReporter replaced = qor::platform::set_reporter(QorReporter{report, context});
    if (previous != nullptr) *previous = replaced;
    return 1;
}

}  // extern "C"
