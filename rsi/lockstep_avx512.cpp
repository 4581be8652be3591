// The index's lockstep form for AVX-512F: 8 series a vector, four vectors
// interleaved. Compiled for that unit alone; runs only where cpuid reports
// it (ground/cpu.hpp).
#include "rsi/lockstep_kernel.hpp"

namespace qor::rsi_lockstep {

void run_avx512(const Block& block) noexcept { run_block<8, 4>(block); }

}  // namespace qor::rsi_lockstep
