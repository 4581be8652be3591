// Adaptive moving average, step by step: the reference form of the fast
// average (vexa/vexa.cpp).
//
// Same arrays, same cells, same results to the bit; written for reading, one
// step after another, each value stored before the next step reads it, over
// the band filter's reference form (band_filter_reference.hpp). Built into
// the tests and the benchmarks, never into the library;
// tests/vexa_reference_test.cpp holds the fast form to it after every bar.
//
// What that checks is the fast form's optimisations (the filter inlined,
// pow left out where it cannot change the result, the plain and the
// range-holding policies) against this plain form. It does not check the
// arithmetic: both forms take the same steps in the same order, so a wrong
// step would be wrong in both; the recorded digests (tests/golden_test.cpp)
// check that. The layout's numbers come from qor/layout.hpp, as in the fast
// form.
//
//   qor::reference::VEXA_INIT2(sState, sVexaState, aSortWin);
//   float value = qor::reference::VEXA_UPDATE2(price, 14.0f, 0.0f, sState, sVexaState,
//                                              aSortWin, aAvgRing, aRawRing, aPriceHist);
#pragma once

#include "qor_aux.h"

namespace qor::reference {

void VEXA_INIT2(Cell* sState, Cell* sVexaState, Cell* aSortWin);

float VEXA_UPDATE2(float price, float length, float phase, Cell* sState, Cell* sVexaState,
                   Cell* aSortWin, Cell* aAvgRing, Cell* aRawRing, Cell* aPriceHist);

}  // namespace qor::reference
