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
// it is shows in the reads between the last two changes. An input only
// marks the change (every input of a bar does): the read that computes
// next closes the count of the reads before it.
struct OutputCache {
    static constexpr std::uint8_t kMany = 2;
    bool valid = false;       // values hold every output of the current inputs
    bool changed = false;     // an input changed since the last read
    bool reads_many = false;  // two or more reads between the last two changes
    std::uint8_t reads = 0;   // reads since the last change, at most kMany
    float values[kMaxCols];
    double sums[kMaxCols];  // the pass's running sums, one per output

    // An input changed.
    void forget() {
        valid = false;
        changed = true;
    }
    // A read that computes; true when it should compute every output in one
    // pass, false for the column walk of its own.
    bool counted_read_takes_pass() {
        if (changed) {
            changed = false;
            reads_many = reads >= kMany;
            reads = 0;
        }
        if (reads < kMany) ++reads;
        return reads_many || reads >= kMany;
    }
    // A read served from values: one after the read that computed them, so
    // at least the second.
    float served(int m) {
        reads = kMany;
        return values[m];
    }
    // A new matrix: no reads of it yet.
    void reset() {
        valid = false;
        changed = false;
        reads_many = false;
        reads = 0;
    }
};

// Inputs set since the projection last ran, kept as the caller gave them:
// TAVO_INPUT then does no floating-point arithmetic, so it needs no fixed
// environment, and the computing branch of TAVO_OUTPUT, which fixes it,
// normalises them. An input waits while its stamp is the current epoch, so
// holding one is two stores that no other input's hold waits on, and
// clearing them all is a step of the epoch.
struct PendingInputs {
    std::uint32_t epoch = 1;             // never 0, the stamp of no waiting input
    std::uint32_t stamp[kMaxCols] = {};  // epoch: waiting, its raw value to be normalised
    float raw[kMaxCols];                 // a waiting input's raw value

    bool waiting(int k) const { return stamp[k] == epoch; }
    void hold(int k, float value) {
        raw[k] = value;
        stamp[k] = epoch;
    }
    // Input k was normalised and stored at once: an earlier value no longer
    // waits.
    void settle(int k) { stamp[k] = 0; }
    // Inputs 0..cols-1 that wait.
    int waiting_count(int cols) const {
        int n = 0;
        for (int k = 0; k < cols; ++k) n += stamp[k] == epoch ? 1 : 0;
        return n;
    }
    // None waits any more. Once in 2^32 clears the epoch wraps: the stamps
    // start again from 0, so that no old stamp equals a new epoch.
    void clear() {
        if (++epoch == 0) {
            for (std::uint32_t& t : stamp) t = 0;
            epoch = 1;
        }
    }
};

// How each input of a slot takes a raw value, from its offset and scale
// (tavo/project.cpp): made on the first input after a load, so that an input
// reads one small number instead of two rows of the matrix. Until then each
// rule is kUnmade, below every exponent field, so that the one comparison of
// an input's common case also sends it to make them.
struct InputRules {
    static constexpr std::int16_t kUnmade = -3;   // not made yet
    static constexpr std::int16_t kRefused = -2;  // every value refused
    static constexpr std::int16_t kAtOnce = -1;   // every value normalised at once
    bool ready = false;
    std::int16_t rule[kMaxCols] = {};  // never loaded: no input is in range

    // The rules of inputs 0..cols-1 are to be made again.
    void forget(int cols) {
        ready = false;
        for (int k = 0; k < cols; ++k) rule[k] = kUnmade;
    }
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
    void forget_outputs() { outputs.forget(); }

    // To be called whenever the matrix is replaced or freed, after aDimes
    // holds the dimensions inputs are checked against: inputs still pending
    // belonged to the matrix before.
    void reset_outputs() {
        pending.clear();
        rules.forget(aDimes.iCols);
        outputs.reset();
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
