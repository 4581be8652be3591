// The adaptive average over a block of bars of many series at once, partly
// in lockstep: VEXA_UPDATE_MANY.
//
// Each series computes exactly what VEXA_UPDATE2 computes for it, bar after
// bar, operation by operation in the same order: float cells widened to
// double, every stored value rounded to float where it is stored and read
// back from there, no contraction into fused multiply-adds.
//
// What runs in lanes (W series a vector: 8 doubles with AVX-512, 4 with
// AVX2, two vectors interleaved, picked at run time from cpuid;
// lockstep_kernel.hpp): the phase step, the distances from the bands, the
// bar's volatility, the band filter's ring positions, ten-sample sum,
// average, band changes and band sum (the rings and windows read by
// gathers), the clamps of the dynamic exponent, the bands and the three
// smoothing stages, with each value the export holds within the float range
// held there alike, and the branches as masks. The average's cells, the
// filter's record and its sorted window are loaded once per block and kept
// in the lanes (the window in a buffer of floats) through it; a lane whose
// price is not finite keeps them and answers NaN.
//
// What runs one lane at a time: the filter's window steps, with vector
// compares and moves of this unit's floats (the two search positions from
// counts of the values below the leaving and entering averages,
// window_counts.hpp, exactly the positions the export's searches reach,
// then the window's shift); each pow (the maths library's, the call the
// export makes, and only where the export makes it); and the length step,
// with the export's own code, which runs only on the bars where a series'
// length differs from its bar before (and once on the first bar of a
// block), since its values depend on the length alone.
//
// What runs through the export (VEXA_UPDATE2, one series, one bar): a group
// of series with one outside the common path (arrays missing, no marker, the
// first 128 bars of a series, while it stores its history, learns and fills
// the filter's window, filter positions out of their ranges, a window that
// does not ascend, a float cell of the average or of the filter's record
// that is not finite, a window or ring value beyond 2^122 or a ring sum
// beyond 2^126, which could overflow the sums), 64 bars at a time before it
// is looked at again; the last series when fewer than a vector are left;
// and every series on a processor with neither unit.
#include "vexa/lockstep.hpp"

#include <cstring>

#include "ground/cell.hpp"
#include "ground/float_env.hpp"
#include "ground/vector_forms.hpp"
#include "qor/layout.hpp"

namespace qor::vexa_lockstep {
namespace {

// As qor::Vexa::ready(): the series gives values of its own once its first
// 30 bars have filled the history.
bool ready_after(const Cell* v) {
    if (v == nullptr) return false;
    std::int32_t stored;
    std::memcpy(&stored, v[layout::vexa::lBarsStored].bytes, sizeof stored);
    return stored > layout::vexa::kWarmupCalls;
}

// The vector forms this build has.
#if defined(QOR_VEXA_LOCKSTEP_VECTOR)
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
            Cell* const* a = block.arrays + kArrays * i;
            block.values[at] =
                VEXA_UPDATE2(block.prices[at], block.lengths[at], block.phases[at], a[kFilter],
                             a[kMain], a[kWindow], a[kAvgRing], a[kRawRing], a[kPriceHist]);
            if (block.ready != nullptr) block.ready[at] = ready_after(a[kMain]) ? 1 : 0;
        }
    }
}

void run(VectorIsa isa, const Block& block) noexcept {
    if (!kForms.run(isa, block)) run_export(block, 0, block.series, 0, block.bars);
}

}  // namespace qor::vexa_lockstep

extern "C" {

QOR_API(void)
VEXA_UPDATE_MANY(int32_t series, int32_t bars, const float* prices, const float* lengths,
                 const float* phases, float* values, uint8_t* ready, Cell* const* arrays) {
    const qor::FixedFloatEnv fixed_env;
    if (series <= 0 || bars <= 0) return;
    if (!qor::present(prices, lengths, phases, values, arrays)) return;
    const qor::vexa_lockstep::Block block{static_cast<std::size_t>(series),
                                          static_cast<std::size_t>(bars),
                                          prices,
                                          lengths,
                                          phases,
                                          values,
                                          ready,
                                          arrays};
    qor::vexa_lockstep::run(qor::vexa_lockstep::kForms.unit_here(), block);
}

}  // extern "C"
