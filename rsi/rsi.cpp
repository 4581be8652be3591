// Smoothed relative strength index (see rsi.hpp for what it computes).
//
// Every value is rounded to float where it is stored and later steps read the
// stored value; the arithmetic in between runs in double.
#include "rsi/rsi.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "module/float_env.hpp"

namespace qor {
namespace {

using namespace rsi_cells;

constexpr double kSmallestPeriod = 5.0;
constexpr double kLargestPeriod = 32767.0;  // the period is a signed 16-bit quantity
// Read in place of a length at or below -2, whose alpha would be infinite or
// negative: the length of the smallest period (alpha 0.375).
constexpr double kFallbackLength = 6.0;
constexpr double kLengthFloor = -2.0;
constexpr double kLeastDenominator = 1e-10;  // a double, not a float
constexpr float kNeutral = 50.0f;

// The fronts check saved states against the bounds in qor/layout.hpp.
static_assert(kSmallestPeriod == layout::rsi::kSmallestPeriod &&
              kLargestPeriod == layout::rsi::kLargestPeriod);

// A NaN length fails the comparison and is read as the fallback too.
double length_read(double length) { return length > kLengthFloor ? length : kFallbackLength; }

// ceil(length) - 1, saturated to 5..32767 rather than wrapped to 16 bits.
std::int16_t period_for(double length) {
    const double period = std::ceil(length) - 1.0;
    return static_cast<std::int16_t>(std::clamp(period, kSmallestPeriod, kLargestPeriod));
}

void start_call(Cell* s, double price, double length) {
    const double used = length_read(length);
    store(s, lBarCount, 1);
    store(s, fMoved, 0.0);
    store(s, lPeriod, period_for(used));
    store(s, fPrice, price);
    store(s, fAlpha, 3.0 / (used + 2.0));
    store(s, fBeta, 1.0 - load(s, fAlpha));
}

// Prices that cannot be ordered count as equal.
bool differ(double a, double b) { return a < b || a > b; }

struct Momenta {
    double smoothed;      // N
    double smoothed_abs;  // D
};

Momenta bar_call(Cell* s, double price) {
    // 64-bit arithmetic: a host array holding any counter and period stays defined.
    const std::int64_t period = load(s, lPeriod);
    const std::int64_t count = std::min<std::int64_t>(load(s, lBarCount) + 1LL, period + 1);
    store(s, lBarCount, static_cast<std::int32_t>(count));

    store(s, fPrevPrice, load(s, fPrice));
    store(s, fPrice, price);
    const double prev = load(s, fPrevPrice);
    const double now = load(s, fPrice);
    const double m = static_cast<float>(now - prev);

    const Smoothing k{load(s, fAlpha), load(s, fBeta)};
    const Momenta out{smooth_cascade(s, momentum_cascade, k, m),
                      smooth_cascade(s, abs_momentum_cascade, k, std::fabs(m))};

    if (count <= period && differ(now, prev)) store(s, fMoved, 1.0);
    if (count == period && load(s, fMoved) == 0.0) store(s, lBarCount, 0);
    return out;
}

float index_value(const Cell* s, Momenta nd) {
    if (load(s, lBarCount) <= load(s, lPeriod)) return kNeutral;
    // Negated so that a D that cannot be compared is neutral too.
    if (!(nd.smoothed_abs > kLeastDenominator)) return kNeutral;
    double value = (nd.smoothed / nd.smoothed_abs + 1.0) * 50.0;
    if (value > 100.0) value = 100.0;
    if (value < 0.0) value = 0.0;
    return static_cast<float>(value);
}

}  // namespace

float stage_output(const Cell* s, StageCells stage) {
    return static_cast<float>(1.5 * load(s, stage.first) - 0.5 * load(s, stage.second));
}

float smooth_stage(Cell* s, StageCells stage, Smoothing k, double input) {
    store(s, stage.first, k.beta * load(s, stage.first) + k.alpha * input);
    store(s, stage.second, k.alpha * load(s, stage.first) + k.beta * load(s, stage.second));
    return stage_output(s, stage);
}

float smooth_cascade(Cell* s, const CascadeCells& cascade, Smoothing k, double input) {
    double x = input;
    for (const StageCells& stage : cascade) x = smooth_stage(s, stage, k, x);
    return static_cast<float>(x);
}

}  // namespace qor

extern "C" {

QOR_API(void) RSI_INIT2(Cell* sRsiState) {
    const qor::FixedFloatEnv fixed_env;
    if (!qor::present(sRsiState)) return;
    qor::store(sRsiState, qor::rsi_cells::lMarker, qor::rsi_marker);
}

QOR_API(float) RSI_UPDATE2(float price, float length, Cell* sRsiState) {
    const qor::FixedFloatEnv fixed_env;
    using namespace qor;
    if (!present(sRsiState)) return QOR_NOT_READY;
    if (load(sRsiState, rsi_cells::lMarker) != rsi_marker) return QOR_NOT_READY;
    // A non-finite price would turn every average into NaN for good.
    if (!std::isfinite(price)) return std::numeric_limits<float>::quiet_NaN();
    if (load(sRsiState, rsi_cells::lBarCount) == 0) {
        start_call(sRsiState, price, length);
        return kNeutral;  // the counter now stands at 1, below every period
    }
    return index_value(sRsiState, bar_call(sRsiState, price));
}

}  // extern "C"
