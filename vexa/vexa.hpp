// Adaptive moving average: a moving average whose smoothing follows volatility.
//
// Each bar's volatility is its distance from two bands that trail the price,
// compared with a reference level from the volatility band filter (the
// trimmed mean of recent volatility). A bar that is volatile against that
// reference makes the bands and the average follow the price more closely; a
// quiet bar makes them hold back. Parameters, given on every bar:
//   price   the bar's price; one that is not finite is skipped (nothing is
//           written, NaN is returned) as if that bar had never come,
//   length  nominal smoothing length in bars (a real number; 1 or less, or
//           NaN, makes the average follow the price; infinity is read as the
//           largest float),
//   phase   -100..100, how much of the smoothed distance between the price
//           and the first smoothing stage is added back (clamped, NaN as -100).
// The first 30 bars only fill the price history and return 0.0. Arrays
// whose counts or positions hold values the average cannot leave there (a
// damaged host array) answer not ready (-1) and are left as they are.
//
//   qor::Vexa avg;                            // six zero-filled arrays, initialised
//   float value = avg.update(price, 14.0f, 0.0f);
//
// State: sVexaState (cells below) and aPriceHist (the first 61 prices, cells
// 1..61) belong to the average; the band filter's four arrays are passed on.
//
// The step-by-step reference form of the average is
// vexa/reference/vexa_reference.cpp; tests/vexa_reference_test.cpp holds
// vexa.cpp to it bit for bit.
#pragma once

#include <cstdint>

#include "ground/cell.hpp"
#include "qor/layout.hpp"

namespace qor {

// Marker that VEXA_INIT2 stores in lMarker ("VEXA" in ASCII).
inline constexpr std::int32_t kVexaMarker = layout::vexa::kMarker;

namespace vexa_cells {
inline constexpr IntCell lMarker{layout::vexa::lMarker};  // kVexaMarker once initialised

inline constexpr FloatCell fSample{1};         // the sample being processed
inline constexpr FloatCell fPhaseGain{2};      // phase factor, 0.5..2.5
inline constexpr FloatCell fUpperBand{3};      // upper band
inline constexpr FloatCell fMinus2Dyn{4};      // -2 * fDynSmooth
inline constexpr FloatCell fUpperDist{5};      // sample minus upper band, before it moves
inline constexpr FloatCell fDynSmooth{6};      // dynamic smoothing factor
inline constexpr FloatCell fLowerBand{7};      // lower band
inline constexpr FloatCell fDynSq{8};          // fDynSmooth squared
inline constexpr FloatCell fLowerDist{9};      // sample minus lower band, before it moves
inline constexpr FloatCell fBaseSmooth{10};    // base smoothing factor
inline constexpr FloatCell fDynExp{11};        // dynamic exponent, at least 1
inline constexpr FloatCell fRefVol{12};        // reference volatility from the band filter
inline constexpr FloatCell fLookbackWt{13};    // weight between the two lookbacks
inline constexpr FloatCell fBandGain{14};      // adaptive band decay factor
inline constexpr FloatCell fEffLength{15};     // effective length in bars
inline constexpr FloatCell fLenParam{16};      // half of (length - 1), then scaled by 0.9
inline constexpr FloatCell fRatioPower{17};    // power applied to the relative volatility
inline constexpr FloatCell fBaseBandGain{18};  // base band decay factor
inline constexpr FloatCell fLogLength{19};     // logarithmic length; upper limit of fDynExp
inline constexpr FloatCell fBarVol{20};        // volatility of the sample
inline constexpr FloatCell fStep{21};          // third stage: the result's step per bar
inline constexpr FloatCell fStepGain{22};      // (1 - fDynSmooth) squared
inline constexpr FloatCell fResult{23};        // the average
inline constexpr FloatCell fStage1{24};        // first smoothing stage
inline constexpr FloatCell fStage2{25};        // second smoothing stage
inline constexpr FloatCell fPhased{26};        // phase-weighted sum of the first two stages
inline constexpr IntCell lReplayDepth{layout::vexa::lReplayDepth};    // 29 or 0
inline constexpr IntCell lLookbackLo{layout::vexa::lLookbackLo};      // floor, 1..32767
inline constexpr IntCell lLookbackHi{layout::vexa::lLookbackHi};      // ceiling, 1..32767
inline constexpr IntCell lBarsStored{layout::vexa::lBarsStored};      // 0..61
inline constexpr IntCell lSamplesSeen{layout::vexa::lSamplesSeen};    // 0..31
inline constexpr IntCell lFirstPending{layout::vexa::lFirstPending};  // 1, then 0
}  // namespace vexa_cells

// What the length step stores for one length (fLenParam after its scaling),
// for the export and for its lockstep form.
struct LengthValues {
    float len_param;
    float log_length;
    float ratio_power;
    float eff_length;
    float base_band_gain;
    float base_smooth;
};
LengthValues length_values(double length) noexcept;

}  // namespace qor
