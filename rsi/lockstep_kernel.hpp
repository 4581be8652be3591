// The index's lockstep form for W lanes of doubles, written with the
// compiler's vector types; lockstep_avx2.cpp and lockstep_avx512.cpp each
// include it once, compiled for their unit (see lockstep.cpp for the form).
//
// Only what this header and ground/lanes.hpp define (all of it internal to
// the including file) and the intrinsic operations run with that unit's
// instructions: it calls no other header's inline function, whose
// out-of-line copy the linker could otherwise take from here for code that
// runs on any processor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ground/lanes.hpp"
#include "qor/layout.hpp"
#include "rsi/lockstep.hpp"
#include "rsi/rsi.hpp"

namespace qor::rsi_lockstep {
namespace {

// sRsiState's float cells, as rsi/rsi.hpp defines them. The lanes keep the
// averages as one run of cells: the momentum cascade's (stage 1 first and
// second average, stage 2, stage 3), then the absolute momentum's.
constexpr int kMoved = rsi_cells::fMoved.index;
constexpr int kPrice = rsi_cells::fPrice.index;
constexpr int kPrevPrice = rsi_cells::fPrevPrice.index;
constexpr int kAlpha = rsi_cells::fAlpha.index;
constexpr int kBeta = rsi_cells::fBeta.index;
constexpr int kStages = static_cast<int>(momentum_cascade.size());
constexpr int kFirstAverage = momentum_cascade[0].first.index;
constexpr int kAverages = 2 * 2 * kStages;  // two cascades, two averages a stage
constexpr int kFloatCells = kFirstAverage + kAverages;

// Whether the cascades' cells lie in that run, in that order.
constexpr bool averages_in_one_run() {
    int at = kFirstAverage;
    for (const CascadeCells* cascade : {&momentum_cascade, &abs_momentum_cascade}) {
        for (const StageCells& stage : *cascade) {
            if (stage.first.index != at || stage.second.index != at + 1) return false;
            at += 2;
        }
    }
    return at == kFirstAverage + kAverages;
}
static_assert(averages_in_one_run());
static_assert(kFloatCells == layout::rsi::lPeriod, "the integer cells follow the float cells");

constexpr double kLeastDenominator = 1e-10;
constexpr double kNeutral = 50.0;
constexpr double kOne = 1.0;
// Momenta up to this size and stored averages up to it keep every value of a
// block finite (see lockstep.cpp); beyond, the export takes the bar.
constexpr double kLargestMomentum = 0x1p100;
// Coefficients whose sum is at most this grow no average by more than a
// factor e over kCheckedBars bars, after which the states are checked again.
constexpr double kLargestCoefficientSum = 1.0 + 0x1p-10;
constexpr std::size_t kCheckedBars = 1024;

// The cells of W series, widened to double, as they stand between bars.
template <int W>
struct Lanes {
    using D = typename Vec<W>::D;
    D average[kAverages];  // cells 5..16 in order
    D alpha, beta, price, prev, moved, count, period;
};

// Where the lanes round to float (the places of stored<W, kWhere>).
enum class Rounding { momentum, first_average, second_average, stage_output };

// Whether a series' state is one the lanes compute exactly as the export
// does: initialised, its counters in their ranges, every float cell finite
// (a NaN, signalling or not, stays with the export, which may keep its
// bits), the averages within kLargestMomentum and the coefficients those of
// a length of 1 or more.
inline bool in_common_path(const Cell* s) {
    using namespace layout::rsi;
    if (s == nullptr || int_cell(s, lMarker) != kMarker) return false;
    const std::int32_t period = int_cell(s, lPeriod);
    const std::int32_t count = int_cell(s, lBarCount);
    const bool fresh = period == 0 && count == 0;  // no start call yet
    if (!fresh && (period < kSmallestPeriod || period > kLargestPeriod)) return false;
    if (!fresh && (count < 0 || count > period + 1)) return false;
    for (int k = 0; k < kFloatCells; ++k) {
        if (!finite_bits(cell_bits(s, k))) return false;
    }
    for (int k = kFirstAverage; k < kFirstAverage + kAverages; ++k) {
        if (magnitude(double{float_cell(s, k)}) > kLargestMomentum) return false;
    }
    const double alpha = float_cell(s, kAlpha);
    const double beta = float_cell(s, kBeta);
    return alpha >= 0.0 && alpha <= kOne && beta >= 0.0 && beta <= kOne &&
           alpha + beta <= kLargestCoefficientSum;
}

// Loads series first..first + W - 1 into lanes; false (and nothing loaded
// that matters) when one is outside the common path.
template <int W>
bool load_lanes(Lanes<W>& l, const Block& block, std::size_t first) {
    double cells[kFloatCells][W];
    double count[W], period[W];
    for (int i = 0; i < W; ++i) {
        const Cell* s = block.states[first + static_cast<std::size_t>(i)];
        if (!in_common_path(s)) return false;
        for (int k = 0; k < kFloatCells; ++k) cells[k][i] = float_cell(s, k);
        count[i] = int_cell(s, layout::rsi::lBarCount);
        period[i] = int_cell(s, layout::rsi::lPeriod);
    }
    const auto vector = [](const double* v) {
        typename Vec<W>::D d;
        std::memcpy(&d, v, sizeof d);
        return d;
    };
    for (int a = 0; a < kAverages; ++a) l.average[a] = vector(cells[kFirstAverage + a]);
    l.alpha = vector(cells[kAlpha]);
    l.beta = vector(cells[kBeta]);
    l.price = vector(cells[kPrice]);
    l.prev = vector(cells[kPrevPrice]);
    l.moved = vector(cells[kMoved]);
    l.count = vector(count);
    l.period = vector(period);
    return true;
}

// Stores the cells a bar may change: the averages, the prices, the moved
// flag and the counter (the coefficients and the period stay as they were).
template <int W>
void store_lanes(const Lanes<W>& l, const Block& block, std::size_t first) {
    for (int i = 0; i < W; ++i) {
        Cell* s = block.states[first + static_cast<std::size_t>(i)];
        for (int a = 0; a < kAverages; ++a) {
            set_float_cell(s, kFirstAverage + a, static_cast<float>(l.average[a][i]));
        }
        set_float_cell(s, kPrice, static_cast<float>(l.price[i]));
        set_float_cell(s, kPrevPrice, static_cast<float>(l.prev[i]));
        set_float_cell(s, kMoved, static_cast<float>(l.moved[i]));
        set_int_cell(s, layout::rsi::lBarCount, static_cast<std::int32_t>(l.count[i]));
    }
}

// One bar's prices of W series, as bits and widened.
template <int W>
struct Prices {
    typename Vec<W>::D price;
    typename Vec<W>::M finite;
    typename Vec<W>::D momentum;  // float(price - stored price)
};

template <int W>
[[gnu::always_inline]] inline Prices<W> read_prices(const float* row) {
    return {widened<W>(row), finite_lanes<W>(row), typename Vec<W>::D{}};
}

// The lanes that need the export at this bar: a start call (a finite price
// on a counter of 0), or a momentum too large for the common path. Lanes
// whose price is skipped take their stored price, so no value is NaN.
template <int W>
[[gnu::always_inline]] inline typename Vec<W>::M needs_export(const Lanes<W>& l, Prices<W>& p) {
    p.price = p.finite ? p.price : l.price;
    p.momentum = stored<W, Rounding::momentum>(p.price - l.price);
    return p.finite & ((l.count == 0.0) | !(magnitude<W>(p.momentum) <= kLargestMomentum));
}

// The two cascades of K groups, 2K chains, through their three stages side
// by side: each step of a stage for every chain before the next step, so
// that the chains' latencies overlap. As smooth_stage: both averages
// rounded where they are stored, the output rounded as it is returned;
// lanes outside `take` keep their averages.
template <int W, int K>
[[gnu::always_inline]] inline void cascades(Lanes<W> (&l)[K], typename Vec<W>::D (&x)[K][2],
                                            const typename Vec<W>::M (&take)[K]) {
    using D = typename Vec<W>::D;
    for (int st = 0; st < kStages; ++st) {
        D a[K][2], b[K][2];
#pragma GCC unroll 8
        for (int k = 0; k < K; ++k) {
            for (int c = 0; c < 2; ++c) {
                const D first = l[k].average[c * kAverages / 2 + 2 * st];
                a[k][c] =
                    stored<W, Rounding::first_average>(l[k].beta * first + l[k].alpha * x[k][c]);
            }
        }
#pragma GCC unroll 8
        for (int k = 0; k < K; ++k) {
            for (int c = 0; c < 2; ++c) {
                const D second = l[k].average[c * kAverages / 2 + 2 * st + 1];
                b[k][c] =
                    stored<W, Rounding::second_average>(l[k].alpha * a[k][c] + l[k].beta * second);
            }
        }
#pragma GCC unroll 8
        for (int k = 0; k < K; ++k) {
            for (int c = 0; c < 2; ++c) {
                x[k][c] = stored<W, Rounding::stage_output>(1.5 * a[k][c] - 0.5 * b[k][c]);
                D& first = l[k].average[c * kAverages / 2 + 2 * st];
                D& second = l[k].average[c * kAverages / 2 + 2 * st + 1];
                first = take[k] ? a[k][c] : first;
                second = take[k] ? b[k][c] : second;
            }
        }
    }
}

// The counter, moved flag and prices after a bar call, for the lanes with
// a finite price.
template <int W>
[[gnu::always_inline]] inline void advance(Lanes<W>& l, const Prices<W>& p) {
    using D = typename Vec<W>::D;
    const typename Vec<W>::M go = p.finite;
    const D next = l.count + 1.0;
    const D limit = l.period + 1.0;
    const D count = next < limit ? next : limit;
    const D moved = ((count <= l.period) & (p.price != l.price)) ? D{} + 1.0 : l.moved;
    const D restarted = ((count == l.period) & (moved == 0.0)) ? D{} : count;
    l.prev = go ? l.price : l.prev;
    l.price = p.price;
    l.moved = go ? moved : l.moved;
    l.count = go ? restarted : l.count;
}

// The value from the cascades' outputs N and D, as index_value; NaN where
// the price was skipped.
template <int W>
[[gnu::always_inline]] inline typename Vec<W>::F value_of(const Lanes<W>& l, typename Vec<W>::M go,
                                                          typename Vec<W>::D n,
                                                          typename Vec<W>::D d) {
    using V = Vec<W>;
    using D = typename V::D;
    const typename V::M computed = (l.count > l.period) & (d > kLeastDenominator);
    const D denominator = computed ? d : D{} + 1.0;
    D value = (n / denominator + 1.0) * 50.0;
    value = value > 100.0 ? D{} + 100.0 : value;
    value = value < 0.0 ? D{} : value;
    value = computed ? value : D{} + kNeutral;
    return float_or_skipped<W>(value, go);
}

// One bar of a bar call for K groups, every lane with a finite price (none
// needs the export); the others keep their cells and answer NaN.
template <int W, int K>
[[gnu::always_inline]] inline void bars(Lanes<W> (&l)[K], const Prices<W> (&p)[K],
                                        typename Vec<W>::F (&values)[K],
                                        typename Vec<W>::M (&ready)[K]) {
    using D = typename Vec<W>::D;
    D x[K][2];
    typename Vec<W>::M take[K];
    for (int k = 0; k < K; ++k) {
        x[k][0] = p[k].momentum;
        x[k][1] = magnitude<W>(p[k].momentum);
        take[k] = p[k].finite;
    }
    cascades<W, K>(l, x, take);
    for (int k = 0; k < K; ++k) {
        advance<W>(l[k], p[k]);
        values[k] = value_of<W>(l[k], p[k].finite, x[k][0], x[k][1]);
        ready[k] = l[k].count > l[k].period;
    }
}

// Bars [b, last) of K groups of W series from `first` on, states in lanes:
// loads them, runs up to the first bar where a lane needs the export,
// stores them; returns that bar (or last).
template <int W, int K>
std::size_t run_lanes(Lanes<W> (&l)[K], const Block& block, std::size_t first, std::size_t b,
                      std::size_t last) {
    for (; b < last; ++b) {
        const std::size_t row = b * block.series + first;
        Prices<W> p[K];
        typename Vec<W>::M stop{};
#pragma GCC unroll 4
        for (int k = 0; k < K; ++k) {
            p[k] = read_prices<W>(block.prices + row + static_cast<std::size_t>(k * W));
            stop |= needs_export<W>(l[k], p[k]);
        }
        if (any<W>(stop)) break;
        typename Vec<W>::F values[K];
        typename Vec<W>::M ready[K];
        bars<W, K>(l, p, values, ready);
        for (int k = 0; k < K; ++k) {
            const std::size_t at = row + static_cast<std::size_t>(k * W);
            std::memcpy(block.values + at, &values[k], sizeof values[k]);
            if (block.ready != nullptr) write_ready<W>(block.ready + at, ready[k]);
        }
    }
    return b;
}

// The whole block: groups of kInterleave * W series, then single groups,
// then the last series (fewer than W) through the export (run_in_groups,
// ground/lanes.hpp). A group runs in lanes while every state is in the
// common path (checked at least every kCheckedBars bars), the export for a
// bar where a lane needs it, and the export for the rest of the block once
// a state leaves the common path (a group at a time where K > 1).
template <int W, int kInterleave>
void run_block(const Block& block) {
    // The block taken by value: its fields are then one load away in the
    // loop over bars, rather than two.
    const auto run = [block]<int V, int K>(Lanes<V>(&l)[K], std::size_t first, std::size_t b,
                                        std::size_t last) {
        const std::size_t end = last - b > kCheckedBars ? b + kCheckedBars : last;
        const std::size_t stop = run_lanes<V, K>(l, block, first, b, end);
        for (int k = 0; k < K; ++k)
            store_lanes<V>(l[k], block, first + static_cast<std::size_t>(k * V));
        if (stop == end) return end;  // the states are checked again for the bars that follow
        run_export(block, first, static_cast<std::size_t>(K * V), stop, stop + 1);
        return stop + 1;
    };
    run_in_groups<Lanes, W, kInterleave>(block, SIZE_MAX, run);
}

}  // namespace
}  // namespace qor::rsi_lockstep
