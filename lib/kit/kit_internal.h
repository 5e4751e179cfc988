// Helpers shared by the kit's header and packing units.
#ifndef PAKVERT_KIT_INTERNAL_H
#define PAKVERT_KIT_INTERNAL_H

#include "kit.h"

#include <cstdint>
#include <optional>

namespace kit {

// SEED blockette types that a header's list may hold, with their lengths
// (blockette header included); 0 when the type is not accepted.
int blocketteLength(int type);

// A rate as the exact ratio numerator / denominator (samples per second),
// from SEED's factor/multiplier pair; a multiplier of 0 counts as 1.
struct Ratio {
    std::int64_t numerator;
    std::int64_t denominator;
};
Ratio ratioOfPair(int factor, int mult);

// How the kit packs an encoding: the bytes of one sample in a record and
// the alignment of the data section, and the samples the caller hands over
// (int for Steim and INT_*, float for IEEE_FP_SP, double for IEEE_FP_DP) as
// their size and libmseed's sample type letter. nullopt for an encoding the
// kit cannot pack.
struct EncodingInfo {
    int sampleSize; // 0 for Steim
    int alignment;
    int elementSize; // bytes of one caller sample
    char sampleType; // libmseed's 'i', 'f' or 'd'
};
std::optional<EncodingInfo> encodingInfo(int dataType);

// Whether an inserted leap second (23:59:60) ends, at the midnight that
// follows it, after `first` and at or before `last`, both in kit time: the
// samples from `first` to `last` then run from before that midnight to at
// or after it. Equal or reversed times hold none.
bool insertedLeapSecondEndsWithin(INT_TIME first, INT_TIME last);

inline void putU16(unsigned char *p, unsigned value, bool bigEndian) {
    const auto hi = static_cast<unsigned char>((value >> 8) & 0xff);
    const auto lo = static_cast<unsigned char>(value & 0xff);
    p[0] = bigEndian ? hi : lo;
    p[1] = bigEndian ? lo : hi;
}

inline unsigned getU16(const unsigned char *p, bool bigEndian) {
    return bigEndian ? (unsigned{p[0]} << 8 | p[1]) : (unsigned{p[1]} << 8 | p[0]);
}

inline void putU32(unsigned char *p, std::uint32_t value, bool bigEndian) {
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<unsigned char>((value >> (8 * (3 - i))) & 0xff);
        p[bigEndian ? i : 3 - i] = byte;
    }
}

inline std::uint32_t getU32(const unsigned char *p, bool bigEndian) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value = value << 8 | p[bigEndian ? i : 3 - i];
    }
    return value;
}

} // namespace kit

#endif
