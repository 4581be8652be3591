// The golden series: seeded price series with their parameters, and the
// digests of what the indicators give over them, recorded from the plain
// step-by-step version of the code before any optimisation (where a case
// says otherwise, it says when). Every build and every form of the code
// (the fast exports, the reference form, the Linux library, both Windows
// DLLs) must give every digest to the bit.
//
// A digest covers each bar's result and the final contents of all arrays.
// The series run through whatever calls the indicator: the exports linked in,
// the reference form, or a DLL's exports bound by name.
//
//   for (const auto& c : qor::test::golden::index_cases())
//       EXPECT_EQ(qor::test::golden::rsi_digest(c, RSI_INIT2, RSI_UPDATE2), c.expected);
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "qor/rsi.hpp"
#include "qor/vexa.hpp"
#include "qor_aux.h"
#include "tests/support/random_walk.hpp"

namespace qor::test::golden {

// FNV-1a, 64 bits.
class Digest {
  public:
    void add(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) hash_ = (hash_ ^ bytes[i]) * 0x100000001b3ULL;
    }
    void add(float x) { add(&x, sizeof x); }
    std::uint64_t value() const { return hash_; }

  private:
    std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// One series: bar i takes lengths[i % size] and phases[i % size].
struct Case {
    std::string name;
    std::vector<float> prices;
    std::vector<float> lengths;
    std::vector<float> phases;  // empty for the index
    std::uint64_t expected;
};

// The average's digest, with init(sState, sVexaState, aSortWin) and update
// taking the export's arguments.
template <class Init, class Update>
std::uint64_t vexa_digest(const Case& c, Init init, Update update) {
    VexaState s;
    init(s.filter.data(), s.main.data(), s.sort_window.data());
    Digest d;
    for (std::size_t i = 0; i < c.prices.size(); ++i) {
        d.add(update(c.prices[i], c.lengths[i % c.lengths.size()], c.phases[i % c.phases.size()],
                     s.filter.data(), s.main.data(), s.sort_window.data(), s.avg_ring.data(),
                     s.raw_ring.data(), s.price_hist.data()));
    }
    d.add(&s, sizeof s);
    return d.value();
}

// The index's digest, with init(sRsiState) and update(price, length, sRsiState).
template <class Init, class Update>
std::uint64_t rsi_digest(const Case& c, Init init, Update update) {
    RsiState s;
    init(s.cells.data());
    Digest d;
    for (std::size_t i = 0; i < c.prices.size(); ++i) {
        d.add(update(c.prices[i], c.lengths[i % c.lengths.size()], s.cells.data()));
    }
    d.add(&s, sizeof s);
    return d.value();
}

inline std::string format(const char* pattern, double a, double b = 0.0) {
    char text[96];
    std::snprintf(text, sizeof text, pattern, a, b);
    return text;
}

// The adaptive average over 2,000 bars at each pair of a fixed length and
// phase.
inline std::vector<Case> average_fixed_cases() {
    const std::uint64_t expected[] = {
        0xe456e59299322f32ULL, 0x431c220b6f828933ULL, 0x0bd2f2a4367531feULL, 0xbbf85eda6d2f6219ULL,
        0x836fd1d63261483eULL, 0xfcc84bfd84ba84ecULL, 0xfe419a0739cb43a9ULL, 0x8834721f25d26d29ULL,
        0x652a612366868679ULL, 0x9dfe44a4f67abc43ULL, 0xbefa479afa1fe3d8ULL, 0x6c0c01b04c388381ULL,
        0xd63526c510ca5053ULL, 0x015fe16db6be89bdULL, 0x51ed100cd21f89ecULL, 0x4175ebfeb1c41e68ULL,
        0x66f5a003511d0fabULL, 0x43b0e9cc3a614904ULL, 0x2ac8c1fdf32b6981ULL, 0xe4ad725480e8955eULL,
        0x2ab412ee0185bf7bULL, 0xc7f989a50ff8b2f9ULL, 0xd1a51525f00a32caULL, 0xaeb14e8909e22d5bULL,
        0x010c32597cca65daULL, 0xd41f182ddec8bda3ULL, 0x8239ef60ab512fdbULL, 0xbf5c236720c02c90ULL,
        0xaef8c06af2c91fcaULL, 0x678bdcaad755306dULL, 0x454cd994f48daa24ULL, 0xf292b076b844900dULL,
        0xeb3d620d273f4544ULL, 0xed10c2b1bbf3dbc7ULL, 0x8dd5ce1e36cb71bdULL, 0xf3ee48c6b5db28fdULL,
        0xb6fdd78a290a377cULL, 0x6a90082673ef37f3ULL, 0x082db87fd0d19c42ULL, 0x7ac459cb61ac2e1dULL,
        0xb4de7249b79e174aULL, 0xcd52034afb77117dULL, 0x92d51e243e01093cULL, 0x2044d601fda9c9c5ULL,
    };
    const float lengths[] = {0.5f, 1.0f, 1.1f, 2.0f, 3.0f, 9.0f, 14.0f, 14.2f, 50.0f, 100.0f, 1e6f};
    const float phases[] = {-150.0f, -30.0f, 0.0f, 100.0f};
    std::vector<Case> cases;
    for (float length : lengths) {
        for (float phase : phases) {
            const std::size_t row = cases.size();
            cases.push_back({format("length %g phase %g", length, phase),
                             random_walk(static_cast<std::uint32_t>(row + 1), 2000),
                             {length},
                             {phase},
                             expected[row]});
        }
    }
    return cases;
}

// Lengths and phases that change from bar to bar, a flat start, prices that
// are not finite, swings near the float limit and tiny prices.
inline std::vector<Case> average_odd_cases() {
    std::vector<float> prices = random_walk(77, 3000);
    std::fill_n(prices.begin(), 40, 50.0f);
    prices[700] = std::numeric_limits<float>::quiet_NaN();
    prices[701] = std::numeric_limits<float>::infinity();
    std::vector<float> extreme = random_walk(5, 600);
    const float big = std::numeric_limits<float>::max();
    for (std::size_t i = 200; i < 260; ++i) extreme[i] = (i % 2 == 0 ? 1.0f : -1.0f) * big;
    for (std::size_t i = 300; i < 320; ++i) extreme[i] = 1e-30f * static_cast<float>(i);
    return {
        {"moving parameters", prices, uniform_values(99, 3000, 0.0, 120.0),
         uniform_values(98, 3000, -120.0, 120.0), 0x62db14322c407a20ULL},
        // Recorded again once swings at the float limit left finite cells:
        // before, their distances overflowed to infinity.
        {"extreme prices", extreme, {14.0f}, {0.0f}, 0xc47809dd9d653968ULL},
    };
}

// Prices up to 1e30 in size, swinging from one sign to the other through the
// warm-up and later, at a short and a long length: recorded before the
// average learnt to keep the cells finite at the float limit, which must not
// change any of these results.
inline std::vector<Case> average_swing_cases() {
    std::vector<float> swings = random_walk(31, 3000);
    for (std::size_t i = 0; i < 100; ++i) swings[i] = (i % 2 == 0 ? 1.0f : -1.0f) * 1e30f;
    for (std::size_t i = 1500; i < 1540; ++i) swings[i] = (i % 3 == 0 ? -1e30f : 1e30f);
    const std::vector<float> spread = uniform_values(32, 3000, -1e30, 1e30);
    const float lengths[] = {14.0f, 1000.0f, 5000.0f};
    const std::uint64_t expected[] = {
        0xafc2ba1a7cac78c1ULL, 0xbaf088f580ffdbb1ULL, 0x6ce349655831d29dULL,
        0x87f73692a44be03eULL, 0xa42f0d77e0320fd7ULL, 0xdfe264a811122a4fULL,
    };
    std::vector<Case> cases;
    for (float length : lengths) {
        cases.push_back({format("swings, length %g", length),
                         swings,
                         {length},
                         {50.0f},
                         expected[cases.size()]});
        cases.push_back({format("spread, length %g", length),
                         spread,
                         {length},
                         {-50.0f},
                         expected[cases.size()]});
    }
    return cases;
}

// A long series through the average with a length and a phase that change
// on every bar (its digest recorded from the Linux build when the Windows
// builds were added).
inline std::vector<Case> average_long_cases() {
    return {{"long series, moving parameters", random_walk(31, 50000),
             uniform_values(32, 50000, 1.0, 80.0), uniform_values(33, 50000, -100.0, 100.0),
             0x82e30b8cec9b18acULL}};
}

// The index over 3,000 bars at several fixed lengths, and at lengths that
// change from bar to bar.
inline std::vector<Case> index_cases() {
    const std::uint64_t expected[] = {
        0x62636c9eaa2ec1beULL, 0x5107befca6f46e38ULL, 0xf6732c51312cd08cULL, 0x65db8d14e4205b58ULL,
        0x92ad2d5e190f58efULL, 0x2e181769c553d58bULL, 0x4e13d9898211fc44ULL,
    };
    const float lengths[] = {-5.0f, 0.5f, 5.0f, 14.0f, 14.2f, 200.0f, 1e9f};
    std::vector<Case> cases;
    for (float length : lengths) {
        const std::size_t row = cases.size();
        cases.push_back({format("index length %g", length),
                         random_walk(static_cast<std::uint32_t>(100 + row), 3000),
                         {length},
                         {},
                         expected[row]});
    }
    cases.push_back({"index with moving lengths",
                     random_walk(200, 3000),
                     uniform_values(201, 3000, -3.0, 40.0),
                     {},
                     0x51568637151c9198ULL});
    return cases;
}

inline std::vector<Case> average_cases() {
    std::vector<Case> cases = average_fixed_cases();
    for (auto* more : {&average_odd_cases, &average_swing_cases, &average_long_cases}) {
        for (Case& c : more()) cases.push_back(std::move(c));
    }
    return cases;
}

// The indicator exports of one module, as a host holds them.
struct Exports {
    void(QOR_CALL* vexa_init)(Cell*, Cell*, Cell*);
    float(QOR_CALL* vexa_update)(float, float, float, Cell*, Cell*, Cell*, Cell*, Cell*, Cell*);
    void(QOR_CALL* rsi_init)(Cell*);
    float(QOR_CALL* rsi_update)(float, float, Cell*);
};

// Every case through `x`: the digests in the order of average_cases() then
// index_cases().
inline std::vector<std::uint64_t> digests(const Exports& x, const std::vector<Case>& averages,
                                          const std::vector<Case>& indexes) {
    std::vector<std::uint64_t> out;
    for (const Case& c : averages) out.push_back(vexa_digest(c, x.vexa_init, x.vexa_update));
    for (const Case& c : indexes) out.push_back(rsi_digest(c, x.rsi_init, x.rsi_update));
    return out;
}

}  // namespace qor::test::golden
