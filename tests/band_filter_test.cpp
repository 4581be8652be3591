// Volatility band filter: warm-up progress, the sorted window's invariants,
// the steady band-sum corrections and the cells the filter may touch.
#include "vexa/band_filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "ground/cell.hpp"
#include "tests/support/host_halves.hpp"
#include "tests/support/random_walk.hpp"
#include "vexa/window_counts.hpp"
#include "vexa/window_search.hpp"

namespace qor {
namespace {

using namespace filter_cells;

constexpr float kInf = std::numeric_limits<float>::infinity();

float window_at(const BandFilter& f, int k) {
    return static_cast<float>(load_at(f.window.data(), k));
}
std::int32_t cell(const BandFilter& f, IntCell c) { return load(f.state.data(), c); }
float cell(const BandFilter& f, FloatCell c) { return static_cast<float>(load(f.state.data(), c)); }

// Feeds samples while checking, after every update, what must hold of the
// window, the filled region, the band and the band sum. Keeps the averages
// that should be in the window.
class CheckedFilter {
  public:
    float update(float sample) {
        const float result = filter.update(sample);
        ++updates;
        averages.push_back(cell(filter, fNewAvg));
        if (averages.size() > 127) averages.pop_front();
        check(result);
        return result;
    }

    BandFilter filter;
    int updates = 0;
    std::deque<float> averages;
    double max_band_sum = 0.0;

  private:
    void check(float result) {
        SCOPED_TRACE(testing::Message() << "update " << updates);
        const int k = std::min(updates, 127);
        const int fill_lo = cell(filter, lFillLo);
        const int fill_hi = cell(filter, lFillHi);
        ASSERT_EQ(fill_lo, 64 - k / 2);
        ASSERT_EQ(fill_hi, 63 + (k + 1) / 2);
        ASSERT_EQ(cell(filter, lCount), std::min(updates, 128));

        // Sorted over 1..127, sentinels outside the filled region, and the
        // filled region holds exactly the averages formed.
        std::vector<float> filled;
        for (int pos = 1; pos <= 127; ++pos) {
            const float v = window_at(filter, pos);
            if (pos > 1) {
                ASSERT_LE(window_at(filter, pos - 1), v) << "position " << pos;
            }
            if (pos < fill_lo) {
                ASSERT_EQ(v, -kInf) << "position " << pos;
            } else if (pos > fill_hi) {
                ASSERT_EQ(v, kInf) << "position " << pos;
            } else {
                filled.push_back(v);
            }
        }
        std::vector<float> expected(averages.begin(), averages.end());
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(filled, expected);

        const int lo = cell(filter, lBandLo);
        const int hi = cell(filter, lBandHi);
        ASSERT_EQ(lo, std::max(fill_lo, 32));
        ASSERT_EQ(hi, std::min(fill_hi, 96));

        float fresh = 0.0f;
        for (int pos = lo; pos <= hi; ++pos) fresh = window_at(filter, pos) + fresh;
        const float carried = cell(filter, fBandSum);
        if (updates <= 127) {
            ASSERT_EQ(carried, fresh);  // re-summed after every warm-up update
        } else {
            // Carried by corrections: each rounds by at most half an ulp.
            max_band_sum = std::max(max_band_sum, std::fabs(static_cast<double>(fresh)));
            const double bound = (updates - 126) * std::ldexp(max_band_sum, -23);
            ASSERT_NEAR(carried, fresh, bound);
        }
        ASSERT_EQ(result, static_cast<float>(static_cast<double>(carried) / (hi - lo + 1)));
    }
};

TEST(BandFilter, InitialisationWritesSentinelsAndFillBoundsOnly) {
    BandFilter f;
    EXPECT_EQ(cell(f, lFillHi), 63);
    EXPECT_EQ(cell(f, lFillLo), 64);
    for (int pos = 1; pos <= 127; ++pos) EXPECT_EQ(window_at(f, pos), pos <= 63 ? -kInf : kInf);
    for (int c = 0; c < QOR_FILTER_STATE_CELLS; ++c) {
        if (c == lFillHi.index || c == lFillLo.index) continue;
        EXPECT_EQ(load_bits(f.state.data(), c), 0u) << "cell " << c;
    }
}

TEST(BandFilter, FirstUpdateReturnsTheSample) {
    BandFilter f;
    EXPECT_EQ(f.update(2.75f), 2.75f);
    EXPECT_EQ(cell(f, lAvgPos), 127);
    EXPECT_EQ(cell(f, lRawPos), 10);
    EXPECT_EQ(cell(f, lCount), 1);
    EXPECT_EQ(cell(f, lFillHi), 64);
    EXPECT_EQ(cell(f, lFillLo), 64);
    EXPECT_EQ(cell(f, lOutPos), 64);
    EXPECT_EQ(cell(f, lInPos), 64);
    EXPECT_EQ(window_at(f, 64), 2.75f);
}

TEST(BandFilter, SecondUpdateAveragesBothAverages) {
    BandFilter f;
    f.update(1.0f);
    // Averages 1 and (1 + 3) / 2 = 2; their mean is 1.5.
    EXPECT_EQ(f.update(3.0f), 1.5f);
    EXPECT_EQ(cell(f, lFillLo), 63);
    EXPECT_EQ(cell(f, lBandLo), 63);
    EXPECT_EQ(cell(f, lBandHi), 64);
}

// The filled region and the band through the warm-up and into steady state.
TEST(BandFilter, WarmUpProgress) {
    struct Row {
        int update, fill_lo, fill_hi, band_lo, band_hi;
    };
    const Row rows[] = {
        {1, 64, 64, 64, 64},    {2, 63, 64, 63, 64},   {3, 63, 65, 63, 65},   {4, 62, 65, 62, 65},
        {64, 32, 95, 32, 95},   {65, 32, 96, 32, 96},  {66, 31, 96, 32, 96},  {67, 31, 97, 32, 96},
        {100, 14, 113, 32, 96}, {126, 1, 126, 32, 96}, {127, 1, 127, 32, 96}, {128, 1, 127, 32, 96},
        {500, 1, 127, 32, 96},
    };
    BandFilter f;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> sample(0.0f, 10.0f);
    int done = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "update " << row.update);
        while (done < row.update) {
            f.update(sample(rng));
            ++done;
        }
        EXPECT_EQ(cell(f, lFillLo), row.fill_lo);
        EXPECT_EQ(cell(f, lFillHi), row.fill_hi);
        EXPECT_EQ(cell(f, lBandLo), row.band_lo);
        EXPECT_EQ(cell(f, lBandHi), row.band_hi);
        EXPECT_EQ(cell(f, lCount), std::min(row.update, 128));
    }
}

// During the warm-up the result is the mean of all averages up to 65 of
// them, then of all but the lowest (32 - lFillLo) and highest (lFillHi - 96).
TEST(BandFilter, WarmUpResultIsTheMeanOfTheMiddleAverages) {
    CheckedFilter f;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> sample(0, 40);
    for (int k = 1; k <= 127; ++k) {
        const float result = f.update(static_cast<float>(sample(rng)) * 0.25f);
        std::vector<float> sorted(f.averages.begin(), f.averages.end());
        std::sort(sorted.begin(), sorted.end());
        const int fill_lo = 64 - k / 2;
        const int skip_low = std::max(0, 32 - fill_lo);
        const int skip_high = std::max(0, (63 + (k + 1) / 2) - 96);
        float sum = 0.0f;
        for (int i = skip_low; i < k - skip_high; ++i) sum = sorted[i] + sum;
        const int width = k - skip_low - skip_high;
        ASSERT_EQ(width, std::min(k, 65));
        ASSERT_EQ(result, static_cast<float>(static_cast<double>(sum) / width)) << "update " << k;
    }
}

TEST(BandFilter, TenSampleAverageCoversTheLastTenSamples) {
    BandFilter f;
    for (int i = 1; i <= 30; ++i) {
        f.update(static_cast<float>(i));
        const int n = std::min(i, 10);
        const double expected = (2.0 * i - n + 1) / 2.0;  // mean of the last n integers up to i
        ASSERT_EQ(cell(f, fNewAvg), static_cast<float>(expected)) << "update " << i;
    }
    EXPECT_EQ(cell(f, fRawSum), 255.0f);  // 21 + ... + 30
}

TEST(BandFilter, LastSentinelsLeaveAtUpdates126And127) {
    BandFilter f;
    for (int k = 1; k <= 125; ++k) f.update(1.0f);
    EXPECT_EQ(window_at(f, 1), -kInf);
    f.update(1.0f);
    EXPECT_EQ(window_at(f, 1), 1.0f);
    EXPECT_EQ(window_at(f, 127), kInf);
    f.update(1.0f);
    EXPECT_EQ(window_at(f, 127), 1.0f);
}

// Invariants after every update over random data with ties and runs.
TEST(BandFilter, InvariantsHoldOverRandomSamplesWithTiesAndRuns) {
    CheckedFilter f;
    std::mt19937 rng(2024);
    std::uniform_int_distribution<int> coarse(0, 12);
    std::uniform_real_distribution<float> fine(0.0f, 5.0f);
    std::uniform_int_distribution<int> run_length(1, 40);
    for (int n = 0; n < 4000;) {
        const int kind = n / 1000;  // fine values, coarse ties, runs, fine again
        const int run = kind == 2 ? run_length(rng) : 1;
        const float value = kind == 1 || kind == 2 ? static_cast<float>(coarse(rng)) : fine(rng);
        for (int i = 0; i < run && n < 4000; ++i, ++n) f.update(value);
        if (HasFatalFailure()) return;
    }
}

TEST(BandFilter, ConstantSamplesGiveTheConstant) {
    for (const float c : {0.1f, 1.0f, 1234.5f}) {
        SCOPED_TRACE(c);
        CheckedFilter f;
        for (int k = 1; k <= 400; ++k) {
            const float result = f.update(c);
            if (HasFatalFailure()) return;
            ASSERT_NEAR(result, c, 1e-5 * c) << "update " << k;
        }
    }
}

// Rising averages: each new one is above the whole window, gets insertion
// position 128 and lands at 127 while the oldest (lowest) leaves from 1.
// Falling averages: insertion position 1 while the oldest leaves from 127.
TEST(BandFilter, ExtremeInsertionPositions) {
    struct Case {
        float step;
        int in_pos, out_pos, lands_at;
    };
    for (const Case c : {Case{1.0f, 128, 1, 127}, Case{-1.0f, 1, 127, 1}}) {
        SCOPED_TRACE(c.step);
        CheckedFilter f;
        for (int k = 1; k <= 300; ++k) {
            f.update(1000.0f + c.step * static_cast<float>(k));
            if (HasFatalFailure()) return;
            if (k < 128) continue;
            ASSERT_EQ(cell(f.filter, lInPos), c.in_pos) << "update " << k;
            ASSERT_EQ(cell(f.filter, lOutPos), c.out_pos) << "update " << k;
            ASSERT_EQ(window_at(f.filter, c.lands_at), cell(f.filter, fNewAvg));
        }
    }
}

// A constant series brings the outgoing and incoming averages together at
// position 64, inside the band: the new average overwrites the position and
// the band sum first gains v, then loses the old value, each rounded.
TEST(BandFilter, CoincidingPositionsReplaceTheValueInPlace) {
    BandFilter f;
    for (int k = 1; k <= 200; ++k) f.update(0.1f);
    const BandFilter before = f;
    f.update(0.1f);
    ASSERT_EQ(cell(f, lOutPos), 64);
    ASSERT_EQ(cell(f, lInPos), 64);
    const double v = cell(f, fNewAvg);
    const float gained = static_cast<float>(v + cell(before, fBandSum));
    EXPECT_EQ(cell(f, fBandSum), static_cast<float>(gained - load_at(before.window.data(), 64)));
    EXPECT_EQ(window_at(f, 64), static_cast<float>(v));
}

// Averages far beyond a million sort inside the infinite sentinels.
TEST(BandFilter, LargeAveragesStayInsideTheSentinels) {
    CheckedFilter constant;
    for (int k = 1; k <= 200; ++k) {
        ASSERT_EQ(constant.update(5.0e6f), 5.0e6f) << "update " << k;
        if (HasFatalFailure()) return;
    }
    CheckedFilter walk;
    for (float price :
         test::random_walk(5, 600, {3.0e6, test::constant_width(7e4), test::free_walk})) {
        walk.update(price);
        if (HasFatalFailure()) return;
    }
}

// For averages within +-999999 the infinite sentinels give the same results,
// bit for bit, as finite sentinels of that size: sentinels never enter the band.
TEST(BandFilter, FiniteSentinelsWithinRangeGiveTheSameResults) {
    BandFilter infinite;
    BandFilter finite;
    for (int pos = 1; pos <= 127; ++pos) {
        store_at(finite.window.data(), pos, pos <= 63 ? -999999.0 : 999999.0);
    }
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> sample(-5000.0f, 5000.0f);
    for (int k = 1; k <= 1000; ++k) {
        const float s = sample(rng);
        ASSERT_EQ(infinite.update(s), finite.update(s)) << "update " << k;
    }
}

// The search positions as counts of the values below and at most a value
// give them, on sorted windows from few distinct values (long runs of ties,
// sentinels at either end) to all distinct, for every value in the window,
// the floats beside each, and values beyond both ends.
TEST(BandFilter, SearchPositionsFollowFromCounts) {
    std::mt19937 rng(24);
    for (int trial = 0; trial < 3000; ++trial) {
        const int distinct = 1 + static_cast<int>(rng() % (trial % 3 == 0 ? 4 : 130));
        std::vector<float> w(127);
        for (float& x : w) x = static_cast<float>(rng() % static_cast<unsigned>(distinct));
        if (trial % 5 == 1) std::fill_n(w.begin(), rng() % 64, -kInf);
        if (trial % 5 == 2) std::fill_n(w.rbegin(), rng() % 64, kInf);
        std::sort(w.begin(), w.end());
        std::array<Cell, 128> cells{};
        for (int k = 1; k <= 127; ++k) store_at(cells.data(), k, w[k - 1]);

        std::vector<float> probes{-kInf, kInf, -1.0f, static_cast<float>(distinct) + 1.0f};
        for (const float x : w) {
            probes.insert(probes.end(), {x, std::nextafter(x, -kInf), std::nextafter(x, kInf)});
        }
        for (const float x : probes) {
            const auto rank = [&](auto end) { return static_cast<int>(end - w.begin()); };
            const int below = rank(std::lower_bound(w.begin(), w.end(), x));
            const int at_most = rank(std::upper_bound(w.begin(), w.end(), x));
            ASSERT_EQ(outgoing_from_counts(below, at_most), outgoing_position(cells.data(), x))
                << "trial " << trial << ", x " << x;
            ASSERT_EQ(insertion_from_counts(below, at_most), insertion_position(cells.data(), x))
                << "trial " << trial << ", x " << x;
        }
    }
}

// The filter reads and writes only the first 4 bytes of the cells it lists,
// and never cell 0 of an array.
TEST(BandFilter, TouchesOnlyTheValueBytesOfItsCells) {
    BandFilter f;
    test::mark_host_halves(test::filter_arrays(f));
    const BandFilter before = f;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> sample(0.0f, 1.0f);
    for (int k = 0; k < 300; ++k) f.update(sample(rng));

    EXPECT_TRUE(test::host_halves_kept(test::filter_arrays(f)));
    const auto now = test::filter_arrays(std::as_const(f));
    const auto then = test::filter_arrays(before);
    for (std::size_t a = 0; a < now.size(); ++a) {
        EXPECT_EQ(std::memcmp(now[a].cells[0].bytes, then[a].cells[0].bytes, 8), 0) << now[a].name;
    }
}

}  // namespace
}  // namespace qor
