// The streaming objects qor.Vexa and qor.Rsi: a series with its parameters.
#pragma once

#include "qor/rsi.hpp"
#include "qor/vexa.hpp"

namespace qor::python {

struct VexaStream {
    float length;
    float phase;
    Vexa series;

    float update(float price) { return series.update(price, length, phase); }
    float peek(float price) const { return series.peek(price, length, phase); }
};

struct RsiStream {
    float length;
    Rsi series;

    float update(float price) { return series.update(price, length); }
    float peek(float price) const { return series.peek(price, length); }
};

}  // namespace qor::python
