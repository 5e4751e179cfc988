// Calendar fields of epoch times and the numbered time-string formats.
#include "calendar.h"
#include "util.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <strings.h>

namespace {

constexpr INT8 daytab[2][13] = {
    {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

constexpr const char *month_name[13] = {"   ", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr const char *day_name[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Rounds a fraction of a second (of either sign) to milliseconds the way
// every splitter here does: truncate toward zero, then add one when the part
// cut off is at least half a millisecond. Negative fractions never round up.
int RoundedMilliseconds(double fraction) {
    const double thousandths = fraction * 1000.0;
    int milliseconds = static_cast<int>(thousandths);
    if (thousandths - milliseconds >= 0.5) {
        ++milliseconds;
    }
    return milliseconds;
}

// Whole seconds can be taken from a double only inside INT64's range.
constexpr double WholeSecondsLimit = 9.2e18;

// ---- Time strings ----

constexpr char UnsupportedText[] = "<UNSUPPORTED FORMAT CODE>";

// A code of 1000 + base counts from 1999-01-01 00:00:00 UTC, the epoch of
// the packet format's time stamps.
constexpr int PacketEpochCode = 1000;
constexpr INT64 PacketEpochWholeSeconds = calendar::DaysFromCivil(1999, 1, 1) * 86400;
constexpr double PacketEpochSeconds = static_cast<double>(PacketEpochWholeSeconds);
constexpr INT64 PacketEpochNanoseconds = PacketEpochWholeSeconds * 1000000000;
// For utilTimeString, 100 + base selects whole seconds.
constexpr int WholeSecondsCode = 100;
constexpr int LastCode = 15;

constexpr INT64 NoTime = std::numeric_limits<INT64>::max();

// Widths of the blank texts that stand for a missing time; codes 10 to 15
// have none.
constexpr std::array<int, 10> BlankWidth = {21, 25, 19, 16, 7, 16, 14, 19, 16, 7};

// Years stay far inside an int and every text inside TextBuffer below this;
// further out a time is treated as one that cannot be broken down.
constexpr double BreakdownLimit = 1.0e16;

// Room for the longest text any code produces, whatever the time.
using TextBuffer = std::array<char, 64>;

// Buffers used when the caller passes none; each is overwritten by the next
// call that uses it.
char dttostrBuffer[42];
char timeStringBuffer[42];
char legacyDttostrBuffer[26];
char legacyLttostrBuffer[26];

// Capacity of a caller's buffer whose size is not passed in.
constexpr std::size_t UnknownCapacity = std::numeric_limits<std::size_t>::max();

char *Unsupported() { return const_cast<char *>(UnsupportedText); }

bool IsAssigned(int code) { return code >= 0 && code <= LastCode && (code < 10 || code > 13); }

void Blank(int code, TextBuffer &text) {
    const int width =
        code >= 0 && code < static_cast<int>(BlankWidth.size()) ? BlankWidth[code] : 0;
    std::memset(text.data(), ' ', static_cast<std::size_t>(width));
    text[static_cast<std::size_t>(width)] = '\0';
}

// Removes the millisecond part of a text in the layout of code: the point
// and three digits for 0, 1, 2 and 8, the digits alone for 3 (whose layout
// has no separator before the fraction, so the point stays).
void DropMilliseconds(int code, char *text) {
    std::size_t cut = 0;
    switch (code) {
    case 0:
    case 1:
    case 2:
    case 8:
        cut = 4;
        break;
    case 3:
        cut = 3;
        break;
    default:
        return;
    }
    const std::size_t length = std::strlen(text);
    if (length >= cut) {
        text[length - cut] = '\0';
    }
}

// Writes the text of dtime in an assigned base code. Intervals (2 and 8)
// are plain arithmetic on the seconds; the calendar codes take year, day,
// clock and month name from util_etoh with its single-precision seconds (0,
// 1, 3) or the whole seconds broken down by gmtime_r (the others).
void Render(double dtime, int code, TextBuffer &text) {
    if (!std::isfinite(dtime) || std::fabs(dtime) >= BreakdownLimit) {
        Blank(code, text);
        return;
    }
    const INT64 whole = static_cast<INT64>(dtime);
    // Not carried into the seconds: the text can show 1000 milliseconds.
    const int milliseconds = RoundedMilliseconds(dtime - static_cast<double>(whole));
    char *out = text.data();
    const std::size_t size = text.size();

    if (code == 2 || code == 8) {
        long long rest = whole;
        const long long years = rest / 31536000;
        rest %= 31536000;
        const long long days = rest / 86400;
        rest %= 86400;
        const long long hours = rest / 3600;
        rest %= 3600;
        const long long minutes = rest / 60;
        const long long seconds = rest % 60;
        if (code == 2) {
            std::snprintf(out, size, "%2.2lld:%3.3lld-%2.2lld:%2.2lld:%2.2lld.%3.3d", years, days,
                          hours, minutes, seconds, milliseconds);
        } else {
            std::snprintf(out, size, "%3.3lld-%2.2lld:%2.2lld:%2.2lld.%3.3d", days, hours, minutes,
                          seconds, milliseconds);
        }
        return;
    }

    const time_t seconds = static_cast<time_t>(whole);
    struct tm utc {};
    if (gmtime_r(&seconds, &utc) == nullptr) {
        Blank(code, text);
        return;
    }
    const int year = utc.tm_year + 1900;
    const int month = utc.tm_mon + 1;
    const int doy = utc.tm_yday + 1;

    css_date_time broken{};
    if (code == 0 || code == 1 || code == 3) {
        broken.epoch = dtime;
        util_etoh(&broken);
    }
    const double second = broken.second;

    switch (code) {
    case 0:
        std::snprintf(out, size, "%4.4d:%3.3d-%2.2d:%2.2d:%06.3f", broken.year, broken.doy,
                      broken.hour, broken.minute, second);
        break;
    case 1:
        std::snprintf(out, size, "%s %2.2d, %4.4d %2.2d:%2.2d:%06.3f", broken.mname, broken.day,
                      broken.year, broken.hour, broken.minute, second);
        break;
    case 3:
        std::snprintf(out, size, "%4.4d%3.3d%2.2d%2.2d%06.3f", broken.year, broken.doy, broken.hour,
                      broken.minute, second);
        break;
    case 4:
        std::snprintf(out, size, "%4.4d%3.3d", year, doy);
        break;
    case 5:
        std::snprintf(out, size, "%s %2.2d/%2.2d/%4.4d", day_name[utc.tm_wday], month, utc.tm_mday,
                      year);
        break;
    case 6:
        std::snprintf(out, size, "%4.4d%2.2d%2.2d%2.2d%2.2d%2.2d", year, month, utc.tm_mday,
                      utc.tm_hour, utc.tm_min, utc.tm_sec);
        break;
    case 7:
        std::snprintf(out, size, "%4.4d %2.2d %2.2d %2.2d %2.2d %2.2d", year, month, utc.tm_mday,
                      utc.tm_hour, utc.tm_min, utc.tm_sec);
        break;
    case 9:
        std::snprintf(out, size, "%2.2d%3.3d%2.2d", year - 2000, doy, utc.tm_hour);
        break;
    case 14:
        std::snprintf(out, size, "%02d %s %04d (%03d)", utc.tm_mday, month_name[month], year, doy);
        break;
    case 15:
        std::snprintf(out, size, "%02d:%02d:%02d", utc.tm_hour, utc.tm_min, utc.tm_sec);
        break;
    default:
        text[0] = '\0';
        break;
    }
}

// Copies text into buf, cut to capacity - 1 characters; nothing when the
// capacity is 0.
char *CopyOut(const TextBuffer &text, char *buf, std::size_t capacity) {
    if (capacity == 0) {
        return buf;
    }
    const std::size_t length = std::min(std::strlen(text.data()), capacity - 1);
    std::memcpy(buf, text.data(), length);
    buf[length] = '\0';
    return buf;
}

// The common path of the string functions: code may still carry the 1000.
char *FormatTime(double dtime, int code, bool wholeSeconds, char *buf, std::size_t capacity) {
    if (code >= PacketEpochCode) {
        dtime += PacketEpochSeconds;
        code -= PacketEpochCode;
    }
    if (!IsAssigned(code)) {
        return Unsupported();
    }
    TextBuffer text;
    Render(dtime, code, text);
    if (wholeSeconds) {
        DropMilliseconds(code, text.data());
    }
    return CopyOut(text, buf, capacity);
}

// The packed date (year * 1000 + day of year) that composes a time is a
// UINT32: no later year can be composed.
constexpr int LastPackedYear = static_cast<int>((std::numeric_limits<UINT32>::max() - 366) / 1000);

// Reads a time field as atoi does (leading blanks, a sign, the leading
// digits), but refuses a number beyond int's range instead of letting it
// wrap into some other, possibly valid, value.
bool ReadTimeField(const char *token, int &value) {
    const int savedErrno = errno;
    errno = 0;
    const long number = std::strtol(token, nullptr, 10);
    const bool fits = errno != ERANGE && number >= std::numeric_limits<int>::min() &&
                      number <= std::numeric_limits<int>::max();
    errno = savedErrno;
    if (fits) {
        value = static_cast<int>(number);
    }
    return fits;
}

} // namespace

extern "C" {

// ---- Calendar fields ----

// A time too far out for gmtime_r (or not a number) gives all fields 0.
void utilTsplit(REAL64 dtime, int *yr, int *da, int *hr, int *mn, int *sc, int *ms) {
    *yr = *da = *hr = *mn = *sc = *ms = 0;
    if (!std::isfinite(dtime) || std::fabs(dtime) >= WholeSecondsLimit) {
        return;
    }
    INT64 whole = static_cast<INT64>(dtime);
    int milliseconds = RoundedMilliseconds(dtime - static_cast<double>(whole));
    if (milliseconds >= 1000) {
        ++whole;
        milliseconds = 0;
    }
    const time_t seconds = static_cast<time_t>(whole);
    struct tm utc {};
    if (gmtime_r(&seconds, &utc) == nullptr) {
        return;
    }
    *yr = utc.tm_year + 1900;
    *da = utc.tm_yday + 1;
    *hr = utc.tm_hour;
    *mn = utc.tm_min;
    *sc = utc.tm_sec;
    *ms = milliseconds;
}

void util_tsplit(double dtime, int *yr, int *da, int *hr, int *mn, int *sc, int *ms) {
    utilTsplit(dtime, yr, da, hr, mn, sc, ms);
}

REAL64 utilYdhmsmtod(int yr, int da, int hr, int mn, int sc, int ms) {
    css_date_time dt{};
    dt.date = static_cast<UINT32>(yr) * 1000u + static_cast<UINT32>(da == 0 ? 1 : da);
    dt.hour = hr;
    dt.minute = mn;
    dt.second = static_cast<float>(sc) + static_cast<float>(ms / 1000.0);
    util_htoe(&dt);
    return dt.epoch;
}

double util_ydhmsmtod(int yr, int da, int hr, int mn, int sc, int ms) {
    return utilYdhmsmtod(yr, da, hr, mn, sc, ms);
}

// A day beyond the year's length stays in December.
void utilJdtomd(int year, int day, int *m_no, int *d_no) {
    const INT8 *lengths = daytab[calendar::IsLeapYear(year) ? 1 : 0];
    int month = 1;
    while (month < 12 && lengths[month] < day) {
        day -= lengths[month];
        ++month;
    }
    *m_no = month;
    *d_no = day;
}

int util_jdtomd(int year, int day, int *m_no, int *d_no) {
    utilJdtomd(year, day, m_no, d_no);
    return 0;
}

// A month above 12 counts the whole year before the day.
UINT32 utilYmdtojd(int year, int mo, int da) {
    const INT8 *lengths = daytab[calendar::IsLeapYear(year) ? 1 : 0];
    int day = da;
    for (int month = 1; month < mo && month <= 12; ++month) {
        day += lengths[month];
    }
    return static_cast<UINT32>(day);
}

int util_ymdtojd(int year, int mo, int da) { return static_cast<int>(utilYmdtojd(year, mo, da)); }

// localtime would re-read TZ on every call; localtime_r need not, so a zone
// set after the first call would be missed without the tzset.
UINT32 utilToday(void) {
    const time_t now = time(nullptr);
    tzset();
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr) {
        return 0;
    }
    return static_cast<UINT32>(local.tm_year + 1900) * 1000u +
           static_cast<UINT32>(local.tm_yday + 1);
}

UINT32 util_today(void) { return utilToday(); }

// The month and day that utilJdtomd gives for the day of the year.
void util_month_day(css_date_time *dt) {
    utilJdtomd(dt->year, dt->doy, &dt->month, &dt->day);
    std::memcpy(dt->mname, month_name[dt->month], sizeof dt->mname);
}

// ---- Time strings ----

char *utilDttostr(double dtime, int code, char *buf) {
    if (buf == nullptr) {
        return FormatTime(dtime, code, false, dttostrBuffer, sizeof dttostrBuffer);
    }
    return FormatTime(dtime, code, false, buf, UnknownCapacity);
}

char *utilLttostr(long ltime, int code, char *buf) {
    if (buf == nullptr) {
        return FormatTime(static_cast<double>(ltime), code, true, dttostrBuffer,
                          sizeof dttostrBuffer);
    }
    return FormatTime(static_cast<double>(ltime), code, true, buf, UnknownCapacity);
}

// buflen bounds every text written, not only the blank one.
char *utilTimeString(INT64 value, int code, char *buf, int buflen) {
    if (buf == nullptr) {
        buf = timeStringBuffer;
        buflen = sizeof timeStringBuffer;
    }
    const std::size_t capacity = buflen > 0 ? static_cast<std::size_t>(buflen) : 0;
    const bool noTime = value == NoTime;
    const bool packetEpoch = code >= PacketEpochCode;
    if (packetEpoch) {
        code -= PacketEpochCode;
    }
    const bool wholeSeconds = code >= WholeSecondsCode;
    if (wholeSeconds) {
        code -= WholeSecondsCode;
    }
    if (!IsAssigned(code)) {
        return Unsupported();
    }

    if (noTime) {
        // Codes 14 and 15 have no blank text: the buffer is emptied. The
        // whole-second blank is shortened before the copy is bounded, so a
        // buffer sized for whole-second texts gets a blank exactly as wide
        // as they are rather than one shortened twice.
        TextBuffer text;
        Blank(code, text);
        if (wholeSeconds) {
            DropMilliseconds(code, text.data());
        }
        return CopyOut(text, buf, capacity);
    }

    if (wholeSeconds) {
        // Any whole second is rendered, not only those a 32-bit count holds.
        INT64 seconds = calendar::FloorDivide(value, 1000000000);
        if (packetEpoch) {
            seconds += static_cast<INT64>(PacketEpochSeconds);
        }
        return FormatTime(static_cast<double>(seconds), code, true, buf, capacity);
    }

    double dtime = 0.0;
    if (packetEpoch && value > NoTime - PacketEpochNanoseconds) {
        // The shifted count would overflow INT64; shift in seconds instead.
        dtime = static_cast<double>(value) / 1e9 + PacketEpochSeconds;
    } else {
        dtime = static_cast<double>(packetEpoch ? value + PacketEpochNanoseconds : value) / 1e9;
    }
    return FormatTime(dtime, code, false, buf, capacity);
}

double utilAttodt(const char *string) {
    if (string == nullptr) {
        errno = EINVAL;
        return -1.0;
    }
    if (strcasecmp(string, "present") == 0) {
        return 2147483647.0;
    }

    char copy[32];
    strlcpy(copy, string, sizeof copy);
    constexpr int FieldCount = 6;
    char *tokens[FieldCount] = {};
    const int count = utilParse(copy, tokens, "-/.:(),;", FieldCount, 0);
    if (count <= 0) {
        errno = EINVAL;
        return -1.0;
    }

    // Year, day of year, hour, minute, second, milliseconds.
    int fields[FieldCount] = {0, 1, 0, 0, 0, 0};
    for (int index = 0; index < count; ++index) {
        if (!ReadTimeField(tokens[index], fields[index])) {
            errno = EINVAL;
            return -2.0;
        }
    }
    if (std::strlen(tokens[0]) == 2) {
        fields[0] += 1900;
    }
    const auto [year, day, hour, minute, second, milliseconds] = fields;
    if (year < 1970 || year > LastPackedYear || day < 1 || day > 366 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 59 || milliseconds < 0 ||
        milliseconds > 999) {
        errno = EINVAL;
        return -2.0;
    }
    return utilYdhmsmtod(year, day, hour, minute, second, milliseconds);
}

char *util_dttostr(double dtime, int code) {
    return FormatTime(dtime, code, false, legacyDttostrBuffer, sizeof legacyDttostrBuffer);
}

char *util_lttostr(long ltime, int code) {
    return FormatTime(static_cast<double>(ltime), code, true, legacyLttostrBuffer,
                      sizeof legacyLttostrBuffer);
}

double util_attodt(const char *string) { return utilAttodt(string); }

} // extern "C"
