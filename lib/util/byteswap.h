// Byte-order reversal of unsigned words, shared by the packers and the
// in-place swaps. Private to the utility library.
#ifndef PAKVERT_UTIL_BYTESWAP_H
#define PAKVERT_UTIL_BYTESWAP_H

#include <cstddef>
#include <type_traits>

namespace util_internal {

template <typename Word> constexpr Word ByteSwap(Word value) {
    static_assert(std::is_unsigned_v<Word>);
#if defined(__GNUC__) || defined(__clang__)
    if constexpr (sizeof(Word) == 2) {
        return __builtin_bswap16(value);
    } else if constexpr (sizeof(Word) == 4) {
        return __builtin_bswap32(value);
    } else if constexpr (sizeof(Word) == 8) {
        return __builtin_bswap64(value);
    }
#endif
    Word swapped = 0;
    for (std::size_t index = 0; index < sizeof(Word); ++index) {
        swapped = static_cast<Word>((swapped << 8) | (value & 0xFF));
        value = static_cast<Word>(value >> 8);
    }
    return swapped;
}

} // namespace util_internal

#endif // PAKVERT_UTIL_BYTESWAP_H
