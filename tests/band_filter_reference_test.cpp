// The band filter's update is written for speed (searches without
// branches, the band correction by selects). These tests hold it to a
// straightforward step-by-step transcription of the update: the same search
// positions for any window contents, and the same bits in every cell and in
// every result.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "module/cell.hpp"
#include "vexa/band_filter.hpp"
#include "vexa/window_search.hpp"

namespace qor {
namespace {

using namespace filter_cells;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The update, transcribed step by step with early exits and branches.
namespace reference {

constexpr int kWindowSize = 127;

// Positions count down from `length` to 1 and wrap. A zeroed cell also goes to `length`, so the
// first update writes position 127 of the averages and 10 of the raw samples.
std::int32_t next_ring_position(std::int32_t pos, std::int32_t length) {
    return pos > 1 ? pos - 1 : length;
}

// Bisects from the middle with steps 32, 16, 8, 4, 2, 1, so the result stays within 64 - 63 = 1
// and 64 + 63 = 127 whatever the window holds. The first equal value met ends the search, so among
// ties the result is the one the bisection reaches first, not the lowest. An unordered comparison
// (NaN) ends it too.
std::int32_t find_outgoing(const Cell* w, float value, Cell* s) {
    std::int32_t step = 64;
    std::int32_t pos = 64;
    while (step > 1) {
        const double at = load_at(w, pos);
        if (at < value) {
            step /= 2;
            pos += step;
        } else if (at > value) {
            step /= 2;
            pos -= step;
        } else {
            step = 1;
        }
    }
    store(s, lStep, step);
    return pos;
}

// Looks for a position whose value is not below v while the one before it is not above v. The
// position is at least 2 whenever the loop body starts, so the read at `pos - 1` never reaches
// cell 0.
std::int32_t find_insertion(const Cell* w, double v, Cell* s) {
    std::int32_t step = 64;
    std::int32_t pos = 64;
    while (step > 1) {
        if (load_at(w, pos) < v) {
            step /= 2;
            pos += step;
        } else if (load_at(w, pos - 1) > v) {
            step /= 2;
            pos -= step;
        } else {
            step = 1;
        }
        // Position 127 is reached only by six upward moves, when the step is already 1. A v above
        // the whole window then gets 128, one past the end, and the loop stops.
        if (pos == kWindowSize && v > load_at(w, kWindowSize)) pos = kWindowSize + 1;
    }
    store(s, lStep, step);
    return pos;
}

// Adjusts the sum for the move from o to p without adding up the band again. It reads the window
// as it was before the move, so it must run before `move_window`. Each case adds first and
// subtracts second, with a store in between; another order could round differently and change the
// bits.
void correct_band_sum(Cell* s, const Cell* w, std::int32_t o, std::int32_t p, double v) {
    const std::int32_t lo = load(s, lBandLo);
    const std::int32_t hi = load(s, lBandHi);
    const auto add = [&](double x) { store(s, fBandSum, x + load(s, fBandSum)); };
    const auto subtract = [&](double x) { store(s, fBandSum, load(s, fBandSum) - x); };
    const auto in_band = [&](std::int32_t k) { return lo <= k && k <= hi; };
    // Values between o and p slide down one place and v lands at p - 1, hence the test against hi
    // + 1. With the band 32..96, o = 10 and p = 50 add v and subtract the value at 32; o = 40 and
    // p = 120 add the value at 97 and subtract the one at 40.
    if (o < p) {
        if (lo < p && p <= hi + 1) {
            add(v);
        } else if (p > hi + 1 && o <= hi) {
            add(load_at(w, hi + 1));
        }
        if (in_band(o)) {
            subtract(load_at(w, o));
        } else if (o < lo && lo < p) {
            subtract(load_at(w, lo));
        }
    } else if (o > p) {
        // Here values slide up one place and v lands at p itself. With the band 32..96, o = 100
        // and p = 20 bring the value at 31 into the band and push the one at 96 out.
        if (in_band(p)) {
            add(v);
        } else if (p < lo && lo <= o) {
            add(load_at(w, lo - 1));
        }
        if (in_band(o)) {
            subtract(load_at(w, o));
        } else if (p <= hi && hi < o) {
            subtract(load_at(w, hi));
        }
    } else {
        if (in_band(p)) add(v);
        if (in_band(o)) subtract(load_at(w, o));
    }
}

// Closes the gap at o and opens one for v. Each loop starts next to o and walks towards p, so a
// cell is copied before it is overwritten. An insertion position of 128 is valid because v then
// lands at 127.
void move_window(Cell* w, std::int32_t o, std::int32_t p, double v) {
    if (o > p) {
        for (std::int32_t k = o - 1; k >= p; --k) store_bits(w, k + 1, load_bits(w, k));
        store_at(w, p, v);
    } else if (o < p) {
        for (std::int32_t k = o + 1; k <= p - 1; ++k) store_bits(w, k - 1, load_bits(w, k));
        store_at(w, p - 1, v);
    } else {
        store_at(w, p, v);
    }
}

float update(float sample, Cell* s, Cell* w, Cell* avg_ring, Cell* raw_ring) {
    store(s, lAvgPos, next_ring_position(load(s, lAvgPos), kWindowSize));
    store(s, lRawPos, next_ring_position(load(s, lRawPos), 10));
    // The count stops at 128, not 127: update 127 still has to replace the last sentinel, and only
    // from update 128 on does an old average leave.
    if (load(s, lCount) < 128) store(s, lCount, load(s, lCount) + 1);
    const std::int32_t raw_pos = load(s, lRawPos);
    // The ring slot holds the sample from ten updates ago, or zero during the first ten. Taking
    // the difference before adding the sum fixes how the result rounds.
    store(s, fRawSum, (sample - load_at(raw_ring, raw_pos)) + load(s, fRawSum));
    store_at(raw_ring, raw_pos, sample);
    store(s, fNewAvg, load(s, fRawSum) / std::min(load(s, lCount), 10));
    // Read back from the cell, so that the searches and sums use the stored value and not the
    // unrounded quotient.
    const double v = load(s, fNewAvg);
    const bool steady = load(s, lCount) == 128;
    if (steady) {
        // After 127 updates the ring position is back where the oldest average was written: update
        // 1 and update 128 both use position 127. It must be read before the new average replaces
        // it.
        store(s, fOutAvg, load_at(avg_ring, load(s, lAvgPos)));
        store_at(avg_ring, load(s, lAvgPos), v);
        store(s, lOutPos, find_outgoing(w, static_cast<float>(load(s, fOutAvg)), s));
    } else {
        store_at(avg_ring, load(s, lAvgPos), v);
        // The bounds start at 63 (high) and 64 (low), so the filled region grows alternately: the
        // sum 127 raises the high bound to 64, then 128 lowers the low bound to 63. The position
        // gained holds a sentinel, which takes the role of the outgoing value.
        if (load(s, lFillHi) + load(s, lFillLo) <= 127) {
            store(s, lFillHi, load(s, lFillHi) + 1);
            store(s, lOutPos, load(s, lFillHi));
        } else {
            store(s, lFillLo, load(s, lFillLo) - 1);
            store(s, lOutPos, load(s, lFillLo));
        }
        // The band is the filled region cut to 32..96, so it reaches its full width of 65
        // positions during the warm-up and keeps it afterwards.
        store(s, lBandHi, std::min(load(s, lFillHi), 96));
        store(s, lBandLo, std::max(load(s, lFillLo), 32));
    }
    store(s, lInPos, find_insertion(w, v, s));
    if (steady) correct_band_sum(s, w, load(s, lOutPos), load(s, lInPos), v);
    move_window(w, load(s, lOutPos), load(s, lInPos), v);
    // During the warm-up the band itself grows, so the sum is taken afresh from the moved window,
    // in ascending order. The sum left by update 127 is the one the steady corrections carry on
    // from.
    if (!steady) {
        store(s, fBandSum, 0.0);
        for (std::int32_t k = load(s, lBandLo); k <= load(s, lBandHi); ++k) {
            store(s, fBandSum, load_at(w, k) + load(s, fBandSum));
        }
    }
    return static_cast<float>(load(s, fBandSum) / (load(s, lBandHi) - load(s, lBandLo) + 1));
}

}  // namespace reference

// Host arrays whose upper cell bytes carry a pattern, so that a write to
// them shows up in the comparison.
struct Arrays {
    std::array<Cell, QOR_FILTER_STATE_CELLS> state;
    std::array<Cell, QOR_SORT_WINDOW_CELLS> window;
    std::array<Cell, QOR_AVG_RING_CELLS> avg_ring;
    std::array<Cell, QOR_RAW_RING_CELLS> raw_ring;

    Arrays() {
        fill(state.data(), state.size());
        fill(window.data(), window.size());
        fill(avg_ring.data(), avg_ring.size());
        fill(raw_ring.data(), raw_ring.size());
        // Must follow the fills, which would otherwise wipe out the values written here.
        init_median(state.data(), window.data());
    }
    static void fill(Cell* cells, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
            std::memset(cells[k].bytes, 0, 4);
            std::memset(cells[k].bytes + 4, 0xA5, 4);
        }
    }
    // The struct holds only byte-aligned cells, so there is no padding to upset a bytewise
    // comparison. It also tells -0.0 from 0.0 and accepts identical NaNs.
    bool operator==(const Arrays& other) const {
        return std::memcmp(this, &other, sizeof *this) == 0;
    }
};

// Comparing bits lets equal NaN results pass and keeps 0.0 and -0.0 apart, which a float
// comparison would not.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// Runs both updates over the samples and compares every result and every
// byte of the four arrays after each update. `change`, when given, is done
// to both windows before update `change_at` (numbered from 0), as a host
// that writes into its arrays would.
void expect_same_as_reference(const std::vector<float>& samples, std::size_t change_at = 0,
                              const std::function<void(Cell*)>& change = {}) {
    Arrays fast;
    Arrays slow;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (change && i == change_at) {
            change(fast.window.data());
            change(slow.window.data());
        }
        const float got = mFilt_update(samples[i], fast.state.data(), fast.window.data(),
                                       fast.avg_ring.data(), fast.raw_ring.data());
        const float want = reference::update(samples[i], slow.state.data(), slow.window.data(),
                                             slow.avg_ring.data(), slow.raw_ring.data());
        // A failed assertion leaves only this helper, so a caller that loops over cases goes on to
        // the next one. The messages number updates from 1, while `change_at` counts from 0.
        ASSERT_EQ(bits(got), bits(want)) << "update " << i + 1;
        ASSERT_TRUE(fast == slow) << "arrays differ after update " << i + 1;
    }
}

// A window of the given values at positions 1..127 (cell 0 and the upper
// bytes hold a pattern).
std::array<Cell, QOR_SORT_WINDOW_CELLS> window_of(const std::vector<float>& values) {
    std::array<Cell, QOR_SORT_WINDOW_CELLS> w;
    Arrays::fill(w.data(), w.size());
    for (int k = 1; k <= 127; ++k)
        store_bits(w.data(), k, bits(values[static_cast<std::size_t>(k - 1)]));
    return w;
}

std::int32_t reference_outgoing(const Cell* w, float value) {
    // The reference search records its final step in a state array, so it gets a scratch one here.
    Cell s[QOR_FILTER_STATE_CELLS] = {};
    return reference::find_outgoing(w, value, s);
}
std::int32_t reference_insertion(const Cell* w, float value) {
    Cell s[QOR_FILTER_STATE_CELLS] = {};
    return reference::find_insertion(w, value, s);
}

TEST(WindowSearch, PositionsEqualTheReferenceOnSortedWindowsWithTies) {
    std::mt19937 rng(7);
    for (int levels : {1, 2, 3, 5, 9, 40, 1000}) {
        SCOPED_TRACE(testing::Message() << levels << " distinct values");
        std::uniform_int_distribution<int> pick(0, levels - 1);
        for (int trial = 0; trial < 300; ++trial) {
            std::vector<float> values(127);
            // Multiples of 0.25 are exact in a float, so equal picks are true ties.
            for (float& x : values) x = 0.25f * static_cast<float>(pick(rng));
            // Each count is at most 63, so even when both kinds occur in one trial (every 35th)
            // they cover at most 126 positions and one ordinary value remains.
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

TEST(WindowSearch, PositionsEqualTheReferenceOnAnyWindowContents) {
    // A window changed by the host need not be sorted nor hold the value
    // sought; the searches must still end where the reference ends.
    std::mt19937 rng(11);
    const std::vector<float> pool = {-kInf, -2.0f, -0.0f, 0.0f, 1.0f, 1.5f, 3.0f, kInf, kNaN};
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    for (int trial = 0; trial < 3000; ++trial) {
        std::vector<float> values(127);
        for (float& x : values) x = pool[pick(rng)];
        if (trial % 2 == 0) {
            // NaNs are ordered last because a plain `a < b` is no valid ordering for `std::sort`
            // when NaNs are present. The odd trials keep their random order.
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

TEST(WindowSearch, UpdatesEqualTheReferenceBitForBit) {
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(c.seed);
        // The lower limit of 0 keeps the distribution's range valid for the continuous cases,
        // where `levels` is 0.
        std::uniform_int_distribution<int> level(0, std::max(c.levels - 1, 0));
        std::exponential_distribution<float> spread(1.0f);
        std::vector<float> samples(3000);
        // Samples 200 to 219 repeat sample 199, for example. That outlasts the ten-sample average,
        // so even continuous data yields a run of equal averages.
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const float x = c.levels > 0 ? static_cast<float>(level(rng)) : spread(rng);
            // Runs of one repeated sample now and then.
            samples[i] = (i % 200 < 20 && i > 0) ? samples[i - 1] : c.scale * x;
        }
        expect_same_as_reference(samples);
    }
}

TEST(WindowSearch, UpdatesEqualTheReferenceAroundUnorderedSamples) {
    std::vector<float> samples(400, 1.0f);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 13);
    // Falls after the warm-up. A NaN cannot be subtracted out of the running sum again, so every
    // later average is NaN too, and the reference searches stop at 64 for such a value.
    samples[150] = kNaN;
    samples[300] = kInf;
    expect_same_as_reference(samples);
}

TEST(WindowSearch, UpdatesEqualTheReferenceOnAWindowChangedByTheHost) {
    // Shuffled, the window no longer holds the leaving values where the
    // searches look for them, so the leaving and entering values no longer
    // tell the direction of the move; the positions must still decide it.
    std::mt19937 rng(5);
    std::exponential_distribution<float> spread(1.0f);
    std::vector<float> samples(1000);
    for (float& x : samples) x = spread(rng);
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "shuffle " << seed);
        // Index 300 is well into the steady state, where the band sum is carried by corrections
        // rather than summed afresh.
        expect_same_as_reference(samples, 300, [seed](Cell* w) {
            // The generator is created inside the callback, which runs once for each window, so
            // both get the same permutation.
            std::mt19937 shuffle(seed);
            for (int k = 127; k > 1; --k) {
                // j lies in 1..k, so cell 0 never takes part in the shuffle.
                const int j = 1 + static_cast<int>(shuffle() % static_cast<unsigned>(k));
                const std::uint32_t a = load_bits(w, k);
                store_bits(w, k, load_bits(w, j));
                store_bits(w, j, a);
            }
        });
    }
}

}  // namespace
}  // namespace qor
