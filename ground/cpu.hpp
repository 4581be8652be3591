// The widest vector unit this processor and its operating system offer,
// found at run time with cpuid (and xgetbv for the registers the system
// saves), so one build runs everywhere: the lockstep forms pick their code
// from it, and take the scalar form on any other processor.
#pragma once

namespace qor {

enum class VectorIsa {
    scalar,  // no vector form: one series at a time through the export
    avx2,    // 4 doubles a vector
    avx512,  // 8 doubles a vector (AVX-512F)
};

// Found once, on the first call.
VectorIsa vector_isa() noexcept;

// Whether code for `isa` can run here (scalar always can).
bool vector_isa_runs(VectorIsa isa) noexcept;

const char* vector_isa_name(VectorIsa isa) noexcept;

}  // namespace qor
