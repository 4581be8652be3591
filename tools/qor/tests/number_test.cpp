// Reading cells as floats and printing floats back.
#include "cli/number.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace qor::cli {
namespace {

// The result of format_float marks where the text in the buffer ends, so the string is built from
// exactly that part and does not depend on a terminating NUL. The buffer holds kFloatTextMax
// characters, the limit that the round-trip test below measures real texts against.
std::string formatted(float v) {
    char text[kFloatTextMax];
    return std::string(text, format_float(text, v));
}

// Only rows with status ok have their value compared. For the other rows the 0.0f is a filler,
// since parse_float must hand back NaN there.
TEST(ParseFloat, ReadsCellsAndRejectsWhatIsNoNumber) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* text;
        ParseStatus status;
        float value;
    };
    // Blanks and tabs around a number are dropped, and one leading plus is allowed, but not two
    // signs. 1e-40 is still a subnormal float, while 1e-50 lies below the smallest one (about
    // 1.4e-45) and is out of range rather than rounded to 0. Marks for a missing value match in
    // any case but only as the whole cell: "-" is empty, "--" and "NAN/A" are errors.
    const Case cases[] = {
        {"100.25", ParseStatus::ok, 100.25f},
        {"  -3.5\t", ParseStatus::ok, -3.5f},
        {"+7", ParseStatus::ok, 7.0f},
        {".5", ParseStatus::ok, 0.5f},
        {"5.", ParseStatus::ok, 5.0f},
        {"1e3", ParseStatus::ok, 1000.0f},
        {"2.5E-2", ParseStatus::ok, 0.025f},
        {"1e-40", ParseStatus::ok, 1e-40f},  // subnormal, still representable
        {"inf", ParseStatus::ok, kInf},
        {"-Infinity", ParseStatus::ok, -kInf},
        {"", ParseStatus::empty, 0.0f},
        {"   ", ParseStatus::empty, 0.0f},
        {"abc", ParseStatus::not_a_number, 0.0f},
        {"1,5", ParseStatus::not_a_number, 0.0f},
        {"12abc", ParseStatus::not_a_number, 0.0f},
        {"1e", ParseStatus::not_a_number, 0.0f},
        {"0x10", ParseStatus::not_a_number, 0.0f},
        {"++1", ParseStatus::not_a_number, 0.0f},
        {"+-1", ParseStatus::not_a_number, 0.0f},
        {"1 2", ParseStatus::not_a_number, 0.0f},
        {"1e50", ParseStatus::out_of_range, 0.0f},
        {"-1e50", ParseStatus::out_of_range, 0.0f},
        {"1e-50", ParseStatus::out_of_range, 0.0f},
        {"NA", ParseStatus::empty, 0.0f},
        {"n/a", ParseStatus::empty, 0.0f},
        {" #N/A ", ParseStatus::empty, 0.0f},
        {"Null", ParseStatus::empty, 0.0f},
        {"-", ParseStatus::empty, 0.0f},
        {"--", ParseStatus::not_a_number, 0.0f},
        {"NAN/A", ParseStatus::not_a_number, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ParsedFloat parsed = parse_float(c.text);
        EXPECT_EQ(parsed.status, c.status);
        if (c.status == ParseStatus::ok) {
            // Comparing bits allows no tolerance and would also tell -0 from 0, which == does not.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(parsed.value),
                      std::bit_cast<std::uint32_t>(c.value));
        } else {
            EXPECT_TRUE(std::isnan(parsed.value));
        }
    }
    // NaN stays out of the table because its sign and payload bits are not fixed, so the bit
    // comparison would test too much. Its status is ok, not empty: the text was read as a number.
    EXPECT_TRUE(std::isnan(parse_float("nan").value));
    EXPECT_EQ(parse_float("NaN").status, ParseStatus::ok);
}

TEST(ParseNumber, ReadsTheFormatGivenAndOnlyIt) {
    struct Case {
        const char* text;
        NumberFormat format;
        float value;  // NaN: not a number in that format
    };
    // A format is the decimal mark, then the thousands mark, where 0 means none. Once a number is
    // grouped, the first group has one to three digits and each later one exactly three: "1.23,4"
    // and "1234.567,5" fail, "12.345.678,5" passes. The bytes E2 80 AF are a narrow no-break space
    // in UTF-8, which counts as the space mark; that literal is split because a hex escape would
    // otherwise swallow the digits after it.
    const Case cases[] = {
        {"105,77", {',', 0}, 105.77f},
        {"-0,5", {',', 0}, -0.5f},
        {"105.77", {',', 0}, NAN},
        {"1.234,56", {',', '.'}, 1234.56f},
        {"12.345.678,5", {',', '.'}, 12345678.5f},
        {"1.234.5", {',', '.'}, NAN},
        {"1.23,4", {',', '.'}, NAN},
        {"1234.567,5", {',', '.'}, NAN},
        {".234,5", {',', '.'}, NAN},
        {"1,234.56", {'.', ','}, 1234.56f},
        {"1,234", {'.', ','}, 1234.0f},
        {"1,2345", {'.', ','}, NAN},
        {"1 234,5", {',', ' '}, 1234.5f},
        {"1\xE2\x80\xAF"
         "234,5",
         {',', ' '},
         1234.5f},
        {"1'234.5e2", {'.', '\''}, 123450.0f},
        {"inf", {',', '.'}, INFINITY},
        {",", {',', 0}, NAN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ParsedFloat parsed = parse_number(c.text, c.format);
        // A NaN in the table stands for a refusal, so cells with status empty cannot be listed
        // there and "NA" is checked after the loop.
        if (std::isnan(c.value)) {
            EXPECT_EQ(parsed.status, ParseStatus::not_a_number);
        } else {
            EXPECT_EQ(parsed.status, ParseStatus::ok);
            EXPECT_EQ(parsed.value, c.value);
        }
    }
    EXPECT_EQ(parse_number("NA", {',', '.'}).status, ParseStatus::empty);
    // The thousands marks go and the decimal mark becomes a point.
    EXPECT_EQ(plain_text("1.234,5", {',', '.'}), "1234.5");
}

// Just above the midpoint between 1 and the next float: the nearest double is
// the midpoint itself, which a second rounding takes down to 1 (ties to
// even). Read straight into a float, the decimal goes up, as it must.
TEST(ParseFloat, RoundsTheDecimalOnceNotThroughADouble) {
    // The midpoint is 1 + 2^-24, or 1.000000059604644775390625. This text exceeds it by less than
    // 1e-18, far below the spacing of doubles near 1 (about 2.2e-16).
    const char* const text = "1.000000059604644776257986737988403547205962240695953369140625";
    const float above = std::nextafter(1.0f, 2.0f);
    // Checks the premise: if the way through a double did not give 1, the next line would prove
    // nothing about single rounding.
    EXPECT_EQ(static_cast<float>(std::strtod(text, nullptr)), 1.0f);
    EXPECT_EQ(parse_float(text).value, above);
}

TEST(FormatFloat, ShortestTextReadsBackToTheSameBits) {
    // The seed is fixed and the standard defines the generator's output, so a failure comes back
    // on the next run.
    std::mt19937 random(20240611);
    for (int i = 0; i < 100000; ++i) {
        // Each 32-bit pattern is some float, so the draw reaches subnormals, huge values and both
        // signs, not just everyday prices.
        const auto v = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
        // About one pattern in 256 is a NaN; its payload cannot survive the text "nan".
        if (std::isnan(v)) continue;
        const std::string text = formatted(v);
        SCOPED_TRACE(text);
        const ParsedFloat back = parse_float(text);
        // ASSERT ends the test at the first bad value instead of reporting up to 100000 of them.
        ASSERT_EQ(back.status, ParseStatus::ok);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(back.value), std::bit_cast<std::uint32_t>(v));
        ASSERT_LE(text.size(), std::string(kFloatTextMax, ' ').size());
    }
}

TEST(FormatFloat, PrintsPlainCases) {
    struct Case {
        float value;
        const char* text;
    };
    // Floats near 123456792 are 8 apart, so 123456790 would read back to the same value; with
    // equal length the exact digits win. 1e20 takes an exponent because that is shorter than 21
    // digits.
    const Case cases[] = {
        {100.1f, "100.1"},
        {0.0f, "0"},
        {-0.0f, "-0"},
        {123456792.0f, "123456792"},  // as short as 123456790, and exact
        {1e20f, "1e+20"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
        {std::numeric_limits<float>::quiet_NaN(), "nan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formatted(c.value), c.text);
    }
}

}  // namespace
}  // namespace qor::cli
