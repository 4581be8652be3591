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
// average and band sum (the rings read by gathers), the clamps of the
// dynamic exponent, the bands and the three smoothing stages, with each
// value the export holds within the float range held there alike, and the
// branches as masks. The average's cells and the filter's record are
// loaded once per block and kept in the lanes through it; a lane whose
// price is not finite keeps them and answers NaN.
//
// What runs one lane at a time, with the export's own code: the filter's
// window steps (both searches, the values entering and leaving the band,
// the window's shift; band_filter.cpp, all lanes of a bar in one call),
// each pow (the maths library's, the call the export makes, and only where
// the export makes it), and the length step, which runs only on the bars
// where a series' length differs from its bar before (and once on the first
// bar of a block), since its values depend on the length alone. These take
// most of a bar's time, which bounds the gain over the export.
//
// What runs through the export (VEXA_UPDATE2, one series, one bar): a group
// of series with one outside the common path (arrays missing, no marker, the
// first 128 bars of a series, while it stores its history, learns and fills
// the filter's window, filter positions out of their ranges,
// a float cell of the average or of the filter's record that is not finite,
// a window or ring value beyond 2^122 or a ring sum beyond 2^126, which
// could overflow the sums), 64 bars at a time before
// it is looked at again; the last series when fewer than a vector are left;
// and every series on a processor with neither unit.
#include "vexa/lockstep.hpp"

#include <cstring>

#include "ground/cell.hpp"
#include "ground/float_env.hpp"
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

// The form VEXA_UPDATE_MANY runs here.
VectorIsa lockstep_isa() noexcept {
#if defined(QOR_VEXA_LOCKSTEP_VECTOR)
    return vector_isa();
#else
    return VectorIsa::scalar;
#endif
}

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
    switch (isa) {
#if defined(QOR_VEXA_LOCKSTEP_VECTOR)
        case VectorIsa::avx512:
            run_avx512(block);
            return;
        case VectorIsa::avx2:
            run_avx2(block);
            return;
#else
        case VectorIsa::avx512:
        case VectorIsa::avx2:
#endif
        case VectorIsa::scalar:
            break;
    }
    run_export(block, 0, block.series, 0, block.bars);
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
    qor::vexa_lockstep::run(qor::vexa_lockstep::lockstep_isa(), block);
}

}  // extern "C"
