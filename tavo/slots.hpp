// Coefficient projector: ten slots, each holding a matrix read from a
// coefficient file, the normalised inputs, and the matrix dimensions.
//
// A file is two doubles, the row count R and the column count K, then the
// R x K matrix row by row (little-endian binary64). Rows 0..R-3 weigh
// normalised input r + 1 in output c + 1; row R-2 holds each input's offset
// and row R-1 its scale. Output m is the sum over inputs j of
// C(j - 1, m - 1) x (raw_j - offset_j) / scale_j, formed in double.
//
//   const int i = qor::slot_index(slot);  // -1 outside 1..10
//   if (i >= 0 && qor::slots[i].coffs != nullptr) use(qor::slots[i].aDimes.iCols);
#pragma once

#include <cstdint>

#include "qor_aux.h"

namespace qor {

struct dimes {
    std::int16_t iRows;
    std::int16_t iCols;
};

// Most columns a slot's matrix may have (its inputs and outputs).
inline constexpr int kMaxCols = 8192;

// The outputs of a slot, all computed in one pass over the weight rows and
// served from here until the slot's inputs or matrix change. The pass pays
// off when a script reads several outputs per change of its inputs; a
// script that reads one keeps the plain column walk. Which kind of script
// it is shows in the reads between the last two changes.
struct OutputCache {
    bool valid = false;       // values hold every output of the current inputs
    bool reads_many = false;  // the script read two or more outputs last time
    std::uint8_t reads = 0;   // reads since the last change, at most 2
    float values[kMaxCols];
    double sums[kMaxCols];  // the pass's running sums, one per output
};

// Inputs set since the projection last ran, kept as the caller gave them:
// TAVO_INPUT then does no floating-point arithmetic, so it needs no fixed
// environment, and the computing branch of TAVO_OUTPUT, which fixes it,
// normalises them. Each input is listed at most once.
struct PendingInputs {
    enum State : std::uint8_t {
        kIdle,     // not listed
        kWaiting,  // listed, its raw value to be normalised
        kSettled,  // listed, but normalised since (nothing to do)
    };
    int count = 0;                  // entries of `order`
    int settled = 0;                // of them kSettled
    std::uint16_t order[kMaxCols];  // the listed inputs, in the order first set
    State state[kMaxCols] = {};
    float raw[kMaxCols];  // a waiting input's raw value

    void hold(int k, float value) {
        raw[k] = value;
        if (state[k] == kIdle) order[count++] = static_cast<std::uint16_t>(k);
        if (state[k] == kSettled) --settled;
        state[k] = kWaiting;
    }
    // Input k was normalised and stored at once: an earlier value no longer
    // waits.
    void settle(int k) {
        if (state[k] == kWaiting) state[k] = kSettled, ++settled;
    }
    void clear() {
        for (int n = 0; n < count; ++n) state[order[n]] = kIdle;
        count = 0;
        settled = 0;
    }
};

// How each input of a slot takes a raw value, from its offset and scale
// (tavo/project.cpp): made on the first input after a load, so that an input
// reads one small number instead of two rows of the matrix.
struct InputRules {
    static constexpr std::int16_t kRefused = -2;  // every value refused
    static constexpr std::int16_t kAtOnce = -1;   // every value normalised at once
    bool ready = false;
    std::int16_t rule[kMaxCols];
};

// Everything one slot holds: its coefficient block coffs, its inputs Data,
// its dimensions aDimes, its output cache, its pending inputs and their
// rules. A slot's operations touch only its own record, so different slots
// may be used from different threads at once; calls on one slot are the
// caller's to serialise.
struct alignas(64) Slot {
    double* coffs = nullptr;  // iRows x iCols coefficients, row-major; the locked address
    double* Data = nullptr;   // iCols normalised inputs (but those pending); the locked address
    dimes aDimes{};           // the matrix dimensions
    OutputCache outputs;
    PendingInputs pending;
    InputRules rules;

    // To be called whenever an input changes.
    void forget_outputs() {
        if (outputs.reads > 0) outputs.reads_many = outputs.reads >= 2;
        outputs.reads = 0;
        outputs.valid = false;
    }

    // To be called whenever the matrix is replaced or freed: inputs still
    // pending belonged to the matrix before.
    void reset_outputs() {
        pending.clear();
        rules.ready = false;
        outputs.valid = false;
        outputs.reads_many = false;
        outputs.reads = 0;
    }
};

// Entry slot - 1 belongs to slot `slot`. A slot holds either both blocks or
// neither.
extern Slot slots[QOR_SLOT_COUNT];

// Index of slot `slot` in `slots`, or -1 outside 1..QOR_SLOT_COUNT.
inline int slot_index(std::int16_t slot) {
    return slot >= 1 && slot <= QOR_SLOT_COUNT ? slot - 1 : -1;
}

// Allocates, zero-filled, and locks a block of `count` doubles; null when
// either step fails (nothing is then held).
double* acquire_block(std::int32_t count);

// Unlocks and frees a block from acquire_block, if any, and clears `entry`.
void release_block(double*& entry);

// Releases both blocks of every slot; the unload entry WEP calls it.
void FreeSlots();

}  // namespace qor
