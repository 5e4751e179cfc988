// Big-endian packing of fixed-width values, reals and counted fields. Every
// buffer access is a byte copy, so packed fields may start at any address.
#include "util.h"

#include "byteswap.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

namespace {

// ToOrFromBigEndian handles only these two byte orders.
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "mixed-endian hosts are not supported");

using util_internal::ByteSwap;

// Reversing bytes is its own inverse, so this one function serves both packing and unpacking; on a
// big-endian host the value is already in wire order.
template <typename Word> constexpr Word ToOrFromBigEndian(Word value) {
    if constexpr (std::endian::native == std::endian::little) {
        return ByteSwap(value);
    } else {
        return value;
    }
}

// memcpy to and from a local word: the field may start at any byte.
template <typename Word> int StoreBigEndian(UINT8 *ptr, Word value) {
    const Word wire = ToOrFromBigEndian(value);
    std::memcpy(ptr, &wire, sizeof(Word));
    // Every packer and unpacker returns the byte count written or read, so callers can advance ptr
    // by it.
    return sizeof(Word);
}

template <typename Word> Word LoadBigEndian(const UINT8 *ptr) {
    Word wire;
    std::memcpy(&wire, ptr, sizeof(Word));
    return ToOrFromBigEndian(wire);
}

// The length byte of a counted string cannot describe more characters.
constexpr int PascalStringLimit = 255;

} // namespace

extern "C" {

// For example, 0x1234 gives ptr[0] = 0x12 and ptr[1] = 0x34, and the call returns 2.
int utilPackUINT16(UINT8 *ptr, UINT16 value) { return StoreBigEndian<UINT16>(ptr, value); }

int utilUnpackUINT16(const UINT8 *ptr, UINT16 *out) {
    *out = LoadBigEndian<UINT16>(ptr);
    return sizeof(UINT16);
}

// Signed values travel as their two's-complement bit pattern in the unsigned word, so -2 packs as
// FF FE.
int utilPackINT16(UINT8 *ptr, INT16 value) {
    return StoreBigEndian<UINT16>(ptr, static_cast<UINT16>(value));
}

int utilUnpackINT16(const UINT8 *ptr, INT16 *out) {
    *out = static_cast<INT16>(LoadBigEndian<UINT16>(ptr));
    return sizeof(INT16);
}

int utilPackUINT32(UINT8 *ptr, UINT32 value) { return StoreBigEndian<UINT32>(ptr, value); }

int utilUnpackUINT32(const UINT8 *ptr, UINT32 *out) {
    *out = LoadBigEndian<UINT32>(ptr);
    return sizeof(UINT32);
}

int utilPackINT32(UINT8 *ptr, INT32 value) {
    return StoreBigEndian<UINT32>(ptr, static_cast<UINT32>(value));
}

int utilUnpackINT32(const UINT8 *ptr, INT32 *out) {
    *out = static_cast<INT32>(LoadBigEndian<UINT32>(ptr));
    return sizeof(INT32);
}

int utilPackUINT64(UINT8 *ptr, UINT64 value) { return StoreBigEndian<UINT64>(ptr, value); }

int utilUnpackUINT64(const UINT8 *ptr, UINT64 *out) {
    *out = LoadBigEndian<UINT64>(ptr);
    return sizeof(UINT64);
}

int utilPackINT64(UINT8 *ptr, INT64 value) {
    return StoreBigEndian<UINT64>(ptr, static_cast<UINT64>(value));
}

int utilUnpackINT64(const UINT8 *ptr, INT64 *out) {
    *out = static_cast<INT64>(LoadBigEndian<UINT64>(ptr));
    return sizeof(INT64);
}

// bit_cast moves the IEEE bits unchanged, so 1.0f packs as 3F 80 00 00.
int utilPackREAL32(UINT8 *ptr, REAL32 value) {
    return StoreBigEndian<UINT32>(ptr, std::bit_cast<UINT32>(value));
}

int utilUnpackREAL32(const UINT8 *ptr, REAL32 *out) {
    *out = std::bit_cast<REAL32>(LoadBigEndian<UINT32>(ptr));
    return sizeof(REAL32);
}

int utilPackREAL64(UINT8 *ptr, REAL64 value) {
    return StoreBigEndian<UINT64>(ptr, std::bit_cast<UINT64>(value));
}

int utilUnpackREAL64(const UINT8 *ptr, REAL64 *out) {
    *out = std::bit_cast<REAL64>(LoadBigEndian<UINT64>(ptr));
    return sizeof(REAL64);
}

// A zero or negative length copies nothing, and length is returned as it was passed.
int utilPackBytes(UINT8 *ptr, const UINT8 *string, int length) {
    if (length > 0) {
        std::memcpy(ptr, string, static_cast<std::size_t>(length));
    }
    return length;
}

int utilUnpackBytes(const UINT8 *ptr, UINT8 *string, int length) {
    if (length > 0) {
        std::memcpy(string, ptr, static_cast<std::size_t>(length));
    }
    return length;
}

// The field always takes maxlen + 1 bytes, whatever the string's length. For example, "abc" with
// maxlen 8 writes a length byte of 3 and three characters, leaves bytes 4 to 8 as they were, and
// returns 9. A maxlen above 255 still stores at most 255 characters.
int utilPackPascalString(UINT8 *ptr, const char *string, int maxlen) {
    // Bounded scan: the string need not be terminated within the field.
    const int limit = std::clamp(maxlen, 0, PascalStringLimit);
    const int count = static_cast<int>(strnlen(string, static_cast<std::size_t>(limit)));
    ptr[0] = static_cast<UINT8>(count);
    if (count > 0) {
        std::memcpy(ptr + 1, string, static_cast<std::size_t>(count));
    }
    return maxlen + 1;
}

// The stored count is cut to maxlen, so string needs room for maxlen + 1 bytes. For example, a
// stored count of 10 with maxlen 4 copies and terminates 4 characters and returns 5.
int utilUnpackPascalString(const UINT8 *ptr, char *string, int maxlen) {
    const int count = std::clamp(static_cast<int>(ptr[0]), 0, std::max(maxlen, 0));
    if (count > 0) {
        std::memcpy(string, ptr + 1, static_cast<std::size_t>(count));
    }
    string[count] = '\0';
    return maxlen + 1;
}

// A two-byte big-endian count comes first, then the bytes, so the call returns 2 + length.
int utilPackUINT8Array(UINT8 *start, const UINT8 *array, UINT16 length) {
    const int header = utilPackUINT16(start, length);
    if (length > 0) {
        std::memcpy(start + header, array, length);
    }
    return header + length;
}

int utilUnpackUINT8Array(const UINT8 *start, UINT8 *dest, UINT16 maxlen) {
    UINT16 stored = 0;
    const int header = utilUnpackUINT16(start, &stored);
    const UINT16 copied = std::min(stored, maxlen);
    if (copied > 0) {
        std::memcpy(dest, start + header, copied);
    }
    // The return covers the whole stored field even when fewer bytes were copied. For example, a
    // stored count of 10 with maxlen 4 copies 4 bytes and returns 12, which keeps the caller
    // aligned with the next field.
    return header + stored;
}

} // extern "C"
