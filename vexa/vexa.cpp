// Adaptive moving average (see vexa.hpp for what it computes).
//
// Every value is rounded to float where it is stored in its cell and later
// steps read the stored value; arithmetic between stores runs in double.
// Written for speed (the filter inlined, pow left out where it cannot change
// the result); the same steps one after another, for reading and as the
// measure of this form, are in vexa/reference/vexa_reference.cpp.
#include "vexa/vexa.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "ground/float_env.hpp"
#include "ground/float_range.hpp"
#include "qor_aux.h"
#include "vexa/band_filter.hpp"
#include "vexa/band_filter_update.hpp"

namespace qor {
namespace {

using namespace vexa_cells;

using layout::vexa::kAdaptive;       // lSamplesSeen once learning is over
using layout::vexa::kHistoryLength;  // aPriceHist keeps the first 61 prices
using layout::vexa::kReplayDepth;    // stored prices replayed on the first computation
using layout::vexa::kWarmupCalls;    // calls that only store their price
constexpr std::int32_t kLearningSamples = kAdaptive - 1;
constexpr std::int32_t kMaxLookback = 29;  // cells the start of fStep looks back at most

constexpr double kLengthAboveOne = 1.0000000002;
constexpr double kLargestLength = kLargestFloat;
constexpr double kTiny = 1e-10f;  // least length parameter; floor of every filter sample
constexpr double kLenScale = 0.9f;
constexpr double kPhaseScale = 0.01f;
constexpr double kPhaseLimit = 100.0;
constexpr double kMinPhaseGain = 0.5;
constexpr double kMaxPhaseGain = 2.5;
constexpr double kMidPhaseGain = 1.5;
constexpr double kMinRatioPower = 0.5;

// Prices near the float limits are finite, but the distance between two of
// them, and the stages and steps of the average that follow, can exceed the
// float range: stored as infinity, such a value meets another and gives NaN
// for good. So a call whose values might leave the range holds each of them
// at the largest float of its sign, and gives the band filter no sample
// beyond what it can sum; the series then recovers once ordinary prices
// come. Within the range both policies give the same values, bit for bit.
//
// Plain: the values as they are, for a call that cannot leave the range.
struct Plain {
    double operator()(double x) const { return x; }
    float sample(float x) const { return x; }
};

// Finite: the values held within the range.
struct Finite {
    double operator()(double x) const { return within_float_range(x); }
    float sample(float x) const { return std::min(x, kLargestSample); }
};

// A call can take the plain policy when the price and every value it carries
// over from the bar before are at most this in size. Then each distance and
// volatility is at most 2^121, which the filter takes as it is; the second
// stage is at most 2 x 2^120, the phased sum 6 x, the step 8 x and the result
// 9 x 2^120, all below the largest float (about 2^128).
constexpr double kPlainLimit = 0x1p120;
static_assert(2.0 * kPlainLimit <= kLargestSample);

bool within_plain_limit(const Cell* v, float price) {
    // A sum of the sizes, in float: at most the limit only when each of them
    // is (and infinite, so beyond, should it overflow).
    float sizes = std::fabs(price);
    for (FloatCell c : {fUpperBand, fLowerBand, fStage1, fStage2, fStep, fResult}) {
        sizes += std::fabs(std::bit_cast<float>(load_bits(v, c.index)));
    }
    return sizes <= static_cast<float>(kPlainLimit);
}

// ln(root) / ln 2 + 2, with root the square root of fLenParam.
double log2_plus_two(double root) { return std::log(root) / std::numbers::ln2 + 2.0; }

} // namespace

// The length step's values for one length. An infinite length is read as
// the largest float: taken as it is, fBaseBandGain would be inf / inf and
// its NaN would reach the filter for good. Each value is rounded to float
// before the next is formed from it, as the cells hold them.
LengthValues length_values(double length) noexcept {
    length = std::min(length, kLargestLength);  // a NaN length stays NaN
    const auto len_param =
        static_cast<float>(length >= kLengthAboveOne ? (length - 1.0) * 0.5 : kTiny);
    const double root = std::sqrt(double{len_param});  // serves two steps
    const double log_length = log2_plus_two(root);
    const auto log_f = static_cast<float>(log_length < 0.0 ? 0.0 : log_length);
    const double ratio_power = double{log_f} - 2.0;
    const auto ratio_f =
        static_cast<float>(ratio_power < kMinRatioPower ? kMinRatioPower : ratio_power);
    const auto eff = static_cast<float>(root * log_f);
    const auto band_gain = static_cast<float>(double{eff} / (double{eff} + 1.0));
    const auto scaled = static_cast<float>(kLenScale * len_param);
    const auto smooth = static_cast<float>(double{scaled} / (double{scaled} + 2.0));
    return {scaled, log_f, ratio_f, eff, band_gain, smooth};
}

namespace {

// Derives the length parameters afresh from this call's length.
void length_step(Cell* v, double length) {
    const LengthValues l = length_values(length);
    store(v, fLenParam, l.len_param);
    store(v, fLogLength, l.log_length);
    store(v, fRatioPower, l.ratio_power);
    store(v, fEffLength, l.eff_length);
    store(v, fBaseBandGain, l.base_band_gain);
    store(v, fBaseSmooth, l.base_smooth);
}

// A phase that is not a number fails both tests and takes the lowest gain.
void phase_step(Cell* v, double phase) {
    double gain;
    if (phase > kPhaseLimit) {
        gain = kMaxPhaseGain;
    } else if (phase >= -kPhaseLimit) {
        gain = phase * kPhaseScale + kMidPhaseGain;
    } else {
        gain = kMinPhaseGain;
    }
    store(v, fPhaseGain, gain);
}

// Whether any of the prices of calls 2..30 differs from the one before; a
// comparison with a value that is not a number counts as equal.
bool stored_prices_vary(const Cell* hist) {
    for (int k = 2; k <= kWarmupCalls; ++k) {
        const double a = load_at(hist, k - 1);
        const double b = load_at(hist, k);
        if (a < b || a > b) {
            return true;
        }
    }
    return false;
}

// On the first computing call, starts the bands and decides whether the
// stored prices are replayed through the filter.
void first_computation(Cell* v, const Cell* hist, double price) {
    if (load(v, lFirstPending) == 0) {
        store(v, lReplayDepth, 0);
        return;
    }
    store(v, lFirstPending, 0);
    if (stored_prices_vary(hist)) {
        store(v, fLowerBand, load_at(hist, 1));
        store(v, lReplayDepth, kReplayDepth);
    } else {
        store(v, fLowerBand, price);
        store(v, lReplayDepth, 0);
    }
    store(v, fUpperBand, load(v, fLowerBand));
}

// ceil/floor of the effective length as a 16-bit lookback: truncated, and
// held at the 16-bit limits rather than wrapped, so a huge length still
// divides by a large lookback.
std::int32_t to_lookback(double x) {
    constexpr double kMax = std::numeric_limits<std::int16_t>::max();
    constexpr double kMin = std::numeric_limits<std::int16_t>::min();
    std::int16_t lookback;
    if (x >= kMax) {
        lookback = std::numeric_limits<std::int16_t>::max();
    } else if (x > kMin) {
        lookback = static_cast<std::int16_t>(x);
    } else {
        lookback = std::numeric_limits<std::int16_t>::min();
    }
    return lookback < 1 ? 1 : lookback;
}

// Once per series, at the sample that ends learning (always the current
// price): starts the first stage at the price and fStep at the mean change
// per bar over the last fEffLength bars, looking back at most 29 cells.
void smoothing_startup(Cell* v, const Cell* hist, double price) {
    store(v, fStage1, price);
    store(v, lLookbackHi, to_lookback(std::ceil(load(v, fEffLength))));
    store(v, lLookbackLo, to_lookback(std::floor(load(v, fEffLength))));
    const std::int32_t lo = load(v, lLookbackLo);
    const std::int32_t hi = load(v, lLookbackHi);
    store(v, fLookbackWt, lo == hi ? 1.0 : (load(v, fEffLength) - lo) / (hi - lo));

    const std::int32_t n = load(v, lBarsStored);
    const double w = load(v, fLookbackWt);
    const double p_lo = load_at(hist, n - std::min(lo, kMaxLookback));
    const double p_hi = load_at(hist, n - std::min(hi, kMaxLookback));
    // Stored prices are not covered by the test for the plain policy.
    store(v, fStep, Finite{}((price - p_lo) * (1.0 - w) / lo + (price - p_hi) / hi * w));
}

// Dynamic exponent from the bar's volatility relative to the reference,
// limited to 1..fLogLength. A reference that is not positive (a residue of
// the filter's running band sum) takes the upper limit, where the ratio
// tends as the reference falls toward zero.
double dynamic_exponent(const Cell* v) {
    const double log_length = load(v, fLogLength);
    const double ref = load(v, fRefVol);
    double r = log_length;
    if (ref > 0.0) {
        // A ratio of at most 1 raised to fRatioPower (at least 0.5) is at most
        // 1, which the lower limit makes 1; so on the bars that are no more
        // volatile than a finite reference neither the quotient nor the power
        // is needed (the quotient of two floats is at most 1 exactly when the
        // dividend is at most the divisor).
        const double bar_vol = load(v, fBarVol);
        if (bar_vol <= ref && ref <= std::numeric_limits<float>::max()) return 1.0;
        r = std::pow(bar_vol / ref, load(v, fRatioPower));
        if (log_length < r) {
            r = log_length;
        }
    }
    return r < 1.0 ? 1.0 : r;
}

// x raised to the power y. pow returns x itself for y = 1, its error being
// below one unit in the last place, so the call is left out then: the
// dynamic exponent is 1 on every bar no more volatile than the reference.
double power(double x, double y) { return y == 1.0 ? x : std::pow(x, y); }

// One sample through the bands and the filter.
template <class Limit>
void per_sample_step(Cell* v, Cell* s, Cell* win, Cell* avg_ring, Cell* raw_ring, Cell* hist,
                     double sample, double price, Limit limit) {
    store(v, fSample, sample);
    store(v, fUpperDist, limit(load(v, fSample) - load(v, fUpperBand)));
    store(v, fLowerDist, limit(load(v, fSample) - load(v, fLowerBand)));
    const double upper_vol = std::fabs(load(v, fUpperDist));
    const double lower_vol = std::fabs(load(v, fLowerDist));
    store(v, fBarVol, upper_vol > lower_vol ? upper_vol : lower_vol);
    const float filter_sample = limit.sample(static_cast<float>(load(v, fBarVol) + kTiny));
    // mFilt_update, inlined.
    store(v, fRefVol, band_filter_detail::update(filter_sample, s, win, avg_ring, raw_ring));
    const std::int32_t seen = load(v, lSamplesSeen) + 1;
    store(v, lSamplesSeen, seen > kAdaptive ? kAdaptive : seen);

    const bool learning = load(v, lSamplesSeen) <= kLearningSamples;
    double k;
    if (learning) {
        k = load(v, fBaseBandGain);
    } else {
        store(v, fDynExp, dynamic_exponent(v));
        store(v, fBandGain, power(load(v, fBaseBandGain), std::sqrt(load(v, fDynExp))));
        k = load(v, fBandGain);
    }

    // A band that the sample crosses jumps to it; otherwise it keeps the
    // fraction k of its distance.
    const double upper_dist = load(v, fUpperDist);
    const double lower_dist = load(v, fLowerDist);
    // Within the range, a band stays between the sample and the old band;
    // only the float roundings of a distance near the limit can carry it past.
    store(v, fUpperBand,
          upper_dist > 0.0 ? load(v, fSample) : limit(load(v, fSample) - upper_dist * k));
    store(v, fLowerBand,
          lower_dist < 0.0 ? load(v, fSample) : limit(load(v, fSample) - lower_dist * k));

    if (learning) {
        store(v, fResult, price);
        if (load(v, lSamplesSeen) == kLearningSamples) {
            smoothing_startup(v, hist, price);
        }
    }
}

// The three smoothing stages: a dynamic first stage, a second stage on the
// price's distance from it at the base factor, and the result's step. The
// values that may leave the float range go through `limit`.
template <class Limit>
void smoothing_stages(Cell* v, double price, Limit limit) {
    store(v, fDynSmooth, power(load(v, fBaseSmooth), load(v, fDynExp)));
    const double dyn = load(v, fDynSmooth);
    store(v, fStage1, (1.0 - dyn) * price + dyn * load(v, fStage1));
    const double base = load(v, fBaseSmooth);
    store(v, fStage2, limit((price - load(v, fStage1)) * (1.0 - base) + base * load(v, fStage2)));
    store(v, fPhased, limit(load(v, fPhaseGain) * load(v, fStage2) + load(v, fStage1)));
    store(v, fMinus2Dyn, dyn * -2.0);
    store(v, fDynSq, dyn * dyn);
    store(v, fStepGain, load(v, fMinus2Dyn) + load(v, fDynSq) + 1.0);
    store(v, fStep,
          limit((load(v, fPhased) - load(v, fResult)) * load(v, fStepGain) +
                load(v, fDynSq) * load(v, fStep)));
    store(v, fResult, limit(load(v, fStep) + load(v, fResult)));
}

// The samples of one call through the bands and the filter, then, once
// learning is over, the smoothing stages.
template <class Limit>
void computing_call(Cell* v, Cell* s, Cell* win, Cell* avg_ring, Cell* raw_ring, Cell* hist,
                    double price, Limit limit) {
    for (std::int32_t i = load(v, lReplayDepth); i >= 0; --i) {
        const double sample = i > 0 ? load_at(hist, kWarmupCalls + 1 - i) : price;
        per_sample_step(v, s, win, avg_ring, raw_ring, hist, sample, price, limit);
    }
    if (load(v, lSamplesSeen) == kAdaptive) {
        smoothing_stages(v, price, limit);
    }
}

// Whether the counts that index aPriceHist or the filter's arrays are ones
// the average can leave: lBarsStored 0..61, lSamplesSeen 0..31, and the
// filter's positions. Host arrays holding others (never initialised, or
// damaged) are not a series: reading them would go outside the arrays.
// lReplayDepth and the lookbacks are written before they are read.
bool counts_in_range(const Cell* v, const Cell* s) {
    return holds_within(v, lBarsStored, 0, kHistoryLength) &&
           holds_within(v, lSamplesSeen, 0, kAdaptive) && band_filter_detail::positions_in_range(s);
}

// VEXA_UPDATE2 on arrays that are all present, with counts in range, under
// the fixed floating-point environment. Kept out of line, so that the export
// tests the six addresses and the counts (no arithmetic) and jumps here:
// tested inside, they changed how the whole update was compiled, at a cost
// of about 2 % for the addresses and of a third for the counts.
[[gnu::noinline]] float update(float price, float length, float phase, Cell* sState,
                               Cell* sVexaState, Cell* aSortWin, Cell* aAvgRing, Cell* aRawRing,
                               Cell* aPriceHist) {
    const FixedFloatEnv fixed_env(price, length, phase);
    Cell* v = sVexaState;
    if (load(v, lMarker) != kVexaMarker) {
        return QOR_NOT_READY;
    }
    // A price that is not finite would poison the filter's running sums and
    // window for good: the bar is skipped as if it had never come.
    if (!std::isfinite(price)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    const double p = price;

    if (load(v, lBarsStored) < kHistoryLength) {
        store(v, lBarsStored, load(v, lBarsStored) + 1);
        store_at(aPriceHist, load(v, lBarsStored), p);
    }
    if (load(v, lBarsStored) <= kWarmupCalls) {
        return fixed_env.result(static_cast<float>(load(v, fResult)));
    }

    length_step(v, length);
    phase_step(v, phase);
    first_computation(v, aPriceHist, p);
    // The replay of the first computation feeds stored prices, which the
    // test does not cover.
    if (load(v, lReplayDepth) == 0 && within_plain_limit(v, price)) [[likely]] {
        computing_call(v, sState, aSortWin, aAvgRing, aRawRing, aPriceHist, p, Plain{});
    } else {
        computing_call(v, sState, aSortWin, aAvgRing, aRawRing, aPriceHist, p, Finite{});
    }
    return fixed_env.result(static_cast<float>(load(v, fResult)));
}

}  // namespace
}  // namespace qor

extern "C" {

QOR_API(void) VEXA_INIT2(Cell* sState, Cell* sVexaState, Cell* aSortWin) {
    const qor::FixedFloatEnv fixed_env;
    using namespace qor::vexa_cells;
    if (!qor::present(sState, sVexaState, aSortWin)) return;
    qor::init_median(sState, aSortWin);
    qor::store(sVexaState, lFirstPending, 1);
    qor::store(sVexaState, lMarker, qor::kVexaMarker);
}

QOR_API(float)
VEXA_UPDATE2(float price, float length, float phase, Cell* sState, Cell* sVexaState, Cell* aSortWin,
             Cell* aAvgRing, Cell* aRawRing, Cell* aPriceHist) {
    if (!qor::present(sState, sVexaState, aSortWin, aAvgRing, aRawRing, aPriceHist)) [[unlikely]] {
        return QOR_NOT_READY;
    }
    if (!qor::counts_in_range(sVexaState, sState)) [[unlikely]] {
        return QOR_NOT_READY;
    }
    return qor::update(price, length, phase, sState, sVexaState, aSortWin, aAvgRing, aRawRing,
                       aPriceHist);
}

}  // extern "C"
