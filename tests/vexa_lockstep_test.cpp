// The average over many series at once (VEXA_UPDATE_MANY) against
// VEXA_UPDATE2 one series and one bar at a time: every value, every ready
// flag and every cell of all six arrays bit for bit, at every block end, with
// each vector unit this processor has, on walks, gaps, flat openings,
// restarts, jumps, extreme and subnormal prices, lengths and phases of every
// kind per bar, and cells set to odd values between blocks. A copy of the
// lanes with one rounding dropped must tell.
#define QOR_LOCKSTEP_ROUNDING_PROBE
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ground/cpu.hpp"
#include "qor/vexa.hpp"
#include "tests/support/lockstep_checks.hpp"
#include "tests/support/random_walk.hpp"
#include "vexa/lockstep_kernel.hpp"

namespace {

namespace ls = qor::vexa_lockstep;
namespace cells = qor::vexa_cells;

// The lanes name the float cells by number, as the export does.
static_assert(ls::kSample == cells::fSample.index && ls::kPhaseGain == cells::fPhaseGain.index &&
              ls::kUpperBand == cells::fUpperBand.index &&
              ls::kLowerBand == cells::fLowerBand.index &&
              ls::kRefVol == cells::fRefVol.index && ls::kLookbackWt == cells::fLookbackWt.index &&
              ls::kBaseSmooth == cells::fBaseSmooth.index &&
              ls::kBaseBandGain == cells::fBaseBandGain.index &&
              ls::kLogLength == cells::fLogLength.index &&
              ls::kRatioPower == cells::fRatioPower.index &&
              ls::kEffLength == cells::fEffLength.index &&
              ls::kLenParam == cells::fLenParam.index && ls::kStep == cells::fStep.index &&
              ls::kResult == cells::fResult.index && ls::kStage1 == cells::fStage1.index &&
              ls::kStage2 == cells::fStage2.index && ls::kPhased == cells::fPhased.index &&
              ls::kCells == cells::lReplayDepth.index);

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kMax = std::numeric_limits<float>::max();
constexpr unsigned char kHostByte = 0xA5;

// What one series is made of. The plain kinds come first, so that whole
// vectors of them run in lanes; the wild ones send their groups to the
// export now and then.
enum class Kind {
    walk,          // a walk around 100 that stands still 20 bars in 500
    gaps,          // the walk with 17 % of its bars NaN, +inf or -inf
    flat_opening,  // opens flat for up to 90 bars: learning runs one sample a call
    lengths,       // a length that changes now and then, to every kind of value
    phases,        // a phase per bar of every kind
    subnormal,     // a walk of subnormal prices
    around_zero,   // a walk through 0
    jumps,         // a walk that jumps by factors up to 1e30 and back
    extreme,       // odd prices: the float limits, tiny, zero, runs
    alternating,   // +-3e38 in turn for a while, then a walk
};
constexpr std::array kPlainKinds{Kind::walk,   Kind::gaps,      Kind::flat_opening,
                                 Kind::lengths, Kind::phases,   Kind::subnormal,
                                 Kind::around_zero};
constexpr std::array kWildKinds{Kind::jumps, Kind::extreme, Kind::alternating};

std::vector<float> walk(std::uint32_t seed, std::size_t bars, double start = 100.0) {
    using namespace qor::test;
    return random_walk(seed, bars, {start, stretches(3.5, 3.5), free_walk});
}

// Every kind of length a host may pass: NaN, infinite, 1 or less, just above
// 1, ordinary, beyond 29 bars of look-back and beyond the 16-bit lookbacks.
constexpr std::array kOddLengths{kNaN, kInf,  -kInf, -2.0f,  0.5f,  1.0f, 1.0000001f, 1.1f,
                                 1.5f, 3.0f,  14.0f, 14.5f, 100.0f, 1e6f, 2e7f,       kMax};
constexpr std::array kOddPhases{kNaN,   kInf, -kInf, -150.0f, -100.0f, -50.0f,
                                0.0f,   37.5f, 100.0f, 150.0f, 1e-40f, -0.0f};

struct Series {
    std::vector<float> prices;
    std::vector<float> lengths;
    std::vector<float> phases;
};

Series series_of(Kind kind, std::uint32_t seed, std::size_t bars) {
    std::mt19937 rng(seed);
    Series s{walk(seed, bars), std::vector<float>(bars, 14.0f), std::vector<float>(bars, 0.0f)};
    const auto roll = [&](std::uint32_t n) { return rng() % n; };
    switch (kind) {
        case Kind::walk:
            break;
        case Kind::gaps: {
            constexpr std::array kGaps{kNaN, kInf, -kInf};
            for (float& p : s.prices) {
                if (roll(100) < 17) p = kGaps[roll(kGaps.size())];
            }
            break;
        }
        case Kind::flat_opening:
            std::fill_n(s.prices.begin(), std::min<std::size_t>(bars, 1 + roll(90)), s.prices[0]);
            break;
        case Kind::lengths: {
            float length = 14.0f;
            for (float& l : s.lengths) {
                if (roll(40) == 0) length = kOddLengths[roll(kOddLengths.size())];
                l = roll(30) == 0 ? kOddLengths[roll(kOddLengths.size())] : length;
            }
            break;
        }
        case Kind::phases:
            for (float& p : s.phases) p = kOddPhases[roll(kOddPhases.size())];
            break;
        case Kind::subnormal:
            for (float& p : s.prices) p *= 1e-41f;
            break;
        case Kind::around_zero:
            s.prices = walk(seed, bars, 0.0);
            break;
        case Kind::jumps:
            for (std::size_t b = 0; b < bars; ++b) {
                if (roll(200) == 0) s.prices[b] *= std::pow(10.0f, static_cast<float>(roll(31)));
            }
            break;
        case Kind::extreme:
            s.prices = qor::test::odd_prices(seed, bars);
            break;
        case Kind::alternating:
            for (std::size_t b = 0; b < std::min<std::size_t>(bars, 300); ++b) {
                s.prices[b] = b % 2 == 0 ? 3e38f : -3e38f;
            }
            break;
    }
    return s;
}

// Bars x series, bar-major, with the states each series starts from.
struct Fixture {
    std::size_t series;
    std::size_t bars;
    std::vector<float> prices;
    std::vector<float> lengths;
    std::vector<float> phases;
    std::vector<qor::VexaState> states;
};

// A fresh series whose cells' host halves hold a pattern of their own.
qor::VexaState fresh_state() {
    qor::VexaState s;
    const auto mark = [](auto& array) {
        for (Cell& c : array) std::memset(c.bytes + 4, kHostByte, 4);
    };
    mark(s.filter);
    mark(s.main);
    mark(s.sort_window);
    mark(s.avg_ring);
    mark(s.raw_ring);
    mark(s.price_hist);
    VEXA_INIT2(s.filter.data(), s.main.data(), s.sort_window.data());
    return s;
}

// `series` series: the first `plain` of the plain kinds, the rest mixed.
Fixture fixture(std::size_t series, std::size_t plain, std::size_t bars, std::uint32_t seed) {
    const std::size_t n = series * bars;
    Fixture f{series, bars, std::vector<float>(n), std::vector<float>(n), std::vector<float>(n),
              std::vector<qor::VexaState>(series)};
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < series; ++i) {
        const Kind kind = i < plain        ? kPlainKinds[rng() % kPlainKinds.size()]
                          : rng() % 2 == 0 ? kWildKinds[rng() % kWildKinds.size()]
                                           : kPlainKinds[rng() % kPlainKinds.size()];
        const Series s = series_of(kind, seed * 1000 + static_cast<std::uint32_t>(i), bars);
        for (std::size_t b = 0; b < bars; ++b) {
            f.prices[b * series + i] = s.prices[b];
            f.lengths[b * series + i] = s.lengths[b];
            f.phases[b * series + i] = s.phases[b];
        }
        f.states[i] = fresh_state();
    }
    return f;
}

std::array<Cell*, ls::kArrays> arrays_of(qor::VexaState& s) {
    return {s.filter.data(),   s.main.data(),     s.sort_window.data(),
            s.avg_ring.data(), s.raw_ring.data(), s.price_hist.data()};
}

// The yardstick: each series alone through VEXA_UPDATE2.
struct Run {
    std::vector<float> values;
    std::vector<std::uint8_t> ready;
    std::vector<qor::VexaState> states;
};

bool ready_after(const qor::VexaState& s) {
    return qor::front::int_cell(s.main.data(), qor::layout::vexa::lBarsStored) >
           qor::layout::vexa::kWarmupCalls;
}

void run_alone(const Fixture& f, Run& run, std::size_t b0, std::size_t b1) {
    for (std::size_t i = 0; i < f.series; ++i) {
        const auto a = arrays_of(run.states[i]);
        for (std::size_t b = b0; b < b1; ++b) {
            const std::size_t at = b * f.series + i;
            run.values[at] =
                VEXA_UPDATE2(f.prices[at], f.lengths[at], f.phases[at], a[0], a[1], a[2], a[3],
                             a[4], a[5]);
            run.ready[at] = ready_after(run.states[i]) ? 1 : 0;
        }
    }
}

::testing::AssertionResult same_states(const std::vector<qor::VexaState>& a,
                                       const std::vector<qor::VexaState>& b, std::size_t bar) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof a[i]) != 0) {
            const auto* x = reinterpret_cast<const unsigned char*>(&a[i]);
            const auto* y = reinterpret_cast<const unsigned char*>(&b[i]);
            const std::size_t at = static_cast<std::size_t>(
                std::mismatch(x, x + sizeof a[i], y).first - x);
            return ::testing::AssertionFailure() << "series " << i << " differs at byte " << at
                                                 << " of its arrays after bar " << bar;
        }
    }
    return ::testing::AssertionSuccess();
}

// Between blocks, the same change to a few series of both runs: a restart
// (zero-filled arrays, initialised again), or a float cell of the average
// set to an odd value, or a count set out of its range, or two values of
// the filter's sorted window swapped, which the lanes must leave to the
// export.
void disturb(std::vector<qor::VexaState>& a, std::vector<qor::VexaState>& b, std::mt19937& rng) {
    constexpr std::array kOddCells{kNaN, kInf, -kInf, kMax, 1e-45f, -0.0f, 1e30f, 0.0f};
    const std::size_t i = rng() % a.size();
    switch (rng() % 5) {
        case 0:
            a[i] = b[i] = fresh_state();
            break;
        case 1: {
            const int cell = 1 + static_cast<int>(rng() % 26);
            const float value = kOddCells[rng() % kOddCells.size()];
            for (auto* s : {&a[i], &b[i]}) std::memcpy(s->main[cell].bytes, &value, sizeof value);
            break;
        }
        case 2: {
            const std::int32_t odd = rng() % 2 == 0 ? 62 : -1;
            for (auto* s : {&a[i], &b[i]}) {
                std::memcpy(s->main[qor::layout::vexa::lBarsStored].bytes, &odd, sizeof odd);
            }
            break;
        }
        case 3: {
            const std::size_t k = 1 + rng() % 126;
            for (auto* s : {&a[i], &b[i]}) std::swap(s->sort_window[k], s->sort_window[k + 1]);
            break;
        }
        default:
            break;  // most block ends leave the series alone
    }
}

using BlockRunner = std::function<void(const ls::Block&)>;

// Runs the fixture in blocks of random lengths through `runner` and alone,
// comparing values and ready flags everywhere and every state at every
// block end.
::testing::AssertionResult matches_alone(const Fixture& f, const BlockRunner& runner,
                                         std::uint32_t seed, std::size_t longest_block = 300,
                                         bool disturbed = true) {
    Run alone{std::vector<float>(f.prices.size()), std::vector<std::uint8_t>(f.prices.size()),
              f.states};
    Run many = alone;
    std::vector<Cell*> addresses;
    for (qor::VexaState& s : many.states) {
        for (Cell* a : arrays_of(s)) addresses.push_back(a);
    }
    return qor::test::in_random_blocks(
        f.bars, seed, longest_block, [&](std::size_t b0, std::size_t b1, std::mt19937& rng) {
            const std::size_t at = b0 * f.series;
            runner({f.series, b1 - b0, f.prices.data() + at, f.lengths.data() + at,
                    f.phases.data() + at, many.values.data() + at, many.ready.data() + at,
                    addresses.data()});
            run_alone(f, alone, b0, b1);
            if (auto r = qor::test::same_rows(many, alone, f.series, f.prices.data(), b0, b1); !r) {
                return r;
            }
            if (auto r = same_states(many.states, alone.states, b1 - 1); !r) return r;
            if (disturbed) disturb(many.states, alone.states, rng);
            return ::testing::AssertionSuccess();
        });
}

// 45 series: whole groups and a remainder for both widths; 3,000 bars.
constexpr std::size_t kSeries = 45;
constexpr std::size_t kPlain = 24;
constexpr std::size_t kBars = 3000;

TEST(VexaLockstep, EveryUnitMatchesEachSeriesAlone) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        const Fixture f = fixture(kSeries, kPlain, kBars, seed);
        for (qor::VectorIsa isa : qor::test::runnable_isas()) {
            SCOPED_TRACE(std::string(qor::vector_isa_name(isa)) + ", seed " + std::to_string(seed));
            const auto unit = [isa](const auto& block) { ls::run(isa, block); };
            EXPECT_TRUE(matches_alone(f, unit, seed));
            EXPECT_TRUE(matches_alone(f, unit, seed, kBars, false));
        }
    }
}

TEST(VexaLockstep, ExportMatchesEachSeriesAloneWithAnyReadyAndNullArrays) {
    const Fixture f = fixture(kSeries, kPlain, kBars, 4);
    EXPECT_TRUE(matches_alone(
        f,
        [](const auto& b) {
            VEXA_UPDATE_MANY(static_cast<std::int32_t>(b.series),
                             static_cast<std::int32_t>(b.bars), b.prices, b.lengths, b.phases,
                             b.values, b.ready, b.arrays);
        },
        4));

    // Without ready flags; a series with a null array answers not ready, the
    // others go on.
    constexpr std::size_t kN = 9, kB = 200;
    std::vector<qor::VexaState> states(kN, fresh_state());
    std::vector<Cell*> addresses;
    for (qor::VexaState& s : states) {
        for (Cell* a : arrays_of(s)) addresses.push_back(a);
    }
    addresses[3 * ls::kArrays + ls::kAvgRing] = nullptr;
    const std::vector<float> prices = walk(5, kN * kB);
    const std::vector<float> lengths(prices.size(), 14.0f), phases(prices.size(), 0.0f);
    std::vector<float> values(prices.size());
    VEXA_UPDATE_MANY(kN, kB, prices.data(), lengths.data(), phases.data(), values.data(), nullptr,
                     addresses.data());
    qor::Vexa alone;
    for (std::size_t b = 0; b < kB; ++b) {
        EXPECT_EQ(values[b * kN + 3], QOR_NOT_READY);
        EXPECT_EQ(values[b * kN + 8], alone.update(prices[b * kN + 8], 14.0f, 0.0f));
    }
}

TEST(VexaLockstep, NothingIsWrittenForEmptyBlocksOrMissingArrays) {
    qor::VexaState s = fresh_state();
    auto a = arrays_of(s);
    const qor::VexaState before = s;
    float price = 100.0f, length = 14.0f, phase = 0.0f, value = 7.0f;
    VEXA_UPDATE_MANY(0, 1, &price, &length, &phase, &value, nullptr, a.data());
    VEXA_UPDATE_MANY(1, -1, &price, &length, &phase, &value, nullptr, a.data());
    VEXA_UPDATE_MANY(1, 1, nullptr, &length, &phase, &value, nullptr, a.data());
    VEXA_UPDATE_MANY(1, 1, &price, &length, nullptr, &value, nullptr, a.data());
    VEXA_UPDATE_MANY(1, 1, &price, &length, &phase, &value, nullptr, nullptr);
    EXPECT_EQ(value, 7.0f);
    EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
}

// Ordinary series are in the lanes' common path (so the vector forms
// compute them) from bar 129 on, once the band filter's window is full (the
// first computation gives it 30 samples at bar 31), and a damaged one is
// not.
TEST(VexaLockstep, OrdinarySeriesRunInLanes) {
    constexpr std::size_t kFirstInLanes = 128;  // 0-based: bar 129
    const std::vector<float> prices = walk(7, 200);
    qor::Vexa average;
    for (std::size_t b = 0; b < prices.size(); ++b) {
        average.update(prices[b], b % 50 == 0 ? 30.0f : 14.0f, 0.0f);
        qor::VexaState s = average.state();
        EXPECT_EQ(ls::in_common_path(arrays_of(s).data()), b >= kFirstInLanes) << "bar " << b;
    }
    qor::VexaState s = average.state();
    EXPECT_TRUE(ls::in_common_path(arrays_of(s).data()));
    qor::VexaState unsorted = s;
    std::swap(unsorted.sort_window[40], unsorted.sort_window[41]);
    EXPECT_FALSE(ls::in_common_path(arrays_of(unsorted).data()));
    const float nan = kNaN;
    std::memcpy(s.filter[1].bytes, &nan, sizeof nan);  // the ten-sample sum
    EXPECT_FALSE(ls::in_common_path(arrays_of(s).data()));
}

// The lanes as this test builds them (2 doubles a vector, any x86 runs it):
// exact with every rounding, and each rounding dropped shows on the fixture.
TEST(VexaLockstep, DroppingAnyRoundingBreaksTheMatch) {
    const Fixture f = fixture(8, 8, 800, 6);
    const auto lanes = [](const ls::Block& block) { ls::run_block<2, 2>(block); };
    qor::skipped_rounding = -1;
    EXPECT_TRUE(matches_alone(f, lanes, 6));
    for (ls::Rounding where :
         {ls::Rounding::distance, ls::Rounding::band, ls::Rounding::dynamic_exponent,
          ls::Rounding::first_stage, ls::Rounding::second_stage, ls::Rounding::step,
          ls::Rounding::result, ls::Rounding::raw_sum, ls::Rounding::band_sum}) {
        qor::skipped_rounding = static_cast<int>(where);
        EXPECT_FALSE(matches_alone(f, lanes, 6)) << "rounding " << static_cast<int>(where);
    }
    qor::skipped_rounding = -1;
}

}  // namespace
