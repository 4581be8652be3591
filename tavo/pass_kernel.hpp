// The passes of pass.hpp for W lanes of doubles, written with the compiler's
// vector types (ground/lanes.hpp) so that every build type computes in
// vectors: pass.cpp includes this for the plain forms (W = 1),
// pass_avx2.cpp for AVX2 (W = 4), each compiled for its own unit. Each
// output's sum takes the same terms in the same order in every form, in its
// lane or in the scalar loop over the outputs left beside the vectors.
//
// Everything here has internal linkage and calls no other header's inline
// function but ground/lanes.hpp's: the linker can never take a copy built
// for a vector unit for code that runs on any processor.
#pragma once

#include <cstring>

#include "ground/lanes.hpp"
#include "tavo/pass.hpp"

namespace qor::tavo_pass {
namespace {

template <int W>
using Doubles = typename Vec<W>::D;

template <int W>
[[gnu::always_inline]] inline Doubles<W> load(const double* at) {
    Doubles<W> v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

template <int W>
[[gnu::always_inline]] inline void store(double* at, Doubles<W> v) {
    std::memcpy(at, &v, sizeof v);
}

template <int W>
void normalise_all(const Normalisation& n) {
    int k = 0;
    if constexpr (W > 1) {
        for (; k + W <= n.cols; k += W) {
            const Doubles<W> raw = widened<W>(n.raw + k);
            store<W>(n.data + k, (raw - load<W>(n.offsets + k)) / load<W>(n.scales + k));
        }
    }
    for (; k < n.cols; ++k) n.data[k] = normalised(n.raw[k], n.offsets[k], n.scales[k]);
}

// Rows r[0..rows) into the running sums of the outputs: row i's term of
// each output added in ascending i, W outputs a vector.
constexpr int kRows = 4;

template <int W, int rows>
[[gnu::always_inline]] inline void add_rows(const double* const (&r)[kRows],
                                            const double (&d)[kRows], int cols, double* sums) {
    int m = 0;
    if constexpr (W > 1) {
        for (; m + W <= cols; m += W) {
            Doubles<W> sum = load<W>(sums + m);
            for (int i = 0; i < rows; ++i) sum = load<W>(r[i] + m) * d[i] + sum;
            store<W>(sums + m, sum);
        }
    }
    for (; m < cols; ++m) {
        double sum = sums[m];
        for (int i = 0; i < rows; ++i) sum = r[i][m] * d[i] + sum;
        sums[m] = sum;
    }
}

// Every output in one pass over the weight rows: each running sum takes the
// same terms in the same order as its output's walk down its column, but
// the rows are read once and contiguously and the sums of neighbouring
// outputs are independent, so they proceed side by side. Four rows per pass
// over the sums, then the rows left one at a time.
template <int W>
void project_all(const Projection& p) {
    const int cols = p.cols;
    for (int m = 0; m < cols; ++m) p.sums[m] = 0.0;
    int j = 0;
    for (; j + kRows <= p.weight_rows; j += kRows) {
        const double* const r[kRows] = {p.c + j * cols, p.c + (j + 1) * cols,
                                        p.c + (j + 2) * cols, p.c + (j + 3) * cols};
        const double d[kRows] = {p.d[j], p.d[j + 1], p.d[j + 2], p.d[j + 3]};
        add_rows<W, kRows>(r, d, cols, p.sums);
    }
    for (; j < p.weight_rows; ++j) {
        const double* const r[kRows] = {p.c + j * cols};
        const double d[kRows] = {p.d[j]};
        add_rows<W, 1>(r, d, cols, p.sums);
    }
    for (int m = 0; m < cols; ++m) p.out[m] = static_cast<float>(p.sums[m]);
}

}  // namespace
}  // namespace qor::tavo_pass
