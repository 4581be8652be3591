// States from outside: qor::check_state passes every state the exports can
// leave, refuses a tampered count or position naming its cell, and a state
// that passes runs through the exports inside its arrays. The arrays are
// handed to the exports as separate heap blocks of their exact sizes, so the
// sanitizer build catches any access outside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ground/cell.hpp"
#include "qor/layout.hpp"
#include "qor/rsi.hpp"
#include "qor/vexa.hpp"
#include "tests/support/random_walk.hpp"

namespace {

namespace lf = qor::layout::filter;
namespace lv = qor::layout::vexa;
namespace lr = qor::layout::rsi;
using qor::RsiState;
using qor::VexaState;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The index k only has meaning in the array it was defined for: lf constants go with the filter
// cells, lv with main and lr with the index's cells. All of them are plain Cell pointers, so the
// compiler accepts a mixed pair and the wrong cell gets written.
void set_int(Cell* cells, int k, std::int32_t v) { qor::store(cells, qor::IntCell{k}, v); }

// The message of the refusal, or "" when the state passes.
template <class State>
std::string refusal(const State& state) {
    try {
        // Only std::invalid_argument counts as a refusal; any other exception leaves this function
        // and fails the test. Since "" stands for a pass, check_state must always throw with a
        // non-empty message.
        qor::check_state(state);
        return "";
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

// The state's arrays as heap blocks of their exact sizes.
struct VexaBlocks {
    std::vector<Cell> filter, main, window, avg_ring, raw_ring, hist;

    // Inside VexaState the arrays are members of one object, so an index that runs off one of them
    // could land in a neighbour unnoticed. Copying also leaves the source state as it was.
    explicit VexaBlocks(const VexaState& s)
        : filter(s.filter.begin(), s.filter.end()),
          main(s.main.begin(), s.main.end()),
          window(s.sort_window.begin(), s.sort_window.end()),
          avg_ring(s.avg_ring.begin(), s.avg_ring.end()),
          raw_ring(s.raw_ring.begin(), s.raw_ring.end()),
          hist(s.price_hist.begin(), s.price_hist.end()) {}

    float update(float price, float length, float phase) {
        // All six pointers have the same type, so their order is not checked by the compiler:
        // filter, main, window, average ring, raw ring, history. The export writes its results
        // back into these blocks, so repeated calls continue one series.
        return VEXA_UPDATE2(price, length, phase, filter.data(), main.data(), window.data(),
                            avg_ring.data(), raw_ring.data(), hist.data());
    }
};

// --- states the exports leave pass -------------------------------------

TEST(SavedState, EveryStateTheAverageLeavesPasses) {
    // Checks the state after construction and then after each bar, so a failure names the first
    // bar that leaves a state check_state refuses. ASSERT ends the whole test there, and the later
    // cases do not run.
    struct Case {
        const char* name;
        float length;
        float phase;
        std::size_t flat_start;  // bars of one price before the series moves
    };
    const Case cases[] = {
        {"length 14", 14.0f, 0.0f, 0},      {"flat start", 9.0f, 100.0f, 45},
        {"length 1", 1.0f, -100.0f, 0},     {"length NaN", kNaN, kNaN, 0},
        {"huge length", 1e30f, 50.0f, 0},   {"length below 1", -5.0f, 500.0f, 70},
        {"infinite length", kInf, 0.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The flat bars come before the 400 moving ones rather than replacing them: the case with
        // flat_start 45 runs 445 bars, the one with 70 runs 470.
        std::vector<float> prices(c.flat_start, 50.0f);
        const std::vector<float> rest = qor::test::odd_prices(3, 400);
        prices.insert(prices.end(), rest.begin(), rest.end());
        qor::Vexa v;
        ASSERT_EQ(refusal(v.state()), "");
        for (std::size_t bar = 0; bar < prices.size(); ++bar) {
            v.update(prices[bar], c.length, c.phase);
            ASSERT_EQ(refusal(v.state()), "") << "bar " << bar;
        }
    }
}

// VEXA_INIT2 on a series in use rewrites the filter's starting values and
// leaves its counts: a host can save such a state too.
TEST(SavedState, AverageInitialisedAgainMidSeriesPasses) {
    for (std::size_t again_at : {35u, 94u, 156u, 157u, 230u}) {
        SCOPED_TRACE(again_at);
        VexaState s;
        VEXA_INIT2(s.filter.data(), s.main.data(), s.sort_window.data());
        const std::vector<float> prices = qor::test::odd_prices(9, 400);
        for (std::size_t bar = 0; bar < prices.size(); ++bar) {
            // Initialising comes before the update of the same bar. With again_at 35, bars 0 to 34
            // build up the series, and bar 35 is the first to run on the rewritten values. The two
            // rings and the price history are not passed to VEXA_INIT2, so they keep what the
            // earlier bars wrote.
            if (bar == again_at) VEXA_INIT2(s.filter.data(), s.main.data(), s.sort_window.data());
            VEXA_UPDATE2(prices[bar], 10.0f, 0.0f, s.filter.data(), s.main.data(),
                         s.sort_window.data(), s.avg_ring.data(), s.raw_ring.data(),
                         s.price_hist.data());
            ASSERT_EQ(refusal(s), "") << "bar " << bar;
        }
    }
}

TEST(SavedState, EveryStateTheIndexLeavesPasses) {
    // check_state accepts a stored period of 0 or 5 to 32767. These lengths lie inside and well
    // outside that range, and include NaN, so the test also requires that an update never stores a
    // period the check would refuse.
    for (float length : {14.0f, 2.0f, 0.0f, -3.0f, kNaN, 1e9f, 32768.0f, 40000.5f}) {
        SCOPED_TRACE(length);
        qor::Rsi r;
        ASSERT_EQ(refusal(r.state()), "");
        // Flat stretches make the warm-up restart.
        for (float price : qor::test::odd_prices(5, 2000)) {
            r.update(price, length);
            ASSERT_EQ(refusal(r.state()), "");
        }
    }
}

// --- tampered cells are refused, naming the cell -------------------------

struct Tamper {
    const char* expected;  // in the message
    // A plain function pointer, so the lambdas in the table cannot capture anything; each works
    // only on the state it is given.
    void (*change)(VexaState&);
};

// With 0 bars this is the state of a freshly constructed average, so tampering is also tried
// before any update has run.
VexaState average_after(std::size_t bars) {
    qor::Vexa v;
    for (float price : qor::test::odd_prices(1, bars)) v.update(price, 14.0f, 0.0f);
    return v.state();
}

TEST(SavedState, TamperedAverageIsRefusedNamingTheCell) {
    // Most rows spoil one cell and expect the message for that cell's own range. Setting lFillHi
    // to 128 also breaks its fit with lFillLo, yet the range message must still appear, so the
    // range checks cannot be hidden behind the check of the pair.
    const Tamper cases[] = {
        {"sVexaState cell 0 (lMarker) does not hold the marker",
         [](VexaState& s) { set_int(s.main.data(), lv::lMarker, lr::kMarker); }},
        {"sVexaState cell 30 (lBarsStored) is -1, not 0 to 61",
         [](VexaState& s) { set_int(s.main.data(), lv::lBarsStored, -1); }},
        {"sVexaState cell 30 (lBarsStored) is 62, not 0 to 61",
         [](VexaState& s) { set_int(s.main.data(), lv::lBarsStored, 62); }},
        {"sVexaState cell 31 (lSamplesSeen) is 2147483647",
         [](VexaState& s) { set_int(s.main.data(), lv::lSamplesSeen, INT32_MAX); }},
        {"sVexaState cell 27 (lReplayDepth) is 28, not 0 or 29",
         [](VexaState& s) { set_int(s.main.data(), lv::lReplayDepth, 28); }},
        {"sVexaState cell 28 (lLookbackLo) is -1",
         [](VexaState& s) { set_int(s.main.data(), lv::lLookbackLo, -1); }},
        {"sVexaState cell 29 (lLookbackHi) is 32768",
         [](VexaState& s) { set_int(s.main.data(), lv::lLookbackHi, 32768); }},
        {"sVexaState cell 32 (lFirstPending) is 2",
         [](VexaState& s) { set_int(s.main.data(), lv::lFirstPending, 2); }},
        {"sState cell 9 (lAvgPos) is 128, not 0 to 127",
         [](VexaState& s) { set_int(s.filter.data(), lf::lAvgPos, 128); }},
        {"sState cell 9 (lAvgPos) is -1",
         [](VexaState& s) { set_int(s.filter.data(), lf::lAvgPos, -1); }},
        {"sState cell 10 (lRawPos) is 11, not 0 to 10",
         [](VexaState& s) { set_int(s.filter.data(), lf::lRawPos, 11); }},
        {"sState cell 14 (lCount) is 129, not 0 to 128",
         [](VexaState& s) { set_int(s.filter.data(), lf::lCount, 129); }},
        {"sState cell 14 (lCount) is -2147483648",
         [](VexaState& s) { set_int(s.filter.data(), lf::lCount, INT32_MIN); }},
        {"sState cell 5 (lFillHi) is 128, not 63 to 127",
         [](VexaState& s) { set_int(s.filter.data(), lf::lFillHi, 128); }},
        {"sState cell 6 (lFillLo) is 0, not 1 to 64",
         [](VexaState& s) { set_int(s.filter.data(), lf::lFillLo, 0); }},
        {"sState cell 7 (lBandHi) is 97, not 0 or 64 to 96",
         [](VexaState& s) { set_int(s.filter.data(), lf::lBandHi, 97); }},
        {"sState cell 8 (lBandLo) is 31, not 0 or 32 to 64",
         [](VexaState& s) { set_int(s.filter.data(), lf::lBandLo, 31); }},
        {"sState cell 11 (lOutPos) is 128",
         [](VexaState& s) { set_int(s.filter.data(), lf::lOutPos, 128); }},
        {"sState cell 12 (lInPos) is 129",
         [](VexaState& s) { set_int(s.filter.data(), lf::lInPos, 129); }},
        {"sState cell 13 (lStep) is 2",
         [](VexaState& s) { set_int(s.filter.data(), lf::lStep, 2); }},
        {"(lFillHi 100, lFillLo 10) do not bound a region grown from the middle",
         [](VexaState& s) {
             // Both values are within their own ranges, so only the check of the pair can refuse
             // them. Growing from 64..63, an upper end of 100 takes 37 upward steps, which happens
             // at 73 or 74 averages; the lower end is then 28 or 27, never 10.
             set_int(s.filter.data(), lf::lFillHi, 100);
             set_int(s.filter.data(), lf::lFillLo, 10);
         }},
        // A full window with warm-up updates to come: the next one would
        // grow the region to position 0.
        {"(lFillHi 127, lFillLo 1) hold 127 averages, more than the 40 updates",
         [](VexaState& s) {
             // This pair has a valid shape: 127 averages put the upper end at 63 + 64 = 127 and
             // the lower end at 64 - 63 = 1. Only the count of 40 contradicts it, and it is set
             // here so that the row does not depend on how many bars were run.
             set_int(s.filter.data(), lf::lFillHi, 127);
             set_int(s.filter.data(), lf::lFillLo, 1);
             set_int(s.filter.data(), lf::lCount, 40);
         }},
    };
    for (std::size_t bars : {0u, 45u, 100u, 400u}) {
        for (const Tamper& c : cases) {
            SCOPED_TRACE(std::to_string(bars) + " bars: " + c.expected);
            // Built afresh for each row, so that one row's change cannot cause the refusal
            // expected of the next.
            VexaState s = average_after(bars);
            c.change(s);
            // The expected text is searched for within the message, so a row may give only its
            // telling part. A state that wrongly passes gives "", in which nothing is found, and
            // fails here too.
            EXPECT_NE(refusal(s).find(c.expected), std::string::npos) << refusal(s);
            // The constructor that takes a saved state must refuse it as well, so a tampered state
            // never becomes a usable object.
            EXPECT_THROW(qor::Vexa{s}, std::invalid_argument);
        }
    }
}

TEST(SavedState, TamperedIndexIsRefusedNamingTheCell) {
    struct Case {
        const char* expected;
        std::int32_t period;
        std::int32_t count;
        // Rows that leave this out get the right marker, so their period or count is what gets
        // refused. The first row uses the average's marker, which must not be accepted for the
        // index.
        std::int32_t marker = lr::kMarker;
    };
    // The largest count allowed is the period plus one, so period 13 takes 0 to 14 and refuses 15.
    // Period 0 is the exception and takes only a count of 0, which is why a count of 1 is refused
    // there.
    const Case cases[] = {
        {"sRsiState cell 19 (lMarker) does not hold the marker", 13, 3, lv::kMarker},
        {"sRsiState cell 17 (lPeriod) is 4, not 0 or 5 to 32767", 4, 3},
        {"sRsiState cell 17 (lPeriod) is 32768", 32768, 3},
        {"sRsiState cell 17 (lPeriod) is -1", -1, 0},
        {"sRsiState cell 18 (lBarCount) is 15, not 0 to 14", 13, 15},
        {"sRsiState cell 18 (lBarCount) is -1", 13, -1},
        {"sRsiState cell 18 (lBarCount) is 1, not 0", 0, 1},
        {"sRsiState cell 18 (lBarCount) is -2147483648", 32767, INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        qor::Rsi r;
        for (float price : qor::test::odd_prices(2, 30)) r.update(price, 14.0f);
        RsiState s = r.state();
        // All three cells are written for each row, so the counts left by the 30 updates do not
        // matter; the remaining cells keep the values of a real series.
        set_int(s.cells.data(), lr::lPeriod, c.period);
        set_int(s.cells.data(), lr::lBarCount, c.count);
        set_int(s.cells.data(), lr::lMarker, c.marker);
        EXPECT_NE(refusal(s).find(c.expected), std::string::npos) << refusal(s);
        EXPECT_THROW(qor::Rsi{s}, std::invalid_argument);
    }
}

// --- random states: refused, or run inside their arrays -------------------

template <class State>
void random_bytes(State& s, std::mt19937& rng) {
    // Every byte pattern can occur, so cells read as floats may hold NaN, infinities or denormals.
    // Writing through unsigned char is allowed for any object, but State must be plain data for
    // the result to be usable.
    auto* bytes = reinterpret_cast<unsigned char*>(&s);
    for (std::size_t i = 0; i < sizeof s; ++i) bytes[i] = static_cast<unsigned char>(rng());
}

// A value for a cell with the range low..high: mostly inside it or at its
// ends, now and then a little beyond them or anything at all.
std::int32_t near(std::int32_t low, std::int32_t high, std::mt19937& rng) {
    // Cases 0 to 4 come up once in 40 draws each, which leaves 35 in 40 for the even spread over
    // the range. The caller must pass low <= high, with room for 8 more at both ends, or the sums
    // overflow.
    switch (rng() % 40) {
        case 0:
            return low - 1 - static_cast<std::int32_t>(rng() % 8);
        case 1:
            return high + 1 + static_cast<std::int32_t>(rng() % 8);
        case 2:
            return static_cast<std::int32_t>(rng());
        case 3:
            return low;
        case 4:
            return high;
        default:
            // For 0..61 the remainder is taken by 62, giving 0 to 61. With high one below low the
            // divisor would be 0.
            return low +
                   static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(high - low + 1));
    }
}

// Random bytes, then (mostly) the marker, integer cells near their ranges
// and a filled region grown from the middle.
VexaState random_average_state(std::mt19937& rng) {
    VexaState s;
    random_bytes(s, rng);
    // One state in eight stays raw bytes, whose marker cell could be right only by chance.
    if (rng() % 8 == 0) return s;
    Cell* v = s.main.data();
    Cell* f = s.filter.data();
    set_int(v, lv::lMarker, lv::kMarker);
    // A range of a single value: near mostly returns kReplayDepth itself and now and then a value
    // up to 8 away, or anything at all, which the check must refuse.
    set_int(v, lv::lReplayDepth, rng() % 2 ? 0 : near(lv::kReplayDepth, lv::kReplayDepth, rng));
    set_int(v, lv::lLookbackLo, near(0, lv::kLargestLookback, rng));
    set_int(v, lv::lLookbackHi, near(0, lv::kLargestLookback, rng));
    set_int(v, lv::lBarsStored, near(0, lv::kHistoryLength, rng));
    set_int(v, lv::lSamplesSeen, near(0, lv::kAdaptive, rng));
    set_int(v, lv::lFirstPending, near(0, 1, rng));
    const std::int32_t count = near(0, lf::kSteadyCount, rng);
    // Mostly no more averages than updates, as the filter leaves it.
    const std::int32_t most = rng() % 2 || count <= 0 ? lf::kWindowSize : std::min(count, 127);
    // near can return a count below zero. A count of -1 used as the limit would make the divisor
    // 0, so counts of 0 or less take the window size instead. Otherwise, in about half the states,
    // a count of 40 limits the fill to 0 to 40.
    const auto filled = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(most + 1));
    // Growth from 64..63: up on the odd steps, down on the even ones.
    set_int(f, lf::lFillHi, lf::kFirstFillHi + (filled + 1) / 2 + (rng() % 16 == 0 ? 1 : 0));
    // With 5 filled the ends are 63 + 3 = 66 and 64 - 2 = 62, which hold 5 positions. The
    // occasional extra 1 on the upper end breaks the shape when the fill is odd; when it is even,
    // it gives the valid region one step larger.
    set_int(f, lf::lFillLo, lf::kFirstFillHi + 1 - filled / 2);
    set_int(f, lf::lCount, count);
    // Zero is allowed but lies apart from the range 64 to 96, so near would hardly ever produce
    // it; half the states therefore get it directly.
    set_int(f, lf::lBandHi, rng() % 2 ? 0 : near(lf::kFirstFillHi + 1, lf::kBandHi, rng));
    set_int(f, lf::lBandLo, rng() % 2 ? 0 : near(lf::kBandLo, lf::kFirstFillHi + 1, rng));
    set_int(f, lf::lAvgPos, near(0, lf::kWindowSize, rng));
    set_int(f, lf::lRawPos, near(0, lf::kRawSize, rng));
    set_int(f, lf::lOutPos, near(0, lf::kWindowSize, rng));
    set_int(f, lf::lInPos, near(0, lf::kWindowSize + 1, rng));
    set_int(f, lf::lStep, near(0, 1, rng));
    return s;
}

// Nothing is asserted about the averages themselves: a state that passes must only get through its
// updates without a crash or a sanitizer report. The fixed seed repeats the same states on each
// run, and adding or reordering draws changes all that follow.
TEST(SavedState, RandomAverageStatesAreRefusedOrRunInsideTheirArrays) {
    std::mt19937 rng(12);
    const std::vector<float> prices = qor::test::odd_prices(4, 200);
    int passed = 0;
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const VexaState s = random_average_state(rng);
        if (!refusal(s).empty()) continue;
        ++passed;
        VexaBlocks b(s);
        // One length from -20 to 179 is kept for the whole attempt, so it need not match the
        // length the random cells would imply.
        const float length = static_cast<float>(rng() % 200) - 20.0f;
        // Starting at bar 0 to 149 of 200 gives each state between 51 and 200 updates.
        for (std::size_t bar = rng() % 150; bar < prices.size(); ++bar) {
            b.update(prices[bar], length, 0.0f);
        }
    }
    // Both kinds must be common for the test to mean anything.
    EXPECT_GT(passed, 100);
    EXPECT_LT(passed, 9000);
}

TEST(SavedState, RandomIndexStatesAreRefusedOrRunSafely) {
    std::mt19937 rng(13);
    const std::vector<float> prices = qor::test::odd_prices(6, 100);
    int passed = 0;
    for (int attempt = 0; attempt < 10000; ++attempt) {
        RsiState s;
        random_bytes(s, rng);
        if (rng() % 8 != 0) {
            Cell* c = s.cells.data();
            set_int(c, lr::lMarker, lr::kMarker);
            // A quarter of these states get period 0 directly, since it lies below the range that
            // near is given.
            const std::int32_t period =
                rng() % 4 == 0 ? 0 : near(lr::kSmallestPeriod, lr::kLargestPeriod, rng);
            set_int(c, lr::lPeriod, period);
            // near may return any 32-bit value. INT32_MAX + 1 would overflow, and a period of -2
            // would ask near for the range 0..-1 and divide by zero, so such periods use the range
            // 0..0.
            const bool usable = period >= 0 && period <= lr::kLargestPeriod + 1;
            // For period 13 this draws mostly from 0 to 14, all of them allowed. For period 0 it
            // draws mostly 0 or 1, and the 1 must be refused.
            set_int(c, lr::lBarCount, near(0, usable ? period + 1 : 0, rng));
        }
        if (!refusal(s).empty()) continue;
        ++passed;
        std::vector<Cell> block(s.cells.begin(), s.cells.end());
        // The length is drawn again for each bar, from 0 to 39, so the state also has to withstand
        // a change of length in mid-series.
        for (float price : prices) RSI_UPDATE2(price, static_cast<float>(rng() % 40), block.data());
    }
    EXPECT_GT(passed, 100);
    EXPECT_LT(passed, 9000);
}

}  // namespace
