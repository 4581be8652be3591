// The average's lockstep form for AVX-512F: 8 series a vector. Compiled for
// that unit alone; runs only where cpuid reports it (ground/cpu.hpp).
#include "vexa/lockstep_kernel.hpp"

namespace qor::vexa_lockstep {

void run_avx512(const Block& block) noexcept {
    run_block<8, 2>(block);
    // The upper halves of the vector registers clean again: some path out
    // of the form left them dirty, and SSE code after it (the caller's, the
    // export's) then ran at about half its speed.
    _mm256_zeroupper();
}

}  // namespace qor::vexa_lockstep
