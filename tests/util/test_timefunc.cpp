// Calendar and epoch conversions: packed dates, broken-down records, the
// single-precision seconds and the Gregorian rule before 1970.
#include "util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <type_traits>

namespace {

// Callers store and exchange the record, so its layout is part of the
// interface: fields in this order, and a single-precision second.
static_assert(std::is_same_v<decltype(css_date_time::second), float>);
static_assert(std::is_same_v<decltype(css_date_time::epoch), double>);
static_assert(std::is_same_v<decltype(css_date_time::date), UINT32>);
static_assert(sizeof(css_date_time::mname) == 4);
// Only the order of the fields is fixed; their offsets and any padding between them may vary.
static_assert(offsetof(css_date_time, epoch) < offsetof(css_date_time, date) &&
              offsetof(css_date_time, date) < offsetof(css_date_time, year) &&
              offsetof(css_date_time, year) < offsetof(css_date_time, month) &&
              offsetof(css_date_time, month) < offsetof(css_date_time, mname) &&
              offsetof(css_date_time, mname) < offsetof(css_date_time, day) &&
              offsetof(css_date_time, day) < offsetof(css_date_time, doy) &&
              offsetof(css_date_time, doy) < offsetof(css_date_time, hour) &&
              offsetof(css_date_time, hour) < offsetof(css_date_time, minute) &&
              offsetof(css_date_time, minute) < offsetof(css_date_time, second));

// Gives a fixed text with nine decimals, so the tiny error carried by a float second can be
// compared exactly and shown in a trace.
std::string NineDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9f", value);
    return text;
}

// Independent oracle: the C library's UTC conversion of a calendar date.
double TimegmOf(int year, int month, int day) {
    // The zeroed fields put the clock at midnight UTC of the given date.
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    return static_cast<double>(timegm(&fields));
}

// da is the day of the year and ms the milliseconds; expected is in epoch seconds.
struct YdhmsmCase {
    int yr, da, hr, mn, sc, ms;
    double expected;
};

TEST(Ydhmsmtod, ComposesEpochTimesFromFields) {
    // Days beyond the year's length carry on: 2001 has 365 days, so day 367 is day 2 of 2002,
    // while leap 2000 has 366, so day 367 is day 1 of 2001. The clock fields are not bounded
    // either: 25:61:61 adds 25 * 3600 + 61 * 60 + 61 = 93721 seconds.
    const YdhmsmCase cases[] = {
        {1970, 1, 0, 0, 0, 0, 0.0},
        {2000, 1, 0, 0, 0, 0, 946684800.0},
        {2000, 0, 0, 0, 0, 0, 946684800.0}, // day 0 is taken as day 1
        {1969, 365, 23, 59, 59, 0, -1.0},
        {1900, 1, 0, 0, 0, 0, -2208988800.0}, // 1900 is a common year
        {1600, 1, 0, 0, 0, 0, -11676096000.0},
        {2001, 367, 0, 0, 0, 0, TimegmOf(2002, 1, 2)}, // runs on into the next year
        {2000, 367, 0, 0, 0, 0, TimegmOf(2001, 1, 1)},
        {1970, 1, 25, 61, 61, 0, 25 * 3600.0 + 61 * 60.0 + 61.0}, // clock fields add up
        {1970, 1, 0, 0, 0, 500, 0.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.yr << " " << c.da << " " << c.hr << ":" << c.mn << ":"
                                        << c.sc << "." << c.ms);
        EXPECT_EQ(utilYdhmsmtod(c.yr, c.da, c.hr, c.mn, c.sc, c.ms), c.expected);
        // Both spellings must give the same value for every case.
        EXPECT_EQ(util_ydhmsmtod(c.yr, c.da, c.hr, c.mn, c.sc, c.ms), c.expected);
    }
}

TEST(Ydhmsmtod, CarriesTheSinglePrecisionErrorOfTheSeconds) {
    const double epoch = utilYdhmsmtod(2012, 123, 4, 5, 6, 789);
    // Day 123 of 2012 at 04:05:06.789: the seconds pass through a float, and 6.789f lies slightly
    // above 6.789, which leaves 34 in the last three of nine decimals.
    EXPECT_EQ(NineDecimals(epoch), "1335931506.789000034");
    // Near 1970 a double resolves the single-precision error itself.
    EXPECT_EQ(utilYdhmsmtod(1970, 1, 0, 0, 6, 789), static_cast<double>(6.789f));
    // The exact double 6.789 is not what comes out.
    EXPECT_NE(utilYdhmsmtod(1970, 1, 0, 0, 6, 789), 6.789);
}

TEST(Ydhmsmtod, FirstOfEveryYearMatchesTheGregorianCalendar) {
    // The range takes in the common century years 1700, 1800, 1900, 2100, 2200 and 2300 and the
    // leap ones 1600, 2000 and 2400. The second spelling is given day 0 and must produce the same
    // result.
    for (int year = 1583; year <= 2400; ++year) {
        ASSERT_EQ(utilYdhmsmtod(year, 1, 0, 0, 0, 0), TimegmOf(year, 1, 1)) << year;
        ASSERT_EQ(util_ydhmsmtod(year, 0, 0, 0, 0, 0), TimegmOf(year, 1, 1)) << year;
    }
}

TEST(Htoe, ReadsOnlyDateAndClockFields) {
    css_date_time dt{};
    // The packed date is year * 1000 + day of year, so 2012123 is day 123 of 2012. The other date
    // fields hold conflicting values to show they are ignored.
    dt.date = 2012123;
    dt.year = 1999;
    dt.month = 7;
    dt.day = 9;
    dt.doy = 300;
    dt.hour = 4;
    dt.minute = 5;
    dt.second = 6.0f;
    util_htoe(&dt);
    EXPECT_EQ(dt.epoch, TimegmOf(2012, 5, 2) + 4 * 3600 + 5 * 60 + 6);
    EXPECT_EQ(dt.year, 1999); // untouched
}

TEST(Htoe, DayPartZeroLandsNineHundredNinetyNineDaysOn) {
    css_date_time dt{};
    // 2000000 splits into year 2000 and day part 0.
    dt.date = 2000000;
    util_htoe(&dt);
    EXPECT_EQ(dt.epoch, TimegmOf(2000, 1, 1) + 999 * 86400.0);
}

struct EtohCase {
    double epoch;
    int year, doy, month, day, hour, minute;
    float second;
    const char *mname;
};

TEST(Etoh, BreaksEpochTimesDown) {
    // -0.5 breaks down to 23:59:59.5 on day 365 of 1969 rather than to a time on day 1 of 1970.
    // 951782400 is day 60 of leap 2000, month 2 day 29, and the next day is month 3 day 1.
    const EtohCase cases[] = {
        {-0.5, 1969, 365, 12, 31, 23, 59, 59.5f, "Dec"},
        {0.0, 1970, 1, 1, 1, 0, 0, 0.0f, "Jan"},
        {951782400.0, 2000, 60, 2, 29, 0, 0, 0.0f, "Feb"},
        {951868800.0, 2000, 61, 3, 1, 0, 0, 0.0f, "Mar"},
        {-86400.0, 1969, 365, 12, 31, 0, 0, 0.0f, "Dec"},
        {-2208988800.0, 1900, 1, 1, 1, 0, 0, 0.0f, "Jan"},
        {-11676096000.0 - 1.0, 1599, 365, 12, 31, 23, 59, 59.0f, "Dec"},
        {1335931506.789, 2012, 123, 5, 2, 4, 5, 6.789f, "May"},
        {TimegmOf(2000, 12, 31) + 3600.25, 2000, 366, 12, 31, 1, 0, 0.25f, "Dec"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(NineDecimals(c.epoch));
        css_date_time dt{};
        dt.epoch = c.epoch;
        util_etoh(&dt);
        EXPECT_EQ(dt.epoch, c.epoch);
        EXPECT_EQ(dt.year, c.year);
        EXPECT_EQ(dt.doy, c.doy);
        // date is packed as year * 1000 + doy, e.g. 2012 * 1000 + 123 = 2012123.
        EXPECT_EQ(dt.date, static_cast<UINT32>(c.year * 1000 + c.doy));
        EXPECT_EQ(dt.month, c.month);
        EXPECT_EQ(dt.day, c.day);
        EXPECT_STREQ(dt.mname, c.mname);
        EXPECT_EQ(dt.hour, c.hour);
        EXPECT_EQ(dt.minute, c.minute);
        // second is a float, so 6.789 is compared as 6.789f.
        EXPECT_EQ(dt.second, c.second);
    }
}

// Every day from 1560 to 2440 at a time of day with a fraction: the record
// matches the C library's breakdown and composes back to the same epoch.
TEST(Etoh, AgreesWithGmtimeAndRoundTripsThroughHtoe) {
    const double first = TimegmOf(1560, 1, 1);
    const double last = TimegmOf(2440, 12, 31);
    // One step of 86400 seconds per day; 45296.5 is 12 * 3600 + 34 * 60 + 56.5.
    for (double midnight = first; midnight <= last; midnight += 86400.0) {
        const double epoch = midnight + 45296.5; // 12:34:56.5
        css_date_time dt{};
        dt.epoch = epoch;
        util_etoh(&dt);
        // gmtime_r gets the whole midnight value, since time_t holds no fraction.
        const time_t whole = static_cast<time_t>(midnight);
        struct tm utc {};
        ASSERT_NE(gmtime_r(&whole, &utc), nullptr);
        ASSERT_EQ(dt.year, utc.tm_year + 1900) << NineDecimals(epoch);
        ASSERT_EQ(dt.doy, utc.tm_yday + 1) << NineDecimals(epoch);
        ASSERT_EQ(dt.month, utc.tm_mon + 1) << NineDecimals(epoch);
        ASSERT_EQ(dt.day, utc.tm_mday) << NineDecimals(epoch);
        ASSERT_EQ(dt.hour, 12);
        ASSERT_EQ(dt.minute, 34);
        ASSERT_EQ(dt.second, 56.5f);
        // The epoch is cleared so htoe must rebuild it from the fields alone, and the result must
        // match exactly.
        dt.epoch = 0.0;
        util_htoe(&dt);
        ASSERT_EQ(dt.epoch, epoch);
    }
}

TEST(Etoh, LeavesNoStaleFieldsForTimesWithoutADate) {
    // NaN, both infinities and 1e300 have no calendar date. The fields are first given stale
    // values, so a conversion that skipped them would fail.
    for (double epoch : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300}) {
        css_date_time dt{};
        dt.year = 2012;
        dt.month = 5;
        dt.doy = 123;
        dt.epoch = epoch;
        util_etoh(&dt);
        EXPECT_EQ(dt.year, 0);
        EXPECT_EQ(dt.month, 0);
        EXPECT_EQ(dt.doy, 0);
        EXPECT_EQ(dt.date, 0u);
        // mname becomes three spaces rather than a month name.
        EXPECT_STREQ(dt.mname, "   ");
    }
}

struct TsplitCase {
    double dtime;
    int yr, da, hr, mn, sc, ms;
};

TEST(Tsplit, SplitsAndRoundsMilliseconds) {
    // 1.9996 holds 999.6 ms, which rounds to 1000 and carries into the seconds, while 59.9994
    // holds 999.4, which rounds down. For -1.25 the whole seconds give 23:59:59 of day 365 of
    // 1969, while the fraction stays -250 ms. 0.0005 rounds up to 1 ms.
    const TsplitCase cases[] = {
        {1.9996, 1970, 1, 0, 0, 2, 0}, // rounding carries into the seconds
        {59.9994, 1970, 1, 0, 0, 59, 999},
        {-1.25, 1969, 365, 23, 59, 59, -250}, // truncation toward zero
        {1335931506.789, 2012, 123, 4, 5, 6, 789},
        {951782400.0, 2000, 60, 0, 0, 0, 0},
        {0.0005, 1970, 1, 0, 0, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(NineDecimals(c.dtime));
        // Every output starts at -9, so any output left unwritten fails the check.
        int yr = -9, da = -9, hr = -9, mn = -9, sc = -9, ms = -9;
        utilTsplit(c.dtime, &yr, &da, &hr, &mn, &sc, &ms);
        EXPECT_EQ(yr, c.yr);
        EXPECT_EQ(da, c.da);
        EXPECT_EQ(hr, c.hr);
        EXPECT_EQ(mn, c.mn);
        EXPECT_EQ(sc, c.sc);
        EXPECT_EQ(ms, c.ms);
        int twin[6] = {-9, -9, -9, -9, -9, -9};
        util_tsplit(c.dtime, &twin[0], &twin[1], &twin[2], &twin[3], &twin[4], &twin[5]);
        EXPECT_EQ(twin[0], yr);
        EXPECT_EQ(twin[1], da);
        EXPECT_EQ(twin[2], hr);
        EXPECT_EQ(twin[3], mn);
        EXPECT_EQ(twin[4], sc);
        EXPECT_EQ(twin[5], ms);
    }
}

struct DayCase {
    int year, doy, month, day;
};

TEST(Jdtomd, MapsDaysOfTheYearToMonthAndDay) {
    // Day 60 is month 2 day 29 in leap 2000 but month 3 day 1 in 2001 and in 1900, a common
    // century year. Day 0 gives month 1 day 0.
    const DayCase cases[] = {
        {2000, 60, 2, 29}, {2001, 60, 3, 1},    {2000, 31, 1, 31},   {2000, 32, 2, 1},
        {1900, 60, 3, 1},  {2000, 366, 12, 31}, {2001, 365, 12, 31}, {2001, 1, 1, 1},
        {2001, 0, 1, 0}, // outside the domain: comes back as the day of January
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << " day " << c.doy);
        int month = -1, day = -1;
        utilJdtomd(c.year, c.doy, &month, &day);
        EXPECT_EQ(month, c.month);
        EXPECT_EQ(day, c.day);
        month = day = -1;
        // util_jdtomd returns 0 for every case, day 0 included.
        EXPECT_EQ(util_jdtomd(c.year, c.doy, &month, &day), 0);
        EXPECT_EQ(month, c.month);
        EXPECT_EQ(day, c.day);

        css_date_time dt{};
        dt.year = c.year;
        dt.doy = c.doy;
        // util_month_day is checked only for days 1 and up.
        if (c.doy >= 1) {
            util_month_day(&dt);
            EXPECT_EQ(dt.month, c.month);
            EXPECT_EQ(dt.day, c.day);
        }
    }
}

TEST(Ymdtojd, CountsTheDayOfTheYear) {
    // Month 3 day 1 is day 61 in leap 2000 and day 60 in 2001; month 0 with day 5 gives 5.
    const DayCase cases[] = {
        {2000, 61, 3, 1}, {2001, 60, 3, 1}, {2000, 366, 12, 31}, {2001, 365, 12, 31},
        {2001, 1, 1, 1},  {2001, 5, 0, 5}, // a month of 1 or less gives the day itself
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
        EXPECT_EQ(utilYmdtojd(c.year, c.month, c.day), static_cast<UINT32>(c.doy));
        EXPECT_EQ(util_ymdtojd(c.year, c.month, c.day), c.doy);
    }
}

TEST(Jdtomd, InvertsYmdtojdForEveryDayOfLeapAndCommonYears) {
    for (int year : {1900, 2000, 2001, 2004}) {
        // The Gregorian rule gives 1900 and 2001 365 days, and 2000 and 2004 366.
        const int length = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 366 : 365;
        for (int doy = 1; doy <= length; ++doy) {
            int month = 0, day = 0;
            utilJdtomd(year, doy, &month, &day);
            // Each day of the year must survive the trip to month and day and back, and
            // util_month_day must agree with utilJdtomd.
            ASSERT_EQ(utilYmdtojd(year, month, day), static_cast<UINT32>(doy))
                << year << " " << doy;
            css_date_time dt{};
            dt.year = year;
            dt.doy = doy;
            util_month_day(&dt);
            ASSERT_EQ(dt.month, month);
            ASSERT_EQ(dt.day, day);
        }
    }
}

TEST(MonthDay, NamesTheMonth) {
    const char *names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int month = 1; month <= 12; ++month) {
        css_date_time dt{};
        dt.year = 2001;
        // Day 15 of every month of common 2001, so that each month name is produced once.
        dt.doy = static_cast<int>(utilYmdtojd(2001, month, 15));
        util_month_day(&dt);
        EXPECT_EQ(dt.month, month);
        EXPECT_EQ(dt.day, 15);
        EXPECT_STREQ(dt.mname, names[month - 1]);
    }
}

// The local packed date of now, through localtime_r with the zone the C library currently holds.
UINT32 LocalPackedDate() {
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    return static_cast<UINT32>((local.tm_year + 1900) * 1000 + local.tm_yday + 1);
}

// The packed UTC date of now shifted by offsetSeconds, computed without the
// C library's time-zone state so that the oracle cannot refresh it.
UINT32 ShiftedPackedDate(long offsetSeconds) {
    const time_t shifted = time(nullptr) + offsetSeconds;
    struct tm utc {};
    gmtime_r(&shifted, &utc);
    return static_cast<UINT32>((utc.tm_year + 1900) * 1000 + utc.tm_yday + 1);
}

// Saves TZ on construction. On destruction it restores TZ, or removes it if it was unset, then
// calls tzset so later tests use the original zone again.
class ZoneOverride {
  public:
    ZoneOverride() {
        if (const char *zone = std::getenv("TZ")) {
            saved_ = zone;
        }
    }
    ~ZoneOverride() {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::optional<std::string> saved_;
};

// Twelve hours west and fourteen hours east of UTC are always on different
// dates, so a zone left over from the first call cannot pass the second.
TEST(Today, FollowsAZoneChangedWhileRunning) {
    const ZoneOverride restore;
    const struct {
        const char *zone;
        long offsetSeconds;
    } zones[] = {{"UTC+12", -12 * 3600L}, {"UTC-14", 14 * 3600L}, {"UTC+12", -12 * 3600L}};
    for (const auto &z : zones) {
        SCOPED_TRACE(z.zone);
        ASSERT_EQ(setenv("TZ", z.zone, 1), 0);
        // Reading the oracle before and after the call lets the check pass if the date changes
        // between the two reads.
        const UINT32 before = ShiftedPackedDate(z.offsetSeconds);
        const UINT32 today = utilToday();
        const UINT32 twin = util_today();
        const UINT32 after = ShiftedPackedDate(z.offsetSeconds);
        EXPECT_TRUE(today == before || today == after) << today << " " << before;
        EXPECT_TRUE(twin == before || twin == after) << twin << " " << before;
    }
}

TEST(Today, IsTheLocalPackedDate) {
    const UINT32 before = LocalPackedDate();
    const UINT32 today = utilToday();
    const UINT32 twin = util_today();
    const UINT32 after = LocalPackedDate();
    EXPECT_TRUE(today == before || today == after) << today;
    EXPECT_TRUE(twin == before || twin == after) << twin;
}

} // namespace
