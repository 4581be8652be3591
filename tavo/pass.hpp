// The projector's passes over a whole slot: every pending input normalised
// at once, and every output in one pass over the weight rows. Each vector
// unit's copy lives in a file of its own compiled for it (pass_avx2.cpp),
// the plain one in pass.cpp; the processor's unit, found once with cpuid
// (ground/cpu.hpp), picks among them. Every copy computes the same
// operations in the same order, so their results agree bit for bit.
#pragma once

#include "ground/cpu.hpp"

namespace qor::tavo_pass {
namespace {

// The normalised input, formed in double. Internal to each file that
// includes it, so that a vector unit's copy stays its own.
inline double normalised(float raw, double offset, double scale) {
    return (static_cast<double>(raw) - offset) / scale;
}

}  // namespace

// Inputs 0..cols-1 of `raw` normalised with their offsets and scales into
// `data`.
struct Normalisation {
    const float* raw;
    const double* offsets;
    const double* scales;
    int cols;
    double* data;
};

// Output m of `cols` the sum of c[j * cols + m] * d[j] over the weight rows
// j in ascending order, carried in double and rounded to float into
// out[m]; `sums` holds the running sums (cols of them).
struct Projection {
    const double* c;
    const double* d;
    int weight_rows;
    int cols;
    double* sums;
    float* out;
};

// With the form this processor runs, under the caller's floating-point
// environment.
void normalise(const Normalisation& n) noexcept;
void project(const Projection& p) noexcept;

// With the form for `isa`, which must run here: the widest built at or
// below it, the plain one for scalar.
void normalise(VectorIsa isa, const Normalisation& n) noexcept;
void project(VectorIsa isa, const Projection& p) noexcept;

// The unit whose form normalise and project run here.
VectorIsa unit_here() noexcept;

// The AVX2 forms, in a file of their own; a processor with AVX-512 runs
// them too.
void normalise_avx2(const Normalisation& n) noexcept;
void project_avx2(const Projection& p) noexcept;

}  // namespace qor::tavo_pass
