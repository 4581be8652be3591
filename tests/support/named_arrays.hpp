// The host arrays of a series, each by the name the host passes it under,
// for tests that look at every cell of every array.
//
//   for (const auto& [name, cells] : qor::test::vexa_arrays(state)) ...
#pragma once

#include <array>
#include <span>
#include <type_traits>

#include "qor_aux.h"

namespace qor::test {

template <class Cells>
struct NamedArray {
    const char* name;
    Cells cells;
};

// Cells of a const state are read-only.
template <class State>
using CellsOf = std::conditional_t<std::is_const_v<State>, std::span<const Cell>, std::span<Cell>>;

// The six arrays of an average (a qor::VexaState), in the order VEXA_UPDATE2
// takes them.
template <class State>
std::array<NamedArray<CellsOf<State>>, 6> vexa_arrays(State& s) {
    return {{{"sState", s.filter},
             {"sVexaState", s.main},
             {"aSortWin", s.sort_window},
             {"aAvgRing", s.avg_ring},
             {"aRawRing", s.raw_ring},
             {"aPriceHist", s.price_hist}}};
}

// The four arrays of a band filter (a qor::BandFilter or anything with
// state, window, avg_ring and raw_ring), in the order mFilt_update takes
// them.
template <class Filter>
std::array<NamedArray<CellsOf<Filter>>, 4> filter_arrays(Filter& f) {
    return {{{"sState", f.state},
             {"aSortWin", f.window},
             {"aAvgRing", f.avg_ring},
             {"aRawRing", f.raw_ring}}};
}

// The index's one array (a std::array of Cell).
template <class Cells>
std::array<NamedArray<CellsOf<Cells>>, 1> rsi_arrays(Cells& cells) {
    return {{{"sRsiState", cells}}};
}

}  // namespace qor::test
