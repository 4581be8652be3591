// The streaming objects qor.Vexa and qor.Rsi: a series with its parameters,
// which the indicators' bindings and update_many (many.cpp) share.
#pragma once

#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "convert.hpp"
#include "qor/parameters.hpp"
#include "qor/rsi.hpp"
#include "qor/vexa.hpp"

namespace qor::python {

// A number parameter within its range: TypeError for what is not a number,
// ValueError naming it out of range.
inline float parameter(py::handle value, const char* name, Range range) {
    const float v = to_float(value, name);
    check_parameter(name, v, range);
    return v;
}

// A series with its parameters: the streaming face of one indicator.
struct VexaStream : ZeroFilled {
    static constexpr const char* kSeriesCall = "qor.vexa(prices, length, phase)";

    float length;
    float phase;
    Vexa series;

    VexaStream(py::handle length_value, py::handle phase_value, const Vexa& s = {})
        : length(parameter(length_value, "length", kVexaLengthRange)),
          phase(parameter(phase_value, "phase", kPhaseRange)),
          series(s) {}

    float update(float price) { return series.update(price, length, phase); }
    float peek(float price) const { return series.peek(price, length, phase); }
};

struct RsiStream : ZeroFilled {
    static constexpr const char* kSeriesCall = "qor.rsi(prices, length)";

    float length;
    Rsi series;

    explicit RsiStream(py::handle length_value, const Rsi& s = {})
        : length(parameter(length_value, "length", kRsiLengthRange)), series(s) {}

    float update(float price) { return series.update(price, length); }
    float peek(float price) const { return series.peek(price, length); }
};

}  // namespace qor::python
