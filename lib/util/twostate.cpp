// Values written as binary digits, most significant bit first.
#include "util.h"

#include <cstdio>

namespace {

constexpr int bitsPerByte = 8;

// Bytes of value from the most significant, as digit groups split by blanks.
void PrintBytes(FILE *fp, UINT32 value, int byteCount) {
    if (fp == nullptr) {
        return;
    }
    for (int index = byteCount - 1; index >= 0; --index) {
        char digits[bitsPerByte + 1];
        utilBinString(static_cast<UINT8>(value >> (index * bitsPerByte)), digits);
        std::fprintf(fp, index == byteCount - 1 ? "%s" : " %s", digits);
    }
}

} // namespace

extern "C" {

char *utilBinString(UINT8 value, char *buf) {
    static char shared[bitsPerByte + 1];
    char *digits = buf != nullptr ? buf : shared;
    for (int bit = 0; bit < bitsPerByte; ++bit) {
        digits[bit] = (value >> (bitsPerByte - 1 - bit)) & 1 ? '1' : '0';
    }
    digits[bitsPerByte] = '\0';
    return digits;
}

void utilPrintBinUINT8(FILE *fp, UINT8 value) { PrintBytes(fp, value, 1); }
void utilPrintBinUINT16(FILE *fp, UINT16 value) { PrintBytes(fp, value, 2); }
void utilPrintBinUINT32(FILE *fp, UINT32 value) { PrintBytes(fp, value, 4); }

} // extern "C"
