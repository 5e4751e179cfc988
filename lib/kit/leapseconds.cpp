// The compiled-in list of inserted leap seconds.
//
// Keeping it current: leap seconds are announced by the IERS in Bulletin C
// (https://www.iers.org/IERS/EN/Publications/Bulletins/bulletins.html), about
// six months ahead; the same list is published as leap-seconds.list by IERS
// and NIST. When a bulletin announces a new one, append the day whose last
// minute gains (or loses) the second to kLeapDays below, in time order, and
// add its expectation to tests/kit/test_time.cpp; nothing else changes. The
// list below is complete through 2016-12-31; no leap second has been inserted
// since. A removed (negative) leap second has never happened and is not
// supported by this table's form.
#include "calendar.h"
#include "kit.h"
#include "leapsecond_table.h"

#include <array>

namespace kit {
namespace {

struct LeapDay {
    int year;
    int month;
    int day;
};

// The days that ended with 23:59:60 UTC.
constexpr std::array kLeapDays{
    LeapDay{1972, 6, 30},  LeapDay{1972, 12, 31}, LeapDay{1973, 12, 31}, LeapDay{1974, 12, 31},
    LeapDay{1975, 12, 31}, LeapDay{1976, 12, 31}, LeapDay{1977, 12, 31}, LeapDay{1978, 12, 31},
    LeapDay{1979, 12, 31}, LeapDay{1981, 6, 30},  LeapDay{1982, 6, 30},  LeapDay{1983, 6, 30},
    LeapDay{1985, 6, 30},  LeapDay{1987, 12, 31}, LeapDay{1989, 12, 31}, LeapDay{1990, 12, 31},
    LeapDay{1992, 6, 30},  LeapDay{1993, 6, 30},  LeapDay{1994, 6, 30},  LeapDay{1995, 12, 31},
    LeapDay{1997, 6, 30},  LeapDay{1998, 12, 31}, LeapDay{2005, 12, 31}, LeapDay{2008, 12, 31},
    LeapDay{2012, 6, 30},  LeapDay{2015, 6, 30},  LeapDay{2016, 12, 31},
};

constexpr auto buildTable() {
    std::array<LeapSecond, kLeapDays.size()> table{};
    for (std::size_t i = 0; i < kLeapDays.size(); ++i) {
        const LeapDay &d = kLeapDays[i];
        table[i] = {(calendar::DaysFromCivil(d.year, d.month, d.day) + 1) * 86400, d.year};
    }
    return table;
}

constexpr auto kTable = buildTable();

constexpr bool increasing() {
    for (std::size_t i = 1; i < kTable.size(); ++i) {
        if (kTable[i].midnight <= kTable[i - 1].midnight) {
            return false;
        }
    }
    return true;
}
static_assert(increasing(), "leap-second days must be listed in time order");
static_assert(kTable[0].midnight == 78796800, "1972-07-01 00:00:00 UTC");

} // namespace

std::span<const LeapSecond> leapSecondTable() { return kTable; }

} // namespace kit

extern "C" int kit_leap_second_count(void) { return static_cast<int>(kit::kTable.size()); }

extern "C" double kit_leap_second_nepoch(int n) {
    if (n < 0 || n >= kit_leap_second_count()) {
        return -1.0;
    }
    return static_cast<double>(kit::kTable[static_cast<std::size_t>(n)].midnight);
}
