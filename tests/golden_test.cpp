// The indicators' results over the golden series (golden.hpp), held to the
// recorded digests: as a host calls them, and with the caller's
// floating-point environment set the way a fast-math program or a Windows
// host may leave it, which the exports must neither be swayed by nor
// disturb.
#include "golden.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host_env.hpp"

namespace qor {
namespace {

const golden::Exports kLinked{VEXA_INIT2, VEXA_UPDATE2, RSI_INIT2, RSI_UPDATE2};

// With QOR_PRINT_DIGESTS set, prints the digests instead of checking them
// (how the tables in golden.hpp were made).
void expect_digests(const std::vector<golden::Case>& cases) {
    const bool print = std::getenv("QOR_PRINT_DIGESTS") != nullptr;
    for (const golden::Case& c : cases) {
        const std::uint64_t got = golden::digest(kLinked, c);
        if (print) {
            std::printf("%s: 0x%016llxULL\n", c.name.c_str(), static_cast<unsigned long long>(got));
        } else {
            EXPECT_EQ(got, c.expected) << c.name;
        }
    }
}

TEST(Golden, AdaptiveAverageAtFixedLengthsAndPhases) {
    expect_digests(golden::average_fixed_cases());
}

TEST(Golden, AdaptiveAverageWithMovingParametersAndOddPrices) {
    expect_digests(golden::average_odd_cases());
}

TEST(Golden, AdaptiveAverageOverALongSeriesWithMovingParameters) {
    expect_digests(golden::average_long_cases());
}

TEST(Golden, IndexAtSeveralLengths) { expect_digests(golden::index_cases()); }

TEST(Golden, SameUnderTheHostsFloatingPointEnvironment) {
    const std::vector<golden::Case> cases = golden::all_cases();
    for (const host_env::Env& env : host_env::hostile_envs()) {
        SCOPED_TRACE(env.name);
        std::vector<std::uint64_t> got;
        const host_env::Words after = host_env::run_under(env, [&] {
            for (const golden::Case& c : cases) got.push_back(golden::digest(kLinked, c));
        });
        EXPECT_EQ(after, host_env::wanted_words(env)) << "the caller's control words changed";
        for (std::size_t i = 0; i < cases.size(); ++i) {
            EXPECT_EQ(got[i], cases[i].expected) << cases[i].name;
        }
    }
}

}  // namespace
}  // namespace qor
