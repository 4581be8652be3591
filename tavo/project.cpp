// Normalising a slot's inputs and projecting its outputs.
//
// A normalised value that is not finite (a scale of 0.0, a raw value that is
// not finite, an overflowing quotient) is refused: TAVO_INPUT returns 0 and
// the input keeps its earlier value, so no NaN or infinity enters the input
// vector unannounced. TAVO_INPUTS sets inputs 1..n all or none: one value
// refused, every input keeps its earlier value.
//
// TAVO_INPUT decides that from the bits of the value, its offset and its
// scale, and keeps the raw value; the computing branch of TAVO_OUTPUT
// normalises what is pending under the fixed floating-point environment.
// Only inputs whose quotient could overflow, or whose scale is subnormal
// (below the exponent bound that rules overflow out), are normalised at once,
// under the fixed environment too, to know whether the result is finite.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "ground/float_env.hpp"
#include "tavo/pass.hpp"
#include "tavo/slots.hpp"

namespace qor {
namespace {

// Index of 1-based number `n` among `count`, or -1 outside 1..count: one
// unsigned comparison takes both bounds.
int position(std::int16_t n, int count) {
    const auto k = static_cast<unsigned>(n - 1);
    return k < static_cast<unsigned>(count) ? static_cast<int>(k) : -1;
}

constexpr std::uint32_t kFloatExponent = 0x7F80'0000u;
constexpr int kFloatMantissaBits = 23;
constexpr int kFloatExponentAllOnes = 0xFF;  // NaN, infinity
constexpr std::uint64_t kDoubleExponent = 0x7FF0'0000'0000'0000u;
constexpr std::uint64_t kDoubleMagnitude = 0x7FFF'FFFF'FFFF'FFFFu;
constexpr int kDoubleMantissaBits = 52;
// A float's biased exponent plus this is the double's (for a subnormal
// float, of a bound above it).
constexpr int kFloatToDoubleBias = 1023 - 127;
// A finite x of biased exponent field e (subnormals: 0) has |x| < 2^(e - 1022),
// and a normal scale of field es has |scale| >= 2^(es - 1023). So with e the
// larger field of raw value and offset, |raw - offset| <= 2^(e - 1021) after
// rounding, and the quotient is at most 2^(e - es + 2): below the largest
// power of two a double holds (2^1023) while e - es is at most this.
constexpr int kSafeExponentGap = 1021;

// Input k's rule, from the bits of its offset and scale alone (no
// floating-point arithmetic): a raw value whose float exponent field is at
// most the rule is kept, to be normalised later, and is finite then (an
// infinite scale gives 0); a larger one is normalised at once. Below 0,
// every value is refused (kRefused) or normalised at once (kAtOnce).
int input_rule(double offset, double scale) {
    const auto o = std::bit_cast<std::uint64_t>(offset);
    const std::uint64_t s = std::bit_cast<std::uint64_t>(scale) & kDoubleMagnitude;
    if ((o & kDoubleExponent) == kDoubleExponent) return InputRules::kRefused;  // NaN, infinity
    if (s == 0 || s > kDoubleExponent) return InputRules::kRefused;             // 0, NaN
    const auto scale_exponent = static_cast<int>(s >> kDoubleMantissaBits);
    const auto offset_exponent = static_cast<int>((o & kDoubleExponent) >> kDoubleMantissaBits);
    // A subnormal scale lies below the bound the gap assumes.
    if (scale_exponent == 0 || offset_exponent - scale_exponent > kSafeExponentGap) {
        return InputRules::kAtOnce;
    }
    return std::min(scale_exponent + kSafeExponentGap - kFloatToDoubleBias,
                    kFloatExponentAllOnes - 1);
}

// The rules of a slot's inputs, made once per matrix, on its first input.
void make_rules(Slot& s, int rows, int cols) {
    const double* offsets = s.coffs + (rows - 2) * cols;
    const double* scales = offsets + cols;
    for (int k = 0; k < cols; ++k) {
        s.rules.rule[k] = static_cast<std::int16_t>(input_rule(offsets[k], scales[k]));
    }
    s.rules.ready = true;
}

// A float's biased exponent field (0 for zero and subnormals).
int exponent_field(float value) {
    return static_cast<int>((std::bit_cast<std::uint32_t>(value) & kFloatExponent) >>
                            kFloatMantissaBits);
}

// Input k's value normalised now, under the fixed environment, into x;
// false when it is not finite.
bool normalised_at_once(float raw, double offset, double scale, double& x) {
    const FixedFloatEnv fixed_env(raw, offset, scale);  // read after the words are set
    x = fixed_env.result(tavo_pass::normalised(raw, offset, scale));
    return std::isfinite(x);
}

// How an input takes a value: kept raw, to be normalised later; normalised
// now (the value in hand); or refused.
enum class Take : std::uint8_t { kHold, kStore, kRefuse };

// How input k takes `value`, by its rule (made): for kStore, the normalised
// value is left in x. Stores nothing, so that a call setting many inputs can
// first learn whether every one takes its value.
Take take(const Slot& s, int k, float value, double& x) {
    const int field = exponent_field(value);
    if (field == kFloatExponentAllOnes) return Take::kRefuse;  // NaN, infinity
    const int rule = s.rules.rule[k];
    if (field <= rule) return Take::kHold;
    if (rule == InputRules::kRefused) return Take::kRefuse;
    const int rows = s.aDimes.iRows;
    const int cols = s.aDimes.iCols;
    const bool finite = normalised_at_once(value, s.coffs[(rows - 2) * cols + k],
                                           s.coffs[(rows - 1) * cols + k], x);
    return finite ? Take::kStore : Take::kRefuse;
}

// Input k takes `value` as `how` says (never kRefuse).
void store(Slot& s, int k, float value, Take how, double x) {
    if (how == Take::kHold) {
        s.pending.hold(k, value);
    } else {
        s.Data[k] = x;
        s.pending.settle(k);
    }
}

// The rules, made on the first input after a load.
void ensure_rules(Slot& s) {
    if (!s.rules.ready) make_rules(s, s.aDimes.iRows, s.aDimes.iCols);
}

// TAVO_INPUT beyond its common case (kept to be normalised later, the rules
// made): an empty slot, the first input of a matrix, and values refused or
// normalised at once by the rule. Out of line, so that the common case
// keeps to a few registers.
[[gnu::noinline, gnu::cold]] std::int16_t input_by_rule(Slot& s, int k, float value) {
    if (s.coffs == nullptr) return 0;
    ensure_rules(s);
    double x = 0.0;
    const Take how = take(s, k, value, x);
    if (how == Take::kRefuse) return 0;
    store(s, k, value, how, x);
    s.forget_outputs();
    return 1;
}

// The loaded slot that inputs 1..count of `values` may go to, or null (an
// empty slot, a number or count out of range, no values).
Slot* slot_for_inputs(std::int16_t slot, std::int16_t count, const float* values) {
    const int i = slot_index(slot);
    if (i < 0 || slots[i].coffs == nullptr || values == nullptr) return nullptr;
    if (count < 0 || count > slots[i].aDimes.iCols) return nullptr;
    return &slots[i];
}

// The number (1-based) of the first of inputs 1..count that refuses its
// value, or 0 when each takes its own.
int first_refused(Slot& s, int count, const float* values) {
    ensure_rules(s);
    for (int k = 0; k < count; ++k) {
        double x = 0.0;
        if (take(s, k, values[k], x) == Take::kRefuse) return k + 1;
    }
    return 0;
}

// TAVO_INPUTS and TAVO_CHECK_INPUTS: 1 when inputs 1..count all take their
// values, which `apply` then stores; else 0, *refused naming the first input
// refused (0 for the call itself).
template <bool apply>
std::int16_t inputs(std::int16_t slot, std::int16_t count, const float* values,
                    std::int16_t* refused) {
    if (refused != nullptr) *refused = 0;
    Slot* s = slot_for_inputs(slot, count, values);
    if (s == nullptr) return 0;
    const int first = first_refused(*s, count, values);
    if (first != 0) {
        if (refused != nullptr) *refused = static_cast<std::int16_t>(first);
        return 0;
    }
    if constexpr (apply) {
        if (count == 0) return 1;
        for (int k = 0; k < count; ++k) {
            double x = 0.0;
            const Take how = take(*s, k, values[k], x);
            store(*s, k, values[k], how, x);
        }
        s->forget_outputs();
    }
    return 1;
}

// From this many inputs, all of them pending (as when a script sets every
// input each bar) are normalised in one vector pass: below it, the call out
// costs more than the vectors save.
constexpr int kNormalisePassFrom = 8;

// Under the fixed environment: the pending inputs into Data.
void normalise_pending(Slot& s, int rows, int cols) {
    PendingInputs& p = s.pending;
    const double* offsets = s.coffs + (rows - 2) * cols;
    const double* scales = offsets + cols;
    if (cols >= kNormalisePassFrom && p.waiting_count(cols) == cols) {
        tavo_pass::normalise({p.raw, offsets, scales, cols, s.Data});
    } else {
        for (int k = 0; k < cols; ++k) {
            if (p.waiting(k)) s.Data[k] = tavo_pass::normalised(p.raw[k], offsets[k], scales[k]);
        }
    }
    p.clear();
}

// Below this many outputs their column walks are short enough.
constexpr int kOnePassFrom = 16;

// Output m: the sum of its terms in ascending input order, carried as a
// double from term to term and rounded to float only at the end.
float column_walk(const double* c, const double* d, int weight_rows, int cols, int m) {
    double sum = 0.0;
    for (int j = 0; j < weight_rows; ++j) sum = c[j * cols + m] * d[j] + sum;
    return static_cast<float>(sum);
}

// Output m of the current inputs into *out, computed under the fixed
// environment once the pending inputs are normalised: by its column walk,
// or with every output in one pass that the cache keeps. Out of line, and
// called last, so that a cached read keeps to a few registers.
[[gnu::noinline]] std::int16_t computed_output(Slot& s, int m, float* out) {
    const FixedFloatEnv fixed_env;
    const int rows = s.aDimes.iRows;
    const int cols = s.aDimes.iCols;
    normalise_pending(s, rows, cols);
    OutputCache& cache = s.outputs;
    if (!cache.counted_read_takes_pass() || cols < kOnePassFrom) {
        *out = fixed_env.result(column_walk(s.coffs, s.Data, rows - 2, cols, m));
        return 1;
    }
    tavo_pass::project({s.coffs, s.Data, rows - 2, cols, cache.sums, cache.values});
    cache.valid = true;
    *out = cache.values[m];
    return 1;
}

// TAVO_OUTPUT without a cached value: an empty slot (never cached) answers
// 0.0 for any number; a loaded one computes.
[[gnu::noinline]] std::int16_t uncached_output(Slot& s, std::int16_t index, float* out) {
    if (s.coffs == nullptr) {
        *out = 0.0f;
        return 1;
    }
    const int m = position(index, s.aDimes.iCols);
    if (m < 0) return 0;
    return computed_output(s, m, out);
}

}  // namespace
}  // namespace qor

extern "C" {

// No floating-point arithmetic but in the rare inputs normalised at once,
// which fix the environment themselves (input_by_rule).
// Rules not yet made are kUnmade, rules are made only for a loaded slot, and
// none keeps a value whose exponent is all ones (NaN, infinity): one
// comparison leaves the common case for every other.
QOR_API(int16_t) TAVO_INPUT(int16_t slot, int16_t index, float value) {
    using namespace qor;
    const int i = slot_index(slot);
    if (i < 0) return 0;
    Slot& s = slots[i];
    const int k = position(index, s.aDimes.iCols);  // an empty slot's may be stale
    if (k < 0) return 0;
    if (exponent_field(value) > s.rules.rule[k]) {
        return input_by_rule(s, k, value);
    }
    s.pending.hold(k, value);
    s.forget_outputs();
    return 1;
}

// Every value is judged before any is stored, as TAVO_INPUT judges it; the
// values normalised at once are normalised again when stored, under the
// fixed environment both times, so alike.
QOR_API(int16_t) TAVO_INPUTS(int16_t slot, int16_t count, const float* values, int16_t* refused) {
    return qor::inputs<true>(slot, count, values, refused);
}

QOR_API(int16_t)
TAVO_CHECK_INPUTS(int16_t slot, int16_t count, const float* values, int16_t* refused) {
    return qor::inputs<false>(slot, count, values, refused);
}

// Only the computing branch fixes the floating-point environment: a read of
// a cached output or of an empty slot does no arithmetic, and most reads are
// cached ones, where the environment's read would be most of the call. It
// normalises the pending inputs first.
QOR_API(int16_t) TAVO_OUTPUT(int16_t slot, int16_t index, float* out) {
    using namespace qor;
    const int i = slot_index(slot);
    if (i < 0 || out == nullptr) return 0;
    Slot& s = slots[i];
    if (!s.outputs.valid) return uncached_output(s, index, out);
    const int m = position(index, s.aDimes.iCols);
    if (m < 0) return 0;
    *out = s.outputs.served(m);
    return 1;
}

}  // extern "C"
