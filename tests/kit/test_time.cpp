// Kit time conversions across leap seconds, time text and rounding.
#include "kit.h"
#include "kit_internal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Builds an EXT_TIME from the day-of-year fields alone. Every other member, month and day
// included, is value-initialised to zero, so the conversions under test must work from doy and not
// from month and day.
EXT_TIME ext(int year, int doy, int hour, int minute, int second, int usec = 0) {
    EXT_TIME et{};
    et.year = year;
    et.doy = doy;
    et.hour = hour;
    et.minute = minute;
    et.second = second;
    et.usec = usec;
    return et;
}

// Copies the text out of time_to_str at once. The test of the text format shows that time_to_str
// hands back the same buffer on every call.
std::string text(INT_TIME it, int fmt = 0) { return time_to_str(it, fmt); }

// Index 27 is one past the last of the 27 entries, and it is expected to give -1.0 rather than
// fail, so a loop can probe for the end of the table.
TEST(KitTime, LeapSecondTableHoldsThePublishedList) {
    ASSERT_EQ(kit_leap_second_count(), 27);
    EXPECT_EQ(kit_leap_second_nepoch(0), 78796800.0);    // 1972-07-01
    EXPECT_EQ(kit_leap_second_nepoch(1), 94694400.0);    // 1973-01-01
    EXPECT_EQ(kit_leap_second_nepoch(26), 1483228800.0); // 2017-01-01
    EXPECT_EQ(kit_leap_second_nepoch(27), -1.0);
}

// One instant written three ways: the epoch that skips inserted seconds (nepoch), its day-of-year
// text, and the epoch that counts them (tepoch). tepoch minus nepoch is the number of inserted
// seconds before the instant, e.g. 78796800 maps to 78796801 once the first table entry has
// passed.
struct EpochCase {
    double nepoch;
    const char *text;
    double tepoch;
};

// The rows sit on each side of table entries, where the offset steps from 0 to 1 and then from 1
// to 2. The -0.25 row must borrow back into day 365 of 1969.
TEST(KitTime, EpochsConvertAroundLeapSeconds) {
    const EpochCase cases[] = {
        {0.0, "1970.001 00:00:00.0000", 0.0},
        {78796799.0, "1972.182 23:59:59.0000", 78796799.0},
        {78796800.0, "1972.183 00:00:00.0000", 78796801.0},
        {94694399.5, "1972.366 23:59:59.5000", 94694400.5},
        {94694400.0, "1973.001 00:00:00.0000", 94694402.0},
        {1483228799.0, "2016.366 23:59:59.0000", 1483228825.0},
        {1483228800.0, "2017.001 00:00:00.0000", 1483228827.0},
        {1372723200.5, "2013.183 00:00:00.5000", 1372723225.5},
        {-0.25, "1969.365 23:59:59.7500", -0.25},
    };
    // Each row is checked four ways: nepoch to text, nepoch round trip, nepoch to tepoch, and
    // tepoch back to the same text.
    for (const EpochCase &c : cases) {
        const INT_TIME it = nepoch_to_int(c.nepoch);
        EXPECT_EQ(text(it), c.text) << c.nepoch;
        EXPECT_DOUBLE_EQ(int_to_nepoch(it), c.nepoch) << c.nepoch;
        EXPECT_DOUBLE_EQ(int_to_tepoch(it), c.tepoch) << c.nepoch;
        EXPECT_EQ(text(tepoch_to_int(c.tepoch)), c.text) << c.nepoch;
    }
}

// Walks every table entry from half a second before its midnight into the inserted second.
TEST(KitTime, EveryLeapSecondLastsOneSecondAndEndsItsDay) {
    for (int k = 0; k < kit_leap_second_count(); ++k) {
        const double midnight = kit_leap_second_nepoch(k);
        const INT_TIME before = nepoch_to_int(midnight - 0.5); // 23:59:59.5
        const INT_TIME after = nepoch_to_int(midnight);        // 00:00:00 next day
        // Adding a whole second to 23:59:59.5 lands inside the inserted second, not at 00:00:00.5
        // of the next day.
        const INT_TIME leap = add_time(before, 1, 0);
        const EXT_TIME et = int_to_ext(leap);
        EXPECT_EQ(et.hour * 10000 + et.minute * 100 + et.second, 235960) << k;
        EXPECT_EQ(et.usec, 500000) << k;
        EXPECT_EQ(leap.year, int_to_ext(before).year) << k;
        // 1.5 s in microseconds: the 0.5 s left of 23:59:59 plus the whole inserted second.
        EXPECT_DOUBLE_EQ(tdiff(after, before), 1500000.0) << k;
        EXPECT_DOUBLE_EQ(tdiff(after, leap), 500000.0) << k;
        // Seconds of the year run on through the inserted one.
        EXPECT_EQ(leap.second, before.second + 1) << k;
        // At the midnight of entry k, k+1 inserted seconds lie behind it, so tepoch runs k+1 ahead
        // of nepoch. Half a second earlier, only k have passed.
        EXPECT_DOUBLE_EQ(int_to_tepoch(after) - midnight, k + 1.0) << k;
        EXPECT_DOUBLE_EQ(int_to_tepoch(before) - (midnight - 0.5), static_cast<double>(k)) << k;
        // ext_to_int must accept second 60 on a day that has an inserted second and give back the
        // same internal time.
        EXPECT_EQ(tdiff(ext_to_int(et), leap), 0.0) << k;
    }
}

TEST(KitTime, InsertedSecondIsItsOwnSecondOfTheYear) {
    const INT_TIME leap = ext_to_int(ext(2016, 366, 23, 59, 60, 250000));
    EXPECT_EQ(leap.year, 2016);
    // 366 * 86400 = 31622400. The last ordinary second of the leap year is 31622399, so the
    // inserted second gets its own index in 2016 instead of carrying into 2017.
    EXPECT_EQ(leap.second, 366 * 86400); // the 31622401st second of 2016
    EXPECT_EQ(leap.usec, 250000);
    EXPECT_EQ(text(leap), "2016.366 23:59:60.2500");
    // MONTHS_FMT shows the same instant as month and day instead of day of year.
    EXPECT_EQ(text(leap, MONTHS_FMT), "2016.12.31 23:59:60.2500");

    const EXT_TIME back = int_to_ext(leap);
    EXPECT_EQ(back.month, 12);
    EXPECT_EQ(back.day, 31);
    EXPECT_EQ(back.second, 60);

    // The next year starts one second later; the second before, one earlier.
    const INT_TIME next = ext_to_int(ext(2017, 1, 0, 0, 0));
    EXPECT_EQ(next.year, 2017);
    EXPECT_EQ(next.second, 0);
    // From 23:59:60.25 to the start of 2017 is the 0.75 s that remains. From 23:59:59 to the leap
    // time is 1 s plus 0.25 s.
    EXPECT_DOUBLE_EQ(tdiff(next, leap), 750000.0);
    EXPECT_DOUBLE_EQ(tdiff(leap, ext_to_int(ext(2016, 366, 23, 59, 59))), 1250000.0);
    // Leap-second-free time has no such second: it reads as the next midnight.
    EXPECT_DOUBLE_EQ(int_to_nepoch(leap), 1483228800.25);
    // tepoch is 26 ahead here: 26 inserted seconds finished before this one, and the one in
    // progress is not counted.
    EXPECT_DOUBLE_EQ(int_to_tepoch(leap), 1483228826.25);
}

// On a day with no inserted second, second 60 carries into 00:00:00 of the next day.
TEST(KitTime, SecondSixtyOnAnOrdinaryDayIsTheNextMidnight) {
    const INT_TIME it = ext_to_int(ext(2013, 182, 23, 59, 60));
    EXPECT_EQ(text(it), "2013.183 00:00:00.0000");
}

// Out-of-range fields are normalised by carrying. Day 0 of 2013 becomes 2012 day 366, since 2012
// is a leap year. Day 366 of 2013 becomes 2014 day 1. Hour 25 adds a day, and 1500000 usec adds
// 1.5 s.
TEST(KitTime, FieldsOutOfRangeCarry) {
    EXPECT_EQ(text(ext_to_int(ext(2013, 0, 0, 0, 0))), "2012.366 00:00:00.0000");
    EXPECT_EQ(text(ext_to_int(ext(2013, 366, 0, 0, 0))), "2014.001 00:00:00.0000");
    EXPECT_EQ(text(ext_to_int(ext(2013, 1, 25, 0, 0, 1500000))), "2013.002 01:00:01.5000");
    // Counting on past the end of 1972 passes its two leap seconds.
    EXPECT_EQ(text(ext_to_int(ext(1972, 182, 23, 59, 59 + 2))), "1972.183 00:00:00.0000");
}

// A year's length in seconds is 86400 per day plus that year's inserted seconds.
TEST(KitTime, YearLengthsCountTheirLeapSeconds) {
    // 1972 is a leap year with two inserted seconds; 1973 and 2015 have one.
    const struct {
        int year;
        double seconds;
    } cases[] = {{1971, 365 * 86400.0},     {1972, 366 * 86400.0 + 2}, {1973, 365 * 86400.0 + 1},
                 {2015, 365 * 86400.0 + 1}, {2016, 366 * 86400.0 + 1}, {2017, 365 * 86400.0}};
    for (const auto &c : cases) {
        // Builds the year starts directly as INT_TIME values, with zero in the other two fields,
        // so ext_to_int takes no part.
        const INT_TIME start{c.year, 0, 0};
        const INT_TIME end{c.year + 1, 0, 0};
        // tdiff returns microseconds, so dividing by 1e6 gives seconds.
        EXPECT_DOUBLE_EQ(tdiff(end, start) / 1e6, c.seconds) << c.year;
    }
}

TEST(KitTime, AddingTimeStepsThroughTheLeapSecond) {
    const INT_TIME before = nepoch_to_int(1435708799.5); // 2015-06-30 23:59:59.5
    EXPECT_EQ(text(add_time(before, 1, 0)), "2015.181 23:59:60.5000");
    EXPECT_EQ(text(add_time(before, 2, 0)), "2015.182 00:00:00.5000");
    EXPECT_EQ(text(add_dtime(before, 1500000.0)), "2015.182 00:00:00.0000");
    EXPECT_EQ(text(add_time(before, 0, -600000)), "2015.181 23:59:58.9000");
}

// Expected true exactly when first < the midnight ending 23:59:60 <= last. Equal, reversed, wholly
// inside, or unrelated pairs give false.
TEST(KitTime, LeapSecondEndsBetweenTwoSampleTimesOnlyWhenTheFirstIsBeforeItsEnd) {
    // 23:59:60 ends at the next midnight: it ends between a first and a last
    // sample time when the first is before that midnight and the last at or
    // after it.
    const INT_TIME leap2016 = ext_to_int(ext(2016, 366, 23, 59, 60));
    const INT_TIME end2016 = ext_to_int(ext(2017, 1, 0, 0, 0));
    const INT_TIME leap2015 = ext_to_int(ext(2015, 181, 23, 59, 60));
    const struct {
        const char *name;
        INT_TIME first;
        INT_TIME last;
        bool ends;
    } cases[] = {
        {"spans it", add_time(leap2016, -1, 0), add_time(end2016, 1, 0), true},
        {"last at its end", add_time(leap2016, -1, 0), end2016, true},
        {"last a microsecond before its end", add_time(leap2016, -1, 0), add_time(end2016, 0, -1),
         false},
        {"ends inside it", add_time(leap2016, -1, 0), add_time(leap2016, 0, 500000), false},
        {"inside it only", leap2016, add_time(leap2016, 0, 999999), false},
        {"starts inside it, ends after", add_time(leap2016, 0, 390000), add_time(end2016, 2, 0),
         true},
        {"starts a microsecond before its end", add_time(end2016, 0, -1), end2016, true},
        {"starts at its end", end2016, add_time(end2016, 5, 0), false},
        {"equal at its end", end2016, end2016, false},
        {"reversed around it", add_time(end2016, 1, 0), add_time(leap2016, -1, 0), false},
        {"a day without one", ext_to_int(ext(2016, 200, 0, 0, 0)),
         ext_to_int(ext(2016, 201, 0, 0, 0)), false},
        {"the whole of 2016", ext_to_int(ext(2016, 1, 0, 0, 0)), ext_to_int(ext(2017, 1, 0, 0, 0)),
         true},
        {"the first of the table", ext_to_int(ext(1972, 182, 23, 59, 59)),
         ext_to_int(ext(1972, 183, 0, 0, 0)), true},
        {"between two", add_time(leap2015, 1, 0), add_time(leap2016, 0, 999999), false},
    };
    // The cases rely on the inserted second lasting one full second before end2016.
    ASSERT_EQ(tdiff(end2016, leap2016), 1000000.0);
    for (const auto &c : cases) {
        EXPECT_EQ(kit::insertedLeapSecondEndsWithin(c.first, c.last), c.ends) << c.name;
    }
}

// Four decimals are shown by truncation, so .99996 prints .9999. .9999996 is under half a
// microsecond from the next second, so the conversion to microseconds already reaches midnight.
TEST(KitTime, TimeTextDropsFractionBelowTenthMillisecond) {
    EXPECT_EQ(text(nepoch_to_int(1372723199.99996)), "2013.182 23:59:59.9999");
    EXPECT_EQ(text(nepoch_to_int(1372723199.9999996)), "2013.183 00:00:00.0000");
    char *first = time_to_str(nepoch_to_int(0.0), 0);
    char *second = time_to_str(nepoch_to_int(86400.0), 0);
    // Both calls return the same pointer, so the second call overwrites the first text. Copy the
    // result before calling again.
    EXPECT_EQ(first, second); // one static buffer
}

TEST(KitTime, TdiffIsExactInMicroseconds) {
    const INT_TIME a = nepoch_to_int(1372723200.000001);
    const INT_TIME b = nepoch_to_int(1372723199.999999);
    // One microsecond either side of a second boundary is exactly 2 µs apart, and swapping the
    // arguments flips the sign.
    EXPECT_DOUBLE_EQ(tdiff(a, b), 2.0);
    EXPECT_DOUBLE_EQ(tdiff(b, a), -2.0);
}

TEST(KitTime, TdiffOfTimesFarApartHasItsSignAndSize) {
    // Years 400 * n apart (both after the last leap second of the table)
    // are n * 146097 days apart; the extreme years of an int about 2^32
    // mean years.
    constexpr double micro = 1e6;
    // One 400-year Gregorian cycle in microseconds. meanYear is that cycle divided by 400.
    constexpr double cycle = 146097.0 * 86400.0 * micro;
    constexpr double meanYear = 365.2425 * 86400.0 * micro;
    const struct {
        INT_TIME a, b;
        double expected;
        double tolerance;
    } cases[] = {
        {{2400 + 400 * 5000000, 0, 0}, {2400, 0, 0}, 5000000 * cycle, 0.0},
        {{2400, 0, 0}, {2400 + 400 * 5000000, 0, 0}, -5000000 * cycle, 0.0},
        {{2147483647, 0, 999999}, {-2147483647 - 1, 0, 0}, 4294967295.0 * meanYear, 1e-6},
        {{-2147483647 - 1, -2147483647 - 1, -2147483647 - 1},
         {2147483647, 2147483647, 2147483647},
         -4294967295.0 * meanYear,
         1e-6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.a.year) + " - " + std::to_string(c.b.year));
        const double difference = tdiff(c.a, c.b);
        // The 5000000-cycle rows are exact because no table entry falls between their years. The
        // extreme-int rows span 4294967295 years, which are not whole cycles, so only their ratio
        // to mean years is checked, to 1e-6.
        if (c.tolerance == 0.0)
            EXPECT_DOUBLE_EQ(difference, c.expected);
        else
            EXPECT_NEAR(difference / c.expected, 1.0, c.tolerance);
    }
}

// Halves go away from zero on both signs, and 1e12 is clamped to the largest int.
TEST(KitTime, RoundoffRoundsHalvesAwayFromZero) {
    const struct {
        double value;
        int expected;
    } cases[] = {{0.4, 0},  {0.5, 1},     {2.5, 3},          {-2.5, -3},
                 {-0.4, 0}, {39.999, 40}, {1e12, 2147483647}};
    for (const auto &c : cases) {
        EXPECT_EQ(roundoff(c.value), c.expected) << c.value;
    }
}

// qlib2_op_mode is global. A refused mode returns -1 and keeps the mode set before, which here is
// 1.
TEST(KitMode, InitSetsModeAndRefusesUnknownModes) {
    EXPECT_EQ(init_qlib2(1), 0);
    EXPECT_EQ(qlib2_op_mode, 1);
    EXPECT_EQ(init_qlib2(7), -1);
    EXPECT_EQ(qlib2_op_mode, 1);
}

// Each syntax line is used as a format with the command name for %s, so %% prints as %. A newline
// is added to each line, and nullptr ends the list. The memstream buffer is complete only after
// fclose and must be freed.
TEST(KitMode, PrintSyntaxFormatsEachLineWithTheCommandName) {
    const char *syntax[] = {"%s version 1", "%s [-h]", "\tplain 100%% line", nullptr};
    char *buffer = nullptr;
    std::size_t size = 0;
    FILE *memory = open_memstream(&buffer, &size);
    ASSERT_NE(memory, nullptr);
    print_syntax("pakvert", syntax, memory);
    std::fclose(memory);
    EXPECT_STREQ(buffer, "pakvert version 1\npakvert [-h]\n\tplain 100% line\n");
    std::free(buffer);
}

TEST(KitText, TrimRemovesOnlyTrailingBlanks) {
    char line[] = "  2016 Dec 31 23:59:60 +   \n  ";
    // Blanks after the newline go, but the newline stops trimming: the blanks before it and the
    // leading blanks stay.
    EXPECT_STREQ(trim(line), "  2016 Dec 31 23:59:60 +   \n");
}

} // namespace
