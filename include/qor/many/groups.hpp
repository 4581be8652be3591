// The rows of one long array split into series by a group key per row, for
// the grouped many-series calls (qor/many.hpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qor/pool.hpp"

namespace qor {

namespace many_detail {

// The integer types a group code may have: those std::cmp_less compares,
// that is every integral type but bool and the character types.
template <class T>
concept GroupCode = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                    !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                    !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

using pool_detail::run_units;
using pool_detail::thread_count;

}  // namespace many_detail

// The rows of one long array split into groups by a key per row: each group
// is one series, its rows in the order they appear (they need not be
// adjacent). Rows whose code is negative belong to no group; their results
// are NaN.
class Groups {
  public:
    Groups() = default;

    // codes[r] is the group number of row r: below 0 for none, else below
    // count. Throws std::invalid_argument for a code of count or more. Long
    // arrays are sorted on `threads` threads (0: one per usable CPU).
    template <class Code>
    requires many_detail::GroupCode<std::remove_cv_t<Code>>
    static Groups from_codes(std::span<Code> codes, std::size_t count, unsigned threads = 0) {
        const std::size_t n = codes.size();
        // Each slice of rows counts its own groups: slices * count counters.
        const std::size_t slices =
            std::min<std::size_t>(many_detail::thread_count(threads, n / kRowsPerSlice),
                                  std::max<std::size_t>(1, n / std::max<std::size_t>(count, 1)));
        const auto first_row = [&](std::size_t t) { return n * t / slices; };
        std::vector<std::vector<std::size_t>> at(slices, std::vector<std::size_t>(count));
        std::vector<std::vector<std::size_t>> none(slices);
        std::atomic<bool> bad{false};
        many_detail::run_units(slices, static_cast<unsigned>(slices), [&](std::size_t t) {
            std::vector<std::size_t>& counts = at[t];
            for (std::size_t r = first_row(t); r < first_row(t + 1); ++r) {
                const auto c = codes[r];
                if (std::cmp_less(c, 0)) continue;
                if (std::cmp_greater_equal(c, count)) {
                    bad = true;
                    return;
                }
                ++counts[static_cast<std::size_t>(c)];
            }
        });
        if (bad) {
            const auto c = *std::find_if(codes.begin(), codes.end(),
                                         [&](auto k) { return std::cmp_greater_equal(k, count); });
            throw std::invalid_argument("by: group code " + std::to_string(c) +
                                        " is not below the group count " + std::to_string(count));
        }
        // Slice t's rows of group g go after those of the slices before it.
        Groups g;
        g.offsets_.resize(count + 1);
        std::size_t total = 0;
        for (std::size_t k = 0; k < count; ++k) {
            g.offsets_[k] = total;
            for (std::vector<std::size_t>& counts : at) total += std::exchange(counts[k], total);
        }
        g.offsets_[count] = total;
        g.rows_ = std::make_unique_for_overwrite<std::size_t[]>(total);
        many_detail::run_units(slices, static_cast<unsigned>(slices), [&](std::size_t t) {
            std::vector<std::size_t>& next = at[t];
            for (std::size_t r = first_row(t); r < first_row(t + 1); ++r) {
                const auto c = codes[r];
                if (std::cmp_less(c, 0)) {
                    none[t].push_back(r);
                } else {
                    g.rows_[next[static_cast<std::size_t>(c)]++] = r;
                }
            }
        });
        for (const std::vector<std::size_t>& rows : none) {
            g.ungrouped_.insert(g.ungrouped_.end(), rows.begin(), rows.end());
        }
        g.row_count_ = n;
        return g;
    }

    // Any integral keys; groups are numbered in the order their first row
    // appears.
    template <class Key>
    requires std::integral<std::remove_const_t<Key>>
    static Groups from_keys(std::span<Key> keys) {
        std::unordered_map<std::remove_const_t<Key>, std::size_t> numbers;
        std::vector<std::size_t> codes(keys.size());
        for (std::size_t r = 0; r < keys.size(); ++r) {
            codes[r] = numbers.try_emplace(keys[r], numbers.size()).first->second;
        }
        return from_codes(std::span<const std::size_t>(codes), numbers.size());
    }

    // Groups, that is series.
    std::size_t size() const noexcept { return offsets_.empty() ? 0 : offsets_.size() - 1; }
    // Rows of the long array, grouped or not.
    std::size_t rows() const noexcept { return row_count_; }
    // The rows of group g, in order.
    std::span<const std::size_t> rows_of(std::size_t g) const noexcept {
        return {rows_.get() + offsets_[g], offsets_[g + 1] - offsets_[g]};
    }
    std::span<const std::size_t> ungrouped() const noexcept { return ungrouped_; }

  private:
    static constexpr std::size_t kRowsPerSlice = 1 << 16;  // fewer rows: one thread

    std::vector<std::size_t> offsets_;  // group g: rows_[offsets_[g] .. offsets_[g + 1])
    std::unique_ptr<std::size_t[]> rows_;
    std::vector<std::size_t> ungrouped_;
    std::size_t row_count_ = 0;
};

}  // namespace qor
