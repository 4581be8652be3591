// Smoothed relative strength index (see rsi.hpp for what it computes).
//
// Every value is rounded to float where it is stored and later steps read the
// stored value; the arithmetic in between runs in double.
#include "rsi/rsi.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ground/float_env.hpp"
#include "ground/float_range.hpp"

namespace qor {
namespace {

using namespace rsi_cells;

constexpr double kSmallestPeriod = 5.0;
constexpr double kLargestPeriod = 32767.0;  // the period is a signed 16-bit quantity
// Read in place of a length whose alpha is not below 2 (length at or below
// about -0.5, or NaN): beta = 1 - alpha would be -1 or less, and the
// averages would swing ever wider, or never settle, whatever the prices.
// The length of the smallest period (alpha 0.375).
constexpr double kFallbackLength = 6.0;
constexpr double kLargestAlpha = 2.0;        // alpha stays below it
constexpr double kLengthFloor = -2.0;        // alpha stays positive above it
constexpr double kLeastDenominator = 1e-10;  // a double, not a float
constexpr float kNeutral = 50.0f;

// The fronts check saved states against the bounds in qor/layout.hpp.
static_assert(kSmallestPeriod == layout::rsi::kSmallestPeriod &&
              kLargestPeriod == layout::rsi::kLargestPeriod);

// 3 / (length + 2), rounded to float as it is stored.
double alpha_for(double length) { return static_cast<float>(3.0 / (length + 2.0)); }

// The length as the start call reads it: one above -2 whose alpha is below 2
// keeps |beta| <= 1 and is taken as it is. A NaN length fails the test too.
double length_read(double length) {
    return length > kLengthFloor && alpha_for(length) < kLargestAlpha ? length : kFallbackLength;
}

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

// Whether the counter and the period are ones the index can leave: 0 (the
// next call starts, and sets the period), or 1..P + 1 with P within 5..32767.
// A host array holding others was never initialised or has been damaged.
bool counts_in_range(const Cell* s) {
    if (load(s, lBarCount) == 0) return true;
    return holds_within(s, lPeriod, layout::rsi::kSmallestPeriod, layout::rsi::kLargestPeriod) &&
           holds_within(s, lBarCount, 1, load(s, lPeriod) + 1);
}

// Prices that cannot be ordered count as equal.
bool differ(double a, double b) { return a < b || a > b; }

struct Momenta {
    double smoothed;      // N
    double smoothed_abs;  // D
};

// The values of one bar as they are (Plain), or held within the float range
// (Finite). Within the range the two give the same values, bit for bit.
struct Plain {
    double operator()(double x) const { return x; }
};
struct Finite {
    double operator()(double x) const { return within_float_range(x); }
};

// One bar through one cascade, computed before anything is stored: each
// stage's first average A, its second average B and its output, as floats.
template <std::size_t Stages>
struct CascadeStep {
    std::array<float, Stages> first;
    std::array<float, Stages> second;
    float output;
};

template <class Limit>
float stage_output_by(double first, double second, Limit limit) {
    return static_cast<float>(limit(1.5 * first - 0.5 * second));
}

template <std::size_t Stages, class Limit>
CascadeStep<Stages> cascade_step(const Cell* s, const std::array<StageCells, Stages>& cascade,
                                 Smoothing k, double input, Limit limit) {
    CascadeStep<Stages> step;
    double x = input;
    for (std::size_t i = 0; i < cascade.size(); ++i) {
        const StageCells stage = cascade[i];
        step.first[i] = static_cast<float>(limit(k.beta * load(s, stage.first) + k.alpha * x));
        step.second[i] =
            static_cast<float>(limit(k.alpha * step.first[i] + k.beta * load(s, stage.second)));
        x = stage_output_by(step.first[i], step.second[i], limit);
    }
    step.output = static_cast<float>(x);
    return step;
}

template <std::size_t Stages>
void store_cascade(Cell* s, const std::array<StageCells, Stages>& cascade,
                   const CascadeStep<Stages>& step) {
    for (std::size_t i = 0; i < cascade.size(); ++i) {
        store(s, cascade[i].first, step.first[i]);
        store(s, cascade[i].second, step.second[i]);
    }
}

template <std::size_t Stages>
float smooth_cascade_within_range(Cell* s, const std::array<StageCells, Stages>& cascade,
                                  Smoothing k, double input) {
    const CascadeStep<Stages> step = cascade_step(s, cascade, k, input, Finite{});
    store_cascade(s, cascade, step);
    return step.output;
}

// A cascade's input: the move from prev to now as a float, or its
// magnitude.
struct Moves {
    double prev;
    double now;
    bool magnitude;

    template <class Limit>
    double operator()(Limit limit) const {
        const double m = static_cast<float>(limit(now - prev));
        return magnitude ? std::fabs(m) : m;
    }
};

// Both cascades of one bar, computed before anything is stored: the
// momentum m = now - prev, as a float, and its magnitude through them.
struct BarSteps {
    CascadeStep<3> momentum;
    CascadeStep<3> magnitude;
};

// Inlined, so that the values stay in registers.
template <class Limit>
[[gnu::always_inline]] inline BarSteps bar_steps(const Cell* s, Smoothing k, double prev,
                                                 double now, Limit limit) {
    return {cascade_step(s, momentum_cascade, k, Moves{prev, now, false}(limit), limit),
            cascade_step(s, abs_momentum_cascade, k, Moves{prev, now, true}(limit), limit)};
}

[[gnu::always_inline]] inline Momenta store_steps(Cell* s, const BarSteps& steps) {
    store_cascade(s, momentum_cascade, steps.momentum);
    store_cascade(s, abs_momentum_cascade, steps.magnitude);
    return {steps.momentum.output, steps.magnitude.output};
}

// The bar from the averages as they stand, every value held.
[[gnu::noinline]] Momenta smooth_momenta_held(Cell* s, Smoothing k, double prev, double now) {
    return store_steps(s, bar_steps(s, k, prev, now, Finite{}));
}

bool finite_bits(float x) {
    constexpr std::uint32_t kExponent = 0x7F80'0000u;
    return (std::bit_cast<std::uint32_t>(x) & kExponent) != kExponent;
}

// Both cascades computed as the values are. A value beyond the range makes
// every later value of its cascade infinite or NaN, the cascade's output
// too: when both outputs come out finite, no value left the range, and those
// are the held values (within the range the two are the same, bit for bit).
// Only a bar whose values left it is computed again, held, from the averages
// still in their cells. The values wait in registers for the test rather
// than the old averages being kept aside for a bar that must be undone:
// that copy was two dozen memory operations a bar, and the test is
// predicted, so the next bar's loads need not wait on it.
Momenta smooth_momenta(Cell* s, double prev, double now) {
    const Smoothing k{load(s, fAlpha), load(s, fBeta)};
    const BarSteps plain = bar_steps(s, k, prev, now, Plain{});
    if (!(finite_bits(plain.momentum.output) && finite_bits(plain.magnitude.output))) [[unlikely]] {
        return smooth_momenta_held(s, k, prev, now);
    }
    return store_steps(s, plain);
}

Momenta bar_call(Cell* s, double price) {
    const std::int64_t period = load(s, lPeriod);
    const std::int64_t count = std::min<std::int64_t>(load(s, lBarCount) + 1LL, period + 1);
    store(s, lBarCount, static_cast<std::int32_t>(count));

    store(s, fPrevPrice, load(s, fPrice));
    store(s, fPrice, price);
    const double prev = load(s, fPrevPrice);
    const double now = load(s, fPrice);
    const Momenta out = smooth_momenta(s, prev, now);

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
    return stage_output_by(load(s, stage.first), load(s, stage.second), Finite{});
}

float smooth_stage(Cell* s, StageCells stage, Smoothing k, double input) {
    return smooth_cascade_within_range(s, std::array<StageCells, 1>{stage}, k, input);
}

float smooth_cascade(Cell* s, const CascadeCells& cascade, Smoothing k, double input) {
    return smooth_cascade_within_range(s, cascade, k, input);
}

}  // namespace qor

extern "C" {

QOR_API(void) RSI_INIT2(Cell* sRsiState) {
    const qor::FixedFloatEnv fixed_env;
    if (!qor::present(sRsiState)) return;
    qor::store(sRsiState, qor::rsi_cells::lMarker, qor::rsi_marker);
}

QOR_API(float) RSI_UPDATE2(float price, float length, Cell* sRsiState) {
    const qor::FixedFloatEnv fixed_env(price, length);
    using namespace qor;
    if (!present(sRsiState)) return QOR_NOT_READY;
    if (load(sRsiState, rsi_cells::lMarker) != rsi_marker) return QOR_NOT_READY;
    if (!counts_in_range(sRsiState)) return QOR_NOT_READY;
    // A non-finite price would turn every average into NaN for good.
    if (!std::isfinite(price)) return std::numeric_limits<float>::quiet_NaN();
    if (load(sRsiState, rsi_cells::lBarCount) == 0) {
        start_call(sRsiState, price, length);
        return kNeutral;  // the counter now stands at 1, below every period
    }
    return fixed_env.result(index_value(sRsiState, bar_call(sRsiState, price)));
}

}  // extern "C"
