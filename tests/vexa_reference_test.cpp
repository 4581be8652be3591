// The fast band filter and average held to their step-by-step reference
// forms (vexa/reference/): the same result and the same bytes in every cell
// after every update, over long seeded series with changing lengths and
// phases and odd prices. A difference names the first bar and cell. That
// checks the fast forms' optimisations against the plain ones, not the
// arithmetic that both take step for step: the recorded digests
// (golden_test.cpp) check that.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ground/cell.hpp"
#include "qor/vexa.hpp"
#include "tests/support/host_halves.hpp"
#include "tests/support/named_arrays.hpp"
#include "tests/support/random_walk.hpp"
#include "tests/support/vexa_forms.hpp"
#include "vexa/band_filter.hpp"
#include "vexa/reference/band_filter_reference.hpp"
#include "vexa/window_search.hpp"

namespace qor {
namespace {

using namespace filter_cells;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kMax = std::numeric_limits<float>::max();

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

std::string describe(float x) {
    std::ostringstream out;
    out << x << " (0x" << std::hex << bits(x) << ")";
    return out.str();
}

// The first cell, array by array, whose eight bytes differ between the fast
// and the reference state; empty when they all agree.
template <class Arrays>
std::string first_difference(const Arrays& fast, const Arrays& reference) {
    for (std::size_t a = 0; a < fast.size(); ++a) {
        const auto& f = fast[a].cells;
        const auto& r = reference[a].cells;
        for (std::size_t k = 0; k < f.size(); ++k) {
            if (std::memcmp(f[k].bytes, r[k].bytes, sizeof f[k].bytes) == 0) continue;
            std::ostringstream out;
            out << fast[a].name << " cell " << k << ": fast "
                << describe(std::bit_cast<float>(load_bits(f.data(), static_cast<int>(k))))
                << ", reference "
                << describe(std::bit_cast<float>(load_bits(r.data(), static_cast<int>(k))));
            return out.str();
        }
    }
    return {};
}

// ---------------------------------------------------------------------------
// The band filter.

// Runs both filters over the samples and compares every result and every
// cell after each update. `change`, when given, is done to both windows
// before update `change_at` (numbered from 0), as a host that writes into
// its arrays would.
void expect_filter_same_as_reference(const std::vector<float>& samples, std::size_t change_at = 0,
                                     const std::function<void(Cell*)>& change = {}) {
    FilterArrays fast;
    FilterArrays slow;
    test::mark_host_halves(test::filter_arrays(fast));
    test::mark_host_halves(test::filter_arrays(slow));
    init_median(fast.state.data(), fast.window.data());
    reference::init_median(slow.state.data(), slow.window.data());
    ASSERT_EQ(first_difference(test::filter_arrays(fast), test::filter_arrays(slow)), "");
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (change && i == change_at) {
            change(fast.window.data());
            change(slow.window.data());
        }
        const float got = mFilt_update(samples[i], fast.state.data(), fast.window.data(),
                                       fast.avg_ring.data(), fast.raw_ring.data());
        const float want =
            reference::mFilt_update(samples[i], slow.state.data(), slow.window.data(),
                                    slow.avg_ring.data(), slow.raw_ring.data());
        ASSERT_EQ(bits(got), bits(want))
            << "update " << i + 1 << " (sample " << samples[i] << "): fast " << describe(got)
            << ", reference " << describe(want);
        const std::string diff =
            first_difference(test::filter_arrays(fast), test::filter_arrays(slow));
        ASSERT_TRUE(diff.empty()) << "after update " << i + 1 << " (sample " << samples[i] << "), "
                                  << diff;
    }
    EXPECT_TRUE(test::host_halves_kept(test::filter_arrays(fast)));
}

// A window of the given values at positions 1..127.
std::array<Cell, QOR_SORT_WINDOW_CELLS> window_of(const std::vector<float>& values) {
    std::array<Cell, QOR_SORT_WINDOW_CELLS> w{};
    for (int k = 1; k <= 127; ++k)
        store_bits(w.data(), k, bits(values[static_cast<std::size_t>(k - 1)]));
    return w;
}

std::int32_t reference_outgoing(const Cell* w, float value) {
    Cell s[QOR_FILTER_STATE_CELLS] = {};
    store(s, fOutAvg, value);
    reference::search_outgoing(s, w);
    return load(s, lOutPos);
}
std::int32_t reference_insertion(const Cell* w, float value) {
    Cell s[QOR_FILTER_STATE_CELLS] = {};
    store(s, fNewAvg, value);
    reference::search_insertion(s, w);
    return load(s, lInPos);
}

TEST(BandFilterReference, SearchPositionsOnSortedWindowsWithTies) {
    std::mt19937 rng(7);
    for (int levels : {1, 2, 3, 5, 9, 40, 1000}) {
        SCOPED_TRACE(testing::Message() << levels << " distinct values");
        std::uniform_int_distribution<int> pick(0, levels - 1);
        for (int trial = 0; trial < 300; ++trial) {
            std::vector<float> values(127);
            for (float& x : values) x = 0.25f * static_cast<float>(pick(rng));
            const int low_sentinels = trial % 7 == 0 ? static_cast<int>(rng() % 64) : 0;
            const int high_sentinels = trial % 5 == 0 ? static_cast<int>(rng() % 64) : 0;
            std::fill_n(values.begin(), low_sentinels, -kInf);
            std::fill_n(values.rbegin(), high_sentinels, kInf);
            std::sort(values.begin(), values.end());
            const auto w = window_of(values);
            std::vector<float> probes = {-kInf, kInf, -1.0f, 1e9f, 0.0f, -0.0f, kNaN, 0.125f};
            for (int k = 0; k < 8; ++k) probes.push_back(values[rng() % 127]);
            for (float x : probes) {
                SCOPED_TRACE(testing::Message() << "probe " << x);
                ASSERT_EQ(outgoing_position(w.data(), x), reference_outgoing(w.data(), x));
                ASSERT_EQ(insertion_position(w.data(), x), reference_insertion(w.data(), x));
            }
        }
    }
}

TEST(BandFilterReference, SearchPositionsOnAnyWindowContents) {
    // A window changed by the host need not be sorted nor hold the value
    // sought; the searches must still end where the reference ends.
    std::mt19937 rng(11);
    const std::vector<float> pool = {-kInf, -2.0f, -0.0f, 0.0f, 1.0f, 1.5f, 3.0f, kInf, kNaN};
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    for (int trial = 0; trial < 3000; ++trial) {
        std::vector<float> values(127);
        for (float& x : values) x = pool[pick(rng)];
        if (trial % 2 == 0) {
            std::sort(values.begin(), values.end(), [](float a, float b) {
                return std::isnan(a) ? false : std::isnan(b) ? true : a < b;
            });
        }
        const auto w = window_of(values);
        for (float x : pool) {
            ASSERT_EQ(outgoing_position(w.data(), x), reference_outgoing(w.data(), x))
                << "trial " << trial << " probe " << x;
            ASSERT_EQ(insertion_position(w.data(), x), reference_insertion(w.data(), x))
                << "trial " << trial << " probe " << x;
        }
    }
}

TEST(BandFilterReference, UpdatesOverSamplesWithTiesRunsAndOddValues) {
    struct Case {
        const char* name;
        std::uint32_t seed;
        int levels;  // 0: continuous samples
        float scale;
    };
    const Case cases[] = {
        {"few distinct samples: many ties", 1, 3, 1.0f},
        {"some ties", 2, 20, 0.5f},
        {"continuous", 3, 0, 1.0f},
        {"tiny volatility", 4, 0, 1e-8f},
        {"large averages", 5, 0, 5e5f},
        {"ties among large values", 6, 4, 1e6f},
        {"averages beyond a million", 7, 0, 3e37f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(c.seed);
        std::vector<float> samples(3000);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const double u = test::unit(rng);
            const double x = c.levels > 0 ? std::floor(u * c.levels) : -std::log1p(-u);
            // Runs of one repeated sample now and then.
            samples[i] = (i % 200 < 20 && i > 0) ? samples[i - 1] : static_cast<float>(c.scale * x);
        }
        expect_filter_same_as_reference(samples);
    }
    std::vector<float> unordered(400);
    for (std::size_t i = 0; i < unordered.size(); ++i) unordered[i] = static_cast<float>(i % 13);
    unordered[150] = kNaN;
    unordered[300] = kInf;
    {
        SCOPED_TRACE("a NaN and an infinite sample");
        expect_filter_same_as_reference(unordered);
    }
}

TEST(BandFilterReference, UpdatesOnAWindowChangedByTheHost) {
    // Shuffled, the window no longer holds the leaving values where the
    // searches look for them, so the leaving and entering values no longer
    // tell the direction of the move; the positions must still decide it.
    std::mt19937 rng(5);
    std::vector<float> samples(1000);
    for (float& x : samples) x = static_cast<float>(-std::log1p(-test::unit(rng)));
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "shuffle " << seed);
        expect_filter_same_as_reference(samples, 300, [seed](Cell* w) {
            std::mt19937 shuffle(seed);
            for (int k = 127; k > 1; --k) {
                const int j = 1 + static_cast<int>(shuffle() % static_cast<unsigned>(k));
                const std::uint32_t a = load_bits(w, k);
                store_bits(w, k, load_bits(w, j));
                store_bits(w, j, a);
            }
        });
    }
}

// ---------------------------------------------------------------------------
// The average.

struct Bar {
    float price, length, phase;
};

// Runs both averages over the bars and compares every result and every cell
// after each bar. Before each bar listed in `restarts` (numbered from 0),
// both series are initialised again without being cleared.
void expect_average_same_as_reference(const std::vector<Bar>& bars,
                                      const std::vector<std::size_t>& restarts = {}) {
    VexaState fast;
    VexaState slow;
    test::mark_host_halves(test::vexa_arrays(fast));
    test::mark_host_halves(test::vexa_arrays(slow));
    test::vexa_init(fast, test::Form::fast);
    test::vexa_init(slow, test::Form::reference);
    ASSERT_EQ(first_difference(test::vexa_arrays(fast), test::vexa_arrays(slow)), "");
    for (std::size_t i = 0; i < bars.size(); ++i) {
        if (std::find(restarts.begin(), restarts.end(), i) != restarts.end()) {
            test::vexa_init(fast, test::Form::fast);
            test::vexa_init(slow, test::Form::reference);
        }
        const Bar& b = bars[i];
        const float got = test::vexa_update(fast, test::Form::fast, b.price, b.length, b.phase);
        const float want =
            test::vexa_update(slow, test::Form::reference, b.price, b.length, b.phase);
        const auto where = [&] {
            return testing::Message() << "bar " << i + 1 << " (price " << b.price << ", length "
                                      << b.length << ", phase " << b.phase << ")";
        };
        ASSERT_EQ(bits(got), bits(want))
            << where() << ": fast " << describe(got) << ", reference " << describe(want);
        const std::string diff = first_difference(test::vexa_arrays(fast), test::vexa_arrays(slow));
        ASSERT_TRUE(diff.empty()) << "after " << where() << ", " << diff;
    }
    EXPECT_TRUE(test::host_halves_kept(test::vexa_arrays(fast)));
}

std::vector<Bar> bars_of(const std::vector<float>& prices, const std::vector<float>& lengths,
                         const std::vector<float>& phases) {
    std::vector<Bar> bars(prices.size());
    for (std::size_t i = 0; i < bars.size(); ++i) {
        bars[i] = {prices[i], lengths[i % lengths.size()], phases[i % phases.size()]};
    }
    return bars;
}

TEST(VexaReference, FixedLengthsAndPhases) {
    const float lengths[] = {-kInf, -3.0f, 0.5f,  1.0f,   1.1f, 1.3f, 2.0f, 3.0f, 9.0f, 14.0f,
                             14.2f, 50.0f, 79.5f, 100.0f, 1e6f, 2e7f, kMax, kInf, kNaN};
    const float phases[] = {-150.0f, -100.0f, -30.0f, 0.0f, 37.5f, 100.0f, 150.0f, kNaN};
    std::uint32_t seed = 1;
    for (float length : lengths) {
        for (float phase : phases) {
            SCOPED_TRACE(testing::Message() << "length " << length << " phase " << phase);
            expect_average_same_as_reference(
                bars_of(test::random_walk(seed++, 1500), {length}, {phase}));
            if (HasFatalFailure()) return;
        }
    }
}

TEST(VexaReference, LengthsAndPhasesThatChangeEveryBar) {
    struct Case {
        const char* name;
        double length_lo, length_hi, phase_lo, phase_hi;
    };
    const Case cases[] = {
        {"everyday lengths", 0.0, 120.0, -120.0, 120.0},
        {"short lengths, about 1", 0.5, 2.0, -100.0, 100.0},
        {"long lengths", 50.0, 3e7, -200.0, 200.0},
    };
    std::uint32_t seed = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = 20000;
        const std::vector<float> prices = test::random_walk(seed, n);
        std::vector<float> lengths = test::uniform_values(seed + 1, n, c.length_lo, c.length_hi);
        std::vector<float> phases = test::uniform_values(seed + 2, n, c.phase_lo, c.phase_hi);
        // Now and then a length or a phase out of range.
        const float odd_lengths[] = {kNaN, kInf, -kInf, kMax, 1.0f, 0.0f, 1.0000001f};
        for (std::size_t i = 11, k = 0; i < n; i += 89, ++k) {
            lengths[i] = odd_lengths[k % std::size(odd_lengths)];
        }
        for (std::size_t i = 7; i < n; i += 97) phases[i] = i % 2 == 0 ? kNaN : -kInf;
        seed += 3;
        expect_average_same_as_reference(bars_of(prices, lengths, phases));
        if (HasFatalFailure()) return;
    }
}

TEST(VexaReference, OddPrices) {
    std::uint32_t seed = 200;
    for (bool flat_start : {false, true}) {
        for (float length : {1.0f, 3.0f, 14.0f, 200.0f}) {
            SCOPED_TRACE(testing::Message() << "flat start " << flat_start << " length " << length);
            const std::size_t n = 6000;
            std::vector<float> prices = test::odd_prices(seed, n);
            // With a flat start, learning takes one sample a call.
            if (flat_start) std::fill_n(prices.begin(), 40, 50.0f);
            expect_average_same_as_reference(
                bars_of(prices, {length}, test::uniform_values(seed + 1, n, -100, 100)));
            seed += 2;
            if (HasFatalFailure()) return;
        }
    }
}

// Swings across the float range, and a volatile stretch followed by a long
// flat one (which drives the filter's running band sum to a residue of
// either sign: a reference that is not positive).
TEST(VexaReference, ExtremeSwingsAndACollapsedReference) {
    std::vector<float> extreme = test::random_walk(5, 3000);
    for (std::size_t i = 200; i < 260; ++i) extreme[i] = (i % 2 == 0 ? 1.0f : -1.0f) * kMax;
    for (std::size_t i = 300; i < 320; ++i) extreme[i] = 1e-30f * static_cast<float>(i);
    for (std::size_t i = 1000; i < 1100; ++i) extreme[i] = (i % 3 == 0 ? 3e38f : -3e38f);
    {
        SCOPED_TRACE("swings near the float limit");
        expect_average_same_as_reference(bars_of(extreme, {14.0f}, {0.0f}));
    }
    for (const auto& [seed, length] : {std::pair{19u, 14.0f}, {12u, 3.0f}, {1u, 1.3f}}) {
        SCOPED_TRACE(testing::Message() << "collapse, seed " << seed << " length " << length);
        std::vector<float> prices =
            test::random_walk(seed, 400, {1e5, test::constant_width(1e4), test::free_walk});
        prices.insert(prices.end(), 1000, prices.back());
        expect_average_same_as_reference(bars_of(prices, {length}, {0.0f}));
    }
}

// An init call on a used series puts the sentinels back into a full window
// while the filter stays steady, so the leaving values are no longer where
// the searches look for them.
TEST(VexaReference, InitialisedAgainMidSeries) {
    const std::size_t n = 3000;
    expect_average_same_as_reference(bars_of(test::random_walk(300, n), {14.0f}, {20.0f}),
                                     {20, 45, 200, 1500, 1501});
}

}  // namespace
}  // namespace qor
