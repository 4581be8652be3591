// Loading a coefficient file into a slot, and the load's error reports.
//
// A load is all or nothing: the matrix is read into new blocks, which replace
// the slot's blocks only once the whole matrix has arrived, so any failure
// leaves the slot as it was. Headers that the projection cannot use are
// refused before anything is allocated.
#include <bit>
#include <cstdint>
#include <cstring>

#include "module/float_env.hpp"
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

std::int16_t fail(const Message& m) {
    platform::MessageBeep(platform::BEEP_SIMPLE);
    platform::MessageBox(nullptr, m.text, m.title, m.style);
    return 0;
}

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
// and input offsets stay within 16-bit arithmetic.
constexpr int kMaxOffsetScaleEnd = 32767;  // (iRows - 1) x iCols

bool usable(const dimes& d) {
    const int rows = d.iRows;
    const int cols = d.iCols;
    return rows >= 2 && cols >= 1 && rows - 2 <= cols && (rows - 1) * cols <= kMaxOffsetScaleEnd &&
           cols <= kMaxCols;
}

// Truncates a header value toward zero into `out`; false when the value is
// not finite or its truncation does not fit 16 signed bits.
bool to_count(double x, std::int16_t& out) {
    if (!(x > -32769.0 && x < 32768.0)) return false;
    out = static_cast<std::int16_t>(x);
    return true;
}

bool decode_header(const unsigned char (&bytes)[kHeaderBytes], dimes& d) {
    double rows = 0.0;
    double cols = 0.0;
    std::memcpy(&rows, bytes, sizeof rows);
    std::memcpy(&cols, bytes + sizeof rows, sizeof cols);
    return to_count(rows, d.iRows) && to_count(cols, d.iCols) && usable(d);
}

void install(int i, const dimes& d, NewBlocks& blocks) {
    release_block(coffs[i]);
    release_block(Data[i]);
    coffs[i] = blocks.matrix;
    Data[i] = blocks.inputs;
    blocks.matrix = nullptr;
    blocks.inputs = nullptr;
    aDimes[i] = d;
    reset_outputs(i);
}

}  // namespace
}  // namespace qor

extern "C" {

QOR_API(int16_t) XAL_TAVO_OPEN(int16_t slot, const char* path) {
    const qor::FixedFloatEnv fixed_env;
    using namespace qor;
    const int i = slot_index(slot);
    if (i < 0) return 0;

    File file(platform::_lopen(path, platform::OF_READ));
    if (file.handle() == platform::HFILE_ERROR) return fail(kCannotOpen);

    unsigned char header[kHeaderBytes];
    if (platform::_hread(file.handle(), header, kHeaderBytes) != kHeaderBytes) {
        return fail(kCannotRead);
    }
    dimes d{};
    if (!decode_header(header, d)) return fail(kBadMatrix);

    const std::int32_t elements = std::int32_t{d.iRows} * d.iCols;
    NewBlocks blocks;
    blocks.matrix = acquire_block(elements);
    blocks.inputs = acquire_block(d.iCols);
    if (blocks.matrix == nullptr || blocks.inputs == nullptr) {
        file.close();
        return fail(kNoMemory);
    }

    const std::int32_t size = elements * std::int32_t{sizeof(double)};
    if (platform::_hread(file.handle(), blocks.matrix, size) != size) return fail(kBadMatrix);

    file.close();
    install(i, d, blocks);
    return 1;
}

QOR_API(int16_t) TAVO_SET_REPORTER(QorReportFn report, void* context, QorReporter* previous) {
    const qor::FixedFloatEnv fixed_env;
    const QorReporter replaced = qor::platform::set_reporter(QorReporter{report, context});
    if (previous != nullptr) *previous = replaced;
    return 1;
}

}  // extern "C"
