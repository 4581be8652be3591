// Adaptive moving average, step by step (see vexa_reference.hpp).
//
// Each bar's volatility is its distance from two bands that trail the price;
// the band filter turns it into a reference level, and the ratio of the two
// sets how fast the bands and the three smoothing stages follow the price.
// Every value is rounded to float where it is stored in its cell, and later
// steps read the stored value; arithmetic between stores runs in double.
//
// Where the shipped average gives a defined answer to input that the bare
// steps leave open, this form gives the same:
//   - a price that is not finite (NaN, infinity) is skipped once the marker
//     is found: nothing is written and the update returns NaN;
//   - an infinite length is read as the largest float (taken as it is, it
//     would make fBaseBandGain inf / inf);
//   - a phase that is not a number gives the lowest phase gain, 0.5;
//   - the lookbacks are held at 32767 where the ceiling or floor of
//     fEffLength exceeds 16 bits, rather than wrapped;
//   - where the reference volatility fRefVol is not positive, the dynamic
//     exponent takes its upper limit fLogLength (and then at least 1);
//   - the values that prices near the float limits can carry beyond the
//     float range (the bands' distances, the start of fStep, fStage2,
//     fPhased, fStep and fResult) are held at the largest float of their
//     sign, and the filter is given no sample above kLargestSample, so that
//     no cell becomes infinite and meets another in a NaN;
//   - a null array address counts as a series never initialised: the
//     initialisation does nothing and the update returns -1.0.
#include "vexa/reference/vexa_reference.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ground/cell.hpp"
#include "ground/float_range.hpp"
#include "vexa/band_filter.hpp"
#include "vexa/reference/band_filter_reference.hpp"
#include "vexa/vexa.hpp"

namespace qor::reference {
namespace {

using namespace vexa_cells;

using layout::vexa::kAdaptive;
using layout::vexa::kHistoryLength;
using layout::vexa::kLargestLookback;
using layout::vexa::kReplayDepth;
using layout::vexa::kWarmupCalls;
constexpr std::int32_t kLearningSamples = kAdaptive - 1;
constexpr std::int32_t kMaxLookback = 29;

constexpr double kLengthAboveOne = 1.0000000002;
constexpr double kTiny = 1e-10f;
constexpr double kLenScale = 0.9f;
constexpr double kPhaseScale = 0.01f;

// x held within the float range.
double held(double x) { return std::clamp(x, -kLargestFloat, kLargestFloat); }

// The filter's four arrays, passed on untouched.
struct Filter {
    Cell* state;
    Cell* window;
    Cell* avg_ring;
    Cell* raw_ring;
};

// Every computing call derives the length parameters afresh.
void length_step(Cell* v, double length) {
    if (length == std::numeric_limits<double>::infinity()) length = kLargestFloat;
    store(v, fLenParam, length >= kLengthAboveOne ? (length - 1.0) * 0.5 : kTiny);
    const double log_length = std::log(std::sqrt(load(v, fLenParam))) / std::log(2.0) + 2.0;
    store(v, fLogLength, log_length < 0.0 ? 0.0 : log_length);
    const double ratio_power = load(v, fLogLength) - 2.0;
    store(v, fRatioPower, ratio_power < 0.5 ? 0.5 : ratio_power);
    store(v, fEffLength, std::sqrt(load(v, fLenParam)) * load(v, fLogLength));
    store(v, fBaseBandGain, load(v, fEffLength) / (load(v, fEffLength) + 1.0));
    store(v, fLenParam, kLenScale * load(v, fLenParam));
    store(v, fBaseSmooth, load(v, fLenParam) / (load(v, fLenParam) + 2.0));
}

void phase_step(Cell* v, double phase) {
    if (std::isnan(phase) || phase < -100.0) {
        store(v, fPhaseGain, 0.5);
    } else if (phase > 100.0) {
        store(v, fPhaseGain, 2.5);
    } else {
        store(v, fPhaseGain, phase * kPhaseScale + 1.5);
    }
}

// The first computing call starts both bands: at the first stored price,
// with the stored prices replayed through the filter, when any of calls
// 2..30 differs from the one before (a comparison with NaN counts as
// equal); otherwise at this call's price.
void first_computation(Cell* v, const Cell* hist, double price) {
    if (load(v, lFirstPending) == 0) {
        store(v, lReplayDepth, 0);
        return;
    }
    store(v, lFirstPending, 0);
    bool vary = false;
    for (int k = 2; k <= kWarmupCalls; ++k) {
        if (load_at(hist, k) < load_at(hist, k - 1) || load_at(hist, k) > load_at(hist, k - 1)) {
            vary = true;
        }
    }
    if (vary) {
        store(v, fLowerBand, load_at(hist, 1));
        store(v, lReplayDepth, kReplayDepth);
    } else {
        store(v, fLowerBand, price);
        store(v, lReplayDepth, 0);
    }
    store(v, fUpperBand, load(v, fLowerBand));
}

// The ceiling or floor of fEffLength (never negative) as a 16-bit lookback:
// held at 32767, truncated, at least 1.
std::int32_t lookback(double x) {
    const auto truncated = static_cast<std::int16_t>(std::min(x, double{kLargestLookback}));
    return truncated < 1 ? 1 : truncated;
}

// At the sample that ends learning: the first stage starts at the price and
// fStep at the mean change per bar over the last fEffLength bars,
// interpolated between the two whole lookbacks and looking back at most 29
// cells.
void smoothing_startup(Cell* v, const Cell* hist, double price) {
    store(v, fStage1, price);
    store(v, lLookbackHi, lookback(std::ceil(load(v, fEffLength))));
    store(v, lLookbackLo, lookback(std::floor(load(v, fEffLength))));
    const std::int32_t lo = load(v, lLookbackLo);
    const std::int32_t hi = load(v, lLookbackHi);
    store(v, fLookbackWt, lo == hi ? 1.0 : (load(v, fEffLength) - lo) / (hi - lo));
    const std::int32_t n = load(v, lBarsStored);
    const double w = load(v, fLookbackWt);
    const double p_lo = load_at(hist, n - std::min(lo, kMaxLookback));
    const double p_hi = load_at(hist, n - std::min(hi, kMaxLookback));
    store(v, fStep, held((price - p_lo) * (1.0 - w) / lo + (price - p_hi) / hi * w));
}

// The bar's volatility against the reference, limited to 1..fLogLength.
double dynamic_exponent(const Cell* v) {
    double r = load(v, fLogLength);
    if (load(v, fRefVol) > 0.0) {
        r = std::pow(load(v, fBarVol) / load(v, fRefVol), load(v, fRatioPower));
        if (load(v, fLogLength) < r) r = load(v, fLogLength);
    }
    if (r < 1.0) r = 1.0;
    return r;
}

// One sample through the bands and the filter; `price` is the call's price.
void per_sample_step(Cell* v, const Filter& f, const Cell* hist, double sample, double price) {
    store(v, fSample, sample);
    store(v, fUpperDist, held(load(v, fSample) - load(v, fUpperBand)));
    store(v, fLowerDist, held(load(v, fSample) - load(v, fLowerBand)));
    const double upper_vol = std::fabs(load(v, fUpperDist));
    const double lower_vol = std::fabs(load(v, fLowerDist));
    store(v, fBarVol, upper_vol > lower_vol ? upper_vol : lower_vol);
    const float filter_sample =
        std::min(static_cast<float>(load(v, fBarVol) + kTiny), kLargestSample);
    store(v, fRefVol, mFilt_update(filter_sample, f.state, f.window, f.avg_ring, f.raw_ring));
    store(v, lSamplesSeen, std::min(load(v, lSamplesSeen) + 1, kAdaptive));

    // The fraction of its distance that a band which the sample does not
    // cross keeps: fixed while learning, adapted afterwards.
    double k;
    if (load(v, lSamplesSeen) <= kLearningSamples) {
        k = load(v, fBaseBandGain);
    } else {
        store(v, fDynExp, dynamic_exponent(v));
        store(v, fBandGain, std::pow(load(v, fBaseBandGain), std::sqrt(load(v, fDynExp))));
        k = load(v, fBandGain);
    }
    if (load(v, fUpperDist) > 0.0) {
        store(v, fUpperBand, load(v, fSample));
    } else {
        store(v, fUpperBand, held(load(v, fSample) - load(v, fUpperDist) * k));
    }
    if (load(v, fLowerDist) < 0.0) {
        store(v, fLowerBand, load(v, fSample));
    } else {
        store(v, fLowerBand, held(load(v, fSample) - load(v, fLowerDist) * k));
    }

    if (load(v, lSamplesSeen) <= kLearningSamples) {
        store(v, fResult, price);
        if (load(v, lSamplesSeen) == kLearningSamples) smoothing_startup(v, hist, price);
    }
}

// A dynamic first stage, a second stage on the price's distance from it at
// the base factor, and the result's step.
void smoothing_stages(Cell* v, double price) {
    store(v, fDynSmooth, std::pow(load(v, fBaseSmooth), load(v, fDynExp)));
    store(v, fStage1, (1.0 - load(v, fDynSmooth)) * price + load(v, fDynSmooth) * load(v, fStage1));
    store(v, fStage2,
          held((price - load(v, fStage1)) * (1.0 - load(v, fBaseSmooth)) +
               load(v, fBaseSmooth) * load(v, fStage2)));
    store(v, fPhased, held(load(v, fPhaseGain) * load(v, fStage2) + load(v, fStage1)));
    store(v, fMinus2Dyn, load(v, fDynSmooth) * -2.0);
    store(v, fDynSq, load(v, fDynSmooth) * load(v, fDynSmooth));
    store(v, fStepGain, load(v, fMinus2Dyn) + load(v, fDynSq) + 1.0);
    store(v, fStep,
          held((load(v, fPhased) - load(v, fResult)) * load(v, fStepGain) +
               load(v, fDynSq) * load(v, fStep)));
    store(v, fResult, held(load(v, fStep) + load(v, fResult)));
}

}  // namespace

void VEXA_INIT2(Cell* sState, Cell* sVexaState, Cell* aSortWin) {
    if (sState == nullptr || sVexaState == nullptr || aSortWin == nullptr) return;
    init_median(sState, aSortWin);
    store(sVexaState, lFirstPending, 1);
    store(sVexaState, lMarker, kVexaMarker);
}

float VEXA_UPDATE2(float price, float length, float phase, Cell* sState, Cell* sVexaState,
                   Cell* aSortWin, Cell* aAvgRing, Cell* aRawRing, Cell* aPriceHist) {
    Cell* v = sVexaState;
    Cell* hist = aPriceHist;
    for (const Cell* array : {sState, sVexaState, aSortWin, aAvgRing, aRawRing, aPriceHist}) {
        if (array == nullptr) return QOR_NOT_READY;
    }
    if (load(v, lMarker) != kVexaMarker) return QOR_NOT_READY;
    if (!std::isfinite(price)) return std::numeric_limits<float>::quiet_NaN();

    // The first 61 prices are kept; the first 30 calls do nothing else.
    if (load(v, lBarsStored) < kHistoryLength) {
        store(v, lBarsStored, load(v, lBarsStored) + 1);
        store_at(hist, load(v, lBarsStored), price);
    }
    if (load(v, lBarsStored) <= kWarmupCalls) return static_cast<float>(load(v, fResult));

    length_step(v, length);
    phase_step(v, phase);
    first_computation(v, hist, price);
    // The stored prices of calls 2..30 when they are replayed, then the price.
    const Filter filter{sState, aSortWin, aAvgRing, aRawRing};
    for (std::int32_t i = load(v, lReplayDepth); i >= 0; --i) {
        const double sample = i > 0 ? load_at(hist, kWarmupCalls + 1 - i) : price;
        per_sample_step(v, filter, hist, sample, price);
    }
    if (load(v, lSamplesSeen) <= kLearningSamples) return static_cast<float>(load(v, fResult));
    smoothing_stages(v, price);
    return static_cast<float>(load(v, fResult));
}

}  // namespace qor::reference
