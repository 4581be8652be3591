// Where the series of a many-series call live (qor/many.hpp): the lanes of
// one series inside a block or at a group's rows, and the sheets that give
// each series its lanes.
#pragma once

#include <cstddef>

#include "qor/many/blocks.hpp"
#include "qor/many/groups.hpp"

namespace qor::many_detail {

// The bars of one series inside some array, a fixed stride apart (0 for a
// constant), or at the row numbers of a group.
template <class T>
struct StridedLane {
    T* data;
    std::ptrdiff_t stride;

    T& operator[](std::size_t bar) const noexcept {
        return data[static_cast<std::ptrdiff_t>(bar) * stride];
    }
};

template <class T>
struct RowLane {
    T* data;
    std::ptrdiff_t stride;
    const std::size_t* rows;

    // A lane of one value (stride 0) never reads its rows: a group without
    // rows has none to read.
    T& operator[](std::size_t bar) const noexcept {
        return stride == 0 ? *data : data[static_cast<std::ptrdiff_t>(rows[bar]) * stride];
    }
};

// Where the series of a block or of groups live: each one's bar count and
// the lanes of its prices, results and parameters (a constant reads `value`
// through a stride of 0).
template <class P>
struct ColumnSheet {
    Block<const P> prices;
    Block<float> out;

    std::size_t series() const noexcept { return prices.series; }
    std::size_t bars(std::size_t) const noexcept { return prices.bars; }
    StridedLane<const P> price_lane(std::size_t s) const noexcept {
        return {&prices.at(0, s), prices.bar_stride};
    }
    StridedLane<float> out_lane(std::size_t s) const noexcept {
        return {&out.at(0, s), out.bar_stride};
    }
    static StridedLane<const float> param_lane(const SeriesParam& p, std::size_t s,
                                               const float& value) noexcept {
        switch (p.kind()) {
            case SeriesParam::Kind::per_series:
                return {&p.series_values()[s], 0};
            case SeriesParam::Kind::per_bar:
                return {&p.bar_values().at(0, s), p.bar_values().bar_stride};
            case SeriesParam::Kind::one:
                break;
        }
        return {&value, 0};
    }
};

template <class P>
struct GroupSheet {
    const P* prices;
    float* out;
    const Groups* groups;

    std::size_t series() const noexcept { return groups->size(); }
    std::size_t bars(std::size_t g) const noexcept { return groups->rows_of(g).size(); }
    RowLane<const P> price_lane(std::size_t g) const noexcept {
        return {prices, 1, groups->rows_of(g).data()};
    }
    RowLane<float> out_lane(std::size_t g) const noexcept {
        return {out, 1, groups->rows_of(g).data()};
    }
    RowLane<const float> param_lane(const SeriesParam& p, std::size_t g,
                                    const float& value) const noexcept {
        const std::size_t* rows = groups->rows_of(g).data();
        switch (p.kind()) {
            case SeriesParam::Kind::per_series:
                return {&p.series_values()[g], 0, rows};
            case SeriesParam::Kind::per_bar:
                return {p.bar_values().data, p.bar_values().bar_stride, rows};
            case SeriesParam::Kind::one:
                break;
        }
        return {&value, 0, rows};
    }
};

}  // namespace qor::many_detail
