// How a many-series call (qor/many.hpp) runs: its series split into units
// of work on the pool's threads, each unit run bar by bar through the
// indicator's block entry in lockstep, or through its front series by
// series.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "qor/many/blocks.hpp"
#include "qor/many/checks.hpp"
#include "qor/many/groups.hpp"
#include "qor/many/kinds.hpp"
#include "qor/many/sheets.hpp"
#include "qor/pool.hpp"
#include "qor/series_loop.hpp"

namespace qor::many_detail {

// Series one worker runs side by side, a tile of bars at a time: adjacent
// columns of a row-major block then share the cache lines each tile reads.
inline constexpr std::size_t kChunkSeries = 16;
inline constexpr std::size_t kTileBars = 256;

// Runs series [first, last) of a sheet side by side, a tile of bars at a
// time, each from its saved state or fresh.
template <class Kind, class Sheet>
void run_chunk(const Sheet& sheet, const std::array<const SeriesParam*, Kind::kParams>& params,
               std::size_t first, std::size_t last, std::span<typename Kind::State> states,
               bool raw) {
    using Series = typename Kind::Series;
    using ParamLanes = std::array<decltype(sheet.param_lane(*params[0], 0, 0.0f)), Kind::kParams>;
    const std::size_t n = last - first;
    std::array<float, Kind::kParams> constants{};
    for (std::size_t k = 0; k < Kind::kParams; ++k) constants[k] = params[k]->value();
    std::vector<Series> series;
    series.reserve(n);
    std::vector<decltype(sheet.price_lane(0))> prices;
    std::vector<decltype(sheet.out_lane(0))> outs;
    std::vector<ParamLanes> param_lanes;
    std::size_t longest = 0;
    for (std::size_t s = first; s < last; ++s) {
        if (states.empty()) {
            series.emplace_back();
        } else {
            series.emplace_back(states[s]);
        }
        prices.push_back(sheet.price_lane(s));
        outs.push_back(sheet.out_lane(s));
        ParamLanes lanes;
        for (std::size_t k = 0; k < Kind::kParams; ++k) {
            lanes[k] = sheet.param_lane(*params[k], s, constants[k]);
        }
        param_lanes.push_back(lanes);
        longest = std::max(longest, sheet.bars(s));
    }
    // Each bar's loads and store stay beside its update: strided prices then
    // arrive while the indicator computes, where a copy of the tile first
    // would wait on every page they cross.
    for (std::size_t start = 0; start < longest; start += kTileBars) {
        for (std::size_t i = 0; i < n; ++i) {
            const auto price = prices[i];
            const auto out = outs[i];
            const ParamLanes lanes = param_lanes[i];
            const std::size_t end = std::min(sheet.bars(first + i), start + kTileBars);
            std::apply(
                [&](const auto&... lane) {
                    front::run_bars(series[i], price, out, start, end, raw, lane...);
                },
                lanes);
        }
    }
    if (!states.empty()) {
        for (std::size_t i = 0; i < n; ++i) states[first + i] = series[i].state();
    }
}

// Where each unit of work starts: `largest` series while many are left,
// then halving down to `smallest`, so that the last units are small and no
// thread waits long on another's last unit.
inline std::vector<std::size_t> unit_starts(std::size_t count, unsigned threads,
                                            std::size_t largest = kChunkSeries,
                                            std::size_t smallest = 1) {
    std::vector<std::size_t> starts;
    std::size_t size = largest;
    for (std::size_t first = 0; first < count; first += size) {
        while (size > smallest && count - first < 2 * std::size_t{threads} * size) size /= 2;
        starts.push_back(first);
    }
    starts.push_back(count);
    return starts;
}

// The lockstep units: enough series for several vectors in lockstep, a
// vector (8 lanes at most) at the least.
inline constexpr std::size_t kLockstepSeries = 64;
inline constexpr std::size_t kLockstepLeastSeries = 8;

inline constexpr std::uint32_t kNaNBits =
    std::bit_cast<std::uint32_t>(std::numeric_limits<float>::quiet_NaN());

// A lockstep unit's working arrays: its series' states and cells, and its
// tiles' bar-major buffers. A call on one thread runs its units in turn on
// one set: a bucket of a distributed run is a call per block of bars, a few
// units each, and where the allocator gives freed memory back at once
// (distributed's workers set MALLOC_TRIM_THRESHOLD_=65536), arrays made anew
// for every unit fault in their pages anew, some 5 % of such a run.
template <class Kind>
struct LockstepBuffers {
    std::vector<typename Kind::State> own;
    std::vector<Cell*> cells;
    std::vector<float> prices, values;
    std::array<std::vector<float>, Kind::kParams> params;
    std::vector<std::uint8_t> ready;

    // Sized for a unit of `series` series; capacity is kept from unit to unit.
    void fit(std::size_t series) {
        const std::size_t size = series * Kind::kLockstepTileBars;
        own.resize(series);
        cells.resize(series * Kind::kArrays);
        prices.resize(size);
        values.resize(size);
        for (auto& param : params) param.resize(size);
        ready.resize(size);
    }
};

// Runs series [first, last) of a sheet through the indicator's block entry
// (Kind::update_many), a tile of bars at a time: the tile's prices and
// parameters gathered bar-major (a series that has ended gets NaN, which
// leaves its state as it is), the values and ready flags taken back to each
// series' own cells.
template <class Kind, class Sheet>
void run_lockstep(const Sheet& sheet, const std::array<const SeriesParam*, Kind::kParams>& params,
                  std::size_t first, std::size_t last, std::span<typename Kind::State> states,
                  bool raw, LockstepBuffers<Kind>& buffers) {
    using State = typename Kind::State;
    constexpr std::size_t kTile = Kind::kLockstepTileBars;
    const std::size_t n = last - first;
    std::array<float, Kind::kParams> constants{};
    for (std::size_t k = 0; k < Kind::kParams; ++k) constants[k] = params[k]->value();
    buffers.fit(n);
    std::vector<State>& own = buffers.own;
    std::vector<Cell*>& cells = buffers.cells;
    std::vector<decltype(sheet.price_lane(0))> price_lanes;
    std::vector<std::array<decltype(sheet.param_lane(*params[0], 0, constants[0])), Kind::kParams>>
        param_lanes(n, {sheet.param_lane(*params[0], first, constants[0])});
    std::vector<decltype(sheet.out_lane(0))> out_lanes;
    std::vector<std::size_t> ends(n);
    for (std::size_t i = 0; i < n; ++i) {
        own[i] = states.empty() ? typename Kind::Series().state() : states[first + i];
        Kind::arrays(own[i], cells.data() + i * Kind::kArrays);
        price_lanes.push_back(sheet.price_lane(first + i));
        for (std::size_t k = 0; k < Kind::kParams; ++k) {
            param_lanes[i][k] = sheet.param_lane(*params[k], first + i, constants[k]);
        }
        out_lanes.push_back(sheet.out_lane(first + i));
        ends[i] = sheet.bars(first + i);
    }
    const std::size_t longest = *std::max_element(ends.begin(), ends.end());
    const std::size_t size = n * kTile;
    std::vector<float>& prices = buffers.prices;
    std::vector<float>& values = buffers.values;
    std::array<std::vector<float>, Kind::kParams>& param_values = buffers.params;
    std::vector<std::uint8_t>& ready = buffers.ready;
    // A parameter that does not vary by bar fills its buffer once.
    std::array<bool, Kind::kParams> per_bar{};
    for (std::size_t k = 0; k < Kind::kParams; ++k) {
        per_bar[k] = params[k]->kind() == SeriesParam::Kind::per_bar;
        for (std::size_t at = 0; at < size && !per_bar[k]; ++at) {
            param_values[k][at] = param_lanes[at % n][k][0];
        }
    }
    for (std::size_t start = 0; start < longest; start += kTile) {
        const std::size_t tile = std::min(kTile, longest - start);
        for (std::size_t i = 0; i < n; ++i) {
            const auto price = price_lanes[i];
            const std::size_t end = std::clamp(ends[i], start, start + tile);
            for (std::size_t b = start; b < end; ++b) {
                prices[(b - start) * n + i] = static_cast<float>(price[b]);
            }
            for (std::size_t b = end; b < start + tile; ++b) {
                prices[(b - start) * n + i] = std::numeric_limits<float>::quiet_NaN();
            }
            for (std::size_t k = 0; k < Kind::kParams; ++k) {
                if (!per_bar[k]) continue;
                const auto lane = param_lanes[i][k];
                for (std::size_t b = start; b < start + tile; ++b) {
                    param_values[k][(b - start) * n + i] = b < end ? lane[b] : constants[k];
                }
            }
        }
        std::array<const float*, Kind::kParams> param_data;
        for (std::size_t k = 0; k < Kind::kParams; ++k) param_data[k] = param_values[k].data();
        Kind::update_many(static_cast<std::int32_t>(n), static_cast<std::int32_t>(tile),
                          prices.data(), param_data, values.data(), ready.data(), cells.data());
        // As front::shown_value, without a branch: all ones where the value shows.
        const std::uint32_t all_shown = raw ? ~0u : 0u;
        for (std::size_t i = 0; i < n; ++i) {
            const auto out = out_lanes[i];
            const std::size_t end = std::clamp(ends[i], start, start + tile);
            for (std::size_t b = start; b < end; ++b) {
                const std::size_t at = (b - start) * n + i;
                const std::uint32_t shown = all_shown | (0u - ready[at]);
                out[b] = std::bit_cast<float>((std::bit_cast<std::uint32_t>(values[at]) & shown) |
                                              (kNaNBits & ~shown));
            }
        }
    }
    if (!states.empty()) std::copy(own.begin(), own.end(), states.begin() + first);
}

// Where the units of a call of `count` series on `threads` threads start
// (the last entry is count): a block entry's as lockstep vectors, the
// others' as chunks.
template <class Kind>
std::vector<std::size_t> call_unit_starts(std::size_t count, unsigned threads) {
    if constexpr (Kind::kBlockEntry) {
        // One thread has no other to wait on: its units stay whole vectors.
        const std::size_t least = threads == 1 ? kLockstepSeries : kLockstepLeastSeries;
        return unit_starts(count, threads, kLockstepSeries, least);
    } else {
        return unit_starts(count, threads);
    }
}

template <class Kind, class Sheet>
void run_sheet(const Sheet& sheet, const std::array<const SeriesParam*, Kind::kParams>& params,
               std::span<typename Kind::State> states, ManyOptions options) {
    const std::size_t count = sheet.series();
    const unsigned threads = thread_count(options.threads, count);
    constexpr bool kLockstep = Kind::kBlockEntry;
    const std::vector<std::size_t> starts = call_unit_starts<Kind>(count, threads);
    const std::size_t units = starts.size() - 1;
    const bool in_turn = std::min<std::size_t>(threads, units) <= 1;  // as run_units runs them
    LockstepBuffers<Kind> shared;
    run_units(units, threads, [&](std::size_t u) {
        if constexpr (kLockstep) {
            if (in_turn) {
                run_lockstep<Kind>(sheet, params, starts[u], starts[u + 1], states, options.raw,
                                   shared);
            } else {
                LockstepBuffers<Kind> own;
                run_lockstep<Kind>(sheet, params, starts[u], starts[u + 1], states, options.raw,
                                   own);
            }
        } else {
            run_chunk<Kind>(sheet, params, starts[u], starts[u + 1], states, options.raw);
        }
    });
}

template <class Kind, class P>
void run_columns(Block<const P> prices, const std::array<const SeriesParam*, Kind::kParams>& params,
                 const std::array<const char*, Kind::kParams>& names, Block<float> out,
                 ManyOptions options, std::span<typename Kind::State> states) {
    if (out.bars != prices.bars || out.series != prices.series) {
        misfit("out", shape_text(out.bars, out.series) + " for prices of " +
                          shape_text(prices.bars, prices.series));
    }
    const Extent out_extent = extent(out), price_extent = extent(prices);
    check_fits("prices", price_extent);
    check_fits("out", out_extent);
    if (!cells_distinct(out)) misfit("out", "cells overlap");
    check_apart(out_extent, "prices", price_extent);
    for (std::size_t k = 0; k < Kind::kParams; ++k) {
        check_param(names[k], *params[k], prices.bars, prices.series, false);
        const Extent param = param_extent(*params[k]);
        check_fits(names[k], param);
        check_apart(out_extent, names[k], param);
    }
    check_states(states, prices.series);
    if (prices.bars == 0) return;
    run_sheet<Kind>(ColumnSheet<P>{prices, out}, params, states, options);
}

template <class Kind, class P>
void run_groups(std::span<const P> prices, const Groups& groups,
                const std::array<const SeriesParam*, Kind::kParams>& params,
                const std::array<const char*, Kind::kParams>& names, std::span<float> out,
                ManyOptions options, std::span<typename Kind::State> states) {
    if (groups.rows() != prices.size()) {
        misfit("by", std::to_string(groups.rows()) + " keys for " + std::to_string(prices.size()) +
                         " rows");
    }
    if (out.size() != prices.size()) {
        misfit("out", std::to_string(out.size()) + " values for " + std::to_string(prices.size()) +
                          " rows");
    }
    const Extent out_extent = extent(column_major(out.data(), out.size(), 1));
    check_apart(out_extent, "prices", extent(column_major(prices.data(), prices.size(), 1)));
    for (std::size_t k = 0; k < Kind::kParams; ++k) {
        check_param(names[k], *params[k], prices.size(), groups.size(), true);
        check_apart(out_extent, names[k], param_extent(*params[k]));
    }
    check_states(states, groups.size());
    for (const std::size_t r : groups.ungrouped()) out[r] = std::numeric_limits<float>::quiet_NaN();
    run_sheet<Kind>(GroupSheet<P>{prices.data(), out.data(), &groups}, params, states, options);
}

}  // namespace qor::many_detail
