// Many series in one call: the adaptive average or the index over the
// columns of a bars x series block, or over the groups of one long array that
// carries a group key per row, spread over a pool of threads. Every series
// runs bar by bar through its own state and the exports (through the block
// entries VEXA_UPDATE_MANY and RSI_UPDATE_MANY, several series in lockstep),
// so its values equal, bit for bit, those of running it alone
// (qor::vexa_series, qor::rsi_series).
//
//   // prices: bars x n, row-major (bar b of series s at b * n + s)
//   qor::vexa_columns(qor::row_major(prices.data(), bars, n), 14.0f, 0.0f,
//                     qor::row_major(out.data(), bars, n));
//   // closes: one row per (symbol, date), symbols interleaved
//   const auto groups = qor::Groups::from_keys(std::span(symbol_ids));
//   qor::rsi_groups(closes, groups, 14.0f, out, {.threads = 4});
//
// Parameters (length, phase) are one value for every series, one per series
// (SeriesParam::per_series) or one per bar (SeriesParam::per_bar, a block
// shaped like the prices; SeriesParam::per_row for grouped rows). Prices may
// be float or double; a double is rounded to float once, as a host passes it.
// With `states`, series s starts from states[s] and leaves its final state
// there (start a fresh series from qor::Vexa().state()); without, every
// series starts fresh. Every state is checked (qor::check_state) before any
// series runs. Shapes that do not fit, and an output that shares memory
// with an input (see Block), throw std::invalid_argument naming the
// argument. The exports take any parameter value, as vexa_series
// does; range checks are the caller's (qor/parameters.hpp).
//
// The parts, each included here (include this one): qor/many/blocks.hpp
// (Block, SeriesParam, ManyOptions), qor/many/groups.hpp (Groups), and what
// runs a call (qor/many/checks.hpp, kinds.hpp, sheets.hpp, run.hpp).
#pragma once

#include <concepts>
#include <cstddef>
#include <ranges>
#include <span>
#include <string>
#include <type_traits>

#include "qor/many/blocks.hpp"
#include "qor/many/checks.hpp"
#include "qor/many/groups.hpp"
#include "qor/many/run.hpp"
#include "qor/rsi.hpp"
#include "qor/vexa.hpp"

namespace qor {

// In parentheses, which keeps clang-format from reading the first `<` as a
// comparison.
template <class P>
concept PriceType = (std::same_as<std::remove_const_t<P>, float> ||
                     std::same_as<std::remove_const_t<P>, double>);

// The adaptive average of every column of `prices` (float or double) into
// the same cell of `out`, a block of the same shape whose cells are
// distinct.
template <PriceType P>
void vexa_columns(Block<P> prices, const SeriesParam& length, const SeriesParam& phase,
                  Block<float> out, ManyOptions options = {}, std::span<VexaState> states = {}) {
    many_detail::run_columns<many_detail::VexaKind, std::remove_const_t<P>>(
        prices, {&length, &phase}, {"length", "phase"}, out, options, states);
}

// The index of every column of `prices` into the same cell of `out`.
template <PriceType P>
void rsi_columns(Block<P> prices, const SeriesParam& length, Block<float> out,
                 ManyOptions options = {}, std::span<RsiState> states = {}) {
    many_detail::run_columns<many_detail::RsiKind, std::remove_const_t<P>>(
        prices, {&length}, {"length"}, out, options, states);
}

// The prices of grouped rows: the floats or doubles of any contiguous range
// (a std::vector, a std::span). In parentheses, as PriceType.
template <class R>
concept PriceRows = (std::ranges::contiguous_range<R> && std::ranges::sized_range<R> &&
                     PriceType<std::ranges::range_value_t<R>>);

namespace many_detail {

template <PriceRows R>
std::span<const std::ranges::range_value_t<R>> price_rows(const R& prices) noexcept {
    return {std::ranges::data(prices), std::ranges::size(prices)};
}

}  // namespace many_detail

// The adaptive average of every group of rows of `prices` into the same rows
// of `out`; per-series parameters and states are indexed by group number.
template <PriceRows R>
void vexa_groups(const R& prices, const Groups& groups, const SeriesParam& length,
                 const SeriesParam& phase, std::span<float> out, ManyOptions options = {},
                 std::span<VexaState> states = {}) {
    many_detail::run_groups<many_detail::VexaKind>(many_detail::price_rows(prices), groups,
                                                   {&length, &phase}, {"length", "phase"}, out,
                                                   options, states);
}

// The index of every group of rows of `prices` into the same rows of `out`.
template <PriceRows R>
void rsi_groups(const R& prices, const Groups& groups, const SeriesParam& length,
                std::span<float> out, ManyOptions options = {}, std::span<RsiState> states = {}) {
    many_detail::run_groups<many_detail::RsiKind>(many_detail::price_rows(prices), groups,
                                                  {&length}, {"length"}, out, options, states);
}

// One series over many parameter sets, one column of `out` (bars x sets,
// cells distinct) per set: column j is the series run with lengths[j] (and
// phases[j]: the sets are pairs), bit for bit as vexa_series gives it. The
// sets run as many series do, in lockstep. Throws
// std::invalid_argument where the shapes differ.
template <PriceType P>
void rsi_grid(std::span<P> prices, std::span<const float> lengths, Block<float> out,
              ManyOptions options = {}) {
    const Block<const std::remove_const_t<P>> repeated{prices.data(), prices.size(), lengths.size(),
                                                       1, 0};
    const SeriesParam length = SeriesParam::per_series(lengths);
    many_detail::run_columns<many_detail::RsiKind, std::remove_const_t<P>>(
        repeated, {&length}, {"lengths"}, out, options, {});
}

template <PriceType P>
void vexa_grid(std::span<P> prices, std::span<const float> lengths, std::span<const float> phases,
               Block<float> out, ManyOptions options = {}) {
    if (phases.size() != lengths.size()) {
        many_detail::misfit("phases", std::to_string(phases.size()) + " for " +
                                          std::to_string(lengths.size()) + " lengths");
    }
    const Block<const std::remove_const_t<P>> repeated{prices.data(), prices.size(), lengths.size(),
                                                       1, 0};
    const SeriesParam length = SeriesParam::per_series(lengths);
    const SeriesParam phase = SeriesParam::per_series(phases);
    many_detail::run_columns<many_detail::VexaKind, std::remove_const_t<P>>(
        repeated, {&length, &phase}, {"lengths", "phases"}, out, options, {});
}

}  // namespace qor
