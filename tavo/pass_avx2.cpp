// The projector's passes for AVX2: 4 doubles a vector. Compiled for that
// unit alone; run only where cpuid reports it (ground/cpu.hpp).
#include "tavo/pass_kernel.hpp"

namespace qor::tavo_pass {

void normalise_avx2(const Normalisation& n) noexcept { normalise_all<4>(n); }

void project_avx2(const Projection& p) noexcept { project_all<4>(p); }

}  // namespace qor::tavo_pass
