// Floors: the arithmetic an export cannot avoid, as plain functions with
// their state in memory and no checks. Each is measured in the same run as
// the export it bounds, so a ratio to it holds on any machine.
#pragma once

#include <array>
#include <cstddef>

#include "qor_aux.h"

namespace qor::bench {

// The index's own arithmetic: the two three-stage cascades between float
// stores, the division and the clamp.
struct IndexFloor {
    float alpha = 0.1875f;
    float beta = 0.8125f;
    float price = 100.0f;
    std::array<float, 6> mom{};  // A and B of stages 1 to 3
    std::array<float, 6> abs{};
};
float index_floor(IndexFloor& s, float price);

// The adaptive average's maths per bar: one sqrt and one log of the length
// step, the power of the relative volatility, the band gain's sqrt and
// power, and the power of the dynamic smoothing factor.
struct AverageMathsFloor {
    float base_band_gain = 0.8951938f;
    float base_smooth = 0.7452229f;
    float log_length = 0.0f;
    float ratio_power = 0.0f;
    float dyn_exp = 0.0f;
    float band_gain = 0.0f;
    float dyn_smooth = 0.0f;
};
float average_maths_floor(AverageMathsFloor& s, float length, float bar_vol, float ref_vol);

// The average's maths and the sliding window with the recurrence the
// average has: each bar's sample is the price's distance from a band that
// the previous bar's powers moved, and its powers need the window's answer.
struct AverageRecurrenceFloor {
    AverageMathsFloor maths;
    float band = 100.0f;
};
struct SlidingWindow;
float average_recurrence_floor(AverageRecurrenceFloor& s, SlidingWindow& window, float length,
                               float price);

// A well-made sliding sorted window of 127 floats: the value leaving is
// found and the value entering placed by two branchless binary searches,
// and the values between move by one memmove.
struct SlidingWindow {
    static constexpr int kSize = 127;
    std::array<float, kSize + 1> sorted{};  // ascending; sorted[127] is +inf
    std::array<float, kSize> ring{};        // the same values in arrival order
    int next = 0;                           // ring position of the oldest value
};
void fill_window(SlidingWindow& s, const float* values);  // kSize values
float slide_window(SlidingWindow& s, float v);

// The same window over 8-byte host cells of which only the first 4 bytes
// may be touched: the memmove becomes one 4-byte copy per cell moved.
struct SlidingWindowCells {
    static constexpr int kSize = 127;
    std::array<Cell, kSize + 1> sorted{};  // value in the first 4 bytes; [127] is +inf
    std::array<float, kSize> ring{};
    int next = 0;
};
void fill_window(SlidingWindowCells& s, const float* values);
float slide_window(SlidingWindowCells& s, float v);

// One output of a projection: a sequential dot product in double, rounded
// to float once.
float dot_floor(const double* weights, const double* inputs, std::size_t n);

// The projection as a naive column walk over a row-major matrix of n_rows
// weight rows and k columns: output m is the sum of w(j, m) x(j) over j.
float column_walk(const double* matrix, const double* inputs, std::size_t n_rows, std::size_t k,
                  std::size_t m);

}  // namespace qor::bench
