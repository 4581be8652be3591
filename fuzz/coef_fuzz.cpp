// Fuzzes the coefficient loader. Each input is written as a coefficient file
// and loaded into a slot that already holds a small matrix; then every input
// of the slot is set, every output read, and numbers just outside the slot's
// range are tried. The slot must come out either loaded with the file's
// shape or exactly as it was, and its inputs must stay finite. TAVO_LOAD
// must agree with XAL_TAVO_OPEN and describe what it did.
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qor_aux.h"
#include "tavo/slots.hpp"

namespace {

constexpr std::int16_t kSlot = 3;

// Two inputs, two outputs; see the projector's tests.
constexpr double kEarlier[] = {4.0, 2.0, 1.0, 2.0, 3.0, 4.0, 10.0, 20.0, 2.0, 5.0};

std::string g_dir;
std::string g_earlier;
std::string g_input;

void require(bool ok) {
    if (!ok) __builtin_trap();
}

void write_file(const std::string& path, const void* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    require(f != nullptr);
    require(size == 0 || std::fwrite(data, 1, size, f) == size);
    require(std::fclose(f) == 0);
}

void remove_files() {
    std::remove(g_input.c_str());
    std::remove(g_earlier.c_str());
    ::rmdir(g_dir.c_str());
}

void QOR_CALL quiet(void*, const char*, const char*, std::uint16_t) {}

// A raw value for input k, taken from the fuzzed bytes.
float raw_value(const std::uint8_t* data, std::size_t size, int k) {
    float v = 0.0f;
    if (size >= sizeof v) {
        std::memcpy(&v, data + (static_cast<std::size_t>(k) * sizeof v) % (size - sizeof v + 1),
                    sizeof v);
    }
    return v;
}

void drive_inputs(const std::uint8_t* data, std::size_t size, int rows, int cols) {
    const int i = kSlot - 1;
    for (int k = 0; k <= cols + 1; ++k) {
        const auto index = static_cast<std::int16_t>(k);
        const bool in_range = k >= 1 && k <= cols;
        const std::int16_t stored = TAVO_INPUT(kSlot, index, raw_value(data, size, k));
        require(in_range || stored == 0);
        if (in_range) {
            // At its offset: a zero scale must be refused here as well.
            const auto offset = static_cast<float>(qor::slots[i].coffs[(rows - 2) * cols + k - 1]);
            TAVO_INPUT(kSlot, index, offset);
            require(std::isfinite(qor::slots[i].Data[k - 1]));
        }
    }
}

// What the slot's inputs hold: the normalised values and those waiting.
std::vector<std::uint8_t> inputs_held(int cols) {
    const qor::Slot& s = qor::slots[kSlot - 1];
    const auto data = static_cast<std::size_t>(cols) * sizeof(double);
    std::vector<std::uint8_t> bytes(data + sizeof s.pending);
    std::memcpy(bytes.data(), s.Data, data);
    std::memcpy(bytes.data() + data, &s.pending, sizeof s.pending);
    return bytes;
}

// TAVO_INPUTS and TAVO_CHECK_INPUTS refuse the first input TAVO_INPUT
// refuses, and then leave every input as it was.
void drive_batch(const std::uint8_t* data, std::size_t size, int cols) {
    std::vector<float> values(static_cast<std::size_t>(cols));
    for (int k = 0; k < cols; ++k) values[k] = raw_value(data, size, k + 1);
    const auto count = static_cast<std::int16_t>(cols);
    const std::vector<std::uint8_t> before = inputs_held(cols);
    std::int16_t checked = -1;
    const std::int16_t check = TAVO_CHECK_INPUTS(kSlot, count, values.data(), &checked);
    require(inputs_held(cols) == before);
    std::int16_t refused = -1;
    const std::int16_t set = TAVO_INPUTS(kSlot, count, values.data(), &refused);
    require(set == check && refused == checked);
    require(set == 1 || inputs_held(cols) == before);
    std::int16_t first = 0;
    for (int k = cols; k >= 1; --k) {
        if (TAVO_INPUT(kSlot, static_cast<std::int16_t>(k), values[k - 1]) == 0) {
            first = static_cast<std::int16_t>(k);
        }
    }
    require(refused == first && set == (first == 0 ? 1 : 0));
}

void drive_outputs(int cols) {
    for (int m = 0; m <= cols + 1; ++m) {
        float out = 0.0f;
        const std::int16_t result = TAVO_OUTPUT(kSlot, static_cast<std::int16_t>(m), &out);
        require(result == (m >= 1 && m <= cols ? 1 : 0));
    }
    require(TAVO_OUTPUT(kSlot, 1, nullptr) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/qor-coef-fuzz-XXXXXX";
    require(::mkdtemp(pattern.data()) != nullptr);
    g_dir = pattern;
    g_earlier = g_dir + "/earlier.coef";
    g_input = g_dir + "/input.coef";
    write_file(g_earlier, kEarlier, sizeof kEarlier);
    std::atexit(remove_files);
    TAVO_SET_REPORTER(quiet, nullptr, nullptr);
    return 0;
}

// TAVO_LOAD gives the result XAL_TAVO_OPEN gives, and a record that says
// the same: a kind with its report for a failure, a terminated detail.
void require_same_description(std::int16_t loaded) {
    require(XAL_TAVO_OPEN(kSlot, g_earlier.c_str()) == 1);
    QorLoadFailure f;
    std::memset(&f, 0x5a, sizeof f);
    require(TAVO_LOAD(kSlot, g_input.c_str(), &f) == loaded);
    require(std::memchr(f.detail, '\0', sizeof f.detail) != nullptr);
    if (loaded == 1) {
        require(f.kind == QOR_LOAD_OK && f.text == nullptr && f.detail[0] == '\0');
    } else {
        require(f.kind >= QOR_LOAD_CANNOT_OPEN && f.kind <= QOR_LOAD_BAD_MATRIX);
        require(f.text != nullptr && f.title != nullptr && f.detail[0] != '\0');
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write_file(g_input, data, size);
    require(XAL_TAVO_OPEN(kSlot, g_earlier.c_str()) == 1);
    const std::int16_t loaded = XAL_TAVO_OPEN(kSlot, g_input.c_str());
    require_same_description(loaded);

    std::int16_t rows = 0;
    std::int16_t cols = 0;
    require(TAVO_SHAPE(kSlot, &rows, &cols) == 1);
    if (loaded == 1) {
        double header[2];
        require(size >= sizeof header);
        std::memcpy(header, data, sizeof header);
        require(rows == static_cast<std::int16_t>(header[0]));
        require(cols == static_cast<std::int16_t>(header[1]));
        require(size >= 16 + 8 * static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    } else {
        require(loaded == 0 && rows == 4 && cols == 2);
    }

    drive_inputs(data, size, rows, cols);
    drive_batch(data, size, cols);
    drive_outputs(cols);
    qor::FreeSlots();
    return 0;
}
