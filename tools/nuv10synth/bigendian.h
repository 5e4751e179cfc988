// Big-endian stores of the encoder. Kept here rather than borrowed so that the writer shares
// no code with the reader it is meant to check.
#ifndef NUV10SYNTH_BIGENDIAN_H
#define NUV10SYNTH_BIGENDIAN_H

#include <cstdint>
#include <cstring>

namespace nuv10synth {

inline std::uint8_t *putU8(std::uint8_t *out, std::uint8_t value) {
    *out = value;
    return out + 1;
}

inline std::uint8_t *putU16(std::uint8_t *out, std::uint16_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 8);
    out[1] = static_cast<std::uint8_t>(value);
    return out + 2;
}

inline std::uint8_t *putU32(std::uint8_t *out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
    return out + 4;
}

inline std::uint8_t *putU64(std::uint8_t *out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
    }
    return out + 8;
}

inline std::uint8_t *putBytes(std::uint8_t *out, const void *bytes, std::size_t count) {
    std::memcpy(out, bytes, count);
    return out + count;
}

} // namespace nuv10synth

#endif // NUV10SYNTH_BIGENDIAN_H
