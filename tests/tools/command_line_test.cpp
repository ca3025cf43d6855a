// The tools' number parser: the whole argument or a number inside one, its range, and finite
// real numbers.
#include "command_line.h"

#include <cfloat>
#include <climits>

#include "gtest/gtest.h"

namespace {

// Rows are judged twice, by the returned bool and by what v holds afterwards, so a parser that
// stored its number before checking the range would fail here on "256" even though it returned
// false.
TEST(ParseWholeNumber, TheWholeTextInRange)
{
    // Both limits belong to the range: 255 passes with hi 255, and 256 does not. In the refused
    // rows value is a filler that the loop does not read.
    struct Case {
        const char *why, *text;
        long lo, hi;
        bool ok;
        int value;
    } cases[] = {
        {"plain", "17", 0, 255, true, 17},
        {"the bounds themselves", "255", 0, 255, true, 255},
        {"a sign and leading blanks, as strtol reads", " +7", 0, 255, true, 7},
        {"the int range's top", "2147483647", 1, INT_MAX, true, INT_MAX},
        {"below the range", "-1", 0, 255, false, 0},
        {"above the range", "256", 0, 255, false, 0},
        {"past long's range", "99999999999999999999", 0, INT_MAX, false, 0},
        {"text after the digits", "12x", 0, 255, false, 0},
        {"a trailing blank", "12 ", 0, 255, false, 0},
        {"no digits", "-", 0, 255, false, 0},
        {"empty", "", 0, 255, false, 0},
        {"not hex: the x stops it", "0x10", 0, 255, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // -99 differs from the value of all the accepted rows, so finding it afterwards proves
        // that nothing was stored.
        int v = -99;
        EXPECT_EQ(ParseWholeNumber(c.text, c.lo, c.hi, &v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : -99) << "a refusal leaves *out as it was";
    }
}

TEST(ReadWholeNumber, ANumberInsideALongerArgument)
{
    // rest is the text that *end must point at after a successful read: "800x400" gives 800 and
    // leaves "x400". The refused rows hold nullptr because end must then stay as it was.
    struct Case {
        const char *why, *text;
        bool ok;
        int value;
        const char *rest;
    } cases[] = {
        {"stops at the separator", "800x400", true, 800, "x400"},
        {"the whole text", "16", true, 16, ""},
        {"must start with a digit: no sign", "+20", false, 0, nullptr},
        {"must start with a digit: no blank", " 20", false, 0, nullptr},
        {"below the range", "15x", false, 0, nullptr},
        {"above the range", "10001", false, 0, nullptr},
        {"empty", "", false, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const char *end = nullptr;
        int v = -99;
        // The range 16 to 10000 is fixed for the whole table: "16" passes as the lower limit
        // itself, while "15x" and "10001" miss by one on either side.
        EXPECT_EQ(ReadWholeNumber(c.text, &end, 16, 10000, &v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
            EXPECT_STREQ(end, c.rest);
        } else {
            EXPECT_EQ(v, -99);
            EXPECT_EQ(end, nullptr);
        }
    }
}

TEST(ParseRealNumber, TheWholeTextFinite)
{
    // Hexadecimal text has rows of its own because strtod would accept it: "0x10" reads as 16
    // there, so the parser has to turn it away itself.
    struct Case {
        const char *why, *text;
        bool ok;
        double value;
    } cases[] = {
        {"decimal", "1.5", true, 1.5},
        {"signed with an exponent", "-2.5e3", true, -2500},
        {"leading blanks, as strtod reads", "  4", true, 4},
        {"infinity", "inf", false, 0},
        {"not a number", "nan", false, 0},
        {"past the double range", "1e999", false, 0},
        {"text after it", "1.5mm", false, 0},
        {"a trailing blank", "1.5 ", false, 0},
        {"empty", "", false, 0},
        {"hexadecimal", "0x10", false, 0},
        {"a hexadecimal float", "0x1p4", false, 0},
        {"an upper-case hexadecimal", "0X10", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        double v = -99;
        EXPECT_EQ(ParseRealNumber(c.text, &v), c.ok);
        // An exact comparison works because 1.5, -2500 and 4 are all exact in binary.
        EXPECT_EQ(v, c.ok ? c.value : -99);
    }
}

// What a float holds: its largest magnitude, not past it (where it would become inf).
TEST(ParseFloatNumber, WithinTheFloatRange)
{
    // The two ends of the range are treated differently: 1e39 would become infinity and is
    // refused, while 1e-50 is too small for a float and is accepted as 0.
    struct Case {
        const char *why, *text;
        bool ok;
        float value;
    } cases[] = {
        {"decimal", "1.5", true, 1.5f},
        {"the largest float", "3.4028234e38", true, FLT_MAX},
        {"the largest float, negative", "-3.4028234e38", true, -FLT_MAX},
        {"past the float range", "1e39", false, 0},
        {"past it, negative", "-3.5e38", false, 0},
        {"past the double range", "1e400", false, 0},
        {"below the float's smallest: towards 0", "1e-50", true, 0.0f},
        {"hexadecimal", "0x10", false, 0},
        {"text after it", "16abc", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        float v = -99;
        EXPECT_EQ(ParseFloatNumber(c.text, &v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : -99);
    }
}

// Label values as --only lists them.
TEST(ParseLabelValues, CommaSeparatedWholeNumbers)
{
    // An empty values list doubles as the mark of a refusal, so this table cannot express a
    // successful parse that yields no numbers.
    struct Case {
        const char *why, *text;
        std::vector<long long> values;  // empty: refused
    } cases[] = {
        {"one", "7", {7}},
        {"several, signed, past 32 bits", "3,-2,+4,9000000000", {3, -2, 4, 9000000000LL}},
        {"the 64-bit limits", "-9223372036854775808,9223372036854775807", {LLONG_MIN, LLONG_MAX}},
        {"past them", "9223372036854775808", {}},
        {"an empty item", "1,,2", {}},
        {"a trailing comma", "1,", {}},
        {"nothing", "", {}},
        {"a blank before a number", "1, 2", {}},
        {"a fraction", "1.5", {}},
        {"text after a number", "4x", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<long long> got;
        // Success is expected exactly where the row lists numbers. After a refusal the content of
        // got is left unchecked, unlike the sentinel tests above.
        EXPECT_EQ(ParseLabelValues(c.text, &got), !c.values.empty());
        if (!c.values.empty()) {
            EXPECT_EQ(got, c.values);
        }
    }
}

} // namespace
