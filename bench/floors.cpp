/*
 * Runs stripped-down per-bar arithmetic whose cost serves as a lower bound in the benchmarks. Each
 * step function takes one bar, updates a caller-owned state struct and returns a float, so every
 * bar builds on the state left by the last. The sliding windows must be filled before the first
 * slide. The recurrence chains the pieces: distance from the band, window median, powers, then the
 * new band. Keeping the functions out of line makes each bar a real call.
 */
#include "floors.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace qor::bench {
namespace {

constexpr double kLn2 = 0.69314718055994530942;

// Index of the first value not below x among sorted[0..126], 127 if none:
// seven steps of a branchless lower bound over 128 positions.
[[gnu::always_inline]] inline int lower_bound_127(const float* sorted, float x) {
    // The steps sum to 127 and the highest slot read is 126, so slot 127 is never compared. When
    // every value is below x, the probes are 63, 95, 111, 119, 123, 125 and 126, and i ends at
    // 127.
    int i = 0;
    for (int step = 64; step >= 1; step /= 2) {
        i += sorted[i + step - 1] < x ? step : 0;
    }
    return i;
}

float cell_value(const Cell* cells, int k) {
    float x;
    std::memcpy(&x, cells[k].bytes, sizeof x);
    return x;
}

[[gnu::always_inline]] inline int lower_bound_127(const Cell* sorted, float x) {
    int i = 0;
    for (int step = 64; step >= 1; step /= 2) {
        i += cell_value(sorted, i + step - 1) < x ? step : 0;
    }
    return i;
}

}  // namespace

[[gnu::noinline]] float index_floor(IndexFloor& s, float price) {
    // Local copies, because the float stores through avg could alias s.alpha and s.beta and force
    // reloads.
    const double alpha = s.alpha;
    const double beta = s.beta;
    const auto cascade = [alpha, beta](std::array<float, 6>& avg, double input) {
        for (std::size_t stage = 0; stage < 3; ++stage) {
            float& a = avg[2 * stage];
            float& b = avg[2 * stage + 1];
            a = static_cast<float>(beta * a + alpha * input);
            // Uses the a just updated. From zero state with input 1, a is 0.1875, b is 0.03515625
            // and the next stage receives 0.263671875.
            b = static_cast<float>(alpha * a + beta * b);
            input = static_cast<float>(1.5 * a - 0.5 * b);
        }
        return input;
    };
    const float move = static_cast<float>(static_cast<double>(price) - s.price);
    s.price = price;
    const double n = cascade(s.mom, move);
    const double d = cascade(s.abs, std::fabs(move));
    // Maps a ratio of -1 to 1 onto 0 to 100; when all moves have been upward both cascades agree
    // and the value is 100.
    double value = (n / d + 1.0) * 50.0;
    if (value > 100.0) value = 100.0;
    if (value < 0.0) value = 0.0;
    return static_cast<float>(value);
}

[[gnu::noinline]] float average_maths_floor(AverageMathsFloor& s, float length, float bar_vol,
                                            float ref_vol) {
    const double root = std::sqrt((static_cast<double>(length) - 1.0) * 0.5);
    // Log base 2 of root, plus 2. Length 14 gives a root of about 2.55, a log_length of 3.35 and a
    // ratio_power of 1.35.
    s.log_length = static_cast<float>(std::log(root) / kLn2 + 2.0);
    s.ratio_power = static_cast<float>(std::max(s.log_length - 2.0, 0.5));
    double r = std::pow(static_cast<double>(bar_vol) / ref_vol, static_cast<double>(s.ratio_power));
    // The lower bound is applied last, so it wins when log_length is below 1, as for lengths under
    // 1.5.
    r = std::max(std::min(r, static_cast<double>(s.log_length)), 1.0);
    s.dyn_exp = static_cast<float>(r);
    s.band_gain = static_cast<float>(std::pow(s.base_band_gain, std::sqrt(s.dyn_exp)));
    s.dyn_smooth = static_cast<float>(std::pow(s.base_smooth, s.dyn_exp));
    return s.dyn_smooth;
}

[[gnu::noinline]] float average_recurrence_floor(AverageRecurrenceFloor& s, SlidingWindow& window,
                                                 float length, float price) {
    const float dist = static_cast<float>(static_cast<double>(price) - s.band);
    // The small term keeps the sample above zero when the price sits exactly on the band, since
    // samples later serve as the divisor ref_vol.
    const float bar_vol = std::fabs(dist) + 1e-10f;
    // The median already includes this bar's sample, and the powers below cannot start until it is
    // known.
    const float ref_vol = slide_window(window, bar_vol);
    average_maths_floor(s.maths, length, bar_vol, ref_vol);
    // Leaves band_gain of the distance: band 100, price 110 and gain 0.9 give 101.
    s.band = static_cast<float>(price - static_cast<double>(dist) * s.maths.band_gain);
    return s.maths.dyn_smooth;
}

void fill_window(SlidingWindow& s, const float* values) {
    std::copy(values, values + SlidingWindow::kSize, s.ring.begin());
    std::copy(values, values + SlidingWindow::kSize, s.sorted.begin());
    std::sort(s.sorted.begin(), s.sorted.begin() + SlidingWindow::kSize);
    s.sorted[SlidingWindow::kSize] = std::numeric_limits<float>::infinity();
    s.next = 0;
}

[[gnu::noinline]] float slide_window(SlidingWindow& s, float v) {
    float* w = s.sorted.data();
    const float out = s.ring[static_cast<std::size_t>(s.next)];
    s.ring[static_cast<std::size_t>(s.next)] = v;
    s.next = s.next == SlidingWindow::kSize - 1 ? 0 : s.next + 1;
    // Both searches run before anything moves, so p still counts the leaving value.
    const int o = lower_bound_127(w, out);  // holds a value equal to out
    const int p = lower_bound_127(w, v);
    // With o = 10 and p = 14, slots 11 to 13 move down one and v lands in 13, because removing out
    // shifts its place by one. With o = 14 and p = 10, slots 10 to 13 move up and v lands in 10.
    // Equal positions move nothing. Slot 127 is never written.
    if (o < p) {
        std::memmove(w + o, w + o + 1, static_cast<std::size_t>(p - 1 - o) * sizeof(float));
        w[p - 1] = v;
    } else {
        std::memmove(w + p + 1, w + p, static_cast<std::size_t>(o - p) * sizeof(float));
        w[p] = v;
    }
    return w[SlidingWindow::kSize / 2];
}

void fill_window(SlidingWindowCells& s, const float* values) {
    SlidingWindow plain;
    fill_window(plain, values);
    s.ring = plain.ring;
    for (int k = 0; k <= SlidingWindowCells::kSize; ++k) {
        std::memcpy(s.sorted[static_cast<std::size_t>(k)].bytes,
                    &plain.sorted[static_cast<std::size_t>(k)], sizeof(float));
    }
    s.next = 0;
}

[[gnu::noinline]] float slide_window(SlidingWindowCells& s, float v) {
    Cell* w = s.sorted.data();
    const float out = s.ring[static_cast<std::size_t>(s.next)];
    s.ring[static_cast<std::size_t>(s.next)] = v;
    s.next = s.next == SlidingWindowCells::kSize - 1 ? 0 : s.next + 1;
    const int o = lower_bound_127(w, out);
    const int p = lower_bound_127(w, v);
    if (o < p) {
        // Ascending here and descending below, so that each cell is read before it is overwritten.
        for (int k = o; k < p - 1; ++k) std::memcpy(w[k].bytes, w[k + 1].bytes, sizeof(float));
        std::memcpy(w[p - 1].bytes, &v, sizeof v);
    } else {
        for (int k = o; k > p; --k) std::memcpy(w[k].bytes, w[k - 1].bytes, sizeof(float));
        std::memcpy(w[p].bytes, &v, sizeof v);
    }
    return cell_value(w, SlidingWindowCells::kSize / 2);
}

[[gnu::noinline]] float dot_floor(const double* weights, const double* inputs, std::size_t n) {
    double sum = 0.0;
    // Each addition waits for the one before it; n = 0 gives 0.
    for (std::size_t j = 0; j < n; ++j) sum = weights[j] * inputs[j] + sum;
    return static_cast<float>(sum);
}

[[gnu::noinline]] float column_walk(const double* matrix, const double* inputs, std::size_t n_rows,
                                    std::size_t k, std::size_t m) {
    double sum = 0.0;
    // Requires m < k. Successive reads lie k doubles apart: k = 3 and m = 1 visit elements 1, 4
    // and 7.
    for (std::size_t j = 0; j < n_rows; ++j) sum = matrix[j * k + m] * inputs[j] + sum;
    return static_cast<float>(sum);
}

}  // namespace qor::bench
