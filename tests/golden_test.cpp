// The indicators' results over the golden series (support/golden_cases.hpp),
// held to digests recorded from the plain step-by-step version of the code,
// before any optimisation. Every optimisation must keep every result and
// every state cell to the bit; the average's reference form (vexa/reference/)
// must give the same digests. A failing digest says only that something
// changed; tests/vexa_reference_test names the first bar and cell where the
// average leaves its reference form.
//
// The digests hold too with the caller's floating-point environment set the
// way a fast-math program or a Windows host may leave it, which the exports
// must neither be swayed by nor disturb.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qor_aux.h"
#include "tests/support/golden_cases.hpp"
#include "tests/support/host_env.hpp"
#include "vexa/reference/vexa_reference.hpp"

namespace qor {
namespace {

namespace golden = test::golden;

// With QOR_PRINT_DIGESTS set, also prints the digests (how the tables in
// golden_cases.hpp are made); they are checked all the same.
void expect_digest(const std::string& name, std::uint64_t got, std::uint64_t want) {
    if (std::getenv("QOR_PRINT_DIGESTS") != nullptr) {
        std::printf("%s: 0x%016llxULL\n", name.c_str(), static_cast<unsigned long long>(got));
    }
    EXPECT_EQ(got, want) << name;
}

// Through the exports and through the reference form.
void expect_average_digests(const std::vector<golden::Case>& cases) {
    for (const golden::Case& c : cases) {
        expect_digest("fast, " + c.name, golden::vexa_digest(c, VEXA_INIT2, VEXA_UPDATE2),
                      c.expected);
        expect_digest("reference, " + c.name,
                      golden::vexa_digest(c, reference::VEXA_INIT2, reference::VEXA_UPDATE2),
                      c.expected);
    }
}

TEST(Golden, AdaptiveAverageAtFixedLengthsAndPhases) {
    expect_average_digests(golden::average_fixed_cases());
}

TEST(Golden, AdaptiveAverageWithMovingParametersAndOddPrices) {
    expect_average_digests(golden::average_odd_cases());
}

TEST(Golden, AdaptiveAverageWithSwingsUpTo1e30) {
    expect_average_digests(golden::average_swing_cases());
}

TEST(Golden, AdaptiveAverageOverALongSeriesWithMovingParameters) {
    expect_average_digests(golden::average_long_cases());
}

TEST(Golden, IndexAtSeveralLengths) {
    for (const golden::Case& c : golden::index_cases()) {
        expect_digest(c.name, golden::rsi_digest(c, RSI_INIT2, RSI_UPDATE2), c.expected);
    }
}

TEST(Golden, SameUnderTheHostsFloatingPointEnvironment) {
    const golden::Exports linked{VEXA_INIT2, VEXA_UPDATE2, RSI_INIT2, RSI_UPDATE2};
    const std::vector<golden::Case> averages = golden::average_cases();
    const std::vector<golden::Case> indexes = golden::index_cases();
    for (const test::host_env::Env& env : test::host_env::hostile_envs()) {
        SCOPED_TRACE(env.name);
        std::vector<std::uint64_t> got;
        const test::host_env::Words after = test::host_env::run_under(
            env, [&] { got = golden::digests(linked, averages, indexes); });
        EXPECT_EQ(after, test::host_env::wanted_words(env)) << "the caller's control words changed";
        for (std::size_t i = 0; i < averages.size(); ++i) {
            EXPECT_EQ(got[i], averages[i].expected) << averages[i].name;
        }
        for (std::size_t i = 0; i < indexes.size(); ++i) {
            EXPECT_EQ(got[averages.size() + i], indexes[i].expected) << indexes[i].name;
        }
    }
}

// Subnormal prices: flushed to zero, as a caller's denormals-are-zero would
// flush them, they would change every cell. So the same series under the
// caller's environments show that each export reads its float arguments only
// once it has fixed the environment, and gives its result back before the
// caller's returns (a result computed after would round the caller's way).
TEST(Golden, SubnormalPricesGiveTheSameUnderTheHostsFloatingPointEnvironment) {
    constexpr double kSubnormal = 1e-39;  // below the least normal float, 1.2e-38
    std::vector<float> tiny = test::uniform_values(41, 400, -kSubnormal, kSubnormal);
    std::vector<float> mixed = test::random_walk(42, 400);
    for (std::size_t i = 0; i < mixed.size(); i += 3) mixed[i] = tiny[i];
    const std::vector<golden::Case> averages = {
        {"subnormal prices", tiny, {14.0f}, {0.0f}, 0},
        {"some subnormal prices", mixed, {5.0f}, {100.0f}, 0},
    };
    const std::vector<golden::Case> indexes = {
        {"subnormal prices", tiny, {14.0f}, {}, 0},
        {"some subnormal prices", mixed, {5.0f}, {}, 0},
    };
    const golden::Exports linked{VEXA_INIT2, VEXA_UPDATE2, RSI_INIT2, RSI_UPDATE2};
    const std::vector<std::uint64_t> wanted = golden::digests(linked, averages, indexes);
    for (const test::host_env::Env& env : test::host_env::hostile_envs()) {
        SCOPED_TRACE(env.name);
        std::vector<std::uint64_t> got;
        test::host_env::run_under(env, [&] { got = golden::digests(linked, averages, indexes); });
        EXPECT_EQ(got, wanted);
    }
}

}  // namespace
}  // namespace qor
