// The projector's passes for AVX-512F: 8 doubles a vector. Compiled for that
// unit alone; run only where cpuid reports it (ground/cpu.hpp).
#include "tavo/pass_kernel.hpp"

namespace qor::tavo_pass {

void normalise_avx512(const Normalisation& n) noexcept { normalise_all<8>(n); }

void project_avx512(const Projection& p) noexcept { project_all<8>(p); }

}  // namespace qor::tavo_pass
