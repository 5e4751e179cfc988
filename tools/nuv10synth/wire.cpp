// Wire encoders: common headers of subformats 0-8, the four time-tag families, time-series,
// log-message and configuration packets, packets with a verbatim body and the 1024-byte
// station-processor log record, plus the reader-side arithmetic (tag completion, sample
// interval) that tests compare against.
#include "bigendian.h"
#include "synth.h"

#include <array>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

namespace nuv10synth {

namespace {

struct SampleTypeInfo {
    SampleType type;
    std::string_view name;
    std::size_t size;
    std::uint8_t code; // bits 4-5 of the descriptor
};

// One row per SampleType, in the enum's order: infoOf indexes this table by the enum value, so
// reordering either one silently pairs a type with another's name, size and code. Int8 and Real64
// share code 2; descriptorFor keeps the two apart by subformat.
constexpr std::array<SampleTypeInfo, 5> kSampleTypes{{
    {SampleType::Int32, "int32", 4, 0},
    {SampleType::Int16, "int16", 2, 1},
    {SampleType::Int8, "int8", 1, 2},
    {SampleType::Real64, "real64", 8, 2},
    {SampleType::Real32, "real32", 4, 3},
}};

// Plain array lookup with no range check, valid only for the five enumerators.
const SampleTypeInfo &infoOf(SampleType type) {
    return kSampleTypes[static_cast<std::size_t>(type)];
}

// Merl layout, 4 + 8 + 8 + 2 = 22 bytes: external second, system counter, PPS counter and status
// word, each big-endian.
std::uint8_t *encodeMerl(const MerlTag &tag, std::uint8_t *out) {
    out = putU32(out, tag.ext);
    out = putU64(out, tag.sys);
    out = putU64(out, tag.pps);
    return putU16(out, tag.status);
}

// Dux layout, 4 + 4 + 2 + 2 + 2 + 2 + 4 + 2 = 22 bytes, in the order of the DuxTag members.
std::uint8_t *encodeDux(const DuxTag &tag, std::uint8_t *out) {
    out = putU32(out, tag.ext);
    out = putU32(out, tag.sysSec);
    out = putU16(out, tag.sysMsc);
    out = putU16(out, tag.status);
    out = putU16(out, tag.pll);
    out = putU16(out, tag.phase);
    out = putU32(out, tag.epochSec);
    return putU16(out, tag.epochMsc);
}

// Q330 layout, five 32-bit words, one 16-bit word and two bytes, 24 bytes. The signed fields go
// out as their two's-complement bit patterns, so offsetSec -1 is written as FFFFFFFF.
std::uint8_t *encodeQ330(const Q330Tag &tag, std::uint8_t *out) {
    out = putU32(out, tag.seqno);
    out = putU32(out, static_cast<std::uint32_t>(tag.offsetSec));
    out = putU32(out, static_cast<std::uint32_t>(tag.offsetUsec));
    out = putU32(out, static_cast<std::uint32_t>(tag.offsetIndex));
    out = putU32(out, static_cast<std::uint32_t>(tag.delay));
    out = putU16(out, static_cast<std::uint16_t>(tag.loss));
    out = putU8(out, tag.bitmap);
    return putU8(out, tag.percent);
}

// Generic layout: 64-bit nanosecond stamp, receiver byte, flags byte, 10 bytes.
std::uint8_t *encodeGeneric(const GenericTag &tag, std::uint8_t *out) {
    out = putU64(out, tag.tstamp);
    out = putU8(out, tag.receiver);
    return putU8(out, tag.generic);
}

// Advances by tagBytes(tag.family), which encodeTag returns, so callers can chain writes like the
// put helpers.
std::uint8_t *putTag(const TimeTag &tag, std::uint8_t *out) { return out + encodeTag(tag, out); }

std::uint8_t *fillBytes(std::uint8_t *out, std::size_t count, std::uint8_t value) {
    std::memset(out, value, count);
    return out + count;
}

// Big-endian bytes of one sample already converted to the type.
std::uint8_t *putSample(std::uint8_t *out, double value, SampleType type) {
    // The value must already be clamped by clampSample; the narrowing casts then cannot go out of
    // range. Integers go through the signed type first, so -1 as int16 becomes FFFF. Reals are
    // copied bit for bit, so a NaN keeps its payload.
    switch (type) {
    case SampleType::Int32:
        return putU32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(value)));
    case SampleType::Int16:
        return putU16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(value)));
    case SampleType::Int8:
        return putU8(out, static_cast<std::uint8_t>(static_cast<std::int8_t>(value)));
    case SampleType::Real64: {
        std::uint64_t bits;
        const double real = value;
        std::memcpy(&bits, &real, sizeof bits);
        return putU64(out, bits);
    }
    case SampleType::Real32: {
        std::uint32_t bits;
        const float real = static_cast<float>(value);
        std::memcpy(&bits, &real, sizeof bits);
        return putU32(out, bits);
    }
    }
    return out;
}

// Besides rejecting subformats outside 0..8, subformat 0 also checks the end tag, because it is
// the only layout that writes a second tag.
bool checkFamily(const CommonHeader &header, std::string &error) {
    TagFamily family;
    if (!tagFamilyOf(header.subformat, family)) {
        error = "unknown header subformat " + std::to_string(header.subformat);
        return false;
    }
    if (header.begin.family != family || (header.subformat == 0 && header.end.family != family)) {
        error = "time tag family does not match subformat " + std::to_string(header.subformat);
        return false;
    }
    return true;
}

// Body size of a packet of this subformat; subformat 0 packets are always 974 bytes long.
bool bodySize(const CommonHeader &header, std::size_t needed, std::size_t &nbytes,
              std::string &error) {
    // Subformat 0 has no length field, so every body is padded to 974 bytes, and anything larger
    // cannot be represented. Other subformats use the exact size, bounded by the 16-bit nbytes
    // field.
    if (header.subformat == 0) {
        if (needed > kSubformat0Body) {
            error = "subformat 0 packets hold 974 bytes after the header, " +
                    std::to_string(needed) + " needed";
            return false;
        }
        nbytes = kSubformat0Body;
        return true;
    }
    if (needed > 0xFFFF) {
        error = "packet body of " + std::to_string(needed) + " bytes exceeds 65535";
        return false;
    }
    nbytes = needed;
    return true;
}

// Appends header + zeroed body of nbytes and returns the start of the body.
bool startPacket(CommonHeader &header, std::size_t nbytes, std::vector<std::uint8_t> &out,
                 std::size_t &bodyStart, std::string &error) {
    // nbytes is stored before encoding, so the header on the wire declares the body being
    // appended. The body is zero-filled here, and callers rely on those zeros, e.g. for the
    // log-message terminator.
    header.nbytes = static_cast<std::uint16_t>(nbytes);
    const std::size_t start = out.size();
    out.resize(start + kCommonHeaderBytes + nbytes, 0);
    if (!encodeCommonHeader(header, out.data() + start, error)) {
        // On a bad subformat or family, out is shrunk back so a failed call leaves the buffer as
        // it was.
        out.resize(start);
        return false;
    }
    bodyStart = start + kCommonHeaderBytes;
    return true;
}

} // namespace

std::string_view sampleTypeName(SampleType type) { return infoOf(type).name; }

// Exact, case-sensitive match against the table names; "Int32" or "float" return false and leave
// type untouched.
bool parseSampleType(std::string_view name, SampleType &type) {
    for (const auto &info : kSampleTypes) {
        if (info.name == name) {
            type = info.type;
            return true;
        }
    }
    return false;
}

std::size_t sampleSize(SampleType type) { return infoOf(type).size; }

double sampleTypeMin(SampleType type) {
    switch (type) {
    case SampleType::Int32:
        return INT32_MIN;
    case SampleType::Int16:
        return INT16_MIN;
    case SampleType::Int8:
        return INT8_MIN;
    case SampleType::Real64:
        return -DBL_MAX;
    case SampleType::Real32:
        return -FLT_MAX;
    }
    return 0;
}

double sampleTypeMax(SampleType type) {
    switch (type) {
    case SampleType::Int32:
        return INT32_MAX;
    case SampleType::Int16:
        return INT16_MAX;
    case SampleType::Int8:
        return INT8_MAX;
    case SampleType::Real64:
        return DBL_MAX;
    case SampleType::Real32:
        return FLT_MAX;
    }
    return 0;
}

double clampSample(double value, SampleType type) {
    // Real64 passes through unchanged, infinities and NaN included.
    if (type == SampleType::Real64) {
        return value;
    }
    if (type == SampleType::Real32) {
        if (std::isnan(value)) {
            return value; // fmin and fmax would replace it by a bound
        }
        // Clamping to plus or minus FLT_MAX first keeps the float cast finite. Example: 1e40
        // becomes FLT_MAX, and 0.1 becomes the nearest float, about 0.100000001.
        return static_cast<double>(static_cast<float>(
            std::fmax(std::fmin(value, sampleTypeMax(type)), sampleTypeMin(type))));
    }
    // std::round rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3. Clamping then
    // pins the range: 200 as int8 gives 127. A NaN reaching an integer type comes out as the type
    // maximum, because fmin returns the non-NaN operand.
    const double rounded = std::round(value);
    return std::fmax(std::fmin(rounded, sampleTypeMax(type)), sampleTypeMin(type));
}

// Subformats 0, 1, 2 and 6 use Dux tags, 3 and 7 Merl, 4 Q330, and 5 and 8 Generic. This table is
// the only place encodeCommonHeader and checkFamily learn which tag a subformat carries.
bool tagFamilyOf(int subformat, TagFamily &family) {
    switch (subformat) {
    case 0:
    case 1:
    case 2:
    case 6:
        family = TagFamily::Dux;
        return true;
    case 3:
    case 7:
        family = TagFamily::Merl;
        return true;
    case 4:
        family = TagFamily::Q330;
        return true;
    case 5:
    case 8:
        family = TagFamily::Generic;
        return true;
    default:
        return false;
    }
}

bool descriptorFor(SampleType type, int subformat, std::uint8_t &descriptor) {
    // Code 10 is REAL64 in subformat 3 and INT8 everywhere else, so each of those two types
    // exists only on its own side of that rule.
    if (type == SampleType::Real64 && subformat != 3) {
        return false;
    }
    if (type == SampleType::Int8 && subformat == 3) {
        return false;
    }
    // The type code is shifted into bits 4-5 with every other bit zero. Example: int16 (code 1)
    // gives 0x10, and real32 (code 3) gives 0x30.
    descriptor = static_cast<std::uint8_t>(infoOf(type).code << 4);
    return true;
}

// Example: a default ClockStatus (pps, avail, init, locked, receiver 1) packs to 0x0001 | 0x0002 |
// 0x0010 | 0x0100 = 0x0113. Init is inverted on the wire, so a cleared init sets 0x0004.
std::uint16_t merlStatusWord(const ClockStatus &status) {
    std::uint16_t word = 0;
    word |= status.pps ? 0x0001 : 0;
    word |= status.avail ? 0x0002 : 0;
    word |= status.init ? 0 : 0x0004;
    word |= status.suspect ? 0x0008 : 0;
    word |= static_cast<std::uint16_t>((status.receiver & 0x0F) << 4);
    word |= status.locked ? 0x0100 : 0;
    word |= status.leapsec ? 0x0200 : 0;
    return word;
}

// Exact inverse of merlStatusWord for the bits it writes; bits 10-15 of the word are ignored.
ClockStatus merlStatusFromWord(std::uint16_t word) {
    ClockStatus status;
    status.pps = (word & 0x0001) != 0;
    status.avail = (word & 0x0002) != 0;
    status.init = (word & 0x0004) == 0;
    status.suspect = (word & 0x0008) != 0;
    status.receiver = static_cast<std::uint8_t>((word >> 4) & 0x0F);
    status.locked = (word & 0x0100) != 0;
    status.leapsec = (word & 0x0200) != 0;
    return status;
}

// There is no Dux bit for leapsec, and rtt_fail (bit 5) is always written clear. Example: a
// default ClockStatus gives 0x0001 | 0x0002 | 0x0004 | 0x0008 | 0x0040 | 0x0200 = 0x024F. The
// receiver is masked to 6 bits, for bits 9-14.
std::uint16_t duxStatusWord(const ClockStatus &status) {
    std::uint16_t word = 0;
    word |= status.pps ? 0x0001 : 0;
    word |= status.locked ? 0x0002 : 0; // the PLL follows the lock
    word |= status.avail ? 0x0004 : 0;
    word |= status.locked ? 0x0008 : 0;
    word |= status.init ? 0 : 0x0010;
    word |= 1 << 6; // receiver protocol TSIP
    word |= status.suspect ? 0x0100 : 0;
    word |= static_cast<std::uint16_t>((status.receiver & 0x3F) << 9);
    return word;
}

// These sizes must agree with the encoders above and with the fixed 50-byte header layouts in
// encodeCommonHeader.
std::size_t tagBytes(TagFamily family) {
    switch (family) {
    case TagFamily::Dux:
    case TagFamily::Merl:
        return 22;
    case TagFamily::Q330:
        return 24;
    case TagFamily::Generic:
        return 10;
    }
    return 0;
}

// Only the member matching tag.family is written; the other three family structs inside TimeTag
// are ignored.
std::size_t encodeTag(const TimeTag &tag, std::uint8_t *out) {
    switch (tag.family) {
    case TagFamily::Dux:
        encodeDux(tag.dux, out);
        break;
    case TagFamily::Merl:
        encodeMerl(tag.merl, out);
        break;
    case TagFamily::Q330:
        encodeQ330(tag.q330, out);
        break;
    case TagFamily::Generic:
        encodeGeneric(tag.generic, out);
        break;
    }
    return tagBytes(tag.family);
}

// One step is 1e9 / 51200 = 19531.25 ns, truncated toward zero. Phase 25599 gives 499980468 ns,
// 25600 gives -500000000, and 51199 gives -19531.
std::int64_t duxPhaseNanos(std::uint16_t phase) {
    constexpr double nanosPerStep = 1e9 / 51200.0;
    if (phase <= 25599) {
        return static_cast<std::int64_t>(phase * nanosPerStep);
    }
    return static_cast<std::int64_t>(-((51200 - phase) * nanosPerStep));
}

// All terms are unsigned 64-bit; ext - hz wraps whenever hz exceeds ext, and adding sys brings the
// result back modulo 2^64. Merl example: ext 100, sys 1000, pps 500 gives 100e9 + (1000 - 500) *
// 10000 = 100005000000 ns. For Dux the sysSec terms cancel, leaving ext seconds plus sysMsc
// milliseconds minus the pulse phase.
std::uint64_t tagEpochNanos(const TimeTag &tag) {
    constexpr std::uint64_t billion = 1000000000ULL;
    std::uint64_t ext = 0;
    std::uint64_t sys = 0;
    std::uint64_t hz = 0;
    switch (tag.family) {
    case TagFamily::Dux:
        ext = tag.dux.ext * billion;
        sys = tag.dux.sysSec * billion + tag.dux.sysMsc * 1000000ULL;
        hz = tag.dux.sysSec * billion + static_cast<std::uint64_t>(duxPhaseNanos(tag.dux.phase));
        break;
    case TagFamily::Merl:
        ext = tag.merl.ext * billion;
        sys = tag.merl.sys * 10000ULL;
        hz = tag.merl.pps * 10000ULL;
        break;
    case TagFamily::Q330: {
        // The Q330 seconds count from 2000-01-01; adding 31536000 (365 days, 1999 being no leap
        // year) moves them to the 1999 epoch. The sum is 32-bit and wraps before widening.
        const std::uint32_t seconds =
            tag.q330.seqno + static_cast<std::uint32_t>(tag.q330.offsetSec) + 31536000U;
        // Negative microsecond offsets and delays become large unsigned values that wrap correctly
        // in the sum. Since ext, sys and hz are equal, the completed time is just hz.
        hz = seconds * billion + static_cast<std::uint64_t>(tag.q330.offsetUsec * 1000LL) +
             static_cast<std::uint64_t>(static_cast<std::int64_t>(tag.q330.offsetIndex)) -
             static_cast<std::uint64_t>(tag.q330.delay * 1000LL);
        ext = sys = hz;
        break;
    }
    case TagFamily::Generic:
        ext = sys = hz = tag.generic.tstamp;
        break;
    }
    return sys + (ext - hz);
}

double tagBeginTime(const TimeTag &tag) {
    // Converts the nanosecond count to double before dividing. At current dates it exceeds 2^53,
    // so the begin time carries the double's rounding, as a reader's would.
    return static_cast<double>(tagEpochNanos(tag)) / 1e9 + static_cast<double>(kEpoch1999);
}

double packetEndTime(const TimeTag &begin, std::uint64_t nsint, int nsamp) {
    // Example: 100 samples at 10000000 ns give 99 * 10000000 = 990000000 ns, so the end is 0.99 s
    // after the begin.
    const std::uint64_t duration = nsint * static_cast<std::uint64_t>(nsamp - 1);
    return tagBeginTime(begin) + static_cast<double>(duration) / 1e9;
}

std::uint64_t sampleIntervalNanos(std::int16_t factor, std::int16_t multiplier) {
    constexpr std::uint64_t billion = 1000000000ULL;
    if (factor == 0 || multiplier == 0) {
        return 0;
    }
    const auto fact = static_cast<std::uint64_t>(factor > 0 ? factor : -factor);
    const auto mult = static_cast<std::uint64_t>(multiplier > 0 ? multiplier : -multiplier);
    // Both words positive: the division comes first, so factor 3, multiplier 1 gives 333333333 ns,
    // not 333333333.3. Factor 100, multiplier 1 gives 10000000.
    if (factor > 0 && multiplier > 0) {
        return (billion / fact) * mult;
    }
    if (factor > 0) {
        return (mult * billion) / fact;
    }
    // A negative factor means 1/N samples per second: factor -10, multiplier 1 gives 10 * 1e9 / 1
    // = 10000000000 ns.
    return (fact * billion) / mult;
}

bool rateToWords(std::string_view rate, std::int16_t &factor, std::int16_t &multiplier) {
    // Exact decimal: digits[.digits] -> numerator / 10^decimals, then reduced.
    std::int64_t numerator = 0;
    std::int64_t denominator = 1;
    bool seenPoint = false;
    bool seenDigit = false;
    for (char c : rate) {
        if (c == '.' && !seenPoint) {
            seenPoint = true;
        } else if (c >= '0' && c <= '9') {
            // Stops before another digit could overflow; about nine significant digits is the
            // limit, and the 16-bit check below rejects far smaller values anyway.
            if (numerator > 100000000 || (seenPoint && denominator > 100000000)) {
                return false;
            }
            numerator = numerator * 10 + (c - '0');
            if (seenPoint) {
                denominator *= 10;
            }
            seenDigit = true;
        } else {
            return false;
        }
    }
    // Rejects an empty string, a lone ".", any zero rate, and (in the loop above) signs, exponents
    // or a second point.
    if (!seenDigit || numerator == 0) {
        return false;
    }
    // Euclid's greatest common divisor. Example: "1.5" is read as 15/10, the divisor is 5, and it
    // reduces to 3/2, giving factor 3 and multiplier 2.
    std::int64_t a = numerator;
    std::int64_t b = denominator;
    while (b != 0) {
        const std::int64_t t = a % b;
        a = b;
        b = t;
    }
    numerator /= a;
    denominator /= a;
    // Example: "0.1" reduces to 1/10 and is written as factor -10, multiplier 1. "1" stays 1/1 and
    // takes the general path below.
    if (numerator == 1 && denominator > 1) {
        // 1/N sps: the customary form of slow rates.
        if (denominator > INT16_MAX) {
            return false;
        }
        factor = static_cast<std::int16_t>(-denominator);
        multiplier = 1;
        return true;
    }
    if (numerator > INT16_MAX || denominator > INT16_MAX) {
        return false;
    }
    factor = static_cast<std::int16_t>(numerator);
    multiplier = static_cast<std::int16_t>(denominator);
    return true;
}

bool encodeCommonHeader(const CommonHeader &header, std::uint8_t *out, std::string &error) {
    if (!checkFamily(header, error)) {
        return false;
    }
    std::uint8_t *p = out;
    // Type and revision are written as given, with no check, which lets encodePacket emit packet
    // types and revisions a reader must refuse.
    p = putU8(p, static_cast<std::uint8_t>(header.type[0]));
    p = putU8(p, static_cast<std::uint8_t>(header.type[1]));
    p = putU8(p, header.revision);
    p = putU8(p, static_cast<std::uint8_t>(header.subformat));
    // Every branch must add up to 50 bytes. For example, subformats 2 and 3 use 4 + 2 + 22 + 4 + 4
    // + 12 + 2, and subformats 6 and 7 trade four reserved bytes for origseqno.
    switch (header.subformat) {
    case 0:
        p = putU16(p, header.boxid);
        p = putTag(header.begin, p);
        p = putTag(header.end, p);
        break;
    case 1:
        p = putU16(p, header.boxid);
        p = putTag(header.begin, p);
        p = fillBytes(p, 20, header.reservedFill);
        p = putU16(p, header.nbytes);
        break;
    case 2:
    case 3:
    case 6:
    case 7: {
        const bool hasOrig = header.subformat == 6 || header.subformat == 7;
        p = putU16(p, header.boxid);
        p = putTag(header.begin, p);
        p = putU32(p, header.seqno);
        p = putU32(p, header.tstamp);
        if (hasOrig) {
            p = putU32(p, header.origseqno);
        }
        p = fillBytes(p, hasOrig ? 8 : 12, header.reservedFill);
        p = putU16(p, header.nbytes);
        break;
    }
    case 4:
        p = putU64(p, header.serialno);
        p = putTag(header.begin, p);
        p = putU32(p, header.seqno);
        p = putU32(p, header.tstamp);
        if (header.hasSource) {
            p = fillBytes(p, 2, header.reservedFill);
            p = putBytes(p, header.source, 2);
        } else {
            // Without a source, the four bytes of seqno/tstamp padding and source are replaced by
            // the literal marker "10.4", keeping the 50-byte total.
            p = putBytes(p, "10.4", 4);
        }
        p = putU16(p, header.nbytes);
        break;
    case 5:
    case 8:
        p = putBytes(p, header.station, 4);
        p = putBytes(p, header.network, 2);
        p = putTag(header.begin, p);
        if (header.subformat == 8) {
            p = putU32(p, header.seqno);
            p = putU32(p, header.tstamp);
            p = fillBytes(p, 20, header.reservedFill);
        } else {
            p = fillBytes(p, 28, header.reservedFill);
        }
        p = putU16(p, header.nbytes);
        break;
    // Not reached: checkFamily has already rejected every subformat outside 0..8.
    default:
        break;
    }
    // Guards the layouts above: a branch writing too few or too many bytes is reported instead of
    // producing a shifted header.
    if (p != out + kCommonHeaderBytes) {
        error = "internal: common header of subformat " + std::to_string(header.subformat) +
                " has " + std::to_string(p - out) + " bytes";
        return false;
    }
    return true;
}

bool encodeTsPacket(CommonHeader header, const TsBody &body, std::vector<std::uint8_t> &out,
                    std::string &error) {
    const std::size_t size = sampleSize(body.type);
    const std::size_t dataBytes = body.samples.size() * size;
    if (dataBytes > kMaxDataBytes) {
        error = std::to_string(body.samples.size()) + " " + std::string(sampleTypeName(body.type)) +
                " samples exceed the " + std::to_string(kMaxDataBytes) + "-byte sample store";
        return false;
    }
    std::size_t nbytes = 0;
    // Fourteen bytes of time-series header precede the samples: stream 6, descriptor 1, gain 1,
    // then nsamp, factor and multiplier at 2 each. Example: 100 int32 samples in subformat 7 give
    // nbytes 414 and a 464-byte packet. In subformat 0 the body is 974 bytes, with the rest
    // filled.
    if (!bodySize(header, 14 + dataBytes + body.unusedBytes, nbytes, error)) {
        return false;
    }
    // The header is taken by value, so forcing the type and setting nbytes does not touch the
    // caller's copy.
    header.type[0] = 'T';
    header.type[1] = 'S';
    std::size_t start = 0;
    if (!startPacket(header, nbytes, out, start, error)) {
        return false;
    }
    std::uint8_t *p = out.data() + start;
    p = putBytes(p, body.stream, 6);
    p = putU8(p, body.descriptor);
    p = putU8(p, body.gain);
    const int nsamp =
        body.nsampOverride >= 0 ? body.nsampOverride : static_cast<int>(body.samples.size());
    // The override is written as is, truncated to 16 bits, so nsamp can disagree with the samples
    // actually stored.
    p = putU16(p, static_cast<std::uint16_t>(nsamp));
    p = putU16(p, static_cast<std::uint16_t>(body.factor));
    p = putU16(p, static_cast<std::uint16_t>(body.multiplier));
    for (double sample : body.samples) {
        p = putSample(p, clampSample(sample, body.type), body.type);
    }
    // The unused bytes, and in subformat 0 the rest of the fixed body.
    fillBytes(p, static_cast<std::size_t>(out.data() + out.size() - p), body.unusedFill);
    return true;
}

// Unlike the typed encoders, nbytes is not derived from the body: a header declaring 10 bytes with
// a 3-byte body is written exactly so.
bool encodePacket(const CommonHeader &header, std::span<const std::uint8_t> body,
                  std::vector<std::uint8_t> &out, std::string &error) {
    const std::size_t start = out.size();
    out.resize(start + kCommonHeaderBytes);
    if (!encodeCommonHeader(header, out.data() + start, error)) {
        out.resize(start);
        return false;
    }
    out.insert(out.end(), body.begin(), body.end());
    return true;
}

bool encodeLmPacket(CommonHeader header, std::string_view text, std::vector<std::uint8_t> &out,
                    std::string &error, bool terminated) {
    // The length field counts the terminator. Example: "hi" gives length 3 and nbytes 5. An empty
    // terminated text gives length 1 and a single zero byte.
    const std::size_t length = text.size() + (terminated ? 1 : 0);
    if (length > kMaxDataBytes) {
        error = "log message of " + std::to_string(text.size()) + " characters is too long";
        return false;
    }
    std::size_t nbytes = 0;
    if (!bodySize(header, 2 + length, nbytes, error)) {
        return false;
    }
    header.type[0] = 'L';
    header.type[1] = 'M';
    std::size_t start = 0;
    if (!startPacket(header, nbytes, out, start, error)) {
        return false;
    }
    std::uint8_t *p = putU16(out.data() + start, static_cast<std::uint16_t>(length));
    if (!text.empty()) {
        putBytes(p, text.data(), text.size()); // a terminating zero is already there
    }
    return true;
}

bool encodeCfPacket(CommonHeader header, std::uint16_t cfSeqno, std::uint16_t done,
                    std::span<const std::uint8_t> data, std::vector<std::uint8_t> &out,
                    std::string &error) {
    if (data.size() > kMaxDataBytes) {
        error = "configuration data of " + std::to_string(data.size()) + " bytes is too long";
        return false;
    }
    std::size_t nbytes = 0;
    // Body layout: cfSeqno and done, 2 bytes each, then the data, so 6 data bytes give nbytes 10.
    if (!bodySize(header, 4 + data.size(), nbytes, error)) {
        return false;
    }
    header.type[0] = 'C';
    header.type[1] = 'F';
    std::size_t start = 0;
    if (!startPacket(header, nbytes, out, start, error)) {
        return false;
    }
    std::uint8_t *p = putU16(out.data() + start, cfSeqno);
    p = putU16(p, done);
    if (!data.empty()) {
        putBytes(p, data.data(), data.size());
    }
    return true;
}

void encodeOskLog(std::string_view text, std::vector<std::uint8_t> &out, std::uint8_t fill) {
    // The text is capped at 1020 bytes, so marker, length and text never pass 1024. A
    // 2000-character text is written with length 1020 and no fill after it.
    const std::size_t length = std::min<std::size_t>(text.size(), kOskLogBytes - 4);
    const std::size_t start = out.size();
    // The whole record is pre-filled with fill, so everything after the text already holds the
    // fill value. Unlike the packet encoders, nothing is written before the two marker bytes.
    out.resize(start + kOskLogBytes, fill);
    std::uint8_t *p = out.data() + start;
    p = putU8(p, 0x49);
    p = putU8(p, 0xB6);
    p = putU16(p, static_cast<std::uint16_t>(length));
    if (length > 0) {
        putBytes(p, text.data(), length);
    }
}

} // namespace nuv10synth
