// The indicators' results over seeded series, held to digests recorded from
// the plain step-by-step version of the code, before any optimisation. Every
// optimisation must keep every result and every state cell to the bit; a
// digest covers each bar's result and the final contents of all arrays. The
// average's reference form (vexa/reference/) must give the same digests. A
// failing digest says only that something changed; tests/vexa_reference_test
// names the first bar and cell where the average leaves its reference form.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "qor/rsi.hpp"
#include "qor/vexa.hpp"
#include "tests/support/random_walk.hpp"
#include "tests/support/vexa_forms.hpp"

namespace qor {
namespace {

// FNV-1a, 64 bits.
class Digest {
  public:
    void add(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) hash_ = (hash_ ^ bytes[i]) * 0x100000001b3ULL;
    }
    void add(float x) { add(&x, sizeof x); }
    std::uint64_t value() const { return hash_; }

  private:
    std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// With QOR_PRINT_DIGESTS set, prints the digests instead of checking them
// (how the table below was made).
void expect_digest(const char* name, std::uint64_t got, std::uint64_t want) {
    if (std::getenv("QOR_PRINT_DIGESTS") != nullptr) {
        std::printf("%s: 0x%016llxULL\n", name, static_cast<unsigned long long>(got));
        return;
    }
    EXPECT_EQ(got, want) << name;
}

// The average's digests come from either form: the step-by-step reference
// form must give the digests recorded from the plain code too.
std::uint64_t vexa_digest(test::Form form, const std::vector<float>& prices,
                          const std::vector<float>& lengths, const std::vector<float>& phases) {
    VexaState series;
    test::vexa_init(series, form);
    Digest d;
    for (std::size_t i = 0; i < prices.size(); ++i) {
        d.add(test::vexa_update(series, form, prices[i], lengths[i % lengths.size()],
                                phases[i % phases.size()]));
    }
    d.add(&series, sizeof series);
    return d.value();
}

std::uint64_t rsi_digest(const std::vector<float>& prices, const std::vector<float>& lengths) {
    Rsi series;
    Digest d;
    for (std::size_t i = 0; i < prices.size(); ++i) {
        d.add(series.update(prices[i], lengths[i % lengths.size()]));
    }
    d.add(&series.state(), sizeof(RsiState));
    return d.value();
}

TEST(Golden, AdaptiveAverageAtFixedLengthsAndPhases) {
    const std::uint64_t expected[] = {
        0xe456e59299322f32ULL, 0x431c220b6f828933ULL, 0x0bd2f2a4367531feULL, 0xbbf85eda6d2f6219ULL,
        0x836fd1d63261483eULL, 0xfcc84bfd84ba84ecULL, 0xfe419a0739cb43a9ULL, 0x8834721f25d26d29ULL,
        0x652a612366868679ULL, 0x9dfe44a4f67abc43ULL, 0xbefa479afa1fe3d8ULL, 0x6c0c01b04c388381ULL,
        0xd63526c510ca5053ULL, 0x015fe16db6be89bdULL, 0x51ed100cd21f89ecULL, 0x4175ebfeb1c41e68ULL,
        0x66f5a003511d0fabULL, 0x43b0e9cc3a614904ULL, 0x2ac8c1fdf32b6981ULL, 0xe4ad725480e8955eULL,
        0x2ab412ee0185bf7bULL, 0xc7f989a50ff8b2f9ULL, 0xd1a51525f00a32caULL, 0xaeb14e8909e22d5bULL,
        0x010c32597cca65daULL, 0xd41f182ddec8bda3ULL, 0x8239ef60ab512fdbULL, 0xbf5c236720c02c90ULL,
        0xaef8c06af2c91fcaULL, 0x678bdcaad755306dULL, 0x454cd994f48daa24ULL, 0xf292b076b844900dULL,
        0xeb3d620d273f4544ULL, 0xed10c2b1bbf3dbc7ULL, 0x8dd5ce1e36cb71bdULL, 0xf3ee48c6b5db28fdULL,
        0xb6fdd78a290a377cULL, 0x6a90082673ef37f3ULL, 0x082db87fd0d19c42ULL, 0x7ac459cb61ac2e1dULL,
        0xb4de7249b79e174aULL, 0xcd52034afb77117dULL, 0x92d51e243e01093cULL, 0x2044d601fda9c9c5ULL,
    };
    const float lengths[] = {0.5f, 1.0f, 1.1f, 2.0f, 3.0f, 9.0f, 14.0f, 14.2f, 50.0f, 100.0f, 1e6f};
    const float phases[] = {-150.0f, -30.0f, 0.0f, 100.0f};
    for (test::Form form : {test::Form::fast, test::Form::reference}) {
        std::size_t row = 0;
        for (float length : lengths) {
            for (float phase : phases) {
                char name[80];
                std::snprintf(name, sizeof name, "%s, length %g phase %g", test::name_of(form),
                              static_cast<double>(length), static_cast<double>(phase));
                const auto seed = static_cast<std::uint32_t>(row + 1);
                expect_digest(name,
                              vexa_digest(form, test::random_walk(seed, 2000), {length}, {phase}),
                              expected[row]);
                ++row;
            }
        }
    }
}

TEST(Golden, AdaptiveAverageWithMovingParametersAndOddPrices) {
    // Lengths and phases that change from bar to bar, a flat start, prices
    // that are not finite, swings near the float limit and tiny prices.
    std::vector<float> prices = test::random_walk(77, 3000);
    std::fill_n(prices.begin(), 40, 50.0f);
    prices[700] = std::numeric_limits<float>::quiet_NaN();
    prices[701] = std::numeric_limits<float>::infinity();
    std::vector<float> extreme = test::random_walk(5, 600);
    const float big = std::numeric_limits<float>::max();
    for (std::size_t i = 200; i < 260; ++i) extreme[i] = (i % 2 == 0 ? 1.0f : -1.0f) * big;
    for (std::size_t i = 300; i < 320; ++i) extreme[i] = 1e-30f * static_cast<float>(i);

    const std::vector<float> lengths = test::uniform_values(99, 3000, 0.0, 120.0);
    const std::vector<float> phases = test::uniform_values(98, 3000, -120.0, 120.0);
    for (test::Form form : {test::Form::fast, test::Form::reference}) {
        SCOPED_TRACE(test::name_of(form));
        expect_digest("moving parameters", vexa_digest(form, prices, lengths, phases),
                      0x62db14322c407a20ULL);
        // Recorded again once swings at the float limit left finite cells:
        // before, their distances overflowed to infinity.
        expect_digest("extreme prices", vexa_digest(form, extreme, {14.0f}, {0.0f}),
                      0xc47809dd9d653968ULL);
    }
}

// Prices up to 1e30 in size, swinging from one sign to the other through the
// warm-up and later, at a short and a long length: recorded before the
// average learnt to keep the cells finite at the float limit, which must not
// change any of these results.
TEST(Golden, AdaptiveAverageWithSwingsUpTo1e30) {
    std::vector<float> swings = test::random_walk(31, 3000);
    for (std::size_t i = 0; i < 100; ++i) swings[i] = (i % 2 == 0 ? 1.0f : -1.0f) * 1e30f;
    for (std::size_t i = 1500; i < 1540; ++i) swings[i] = (i % 3 == 0 ? -1e30f : 1e30f);
    const std::vector<float> spread = test::uniform_values(32, 3000, -1e30, 1e30);
    const float lengths[] = {14.0f, 1000.0f, 5000.0f};
    const std::uint64_t expected[] = {
        0xafc2ba1a7cac78c1ULL, 0xbaf088f580ffdbb1ULL, 0x6ce349655831d29dULL,
        0x87f73692a44be03eULL, 0xa42f0d77e0320fd7ULL, 0xdfe264a811122a4fULL,
    };
    for (test::Form form : {test::Form::fast, test::Form::reference}) {
        std::size_t row = 0;
        for (float length : lengths) {
            char name[80];
            std::snprintf(name, sizeof name, "%s, swings, length %g", test::name_of(form),
                          static_cast<double>(length));
            expect_digest(name, vexa_digest(form, swings, {length}, {50.0f}), expected[row++]);
            std::snprintf(name, sizeof name, "%s, spread, length %g", test::name_of(form),
                          static_cast<double>(length));
            expect_digest(name, vexa_digest(form, spread, {length}, {-50.0f}), expected[row++]);
        }
    }
}

TEST(Golden, IndexAtSeveralLengths) {
    const std::uint64_t expected[] = {
        0x62636c9eaa2ec1beULL, 0x5107befca6f46e38ULL, 0xf6732c51312cd08cULL, 0x65db8d14e4205b58ULL,
        0x92ad2d5e190f58efULL, 0x2e181769c553d58bULL, 0x4e13d9898211fc44ULL,
    };
    const float lengths[] = {-5.0f, 0.5f, 5.0f, 14.0f, 14.2f, 200.0f, 1e9f};
    std::size_t row = 0;
    for (float length : lengths) {
        char name[64];
        std::snprintf(name, sizeof name, "index length %g", static_cast<double>(length));
        const auto seed = static_cast<std::uint32_t>(100 + row);
        expect_digest(name, rsi_digest(test::random_walk(seed, 3000), {length}), expected[row]);
        ++row;
    }
    expect_digest(
        "index with moving lengths",
        rsi_digest(test::random_walk(200, 3000), test::uniform_values(201, 3000, -3.0, 40.0)),
        0x51568637151c9198ULL);
}

}  // namespace
}  // namespace qor
