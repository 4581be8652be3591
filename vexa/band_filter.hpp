// Volatility band filter: the trimmed mean of recent ten-sample averages.
//
// Each update takes one sample, forms the average of the last ten samples,
// keeps the last 127 averages in a sorted window and returns the mean of the
// 65 values at sorted positions 32..96 (the 31 lowest and 31 highest left
// out). While the window fills, it grows from its middle outward and the band
// covers what lies of the filled part within 32..96.
//
// All state lives in four host arrays (sizes in qor_aux.h):
//   sState    the record below,   aSortWin  positions 1..127 of the window,
//   aAvgRing  the last 127 averages, aRawRing  the last ten samples.
//
//   qor::BandFilter f;             // zero-filled arrays, initialised
//   float level = f.update(0.5f);  // 0.5: the mean of the first average
//
// The update is written for speed (band_filter_update.hpp); its
// step-by-step reference form is vexa/reference/band_filter_reference.cpp.
#pragma once

#include <array>
#include <cstdint>

#include "ground/cell.hpp"
#include "qor/layout.hpp"
#include "qor_aux.h"

namespace qor {

// Cells marked "record" are written by every update and never read back by
// it, which keeps those values in registers (the fronts only check the
// bounds of the integer ones in a saved state): they stay in the layout as
// the update's record for hosts and tests, and the reference form in
// vexa/reference/ reads them. Do not remove them.
namespace filter_cells {
inline constexpr FloatCell fRawSum{1};   // sum of the samples in aRawRing
inline constexpr FloatCell fOutAvg{2};   // average leaving the window (steady updates); record
inline constexpr FloatCell fBandSum{3};  // sum of the window over the band
inline constexpr FloatCell fNewAvg{4};   // average entering the window; record
inline constexpr IntCell lFillHi{layout::filter::lFillHi};  // highest position holding an average
inline constexpr IntCell lFillLo{layout::filter::lFillLo};  // lowest position holding an average
inline constexpr IntCell lBandHi{layout::filter::lBandHi};  // upper end of the band
inline constexpr IntCell lBandLo{layout::filter::lBandLo};  // lower end of the band
inline constexpr IntCell lAvgPos{layout::filter::lAvgPos};  // position in aAvgRing, 127 down to 1
inline constexpr IntCell lRawPos{layout::filter::lRawPos};  // position in aRawRing, 10 down to 1
inline constexpr IntCell lOutPos{layout::filter::lOutPos};  // position of the leaving value; record
inline constexpr IntCell lInPos{layout::filter::lInPos};    // insertion position, 1..128; record
inline constexpr IntCell lStep{layout::filter::lStep};      // search step, 1 when done; record
inline constexpr IntCell lCount{layout::filter::lCount};    // updates made, at most 128
}  // namespace filter_cells

// The largest sample the filter takes as it is; its sums of ten samples and
// of the 65 averages of the band then stay finite. The average gives the
// filter no larger one.
inline constexpr float kLargestSample = 0x1p121f;

// The filter's initialisation: writes lFillHi, lFillLo and window positions
// 1..127 (63 low sentinels, then 64 high sentinels) and nothing else.
class init_median {
  public:
    init_median(Cell* sState, Cell* aSortWin);
};

// Takes one sample into the filter and returns the band mean.
float mFilt_update(float sample, Cell* sState, Cell* aSortWin, Cell* aAvgRing, Cell* aRawRing);

// The four arrays of one filter, zero-filled, as a host first passes them.
struct FilterArrays {
    std::array<Cell, QOR_FILTER_STATE_CELLS> state{};
    std::array<Cell, QOR_SORT_WINDOW_CELLS> window{};
    std::array<Cell, QOR_AVG_RING_CELLS> avg_ring{};
    std::array<Cell, QOR_RAW_RING_CELLS> raw_ring{};
};

using FilterUpdate = float (*)(float sample, Cell* sState, Cell* aSortWin, Cell* aAvgRing,
                               Cell* aRawRing);

// A filter that owns its arrays, run by one form of the filter: its
// initialisation and its update (the fast form here, the step-by-step one
// in vexa/reference/ alike).
template <class Init, FilterUpdate kUpdate>
struct FilterOf : FilterArrays {
    FilterOf() { Init(state.data(), window.data()); }

    float update(float sample) {
        return kUpdate(sample, state.data(), window.data(), avg_ring.data(), raw_ring.data());
    }
};

using BandFilter = FilterOf<init_median, mFilt_update>;

}  // namespace qor
