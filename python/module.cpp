// qor._native: the compiled part of the package qor (python/qor/).
#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "convert.hpp"

namespace {

constexpr const char* kModuleDoc =
    "The compiled part of the package qor: the C++ loops and the streaming objects.\n"
    "Use them through qor (help(qor)).";

}  // namespace

PYBIND11_MODULE(_native, m) {
    // Every docstring opens with its own signature line: the generated ones
    // would name the C++ parameter types.
    pybind11::options options;
    options.disable_function_signatures();
    m.doc() = kModuleDoc;
    m.attr("__version__") = QOR_VERSION;
    qor::python::init_conversion();
    qor::python::bind_indicators(m);
    qor::python::bind_projector(m);
    qor::python::bind_many(m);
    qor::python::bind_keys(m);
    qor::python::bind_exchange(m);
    qor::python::bind_update_many(m);
    // Objects pickle as qor.Vexa and so on, the names users see, whatever
    // module defines them.
    for (const char* name : {"Vexa", "Rsi", "Projector"}) m.attr(name).attr("__module__") = "qor";
}
