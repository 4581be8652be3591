// The average's lockstep form for W lanes of doubles, written with the
// compiler's vector types; lockstep_avx2.cpp and lockstep_avx512.cpp each
// include it once, compiled for their unit (see lockstep.cpp for the form).
//
// Only what this header and ground/lanes.hpp define (all of it internal to
// the including file, as is window_counts.hpp), the intrinsic operations
// and the maths library's functions run with that unit's instructions: the
// length step is called out of line, in the library's plain code. No other
// header's inline function is called, whose out-of-line copy
// the linker could otherwise take from here for code that runs on any
// processor.
#pragma once

#include <math.h>

#if defined(__AVX2__) || defined(__AVX512F__)
#include <immintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ground/lanes.hpp"
#include "qor/layout.hpp"
#include "vexa/band_filter.hpp"
#include "vexa/lockstep.hpp"
#include "vexa/vexa.hpp"
#include "vexa/window_counts.hpp"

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

// A lane's window for a block, off its cells: positions 0..127 as floats
// at kWindowStart + k, so that vectors of this unit's floats line up with
// them; position 0 and those before it below every value, 128 on above
// (the search counts take them in and the moves read them). Only the
// positions 1..127 go back to the cells.
constexpr int kWindowStart = 16;
constexpr int kWindowFloats = kWindowStart + 128 + 16;
constexpr float kBelowAll = -__builtin_inff();
constexpr float kAboveAll = __builtin_inff();

struct alignas(64) LaneWindow {
    float at[kWindowFloats];
};

// Bytes of one vector register of this unit (0: the plain form the tests
// build).
#if defined(__AVX512F__)
constexpr int kUnitBytes = 64;
#elif defined(__AVX2__)
constexpr int kUnitBytes = 32;
#else
constexpr int kUnitBytes = 0;
#endif

// Floats of one vector compare of this unit (4 in the plain form, which
// counts and moves one value at a time).
constexpr int kWindowLanes = kUnitBytes != 0 ? kUnitBytes / 4 : 4;
constexpr int kWindowVectors = 128 / kWindowLanes;

// Doubles of one register of this unit, the lanes of one gather (0: none).
constexpr int kGatherLanes = kUnitBytes / 8;

// The counts window_counts.hpp takes, for both values of a steady update.
struct WindowCounts {
    int below_leaving, at_most_leaving, below_entering, at_most_entering;
};

// Positions 0..n of a sorted window that a compare holds for are the
// lowest ones, so its mask is a run of ones from bit 0: their count is the
// first zero bit. bsf, which every x86-64 has, finds it.
inline int run_from_bit_0(unsigned mask) { return __builtin_ctz(~mask); }

// Counts over positions 1..127 of a sorted window w (w points at position
// 0), in two steps without a chain through the window: the last value of
// each vector (the summary) tells how many whole vectors lie below x, then
// the vector that holds the boundary is counted. Position 0 lies below
// every value and is counted, then taken off. kAtMost: w <= x, else w < x.
#if defined(__AVX2__) || defined(__AVX512F__)
template <bool kAtMost>
[[gnu::always_inline]] inline unsigned compare_bits(__m256 a, __m256 xs) {
    return static_cast<unsigned>(_mm256_movemask_ps(kAtMost ? _mm256_cmp_ps(a, xs, _CMP_LE_OQ)
                                                            : _mm256_cmp_ps(a, xs, _CMP_LT_OQ)));
}

// The last of every 16 values: of each vector with AVX-512, of every other
// vector with AVX2.
struct WindowSummary {
    __m256 last;
};

[[gnu::always_inline]] inline WindowSummary summary_of(const float* w) {
    return {_mm256_i32gather_ps(w, _mm256_setr_epi32(15, 31, 47, 63, 79, 95, 111, 127),
                                sizeof(float))};
}
#endif

#if defined(__AVX512F__)
template <bool kAtMost>
[[gnu::always_inline]] inline int window_count(const float* w, const WindowSummary& s, float x) {
    const int vectors = run_from_bit_0(compare_bits<kAtMost>(s.last, _mm256_set1_ps(x)));
    const __m512 part = _mm512_load_ps(w + kWindowLanes * vectors);
    const __m512 xs = _mm512_set1_ps(x);
    const unsigned in_part = kAtMost ? _mm512_cmp_ps_mask(part, xs, _CMP_LE_OQ)
                                     : _mm512_cmp_ps_mask(part, xs, _CMP_LT_OQ);
    return kWindowLanes * vectors + run_from_bit_0(in_part) - 1;
}
#elif defined(__AVX2__)
// The summary marks every other vector's end, so the boundary is counted in
// the pair of vectors it lies in.
template <bool kAtMost>
[[gnu::always_inline]] inline int window_count(const float* w, const WindowSummary& s, float x) {
    constexpr int kPair = 2 * kWindowLanes;
    const __m256 xs = _mm256_set1_ps(x);
    const int pairs = run_from_bit_0(compare_bits<kAtMost>(s.last, xs));
    const float* part = w + kPair * pairs;
    const unsigned in_part = compare_bits<kAtMost>(_mm256_load_ps(part), xs) |
                             compare_bits<kAtMost>(_mm256_load_ps(part + kWindowLanes), xs) << 8;
    return kPair * pairs + run_from_bit_0(in_part) - 1;
}
#else
struct WindowSummary {};

inline WindowSummary summary_of(const float*) { return {}; }

template <bool kAtMost>
inline int window_count(const float* w, const WindowSummary&, float x) {
    int n = 0;
    for (int k = 1; k <= 127; ++k) n += kAtMost ? w[k] <= x : w[k] < x;
    return n;
}
#endif

[[gnu::always_inline]] inline WindowCounts window_counts(const float* w, float leaving,
                                                         float entering) {
    const WindowSummary s = summary_of(w);
    return {window_count<false>(w, s, leaving), window_count<true>(w, s, leaving),
            window_count<false>(w, s, entering), window_count<true>(w, s, entering)};
}

// The window's move, as shift_down and shift_up make it in the cells: the
// value at o leaves and v enters at insertion position p. For o < p the
// positions o..p-2 take the value above them and v lands at p-1; else
// p+1..o take the value below them and v lands at p. Every vector of the
// window is rewritten where the moving positions lie in it, with no branch
// on where they lie, and read before it or the one it reads from is
// written: from the bottom when the values move down, from the top when
// they move up.
[[gnu::always_inline]] inline void move_window(float* w, int o, int p, float v) {
    const bool down = o < p;
    const int first = down ? o : p + 1;
    const int moved = down ? p - 1 - o : o - p;
    const int at_v = down ? p - 1 : p;
#if defined(__AVX512F__) || defined(__AVX2__)
    const int source = down ? 1 : -1;
    const int step = down ? kWindowLanes : -kWindowLanes;
    float* at = w + (down ? 0 : 128 - kWindowLanes);
    // Each lane's position - first, compared unsigned with `moved`.
    const int start = static_cast<int>(at - w) - first;
#if defined(__AVX512F__)
    __m512i offset = _mm512_add_epi32(
        _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
        _mm512_set1_epi32(start));
    const __m512i count = _mm512_set1_epi32(moved);
    const __m512i next = _mm512_set1_epi32(step);
    for (int t = 0; t < kWindowVectors; ++t, at += step) {
        const __mmask16 in = _mm512_cmp_epu32_mask(offset, count, _MM_CMPINT_LT);
        _mm512_mask_storeu_ps(at, in, _mm512_loadu_ps(at + source));
        offset = _mm512_add_epi32(offset, next);
    }
#else
    // AVX2 compares signed only: both sides biased by 2^31, which adding to
    // the offsets keeps.
    constexpr unsigned kBias = 0x80000000u;
    const auto biased = [](int x) { return static_cast<int>(static_cast<unsigned>(x) ^ kBias); };
    __m256i offset = _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                      _mm256_set1_epi32(biased(start)));
    const __m256i count = _mm256_set1_epi32(biased(moved));
    const __m256i next = _mm256_set1_epi32(step);
    for (int t = 0; t < kWindowVectors; ++t, at += step) {
        const __m256 in = _mm256_castsi256_ps(_mm256_cmpgt_epi32(count, offset));
        _mm256_store_ps(at, _mm256_blendv_ps(_mm256_load_ps(at), _mm256_loadu_ps(at + source), in));
        offset = _mm256_add_epi32(offset, next);
    }
#endif
#else
    std::memmove(w + first, w + first + (down ? 1 : -1),
                 sizeof(float) * static_cast<std::size_t>(moved));
#endif
    w[at_v] = v;
}

// Whether positions 1..127 of a window ascend (none NaN; the counts above
// hold for such a window alone, and its moves keep it so).
inline bool ascending(const Cell* window) {
    for (int k = 1; k < kWindowSize; ++k) {
        if (!(float_cell(window, k) <= float_cell(window, k + 1))) return false;
    }
    return true;
}

// The cells' window into the lane's buffer, and back.
inline void take_window(LaneWindow& lw, const Cell* window) {
    float* w = lw.at + kWindowStart;
    for (int k = -kWindowStart; k <= 0; ++k) w[k] = kBelowAll;
    for (int k = 1; k <= kWindowSize; ++k) w[k] = float_cell(window, k);
    for (int k = kWindowSize + 1; k < kWindowFloats - kWindowStart; ++k) w[k] = kAboveAll;
}

inline void give_window(const LaneWindow& lw, Cell* window) {
    const float* w = lw.at + kWindowStart;
    for (int k = 1; k <= kWindowSize; ++k) set_float_cell(window, k, w[k]);
}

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
    M avg_rings, raw_rings;  // the same addresses, for gathers
    // Each lane's sorted window, moved here from its cells for the block,
    // and the addresses of their positions 0, for gathers.
    LaneWindow windows[W];
    M window_at;
};

// Where the lanes round to float (the places of stored<W, kWhere>).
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

// x held within the float range, as within_float_range holds it.
template <int W>
inline typename Vec<W>::D within_range(typename Vec<W>::D x) {
    using D = typename Vec<W>::D;
    const D low = D{} - kLargestFloat;
    const D high = D{} + kLargestFloat;
    return x < low ? low : (high < x ? high : x);
}

inline bool within(std::int32_t v, std::int32_t low, std::int32_t high) {
    return v >= low && v <= high;
}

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
        if (!finite_bits(cell_bits(v, k))) return false;
    }
    for (int k = kRawSum; k <= kNewAvg; ++k) {
        if (!finite_bits(cell_bits(s, k))) return false;
    }
    return magnitude(float_cell(s, kRawSum)) <= kLargestRawSum &&
           values_within(arrays[kWindow], kWindowSize) && ascending(arrays[kWindow]) &&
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
        take_window(l.windows[i], l.window[i]);
        l.window_at[i] = reinterpret_cast<std::intptr_t>(l.windows[i].at + kWindowStart);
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
        give_window(l.windows[i], l.window[i]);
    }
}

// The lanes of a mask as bits (lane i at bit i), so that calls made for
// them follow one another without a branch on each lane, whose outcome is
// as good as random: one instruction where the mask fills a register.
template <int W>
[[gnu::always_inline]] inline unsigned lane_bits(typename Vec<W>::M m) {
    if constexpr (W == kGatherLanes) {
#if defined(__AVX512F__)
        return _mm512_test_epi64_mask((__m512i)m, (__m512i)m);
#elif defined(__AVX2__)
        return static_cast<unsigned>(_mm256_movemask_pd((__m256d)m));
#endif
    }
    unsigned bits = 0;
    for (int i = 0; i < W; ++i) bits |= static_cast<unsigned>(m[i] & 1) << i;
    return bits;
}

// f(i) for each lane i of `bits`, lowest first.
template <class F>
[[gnu::always_inline]] inline void for_lanes(unsigned bits, F f) {
    for (; bits != 0; bits &= bits - 1) f(__builtin_ctz(bits));
}

// The same for masks that are all but always full (the lanes whose price is
// finite): a branch on each lane that all but never misses, and i known
// where f is compiled, so that f takes its lane's values from registers.
template <int W, class F>
[[gnu::always_inline]] inline void for_lanes_of_full(unsigned bits, F f) {
    for (int i = 0; i < W; ++i) {
        if ((bits >> i & 1) != 0) f(i);
    }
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
    if (lane_bits<W>(changed) == 0) return;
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

// x raised to y in the lanes of `call` (x elsewhere): the maths library's
// pow, one lane at a time, the export's own call. The calls leave out the
// lanes where y is 1, where pow gives x and the export leaves the call out.
template <int W>
[[gnu::always_inline]] inline void raise(typename Vec<W>::D& x, typename Vec<W>::D y,
                                         unsigned call) {
    for_lanes(call, [&](int i) {
        x[i] = ::pow(x[i], y[i]);
    });
}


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
    unsigned lanes;     // go's lanes as bits
    M out, in;          // the window's positions of leaving and v
    D added, subtracted;
    D ref, r, dyn_exp, root;
    M quiet;
    unsigned ratio_calls, gain_calls, smooth_calls;
};

// Phase 1 for one group.
template <int W>
[[gnu::always_inline]] inline void bar_start(Lanes<W>& l, BarSteps<W>& t, const float* prices,
                                             const float* lengths, const float* phases) {
    using V = Vec<W>;
    using D = typename V::D;
    t.go = finite_lanes<W>(prices);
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
    t.lanes = lane_bits<W>(t.go);
    for_lanes_of_full<W>(t.lanes, [&](int i) {
        set_float_cell(l.raw_ring[i], static_cast<int>(t.raw_pos[i]), t.sample[i]);
        set_float_cell(l.avg_ring[i], static_cast<int>(t.avg_pos[i]), static_cast<float>(t.v[i]));
    });
}

constexpr std::int64_t kFloatBytes = sizeof(float);

// The window's positions of the value leaving and of v, from counts one
// lane at a time, and the band sum's changes in lanes, from the window as
// it stands before it moves (band_change_down and band_change_up in
// band_filter_update.hpp, which the positions choose between): at most one
// value enters the band and is added, then at most one leaves it and is
// subtracted; a step that does not happen adds -0.0 or subtracts +0.0,
// which leave every sum as it is.
template <int W>
[[gnu::always_inline]] inline void window_step(const Lanes<W>& l, BarSteps<W>& t) {
    using D = typename Vec<W>::D;
    using M = typename Vec<W>::M;
    // Every lane counts, so that the counts land in lanes known here: the
    // values of a lane outside go are finite too, and its answers unused.
    M below_out, at_most_out, below_in, at_most_in;
    for (int i = 0; i < W; ++i) {
        const WindowCounts c = window_counts(l.windows[i].at + kWindowStart,
                                             static_cast<float>(t.leaving[i]),
                                             static_cast<float>(t.v[i]));
        below_out[i] = c.below_leaving;
        at_most_out[i] = c.at_most_leaving;
        below_in[i] = c.below_entering;
        at_most_in[i] = c.at_most_entering;
    }
    const M o = outgoing_from_counts(below_out, at_most_out);
    const M p = insertion_from_counts(below_in, at_most_in);
    const auto at = [&](M k) { return gather<W>(l.window_at + k * kFloatBytes); };
    const auto either = [](M c, std::int64_t a, std::int64_t b) { return c ? M{} + a : M{} + b; };

    const M down = o < p;
    const M add_v = down ? (kBandLo < p) & (p <= kBandHi + 1) : (kBandLo <= p) & (p <= kBandHi);
    const M add_slid = down ? (p > kBandHi + 1) & (o <= kBandHi) : (p < kBandLo) & (kBandLo <= o);
    const M sub_out = (kBandLo <= o) & (o <= kBandHi);
    const M sub_slid = down ? (o < kBandLo) & (kBandLo < p) : (p <= kBandHi) & (kBandHi < o);
    const D slid_in = at(either(down, kBandHi + 1, kBandLo - 1));
    const D slid_out = at(either(down, kBandLo, kBandHi));
    const D no_addition = -D{};  // -0.0
    t.added = add_v ? t.v : (add_slid ? slid_in : no_addition);
    t.subtracted = sub_out ? at(o) : (sub_slid ? slid_out : D{});
    t.out = t.go ? o : l.out_pos;
    t.in = t.go ? p : l.in_pos;
}

// Then each lane's window moves.
template <int W>
[[gnu::always_inline]] inline void move_windows(Lanes<W>& l, const BarSteps<W>& t) {
    for_lanes_of_full<W>(t.lanes, [&](int i) {
        move_window(l.windows[i].at + kWindowStart, static_cast<int>(t.out[i]),
                    static_cast<int>(t.in[i]), static_cast<float>(t.v[i]));
    });
}

// Phase 2: the band sum from the window's steps, the band mean as the
// reference, and the lanes whose ratio to it needs pow: those with a
// positive reference that the bar is more volatile than (or that is not
// finite). The ratio's pow is left to the caller.
template <int W>
[[gnu::always_inline]] inline void bar_reference(Lanes<W>& l, BarSteps<W>& t) {
    using D = typename Vec<W>::D;
    using M = typename Vec<W>::M;
    const M go = t.go;
    const D band_sum =
        stored<W, Rounding::band_sum>(round_to_float<W>(l.band_sum + t.added) - t.subtracted);
    l.avg_pos = go ? t.avg_pos : l.avg_pos;
    l.raw_pos = go ? t.raw_pos : l.raw_pos;
    l.out_pos = t.out;
    l.in_pos = t.in;
    l.raw_sum = go ? t.raw_sum : l.raw_sum;
    l.band_sum = go ? band_sum : l.band_sum;
    l.out_avg = go ? t.leaving : l.out_avg;
    l.new_avg = go ? t.v : l.new_avg;
    t.ref = go ? round_to_float<W>(band_sum / kBandWidth) : l.cell[kRefVol];

    const M positive = t.ref > 0.0;
    t.quiet = positive & (t.bar_vol <= t.ref) & (t.ref <= kLargestFloat);
    const M call = go & positive & ~t.quiet;
    t.ratio_calls = lane_bits<W>(call);
    t.r = call ? t.bar_vol / (call ? t.ref : D{} + 1.0) : l.cell[kLogLength];
}

// Square roots in lanes: the instruction rounds correctly, as the export's
// sqrt does, so each lane gets the export's bits (the exponent is at least
// 1 here, so no lane needs sqrt's error handling).
template <int W>
[[gnu::always_inline]] inline typename Vec<W>::D square_root(typename Vec<W>::D x) {
    if constexpr (W == kGatherLanes) {
#if defined(__AVX512F__)
        // The zero-masked form: the plain one leaves GCC 12 warning of its
        // unset source.
        return (typename Vec<W>::D)_mm512_maskz_sqrt_pd(0xFF, (__m512d)x);
#elif defined(__AVX2__)
        return (typename Vec<W>::D)_mm256_sqrt_pd((__m256d)x);
#endif
    }
    for (int i = 0; i < W; ++i) x[i] = __builtin_sqrt(x[i]);
    return x;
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
    t.root = square_root<W>(t.dyn_exp);
    t.gain_calls = lane_bits<W>(t.go & (t.root != 1.0));
    t.smooth_calls = lane_bits<W>(t.go & (t.dyn_exp != 1.0));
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

    const typename V::F out = float_or_skipped<W>(result, go);
    std::memcpy(values, &out, sizeof out);
}

template <int W, int K>
[[gnu::always_inline]] inline void bars(Lanes<W> (&l)[K], const Block& block, std::size_t at) {
    BarSteps<W> t[K];
    const auto row = [&](int k) { return at + static_cast<std::size_t>(k * W); };
    for (int k = 0; k < K; ++k) {
        bar_start<W>(l[k], t[k], block.prices + row(k), block.lengths + row(k),
                     block.phases + row(k));
    }
    for (int k = 0; k < K; ++k) window_step<W>(l[k], t[k]);
    for (int k = 0; k < K; ++k) move_windows<W>(l[k], t[k]);
    for (int k = 0; k < K; ++k) bar_reference<W>(l[k], t[k]);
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

// The whole block: groups of K * W series, then single groups of W, then
// the last series (fewer than W) through the export (run_in_groups,
// ground/lanes.hpp). A group runs in lanes through the block while its
// series are in the common path; one that is not runs through the export
// kExportStretch bars at a time, then is looked at again.
constexpr std::size_t kExportStretch = 64;

template <int W, int K>
void run_block(const Block& block) {
    // The block taken by value: its fields are then one load away in the
    // loop over bars, rather than two.
    const auto run = [block]<int V, int G>(Lanes<V>(&l)[G], std::size_t first, std::size_t b,
                                        std::size_t last) {
        for (; b < last; ++b) {
            const std::size_t at = b * block.series + first;
            bars<V, G>(l, block, at);
            if (block.ready != nullptr) std::memset(block.ready + at, 1, G * V);
        }
        for (int k = 0; k < G; ++k) {
            store_lanes<V>(l[k], block, first + static_cast<std::size_t>(k * V));
        }
        return last;
    };
    run_in_groups<Lanes, W, K>(block, kExportStretch, run);
}

}  // namespace
}  // namespace qor::vexa_lockstep
