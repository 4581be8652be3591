// The checks of a many-series call's arguments (qor/many.hpp), made on the
// caller's thread before any series runs: shapes, memory that an output
// shares with an input, addresses that wrap, and saved states.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <stdexcept>
#include <string>

#include "qor/many/blocks.hpp"

namespace qor::many_detail {

[[noreturn]] inline void misfit(const char* name, const std::string& what) {
    throw std::invalid_argument(std::string(name) + ": " + what);
}

inline std::string shape_text(std::size_t bars, std::size_t series) {
    return std::to_string(bars) + " bars x " + std::to_string(series) + " series";
}

// The first and the last byte of a block's cells, or nothing for an empty
// block, or when an offset or the address it gives does not fit.
struct Bytes {
    std::uintptr_t first;
    std::uintptr_t last;
};
struct Extent {
    bool empty = true;
    bool fits = true;
    Bytes bytes{};
};

// The lowest and highest of 0 and (count - 1) * stride, in bytes; false when
// a product does not fit.
inline bool stride_reach(std::size_t count, std::ptrdiff_t stride, std::size_t size,
                         std::ptrdiff_t& low, std::ptrdiff_t& high) {
    std::ptrdiff_t elements, bytes;
    if (__builtin_mul_overflow(count - 1, stride, &elements) ||
        __builtin_mul_overflow(elements, static_cast<std::ptrdiff_t>(size), &bytes)) {
        return false;
    }
    low = std::min<std::ptrdiff_t>(bytes, 0);
    high = std::max<std::ptrdiff_t>(bytes, 0);
    return true;
}

template <class T>
Extent extent(const Block<T>& b) noexcept {
    if (b.bars == 0 || b.series == 0) return {};
    std::ptrdiff_t bar_low, bar_high, series_low, series_high, low, high;
    if (!stride_reach(b.bars, b.bar_stride, sizeof(T), bar_low, bar_high) ||
        !stride_reach(b.series, b.series_stride, sizeof(T), series_low, series_high) ||
        __builtin_add_overflow(bar_low, series_low, &low) ||
        __builtin_add_overflow(bar_high, series_high, &high)) {
        return {false, false};
    }
    const auto base = reinterpret_cast<std::uintptr_t>(b.data);
    std::uintptr_t last;
    const auto down = static_cast<std::uintptr_t>(0) - static_cast<std::uintptr_t>(low);
    if (base < down || __builtin_add_overflow(base, static_cast<std::uintptr_t>(high), &last) ||
        __builtin_add_overflow(last, sizeof(T) - 1, &last)) {
        return {false, false};
    }
    return {false, true, {base - down, last}};
}

inline Extent extent(std::span<const float> values) noexcept {
    return extent(column_major(values.data(), values.size(), 1));
}

inline std::size_t magnitude(std::ptrdiff_t stride) noexcept {
    return stride < 0 ? std::size_t{0} - static_cast<std::size_t>(stride)
                      : static_cast<std::size_t>(stride);
}

// Whether a block's cells are all distinct, for a block whose offsets fit.
// Cells (b, s) and (b + db, s + ds) coincide when db * bar_stride +
// ds * series_stride = 0 with |db| < bars and |ds| < series, not both 0. With
// g the greatest common divisor of the strides, the smallest such pair is
// |db| = |series_stride| / g, |ds| = |bar_stride| / g, and every other is a
// multiple of it: the cells are distinct exactly when that pair lies outside
// the block. A stride of 0 repeats a cell as soon as its count passes 1.
template <class T>
bool cells_distinct(const Block<T>& b) noexcept {
    if (b.bars == 0 || b.series == 0) return true;
    if (b.bars <= 1 || b.series <= 1) {
        return (b.bars <= 1 || b.bar_stride != 0) && (b.series <= 1 || b.series_stride != 0);
    }
    if (b.bar_stride == 0 || b.series_stride == 0) return false;
    const std::size_t p = magnitude(b.bar_stride), q = magnitude(b.series_stride);
    const std::size_t g = std::gcd(p, q);
    return q / g >= b.bars || p / g >= b.series;
}

inline bool share_bytes(const Extent& a, const Extent& b) noexcept {
    return !a.empty && !b.empty && a.bytes.first <= b.bytes.last && b.bytes.first <= a.bytes.last;
}

// Refuses a block whose addresses do not fit, and an output that shares
// memory with an input (see Block).
inline void check_fits(const char* name, const Extent& e) {
    if (!e.fits) misfit(name, "addresses wrap");
}
inline void check_apart(const Extent& out, const char* name, const Extent& input) {
    if (share_bytes(out, input)) misfit("out", std::string("shares memory with ") + name);
}

// The memory a parameter reads: its per-series or per-bar values.
inline Extent param_extent(const SeriesParam& p) noexcept {
    switch (p.kind()) {
        case SeriesParam::Kind::per_series:
            return extent(p.series_values());
        case SeriesParam::Kind::per_bar:
            return extent(p.bar_values());
        case SeriesParam::Kind::one:
            break;
    }
    return {};
}

inline void check_param(const char* name, const SeriesParam& p, std::size_t bars,
                        std::size_t series, bool grouped) {
    switch (p.kind()) {
        case SeriesParam::Kind::one:
            return;
        case SeriesParam::Kind::per_series:
            if (p.series_values().size() != series) {
                misfit(name, std::to_string(p.series_values().size()) + " values for " +
                                 std::to_string(series) + " series");
            }
            return;
        case SeriesParam::Kind::per_bar: {
            const Block<const float>& b = p.bar_values();
            if (grouped && (b.bars != bars || b.series != 1)) {
                misfit(name,
                       std::to_string(b.bars) + " values for " + std::to_string(bars) + " rows");
            }
            if (!grouped && (b.bars != bars || b.series != series)) {
                misfit(name,
                       shape_text(b.bars, b.series) + " for prices of " + shape_text(bars, series));
            }
            return;
        }
    }
}

// The states' count, and each state as qor::check_state sees it, here on the
// caller's thread: a series on a worker then starts without a throw.
template <class State>
void check_states(std::span<State> states, std::size_t series) {
    if (!states.empty() && states.size() != series) {
        misfit("states",
               std::to_string(states.size()) + " for " + std::to_string(series) + " series");
    }
    for (std::size_t s = 0; s < states.size(); ++s) {
        try {
            check_state(states[s]);
        } catch (const std::invalid_argument& e) {
            misfit(("states[" + std::to_string(s) + "]").c_str(), e.what());
        }
    }
}

}  // namespace qor::many_detail
