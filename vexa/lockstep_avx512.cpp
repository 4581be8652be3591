// The average's lockstep form for AVX-512F: 8 series a vector. Compiled for
// that unit alone; runs only where cpuid reports it (ground/cpu.hpp).
#include "vexa/lockstep_kernel.hpp"

namespace qor::vexa_lockstep {

void run_avx512(const Block& block) noexcept { run_block<8, 2>(block); }

}  // namespace qor::vexa_lockstep
