// Adaptive moving average: warm-up, parameters, start-up, smoothing, and the
// defined answers for bad prices, a collapsed reference and huge lengths.
#include "vexa/vexa.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "qor/vexa.hpp"
#include "tests/support/host_halves.hpp"
#include "tests/support/random_walk.hpp"
#include "vexa/band_filter.hpp"

namespace {

namespace vc = qor::vexa_cells;
using qor::Vexa;
using qor::VexaState;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

float cell(const Vexa& v, qor::FloatCell c) {
    return static_cast<float>(qor::load(v.state().main.data(), c));
}
std::int32_t cell(const Vexa& v, qor::IntCell c) { return qor::load(v.state().main.data(), c); }

bool same_bytes(const VexaState& a, const VexaState& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Prices 1, 2, 3, ... from call 1.
std::vector<float> rising(int n, float first = 1.0f) {
    std::vector<float> p(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) p[static_cast<std::size_t>(k)] = first + static_cast<float>(k);
    return p;
}

// A random walk around 1000 in calm, volatile and flat stretches.
std::vector<float> regime_walk(std::uint32_t seed, std::size_t n) {
    return qor::test::random_walk(
        seed, n, {1000.0, qor::test::stretches(0.007, 7.0), qor::test::floored_at_one});
}

// Runs prices through a fresh series at one length and phase.
Vexa run(const std::vector<float>& prices, float length, float phase = 0.0f) {
    Vexa v;
    for (float p : prices) v.update(p, length, phase);
    return v;
}

bool all_float_cells_finite(const Vexa& v) {
    for (int k = 1; k <= vc::fPhased.index; ++k) {
        if (!std::isfinite(qor::load_at(v.state().main.data(), k))) return false;
    }
    return true;
}

TEST(Vexa, UpdateBeforeInitialisationIsNotReadyAndWritesNothing) {
    struct Case {
        const char* name;
        std::int32_t marker;
        float price;
    };
    const Case cases[] = {
        {"zero-filled", 0, 100.0f},
        {"another indicator's marker", 0x52534932, 100.0f},
        {"marker off by one", qor::kVexaMarker + 1, 100.0f},
        {"zero-filled, price NaN", 0, kNaN},
    };
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VexaState s;
        if (c.marker != 0) {  // arbitrary contents around a wrong marker
            auto* bytes = reinterpret_cast<unsigned char*>(&s);
            for (std::size_t i = 0; i < sizeof s; ++i) bytes[i] = static_cast<unsigned char>(rng());
            qor::store(s.main.data(), vc::lMarker, c.marker);
        }
        const VexaState before = s;
        // Through the export: the front refuses a state without the marker.
        for (int call = 0; call < 40; ++call) {
            EXPECT_EQ(VEXA_UPDATE2(c.price, 14.0f, 0.0f, s.filter.data(), s.main.data(),
                                   s.sort_window.data(), s.avg_ring.data(), s.raw_ring.data(),
                                   s.price_hist.data()),
                      -1.0f);
        }
        EXPECT_TRUE(same_bytes(s, before));
    }
}

// A null array stands for a series never initialised: the initialisation
// leaves the other arrays alone and every update answers -1.0, writing
// nothing, whichever of the addresses is null.
// A count or position that the average cannot leave (a damaged host array)
// would make the update read or write outside the arrays: it answers not
// ready and writes nothing. Values at the ends of each range run.
TEST(Vexa, CountsAndPositionsOutOfRangeAnswerNotReadyAndWriteNothing) {
    namespace lf = qor::layout::filter;
    namespace lv = qor::layout::vexa;
    struct Row {
        bool filter;  // sState, else sVexaState
        int index;
        std::int32_t low, high;
    };
    const Row rows[] = {
        {false, lv::lBarsStored, 0, lv::kHistoryLength},
        {false, lv::lSamplesSeen, 0, lv::kAdaptive},
        {true, lf::lAvgPos, 0, lf::kWindowSize},
        {true, lf::lRawPos, 0, lf::kRawSize},
        {true, lf::lCount, 0, lf::kSteadyCount},
        {true, lf::lFillHi, lf::kFirstFillHi, lf::kWindowSize},
        {true, lf::lFillLo, 1, lf::kFirstFillHi + 1},
    };
    const std::vector<float> prices = regime_walk(5, 300);
    for (std::size_t bars : {10u, 60u, 300u}) {  // warm-up, filter growing, steady
        const Vexa series = run(
            std::vector<float>(prices.begin(), prices.begin() + static_cast<long>(bars)), 14.0f);
        for (const Row& row : rows) {
            SCOPED_TRACE(bars);
            SCOPED_TRACE(row.index);
            for (std::int32_t value : {row.low - 1, row.high + 1, 1000000, -1000000, INT32_MAX,
                                       INT32_MIN, row.low, row.high}) {
                SCOPED_TRACE(value);
                VexaState s = series.state();
                Cell* cells = row.filter ? s.filter.data() : s.main.data();
                qor::store(cells, qor::IntCell{row.index}, value);
                const VexaState before = s;
                const float result = VEXA_UPDATE2(
                    100.0f, 14.0f, 0.0f, s.filter.data(), s.main.data(), s.sort_window.data(),
                    s.avg_ring.data(), s.raw_ring.data(), s.price_hist.data());
                const bool in_range = value >= row.low && value <= row.high;
                EXPECT_EQ(same_bytes(s, before), !in_range);
                if (!in_range) {
                    EXPECT_EQ(result, QOR_NOT_READY);
                }
            }
        }
    }
}

TEST(Vexa, NullArraysAreAnUninitialisedSeries) {
    for (int missing = 0; missing < 6; ++missing) {
        SCOPED_TRACE(testing::Message() << "array " << missing << " null");
        VexaState s;
        Cell* arrays[] = {s.filter.data(),   s.main.data(),     s.sort_window.data(),
                          s.avg_ring.data(), s.raw_ring.data(), s.price_hist.data()};
        arrays[missing] = nullptr;
        const auto update = [&](float price) {
            return VEXA_UPDATE2(price, 14.0f, 0.0f, arrays[0], arrays[1], arrays[2], arrays[3],
                                arrays[4], arrays[5]);
        };
        if (missing < 3) {
            VEXA_INIT2(arrays[0], arrays[1], arrays[2]);
            EXPECT_TRUE(same_bytes(s, VexaState{})) << "the initialisation wrote";
        }
        VEXA_INIT2(s.filter.data(), s.main.data(), s.sort_window.data());
        const VexaState initialised = s;
        for (int call = 0; call < 40; ++call) EXPECT_EQ(update(100.0f + call), -1.0f);
        EXPECT_TRUE(same_bytes(s, initialised)) << "an update wrote";
    }
}

TEST(Vexa, InitialisationWritesMarkerAndFirstPendingOnly) {
    const Vexa v;
    VexaState expected;
    qor::init_median(expected.filter.data(), expected.sort_window.data());
    qor::store(expected.main.data(), vc::lMarker, qor::kVexaMarker);
    qor::store(expected.main.data(), vc::lFirstPending, 1);
    EXPECT_TRUE(same_bytes(v.state(), expected));
}

TEST(Vexa, WarmupStoresPricesOnlyAndHistoryFreezesAfter61) {
    Vexa v;
    const VexaState fresh = v.state();
    const std::vector<float> prices = regime_walk(3, 120);
    for (int call = 1; call <= 30; ++call) {
        SCOPED_TRACE(call);
        const float price = prices[static_cast<std::size_t>(call - 1)];
        EXPECT_EQ(v.update(price, 14.0f, 0.0f), 0.0f);
        VexaState expected = fresh;
        qor::store(expected.main.data(), vc::lBarsStored, call);
        for (int k = 1; k <= call; ++k) {
            qor::store_at(expected.price_hist.data(), k, prices[static_cast<std::size_t>(k - 1)]);
        }
        ASSERT_TRUE(same_bytes(v.state(), expected));
    }
    for (int call = 31; call <= 61; ++call) v.update(prices[std::size_t(call - 1)], 14.0f, 0.0f);
    EXPECT_EQ(cell(v, vc::lBarsStored), 61);
    const auto history = v.state().price_hist;
    for (int call = 62; call <= 120; ++call) {
        v.update(prices[std::size_t(call - 1)], 14.0f, 0.0f);
        ASSERT_EQ(cell(v, vc::lBarsStored), 61);
        ASSERT_EQ(std::memcmp(v.state().price_hist.data(), history.data(), sizeof history), 0);
    }
}

// The host's upper four bytes of every cell are never read or written.
TEST(Vexa, UpperHalfOfEveryCellIsLeftAlone) {
    VexaState s;
    qor::test::mark_host_halves(qor::test::vexa_arrays(s));
    VEXA_INIT2(s.filter.data(), s.main.data(), s.sort_window.data());
    Vexa clean;
    for (float p : regime_walk(11, 400)) {
        const float got =
            VEXA_UPDATE2(p, 20.0f, 30.0f, s.filter.data(), s.main.data(), s.sort_window.data(),
                         s.avg_ring.data(), s.raw_ring.data(), s.price_hist.data());
        ASSERT_EQ(got, clean.update(p, 20.0f, 30.0f));
    }
    EXPECT_TRUE(qor::test::host_halves_kept(qor::test::vexa_arrays(s)));
}

// Expected values are exact floats; each rounds to the published seven digits.
TEST(Vexa, LengthStepWorkedValues) {
    struct Case {
        float length;
        float len_param, log_length, ratio_power, eff_length, base_band_gain, base_smooth;
        std::int32_t lo, hi;
        float weight;
    };
    const Case cases[] = {
        {3.0f, 0.9f, 2.0f, 0.5f, 2.0f, 0.666666687f, 0.310344815f, 2, 2, 1.0f},
        {9.0f, 3.6f, 3.0f, 1.0f, 6.0f, 0.857142866f, 0.642857134f, 6, 6, 1.0f},
        {14.0f, 5.85f, 3.35021996f, 1.35021996f, 8.54141808f, 0.895193756f, 0.745222926f, 8, 9,
         0.541418076f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const Vexa v = run(rising(31), c.length);  // start-up at call 31
        EXPECT_EQ(cell(v, vc::fLenParam), c.len_param);
        EXPECT_EQ(cell(v, vc::fLogLength), c.log_length);
        EXPECT_EQ(cell(v, vc::fRatioPower), c.ratio_power);
        EXPECT_EQ(cell(v, vc::fEffLength), c.eff_length);
        EXPECT_EQ(cell(v, vc::fBaseBandGain), c.base_band_gain);
        EXPECT_EQ(cell(v, vc::fBaseSmooth), c.base_smooth);
        EXPECT_EQ(cell(v, vc::lLookbackLo), c.lo);
        EXPECT_EQ(cell(v, vc::lLookbackHi), c.hi);
        EXPECT_EQ(cell(v, vc::fLookbackWt), c.weight);
    }
}

TEST(Vexa, PhaseGain) {
    const struct {
        float phase, gain;
    } cases[] = {{-150.0f, 0.5f}, {-100.0f, 0.5f}, {-50.0f, 1.0f}, {0.0f, 1.5f},  {37.5f, 1.875f},
                 {100.0f, 2.5f},  {150.0f, 2.5f},  {kNaN, 0.5f},   {-kInf, 0.5f}, {kInf, 2.5f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        EXPECT_EQ(cell(run(rising(31), 14.0f, c.phase), vc::fPhaseGain), c.gain);
    }
}

TEST(Vexa, ConstantSeriesReturnsItsPriceFromCall31) {
    for (float price : {0.0f, 100.25f, -3.5f, 12345.678f}) {
        for (float length : {1.0f, 14.0f, 250.0f}) {
            SCOPED_TRACE(testing::Message() << "price " << price << " length " << length);
            Vexa v;
            for (int call = 1; call <= 300; ++call) {
                ASSERT_EQ(v.update(price, length, 60.0f), call <= 30 ? 0.0f : price) << call;
            }
        }
    }
}

// Expected smoothed values come from an independent float-by-float
// evaluation of the steps.
TEST(Vexa, VaryingStoredPricesLearnWithinCall31) {
    std::vector<float> prices;
    for (int k = 1; k <= 32; ++k) prices.push_back(100.0f + float(k % 7) * 0.5f - float(k % 3));
    Vexa v;
    for (int call = 1; call <= 30; ++call) v.update(prices[std::size_t(call - 1)], 14.0f, 0.0f);
    EXPECT_EQ(v.update(prices[30], 14.0f, 0.0f), prices[30]);
    EXPECT_EQ(cell(v, vc::lSamplesSeen), 30);
    EXPECT_EQ(cell(v, vc::lReplayDepth), 29);
    EXPECT_EQ(cell(v, vc::fStage1), prices[30]);
    EXPECT_EQ(qor::load(v.state().filter.data(), qor::filter_cells::lCount), 30);
    EXPECT_EQ(v.update(prices[31], 14.0f, 0.0f), 100.563652f);
    EXPECT_EQ(cell(v, vc::lSamplesSeen), 31);
    EXPECT_EQ(cell(v, vc::lReplayDepth), 0);
}

TEST(Vexa, EqualStoredPricesLearnOneSampleACallUntilCall60) {
    std::vector<float> prices(30, 100.0f);
    for (float p : rising(31, 101.0f)) prices.push_back(p);  // call 31 is 101, call 61 is 131
    Vexa v;
    for (int call = 1; call <= 30; ++call) v.update(prices[std::size_t(call - 1)], 9.0f, 0.0f);
    for (int call = 31; call <= 60; ++call) {
        SCOPED_TRACE(call);
        const float price = prices[std::size_t(call - 1)];
        ASSERT_EQ(v.update(price, 9.0f, 0.0f), price);
        ASSERT_EQ(cell(v, vc::lSamplesSeen), call - 30);
        if (call == 31) {  // the bands start at this call's price, not at call 1's
            EXPECT_EQ(cell(v, vc::fUpperBand), price);
            EXPECT_EQ(cell(v, vc::fLowerBand), price);
            EXPECT_EQ(cell(v, vc::lReplayDepth), 0);
        }
        if (call < 60) {
            ASSERT_EQ(cell(v, vc::lLookbackLo), 0);  // no start-up yet
        }
    }
    // Start-up with n = 60: six bars back from 130 is 124, one per bar.
    EXPECT_EQ(cell(v, vc::fStage1), 130.0f);
    EXPECT_EQ(cell(v, vc::lLookbackLo), 6);
    EXPECT_EQ(cell(v, vc::fStep), 1.0f);
    EXPECT_EQ(v.update(prices[60], 9.0f, 0.0f), 130.44397f);
    EXPECT_EQ(cell(v, vc::lSamplesSeen), 31);
}

TEST(Vexa, RisingPricesStartStepIsOneUpToLength79) {
    for (float length = -2.0f; length <= 79.0f; length += 0.25f) {
        SCOPED_TRACE(length);
        ASSERT_EQ(cell(run(rising(31), length), vc::fStep), 1.0f);
    }
}

// Beyond 29 bars the start of fStep looks back 29 cells but divides by the
// full lookbacks; beyond 16 bits the lookbacks hold at 32767. An infinite
// length would make fBaseBandGain inf / inf; it is read as the largest float.
TEST(Vexa, LookbacksAndStartStepOfLongLengths) {
    const struct {
        float length;
        std::int32_t lo, hi;
        float weight, step;
    } cases[] = {
        {100.0f, 33, 34, 0.874263763f, 0.856191039f},
        {12194328.0f, 32766, 32767, 0.5f, 0.000885050278f},  // fEffLength 32766.5
        {12195000.0f, 32767, 32767, 1.0f, 0.000885036774f},  // 32767.5: ceiling saturates
        {2e7f, 32767, 32767, 1.0f, 0.000885036774f},
        {std::numeric_limits<float>::max(), 32767, 32767, 1.0f, 0.000885036774f},
        {kInf, 32767, 32767, 1.0f, 0.000885036774f},  // read as the largest finite length
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const Vexa v = run(rising(31), c.length);
        EXPECT_EQ(cell(v, vc::lLookbackLo), c.lo);
        EXPECT_EQ(cell(v, vc::lLookbackHi), c.hi);
        EXPECT_EQ(cell(v, vc::fLookbackWt), c.weight);
        EXPECT_EQ(cell(v, vc::fStep), c.step);
        EXPECT_TRUE(all_float_cells_finite(run(regime_walk(5, 600), c.length)));
    }
}

TEST(Vexa, LengthOfOneOrLessFollowsThePrice) {
    const std::vector<float> prices = regime_walk(17, 800);
    for (float length : {1.0f, 0.999f, 0.0f, -40.0f, kNaN}) {
        SCOPED_TRACE(length);
        Vexa v;
        for (std::size_t i = 0; i < prices.size(); ++i) {
            const float got = v.update(prices[i], length, 100.0f);
            if (i < 30) continue;
            ASSERT_FLOAT_EQ(got, prices[i]) << "call " << i + 1;
            ASSERT_EQ(cell(v, vc::fLogLength), 0.0f);
            ASSERT_EQ(cell(v, vc::fEffLength), 0.0f);
            ASSERT_EQ(cell(v, vc::fBaseBandGain), 0.0f);
            ASSERT_EQ(cell(v, vc::fRatioPower), 0.5f);
            ASSERT_EQ(cell(v, vc::fUpperBand), prices[i]);
            ASSERT_EQ(cell(v, vc::fLowerBand), prices[i]);
            if (i > 60) {
                ASSERT_EQ(cell(v, vc::fDynExp), 1.0f);
            }
        }
    }
}

// A price that is not finite is skipped: nothing changes and the rest of the
// series is the series without that bar.
TEST(Vexa, NonFinitePriceIsSkipped) {
    std::vector<float> prices(30, 50.0f);  // learning runs one sample a call to call 60
    for (float p : regime_walk(23, 600)) prices.push_back(p);
    Vexa reference;
    std::vector<float> expected;
    for (float p : prices) expected.push_back(reference.update(p, 14.0f, -20.0f));

    for (std::size_t at : {0u, 12u, 30u, 45u, 59u, 60u, 61u, 400u}) {
        for (float bad : {kNaN, kInf, -kInf}) {
            SCOPED_TRACE(testing::Message() << "before call " << at + 1 << ", price " << bad);
            Vexa v;
            for (std::size_t i = 0; i < prices.size(); ++i) {
                if (i == at) {
                    const VexaState before = v.state();
                    EXPECT_TRUE(std::isnan(v.update(bad, 14.0f, -20.0f)));
                    ASSERT_TRUE(same_bytes(v.state(), before));
                }
                ASSERT_EQ(v.update(prices[i], 14.0f, -20.0f), expected[i]) << "call " << i + 1;
            }
            EXPECT_TRUE(same_bytes(v.state(), reference.state()));
        }
    }
}

// After a volatile stretch, a flat one leaves the filter's running band sum
// with a residue of either sign; where the reference is not positive the
// dynamic exponent takes its upper limit and nothing stored goes non-finite.
TEST(Vexa, NonPositiveReferenceTakesTheUpperLimit) {
    // Seeds whose residue at that length is zero or negative.
    const struct {
        std::uint32_t seed;
        float length;  // fLogLength 3.35, 2 and (below 1) 0.34
    } cases[] = {{19, 14.0f}, {12, 3.0f}, {1, 1.3f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "seed " << c.seed << " length " << c.length);
        std::vector<float> prices = qor::test::random_walk(
            c.seed, 400, {1e5, qor::test::constant_width(1e4), qor::test::free_walk});
        const float last = prices.back();
        prices.insert(prices.end(), 400, last);

        Vexa v;
        bool reached = false;
        for (std::size_t i = 0; i < prices.size(); ++i) {
            ASSERT_TRUE(std::isfinite(v.update(prices[i], c.length, 0.0f))) << "call " << i + 1;
            ASSERT_TRUE(all_float_cells_finite(v)) << "call " << i + 1;
            if (i > 60 && !(cell(v, vc::fRefVol) > 0.0f)) {
                reached = true;
                ASSERT_EQ(cell(v, vc::fDynExp), std::max(1.0f, cell(v, vc::fLogLength)));
            }
        }
        EXPECT_TRUE(reached) << "the series no longer drives the reference to zero or below";
    }
}

TEST(Vexa, FrontSeriesPeekAndForkAgreeWithUpdate) {
    const std::vector<float> prices = regime_walk(29, 300);
    std::vector<float> raw(prices.size()), shown(prices.size());
    qor::vexa_series(prices, 10.0f, 25.0f, raw, true);
    qor::vexa_series(prices, 10.0f, 25.0f, shown);
    Vexa v;
    for (std::size_t i = 0; i < prices.size(); ++i) {
        const VexaState before = v.state();
        const float peeked = v.peek(prices[i], 10.0f, 25.0f);
        ASSERT_TRUE(same_bytes(v.state(), before));
        Vexa fork = v;
        ASSERT_EQ(fork.update(prices[i], 10.0f, 25.0f), peeked);
        ASSERT_EQ(v.update(prices[i], 10.0f, 25.0f), peeked);
        ASSERT_EQ(raw[i], peeked);
        if (i < 30) {
            ASSERT_TRUE(std::isnan(shown[i]));
        } else {
            ASSERT_EQ(shown[i], peeked);
        }
    }
}

// A long series of realistic prices stays finite at every length and phase.
TEST(Vexa, LongRegimeWalkStaysFinite) {
    const std::vector<float> prices = regime_walk(2024, 100000);
    const struct {
        float length, phase;
    } cases[] = {{1.0f, 0.0f},    {7.5f, -100.0f}, {14.0f, 0.0f},
                 {50.0f, 100.0f}, {300.0f, 40.0f}, {2e7f, kNaN}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.length << " phase " << c.phase);
        Vexa v;
        for (std::size_t i = 0; i < prices.size(); ++i) {
            ASSERT_TRUE(std::isfinite(v.update(prices[i], c.length, c.phase))) << "call " << i + 1;
        }
        EXPECT_TRUE(all_float_cells_finite(v));
    }
}

// Every value the series keeps is finite: the cells of its arrays, the
// window's sentinels (infinite by design, below and above every average)
// aside.
bool every_value_finite(const VexaState& s) {
    const auto finite_from = [](const Cell* cells, int first, int last) {
        for (int k = first; k <= last; ++k) {
            if (!std::isfinite(qor::load_at(cells, k))) return false;
        }
        return true;
    };
    for (int k = 1; k <= 127; ++k) {
        if (std::isnan(qor::load_at(s.sort_window.data(), k))) return false;
    }
    return finite_from(s.main.data(), 1, vc::fPhased.index) && finite_from(s.filter.data(), 1, 4) &&
           finite_from(s.avg_ring.data(), 1, 127) && finite_from(s.raw_ring.data(), 1, 10) &&
           finite_from(s.price_hist.data(), 1, 61);
}

// Finite prices at the float limit keep every value finite, and once
// ordinary prices come the average follows them like a series that never saw
// the extreme ones. (The band filter's running sums may keep a residue of
// the extreme bars, which holds the dynamic exponent at 1: the two agree
// within a fifth of the prices' swing, not to the bit.)
TEST(Vexa, PricesAtTheFloatLimitNeverPoisonTheSeries) {
    const float big = std::numeric_limits<float>::max();
    const struct {
        const char* name;
        int bars;  // extreme bars from call 1
        float (*price)(int call, float big);
    } patterns[] = {
        {"alternating through the warm-up", 40,
         [](int call, float b) { return call % 2 == 0 ? b : -b; }},
        {"alternating for 300 bars", 300, [](int call, float b) { return call % 2 == 0 ? b : -b; }},
        {"one side, then the other", 200, [](int call, float b) { return call < 100 ? b : -b; }},
        {"the limit, 1e30 and 0.5 in turn", 90,
         [](int call, float b) { return call % 3 == 0 ? -b : (call % 3 == 1 ? 1e30f : 0.5f); }},
    };
    const struct {
        float length;
        float phase;
        int recovery;  // ordinary bars until it agrees with the clean series
    } runs[] = {{3.0f, 0.0f, 1000},
                {14.0f, 100.0f, 2000},
                {1000.0f, 0.0f, 40000},
                {2000.0f, -100.0f, 40000}};
    const auto ordinary = [](int call) { return 100.0f + 10.0f * std::sin(0.05f * call); };
    for (const auto& pattern : patterns) {
        for (const auto& run : runs) {
            SCOPED_TRACE(testing::Message() << pattern.name << ", length " << run.length);
            Vexa v;
            Vexa clean;
            float value = 0.0f;
            float clean_value = 0.0f;
            for (int call = 0; call < pattern.bars + run.recovery; ++call) {
                const bool extreme = call < pattern.bars;
                value = v.update(extreme ? pattern.price(call, big) : ordinary(call), run.length,
                                 run.phase);
                clean_value = clean.update(ordinary(call), run.length, run.phase);
                ASSERT_TRUE(std::isfinite(value)) << "call " << call + 1;
                if (extreme || call % 97 == 0) {
                    ASSERT_TRUE(every_value_finite(v.state())) << "call " << call + 1;
                }
            }
            EXPECT_NEAR(value, clean_value, 2.0f);
        }
    }
}

// A band that a distance at the float limit carries back: with a huge length
// the band keeps the whole distance (its gain rounds to 1), and the rounded
// distance added to the sample lands past the largest float. The band is
// held at the limit like the distances, so no cell turns infinite.
TEST(Vexa, ABandCarriedBackFromTheFloatLimitStaysFinite) {
    const float big = std::numeric_limits<float>::max();
    Vexa v;
    for (int call = 0; call < 29; ++call) v.update(call % 2 == 0 ? -big : big, 14.0f, 100.0f);
    v.update(big, 7.443676776395529e+37f, 8.457017397928852e+37f);
    const float huge = 8.457017397928852e+37f;
    EXPECT_TRUE(std::isfinite(v.update(huge, huge, huge)));
    EXPECT_TRUE(every_value_finite(v.state()));
}

}  // namespace
