// The digitizer clock model: leap-second labelling of PPS seconds and the translation of a
// Merl-model reading into the tag of each family.
#include "model.h"

#include <algorithm>
#include <cmath>

namespace nuv10synth {

void LeapTable::add(std::int64_t utcSecond, int sign, std::int64_t warnSeconds) {
    leaps_.push_back({utcSecond, sign, warnSeconds});
    std::sort(leaps_.begin(), leaps_.end(),
              [](const Leap &a, const Leap &b) { return a.utcSecond < b.utcSecond; });
}

std::int64_t LeapTable::label(std::int64_t second) const {
    // shift = continuous count minus reported count; it grows by one at every inserted second.
    std::int64_t shift = 0;
    for (const Leap &leap : leaps_) {
        if (leap.sign > 0) {
            const std::int64_t inserted = leap.utcSecond + shift; // the 23:59:60 pulse
            if (second < inserted) {
                break;
            }
            if (second == inserted) {
                // Reported as the count of the following 00:00:00: the count has no 23:59:60.
                return leap.utcSecond;
            }
            shift += 1;
        } else {
            const std::int64_t removed = leap.utcSecond - 1 + shift; // 23:59:59 never comes
            if (second < removed) {
                break;
            }
            shift -= 1;
        }
    }
    return second - shift;
}

bool LeapTable::warning(std::int64_t second) const {
    std::int64_t shift = 0;
    for (const Leap &leap : leaps_) {
        const std::int64_t at = leap.sign > 0 ? leap.utcSecond + shift : leap.utcSecond - 1 + shift;
        if (second <= at) {
            const std::int64_t last = leap.sign > 0 ? at : at - 1;
            return second >= at - leap.warnSeconds && second <= last;
        }
        shift += leap.sign;
    }
    return false;
}

namespace {

DuxTag makeDux(const ClockReading &reading) {
    DuxTag dux;
    const std::int64_t sysNanos = static_cast<std::int64_t>(reading.sys) * kNanosPerTic;
    const std::int64_t sysSec = sysNanos / kNanosPerSecond;
    dux.sysSec = static_cast<std::uint32_t>(sysSec);
    dux.sysMsc = static_cast<std::uint16_t>((sysNanos % kNanosPerSecond) / 1000000);
    // The Dux tag gives the pulse as a phase within half a second of the current system
    // second; move to the pulse nearest that second and relabel its external second to match.
    const std::int64_t pulse = static_cast<std::int64_t>(reading.pps) * kNanosPerTic;
    const std::int64_t secondStart = sysSec * kNanosPerSecond;
    const std::int64_t shift = floorDiv(secondStart - pulse + kNanosPerSecond / 2, kNanosPerSecond);
    const std::int64_t phaseNanos = pulse + shift * kNanosPerSecond - secondStart;
    auto steps =
        static_cast<std::int64_t>(std::llround(static_cast<double>(phaseNanos) * 51200.0 / 1e9));
    steps = std::clamp<std::int64_t>(steps, -25600, 25599);
    dux.phase = static_cast<std::uint16_t>(steps < 0 ? 51200 + steps : steps);
    dux.ext = static_cast<std::uint32_t>(static_cast<std::int64_t>(reading.ext) + shift);
    dux.status = duxStatusWord(reading.status);
    dux.pll = 0;
    dux.epochSec = reading.ext;
    dux.epochMsc = 0;
    return dux;
}

// Nanoseconds since 1999 that the Merl reading stands for (modulo 2^64, as a reader computes).
std::uint64_t readingNanos(const ClockReading &reading) {
    return static_cast<std::uint64_t>(reading.ext) * 1000000000ULL +
           (reading.sys - reading.pps) * 10000ULL;
}

} // namespace

TimeTag makeTag(TagFamily family, const ClockReading &reading) {
    TimeTag tag;
    tag.family = family;
    switch (family) {
    case TagFamily::Merl:
        tag.merl.ext = reading.ext;
        tag.merl.sys = reading.sys;
        tag.merl.pps = reading.pps;
        tag.merl.status = merlStatusWord(reading.status);
        break;
    case TagFamily::Dux:
        tag.dux = makeDux(reading);
        break;
    case TagFamily::Q330: {
        const std::uint64_t nanos = readingNanos(reading);
        tag.q330.seqno = static_cast<std::uint32_t>(nanos / 1000000000ULL - 31536000ULL);
        tag.q330.offsetUsec = static_cast<std::int32_t>((nanos % 1000000000ULL) / 1000);
        tag.q330.offsetIndex = static_cast<std::int32_t>(nanos % 1000);
        const ClockStatus &s = reading.status;
        tag.q330.bitmap = static_cast<std::uint8_t>((s.avail ? 0xC0 : 0) | (s.locked ? 0x20 : 0) |
                                                    (s.pps ? 0x01 : 0));
        tag.q330.percent = s.locked ? 100 : (s.avail ? 60 : 0);
        break;
    }
    case TagFamily::Generic: {
        tag.generic.tstamp = readingNanos(reading);
        const ClockStatus &s = reading.status;
        tag.generic.receiver = s.receiver;
        tag.generic.generic =
            static_cast<std::uint8_t>((s.locked ? 1 : 0) | (s.suspect ? 2 : 0) | (s.avail ? 0 : 4));
        break;
    }
    }
    return tag;
}

} // namespace nuv10synth
