// Adaptive moving average, step by step: the reference form of the fast
// average (vexa/vexa.cpp).
//
// Same arrays, same cells, same results to the bit; written for reading, one
// step after another, each value stored before the next step reads it, over
// the band filter's reference form (band_filter_reference.hpp). Built into
// the tests and the benchmarks, never into the library;
// tests/vexa_reference_test.cpp holds the fast form to it after every bar.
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
