// Volatility band filter, step by step: the reference form of the fast
// update (vexa/band_filter_update.hpp and vexa/window_search.hpp).
//
// Same arrays, same cells, same results to the bit; written for reading,
// with the searches as loops that stop early, the band correction as a table
// of cases and the window shifted one cell at a time. Built into the tests
// and the benchmarks, never into the library; tests/vexa_reference_test.cpp
// holds the fast form to it after every update.
//
// What that checks is the fast form's optimisations (the branch-free
// searches, the block moves, the inlined steady case) against this plain
// form. It does not check the arithmetic: both forms take the same steps in
// the same order, so a wrong step would be wrong in both; the recorded
// digests (tests/golden_test.cpp) check that. The layout's numbers come from
// qor/layout.hpp, as in the fast form.
//
//   qor::reference::init_median(sState, aSortWin);
//   float level = qor::reference::mFilt_update(0.5f, sState, aSortWin, aAvgRing, aRawRing);
#pragma once

#include <cstdint>

#include "qor_aux.h"

namespace qor::reference {

class init_median {
  public:
    init_median(Cell* sState, Cell* aSortWin);
};

float mFilt_update(float sample, Cell* sState, Cell* aSortWin, Cell* aAvgRing, Cell* aRawRing);

// The two searches on their own: each reads the window and fOutAvg or
// fNewAvg, and stores lStep and lOutPos or lInPos.
void search_outgoing(Cell* sState, const Cell* aSortWin);
void search_insertion(Cell* sState, const Cell* aSortWin);

}  // namespace qor::reference
