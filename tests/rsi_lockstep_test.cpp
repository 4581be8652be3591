// The index over many series at once (RSI_UPDATE_MANY) against RSI_UPDATE2
// one series and one bar at a time: every value, every ready flag and every
// state cell bit for bit, at every block end, with each vector unit this
// processor has, on walks, gaps, flat openings and restarts, jumps, extreme
// and subnormal prices and lengths of every kind per bar. A copy of the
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
#include <vector>

#include "ground/cpu.hpp"
#include "qor/rsi.hpp"
#include "rsi/lockstep_kernel.hpp"
#include "rsi/rsi.hpp"
#include "tests/support/lockstep_checks.hpp"
#include "tests/support/random_walk.hpp"

namespace {

using State = std::array<Cell, QOR_RSI_STATE_CELLS>;

// The lanes name the float cells by number, as the export does.
namespace ls = qor::rsi_lockstep;
namespace cells = qor::rsi_cells;
static_assert(ls::kMoved == cells::fMoved.index && ls::kPrice == cells::fPrice.index &&
              ls::kPrevPrice == cells::fPrevPrice.index && ls::kAlpha == cells::fAlpha.index &&
              ls::kBeta == cells::fBeta.index && ls::kFirstAverage == cells::fMom1a.index &&
              ls::kFirstAverage + ls::kAverages / 2 == cells::fAbs1a.index &&
              ls::kFirstAverage + ls::kAverages - 1 == cells::fAbs3b.index);

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kMax = std::numeric_limits<float>::max();
constexpr unsigned char kHostByte = 0xA5;

// What one series is made of. The plain kinds come first, so that whole
// vectors of them run in lanes; the wild ones send their groups to the
// export.
enum class Kind {
    walk,          // a walk around 100 that stands still 20 bars in 500
    gaps,          // the walk with 17 % of its bars NaN, +inf or -inf
    flat_opening,  // opens flat, stays flat now and then: start calls and restarts
    lengths,       // flat openings, with a length per bar of every kind
    subnormal,     // a walk of subnormal prices
    around_zero,   // a walk through 0, whose changes are not all exact in float
    jumps,         // a walk that jumps by factors up to 1e30 and back
    extreme,       // odd prices: the float limits, tiny, zero, runs
    alternating,   // +-3e38 in turn for a while, then a walk
};
constexpr std::array kPlainKinds{Kind::walk,    Kind::gaps,      Kind::flat_opening,
                                 Kind::lengths, Kind::subnormal, Kind::around_zero};
constexpr std::array kWildKinds{Kind::jumps, Kind::extreme, Kind::alternating};

std::vector<float> walk(std::uint32_t seed, std::size_t bars, double start = 100.0) {
    using namespace qor::test;
    return random_walk(seed, bars, {start, stretches(3.5, 3.5), free_walk});
}

// Every kind of length a host may pass: below and at -2, NaN, infinite,
// between -2 and 1, ordinary, beyond the largest period.
constexpr std::array kOddLengths{kNaN, kInf, -kInf, -2.0f, -3.0f, -1.5f, 0.5f, 1.0f,
                                 2.5f, 5.0f, 14.0f, 14.5f, 50.0f, 4e4f,  1e9f, kMax};

struct Series {
    std::vector<float> prices;
    std::vector<float> lengths;
};

Series series_of(Kind kind, std::uint32_t seed, std::size_t bars) {
    std::mt19937 rng(seed);
    Series s{walk(seed, bars), std::vector<float>(bars, 14.0f)};
    const auto roll = [&](std::uint32_t n) { return rng() % n; };
    const auto flatten = [&](std::size_t from, std::size_t n) {
        for (std::size_t b = from; b < std::min(bars, from + n); ++b) s.prices[b] = s.prices[from];
    };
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
        case Kind::lengths:
            for (float& l : s.lengths) l = kOddLengths[roll(kOddLengths.size())];
            [[fallthrough]];
        case Kind::flat_opening:
            flatten(0, 1 + roll(60));
            for (std::size_t b = 200; b < bars; b += 200 + roll(400)) flatten(b, 1 + roll(80));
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
    std::vector<State> states;
};

// `series` series: the first `plain` of the plain kinds, the rest mixed.
Fixture fixture(std::size_t series, std::size_t plain, std::size_t bars, std::uint32_t seed) {
    Fixture f{series, bars, std::vector<float>(series * bars), std::vector<float>(series * bars),
              std::vector<State>(series)};
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < series; ++i) {
        const Kind kind = i < plain        ? kPlainKinds[rng() % kPlainKinds.size()]
                          : rng() % 2 == 0 ? kWildKinds[rng() % kWildKinds.size()]
                                           : kPlainKinds[rng() % kPlainKinds.size()];
        const Series s = series_of(kind, seed * 1000 + static_cast<std::uint32_t>(i), bars);
        for (std::size_t b = 0; b < bars; ++b) {
            f.prices[b * series + i] = s.prices[b];
            f.lengths[b * series + i] = s.lengths[b];
        }
        for (Cell& c : f.states[i]) std::memset(c.bytes + 4, kHostByte, 4);
        RSI_INIT2(f.states[i].data());
    }
    return f;
}

// The yardstick: each series alone through RSI_UPDATE2.
struct Run {
    std::vector<float> values;
    std::vector<std::uint8_t> ready;
    std::vector<State> states;
};

bool ready_after(const State& s) {
    qor::RsiState copy;
    std::memcpy(copy.cells.data(), s.data(), sizeof s);
    return qor::Rsi(copy).ready();
}

// Runs bars [b0, b1) of the fixture's series through the export into `run`.
void run_alone(const Fixture& f, Run& run, std::size_t b0, std::size_t b1) {
    for (std::size_t i = 0; i < f.series; ++i) {
        for (std::size_t b = b0; b < b1; ++b) {
            const std::size_t at = b * f.series + i;
            run.values[at] = RSI_UPDATE2(f.prices[at], f.lengths[at], run.states[i].data());
            run.ready[at] = ready_after(run.states[i]) ? 1 : 0;
        }
    }
}

::testing::AssertionResult same_states(const std::vector<State>& a, const std::vector<State>& b,
                                       std::size_t bar) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (std::size_t k = 0; k < a[i].size(); ++k) {
            if (std::memcmp(a[i][k].bytes, b[i][k].bytes, sizeof(Cell)) != 0) {
                return ::testing::AssertionFailure()
                       << "series " << i << " cell " << k << " differs after bar " << bar;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

using BlockRunner = std::function<void(const qor::rsi_lockstep::Block&)>;

// Runs the fixture in blocks of random lengths through `runner` and alone,
// comparing values and ready flags everywhere and every state at every
// block end.
::testing::AssertionResult matches_alone(const Fixture& f, const BlockRunner& runner,
                                         std::uint32_t seed, std::size_t longest_block = 700) {
    Run alone{std::vector<float>(f.prices.size()), std::vector<std::uint8_t>(f.prices.size()),
              f.states};
    Run many = alone;
    std::vector<Cell*> addresses(f.series);
    for (std::size_t i = 0; i < f.series; ++i) addresses[i] = many.states[i].data();
    return qor::test::in_random_blocks(
        f.bars, seed, longest_block, [&](std::size_t b0, std::size_t b1, std::mt19937&) {
            const std::size_t at = b0 * f.series;
            runner({f.series, b1 - b0, f.prices.data() + at, f.lengths.data() + at,
                    many.values.data() + at, many.ready.data() + at, addresses.data()});
            run_alone(f, alone, b0, b1);
            if (auto r = qor::test::same_rows(many, alone, f.series, f.prices.data(), b0, b1); !r) {
                return r;
            }
            if (auto r = same_states(many.states, alone.states, b1 - 1); !r) return r;
            return ::testing::AssertionSuccess();
        });
}

// 61 series: whole interleaved groups, single groups and a remainder for
// both widths; 4,000 bars.
constexpr std::size_t kSeries = 61;
constexpr std::size_t kPlain = 32;
constexpr std::size_t kBars = 4000;

TEST(RsiLockstep, EveryUnitMatchesEachSeriesAlone) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        const Fixture f = fixture(kSeries, kPlain, kBars, seed);
        for (qor::VectorIsa isa : qor::test::runnable_isas()) {
            SCOPED_TRACE(std::string(qor::vector_isa_name(isa)) + ", seed " + std::to_string(seed));
            const auto unit = [isa](const auto& block) { qor::rsi_lockstep::run(isa, block); };
            EXPECT_TRUE(matches_alone(f, unit, seed));
            // Blocks longer than the bars after which the lanes check their states again.
            EXPECT_TRUE(matches_alone(f, unit, seed, kBars));
        }
    }
}

TEST(RsiLockstep, ExportMatchesEachSeriesAloneWithAnyReadyAndNullStates) {
    const Fixture f = fixture(kSeries, kPlain, kBars, 4);
    EXPECT_TRUE(matches_alone(
        f,
        [](const auto& b) {
            RSI_UPDATE_MANY(static_cast<std::int32_t>(b.series), static_cast<std::int32_t>(b.bars),
                            b.prices, b.lengths, b.values, b.ready, b.states);
        },
        4));

    // Without ready flags; a null state answers not ready, the others go on.
    std::vector<State> states(9);
    std::vector<Cell*> addresses;
    for (State& s : states) {
        RSI_INIT2(s.data());
        addresses.push_back(s.data());
    }
    addresses[3] = nullptr;
    const std::vector<float> prices = walk(5, 9 * 100);
    const std::vector<float> lengths(prices.size(), 14.0f);
    std::vector<float> values(prices.size());
    RSI_UPDATE_MANY(9, 100, prices.data(), lengths.data(), values.data(), nullptr,
                    addresses.data());
    for (std::size_t b = 0; b < 100; ++b) EXPECT_EQ(values[b * 9 + 3], QOR_NOT_READY);
    qor::Rsi alone;
    for (std::size_t b = 0; b < 100; ++b) {
        EXPECT_EQ(values[b * 9 + 8], alone.update(prices[b * 9 + 8], 14.0f));
    }
}

TEST(RsiLockstep, NothingIsWrittenForEmptyBlocksOrMissingArrays) {
    State s{};
    RSI_INIT2(s.data());
    Cell* address = s.data();
    const State before = s;
    float price = 100.0f, length = 14.0f, value = 7.0f;
    RSI_UPDATE_MANY(0, 1, &price, &length, &value, nullptr, &address);
    RSI_UPDATE_MANY(1, -1, &price, &length, &value, nullptr, &address);
    RSI_UPDATE_MANY(1, 1, nullptr, &length, &value, nullptr, &address);
    RSI_UPDATE_MANY(1, 1, &price, &length, &value, nullptr, nullptr);
    EXPECT_EQ(value, 7.0f);
    EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
}

// The lanes as this test builds them (2 doubles a vector, any x86 runs it):
// exact with every rounding, and each rounding dropped shows on the fixture.
TEST(RsiLockstep, DroppingAnyRoundingBreaksTheMatch) {
    const Fixture f = fixture(12, 12, 1500, 6);
    const auto lanes = [](const ls::Block& block) { ls::run_block<2, 3>(block); };
    qor::skipped_rounding = -1;
    EXPECT_TRUE(matches_alone(f, lanes, 6));
    for (ls::Rounding where : {ls::Rounding::momentum, ls::Rounding::first_average,
                               ls::Rounding::second_average, ls::Rounding::stage_output}) {
        qor::skipped_rounding = static_cast<int>(where);
        EXPECT_FALSE(matches_alone(f, lanes, 6)) << "rounding " << static_cast<int>(where);
    }
    qor::skipped_rounding = -1;
}

}  // namespace
