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
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <ranges>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qor/cells.hpp"
#include "qor/pool.hpp"
#include "qor/rsi.hpp"
#include "qor/series_loop.hpp"
#include "qor/vexa.hpp"

namespace qor {

// A bars x series view of numbers: element (bar, s) at
// data[bar * bar_stride + s * series_stride]. Strides count elements and may
// be negative; a stride of 0 repeats one row or column (not for outputs).
//
// Which blocks may share memory: the inputs (the prices, a parameter's
// values) are only read, and may share memory in any way. The output may
// share none. Its cells are distinct from one another (any strides for
// which no two cells fall on one address), and the bytes from its lowest
// cell to its highest lie outside those of the prices and of each
// parameter's values; so an output interleaved with an input in one array
// is refused even where no cell is shared. A block whose cells' addresses
// would pass the end of the address space or wrap around it is refused too.
template <class T>
struct Block {
    T* data = nullptr;
    std::size_t bars = 0;
    std::size_t series = 0;
    std::ptrdiff_t bar_stride = 0;
    std::ptrdiff_t series_stride = 0;

    T& at(std::size_t bar, std::size_t s) const noexcept {
        return data[static_cast<std::ptrdiff_t>(bar) * bar_stride +
                    static_cast<std::ptrdiff_t>(s) * series_stride];
    }

    constexpr operator Block<const T>() const noexcept requires(!std::is_const_v<T>) {
        return {data, bars, series, bar_stride, series_stride};
    }
};

// Bars as rows, series as columns, rows stored one after another (C order,
// a numpy array of shape (bars, series)).
template <class T>
constexpr Block<T> row_major(T* data, std::size_t bars, std::size_t series) noexcept {
    return {data, bars, series, static_cast<std::ptrdiff_t>(series), 1};
}

// Each series' bars stored one after another.
template <class T>
constexpr Block<T> column_major(T* data, std::size_t bars, std::size_t series) noexcept {
    return {data, bars, series, 1, static_cast<std::ptrdiff_t>(bars)};
}

// One parameter of many series: one value for all (a plain float converts),
// one value per series, or one value per bar of each series.
class SeriesParam {
  public:
    enum class Kind { one, per_series, per_bar };

    SeriesParam(float value) noexcept : value_(value) {}  // NOLINT: a float is one value

    static SeriesParam per_series(std::span<const float> values) noexcept {
        SeriesParam p(0.0f);
        p.kind_ = Kind::per_series;
        p.series_ = values;
        return p;
    }
    // For columns: a block of the prices' shape, with strides of its own.
    static SeriesParam per_bar(Block<const float> values) noexcept {
        SeriesParam p(0.0f);
        p.kind_ = Kind::per_bar;
        p.bars_ = values;
        return p;
    }
    // For grouped rows: one value per row of the long array.
    static SeriesParam per_row(std::span<const float> values) noexcept {
        return per_bar(column_major(values.data(), values.size(), 1));
    }

    Kind kind() const noexcept { return kind_; }
    float value() const noexcept { return value_; }
    std::span<const float> series_values() const noexcept { return series_; }
    const Block<const float>& bar_values() const noexcept { return bars_; }

  private:
    Kind kind_ = Kind::one;
    float value_;
    std::span<const float> series_;
    Block<const float> bars_;
};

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

// How a many-series call runs. The calling thread is one of the threads,
// the others come from the process's pool (qor/pool.hpp), kept between
// calls; calls may run side by side from different threads. An exception in
// any series' run (std::bad_alloc) reaches the caller once the other threads
// have stopped; the series not yet started are then left unwritten.
struct ManyOptions {
    // 0: one per CPU the process may run on (its affinity mask; on Windows
    // the process affinity). A request is bounded by those CPUs and by the
    // series count: a larger one is taken as that many.
    unsigned threads = 0;
    bool raw = false;  // as for vexa_series: true gives exactly what the export returned
};

namespace many_detail {

// Series one worker runs side by side, a tile of bars at a time: adjacent
// columns of a row-major block then share the cache lines each tile reads.
inline constexpr std::size_t kChunkSeries = 16;
inline constexpr std::size_t kTileBars = 256;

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

// Runs series [first, last) of a sheet through the indicator's block entry
// (Kind::update_many), a tile of bars at a time: the tile's prices and
// parameters gathered bar-major (a series that has ended gets NaN, which
// leaves its state as it is), the values and ready flags taken back to each
// series' own cells.
template <class Kind, class Sheet>
void run_lockstep(const Sheet& sheet, const std::array<const SeriesParam*, Kind::kParams>& params,
                  std::size_t first, std::size_t last, std::span<typename Kind::State> states,
                  bool raw) {
    using State = typename Kind::State;
    constexpr std::size_t kTile = Kind::kLockstepTileBars;
    const std::size_t n = last - first;
    std::array<float, Kind::kParams> constants{};
    for (std::size_t k = 0; k < Kind::kParams; ++k) constants[k] = params[k]->value();
    std::vector<State> own(n);
    std::vector<Cell*> cells(n * Kind::kArrays);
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
    std::vector<float> prices(size), values(size);
    std::array<std::vector<float>, Kind::kParams> param_values;
    std::vector<std::uint8_t> ready(size);
    // A parameter that does not vary by bar fills its buffer once.
    std::array<bool, Kind::kParams> per_bar{};
    for (std::size_t k = 0; k < Kind::kParams; ++k) {
        param_values[k].resize(size);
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
    run_units(starts.size() - 1, threads, [&](std::size_t u) {
        if constexpr (kLockstep) {
            run_lockstep<Kind>(sheet, params, starts[u], starts[u + 1], states, options.raw);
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

}  // namespace many_detail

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
