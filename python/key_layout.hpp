// How the rows of numbered group keys lie: how many have no key, and whether
// they are a bars x keys block as they stand, which the many-series loop
// reads in place where groups would gather each key's rows. Two layouts are
// blocks: bar by bar (each bar holds every key, in one order: a long frame
// made from a bars x keys table) and key by key (each key's rows one run,
// every run as long: the rows sorted by key). Slices of rows are looked at
// on threads, a few thousand rows at a time so that each stays in cache
// through its three checks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "qor/pool.hpp"

namespace qor::python::keys {

struct KeyLayout {
    std::size_t missing = 0;  // rows whose code is below 0
    std::size_t bars = 0;     // bars of each key when the rows are a block, else 0
    bool bar_major = false;   // the block bar by bar (else key by key)
};

namespace layout_detail {

constexpr std::size_t kRowsPerSlice = std::size_t{1} << 16;
constexpr std::size_t kRowsPerStep = 4096;

// Whether codes[0], codes[step], ... (count of them) are 0..count-1 in
// some order.
template <class Code>
bool each_key_once(std::span<const Code> codes, std::size_t count, std::size_t step) {
    std::vector<bool> seen(count);
    for (std::size_t k = 0; k < count; ++k) {
        const Code c = codes[k * step];
        if (c < 0 || static_cast<std::size_t>(c) >= count || seen[static_cast<std::size_t>(c)]) {
            return false;
        }
        seen[static_cast<std::size_t>(c)] = true;
    }
    return true;
}

// What one slice [begin, end) finds.
struct SliceFinds {
    std::size_t missing = 0;
    bool bar_major = true;  // each row's key is the key a bar (count rows) before
    bool key_major = true;  // each row's key is its run's first row's
};

template <class Code>
SliceFinds look_at(std::span<const Code> codes, std::size_t begin, std::size_t end,
                   std::size_t count, std::size_t bars, SliceFinds finds) {
    for (std::size_t from = begin; from < end; from += kRowsPerStep) {
        const std::size_t to = std::min(end, from + kRowsPerStep);
        std::size_t missing = 0;
        for (std::size_t r = from; r < to; ++r) missing += codes[r] < 0;
        finds.missing += missing;
        if (finds.bar_major) {
            bool same = true;
            for (std::size_t r = std::max(from, count); r < to; ++r) {
                same &= codes[r] == codes[r - count];
            }
            finds.bar_major = same;
        }
        if (finds.key_major) {
            bool same = true;
            for (std::size_t r = from; r < to;) {
                const std::size_t head = r - r % bars;  // the run's first row
                const std::size_t stop = std::min(to, head + bars);
                const Code key = codes[head];
                for (; r < stop; ++r) same &= codes[r] == key;
            }
            finds.key_major = same;
        }
    }
    return finds;
}

}  // namespace layout_detail

// The layout of `codes`, numbers of `count` keys (below 0: no key).
template <class Code>
KeyLayout key_layout(std::span<const Code> codes, std::size_t count, unsigned threads) {
    using namespace layout_detail;
    const std::size_t rows = codes.size();
    const bool fits = count >= 2 && rows % count == 0 && rows >= 2 * count;
    const std::size_t bars = fits ? rows / count : 0;
    SliceFinds start;
    start.bar_major = fits && each_key_once(codes, count, 1);
    start.key_major = fits && each_key_once(codes, count, bars);
    const std::size_t slices = pool_detail::thread_count(threads, rows / kRowsPerSlice);
    std::vector<SliceFinds> finds(slices);
    pool_detail::run_units(slices, static_cast<unsigned>(slices), [&](std::size_t s) {
        finds[s] = look_at(codes, rows * s / slices, rows * (s + 1) / slices, count,
                           std::max<std::size_t>(bars, 1), start);
    });
    KeyLayout layout;
    bool bar_major = start.bar_major, key_major = start.key_major;
    for (const SliceFinds& f : finds) {
        layout.missing += f.missing;
        bar_major &= f.bar_major;
        key_major &= f.key_major;
    }
    if (bar_major || key_major) layout.bars = bars;
    layout.bar_major = bar_major;
    return layout;
}

}  // namespace qor::python::keys
