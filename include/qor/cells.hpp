// Reading cells of a state array from C++ front code.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "qor_aux.h"

namespace qor::front {

inline std::int32_t int_cell(const Cell* cells, int k) noexcept {
    std::int32_t v;
    std::memcpy(&v, cells[k].bytes, sizeof v);
    return v;
}

}  // namespace qor::front
