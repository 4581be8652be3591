// Where the indicators keep their integers in the state arrays: the markers,
// the counts and the positions, with the bounds the indicators keep them
// within. One definition for both sides: vexa/ and rsi/ name their cells with
// these numbers, and the fronts read them and check saved states against
// them (qor::check_state in vexa.hpp and rsi.hpp).
//
//   std::int32_t stored = qor::front::int_cell(state.main.data(),
//                                              qor::layout::vexa::lBarsStored);
#pragma once

#include <cstdint>

namespace qor::layout {

// sState, the band filter's record (cell 0 unused).
namespace filter {
inline constexpr int lFillHi = 5;   // highest window position holding an average
inline constexpr int lFillLo = 6;   // lowest window position holding an average
inline constexpr int lBandHi = 7;   // upper end of the band
inline constexpr int lBandLo = 8;   // lower end of the band
inline constexpr int lAvgPos = 9;   // position in aAvgRing
inline constexpr int lRawPos = 10;  // position in aRawRing
inline constexpr int lOutPos = 11;  // window position of the leaving value (*)
inline constexpr int lInPos = 12;   // insertion position (*)
inline constexpr int lStep = 13;    // step of the binary searches (*)
inline constexpr int lCount = 14;   // updates made
// (*) Written by every update for the record; no update reads it back (the
// fronts only check its bounds in a saved state). Kept in the layout for
// hosts: do not remove.

inline constexpr int kWindowSize = 127;   // window positions 1..127; aAvgRing cells 1..127
inline constexpr int kRawSize = 10;       // aRawRing cells 1..10
inline constexpr int kSteadyCount = 128;  // lCount from the first steady update on
inline constexpr int kFirstFillHi = 63;   // the empty filled region is 64..63
inline constexpr int kBandLo = 32;        // the band within the window
inline constexpr int kBandHi = 96;
}  // namespace filter

// sVexaState, the average's main array.
namespace vexa {
inline constexpr std::int32_t kMarker = 0x56455841;  // "VEXA"

inline constexpr int lMarker = 0;
inline constexpr int lReplayDepth = 27;   // stored prices fed before the price
inline constexpr int lLookbackLo = 28;    // floor of fEffLength, 16-bit
inline constexpr int lLookbackHi = 29;    // ceiling of fEffLength, 16-bit
inline constexpr int lBarsStored = 30;    // prices stored in aPriceHist
inline constexpr int lSamplesSeen = 31;   // samples given to the band filter
inline constexpr int lFirstPending = 32;  // 1 until the first computing call has run

inline constexpr int kHistoryLength = 61;       // aPriceHist keeps the first 61 prices
inline constexpr int kWarmupCalls = 30;         // calls that only store their price
inline constexpr int kReplayDepth = 29;         // prices replayed on the first computation
inline constexpr int kAdaptive = 31;            // lSamplesSeen once learning is over
inline constexpr int kLargestLookback = 32767;  // the lookbacks are 16-bit
}  // namespace vexa

// sRsiState, the index's only array.
namespace rsi {
inline constexpr std::int32_t kMarker = 0x52534932;  // "RSI2"

inline constexpr int lPeriod = 17;    // warm-up period P
inline constexpr int lBarCount = 18;  // calls since the start call, at most P + 1; 0: start
inline constexpr int lMarker = 19;

inline constexpr int kSmallestPeriod = 5;
inline constexpr int kLargestPeriod = 32767;  // the period is 16-bit
}  // namespace rsi

}  // namespace qor::layout
