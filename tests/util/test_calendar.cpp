// The calendar arithmetic shared by the utility library, the packet library
// and the time kit.
#include "calendar.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Years are counted astronomically before year 1: 0 and -4 are leap, -1 and -100 are not, and -400
// is.
TEST(Calendar, LeapYearsFollowTheGregorianRule) {
    const struct {
        INT64 year;
        bool leap;
    } cases[] = {{2024, true},  {2023, false}, {1900, false}, {2000, true}, {2100, false},
                 {1600, true},  {1999, false}, {0, true},     {-4, true},   {-1, false},
                 {-100, false}, {-400, true},  {1972, true},  {2400, true}};
    for (const auto &c : cases) {
        EXPECT_EQ(calendar::IsLeapYear(c.year), c.leap) << c.year;
    }
}

// Unlike C++ division, which truncates toward zero, -7/2 gives -4 and -1/86400 gives -1. A second
// before the epoch's midnight thus falls in the previous day.
TEST(Calendar, FloorDivisionRoundsTowardMinusInfinity) {
    const struct {
        INT64 value;
        INT64 divisor;
        INT64 quotient;
    } cases[] = {{7, 2, 3},
                 {-7, 2, -4},
                 {-8, 2, -4},
                 {7, -2, -4},
                 {-7, -2, 3},
                 {0, 5, 0},
                 {-1, 86400, -1},
                 {-86400, 86400, -1},
                 {-86401, 86400, -2},
                 {86399, 86400, 0},
                 {-1000000001, 1000000000, -2}};
    for (const auto &c : cases) {
        EXPECT_EQ(calendar::FloorDivide(c.value, c.divisor), c.quotient)
            << c.value << " / " << c.divisor;
    }
}

// Day 0 is 1970-01-01. The table reaches back past 1582-10-15 and year 0 and forward to 10000.
// Each day number is converted back to check the round trip.
TEST(Calendar, KnownDatesHaveTheirDayNumbers) {
    const struct {
        INT64 year;
        int month;
        int day;
        INT64 days;
    } cases[] = {
        {1970, 1, 1, 0},     {1969, 12, 31, -1},    {1999, 1, 1, 10592},     {2000, 2, 29, 11016},
        {2000, 3, 1, 11017}, {2016, 12, 31, 17166}, {1582, 10, 15, -141427}, {0, 3, 1, -719468},
        {0, 1, 1, -719528},  {-1, 12, 31, -719529}, {2400, 2, 29, 157113},   {10000, 1, 1, 2932897},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" +
                     std::to_string(c.day));
        EXPECT_EQ(calendar::DaysFromCivil(c.year, c.month, c.day), c.days);
        const calendar::CivilDate date = calendar::CivilFromDays(c.days);
        EXPECT_EQ(date.year, c.year);
        EXPECT_EQ(date.month, c.month);
        EXPECT_EQ(date.day, c.day);
    }
}

// Walks the calendar a day at a time, with month lengths of its own, over
// four thousand years around 1970 (proleptic before 1582, years before 1
// counted astronomically), and checks both conversions on every day.
TEST(Calendar, EveryDayOfFourThousandYearsConvertsBothWays) {
    constexpr int MonthLength[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    auto lengthOf = [&](INT64 year, int month) {
        // % gives a negative remainder for a negative year, but the remainders are only compared
        // with zero, so the leap rule holds before year 1 too.
        const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
        return MonthLength[month - 1] + (month == 2 && leap ? 1 : 0);
    };
    INT64 year = -1000;
    int month = 1;
    int day = 1;
    INT64 days = calendar::DaysFromCivil(year, month, day);
    ASSERT_EQ(days, -1084770); // 1001 BC, 1 January
    int failures = 0;
    // days advances once per step of the walk. The loop stops after five mismatches to keep the
    // failure output short.
    for (; year < 3000 && failures < 5; ++days) {
        const INT64 counted = calendar::DaysFromCivil(year, month, day);
        const calendar::CivilDate date = calendar::CivilFromDays(days);
        if (counted != days || date.year != year || date.month != month || date.day != day) {
            ADD_FAILURE() << year << "-" << month << "-" << day << ": counted " << counted
                          << ", expected " << days << "; day " << days << " read as " << date.year
                          << "-" << date.month << "-" << date.day;
            ++failures;
        }
        if (++day > lengthOf(year, month)) {
            day = 1;
            if (++month > 12) {
                month = 1;
                ++year;
            }
        }
    }
    // After 2999-12-31 the walk rolls to 3000-01-01 and advances days once more. days equals that
    // date's number only if no day was skipped or counted twice.
    EXPECT_EQ(days, calendar::DaysFromCivil(3000, 1, 1));
}

// DaysFromCivil accepts out-of-range days and carries them over. 29 February 2023 is 1 March, day
// 366 of January 2024 (a leap year) is 31 December, and day 0 of March is the last day of
// February.
TEST(Calendar, ADayBeyondTheMonthRunsOn) {
    EXPECT_EQ(calendar::DaysFromCivil(2023, 2, 29), calendar::DaysFromCivil(2023, 3, 1));
    EXPECT_EQ(calendar::DaysFromCivil(2024, 1, 366), calendar::DaysFromCivil(2024, 12, 31));
    EXPECT_EQ(calendar::DaysFromCivil(2024, 3, 0), calendar::DaysFromCivil(2024, 2, 29));
}

} // namespace
