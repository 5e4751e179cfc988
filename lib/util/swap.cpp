// In-place byte-order reversal and the IEEE <-> VAX F_floating conversion of
// 32-bit reals. Arrays arrive from wire buffers at any byte offset, so every
// element is handled through a local byte copy, never through a typed load.
#include "util.h"

#include "byteswap.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace {

using util_internal::ByteSwap;

template <typename Word> void ReverseEach(Word *input, long count) {
    auto *bytes = reinterpret_cast<unsigned char *>(input);
    for (long index = 0; index < count; ++index, bytes += sizeof(Word)) {
        Word element;
        std::memcpy(&element, bytes, sizeof(Word));
        element = ByteSwap(element);
        std::memcpy(bytes, &element, sizeof(Word));
    }
}

// Adds delta to the top byte of the word, modulo 256: for a non-zero real this
// moves the exponent field by 2 * delta, the whole difference between IEEE's
// 1.f with bias 127 and VAX's 0.1f with bias 128. Zero stays zero in both.
constexpr UINT32 ShiftExponent(UINT32 word, UINT32 delta) {
    if (word == 0) {
        return 0;
    }
    return (((word >> 24) + delta) << 24) | (word & 0xFFFFFFu);
}

} // namespace

extern "C" {

void utilSwapUINT16(UINT16 *input, long count) { ReverseEach(input, count); }

void utilSwapUINT32(UINT32 *input, long count) { ReverseEach(input, count); }

void utilSwapUINT64(UINT64 *input, long count) { ReverseEach(input, count); }

UINT32 util_order(void) {
    constexpr unsigned char pattern[4] = {0x76, 0x54, 0x32, 0x10};
    UINT32 order;
    std::memcpy(&order, pattern, sizeof order);
    return order;
}

// The IEEE word arrives most significant byte first; VAX F_floating keeps it as
// two little-endian 16-bit halves, sign-and-exponent half first. Composing the
// bytes directly gives the same layout on any host.
void util_iftovf(UINT32 *input, long number) {
    auto *bytes = reinterpret_cast<unsigned char *>(input);
    for (long index = 0; index < number; ++index, bytes += 4) {
        UINT32 word = 0;
        utilUnpackUINT32(bytes, &word);
        word = ShiftExponent(word, 1);
        bytes[0] = static_cast<unsigned char>(word >> 16);
        bytes[1] = static_cast<unsigned char>(word >> 24);
        bytes[2] = static_cast<unsigned char>(word);
        bytes[3] = static_cast<unsigned char>(word >> 8);
    }
}

void util_vftoif(UINT32 *input, long number) {
    auto *bytes = reinterpret_cast<unsigned char *>(input);
    for (long index = 0; index < number; ++index, bytes += 4) {
        UINT32 word = static_cast<UINT32>(bytes[1]) << 24 | static_cast<UINT32>(bytes[0]) << 16 |
                      static_cast<UINT32>(bytes[3]) << 8 | static_cast<UINT32>(bytes[2]);
        word = ShiftExponent(word, static_cast<UINT32>(-1));
        utilPackUINT32(bytes, word);
    }
}

} // extern "C"
