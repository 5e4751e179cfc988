// The proleptic Gregorian calendar as compile-time arithmetic: the one copy
// of the leap-year rule and of the conversions between a date and a count of
// days, for the utility library and for the libraries above it (the packet
// library and the time kit). C++ only; the C interface stays util.h.
#ifndef PAKVERT_UTIL_CALENDAR_H
#define PAKVERT_UTIL_CALENDAR_H

#include "platform.h"

namespace calendar {

constexpr bool IsLeapYear(INT64 year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// value / divisor rounded toward minus infinity (divisor not 0).
constexpr INT64 FloorDivide(INT64 value, INT64 divisor) {
    INT64 quotient = value / divisor;
    if (value % divisor != 0 && (value < 0) != (divisor < 0)) {
        --quotient;
    }
    return quotient;
}

// Every run of 400 years holds the same number of days.
constexpr INT64 DaysPer400Years = 146097;

// Days from 1970-01-01 to the given date; month 1 to 12, a day beyond the
// month's length runs on into the following days.
constexpr INT64 DaysFromCivil(INT64 year, int month, int day) {
    // Counted in years that begin on 1 March, so that the leap day ends one.
    year -= month <= 2 ? 1 : 0;
    const INT64 era = FloorDivide(year, 400);
    const INT64 yearOfEra = year - era * 400;
    const INT64 dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const INT64 dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * DaysPer400Years + dayOfEra - 719468;
}

struct CivilDate {
    INT64 year;
    int month; // 1 to 12
    int day;   // 1 to 31
};

// The date of the day `days` after 1970-01-01 (before it when negative).
constexpr CivilDate CivilFromDays(INT64 days) {
    days += 719468;
    const INT64 era = FloorDivide(days, DaysPer400Years);
    const INT64 dayOfEra = days - era * DaysPer400Years;
    const INT64 yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const INT64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const INT64 shiftedMonth = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    const int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(1971, 1, 1) - DaysFromCivil(1970, 1, 1) == 365);
static_assert(DaysFromCivil(2001, 1, 1) - DaysFromCivil(2000, 1, 1) == 366);
static_assert(DaysFromCivil(1901, 1, 1) - DaysFromCivil(1900, 1, 1) == 365);
static_assert(DaysFromCivil(2000, 1, 1) == 10957);
static_assert(DaysFromCivil(1969, 12, 31) == -1);
static_assert(CivilFromDays(-1).year == 1969 && CivilFromDays(-1).month == 12 &&
              CivilFromDays(-1).day == 31);
static_assert(CivilFromDays(11016).month == 2 && CivilFromDays(11016).day == 29); // 2000-02-29
static_assert(FloorDivide(-1, 400) == -1 && FloorDivide(-400, 400) == -1 &&
              FloorDivide(1, -400) == -1 && FloorDivide(399, 400) == 0);

} // namespace calendar

#endif // PAKVERT_UTIL_CALENDAR_H
