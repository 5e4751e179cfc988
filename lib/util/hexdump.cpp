// The hex dump: sixteen bytes a line as offset, hex values and printable text.
#include "util.h"

#include <cstddef>
#include <cstdio>

namespace {

constexpr std::size_t bytesPerLine = 16;

// A full line needs 75 characters and the terminator.
constexpr std::size_t lineBufferSize = 512;

constexpr char hexDigits[] = "0123456789abcdef";

bool IsShownAsItself(unsigned char byte) { return byte >= 0x20 && byte <= 0x7E; }

} // namespace

extern "C" {

void utilPrintHexDump(FILE *fp, const void *ptr, int count) {
    if (fp == nullptr || ptr == nullptr || count <= 0) {
        return;
    }
    const auto *bytes = static_cast<const unsigned char *>(ptr);
    const auto total = static_cast<std::size_t>(count);
    char line[lineBufferSize];
    for (std::size_t offset = 0; offset < total; offset += bytesPerLine) {
        const std::size_t inLine = total - offset < bytesPerLine ? total - offset : bytesPerLine;
        std::size_t used = static_cast<std::size_t>(
            std::snprintf(line, sizeof line, "%08x", static_cast<unsigned>(offset)));
        for (std::size_t index = 0; index < bytesPerLine; ++index) {
            line[used++] = ' ';
            if (index < inLine) {
                line[used++] = hexDigits[bytes[offset + index] >> 4];
                line[used++] = hexDigits[bytes[offset + index] & 0x0f];
            } else {
                // Keeps the text column of a short last line in place.
                line[used++] = ' ';
                line[used++] = ' ';
            }
        }
        line[used++] = ' ';
        line[used++] = '|';
        line[used++] = ' ';
        for (std::size_t index = 0; index < inLine; ++index) {
            const unsigned char byte = bytes[offset + index];
            line[used++] = IsShownAsItself(byte) ? static_cast<char>(byte) : '.';
        }
        line[used] = '\0';
        std::fprintf(fp, "%s\n", line);
    }
}

} // extern "C"
