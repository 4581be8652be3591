// The average's lockstep form for AVX2: 4 series a vector. Compiled for
// that unit alone; runs only where cpuid reports it (ground/cpu.hpp).
#include "vexa/lockstep_kernel.hpp"

namespace qor::vexa_lockstep {

void run_avx2(const Block& block) noexcept { run_block<4, 2>(block); }

}  // namespace qor::vexa_lockstep
