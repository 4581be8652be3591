// Smoothed relative strength index, bar by bar, on a scale of 0 to 100.
//
// The change of price from one bar to the next (the momentum m) and its
// absolute value each pass through the same cascade of three double-smoothing
// stages. The index is 50 * (1 + N / D), N the smoothed momentum and D the
// smoothed absolute momentum, clamped to 0..100; 50 while D is at or below
// 1e-10. The cascade is linear, so this is 100 * rises / (rises + falls) with
// the usual averages replaced by the cascade.
//
// Parameters:
//   price   the bar's price. A price that is not finite is skipped: nothing is
//           written and the update returns NaN, so the next finite price goes
//           on as if that bar had never come.
//   length  read on start calls only. It gives the warm-up period
//           P = ceil(length) - 1, held within 5..32767 (saturated, never
//           wrapped), and the coefficient alpha = 3 / (length + 2). A length
//           whose alpha would be 2 or more, or negative (about -0.5 and
//           below), or not a number, would make beta = 1 - alpha -1 or less,
//           and the averages would never settle; it is read as 6, the length
//           of the smallest period (P 5, alpha 0.375).
//
// Prices near the float limits are finite, but their change and the averages
// can exceed the float range: each such value is held at the largest float of
// its sign, so every cell stays finite and the index follows ordinary prices
// again once they come. A counter or period that the index cannot leave (a
// damaged host array) answers not ready (-1) and writes nothing.
//
// A series opens with a start call, which stores the price; the next P - 1
// calls warm the cascades up and return 50. If the price did not change during
// the warm-up, the next call is a start call again and reads the length anew.
// All state lives in the host array sRsiState (20 cells, layout below).
//
//   qor::Rsi rsi;                              // zero-filled state, initialised
//   float value = rsi.update(price, 14.0f);    // 50 for the first 13 bars
#pragma once

#include <array>
#include <cstdint>

#include "ground/cell.hpp"
#include "qor/layout.hpp"
#include "qor_aux.h"

namespace qor {

namespace rsi_cells {
inline constexpr FloatCell fMoved{0};      // 1.0 once the price changed during the warm-up
inline constexpr FloatCell fPrice{1};      // price of the latest call
inline constexpr FloatCell fPrevPrice{2};  // price of the call before
inline constexpr FloatCell fAlpha{3};      // smoothing coefficient 3 / (length + 2)
inline constexpr FloatCell fBeta{4};       // 1 - fAlpha
inline constexpr FloatCell fMom1a{5};      // momentum cascade, stage 1..3: first, second average
inline constexpr FloatCell fMom1b{6};
inline constexpr FloatCell fMom2a{7};
inline constexpr FloatCell fMom2b{8};
inline constexpr FloatCell fMom3a{9};
inline constexpr FloatCell fMom3b{10};
inline constexpr FloatCell fAbs1a{11};  // absolute-momentum cascade, likewise
inline constexpr FloatCell fAbs1b{12};
inline constexpr FloatCell fAbs2a{13};
inline constexpr FloatCell fAbs2b{14};
inline constexpr FloatCell fAbs3a{15};
inline constexpr FloatCell fAbs3b{16};
inline constexpr IntCell lPeriod{layout::rsi::lPeriod};      // P, 5..32767
inline constexpr IntCell lBarCount{layout::rsi::lBarCount};  // at most P + 1; 0: start
inline constexpr IntCell lMarker{layout::rsi::lMarker};      // rsi_marker once set
}  // namespace rsi_cells

// Marks an initialised sRsiState ("RSI2"); differs from the average's marker.
inline constexpr std::int32_t rsi_marker = layout::rsi::kMarker;

// The two averages of one double-smoothing stage.
struct StageCells {
    FloatCell first;
    FloatCell second;
};
using CascadeCells = std::array<StageCells, 3>;

inline constexpr CascadeCells momentum_cascade{{{rsi_cells::fMom1a, rsi_cells::fMom1b},
                                                {rsi_cells::fMom2a, rsi_cells::fMom2b},
                                                {rsi_cells::fMom3a, rsi_cells::fMom3b}}};
inline constexpr CascadeCells abs_momentum_cascade{{{rsi_cells::fAbs1a, rsi_cells::fAbs1b},
                                                    {rsi_cells::fAbs2a, rsi_cells::fAbs2b},
                                                    {rsi_cells::fAbs3a, rsi_cells::fAbs3b}}};

// The stored coefficients, widened.
struct Smoothing {
    double alpha;
    double beta;
};

// As the update computes them, every value held within the float range.
//
// A stage's output from its stored averages: 1.5 A - 0.5 B, as a float.
float stage_output(const Cell* s, StageCells stage);

// Takes one input through a stage, storing both averages; returns its output.
float smooth_stage(Cell* s, StageCells stage, Smoothing k, double input);

// Takes one input through the three stages of a cascade; returns the output
// of the last.
float smooth_cascade(Cell* s, const CascadeCells& cascade, Smoothing k, double input);

}  // namespace qor
