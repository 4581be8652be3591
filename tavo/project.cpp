// Normalising a slot's inputs and projecting its outputs.
//
// A normalised value that is not finite (a scale of 0.0, a raw value that is
// not finite, an overflowing quotient) is refused: TAVO_INPUT returns 0 and
// the input keeps its earlier value, so no NaN or infinity enters the input
// vector unannounced.
#include <cmath>
#include <cstdint>

#include "module/float_env.hpp"
#include "tavo/slots.hpp"

namespace qor {
namespace {

// Index of 1-based number `n` among `count`, or -1 outside 1..count.
int position(std::int16_t n, int count) { return n >= 1 && n <= count ? n - 1 : -1; }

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
// so they proceed side by side. Four rows per pass over the sums.
double row_sums[kMaxCols];

// An AVX2 copy beside the plain one, chosen at load time through an ELF
// ifunc, which PE has not: there the plain copy serves alone.
#if defined(__x86_64__) && defined(__ELF__)
#define QOR_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QOR_AVX2_CLONES
#endif

QOR_AVX2_CLONES void project_all(const double* c, const double* d, int weight_rows, int cols,
                                 float* out) {
    double* sums = row_sums;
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
    const qor::FixedFloatEnv fixed_env;
    using namespace qor;
    const int i = slot_index(slot);
    if (i < 0 || coffs[i] == nullptr) return 0;
    const int rows = aDimes[i].iRows;
    const int cols = aDimes[i].iCols;
    const int k = position(index, cols);
    if (k < 0) return 0;

    const double raw = value;
    const double offset = coffs[i][(rows - 2) * cols + k];
    const double scale = coffs[i][(rows - 1) * cols + k];
    const double normalised = (raw - offset) / scale;
    if (!std::isfinite(normalised)) return 0;
    Data[i][k] = normalised;
    forget_outputs(i);
    return 1;
}

QOR_API(int16_t) TAVO_OUTPUT(int16_t slot, int16_t index, float* out) {
    const qor::FixedFloatEnv fixed_env;
    using namespace qor;
    const int i = slot_index(slot);
    if (i < 0 || out == nullptr) return 0;
    if (coffs[i] == nullptr) {
        *out = 0.0f;
        return 1;
    }
    const int rows = aDimes[i].iRows;
    const int cols = aDimes[i].iCols;
    const int m = position(index, cols);
    if (m < 0) return 0;

    OutputCache& cache = output_cache[i];
    if (!cache.valid) {
        if (cache.reads < 2) ++cache.reads;
        const bool one_read = !cache.reads_many && cache.reads == 1;
        if (one_read || cols < kOnePassFrom) {
            *out = column_walk(coffs[i], Data[i], rows - 2, cols, m);
            return 1;
        }
        project_all(coffs[i], Data[i], rows - 2, cols, cache.values);
        cache.valid = true;
    }
    *out = cache.values[m];
    return 1;
}

}  // extern "C"
