// A block form's entries for each vector unit, and the choice among them:
// the widest unit the processor offers (ground/cpu.hpp) where the build has
// its form, else none, and the caller runs its scalar form.
#pragma once

#include "ground/cpu.hpp"

namespace qor {

template <class Block>
struct VectorForms {
    using Entry = void (*)(const Block&) noexcept;
    Entry avx2 = nullptr;  // null: not built
    Entry avx512 = nullptr;

    // The unit the forms run with here.
    VectorIsa unit_here() const noexcept {
        return avx2 != nullptr || avx512 != nullptr ? vector_isa() : VectorIsa::scalar;
    }

    // Runs the block with the form for `isa`, which must run here; false,
    // and nothing run, where that is the scalar form or the build has none.
    bool run(VectorIsa isa, const Block& block) const noexcept {
        const Entry form = isa == VectorIsa::avx512 ? avx512
                           : isa == VectorIsa::avx2 ? avx2
                                                    : nullptr;
        if (form == nullptr) return false;
        form(block);
        return true;
    }
};

}  // namespace qor
