// The smoothed index over a block of bars of many series at once, in
// lockstep: RSI_UPDATE_MANY.
//
// Each series computes exactly what RSI_UPDATE2 computes for it, bar after
// bar, operation by operation in the same order: float cells widened to
// double, every stored value rounded to float where it is stored and read
// back from there, no contraction into fused multiply-adds. Per bar, with
// p the price, c the stored price, alpha and beta the stored coefficients:
//
//   m = float(p - c)
//   for each cascade (input m, and |m|), for each of its 3 stages (input x):
//     A = float(beta A + alpha x);  B = float(alpha A + beta B);
//     x = float(1.5 A - 0.5 B)
//   N, D = the two cascades' last outputs
//   count = min(count + 1, P + 1); moved = 1 if count <= P and p != c;
//   count = 0 if count == P and moved == 0 (a flat warm-up restarts)
//   value = 50 if count <= P or not D > 1e-10,
//           else float(clamp((N / D + 1) 50, 0, 100))
//
// What runs in lanes: W series a vector (8 doubles with AVX-512, 4 with
// AVX2, picked at run time from cpuid; lockstep_kernel.hpp), their states
// loaded once per block and kept in registers through it (or in the first
// level of cache, where they do not fit), four vectors interleaved step by
// step so that one's chain of stages runs while another's waits on its
// latency (four measured faster than two or three with either unit). The branches become masks: a
// lane whose price is not finite keeps its cells and answers NaN, the warm-up's value, its moved
// flag and its restart are selected lane by lane.
//
// What runs through the export (RSI_UPDATE2, one series, one bar):
//   - a bar where some lane starts (a finite price on a counter of 0: the
//     length is read, the period and coefficients set): that bar, for the
//     lanes of its group;
//   - the rest of the block for a group with a state outside the common
//     path: no marker, a counter or period out of its range, a float cell
//     that is not finite (a NaN, signalling or not), an average beyond
//     2^100, coefficients of a length below 1 (alpha above 1) or summing to
//     more than 1 + 2^-10; and a bar whose momentum is beyond 2^100. In the
//     common path every value stays finite: each average moves to a mix of
//     itself and its input that grows it by at most 1 + 2^-10, each stage's
//     output is at most twice its averages, and the states are checked again
//     every 1,024 bars, so three stages stay far below the float range;
//   - the last series when fewer than a vector are left, and every series
//     on a processor with neither unit.
#include "rsi/lockstep.hpp"

#include <cstring>

#include "ground/cell.hpp"
#include "ground/float_env.hpp"
#include "ground/vector_forms.hpp"
#include "qor/layout.hpp"

namespace qor::rsi_lockstep {
namespace {

bool ready_after(const Cell* s) {
    if (s == nullptr) return false;
    std::int32_t period, count;
    std::memcpy(&period, s[layout::rsi::lPeriod].bytes, sizeof period);
    std::memcpy(&count, s[layout::rsi::lBarCount].bytes, sizeof count);
    return count > period && period > 0;
}

// The vector forms this build has.
#if defined(QOR_RSI_LOCKSTEP_VECTOR)
constexpr VectorForms<Block> kForms{run_avx2, run_avx512};
#else
constexpr VectorForms<Block> kForms{};
#endif

}  // namespace

void run_export(const Block& block, std::size_t first, std::size_t count, std::size_t bar_first,
                std::size_t bar_last) noexcept {
    for (std::size_t b = bar_first; b < bar_last; ++b) {
        for (std::size_t i = first; i < first + count; ++i) {
            const std::size_t at = b * block.series + i;
            Cell* s = block.states[i];
            block.values[at] = RSI_UPDATE2(block.prices[at], block.lengths[at], s);
            if (block.ready != nullptr) block.ready[at] = ready_after(s) ? 1 : 0;
        }
    }
}

void run(VectorIsa isa, const Block& block) noexcept {
    if (!kForms.run(isa, block)) run_export(block, 0, block.series, 0, block.bars);
}

}  // namespace qor::rsi_lockstep

extern "C" {

QOR_API(void)
RSI_UPDATE_MANY(int32_t series, int32_t bars, const float* prices, const float* lengths,
                float* values, uint8_t* ready, Cell* const* states) {
    const qor::FixedFloatEnv fixed_env;
    if (series <= 0 || bars <= 0) return;
    if (!qor::present(prices, lengths, values, states)) return;
    const qor::rsi_lockstep::Block block{static_cast<std::size_t>(series),
                                         static_cast<std::size_t>(bars),
                                         prices,
                                         lengths,
                                         values,
                                         ready,
                                         states};
    qor::rsi_lockstep::run(qor::rsi_lockstep::kForms.unit_here(), block);
}

}  // extern "C"
