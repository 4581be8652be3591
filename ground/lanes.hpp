// What the lockstep forms of every indicator share: W lanes of doubles in
// the compiler's vector types, the float rounding and masks on them, and
// the cell reads and writes of the series they load.
//
// Everything here has internal linkage: each file compiled for a vector
// unit gets its own copy, built with that unit's instructions, and the
// linker can never take such a copy for code that runs on any processor
// (as it could for an inline function with external linkage).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qor_aux.h"

namespace qor {
namespace {

constexpr std::uint32_t kExponentBits = 0x7F800000u;
constexpr std::uint32_t kQuietNaN = 0x7FC00000u;  // what an export returns for a skipped bar
constexpr std::int64_t kMagnitudeBits = 0x7FFFFFFFFFFFFFFF;  // all but the sign

template <int W>
struct Vec {
    typedef double D __attribute__((vector_size(8 * W)));
    typedef float F __attribute__((vector_size(4 * W)));
    typedef std::int64_t M __attribute__((vector_size(8 * W)));  // lane masks: -1 or 0
    typedef std::uint32_t U __attribute__((vector_size(4 * W)));
    typedef std::int32_t I __attribute__((vector_size(4 * W)));
};

template <int W>
inline typename Vec<W>::D round_to_float(typename Vec<W>::D x) {
    using V = Vec<W>;
    return __builtin_convertvector(__builtin_convertvector(x, typename V::F), typename V::D);
}

// x rounded to float where a lockstep form stores it; kWhere names the
// place, an enumerator of the form's own Rounding. A test of a form builds
// its own copy with QOR_LOCKSTEP_ROUNDING_PROBE defined and skips one place
// at a time, to see its fixtures tell.
#if defined(QOR_LOCKSTEP_ROUNDING_PROBE)
inline int skipped_rounding = -1;
#endif

template <int W, auto kWhere>
inline typename Vec<W>::D stored(typename Vec<W>::D x) {
#if defined(QOR_LOCKSTEP_ROUNDING_PROBE)
    if (skipped_rounding == static_cast<int>(kWhere)) return x;
#endif
    return round_to_float<W>(x);
}

template <int W>
inline typename Vec<W>::D magnitude(typename Vec<W>::D x) {
    using V = Vec<W>;
    return (typename V::D)((typename V::M)x & (kMagnitudeBits + typename V::M{}));
}

inline double magnitude(double x) { return x < 0.0 ? -x : x; }

template <int W>
inline bool any(typename Vec<W>::M m) {
    std::int64_t bits = 0;
    for (int i = 0; i < W; ++i) bits |= m[i];
    return bits != 0;
}

inline std::uint32_t cell_bits(const Cell* s, int k) {
    std::uint32_t v;
    std::memcpy(&v, s[k].bytes, sizeof v);
    return v;
}
inline std::int32_t int_cell(const Cell* s, int k) {
    std::int32_t v;
    std::memcpy(&v, s[k].bytes, sizeof v);
    return v;
}
inline float float_cell(const Cell* s, int k) {
    float v;
    std::memcpy(&v, s[k].bytes, sizeof v);
    return v;
}
inline void set_float_cell(Cell* s, int k, float v) { std::memcpy(s[k].bytes, &v, sizeof v); }
inline void set_int_cell(Cell* s, int k, std::int32_t v) { std::memcpy(s[k].bytes, &v, sizeof v); }

// Whether a float's bits are those of a finite number.
inline bool finite_bits(std::uint32_t bits) { return (bits & kExponentBits) != kExponentBits; }

// One row of W floats, widened to double.
template <int W>
[[gnu::always_inline]] inline typename Vec<W>::D widened(const float* row) {
    typename Vec<W>::F f;
    std::memcpy(&f, row, sizeof f);
    return __builtin_convertvector(f, typename Vec<W>::D);
}

// Which lanes of a row of W floats hold finite numbers.
template <int W>
[[gnu::always_inline]] inline typename Vec<W>::M finite_lanes(const float* row) {
    typename Vec<W>::U bits;
    std::memcpy(&bits, row, sizeof bits);
    return __builtin_convertvector((bits & kExponentBits) != kExponentBits, typename Vec<W>::M);
}

// W values as floats, NaN (kQuietNaN's bits) in the lanes outside `go`.
template <int W>
[[gnu::always_inline]] inline typename Vec<W>::F float_or_skipped(typename Vec<W>::D value,
                                                                  typename Vec<W>::M go) {
    using V = Vec<W>;
    typename V::F out = __builtin_convertvector(value, typename V::F);
    typename V::U bits;
    std::memcpy(&bits, &out, sizeof bits);
    bits = __builtin_convertvector(go, typename V::I) ? bits : kQuietNaN + typename V::U{};
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

// The lanes' ready flags (1 or 0) as W bytes of a row.
template <int W>
[[gnu::always_inline]] inline void write_ready(std::uint8_t* row, typename Vec<W>::M ready) {
    typedef std::uint8_t Bytes __attribute__((vector_size(W)));
    const Bytes flags = __builtin_convertvector(ready & 1, Bytes);
    std::memcpy(row, &flags, sizeof flags);
}

// Series [0, series) in groups: of K * W lanes while they fill one, then
// of W, then the last series (fewer than W) on their own.
template <int W, int K, class Interleaved, class Single, class Rest>
void in_groups(std::size_t series, Interleaved interleaved, Single single, Rest rest) {
    std::size_t first = 0;
    for (; first + K * W <= series; first += K * W) interleaved(first);
    for (; first + W <= series; first += W) single(first);
    if (first < series) rest(first, series - first);
}

// Bars [b, last) of K groups of W series from `first`, in lanes while all
// of them load, for a lockstep form whose namespace gives (found through
// its Block)
//   Lanes<W>                               W series as the lanes hold them;
//   load_lanes<W>(lanes, block, first)     false for a series outside its
//                                          common path;
//   run_export(block, first, n, b, end)    n series through the export;
// and `run(lanes[K], first, b, last)`, which computes and stores the lanes
// from bar b on and returns the bar to go on from. A group that does not
// load runs through the export `stretch` bars at a time (the rest of the
// block if fewer are left), then is looked at again; K groups of which one
// does not load go on a group at a time.
template <template <int> class Lanes, int W, int K, class Block, class Run>
void run_groups(const Block& block, std::size_t stretch, const Run& run, std::size_t first,
                std::size_t b, std::size_t last) {
    while (b < last) {
        Lanes<W> l[K];
        bool loaded = true;
        for (int k = 0; k < K && loaded; ++k) {
            loaded = load_lanes<W>(l[k], block, first + static_cast<std::size_t>(k * W));
        }
        if (loaded) {
            b = run(l, first, b, last);
        } else if constexpr (K > 1) {
            for (int k = 0; k < K; ++k) {
                run_groups<Lanes, W, 1>(block, stretch, run,
                                        first + static_cast<std::size_t>(k * W), b, last);
            }
            return;
        } else {
            const std::size_t end = last - b > stretch ? b + stretch : last;
            run_export(block, first, W, b, end);
            b = end;
        }
    }
}

// The whole block so: groups of K * W series, then single groups of W,
// then the last series (fewer than W) through the export.
template <template <int> class Lanes, int W, int K, class Block, class Run>
void run_in_groups(const Block& block, std::size_t stretch, const Run& run) {
    const std::size_t bars = block.bars;
    in_groups<W, K>(
        block.series,
        [&](std::size_t first) { run_groups<Lanes, W, K>(block, stretch, run, first, 0, bars); },
        [&](std::size_t first) { run_groups<Lanes, W, 1>(block, stretch, run, first, 0, bars); },
        [&](std::size_t first, std::size_t n) { run_export(block, first, n, 0, bars); });
}

}  // namespace
}  // namespace qor
