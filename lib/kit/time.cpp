// Kit time: conversions between leap-second-free epoch seconds, leap-second
// counting epoch seconds, the internal time and broken-down time.
//
// Every conversion goes through one integer scale, "T": seconds since
// 1970-01-01 00:00:00 UTC with inserted leap seconds counted. The k-th
// (0-based) leap second of the table has T = midnight_k + k, where midnight_k
// is the leap-second-free count of the midnight that follows it.
#include "calendar.h"
#include "kit.h"
#include "kit_internal.h"
#include "leapsecond_table.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

using kit::leapSecondTable;
using std::int64_t;

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kMicro = 1000000;

using calendar::CivilFromDays;
using calendar::DaysFromCivil;
using calendar::FloorDivide;

// Leap seconds inserted before the leap-second-free moment n (the table's
// midnights at or before n).
int64_t leapsBeforeNepoch(int64_t n) {
    int64_t count = 0;
    for (const auto &leap : leapSecondTable()) {
        if (leap.midnight > n) {
            break;
        }
        ++count;
    }
    return count;
}

int64_t yearStartT(int64_t year) {
    const int64_t n = DaysFromCivil(year, 1, 1) * kSecondsPerDay;
    return n + leapsBeforeNepoch(n);
}

// Splits T into its leap-second-free second and whether T is itself an
// inserted leap second (then the second returned is 23:59:59 before it).
struct NepochSecond {
    int64_t nepoch;
    bool inLeapSecond;
};

NepochSecond nepochOfT(int64_t t) {
    int64_t k = 0;
    for (const auto &leap : leapSecondTable()) {
        const int64_t leapT = leap.midnight + k;
        if (leapT == t) {
            return {leap.midnight - 1, true};
        }
        if (leapT > t) {
            break;
        }
        ++k;
    }
    return {t - k, false};
}

int64_t tOfNepoch(int64_t n) { return n + leapsBeforeNepoch(n); }

int64_t tOfInt(const INT_TIME &it) { return yearStartT(it.year) + it.second; }

// Microseconds on the T scale; the fields need not be normalised.
int64_t microsecondsOfInt(const INT_TIME &it) { return tOfInt(it) * kMicro + it.usec; }

// Normalised internal time of T seconds and usec microseconds (any sign).
INT_TIME intOfT(int64_t t, int64_t usec) {
    t += FloorDivide(usec, kMicro);
    usec -= FloorDivide(usec, kMicro) * kMicro;
    int64_t year = CivilFromDays(FloorDivide(nepochOfT(t).nepoch, kSecondsPerDay)).year;
    while (t < yearStartT(year)) {
        --year;
    }
    while (t >= yearStartT(year + 1)) {
        ++year;
    }
    return {static_cast<int>(year), static_cast<int>(t - yearStartT(year)), static_cast<int>(usec)};
}

// Whole seconds and microseconds of a real number of seconds, the
// microseconds rounded to the nearest.
struct SplitSeconds {
    int64_t seconds;
    int64_t usec;
};

SplitSeconds splitSeconds(double value) {
    if (!std::isfinite(value) || std::fabs(value) > 9.0e15 / kMicro) {
        return {0, 0};
    }
    const double whole = std::floor(value);
    auto usec = static_cast<int64_t>(std::llround((value - whole) * kMicro));
    return {static_cast<int64_t>(whole), usec};
}

char timeText[64];

} // namespace

bool kit::insertedLeapSecondEndsWithin(INT_TIME first, INT_TIME last) {
    const int64_t begin = microsecondsOfInt(first);
    const int64_t end = microsecondsOfInt(last);
    int64_t k = 0;
    for (const auto &leap : leapSecondTable()) {
        // 23:59:60 ends at the following midnight, one second after it began.
        const int64_t leapEnd = (leap.midnight + k + 1) * kMicro;
        if (leapEnd > end) {
            break;
        }
        if (leapEnd > begin) {
            return true;
        }
        ++k;
    }
    return false;
}

extern "C" INT_TIME nepoch_to_int(double nepoch) {
    const SplitSeconds split = splitSeconds(nepoch);
    const int64_t carry = FloorDivide(split.usec, kMicro);
    const int64_t n = split.seconds + carry;
    return intOfT(tOfNepoch(n), split.usec - carry * kMicro);
}

extern "C" INT_TIME tepoch_to_int(double tepoch) {
    const SplitSeconds split = splitSeconds(tepoch);
    return intOfT(split.seconds, split.usec);
}

extern "C" double int_to_nepoch(INT_TIME it) {
    const INT_TIME norm = intOfT(tOfInt(it), it.usec);
    const NepochSecond ns = nepochOfT(tOfInt(norm));
    const int64_t n = ns.inLeapSecond ? ns.nepoch + 1 : ns.nepoch;
    return static_cast<double>(n) + static_cast<double>(norm.usec) / kMicro;
}

extern "C" double int_to_tepoch(INT_TIME it) {
    const INT_TIME norm = intOfT(tOfInt(it), it.usec);
    return static_cast<double>(tOfInt(norm)) + static_cast<double>(norm.usec) / kMicro;
}

extern "C" EXT_TIME int_to_ext(INT_TIME it) {
    const INT_TIME norm = intOfT(tOfInt(it), it.usec);
    const NepochSecond ns = nepochOfT(tOfInt(norm));
    const int64_t days = FloorDivide(ns.nepoch, kSecondsPerDay);
    const int64_t secondOfDay = ns.nepoch - days * kSecondsPerDay;
    const calendar::CivilDate civil = CivilFromDays(days);
    EXT_TIME et{};
    et.year = static_cast<int>(civil.year);
    et.doy = static_cast<int>(days - DaysFromCivil(civil.year, 1, 1) + 1);
    et.month = civil.month;
    et.day = civil.day;
    et.hour = static_cast<int>(secondOfDay / 3600);
    et.minute = static_cast<int>(secondOfDay % 3600 / 60);
    et.second = static_cast<int>(secondOfDay % 60) + (ns.inLeapSecond ? 1 : 0);
    et.usec = norm.usec;
    return et;
}

extern "C" INT_TIME ext_to_int(EXT_TIME et) {
    // The day is placed leap-second-free, the time of day is counted on the
    // T scale, so 23:59:60 of a day that ends in a leap second is that
    // second, and on any other day it is the next midnight.
    const int64_t dayStart = (DaysFromCivil(et.year, 1, 1) + et.doy - 1) * kSecondsPerDay;
    const int64_t t = tOfNepoch(dayStart) + int64_t{et.hour} * 3600 + int64_t{et.minute} * 60 +
                      int64_t{et.second};
    return intOfT(t, et.usec);
}

extern "C" double tdiff(INT_TIME a, INT_TIME b) {
    // Whole seconds first: in microseconds, a year far from ours (any int
    // year can be given) would leave the range of int64. Up to ~290,000
    // years apart the difference is counted exactly in integers.
    constexpr int64_t exactSeconds = INT64_MAX / kMicro - 2 * (INT_MAX / kMicro + 1);
    const int64_t seconds = tOfInt(a) - tOfInt(b);
    const int64_t usec = int64_t{a.usec} - int64_t{b.usec};
    if (seconds > -exactSeconds && seconds < exactSeconds) {
        return static_cast<double>(seconds * kMicro + usec);
    }
    return static_cast<double>(seconds) * kMicro + static_cast<double>(usec);
}

extern "C" INT_TIME add_time(INT_TIME it, int seconds, int usec) {
    return intOfT(tOfInt(it) + seconds, int64_t{it.usec} + usec);
}

extern "C" INT_TIME add_dtime(INT_TIME it, double usec) {
    if (!std::isfinite(usec) || std::fabs(usec) > 9.0e15) {
        return intOfT(tOfInt(it), it.usec);
    }
    return intOfT(tOfInt(it), int64_t{it.usec} + static_cast<int64_t>(std::llround(usec)));
}

extern "C" char *time_to_str(INT_TIME it, int fmt) {
    const EXT_TIME et = int_to_ext(it);
    const int tenthMillis = et.usec / 100;
    if (fmt == MONTHS_FMT) {
        std::snprintf(timeText, sizeof timeText, "%04d.%02d.%02d %02d:%02d:%02d.%04d", et.year,
                      et.month, et.day, et.hour, et.minute, et.second, tenthMillis);
    } else {
        std::snprintf(timeText, sizeof timeText, "%04d.%03d %02d:%02d:%02d.%04d", et.year, et.doy,
                      et.hour, et.minute, et.second, tenthMillis);
    }
    return timeText;
}

extern "C" int roundoff(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= static_cast<double>(INT_MAX)) {
        return INT_MAX;
    }
    if (value <= static_cast<double>(INT_MIN)) {
        return INT_MIN;
    }
    return static_cast<int>(std::lround(value));
}
