// Option values: numbers within the range the tool accepts.
#include "cli/options.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cli/errors.hpp"

namespace qor::cli {
namespace {

// The message of the UsageError that `call` throws; empty when it returns.
template <class Call>
std::string refusal(Call call) {
    // The message is copied into the string before the exception is gone. Only UsageError is
    // caught; another exception passes through and fails the test that called.
    try {
        call();
        return {};
    } catch (const UsageError& e) {
        return e.what();
    }
}

TEST(OptionFloat, AcceptsNumbersInRangeAndNamesTheOptionOtherwise) {
    struct Case {
        const char* text;
        float value;        // when accepted
        const char* error;  // else
    };
    // Both ends of the range belong to it: 1 and 1e6 pass, 0.5 and 1000001 do not. A float holds
    // 1000001 exactly, so it is not rounded down onto the limit. "nan" and "inf" do read as
    // numbers, which is why they get the range message and not the other one.
    const Case cases[] = {
        {"14", 14.0f, nullptr},
        {"14.5", 14.5f, nullptr},
        {"1", 1.0f, nullptr},
        {"1e6", 1e6f, nullptr},
        {"0.5", 0, "--length 0.5 is out of range: 1 to 1000000"},
        {"1000001", 0, "--length 1000001 is out of range: 1 to 1000000"},
        {"nan", 0, "--length nan is out of range: 1 to 1000000"},
        {"inf", 0, "--length inf is out of range: 1 to 1000000"},
        {"abc", 0, "--length: \"abc\" is not a number"},
        {"", 0, "--length: \"\" is not a number"},
        {"14,5", 0, "--length: \"14,5\" is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        float value = 0.0f;
        // An accepted row expects the empty string, since std::string must not be compared with a
        // null pointer. When the call throws, the assignment never happens and value stays 0.
        EXPECT_EQ(refusal([&] { value = option_float("--length", c.text, kVexaLengthRange); }),
                  c.error ? c.error : "");
        if (!c.error) {
            EXPECT_EQ(value, c.value);
        }
    }
    // The lower end is included, and a value just under it is refused, not clamped.
    EXPECT_EQ(option_float("--phase", "-100", kPhaseRange), -100.0f);
    EXPECT_THROW(option_float("--phase", "-100.01", kPhaseRange), UsageError);
}

TEST(OptionInt, AcceptsWholeNumbersInRange) {
    struct Case {
        const char* text;
        int value;
        const char* error;
    };
    // A number too long for a 32-bit int is still reported as out of range, with its digits as
    // typed, and 2.5 is refused rather than cut to 2.
    const Case cases[] = {
        {"1", 1, nullptr},
        {"10", 10, nullptr},
        {"0", 0, "--slot 0 is out of range: 1 to 10"},
        {"11", 0, "--slot 11 is out of range: 1 to 10"},
        {"99999999999", 0, "--slot 99999999999 is out of range: 1 to 10"},
        {"2.5", 0, "--slot: \"2.5\" is not a whole number"},
        {"two", 0, "--slot: \"two\" is not a whole number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int value = 0;
        EXPECT_EQ(refusal([&] { value = option_int("--slot", c.text, kFirstSlot, kLastSlot); }),
                  c.error ? c.error : "");
        if (!c.error) {
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST(RunSettings, ReadLengthAndPhaseInAnyOrderAndNameWhatIsWrong) {
    struct Case {
        const char* text;
        AverageSetting setting;  // when accepted
        const char* error;       // else
    };
    // A bare number in front is the length, so "14,length=20" gives it twice, and a second bare
    // number has no meaning. What is left out takes its default: "phase=30" yields length 14, and
    // "14" yields phase 0.
    const Case cases[] = {
        {"14", {14.0f, 0.0f}, nullptr},
        {"50,phase=50", {50.0f, 50.0f}, nullptr},
        {"phase=-20,length=7.5", {7.5f, -20.0f}, nullptr},
        {"phase=30", {14.0f, 30.0f}, nullptr},
        {"", {}, "--vexa needs a setting, e.g. 14"},
        {"14,50", {}, "--vexa 14,50: \"50\" is not a setting"},
        {"14,length=20", {}, "--vexa 14,length=20: length is given twice"},
        {"14,x=3", {}, "--vexa 14,x=3: \"x=3\" is not a setting"},
        {"0", {}, "--vexa length 0 is out of range"},
        {"14,phase=101", {}, "--vexa phase 101 is out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        AverageSetting setting;
        const std::string error = refusal([&] { setting = average_setting(c.text); });
        if (c.error) {
            // The expected text is only a part of the message, so the rest may change without
            // breaking the row.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            // After a refusal the setting was never assigned, so there are no numbers to compare.
            continue;
        }
        EXPECT_EQ(error, "");
        EXPECT_EQ(setting.length, c.setting.length);
        EXPECT_EQ(setting.phase, c.setting.phase);
    }
    // An index setting is a length alone, returned as a plain float, so a phase is refused. So is
    // 40000, although kVexaLengthRange reaches 1000000.
    EXPECT_EQ(index_setting("length=5"), 5.0f);
    EXPECT_THROW(index_setting("5,phase=3"), UsageError);
    EXPECT_THROW(index_setting("40000"), UsageError);
}

}  // namespace
}  // namespace qor::cli
