// Normalising a slot's inputs and projecting its outputs.
//
// A normalised value that is not finite (a scale of 0.0, a raw value that is
// not finite, an overflowing quotient) is refused: TAVO_INPUT returns 0 and
// the input keeps its earlier value, so no NaN or infinity enters the input
// vector unannounced.
#include <cmath>
#include <cstdint>

#include "tavo/slots.hpp"

namespace qor {
namespace {

// Index of 1-based number `n` among `count`, or -1 outside 1..count.
int position(std::int16_t n, int count) { return n >= 1 && n <= count ? n - 1 : -1; }

}  // namespace
}  // namespace qor

extern "C" {

QOR_API(int16_t) TAVO_INPUT(int16_t slot, int16_t index, float value) {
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
    return 1;
}

QOR_API(int16_t) TAVO_OUTPUT(int16_t slot, int16_t index, float* out) {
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

    // Carried as a double from term to term; rounded to float only on output.
    double sum = 0.0;
    for (int j = 0; j < rows - 2; ++j) sum = coffs[i][j * cols + m] * Data[i][j] + sum;
    *out = static_cast<float>(sum);
    return 1;
}

}  // extern "C"
