// Epoch time to broken-down time.
#include "calendar.h"
#include "util.h"

#include <cmath>
#include <cstring>

namespace {

// Beyond this many days from 1970 the year would not fit an int.
constexpr double DayLimit = 7.0e11;

} // namespace

extern "C" {

void util_etoh(css_date_time *dt) {
    const double epoch = dt->epoch;
    const double wholeDays = std::trunc(epoch / 86400.0);
    if (!std::isfinite(epoch) || std::fabs(wholeDays) > DayLimit) {
        // No calendar date exists for it; leave no stale fields behind.
        dt->date = 0;
        dt->year = dt->month = dt->day = dt->doy = 0;
        dt->hour = dt->minute = 0;
        dt->second = 0.0f;
        std::memcpy(dt->mname, "   ", sizeof dt->mname);
        return;
    }

    INT64 days = static_cast<INT64>(wholeDays);
    double remainder = epoch - static_cast<double>(days) * 86400.0;
    dt->hour = 0;
    dt->minute = 0;
    dt->second = 0.0f;
    if (remainder != 0.0) {
        if (remainder < 0.0) {
            --days;
            remainder += 86400.0;
        }
        dt->hour = static_cast<int>(remainder / 3600.0);
        remainder -= dt->hour * 3600.0;
        dt->minute = static_cast<int>(remainder / 60.0);
        remainder -= dt->minute * 60.0;
        dt->second = static_cast<float>(remainder);
    }

    const INT64 year = calendar::CivilFromDays(days).year;
    days -= calendar::DaysFromCivil(year, 1, 1);

    dt->year = static_cast<int>(year);
    dt->doy = static_cast<int>(days) + 1;
    dt->date = static_cast<UINT32>(dt->year) * 1000u + static_cast<UINT32>(dt->doy);
    util_month_day(dt);
}

} // extern "C"
