// Smoothed relative strength index: start, warm-up and restart, the cascades,
// the result steps, and the answers to bad prices and lengths.
#include "qor/rsi.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "rsi/rsi.hpp"
#include "tests/support/host_halves.hpp"
#include "tests/support/random_walk.hpp"

namespace {

using namespace qor::rsi_cells;
using State = std::array<Cell, QOR_RSI_STATE_CELLS>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

float cell(const qor::Rsi& r, qor::FloatCell c) {
    return static_cast<float>(qor::load(r.state().cells.data(), c));
}
std::int32_t cell(const qor::Rsi& r, qor::IntCell c) {
    return qor::load(r.state().cells.data(), c);
}

bool same_bytes(const State& a, const State& b) {
    return std::memcmp(a.data(), b.data(), sizeof a) == 0;
}

// A random walk around 100 that, with pauses, stands still for 20 bars in
// every 500; without, it never stands still (a pause in the warm-up would
// restart the series).
std::vector<float> random_prices(std::uint32_t seed, std::size_t n, bool pauses = true) {
    using namespace qor::test;
    return random_walk(seed, n,
                       {100.0, pauses ? stretches(3.5, 3.5) : constant_width(3.5), free_walk});
}

std::vector<float> run(qor::Rsi& r, const std::vector<float>& prices, float length) {
    std::vector<float> out;
    for (float p : prices) out.push_back(r.update(p, length));
    return out;
}

bool stored_floats_finite(const qor::Rsi& r) {
    for (int k = 0; k <= 16; ++k) {
        if (!std::isfinite(qor::load_at(r.state().cells.data(), k))) return false;
    }
    return true;
}

TEST(Rsi, UninitialisedArrayAnswersNotReadyAndIsLeftAlone) {
    State zero{};
    State garbage;
    std::mt19937 gen(7);
    for (Cell& c : garbage) {
        for (unsigned char& b : c.bytes) b = static_cast<unsigned char>(gen());
    }
    State marker_in_upper_half{};  // only the first four bytes of a cell count
    std::memcpy(marker_in_upper_half[19].bytes + 4, &qor::rsi_marker, 4);
    State other_marker{};
    qor::store(other_marker.data(), lMarker, qor::rsi_marker + 1);

    const State cases[] = {zero, garbage, marker_in_upper_half, other_marker};
    for (const State& before : cases) {
        SCOPED_TRACE(&before - cases);
        State s = before;
        for (float price : {10.0f, kNaN}) {
            EXPECT_EQ(RSI_UPDATE2(price, 14.0f, s.data()), -1.0f);
        }
        EXPECT_TRUE(same_bytes(s, before));
    }
}

TEST(Rsi, NullArrayIsAnUninitialisedSeries) {
    RSI_INIT2(nullptr);
    for (float price : {10.0f, 11.0f, kNaN}) EXPECT_EQ(RSI_UPDATE2(price, 14.0f, nullptr), -1.0f);
}

TEST(Rsi, InitWritesTheMarkerAloneAndFirstUpdateStartsTheSeries) {
    State s{};
    RSI_INIT2(s.data());
    State expected{};
    qor::store(expected.data(), lMarker, qor::rsi_marker);
    EXPECT_TRUE(same_bytes(s, expected));

    qor::Rsi r(qor::RsiState{s});
    EXPECT_EQ(r.update(10.5f, 14.0f), 50.0f);
    EXPECT_EQ(cell(r, lBarCount), 1);
    EXPECT_EQ(cell(r, fMoved), 0.0f);
    EXPECT_EQ(cell(r, fPrice), 10.5f);
    EXPECT_EQ(cell(r, lPeriod), 13);
    EXPECT_EQ(cell(r, fAlpha), 0.1875f);
    EXPECT_EQ(cell(r, fBeta), 0.8125f);
    for (int k : {2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(qor::load_bits(r.state().cells.data(), k), 0u);
    }
    EXPECT_FALSE(r.ready());
}

TEST(Rsi, PeriodIsCeilingLessOneHeldWithinSixteenBits) {
    struct Row {
        float length;
        std::int32_t period;
    };
    const Row rows[] = {
        {14.0f, 13},       {14.2f, 14},       {7.0f, 6},         {6.0f, 5},         {5.5f, 5},
        {5.0f, 5},         {1.0f, 5},         {0.0f, 5},         {-0.5f, 5},        {-2.0f, 5},
        {-32766.5f, 5},    {-32768.5f, 5},    {-1e9f, 5},        {-kInf, 5},        {kNaN, 5},
        {32767.5f, 32767}, {32768.0f, 32767}, {32768.5f, 32767}, {65534.4f, 32767}, {1e9f, 32767},
        {kInf, 32767},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        qor::Rsi r;
        r.update(1.0f, row.length);
        EXPECT_EQ(cell(r, lPeriod), row.period);
    }
}

TEST(Rsi, CoefficientsComeFromTheLength) {
    struct Row {
        float length, alpha, beta;
    };
    const Row rows[] = {
        {14.0f, 0.1875f, 0.8125f},
        {10.0f, 0.25f, 0.75f},
        {6.0f, 0.375f, 0.625f},
        {4.0f, 0.5f, 0.5f},
        {1.0f, 1.0f, 0.0f},
        {0.0f, 1.5f, -0.5f},
        {-0.4f, 1.875f, -0.875f},
        {kInf, 0.0f, 1.0f},
        // beta from the stored alpha, not from 2/3
        {7.0f, 0x1.555556p-2f, 0x1.555554p-1f},
        // alpha formed in double: length + 2 is not a float
        {0x1.fffccep+15f, 0x1.7fff66p-15f, 0x1.fffap-1f},
        // alpha 2 or more, or not a number: read as 6
        {-0.5f, 0.375f, 0.625f},
        {-1.0f, 0.375f, 0.625f},
        {-1.5f, 0.375f, 0.625f},
        {-1.9999f, 0.375f, 0.625f},
        {-2.0f, 0.375f, 0.625f},
        {-2.5f, 0.375f, 0.625f},
        {-1e30f, 0.375f, 0.625f},
        {-kInf, 0.375f, 0.625f},
        {kNaN, 0.375f, 0.625f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        qor::Rsi r;
        r.update(1.0f, row.length);
        EXPECT_EQ(cell(r, fAlpha), row.alpha);
        EXPECT_EQ(cell(r, fBeta), row.beta);
    }
}

// A steady trend makes N equal to D (or to -D) from the first computed value on.
TEST(Rsi, SteadyTrendReadsFullScaleAfterPeriodCalls) {
    struct Row {
        float length, step, value;
    };
    const Row rows[] = {
        {14.0f, 0.5f, 100.0f}, {14.0f, -0.5f, 0.0f},     {6.0f, 3.0f, 100.0f},
        {14.2f, -1.0f, 0.0f},  {40000.0f, 1.0f, 100.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        SCOPED_TRACE(row.step);
        qor::Rsi r;
        r.update(1000.0f, row.length);
        const std::int32_t period = cell(r, lPeriod);
        for (std::int32_t call = 2; call <= period + 300; ++call) {
            const float value = r.update(1000.0f + static_cast<float>(call) * row.step, 0.0f);
            const bool warm = call <= period;
            ASSERT_EQ(value, warm ? 50.0f : row.value) << "call " << call;
            ASSERT_EQ(r.ready(), !warm) << "call " << call;
        }
        EXPECT_EQ(cell(r, lBarCount), period + 1);
    }
}

TEST(Rsi, ConstantPriceRestartsEveryPeriodReadingTheLengthAgain) {
    struct Row {
        float length;
        std::int32_t period;
        float alpha;
    };
    const Row rows[] = {{6.0f, 5, 0.375f},  {10.0f, 9, 0.25f}, {22.0f, 21, 0.125f},
                        {-7.0f, 5, 0.375f}, {4.0f, 5, 0.5f},   {14.0f, 13, 0.1875f}};
    qor::Rsi r;  // one series: each row's start call is a restart of the one before
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        ASSERT_EQ(r.update(42.0f, row.length), 50.0f);
        ASSERT_EQ(cell(r, lPeriod), row.period);
        ASSERT_EQ(cell(r, fAlpha), row.alpha);
        for (std::int32_t call = 2; call <= row.period; ++call) {
            ASSERT_EQ(r.update(42.0f, 1000.0f), 50.0f);  // bar calls ignore the length
            ASSERT_EQ(cell(r, lBarCount), call < row.period ? call : 0);
            ASSERT_EQ(cell(r, lPeriod), row.period);
        }
    }
}

TEST(Rsi, OnePriceChangeDuringWarmUpPreventsTheRestart) {
    constexpr std::int32_t kPeriod = 5;  // length 6
    struct Row {
        std::optional<int> change_call;  // the call from which the price is higher
        bool restart;
    };
    const Row rows[] = {
        {2, false}, {3, false}, {kPeriod, false}, {kPeriod + 1, true}, {std::nullopt, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.change_call.value_or(0));
        qor::Rsi r;
        for (int call = 1; call <= kPeriod + 1; ++call) {
            const bool changed = row.change_call && call >= *row.change_call;
            // one rise and no fall: full scale once the warm-up is over
            const float expected = call <= kPeriod || row.restart ? 50.0f : 100.0f;
            EXPECT_EQ(r.update(changed ? 11.0f : 10.0f, 6.0f), expected);
            if (call == kPeriod) {
                EXPECT_EQ(cell(r, lBarCount), row.restart ? 0 : kPeriod);
            }
        }
        EXPECT_EQ(cell(r, lBarCount), row.restart ? 1 : kPeriod + 1);
        EXPECT_EQ(r.ready(), !row.restart);
    }
}

// With alpha = beta = 0.5 one momentum m leaves every average at m times a
// short binary fraction, so the cells can be checked exactly.
TEST(Rsi, FirstMomentumIsMeasuredFromTheStartCallsPrice) {
    const float unit[] = {0.5f, 0.25f, 0.3125f, 0.15625f, 0.1953125f, 0.09765625f};
    struct Row {
        float start_price, next_price;
    };
    const Row rows[] = {{20.0f, 21.0f}, {20.0f, 18.0f}, {3.0f, 3.25f}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.start_price);
        SCOPED_TRACE(row.next_price);
        qor::Rsi r;
        for (int call = 1; call <= 5; ++call) r.update(10.0f, 4.0f);  // no change: restart
        ASSERT_EQ(cell(r, lBarCount), 0);
        r.update(row.start_price, 4.0f);  // the jump from 10 is not a momentum
        r.update(row.next_price, 0.0f);
        const float m = row.next_price - row.start_price;
        EXPECT_EQ(cell(r, fPrevPrice), row.start_price);
        for (int k = 0; k < 6; ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(qor::load_at(r.state().cells.data(), 5 + k), m * unit[k]);
            EXPECT_EQ(qor::load_at(r.state().cells.data(), 11 + k), std::fabs(m) * unit[k]);
        }
    }
}

TEST(Rsi, StartCallWritesItsCellsAndNoOther) {
    State s{};
    RSI_INIT2(s.data());
    for (int k = 0; k <= 16; ++k) qor::store_at(s.data(), k, 0.25 * (k + 1));
    const State before = s;
    RSI_UPDATE2(7.0f, 14.0f, s.data());
    for (int k = 0; k < QOR_RSI_STATE_CELLS; ++k) {
        SCOPED_TRACE(k);
        const bool written = k == 0 || k == 1 || k == 3 || k == 4 || k == 17 || k == 18;
        EXPECT_EQ(std::memcmp(&s[k], &before[k], sizeof(Cell)) == 0, !written);
    }
}

// After rises the price stands still: N stays equal to D while D decays,
// overshoots below zero and back, and finally vanishes.
TEST(Rsi, RisesThenStillnessGiveFullScaleExactlyWhileDenominatorExceedsThreshold) {
    qor::Rsi r;
    float price = 50.0f;
    for (int call = 0; call < 20; ++call) r.update(price += 1.0f, 14.0f);
    int sign_changes = 0;
    double previous_d = 1.0;
    bool saw_neutral = false;
    float value = 0.0f;
    for (int call = 0; call < 4000; ++call) {
        value = r.update(price, 14.0f);
        const double n = qor::stage_output(r.state().cells.data(), qor::momentum_cascade[2]);
        const double d = qor::stage_output(r.state().cells.data(), qor::abs_momentum_cascade[2]);
        ASSERT_EQ(n, d);
        ASSERT_EQ(value, d > 1e-10 ? 100.0f : 50.0f) << "call " << call << " D " << d;
        if ((d < 0.0) != (previous_d < 0.0)) ++sign_changes;
        saw_neutral = saw_neutral || value == 50.0f;
        previous_d = d;
    }
    EXPECT_GE(sign_changes, 3);
    EXPECT_TRUE(saw_neutral);
    EXPECT_EQ(value, 50.0f);
}

TEST(Rsi, LaterLengthsAndRepeatedInitChangeNothing) {
    const std::vector<float> prices = random_prices(11, 500, false);
    qor::Rsi plain;
    const std::vector<float> expected = run(plain, prices, 14.0f);

    State s{};
    RSI_INIT2(s.data());
    std::mt19937 gen(12);
    std::uniform_real_distribution<float> any_length(-100.0f, 100.0f);
    for (std::size_t i = 0; i < prices.size(); ++i) {
        const float length = i == 0 ? 14.0f : any_length(gen);
        ASSERT_EQ(RSI_UPDATE2(prices[i], length, s.data()), expected[i]) << "bar " << i;
        if (i % 97 == 0) RSI_INIT2(s.data());
    }
    EXPECT_TRUE(same_bytes(s, plain.state().cells));
}

// The cascade is linear: run on m it matches the cascade of the rises minus
// that of the falls, and run on |m| their sum, within float rounding.
TEST(Rsi, CascadeIsLinearInItsInput) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        for (float length : {14.0f, 6.0f, 0.5f, 200.0f}) {
            SCOPED_TRACE(seed);
            SCOPED_TRACE(length);
            const float alpha = static_cast<float>(3.0 / (length + 2.0));
            const qor::Smoothing k{alpha, static_cast<float>(1.0 - alpha)};
            State mom{}, rises{}, falls{};
            std::mt19937 gen(seed);
            std::uniform_real_distribution<float> momentum(-1.0f, 1.0f);
            for (int bar = 0; bar < 2000; ++bar) {
                const float m = momentum(gen);
                const double n = qor::smooth_cascade(mom.data(), qor::momentum_cascade, k, m);
                const double d =
                    qor::smooth_cascade(mom.data(), qor::abs_momentum_cascade, k, std::fabs(m));
                const double up =
                    qor::smooth_cascade(rises.data(), qor::momentum_cascade, k, std::max(m, 0.0f));
                const double down =
                    qor::smooth_cascade(falls.data(), qor::momentum_cascade, k, std::max(-m, 0.0f));
                // inputs and averages stay within 1: a few dozen float roundings
                constexpr double kTolerance = 32 * std::numeric_limits<float>::epsilon();
                ASSERT_NEAR(n, up - down, kTolerance) << "bar " << bar;
                ASSERT_NEAR(d, up + down, kTolerance) << "bar " << bar;
            }
        }
    }
}

// A bar with a price that is not finite is skipped: the series goes on as if
// it had never come.
TEST(Rsi, NonFinitePriceIsSkippedLeavingTheSeriesAsItWas) {
    const std::vector<float> prices = random_prices(21, 120);
    qor::Rsi reference;
    const std::vector<float> expected = run(reference, prices, 6.0f);
    for (float bad : {kNaN, kInf, -kInf}) {
        for (std::size_t at : {0u, 2u, 4u, 5u, 60u}) {  // start, warm-up, last warm-up, running
            SCOPED_TRACE(bad);
            SCOPED_TRACE(at);
            qor::Rsi r;
            for (std::size_t i = 0; i < prices.size(); ++i) {
                if (i == at) {
                    const qor::RsiState before = r.state();
                    EXPECT_TRUE(std::isnan(r.update(bad, 6.0f)));
                    EXPECT_TRUE(same_bytes(r.state().cells, before.cells));
                }
                ASSERT_EQ(r.update(prices[i], 6.0f), expected[i]) << "bar " << i;
            }
            EXPECT_TRUE(same_bytes(r.state().cells, reference.state().cells));
        }
    }
}

// A length whose alpha would be 2 or more (about -0.5 and below), or NaN,
// runs exactly as length 6, so every stored value stays finite and the index
// within 0..100.
TEST(Rsi, LengthWhoseAveragesCannotSettleRunsAsTheSmallestPeriodsLength) {
    const std::vector<float> prices = random_prices(31, 3000);
    qor::Rsi reference;
    const std::vector<float> expected = run(reference, prices, 6.0f);
    for (float length :
         {-0.5f, -1.0f, -1.5f, -1.9999f, -2.0f, -2.001f, -3.0f, -1e30f, -kInf, kNaN}) {
        SCOPED_TRACE(length);
        qor::Rsi r;
        for (std::size_t i = 0; i < prices.size(); ++i) {
            const float value = r.update(prices[i], length);
            ASSERT_EQ(value, expected[i]) << "bar " << i;
            ASSERT_TRUE(value >= 0.0f && value <= 100.0f) << "bar " << i;
            ASSERT_TRUE(stored_floats_finite(r)) << "bar " << i;
        }
    }
}

// Prices swinging between the float limits make changes beyond the float
// range: the change and every average are held at the largest float, so the
// cells stay finite, and once ordinary bars come the index follows them
// again: a steady rise reads 100 and a steady fall 0. Lengths whose alpha
// lies between 1 and 2 overshoot and alternate, but settle too.
TEST(Rsi, RecoversAfterSwingsBetweenTheFloatLimits) {
    constexpr float kBig = 3e38f;
    for (float length : {14.0f, 200.0f, 1.0f, 0.5f, -0.4f}) {
        SCOPED_TRACE(length);
        qor::Rsi r;
        const auto expect_reached = [&](float step, float full_scale) {
            float price = 100.0f;
            float value = 50.0f;
            int bars = 0;
            for (; bars < 20000 && value != full_scale; ++bars) {
                price += step;
                value = r.update(price, length);
                ASSERT_TRUE(stored_floats_finite(r)) << "bar " << bars;
            }
            EXPECT_EQ(value, full_scale) << "after " << bars << " bars";
        };
        for (int bar = 0; bar < 500; ++bar) {
            const float value = r.update(bar % 2 == 0 ? kBig : -kBig, length);
            ASSERT_TRUE(value >= 0.0f && value <= 100.0f) << "bar " << bar;
            ASSERT_TRUE(stored_floats_finite(r)) << "bar " << bar;
        }
        expect_reached(0.25f, 100.0f);
        expect_reached(-0.25f, 0.0f);
    }
}

// A counter or period that the index cannot leave (a damaged host array)
// answers not ready and leaves the array as it was; 0 in the counter starts
// the series whatever the period holds.
TEST(Rsi, CountsOutOfRangeAnswerNotReadyAndWriteNothing) {
    struct Row {
        std::int32_t count, period;
        bool refused;
    };
    const Row rows[] = {
        {0, 0, false},         {0, -7, false},       {1, 5, false},        {6, 5, false},
        {32768, 32767, false}, {7, 5, true},         {-1, 5, true},        {1, 4, true},
        {1, 0, true},          {1, 32768, true},     {INT32_MAX, 5, true}, {INT32_MIN, 5, true},
        {5, INT32_MAX, true},  {5, INT32_MIN, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.count);
        SCOPED_TRACE(row.period);
        State s{};
        RSI_INIT2(s.data());
        qor::store(s.data(), lBarCount, row.count);
        qor::store(s.data(), lPeriod, row.period);
        const State before = s;
        const float value = RSI_UPDATE2(10.0f, 14.0f, s.data());
        EXPECT_EQ(value == -1.0f, row.refused) << value;
        EXPECT_EQ(same_bytes(s, before), row.refused);
    }
}

TEST(Rsi, UpperHalvesOfCellsAreNeverTouched) {
    State s{};
    qor::test::mark_host_halves(qor::test::rsi_arrays(s));
    RSI_INIT2(s.data());
    std::vector<float> prices(12, 3.0f);  // a restart first
    const std::vector<float> walk = random_prices(41, 300);
    prices.insert(prices.end(), walk.begin(), walk.end());
    prices.insert(prices.begin() + 40, kNaN);
    for (float p : prices) RSI_UPDATE2(p, 7.0f, s.data());
    EXPECT_TRUE(qor::test::host_halves_kept(qor::test::rsi_arrays(s)));
}

TEST(Rsi, LongRandomSeriesStaysWithinZeroToHundred) {
    const std::vector<float> prices = random_prices(2024, 100000);
    for (float length : {14.0f, 2.0f, 6.0f, 50.5f, 0.0f, -0.4f}) {
        SCOPED_TRACE(length);
        qor::Rsi r;
        bool below_half = false, above_half = false;
        for (std::size_t i = 0; i < prices.size(); ++i) {
            const float value = r.update(prices[i], length);
            ASSERT_TRUE(value >= 0.0f && value <= 100.0f) << "bar " << i << " value " << value;
            below_half = below_half || value < 50.0f;
            above_half = above_half || value > 50.0f;
        }
        EXPECT_TRUE(below_half && above_half);
        EXPECT_TRUE(stored_floats_finite(r));
    }
}

TEST(Rsi, FrontSeriesMarksStartAndWarmUpAsNaN) {
    const std::vector<float> prices = random_prices(51, 60, false);
    std::vector<float> values(prices.size()), raw(prices.size());
    qor::rsi_series(prices, 14.0f, values);
    qor::rsi_series(prices, 14.0f, raw, true);
    qor::Rsi r;
    for (std::size_t i = 0; i < prices.size(); ++i) {
        SCOPED_TRACE(i);
        const float peeked = r.peek(prices[i], 14.0f);
        const float value = r.update(prices[i], 14.0f);
        EXPECT_EQ(peeked, value);
        EXPECT_EQ(raw[i], value);
        if (i < 13) {
            EXPECT_TRUE(std::isnan(values[i]));
        } else {
            EXPECT_EQ(values[i], value);
        }
    }
    std::vector<float> short_out(3);
    EXPECT_THROW(qor::rsi_series(prices, 14.0f, short_out), std::invalid_argument);
}

}  // namespace
