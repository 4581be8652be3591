// Price arrays seen as blocks of bars x series (qor/many.hpp's Block),
// read in place where their layout allows, and results shaped like them.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "convert.hpp"
#include "qor/many.hpp"

namespace qor::python {

// A 1-D or 2-D price array seen as bars x series, read in place when it is
// float32 or float64 in native order (any strides), else cast to float32.
struct PriceView {
    py::object keep;  // the array the block reads
    std::variant<Block<const float>, Block<const double>> block;
    std::vector<py::ssize_t> shape;

    std::size_t bars() const {
        return std::visit([](const auto& b) { return b.bars; }, block);
    }
    std::size_t series() const {
        return std::visit([](const auto& b) { return b.series; }, block);
    }
};

// The array as a block with bars along `axis` (a 1-D array: one series),
// when it holds T at T's alignment and its strides are whole items.
template <class T>
std::optional<Block<const T>> in_place(const py::array& a, int axis) {
    if (!py::isinstance<py::array_t<T>>(a)) return std::nullopt;
    const auto item = static_cast<py::ssize_t>(sizeof(T));
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        if (a.strides(d) % item != 0) return std::nullopt;
    }
    if (reinterpret_cast<std::uintptr_t>(a.data()) % alignof(T) != 0) return std::nullopt;
    const auto* data = static_cast<const T*>(a.data());
    if (a.ndim() == 1) {
        return Block<const T>{data, static_cast<std::size_t>(a.shape(0)), 1, a.strides(0) / item,
                              0};
    }
    const int bar_dim = axis, series_dim = 1 - axis;
    return Block<const T>{data, static_cast<std::size_t>(a.shape(bar_dim)),
                          static_cast<std::size_t>(a.shape(series_dim)), a.strides(bar_dim) / item,
                          a.strides(series_dim) / item};
}

// prices (ndim dimensions, bars along axis) as a block: in place when
// float32 or float64 in native order, else cast to float32.
PriceView price_view(py::handle prices, int ndim, int axis);

// The results, shaped like the prices: a C-contiguous float32 array whose
// block has the prices' axis.
struct Result {
    Floats array;
    Block<float> block;
};

Result result_like(const PriceView& prices, int axis);

}  // namespace qor::python
