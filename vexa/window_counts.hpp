// The band filter's two search positions (window_search.hpp) from counts
// over a sorted window, for forms that count with vector compares rather
// than walk the tree with a chain of dependent loads.
//
// For a window sorted in ascending order (no NaN) and a value x that is not
// NaN, let below = #(w[k] < x) and at_most = #(w[k] <= x) over positions
// 1..127. Then w[k] < x exactly for k <= below and w[k] > x exactly for
// k > at_most, so each comparison of a search is known from the counts:
//   - the outgoing search stops on the first node it compares with k in
//     (below, at_most]; the insertion search stops on the first with
//     w[k] >= x and w[k - 1] <= x, that is k in (below, at_most + 1].
//   - Every node of a range (a, b] lies below one node of it in the tree,
//     the one with the most trailing zero bits (b with its bits below the
//     highest bit where a and b differ cleared), and a search for anything
//     in the range meets that node first: top_node.
//   - A search that meets no node of its range ends on the odd position its
//     last move reaches, which is the one next to the range: below | 1 for
//     the outgoing search, whose range is then empty; 127, then 128 above
//     the last value, for the insertion search when every value is below x.
// tests/band_filter_test.cpp holds these to the searches on windows full of
// ties.
//
// Written with operators alone, for int and for the compiler's vectors of
// integers alike; internal to each file that includes it, as the lockstep
// forms need (see vexa/lockstep_kernel.hpp).
#pragma once

namespace qor {
namespace {

// The position in (a, b] with the most trailing zero bits, for
// 0 <= a < b <= 127; b when a == b.
template <class I>
inline I top_node(I a, I b) {
    I differ = a ^ b;
    differ |= differ >> 1;
    differ |= differ >> 2;
    differ |= differ >> 4;
    return b & ~(differ >> 1);
}

// outgoing_position's answer: the range (below, at_most], or the odd
// position next to it when it is empty.
template <class I>
inline I outgoing_from_counts(I below, I at_most) {
    const I odd = below | 1;
    return top_node(below, at_most < odd ? odd : at_most);
}

// insertion_position's answer: the range (below, at_most + 1] within the
// tree's positions 1..127, or 128 when every value is below x.
template <class I>
inline I insertion_from_counts(I below, I at_most) {
    const I last = I{} + 127;
    const I end = at_most + 1;
    const I inside = top_node(below, end < last ? end : last);
    return below == last ? I{} + 128 : inside;
}

}  // namespace
}  // namespace qor
