// Price arrays seen as blocks of bars x series (qor/many.hpp's Block),
// read in place where their layout allows, and results shaped like them.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "convert.hpp"
#include "qor/many.hpp"

namespace qor::python {

using PriceBlock = std::variant<Block<const float>, Block<const double>>;

// A 1-D or 2-D price array seen as bars x series, read in place when it is
// float32 or float64 in native order (any strides), else cast to float32.
// With Unaligned::defer, a contiguous float32 or float64 array at an address
// not aligned for its items is neither read nor cast: `unaligned` holds its
// bytes, the block (data null) their layout, read through aligned_copy.
struct PriceView {
    py::object keep;  // the array the block reads
    PriceBlock block;
    std::vector<py::ssize_t> shape;
    std::span<const std::byte> unaligned;

    std::size_t bars() const {
        return std::visit([](const auto& b) { return b.bars; }, block);
    }
    std::size_t series() const {
        return std::visit([](const auto& b) { return b.series; }, block);
    }
};

// What price_view does with float32 or float64 at an address not aligned for
// them: cast them to a new array, or leave a copy to the caller (one buffer
// can then serve many arrays in turn).
enum class Unaligned { cast, defer };

// The array's layout as a block over `data`, bars along `axis` (a 1-D array:
// one series), when it holds T and its strides are whole items.
template <class T>
std::optional<Block<const T>> layout(const py::array& a, int axis, const T* data) {
    if (!py::isinstance<py::array_t<T>>(a)) return std::nullopt;
    const auto item = static_cast<py::ssize_t>(sizeof(T));
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        if (a.strides(d) % item != 0) return std::nullopt;
    }
    if (a.ndim() == 1) {
        return Block<const T>{data, static_cast<std::size_t>(a.shape(0)), 1, a.strides(0) / item,
                              0};
    }
    const int bar_dim = axis, series_dim = 1 - axis;
    return Block<const T>{data, static_cast<std::size_t>(a.shape(bar_dim)),
                          static_cast<std::size_t>(a.shape(series_dim)), a.strides(bar_dim) / item,
                          a.strides(series_dim) / item};
}

template <class T>
bool aligned_for(const void* data) {
    return reinterpret_cast<std::uintptr_t>(data) % alignof(T) == 0;
}

// The array as a block, when it holds T at T's alignment.
template <class T>
std::optional<Block<const T>> in_place(const py::array& a, int axis) {
    if (!aligned_for<T>(a.data())) return std::nullopt;
    return layout(a, axis, static_cast<const T*>(a.data()));
}

// prices (ndim dimensions, bars along axis) as a block: in place when
// float32 or float64 in native order, else cast to float32.
PriceView price_view(py::handle prices, int ndim, int axis, Unaligned unaligned = Unaligned::cast);

// The block of a view with deferred bytes (PriceView::unaligned), reading
// them copied into `scratch` (aligned as new[] gives, at least as large).
PriceBlock aligned_copy(const PriceView& view, std::byte* scratch);

// The results, shaped like the prices: a C-contiguous float32 array whose
// block has the prices' axis.
struct Result {
    Floats array;
    Block<float> block;
};

Result result_like(const PriceView& prices, int axis);

}  // namespace qor::python
