// The time-string reader utilAttodt (and its forwarder) on arbitrary text.
// A time it accepts must come back unchanged through the library's own
// "year:doy-hh:mm:ss.mmm" text.
//
// Input: the text, read up to its first NUL byte.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "util.h"

namespace {

// 10000-01-01: the round trip's text has room for four-digit years only.
constexpr double YearTenThousand = 253402300800.0;
constexpr double Present = 2147483647.0;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    auto text = fuzz::terminated(data, size);
    const double time = utilAttodt(text.get());
    const double again = util_attodt(text.get());
    fuzz::check(time == again || (std::isnan(time) && std::isnan(again)),
                "the forwarder differs");
    if (time < 0) {
        fuzz::check(time == -1.0 || time == -2.0, "a failure other than -1 or -2");
        return 0;
    }
    if (time == Present || time >= YearTenThousand)
        return 0;
    char written[64];
    utilDttostr(time, 0, written);
    const double reread = utilAttodt(written);
    fuzz::check(std::fabs(reread - time) < 0.0015, "a time does not survive its own text");
    return 0;
}
