// A block form's entries for each vector unit, and the choice among them:
// for the widest unit the processor offers (ground/cpu.hpp), the widest
// form the build has at or below it, else none, and the caller runs its
// scalar form.
#pragma once

#include "ground/cpu.hpp"

namespace qor {

template <class Block>
struct VectorForms {
    using Entry = void (*)(const Block&) noexcept;
    Entry avx2 = nullptr;  // null: not built
    Entry avx512 = nullptr;

    // The form for `isa`: its own where built, else the next narrower one;
    // null for the scalar form.
    Entry form_for(VectorIsa isa) const noexcept {
        if (isa == VectorIsa::avx512 && avx512 != nullptr) return avx512;
        return isa == VectorIsa::scalar ? nullptr : avx2;
    }

    // The form for `isa`, or `scalar` where that is the scalar form.
    Entry form_or(VectorIsa isa, Entry scalar) const noexcept {
        const Entry form = form_for(isa);
        return form != nullptr ? form : scalar;
    }

    // The unit the forms run with here.
    VectorIsa unit_here() const noexcept {
        const Entry form = form_for(vector_isa());
        return form == nullptr ? VectorIsa::scalar
               : form == avx512 ? VectorIsa::avx512
                                : VectorIsa::avx2;
    }

    // Runs the block with the form for `isa`, which must run here; false,
    // and nothing run, where that is the scalar form.
    bool run(VectorIsa isa, const Block& block) const noexcept {
        const Entry form = form_for(isa);
        if (form == nullptr) return false;
        form(block);
        return true;
    }
};

}  // namespace qor
