// A decimal number with an optional kilo (1024) suffix.
#include "util.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern "C" {

long util_sizemult(char *string) {
    if (string == nullptr) {
        return 0;
    }
    long multiplier = 1;
    if (const size_t length = std::strlen(string);
        length > 0 && (string[length - 1] == 'k' || string[length - 1] == 'K')) {
        string[length - 1] = '\0';
        multiplier = 1024;
    }
    // strtol reads as atol does, but saturates instead of overflowing.
    const long number = std::strtol(string, nullptr, 10);
    long product;
    if (__builtin_mul_overflow(number, multiplier, &product)) {
        errno = ERANGE;
        return number < 0 ? LONG_MIN : LONG_MAX;
    }
    return product;
}

} // extern "C"
