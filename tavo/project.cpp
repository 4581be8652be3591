// Normalising a slot's inputs and projecting its outputs.
//
// A normalised value that is not finite (a scale of 0.0, a raw value that is
// not finite, an overflowing quotient) is refused: TAVO_INPUT returns 0 and
// the input keeps its earlier value, so no NaN or infinity enters the input
// vector unannounced.
#include <cmath>
#include <cstdint>

#include "ground/float_env.hpp"
#include "tavo/slots.hpp"

namespace qor {
namespace {

// Index of 1-based number `n` among `count`, or -1 outside 1..count.
int position(std::int16_t n, int count) { return n >= 1 && n <= count ? n - 1 : -1; }

// A second clone of the one-pass projection for processors with AVX2, chosen
// at load time by a resolver, an ELF ifunc: PE has none, so there the plain
// copy serves alone. ThreadSanitizer's runtime is not yet up when the
// resolver runs, so a ThreadSanitizer build keeps the default clone too.
#if defined(__SANITIZE_THREAD__) || !defined(__ELF__) || !defined(__x86_64__)
#define QOR_AVX2_CLONE
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QOR_AVX2_CLONE
#endif
#endif
#ifndef QOR_AVX2_CLONE
#define QOR_AVX2_CLONE __attribute__((target_clones("avx2", "default")))
#endif

// Below this many outputs their column walks are short enough.
constexpr int kOnePassFrom = 16;

// Output m: the sum of its terms in ascending input order, carried as a
// double from term to term and rounded to float only at the end.
float column_walk(const double* c, const double* d, int weight_rows, int cols, int m) {
    double sum = 0.0;
    for (int j = 0; j < weight_rows; ++j) sum = c[j * cols + m] * d[j] + sum;
    return static_cast<float>(sum);
}

// Every output in one pass over the weight rows: each running sum takes the
// same terms in the same order as its column walk, but the rows are read
// once and contiguously and the sums of neighbouring outputs are independent,
// so they proceed side by side. Four rows per pass over the sums, which are
// the slot's own (`sums`, kMaxCols of them).
QOR_AVX2_CLONE void project_all(const double* c, const double* d, int weight_rows, int cols,
                                double* sums, float* out) {
    for (int m = 0; m < cols; ++m) sums[m] = 0.0;
    int j = 0;
    for (; j + 4 <= weight_rows; j += 4) {
        const double* r0 = c + j * cols;
        const double* r1 = r0 + cols;
        const double* r2 = r1 + cols;
        const double* r3 = r2 + cols;
        const double d0 = d[j];
        const double d1 = d[j + 1];
        const double d2 = d[j + 2];
        const double d3 = d[j + 3];
        for (int m = 0; m < cols; ++m) {
            double sum = sums[m];
            sum = r0[m] * d0 + sum;
            sum = r1[m] * d1 + sum;
            sum = r2[m] * d2 + sum;
            sum = r3[m] * d3 + sum;
            sums[m] = sum;
        }
    }
    for (; j < weight_rows; ++j) {
        const double* r = c + j * cols;
        const double dj = d[j];
        for (int m = 0; m < cols; ++m) sums[m] = r[m] * dj + sums[m];
    }
    for (int m = 0; m < cols; ++m) out[m] = static_cast<float>(sums[m]);
}

}  // namespace
}  // namespace qor

extern "C" {

QOR_API(int16_t) TAVO_INPUT(int16_t slot, int16_t index, float value) {
    const qor::FixedFloatEnv fixed_env(value);
    using namespace qor;
    const int i = slot_index(slot);
    if (i < 0 || slots[i].coffs == nullptr) return 0;
    Slot& s = slots[i];
    const int rows = s.aDimes.iRows;
    const int cols = s.aDimes.iCols;
    const int k = position(index, cols);
    if (k < 0) return 0;

    const double raw = value;
    const double offset = s.coffs[(rows - 2) * cols + k];
    const double scale = s.coffs[(rows - 1) * cols + k];
    const double normalised = (raw - offset) / scale;
    if (!std::isfinite(normalised)) return 0;
    s.Data[k] = normalised;
    s.forget_outputs();
    return 1;
}

// Only the computing branch fixes the floating-point environment: a read of
// a cached output or of an empty slot does no arithmetic, and most reads are
// cached ones, where the environment's read would be most of the call.
QOR_API(int16_t) TAVO_OUTPUT(int16_t slot, int16_t index, float* out) {
    using namespace qor;
    const int i = slot_index(slot);
    if (i < 0 || out == nullptr) return 0;
    Slot& s = slots[i];
    if (s.coffs == nullptr) {
        *out = 0.0f;
        return 1;
    }
    const int rows = s.aDimes.iRows;
    const int cols = s.aDimes.iCols;
    const int m = position(index, cols);
    if (m < 0) return 0;

    OutputCache& cache = s.outputs;
    if (!cache.valid) {
        const FixedFloatEnv fixed_env;
        if (cache.reads < 2) ++cache.reads;
        const bool one_read = !cache.reads_many && cache.reads == 1;
        if (one_read || cols < kOnePassFrom) {
            *out = column_walk(s.coffs, s.Data, rows - 2, cols, m);
            return 1;
        }
        project_all(s.coffs, s.Data, rows - 2, cols, cache.sums, cache.values);
        cache.valid = true;
    }
    *out = cache.values[m];
    return 1;
}

}  // extern "C"
