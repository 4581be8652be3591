// The two indicators as the many-series runner (qor/many/run.hpp) sees
// them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "qor/rsi.hpp"
#include "qor/vexa.hpp"
#include "qor_aux.h"

namespace qor::many_detail {

// The two indicators as the runner sees them: a series type, its state, and
// how many parameters its update takes after the price.
// For the block entries (kBlockEntry; false would run each series through
// its own front): the arrays of a state in the export's order, the entry
// itself, and the bars of a tile.
struct VexaKind {
    using Series = Vexa;
    using State = VexaState;
    static constexpr std::size_t kParams = 2;
    static constexpr bool kBlockEntry = true;
    static constexpr std::size_t kArrays = 6;
    static constexpr std::size_t kLockstepTileBars = 128;
    static void arrays(VexaState& s, Cell** out) noexcept {
        out[0] = s.filter.data();
        out[1] = s.main.data();
        out[2] = s.sort_window.data();
        out[3] = s.avg_ring.data();
        out[4] = s.raw_ring.data();
        out[5] = s.price_hist.data();
    }
    static void update_many(std::int32_t series, std::int32_t bars, const float* prices,
                            const std::array<const float*, kParams>& params, float* values,
                            std::uint8_t* ready, Cell* const* arrays) noexcept {
        VEXA_UPDATE_MANY(series, bars, prices, params[0], params[1], values, ready, arrays);
    }
};

struct RsiKind {
    using Series = Rsi;
    using State = RsiState;
    static constexpr std::size_t kParams = 1;
    static constexpr bool kBlockEntry = true;
    static constexpr std::size_t kArrays = 1;
    // Its four bar-major buffers stay in the first level of cache (longer
    // tiles measured slower, shorter ones spend more on loading and storing
    // the states).
    static constexpr std::size_t kLockstepTileBars = 32;
    static void arrays(RsiState& s, Cell** out) noexcept { out[0] = s.cells.data(); }
    static void update_many(std::int32_t series, std::int32_t bars, const float* prices,
                            const std::array<const float*, kParams>& params, float* values,
                            std::uint8_t* ready, Cell* const* states) noexcept {
        RSI_UPDATE_MANY(series, bars, prices, params[0], values, ready, states);
    }
};

}  // namespace qor::many_detail
