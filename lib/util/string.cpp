// Small string operations: trimming, padding, dotted-decimal addresses, fixed
// texts, and the library's bounded copy.
#include "util.h"

#include <cstdio>
#include <cstring>

namespace {

// Large enough for "255.255.255.255" with room to spare; shared by every
// caller that passes no buffer of its own.
char dotDecimalBuffer[23];

constexpr const char *unknownPriority = "Unknown Priority!";

} // namespace

extern "C" {

// Exported under its own symbol; util.h maps the name strlcpy onto it.
// Unlike BSD strlcpy this returns the destination, so it never needs the
// full length of the source: at most len bytes of src are read.
char *utilStrlcpy(char *dst, const char *src, size_t len) {
    if (dst == nullptr || src == nullptr || len == 0) {
        return nullptr;
    }
    const size_t copied = strnlen(src, len - 1);
    std::memcpy(dst, src, copied);
    dst[copied] = '\0';
    return dst;
}

void utilTrimNewline(char *string) {
    if (string == nullptr) {
        return;
    }
    const size_t length = std::strlen(string);
    if (length > 0 && string[length - 1] == '\n') {
        string[length - 1] = '\0';
    }
}

BOOL utilIsBlankString(const char *string) {
    if (string == nullptr) {
        return FALSE;
    }
    for (; *string != '\0'; ++string) {
        if (*string != ' ') {
            return FALSE;
        }
    }
    return TRUE;
}

char *utilDotDecimalString(UINT32 address, char *dst) {
    char *output = dst != nullptr ? dst : dotDecimalBuffer;
    std::snprintf(output, 16, "%d.%d.%d.%d", static_cast<int>((address >> 24) & 0xff),
                  static_cast<int>((address >> 16) & 0xff), static_cast<int>((address >> 8) & 0xff),
                  static_cast<int>(address & 0xff));
    return output;
}

char *utilPadString(char *input, int maxlen, char padchar) {
    // A maxlen below 1 has no room even for the terminator.
    if (input == nullptr || maxlen < 1) {
        return input;
    }
    const size_t limit = static_cast<size_t>(maxlen);
    const size_t length = strnlen(input, limit + 1);
    if (length == limit) {
        return input;
    }
    for (size_t index = length; index + 1 < limit; ++index) {
        input[index] = padchar;
    }
    input[limit - 1] = '\0';
    return input;
}

char *util_strpad(char *input, int maxlen, char padchar) {
    return utilPadString(input, maxlen, padchar);
}

char *utilTrimString(char *input) {
    if (input == nullptr) {
        return input;
    }
    size_t length = std::strlen(input);
    while (length > 0 && input[length - 1] == ' ') {
        --length;
    }
    input[length] = '\0';
    return input;
}

char *util_strtrm(char *input) { return utilTrimString(input); }

const char *utilBoolToString(BOOL value) { return value ? "TRUE" : "FALSE"; }

const char *utilProcessPriorityToString(int) { return unknownPriority; }

const char *utilThreadPriorityToString(int) { return unknownPriority; }

int utilStringToProcessPriority(const char *, BOOL *status) {
    if (status != nullptr) {
        *status = FALSE;
    }
    return 0;
}

int utilStringToThreadPriority(const char *string, BOOL *status) {
    return utilStringToProcessPriority(string, status);
}

} // extern "C"
