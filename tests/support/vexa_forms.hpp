// The average's two forms over the same six arrays: the library's exports,
// written for speed, and the step-by-step reference form (vexa/reference/),
// which must give the same bits.
//
//   qor::VexaState s;
//   qor::test::vexa_init(s, qor::test::Form::reference);
//   float value = qor::test::vexa_update(s, qor::test::Form::reference, price, 14.0f, 0.0f);
#pragma once

#include "qor/vexa.hpp"
#include "qor_aux.h"
#include "vexa/reference/vexa_reference.hpp"

namespace qor::test {

enum class Form { fast, reference };

inline const char* name_of(Form form) { return form == Form::fast ? "fast" : "reference"; }

// VEXA_INIT2 of the form, on zero-filled arrays.
inline void vexa_init(VexaState& s, Form form) {
    if (form == Form::fast) {
        VEXA_INIT2(s.filter.data(), s.main.data(), s.sort_window.data());
    } else {
        reference::VEXA_INIT2(s.filter.data(), s.main.data(), s.sort_window.data());
    }
}

// VEXA_UPDATE2 of the form.
inline float vexa_update(VexaState& s, Form form, float price, float length, float phase) {
    if (form == Form::fast) {
        return VEXA_UPDATE2(price, length, phase, s.filter.data(), s.main.data(),
                            s.sort_window.data(), s.avg_ring.data(), s.raw_ring.data(),
                            s.price_hist.data());
    }
    return reference::VEXA_UPDATE2(price, length, phase, s.filter.data(), s.main.data(),
                                   s.sort_window.data(), s.avg_ring.data(), s.raw_ring.data(),
                                   s.price_hist.data());
}

}  // namespace qor::test
