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

// Entry slot - 1 of each table belongs to slot `slot`. A slot holds either
// both blocks or neither; the pointers are the locked addresses.
extern double* coffs[QOR_SLOT_COUNT];  // iRows x iCols coefficients, row-major
extern double* Data[QOR_SLOT_COUNT];   // iCols normalised inputs
extern dimes aDimes[QOR_SLOT_COUNT];

// Index of slot `slot` in the tables, or -1 outside 1..QOR_SLOT_COUNT.
inline int slot_index(std::int16_t slot) {
    return slot >= 1 && slot <= QOR_SLOT_COUNT ? slot - 1 : -1;
}

// Allocates, zero-filled, and locks a block of `count` doubles; null when
// either step fails (nothing is then held).
double* acquire_block(std::int32_t count);

// Unlocks and frees a block from acquire_block, if any, and clears `entry`.
void release_block(double*& entry);

}  // namespace qor
