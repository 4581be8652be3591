// The parts of the module, each adding its functions and classes.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstring>
#include <new>

namespace qor::python {

// Base of the bound classes. pybind11 allocates the C++ object of a Python
// object that neither __init__ nor __setstate__ has built (cls.__new__(cls),
// a pickle without its state) with the class's operator new, and hands that
// storage to the methods as it is. Zero bytes make it harmless: a series
// never initialised, which every update answers with the not-ready -1.0, or
// slot 0, which the projector refuses.
struct ZeroFilled {
    static void* operator new(std::size_t size) {
        return std::memset(::operator new(size), 0, size);
    }
    static void operator delete(void* p) noexcept { ::operator delete(p); }
};

void bind_indicators(pybind11::module_& m);
void bind_projector(pybind11::module_& m);
void bind_many(pybind11::module_& m);
void bind_keys(pybind11::module_& m);
void bind_exchange(pybind11::module_& m);
// After bind_indicators: it adds update_many to the streaming classes.
void bind_update_many(pybind11::module_& m);

}  // namespace qor::python
