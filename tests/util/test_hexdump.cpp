// The hex dump's exact text.
#include "util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// open_memstream grows a malloc'd buffer. text and size hold the final output only after fclose,
// and the buffer is then freed here.
std::string Dump(const std::vector<unsigned char> &bytes) {
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    utilPrintHexDump(stream, bytes.data(), static_cast<int>(bytes.size()));
    std::fclose(stream);
    std::string result(text, size);
    std::free(text);
    return result;
}

// The bytes run first, first+1 and so on. The cast wraps values above 255 back to 0.
std::vector<unsigned char> Sequence(int count, int first = 0) {
    std::vector<unsigned char> bytes;
    for (int index = 0; index < count; ++index) {
        bytes.push_back(static_cast<unsigned char>(first + index));
    }
    return bytes;
}

TEST(HexDump, ShortLineIsPaddedSoTheTextColumnLinesUp) {
    // A line is the 8-digit offset, then " xx" for each of 16 byte slots, then " | " and the
    // characters. Five bytes leave 11 slots, which is 33 blanks.
    EXPECT_EQ(Dump({0x48, 0x69, 0x21, 0x00, 0xff}),
              "00000000 48 69 21 00 ff" + std::string(33, ' ') + " | Hi!..\n");
}

// 8 offset digits, 48 for the bytes, 3 for " | " and 16 characters make 75, and the newline makes
// 76.
TEST(HexDump, SixteenBytesMakeOneFullLineOfSeventyFiveCharacters) {
    const std::string text = Dump(Sequence(16, 0x40));
    EXPECT_EQ(text,
              "00000000 40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f | @ABCDEFGHIJKLMNO\n");
    EXPECT_EQ(text.size(), 76u);
}

TEST(HexDump, SeventeenBytesStartASecondLineAtOffsetSixteen) {
    // One byte leaves 15 empty slots, which is 45 blanks.
    EXPECT_EQ(Dump(Sequence(17, 0x61)),
              "00000000 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70 | abcdefghijklmnop\n"
              "00000010 71" +
                  std::string(45, ' ') + " | q\n");
}

TEST(HexDump, OnlyPrintableAsciiIsShownAsItself) {
    // Only 0x20 to 0x7e appear as themselves, '|' included. Every other byte becomes '.'.
    EXPECT_EQ(Dump({0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xa0, 0x0a, 0x7c}),
              "00000000 1f 20 7e 7f 80 a0 0a 7c" + std::string(24, ' ') + " | . ~....|\n");
}

TEST(HexDump, OffsetsGrowBySixteenPerLine) {
    // 288 bytes fill exactly 18 lines, so every line is the full 75 characters.
    const std::string text = Dump(Sequence(256 + 32));
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 18u);
    for (size_t index = 0; index < lines.size(); ++index) {
        char offset[32];
        std::snprintf(offset, sizeof offset, "%08zx", index * 16);
        EXPECT_EQ(lines[index].substr(0, 8), offset);
        EXPECT_EQ(lines[index].size(), 75u);
    }
    EXPECT_EQ(lines[16].substr(0, 58),
              "00000100 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f |");
    EXPECT_EQ(lines[15].substr(8, 48), " f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff");
}

TEST(HexDump, NothingIsPrintedForNoBytes) {
    EXPECT_EQ(Dump({}), "");
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    const unsigned char byte = 0x41;
    // A negative length prints nothing, and so does a null data pointer with a positive length.
    utilPrintHexDump(stream, &byte, -1);
    utilPrintHexDump(stream, nullptr, 4);
    std::fclose(stream);
    EXPECT_EQ(size, 0u);
    std::free(text);
}

} // namespace
