// Coefficient projector: ten slots, each holding a matrix read from a
// coefficient file, the normalised inputs, and the matrix dimensions.
//
// A file is two doubles, the row count R and the column count K, then the
// R x K matrix row by row (little-endian binary64). Rows 0..R-3 weigh
// normalised input r + 1 in output c + 1; row R-2 holds each input's offset
// and row R-1 its scale. Output m is the sum over inputs j of
// C(j - 1, m - 1) x (raw_j - offset_j) / scale_j, formed in double.
//
//   qor::Projector p(1);  p.load("model.coef");
//   p.set_input(1, 14.0f);  float y = p.output(1);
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

// Everything one slot holds: its entries of the tables coffs, Data and
// aDimes, and its output cache. A slot's operations touch only its own
// record, so different slots may be used from different threads at once;
// calls on one slot are the caller's to serialise.
struct alignas(64) Slot {
    double* coffs = nullptr;  // iRows x iCols coefficients, row-major; the locked address
    double* Data = nullptr;   // iCols normalised inputs; the locked address
    dimes aDimes{};           // the matrix dimensions
    OutputCache outputs;

    // To be called whenever an input changes.
    void forget_outputs() {
        if (outputs.reads > 0) outputs.reads_many = outputs.reads >= 2;
        outputs.reads = 0;
        outputs.valid = false;
    }

    // To be called whenever the matrix is replaced or freed.
    void reset_outputs() {
        outputs.valid = false;
        outputs.reads_many = false;
        outputs.reads = 0;
    }
};

// Entry slot - 1 belongs to slot `slot`. A slot holds either both blocks or
// neither.
extern Slot slots[QOR_SLOT_COUNT];

// Index of slot `slot` in the tables, or -1 outside 1..QOR_SLOT_COUNT.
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
