// What a many-series call (qor/many.hpp) takes: its blocks of numbers, a
// parameter's values, and how the call runs.
#pragma once

#include <cstddef>
#include <span>
#include <type_traits>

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

}  // namespace qor
