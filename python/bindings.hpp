// The parts of the module, each adding its functions and classes.
#pragma once

#include <pybind11/pybind11.h>

namespace qor::python {

void bind_indicators(pybind11::module_& m);
void bind_projector(pybind11::module_& m);
void bind_many(pybind11::module_& m);

}  // namespace qor::python
