// Broken-down time to epoch time.
#include "calendar.h"
#include "util.h"

namespace {

// Epoch time of midnight starting the packed date. The day part is taken
// as (date - 1) mod 1000, so a day beyond the year's length runs on into the
// following years and a day part of 0 lands 999 days after 1 January. The
// day count is closed-form rather than summed year by year: the sums are
// whole numbers well inside a double's exact range, so the result is the
// same, and the start of a year is needed for every packet.
double dtoepoch(UINT32 date) {
    const INT64 year = date / 1000;
    const INT64 daysBeforeYear = calendar::DaysFromCivil(year, 1, 1);
    const INT64 dayOffset = (static_cast<INT64>(date) + 999) % 1000;
    return static_cast<double>(dayOffset + daysBeforeYear) * 86400.0;
}

} // namespace

extern "C" {

void util_htoe(css_date_time *dt) {
    dt->epoch = ((dtoepoch(dt->date) + dt->hour * 3600.0) + dt->minute * 60.0) +
                static_cast<double>(dt->second);
}

} // extern "C"
