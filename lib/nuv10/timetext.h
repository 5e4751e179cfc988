// The two time texts of the packet renderings, shared by the summaries
// (string.cpp) and the time-tag listing (ttag.cpp).
#ifndef PAKVERT_NUV10_TIMETEXT_H
#define PAKVERT_NUV10_TIMETEXT_H

#include "util.h"

#include <array>

namespace nuv10text {

using TimeText = std::array<char, 64>;

// Seconds since 1970 as year:day-hh:mm:ss.mmm.
inline TimeText SampleTime(double seconds) {
    TimeText text{};
    utilDttostr(seconds, 0, text.data());
    return text;
}

// Whole seconds since 1999-01-01 (a host time stamp) as year:day-hh:mm:ss.
inline TimeText HostTime(UINT32 seconds) {
    TimeText text{};
    utilLttostr(static_cast<long>(seconds), 1000, text.data());
    return text;
}

} // namespace nuv10text

#endif // PAKVERT_NUV10_TIMETEXT_H
