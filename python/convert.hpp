// Turning Python inputs into the float32 values the exports take.
//
// Every number is rounded to float32 once, to nearest, as the host passes it:
// numpy arrays of a float or integer dtype are cast by numpy directly, and
// Python numbers (lists, object arrays, scalars) are converted one by one, so
// that a large int is not rounded to float64 first.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <span>

#include "qor/parameters.hpp"

namespace qor::python {

namespace py = pybind11;

using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Looks up what the conversions need from numpy; called once at import.
void init_conversion();

// `values` as a C-contiguous float32 array with `ndim` dimensions. Raises
// TypeError for anything that is not numbers, ValueError for another shape.
// The missing values of a nullable pandas column (pandas.NA) and the masked
// cells of a numpy masked array are NaN.
Floats to_floats(py::handle values, const char* name, int ndim);

// One number as float32; TypeError for anything else. pandas.NA (a missing
// value of a nullable column) is NaN, a missing bar.
float to_float(py::handle value, const char* name);

// Whether `value` holds numbers rather than being one: an array with
// dimensions, a sequence, anything with __array__ (text excepted).
bool is_array_like(py::handle value);

// An argument that is one number for every bar, or one number per bar.
class PerBar {
  public:
    PerBar(py::handle value, const char* name, std::size_t bars);

    bool varies() const noexcept { return values_ != nullptr; }
    float scalar() const noexcept { return scalar_; }
    // The values per bar (when it varies) and the array that holds them.
    std::span<const float> values() const noexcept {
        return {values_, values_ != nullptr ? static_cast<std::size_t>(array_.size()) : 0};
    }
    const Floats& array() const noexcept { return array_; }
    float operator[](std::size_t bar) const noexcept {
        return values_ != nullptr ? values_[bar] : scalar_;
    }

  private:
    Floats array_;
    const float* values_ = nullptr;
    float scalar_ = 0.0f;
};

// A parameter's values within their range: ValueError naming the parameter
// for one value ("length 0 is out of range: 1 to 1000000"), or the first value
// outside it with its position ("length[3] 0 is out of range: ...").
float checked(py::handle value, const char* name, Range range);
void check_each(const char* name, std::span<const float> values, Range range);
void check_per_bar(const PerBar& values, const char* name, Range range);

// Whether `value` is a numpy masked array, whose masked cells to_floats
// makes NaN.
bool is_masked_array(py::handle value);

// Whether `value` is a pandas Series (never imports pandas).
bool is_pandas_series(py::handle value);

// `out` as a Series over the index and name of `like`.
py::object as_series_like(py::handle like, const Floats& out);

}  // namespace qor::python
