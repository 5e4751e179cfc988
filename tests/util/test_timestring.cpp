// Numbered time-string formats, the no-time marker and the time parser.
#include "util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Tests the time-string formatters utilDttostr and utilLttostr (each with a util_ counterpart),
// the nanosecond formatter utilTimeString and the parsers utilAttodt and util_attodt. ExampleTable
// drives the format tests, and BlankWidth gives, per code 0 to 9, the width of the blank text
// written for a time without a date. A code plus 1000 formats a time counted from PacketEpoch. For
// utilTimeString, a code plus 100 drops the millisecond part. Unassigned codes return the
// Unsupported text and leave the caller's buffer as it was.
constexpr double Example = 1335931506.789; // 2012-05-02 (Wed, day 123) 04:05:06.789 UTC
constexpr double Interval = 93784.5;       // 1 day 02:03:04.5
constexpr double PacketEpoch = 915148800.0;
// The no-time marker: utilTimeString writes a blank text for it instead of a date.
constexpr INT64 NoTime = INT64_MAX;
const std::string Unsupported = "<UNSUPPORTED FORMAT CODE>";

// One expected rendering of a time in one format code, used both for formatting from seconds and
// from nanoseconds.
struct FormatCase {
    int code;
    double dtime;
    const char *text;
    const char *wholeSecondsText; // utilLttostr of the whole seconds
};

// Codes 2 and 8 format a span of days and clock time, so they take Interval rather than the
// calendar moment.
const FormatCase ExampleTable[] = {
    {0, Example, "2012:123-04:05:06.789", "2012:123-04:05:06"},
    {1, Example, "May 02, 2012 04:05:06.789", "May 02, 2012 04:05:06"},
    {2, Interval, "00:001-02:03:04.500", "00:001-02:03:04"},
    {3, Example, "2012123040506.789", "2012123040506."},
    {4, Example, "2012123", "2012123"},
    {5, Example, "Wed 05/02/2012", "Wed 05/02/2012"},
    {6, Example, "20120502040506", "20120502040506"},
    {7, Example, "2012 05 02 04 05 06", "2012 05 02 04 05 06"},
    {8, Interval, "001-02:03:04.500", "001-02:03:04"},
    {9, Example, "1212304", "1212304"},
    {14, Example, "02 May 2012 (123)", "02 May 2012 (123)"},
    {15, Example, "04:05:06", "04:05:06"},
};

// Indexed by format code 0 to 9; the +1000 codes take the same width as their base code.
constexpr int BlankWidth[] = {21, 25, 19, 16, 7, 16, 14, 19, 16, 7};

TEST(Dttostr, FormatsTheExampleInEveryCode) {
    for (const auto &c : ExampleTable) {
        SCOPED_TRACE(c.code);
        char buf[64];
        // With a caller buffer, the formatter writes into it and returns that same pointer.
        EXPECT_EQ(utilDttostr(c.dtime, c.code, buf), buf);
        EXPECT_STREQ(buf, c.text);
        EXPECT_STREQ(util_dttostr(c.dtime, c.code), c.text);
        // The same moment counted from 1999-01-01.
        char shifted[64];
        // Shifting the time back by PacketEpoch and adding 1000 to the code must give the same
        // text, so both epochs are checked from one table row.
        EXPECT_STREQ(utilDttostr(c.dtime - PacketEpoch, c.code + 1000, shifted), c.text);
    }
}

TEST(Lttostr, DropsTheMillisecondPart) {
    for (const auto &c : ExampleTable) {
        SCOPED_TRACE(c.code);
        // The cast truncates 1335931506.789 to 1335931506, which is why the expected text loses
        // its ".789".
        const long whole = static_cast<long>(c.dtime);
        char buf[64];
        EXPECT_EQ(utilLttostr(whole, c.code, buf), buf);
        EXPECT_STREQ(buf, c.wholeSecondsText);
        EXPECT_STREQ(util_lttostr(whole, c.code), c.wholeSecondsText);
        EXPECT_STREQ(utilLttostr(whole - static_cast<long>(PacketEpoch), c.code + 1000, buf),
                     c.wholeSecondsText);
    }
}

TEST(Dttostr, RejectsUnassignedCodesWithoutTouchingTheBuffer) {
    // Rejected codes include 100 and 115, which only utilTimeString assigns, and 1010 and 1016,
    // which fall in the packet-epoch range without a base code.
    for (int code : {10, 11, 12, 13, -1, 16, 99, 100, 115, 999, 1010, 1016, 2000, 2001}) {
        SCOPED_TRACE(code);
        char buf[64] = "untouched";
        EXPECT_EQ(utilDttostr(Example, code, buf), Unsupported);
        EXPECT_STREQ(buf, "untouched");
        EXPECT_EQ(utilLttostr(1335931506, code, buf), Unsupported);
        EXPECT_STREQ(buf, "untouched");
        EXPECT_EQ(util_dttostr(Example, code), Unsupported);
        EXPECT_EQ(util_lttostr(1335931506, code), Unsupported);
    }
}

TEST(Dttostr, RoundsMillisecondsWithoutCarrying) {
    const struct {
        double dtime;
        int code;
        const char *text;
    } cases[] = {
        {59.9996, 0, "1970:001-00:00:60.000"}, // the format rounds, nothing carries
        {1.9996, 8, "000-00:00:01.1000"},
        {-0.5, 0, "1969:365-23:59:59.500"},
        {-0.5, 6, "19700101000000"}, // truncated toward zero before the UTC breakdown
        {PacketEpoch, 9, "-0100100"},
        {420782706.789, 1000, "2012:123-04:05:06.789"}, // counted from 1999
        {420782706.789, 1003, "2012123040506.789"},
        {951782400.0, 1, "Feb 29, 2000 00:00:00.000"},
        {951782400.0, 5, "Tue 02/29/2000"},
        {0.0, 14, "01 Jan 1970 (001)"},
        {Interval + 2 * 31536000.0, 2, "02:001-02:03:04.500"},
        {Interval + 2 * 31536000.0, 8, "001-02:03:04.500"},
    };
    // For -0.5, code 0 borrows from the previous second and gives 23:59:59.500, while code 6
    // truncates toward zero to 1970-01-01 00:00:00. Adding two 365-day years to Interval moves
    // code 2's year count to 02 but leaves code 8 unchanged.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.dtime << " code " << c.code);
        char buf[64];
        EXPECT_STREQ(utilDttostr(c.dtime, c.code, buf), c.text);
    }
}

TEST(Dttostr, GivesTheBlankTextForTimesWithoutADate) {
    // Magnitudes too large for a calendar date, NaN and infinity all take the blank path.
    for (double dtime : {1e300, -1e300, std::nan(""), HUGE_VAL}) {
        for (int code = 0; code <= 9; ++code) {
            SCOPED_TRACE(testing::Message() << dtime << " code " << code);
            char buf[64];
            EXPECT_EQ(std::string(utilDttostr(dtime, code, buf)),
                      std::string(BlankWidth[code], ' '));
        }
    }
}

TEST(Dttostr, InternalBuffersAreSeparateAndReused) {
    // A null buffer makes the formatter use its own internal buffer, and later calls overwrite
    // that buffer.
    char *internal = utilDttostr(Example, 4, nullptr);
    ASSERT_NE(internal, nullptr);
    EXPECT_STREQ(internal, "2012123");
    char *legacy = util_dttostr(Example, 15);
    // util_dttostr keeps a separate buffer, so its result does not disturb the text at internal.
    EXPECT_NE(legacy, internal);
    EXPECT_STREQ(internal, "2012123");
    EXPECT_EQ(utilDttostr(0.0, 4, nullptr), internal);
    EXPECT_STREQ(internal, "1970001");
    EXPECT_STREQ(legacy, "04:05:06");
    // utilLttostr shares the internal buffer of utilDttostr.
    EXPECT_EQ(utilLttostr(0, 15, nullptr), internal);
    EXPECT_STREQ(internal, "00:00:00");
    char *legacyWhole = util_lttostr(0, 0);
    // util_lttostr also has its own buffer, distinct from util_dttostr's, which still holds
    // "04:05:06".
    EXPECT_NE(legacyWhole, legacy);
    EXPECT_STREQ(legacy, "04:05:06");
}

// Every code of the example table from nanoseconds: both epochs, with and
// without the millisecond part.
TEST(TimeString, FormatsTheExampleInEveryCode) {
    // PacketEpoch in nanoseconds: 915148800 s times 1e9.
    constexpr INT64 PacketEpochNanoseconds = 915148800000000000;
    for (const auto &c : ExampleTable) {
        SCOPED_TRACE(c.code);
        // Rounding to microseconds before scaling gives an exact nanosecond count. For example,
        // 1335931506.789 becomes 1335931506789000000, which multiplying the double by 1e9 directly
        // would not reproduce at this magnitude.
        const INT64 value = std::llround(c.dtime * 1e6) * 1000;
        char buf[64];
        EXPECT_EQ(utilTimeString(value, c.code, buf, sizeof buf), buf);
        EXPECT_STREQ(buf, c.text);
        EXPECT_STREQ(utilTimeString(value - PacketEpochNanoseconds, c.code + 1000, buf, sizeof buf),
                     c.text);
        // The +100 codes must match utilLttostr's whole-second text, including the trailing dot
        // that code 3 keeps.
        EXPECT_STREQ(utilTimeString(value, c.code + 100, buf, sizeof buf), c.wholeSecondsText);
        EXPECT_STREQ(utilTimeString(value - PacketEpochNanoseconds, c.code + 1100, buf, sizeof buf),
                     c.wholeSecondsText);
    }
}

TEST(TimeString, FormatsNanosecondsLikeDttostr) {
    const INT64 example = 1335931506789000000;
    const INT64 fromPacketEpoch = example - 915148800000000000;
    char buf[64];
    EXPECT_STREQ(utilTimeString(example, 0, buf, sizeof buf), "2012:123-04:05:06.789");
    EXPECT_STREQ(utilTimeString(example, 1, buf, sizeof buf), "May 02, 2012 04:05:06.789");
    EXPECT_STREQ(utilTimeString(example, 100, buf, sizeof buf), "2012:123-04:05:06");
    EXPECT_STREQ(utilTimeString(example, 103, buf, sizeof buf), "2012123040506.");
    EXPECT_STREQ(utilTimeString(fromPacketEpoch, 1000, buf, sizeof buf), "2012:123-04:05:06.789");
    EXPECT_STREQ(utilTimeString(fromPacketEpoch, 1100, buf, sizeof buf), "2012:123-04:05:06");
    EXPECT_STREQ(utilTimeString(fromPacketEpoch, 1014, buf, sizeof buf), "02 May 2012 (123)");
    // Whole seconds are rounded down, also before 1970.
    EXPECT_STREQ(utilTimeString(-1, 106, buf, sizeof buf), "19691231235959");
    // 1999999999 ns is 1.999999999 s, shown as 00:00:01, so nothing rounds up.
    EXPECT_STREQ(utilTimeString(1999999999, 115, buf, sizeof buf), "00:00:01");
    char *internal = utilTimeString(example, 4, nullptr, 0);
    ASSERT_NE(internal, nullptr);
    EXPECT_STREQ(internal, "2012123");
    // utilTimeString has an internal buffer of its own, separate from utilDttostr's.
    EXPECT_NE(internal, utilDttostr(Example, 4, nullptr));
}

TEST(TimeString, MarksAMissingTimeWithBlanks) {
    for (int code = 0; code <= 9; ++code) {
        // The number of blanks removed in the +100 codes: code 3 drops three characters because
        // its whole-second text keeps the dot, codes 0, 1, 2 and 8 drop four for ".mmm", and the
        // rest have no millisecond part.
        const int dropped = code == 3 ? 3 : (code <= 2 || code == 8) ? 4 : 0;
        for (int epochCode : {0, 1000}) {
            SCOPED_TRACE(testing::Message() << "code " << code + epochCode);
            char buf[64];
            EXPECT_EQ(std::string(utilTimeString(NoTime, code + epochCode, buf, sizeof buf)),
                      std::string(BlankWidth[code], ' '));
            EXPECT_EQ(std::string(utilTimeString(NoTime, code + epochCode + 100, buf, sizeof buf)),
                      std::string(BlankWidth[code] - dropped, ' '));
        }
    }
    char buf[64];
    EXPECT_EQ(std::string(utilTimeString(NoTime, 1, buf, 64)), std::string(25, ' '));
    // Code 100 is code 0 at whole seconds: 21 minus 4 gives 17 blanks.
    EXPECT_EQ(std::string(utilTimeString(NoTime, 100, buf, 64)), std::string(17, ' '));
    // The copy stays within buflen.
    std::memset(buf, 'x', sizeof buf);
    // With buflen 6, five blanks and the terminator fill buf[0] to buf[5], so buf[6] keeps its
    // 'x'.
    EXPECT_EQ(std::string(utilTimeString(NoTime, 1, buf, 6)), std::string(5, ' '));
    EXPECT_EQ(buf[6], 'x');
    // A buffer sized for whole-second texts gets a blank just as wide as they
    // are, not the full blank cut to the buffer and then shortened again.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(std::string(utilTimeString(NoTime, 100, buf, 18)), std::string(17, ' '));
    // Code 1101 is code 1 from PacketEpoch without milliseconds: 25 minus 4 gives 21, which
    // exactly fills a buflen of 22.
    EXPECT_EQ(std::string(utilTimeString(NoTime, 1101, buf, 22)), std::string(21, ' '));
    std::memset(buf, 'x', sizeof buf);
    // Code 103 gives 16 minus 3, that is 13 blanks, and its terminator lands at buf[13].
    EXPECT_EQ(std::string(utilTimeString(NoTime, 103, buf, 14)), std::string(13, ' '));
    EXPECT_EQ(buf[14], 'x');
    // Codes without a blank text give an empty text.
    EXPECT_STREQ(utilTimeString(NoTime, 14, buf, sizeof buf), "");
    // An unassigned code is rejected even for the no-time marker.
    EXPECT_EQ(utilTimeString(NoTime, 12, buf, sizeof buf), Unsupported);
}

TEST(TimeString, NeverWritesPastBuflen) {
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    // A buflen of 10 keeps the first nine characters plus the terminator.
    EXPECT_STREQ(utilTimeString(1335931506789000000, 1, buf, 10), "May 02, 2");
    EXPECT_EQ(buf[10], 'x');
}

TEST(TimeString, RejectsUnassignedCodes) {
    // Codes 116, 1116 and 2100 lie past the +100 and +1000 ranges.
    for (int code : {-1, 10, 13, 16, 99, 116, 200, 1016, 1116, 2000, 2100}) {
        SCOPED_TRACE(code);
        char buf[64] = "untouched";
        EXPECT_EQ(utilTimeString(0, code, buf, sizeof buf), Unsupported);
        // The code is checked before the no-time marker, so the marker cannot bypass rejection.
        EXPECT_EQ(utilTimeString(NoTime, code, buf, sizeof buf), Unsupported);
        EXPECT_STREQ(buf, "untouched");
    }
}

// Fields are split by any of the separators shown, and missing fields default to day 1 and zeros.
// PRESENT in any letter case maps to 2147483647, the largest 32-bit int.
TEST(Attodt, ReadsYearDayForms) {
    const struct {
        const char *text;
        double expected;
    } cases[] = {
        {"2012:123-04:05:06.789", utilYdhmsmtod(2012, 123, 4, 5, 6, 789)},
        {"2012", utilYdhmsmtod(2012, 1, 0, 0, 0, 0)},
        {"2012:123", utilYdhmsmtod(2012, 123, 0, 0, 0, 0)},
        {"2012/123 04:05", utilYdhmsmtod(2012, 123, 5, 0, 0, 0)}, // a blank does not separate
        {"2012/123,04;05(06)5", utilYdhmsmtod(2012, 123, 4, 5, 6, 5)},
        {"2012:123-04:05:06.5", utilYdhmsmtod(2012, 123, 4, 5, 6, 5)}, // whole milliseconds
        {"99:365", utilYdhmsmtod(1999, 365, 0, 0, 0, 0)},
        {"2000:366-23:59:59.999:77", utilYdhmsmtod(2000, 366, 23, 59, 59, 999)},
        {"::2012::", utilYdhmsmtod(2012, 1, 0, 0, 0, 0)},
        // Only the first 31 characters are read.
        {"2012"
         ":::::::::::::::::::::::::"
         "123",
         utilYdhmsmtod(2012, 12, 0, 0, 0, 0)},
        {"2012"
         "::::::::::::::::::::::::"
         "123",
         utilYdhmsmtod(2012, 123, 0, 0, 0, 0)},
        {"4294966:366", utilYdhmsmtod(4294966, 366, 0, 0, 0, 0)}, // the last packable day
        {"PRESENT", 2147483647.0},
        {"present", 2147483647.0},
        {"Present", 2147483647.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The util_ counterpart must parse every case identically.
        EXPECT_EQ(utilAttodt(c.text), c.expected);
        EXPECT_EQ(util_attodt(c.text), c.expected);
    }
}

// A text with no number gives -1, and a field out of range gives -2. Both set errno to EINVAL.
TEST(Attodt, ReportsMissingAndOutOfRangeFields) {
    const struct {
        const char *text;
        double expected;
    } cases[] = {
        {"", -1.0},
        {":-/.", -1.0},
        {"1969:001", -2.0},
        {"2012:367", -2.0},
        {"12:001", -2.0},
        {"2012:000", -2.0},
        {"2012:1-24", -2.0},
        {"2012:1-0:60", -2.0},
        {"2012:1-0:0:60", -2.0},
        {"2012:1-0:0:0.1000", -2.0},
        {"abcd", -2.0},
        // Years past what the packed date (year * 1000 + day) holds.
        {"4294967", -2.0},
        {"64425555", -2.0},
        // Numbers beyond int's range, which would wrap into valid fields.
        {"4294969266:001", -2.0},
        {"2012:4294967297", -2.0},
        {"2012:1-0:0:0.4294967796", -2.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        errno = 0;
        // errno is cleared first so that each case must set EINVAL by itself.
        EXPECT_EQ(utilAttodt(c.text), c.expected);
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST(Attodt, ReadsBackWhatFormatZeroWrites) {
    char buf[64];
    // The times include a leap day and a time near the largest 32-bit second count.
    for (double dtime : {0.0, 86399.0, 951782400.25, Example, 2147483000.5}) {
        utilDttostr(dtime, 0, buf);
        // Format 0 writes a decimal fraction; the parser takes whole
        // milliseconds, which three digits are.
        EXPECT_NEAR(utilAttodt(buf), dtime, 1e-5) << buf;
    }
}

} // namespace
