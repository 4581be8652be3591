// The Python module `qor`.
#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "convert.hpp"

namespace {

constexpr const char* kModuleDoc = R"(QOR technical-analysis values for numpy and pandas.

Array functions run a whole series through the library's exports in C++:
    qor.vexa(prices, length=14, phase=0, raw=False)  adaptive moving average
    qor.rsi(prices, length=14, raw=False)            smoothed relative strength index
Streaming objects take one bar at a time: qor.Vexa, qor.Rsi.
qor.Projector loads a coefficient file into a slot and projects inputs.

Every value is the library's own, bit for bit: inputs are rounded to float32
once, as a host passes them, and results are float32.

>>> import numpy as np, qor
>>> prices = 100 + np.cumsum(np.random.default_rng(1).normal(size=500))
>>> avg = qor.vexa(prices, length=14, phase=0)
>>> avg.dtype, avg.shape
(dtype('float32'), (500,))
)";

}  // namespace

PYBIND11_MODULE(qor, m) {
    // Every docstring opens with its own signature line: the generated ones
    // would name the C++ parameter types.
    pybind11::options options;
    options.disable_function_signatures();
    m.doc() = kModuleDoc;
    m.attr("__version__") = QOR_VERSION;
    qor::python::init_conversion();
    qor::python::bind_indicators(m);
    qor::python::bind_projector(m);
}
