// The kit's leap-second table, shared by the time conversions.
#ifndef PAKVERT_KIT_LEAPSECOND_TABLE_H
#define PAKVERT_KIT_LEAPSECOND_TABLE_H

#include <cstdint>
#include <span>

namespace kit {

// One inserted leap second: `midnight` is the leap-second-free count of
// seconds since 1970 of the midnight that follows it (the moment from which
// TAI-UTC is one second larger), and `year` the year of the day it ends.
struct LeapSecond {
    std::int64_t midnight;
    int year;
};

// The entries in increasing time order.
std::span<const LeapSecond> leapSecondTable();

} // namespace kit

#endif
