// The average's lockstep form for W lanes of doubles, written with the
// compiler's vector types; lockstep_avx2.cpp and lockstep_avx512.cpp each
// include it once, compiled for their unit (see lockstep.cpp for the form).
//
// Only what this header defines (all of it internal to the including file),
// the intrinsic operations and the maths library's functions run with that
// unit's instructions: the band filter's window steps and the length step
// are called out of line, in the library's plain code. No inline function of
// another header is called, whose out-of-line copy the linker could
// otherwise take from here for code that runs on any processor.
#pragma once

#include <math.h>

#if defined(__AVX2__) || defined(__AVX512F__)
#include <immintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qor/layout.hpp"
#include "vexa/band_filter.hpp"
#include "vexa/lockstep.hpp"
#include "vexa/vexa.hpp"

namespace qor::vexa_lockstep {
namespace {

// sVexaState's float cells, as vexa.hpp names them. The lanes hold cells
// 1..26 but fLookbackWt, which only the smoothing start-up writes.
constexpr int kSample = 1;
constexpr int kPhaseGain = 2;
constexpr int kUpperBand = 3;
constexpr int kMinus2Dyn = 4;
constexpr int kUpperDist = 5;
constexpr int kDynSmooth = 6;
constexpr int kLowerBand = 7;
constexpr int kDynSq = 8;
constexpr int kLowerDist = 9;
constexpr int kBaseSmooth = 10;
constexpr int kDynExp = 11;
constexpr int kRefVol = 12;
constexpr int kLookbackWt = 13;
constexpr int kBandGain = 14;
constexpr int kEffLength = 15;
constexpr int kLenParam = 16;
constexpr int kRatioPower = 17;
constexpr int kBaseBandGain = 18;
constexpr int kLogLength = 19;
constexpr int kBarVol = 20;
constexpr int kStep = 21;
constexpr int kStepGain = 22;
constexpr int kResult = 23;
constexpr int kStage1 = 24;
constexpr int kStage2 = 25;
constexpr int kPhased = 26;
constexpr int kCells = 27;  // cell numbers below this; 0 is the marker

// The band filter's record (filter_cells in band_filter.hpp), its window
// and band, and the bounds within which its sums cannot overflow.
constexpr int kRawSum = 1;
constexpr int kOutAvg = 2;
constexpr int kBandSum = 3;
constexpr int kNewAvg = 4;
constexpr int kFillHi = layout::filter::lFillHi;
constexpr int kFillLo = layout::filter::lFillLo;
constexpr int kAvgPos = layout::filter::lAvgPos;
constexpr int kRawPos = layout::filter::lRawPos;
constexpr int kOutPos = layout::filter::lOutPos;
constexpr int kInPos = layout::filter::lInPos;
constexpr int kStepCell = layout::filter::lStep;
constexpr int kCount = layout::filter::lCount;
constexpr std::int64_t kWindowSize = layout::filter::kWindowSize;
constexpr std::int64_t kRawSize = layout::filter::kRawSize;
constexpr std::int64_t kBandLo = layout::filter::kBandLo;
constexpr std::int64_t kBandHi = layout::filter::kBandHi;
constexpr double kBandWidth = kBandHi - kBandLo + 1;
// Samples are at most 2^121, so averages stay below this and the sum of ten
// below kLargestRawSum; states within them keep every sum finite.
constexpr double kLargestAverage = 0x1p122;
constexpr double kLargestRawSum = 0x1p126;

constexpr double kTiny = 1e-10f;  // added to every filter sample
constexpr float kLargestSample = 0x1p121f;
constexpr double kLargestFloat = 3.40282346638528859812e+38;  // FLT_MAX
constexpr double kPhaseScale = 0.01f;
constexpr double kPhaseLimit = 100.0;
constexpr double kMinPhaseGain = 0.5;
constexpr double kMaxPhaseGain = 2.5;
constexpr double kMidPhaseGain = 1.5;
constexpr std::uint32_t kExponentBits = 0x7F800000u;
constexpr std::uint32_t kQuietNaN = 0x7FC00000u;  // what the export returns for a skipped bar
constexpr std::int64_t kMagnitudeBits = 0x7FFFFFFFFFFFFFFF;  // all but the sign

template <int W>
struct Vec {
    typedef double D __attribute__((vector_size(8 * W)));
    typedef float F __attribute__((vector_size(4 * W)));
    typedef std::int64_t M __attribute__((vector_size(8 * W)));  // lane masks: -1 or 0
    typedef std::uint32_t U __attribute__((vector_size(4 * W)));
    typedef std::int32_t I __attribute__((vector_size(4 * W)));
};

// W series as they stand between bars: the average's float cells widened
// to double, which lanes have computed a bar since they were loaded, the
// length their length cells were derived from, and the band filter's
// arrays, which stay in the host's cells.
template <int W>
struct Lanes {
    using D = typename Vec<W>::D;
    using M = typename Vec<W>::M;
    D cell[kCells];
    M computed;
    M have_length;
    M length_bits;
    // The band filter's record: its sums, the averages that entered and
    // left last, its ring positions and the window positions of the last
    // update; its window and rings stay in the host's cells.
    D raw_sum, band_sum, out_avg, new_avg;
    M avg_pos, raw_pos, out_pos, in_pos;
    Cell* filter[W];
    Cell* window[W];
    Cell* avg_ring[W];
    Cell* raw_ring[W];
    M windows, avg_rings, raw_rings;  // the same addresses, for gathers
};

// Where the lanes round to float. A test builds its own copy of this form
// with QOR_LOCKSTEP_ROUNDING_PROBE defined, to drop one of them and see its
// fixtures tell.
enum class Rounding {
    distance,
    band,
    dynamic_exponent,
    first_stage,
    second_stage,
    step,
    result,
    raw_sum,
    band_sum,
};

#if defined(QOR_LOCKSTEP_ROUNDING_PROBE)
inline int skipped_rounding = -1;
#endif

template <int W>
inline typename Vec<W>::D round_to_float(typename Vec<W>::D x) {
    using V = Vec<W>;
    return __builtin_convertvector(__builtin_convertvector(x, typename V::F), typename V::D);
}

template <int W, Rounding kWhere>
inline typename Vec<W>::D stored(typename Vec<W>::D x) {
#if defined(QOR_LOCKSTEP_ROUNDING_PROBE)
    if (skipped_rounding == static_cast<int>(kWhere)) return x;
#endif
    return round_to_float<W>(x);
}

// x held within the float range, as within_float_range holds it.
template <int W>
inline typename Vec<W>::D within_range(typename Vec<W>::D x) {
    using D = typename Vec<W>::D;
    const D low = D{} - kLargestFloat;
    const D high = D{} + kLargestFloat;
    return x < low ? low : (high < x ? high : x);
}

template <int W>
inline typename Vec<W>::D magnitude(typename Vec<W>::D x) {
    using V = Vec<W>;
    return (typename V::D)((typename V::M)x & (kMagnitudeBits + typename V::M{}));
}

template <int W>
inline bool any(typename Vec<W>::M m) {
    std::int64_t bits = 0;
    for (int i = 0; i < W; ++i) bits |= m[i];
    return bits != 0;
}

inline std::uint32_t cell_bits(const Cell* s, int k) {
    std::uint32_t v;
    std::memcpy(&v, s[k].bytes, sizeof v);
    return v;
}
inline std::int32_t int_cell(const Cell* s, int k) {
    std::int32_t v;
    std::memcpy(&v, s[k].bytes, sizeof v);
    return v;
}
inline float float_cell(const Cell* s, int k) {
    float v;
    std::memcpy(&v, s[k].bytes, sizeof v);
    return v;
}
inline void set_float_cell(Cell* s, int k, float v) { std::memcpy(s[k].bytes, &v, sizeof v); }
inline void set_int_cell(Cell* s, int k, std::int32_t v) { std::memcpy(s[k].bytes, &v, sizeof v); }

inline bool within(std::int32_t v, std::int32_t low, std::int32_t high) {
    return v >= low && v <= high;
}

inline double magnitude(double x) { return x < 0.0 ? -x : x; }

// Whether cells 1..n hold numbers of at most kLargestAverage in size (NaN
// fails).
inline bool values_within(const Cell* a, std::int64_t n) {
    for (int k = 1; k <= n; ++k) {
        if (!(magnitude(float_cell(a, k)) <= kLargestAverage)) return false;
    }
    return true;
}

// Whether a series is one the lanes compute exactly as the export does: all
// arrays present, initialised, past its learning (the history full, the
// samples adaptive, the filter steady, its positions in their ranges) and
// every float cell the lanes hold finite (a NaN, signalling or not, stays
// with the export, which may keep its bits), the window's and rings' values
// within kLargestAverage and the ten-sample sum within kLargestRawSum. From
// there each bar is the same chain of steps, every value the export holds
// within the float range held there alike and the filter's sums finite, so
// no lane meets a NaN of its own (whose bits could differ from the
// export's where two meet).
inline bool in_common_path(Cell* const* arrays) {
    for (std::size_t k = 0; k < kArrays; ++k) {
        if (arrays[k] == nullptr) return false;
    }
    using namespace layout::vexa;
    using layout::filter::kFirstFillHi;
    using layout::filter::kRawSize;
    using layout::filter::kSteadyCount;
    using layout::filter::kWindowSize;
    const Cell* v = arrays[kMain];
    const Cell* s = arrays[kFilter];
    if (int_cell(v, lMarker) != kMarker || int_cell(v, lBarsStored) != kHistoryLength ||
        int_cell(v, lSamplesSeen) != kAdaptive || int_cell(v, lFirstPending) != 0) {
        return false;
    }
    if (int_cell(s, kCount) != kSteadyCount || !within(int_cell(s, kAvgPos), 0, kWindowSize) ||
        !within(int_cell(s, kRawPos), 0, kRawSize) ||
        !within(int_cell(s, kFillHi), kFirstFillHi, kWindowSize) ||
        !within(int_cell(s, kFillLo), 1, kFirstFillHi + 1)) {
        return false;
    }
    for (int k = 1; k < kCells; ++k) {
        if ((cell_bits(v, k) & kExponentBits) == kExponentBits) return false;
    }
    for (int k = kRawSum; k <= kNewAvg; ++k) {
        if ((cell_bits(s, k) & kExponentBits) == kExponentBits) return false;
    }
    return magnitude(float_cell(s, kRawSum)) <= kLargestRawSum &&
           values_within(arrays[kWindow], kWindowSize) &&
           values_within(arrays[kAvgRing], kWindowSize) &&
           values_within(arrays[kRawRing], kRawSize);
}

// Loads series first..first + W - 1 into lanes; false (and nothing loaded
// that matters) when one is outside the common path.
template <int W>
bool load_lanes(Lanes<W>& l, const Block& block, std::size_t first) {
    double cells[kCells][W];
    for (int i = 0; i < W; ++i) {
        Cell* const* arrays = block.arrays + kArrays * (first + static_cast<std::size_t>(i));
        if (!in_common_path(arrays)) return false;
        for (int k = 0; k < kCells; ++k) cells[k][i] = float_cell(arrays[kMain], k);
        l.filter[i] = arrays[kFilter];
        l.window[i] = arrays[kWindow];
        l.avg_ring[i] = arrays[kAvgRing];
        l.raw_ring[i] = arrays[kRawRing];
        l.windows[i] = reinterpret_cast<std::intptr_t>(l.window[i]);
        l.avg_rings[i] = reinterpret_cast<std::intptr_t>(l.avg_ring[i]);
        l.raw_rings[i] = reinterpret_cast<std::intptr_t>(l.raw_ring[i]);
    }
    for (int k = 0; k < kCells; ++k) std::memcpy(&l.cell[k], cells[k], sizeof l.cell[k]);
    for (int i = 0; i < W; ++i) {
        const Cell* s = l.filter[i];
        l.raw_sum[i] = float_cell(s, kRawSum);
        l.out_avg[i] = float_cell(s, kOutAvg);
        l.band_sum[i] = float_cell(s, kBandSum);
        l.new_avg[i] = float_cell(s, kNewAvg);
        l.avg_pos[i] = int_cell(s, kAvgPos);
        l.raw_pos[i] = int_cell(s, kRawPos);
        l.out_pos[i] = int_cell(s, kOutPos);
        l.in_pos[i] = int_cell(s, kInPos);
    }
    l.computed = typename Vec<W>::M{};
    l.have_length = typename Vec<W>::M{};
    l.length_bits = typename Vec<W>::M{};
    return true;
}

// Stores the cells of the lanes that computed a bar: every float cell a
// computing bar writes, and lReplayDepth, which it sets to 0.
template <int W>
void store_lanes(const Lanes<W>& l, const Block& block, std::size_t first) {
    for (int i = 0; i < W; ++i) {
        if (l.computed[i] == 0) continue;
        Cell* v = block.arrays[kArrays * (first + static_cast<std::size_t>(i)) + kMain];
        for (int k = 1; k < kCells; ++k) {
            if (k != kLookbackWt) set_float_cell(v, k, static_cast<float>(l.cell[k][i]));
        }
        set_int_cell(v, layout::vexa::lReplayDepth, 0);
        Cell* s = l.filter[i];
        set_float_cell(s, kRawSum, static_cast<float>(l.raw_sum[i]));
        set_float_cell(s, kOutAvg, static_cast<float>(l.out_avg[i]));
        set_float_cell(s, kBandSum, static_cast<float>(l.band_sum[i]));
        set_float_cell(s, kNewAvg, static_cast<float>(l.new_avg[i]));
        set_int_cell(s, kAvgPos, static_cast<std::int32_t>(l.avg_pos[i]));
        set_int_cell(s, kRawPos, static_cast<std::int32_t>(l.raw_pos[i]));
        set_int_cell(s, kOutPos, static_cast<std::int32_t>(l.out_pos[i]));
        set_int_cell(s, kInPos, static_cast<std::int32_t>(l.in_pos[i]));
        set_int_cell(s, kStepCell, 1);  // both searches end with a step of 1
    }
}

template <int W>
[[gnu::always_inline]] inline typename Vec<W>::D widened(const float* row) {
    typename Vec<W>::F f;
    std::memcpy(&f, row, sizeof f);
    return __builtin_convertvector(f, typename Vec<W>::D);
}

// The length step, for the lanes whose length differs from the one their
// cells were derived from (or who have none yet): out of line, with the
// export's own code, so its log and divisions are the export's and run only
// when a length changes.
template <int W>
[[gnu::always_inline]] inline void take_lengths(Lanes<W>& l, typename Vec<W>::M go,
                                                const float* row) {
    using V = Vec<W>;
    typename V::U raw;
    std::memcpy(&raw, row, sizeof raw);
    const typename V::M bits = __builtin_convertvector(raw, typename V::M);
    const typename V::M changed = go & (~l.have_length | (bits != l.length_bits));
    if (!any<W>(changed)) return;
    for (int i = 0; i < W; ++i) {
        if (changed[i] == 0) continue;
        const LengthValues lv = length_values(static_cast<double>(row[i]));
        l.cell[kLenParam][i] = lv.len_param;
        l.cell[kLogLength][i] = lv.log_length;
        l.cell[kRatioPower][i] = lv.ratio_power;
        l.cell[kEffLength][i] = lv.eff_length;
        l.cell[kBaseBandGain][i] = lv.base_band_gain;
        l.cell[kBaseSmooth][i] = lv.base_smooth;
    }
    l.length_bits = changed ? bits : l.length_bits;
    l.have_length |= changed;
}

// The phase step: a phase that is not a number takes the lowest gain.
template <int W>
[[gnu::always_inline]] inline typename Vec<W>::D phase_gain(typename Vec<W>::D phase) {
    using D = typename Vec<W>::D;
    const D inside = phase * kPhaseScale + kMidPhaseGain;
    const D below = phase >= -kPhaseLimit ? inside : D{} + kMinPhaseGain;
    return round_to_float<W>(phase > kPhaseLimit ? D{} + kMaxPhaseGain : below);
}

// The lanes of a mask, listed, so that calls made for them follow one
// another without a branch on each lane, whose outcome is as good as random.
template <int W>
struct LaneList {
    int lane[W];
    int count = 0;
};

template <int W>
[[gnu::always_inline]] inline LaneList<W> lanes_of(typename Vec<W>::M m) {
    LaneList<W> list;
    for (int i = 0; i < W; ++i) {
        list.lane[list.count] = i;
        list.count += static_cast<int>(m[i] & 1);
    }
    return list;
}

// x raised to y in the listed lanes (x elsewhere): the maths library's pow,
// one lane at a time, the export's own call. The lists leave out the lanes
// where y is 1, where pow gives x and the export leaves the call out.
template <int W>
[[gnu::always_inline]] inline void raise(typename Vec<W>::D& x, typename Vec<W>::D y,
                                         const LaneList<W>& call) {
    for (int k = 0; k < call.count; ++k) {
        const int i = call.lane[k];
        x[i] = ::pow(x[i], y[i]);
    }
}

// Lanes of one gather instruction of this unit (0: none).
#if defined(__AVX512F__)
constexpr int kGatherLanes = 8;
#elif defined(__AVX2__)
constexpr int kGatherLanes = 4;
#else
constexpr int kGatherLanes = 0;
#endif

// The floats at W addresses (a cell's value is its first 4 bytes), widened:
// gather instructions where the unit has them, else one lane at a time.
template <int W>
[[gnu::always_inline]] inline typename Vec<W>::D gather(typename Vec<W>::M address) {
    using V = Vec<W>;
    typename V::F f;
    if constexpr (W == kGatherLanes) {
#if defined(__AVX512F__)
        // The masked form: the plain one leaves GCC 12 warning of its
        // unset source.
        const __m256i bits = _mm512_mask_i64gather_epi32(_mm256_setzero_si256(), 0xFF,
                                                         (__m512i)address, nullptr, 1);
#elif defined(__AVX2__)
        const __m128i bits = _mm256_i64gather_epi32(nullptr, (__m256i)address, 1);
#else
        const typename V::U bits{};
#endif
        std::memcpy(&f, &bits, sizeof f);
    } else if constexpr (kGatherLanes != 0 && W == 2 * kGatherLanes) {
        typename Vec<W / 2>::M half[2];
        std::memcpy(half, &address, sizeof half);
        const typename Vec<W / 2>::D low = gather<W / 2>(half[0]);
        const typename Vec<W / 2>::D high = gather<W / 2>(half[1]);
        typename V::D x;
        std::memcpy(&x, &low, sizeof low);
        std::memcpy(reinterpret_cast<char*>(&x) + sizeof low, &high, sizeof high);
        return x;
    } else {
        for (int i = 0; i < W; ++i) {
            std::memcpy(&f[i], reinterpret_cast<const void*>(address[i]), sizeof(float));
        }
    }
    return __builtin_convertvector(f, typename V::D);
}

constexpr std::int64_t kCellBytes = sizeof(Cell);

// Cell k of each lane's array, widened, from the arrays' addresses.
template <int W>
[[gnu::always_inline]] inline typename Vec<W>::D gather(typename Vec<W>::M arrays,
                                                        typename Vec<W>::M k) {
    return gather<W>(arrays + k * kCellBytes);
}

template <int W>
[[gnu::always_inline]] inline typename Vec<W>::D gather(typename Vec<W>::M arrays,
                                                        std::int64_t k) {
    return gather<W>(arrays + k * kCellBytes);
}

// Ring positions count down and start again at the ring's length after 1.
template <int W>
inline typename Vec<W>::M next_ring_position(typename Vec<W>::M pos, std::int64_t length) {
    return pos > 1 ? pos - 1 : typename Vec<W>::M{} + length;
}

// One bar of K groups of W series, in four phases, each run for every group
// before the next phase, so that the groups' chains of dependent steps
// overlap, and the calls one lane at a time (the windows, pow) follow one
// another for all groups:
//   1. the lengths, the phase, the distances from the bands, the bar's
//      volatility and the filter's ring sums and averages;
//   2. (the windows: searches, band changes and moves, out of line) the
//      band sum, the reference and the lanes whose volatility ratio needs pow;
//   3. the dynamic exponent, and the lanes that need pow for the band gain and
//      the smoothing factor;
//   4. the bands and the smoothing stages.
// Lanes whose price is not finite keep every cell and answer NaN, as the
// export skips the bar.
template <int W>
struct BarSteps {
    using D = typename Vec<W>::D;
    using M = typename Vec<W>::M;
    M go;
    D p, gain, upper_dist, lower_dist, bar_vol;
    typename Vec<W>::F sample;
    M avg_pos, raw_pos;
    D raw_sum, v, leaving;
    LaneList<W> lanes;  // the lanes of go, in order
    int first_step;     // their first WindowStep
    D ref, r, dyn_exp, root;
    M quiet;
    LaneList<W> ratio_calls, gain_calls, smooth_calls;
};

// Phase 1 for one group; appends its lanes' window steps at steps[n].
template <int W>
[[gnu::always_inline]] inline void bar_start(Lanes<W>& l, BarSteps<W>& t, const float* prices,
                                             const float* lengths, const float* phases,
                                             WindowStep* steps, int& n) {
    using V = Vec<W>;
    using D = typename V::D;
    using M = typename V::M;
    typename V::U bits;
    std::memcpy(&bits, prices, sizeof bits);
    t.go = __builtin_convertvector((bits & kExponentBits) != kExponentBits, M);
    t.p = t.go ? widened<W>(prices) : l.cell[kSample];
    take_lengths<W>(l, t.go, lengths);
    t.gain = phase_gain<W>(widened<W>(phases));
    const D* c = l.cell;
    t.upper_dist = stored<W, Rounding::distance>(within_range<W>(t.p - c[kUpperBand]));
    t.lower_dist = stored<W, Rounding::distance>(within_range<W>(t.p - c[kLowerBand]));
    const D upper_vol = magnitude<W>(t.upper_dist);
    const D lower_vol = magnitude<W>(t.lower_dist);
    t.bar_vol = upper_vol > lower_vol ? upper_vol : lower_vol;
    t.sample = __builtin_convertvector(t.bar_vol + kTiny, typename V::F);
    t.sample = kLargestSample < t.sample ? kLargestSample + typename V::F{} : t.sample;

    // The band filter's steady update, as mFilt_update makes it: ring
    // positions, the ten-sample sum and its average in lanes.
    t.avg_pos = next_ring_position<W>(l.avg_pos, kWindowSize);
    t.raw_pos = next_ring_position<W>(l.raw_pos, kRawSize);
    const D s = __builtin_convertvector(t.sample, D);
    t.raw_sum = stored<W, Rounding::raw_sum>((s - gather<W>(l.raw_rings, t.raw_pos)) + l.raw_sum);
    t.v = round_to_float<W>(t.raw_sum / static_cast<double>(kRawSize));
    t.leaving = gather<W>(l.avg_rings, t.avg_pos);
    t.lanes = lanes_of<W>(t.go);
    t.first_step = n;
    for (int k = 0; k < t.lanes.count; ++k) {
        const int i = t.lanes.lane[k];
        set_float_cell(l.raw_ring[i], static_cast<int>(t.raw_pos[i]), t.sample[i]);
        set_float_cell(l.avg_ring[i], static_cast<int>(t.avg_pos[i]), static_cast<float>(t.v[i]));
        steps[n++] = {l.window[i], static_cast<float>(t.leaving[i]), static_cast<float>(t.v[i]),
                      0, 0, 0.0f, 0.0f};
    }
}

// Phase 2: the band sum from the window's steps, the band mean as the
// reference, and the lanes whose ratio to it needs pow: those with a
// positive reference that the bar is more volatile than (or that is not
// finite). The ratio's pow is left to the caller.
template <int W>
[[gnu::always_inline]] inline void bar_reference(Lanes<W>& l, BarSteps<W>& t,
                                                 const WindowStep* steps) {
    using D = typename Vec<W>::D;
    using M = typename Vec<W>::M;
    const M go = t.go;
    M out = l.out_pos, in = l.in_pos;
    D added{}, subtracted{};
    for (int k = 0; k < t.lanes.count; ++k) {
        const int i = t.lanes.lane[k];
        const WindowStep& st = steps[t.first_step + k];
        out[i] = st.out;
        in[i] = st.in;
        added[i] = st.added;
        subtracted[i] = st.subtracted;
    }
    const D band_sum =
        stored<W, Rounding::band_sum>(round_to_float<W>(l.band_sum + added) - subtracted);
    l.avg_pos = go ? t.avg_pos : l.avg_pos;
    l.raw_pos = go ? t.raw_pos : l.raw_pos;
    l.out_pos = out;
    l.in_pos = in;
    l.raw_sum = go ? t.raw_sum : l.raw_sum;
    l.band_sum = go ? band_sum : l.band_sum;
    l.out_avg = go ? t.leaving : l.out_avg;
    l.new_avg = go ? t.v : l.new_avg;
    t.ref = go ? round_to_float<W>(band_sum / kBandWidth) : l.cell[kRefVol];

    const M positive = t.ref > 0.0;
    t.quiet = positive & (t.bar_vol <= t.ref) & (t.ref <= kLargestFloat);
    const M call = go & positive & ~t.quiet;
    t.ratio_calls = lanes_of<W>(call);
    t.r = call ? t.bar_vol / (call ? t.ref : D{} + 1.0) : l.cell[kLogLength];
}

// Phase 3: the dynamic exponent as the export forms it (1 where the bar is
// no more volatile than a finite, positive reference, fLogLength where the
// reference is not positive, else the ratio raised to fRatioPower within
// 1..fLogLength), and the lanes whose pows it does not leave out (an
// exponent of 1 gives the base itself).
template <int W>
[[gnu::always_inline]] inline void bar_exponent(const Lanes<W>& l, BarSteps<W>& t) {
    using D = typename Vec<W>::D;
    const D log_length = l.cell[kLogLength];
    D r = t.r;
    r = log_length < r ? log_length : r;  // only the pows can pass it
    r = t.quiet ? D{} + 1.0 : r;
    r = r < 1.0 ? D{} + 1.0 : r;
    t.dyn_exp = stored<W, Rounding::dynamic_exponent>(r);
    t.root = t.dyn_exp;
    for (int i = 0; i < W; ++i) t.root[i] = __builtin_sqrt(t.dyn_exp[i]);
    t.gain_calls = lanes_of<W>(t.go & (t.root != 1.0));
    t.smooth_calls = lanes_of<W>(t.go & (t.dyn_exp != 1.0));
}

// Phase 4: the bands and the three smoothing stages, from the band gain and
// the smoothing factor (their pows made); the cells taken and the values
// written.
template <int W>
[[gnu::always_inline]] inline void bar_finish(Lanes<W>& l, const BarSteps<W>& t,
                                              typename Vec<W>::D band_gain,
                                              typename Vec<W>::D dyn, float* values) {
    using V = Vec<W>;
    using D = typename V::D;
    D* c = l.cell;
    const D p = t.p;
    band_gain = round_to_float<W>(band_gain);
    dyn = round_to_float<W>(dyn);
    const D upper = t.upper_dist > 0.0 ? p
                                       : stored<W, Rounding::band>(
                                             within_range<W>(p - t.upper_dist * band_gain));
    const D lower = t.lower_dist < 0.0 ? p
                                       : stored<W, Rounding::band>(
                                             within_range<W>(p - t.lower_dist * band_gain));
    const D base = c[kBaseSmooth];
    const D stage1 = stored<W, Rounding::first_stage>((1.0 - dyn) * p + dyn * c[kStage1]);
    const D stage2 = stored<W, Rounding::second_stage>(
        within_range<W>((p - stage1) * (1.0 - base) + base * c[kStage2]));
    const D phased = round_to_float<W>(within_range<W>(t.gain * stage2 + stage1));
    const D minus2dyn = round_to_float<W>(dyn * -2.0);
    const D dyn_sq = round_to_float<W>(dyn * dyn);
    const D step_gain = round_to_float<W>(minus2dyn + dyn_sq + 1.0);
    const D step = stored<W, Rounding::step>(
        within_range<W>((phased - c[kResult]) * step_gain + dyn_sq * c[kStep]));
    const D result = stored<W, Rounding::result>(within_range<W>(step + c[kResult]));

    const typename V::M go = t.go;
    const auto take = [&](int k, D x) { c[k] = go ? x : c[k]; };
    take(kPhaseGain, t.gain);
    take(kSample, p);
    take(kUpperDist, t.upper_dist);
    take(kLowerDist, t.lower_dist);
    take(kBarVol, t.bar_vol);
    take(kRefVol, t.ref);
    take(kDynExp, t.dyn_exp);
    take(kBandGain, band_gain);
    take(kUpperBand, upper);
    take(kLowerBand, lower);
    take(kDynSmooth, dyn);
    take(kStage1, stage1);
    take(kStage2, stage2);
    take(kPhased, phased);
    take(kMinus2Dyn, minus2dyn);
    take(kDynSq, dyn_sq);
    take(kStepGain, step_gain);
    take(kStep, step);
    take(kResult, result);
    l.computed |= go;

    const typename V::F out = __builtin_convertvector(result, typename V::F);
    typename V::U out_bits;
    std::memcpy(&out_bits, &out, sizeof out_bits);
    out_bits = __builtin_convertvector(go, typename V::I) ? out_bits : kQuietNaN + typename V::U{};
    std::memcpy(values, &out_bits, sizeof out_bits);
}

template <int W, int K>
[[gnu::always_inline]] inline void bars(Lanes<W> (&l)[K], const Block& block, std::size_t at) {
    BarSteps<W> t[K];
    WindowStep steps[K * W];
    int n = 0;
    const auto row = [&](int k) { return at + static_cast<std::size_t>(k * W); };
    for (int k = 0; k < K; ++k) {
        bar_start<W>(l[k], t[k], block.prices + row(k), block.lengths + row(k),
                     block.phases + row(k), steps, n);
    }
    window_searches(steps, n);
    move_windows(steps, n);
    for (int k = 0; k < K; ++k) bar_reference<W>(l[k], t[k], steps);
    for (int k = 0; k < K; ++k) raise<W>(t[k].r, l[k].cell[kRatioPower], t[k].ratio_calls);
    for (int k = 0; k < K; ++k) bar_exponent<W>(l[k], t[k]);
    typename Vec<W>::D band_gain[K], dyn[K];
    for (int k = 0; k < K; ++k) {
        band_gain[k] = l[k].cell[kBaseBandGain];
        raise<W>(band_gain[k], t[k].root, t[k].gain_calls);
        dyn[k] = l[k].cell[kBaseSmooth];
        raise<W>(dyn[k], t[k].dyn_exp, t[k].smooth_calls);
    }
    for (int k = 0; k < K; ++k) {
        bar_finish<W>(l[k], t[k], band_gain[k], dyn[k], block.values + row(k));
    }
}

// Bars [b, last) of W series from `first` on, in lanes while they are in
// the common path; a group that is not runs through the export a stretch of
// bars at a time, then is looked at again.
constexpr std::size_t kExportStretch = 64;

template <int W, int K>
void run_groups(const Block& block, std::size_t first, std::size_t b, std::size_t last) {
    while (b < last) {
        Lanes<W> l[K];
        bool loaded = true;
        for (int k = 0; k < K && loaded; ++k) {
            loaded = load_lanes<W>(l[k], block, first + static_cast<std::size_t>(k * W));
        }
        if (!loaded) {
            if constexpr (K > 1) {
                for (int k = 0; k < K; ++k) {
                    run_groups<W, 1>(block, first + static_cast<std::size_t>(k * W), b, last);
                }
                return;
            } else {
                const std::size_t end = last - b > kExportStretch ? b + kExportStretch : last;
                run_export(block, first, W, b, end);
                b = end;
                continue;
            }
        }
        for (; b < last; ++b) {
            const std::size_t at = b * block.series + first;
            bars<W, K>(l, block, at);
            if (block.ready != nullptr) std::memset(block.ready + at, 1, K * W);
        }
        for (int k = 0; k < K; ++k) {
            store_lanes<W>(l[k], block, first + static_cast<std::size_t>(k * W));
        }
    }
}

// The whole block: groups of K * W series, then single groups of W, then
// the last series (fewer than W) through the export.
template <int W, int K>
void run_block(const Block& block) {
    std::size_t first = 0;
    for (; first + K * W <= block.series; first += K * W) {
        run_groups<W, K>(block, first, 0, block.bars);
    }
    for (; first + W <= block.series; first += W) run_groups<W, 1>(block, first, 0, block.bars);
    if (first < block.series) run_export(block, first, block.series - first, 0, block.bars);
}

}  // namespace
}  // namespace qor::vexa_lockstep
