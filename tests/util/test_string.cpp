// String operations of the utility library and its bounded copy.
#include "util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>

namespace {

// Checks the string helpers of the utility library against tables of inputs and expected results.
// The helpers covered are the bounded copy strlcpy, padding with a fill character, trimming of
// trailing blanks or of one newline, the blank test, dotted-decimal address text, and the fixed
// texts for booleans and priorities. Buffers are filled with Z first, so a write beyond the
// expected terminator shows up as a changed Z. Where a helper has a second spelling, such as
// util_strpad or util_strtrm, both run on the same input and must agree.
static_assert(std::is_same_v<decltype(&strlcpy), char *(*)(char *, const char *, size_t)>,
              "strlcpy must be the library's copy, which returns the destination");

// len is the destination size, terminator included.
struct StrlcpyCase {
    const char *source;
    size_t len;
    const char *expected;
};

TEST(Strlcpy, CopiesWholeOrCutsToLenMinusOneAndReturnsTheDestination) {
    // Size 4 leaves room for 3 characters and the terminator, so abcdef becomes abc; size 1 holds
    // only the terminator.
    const StrlcpyCase cases[] = {
        {"abcdef", 4, "abc"},      {"abcdef", 7, "abcdef"}, {"abcdef", 6, "abcde"},
        {"abcdef", 100, "abcdef"}, {"abcdef", 1, ""},       {"", 5, ""},
    };
    for (const auto &c : cases) {
        char buffer[16];
        std::memset(buffer, 'Z', sizeof buffer);
        EXPECT_EQ(strlcpy(buffer, c.source, c.len), buffer) << c.source << " len " << c.len;
        EXPECT_STREQ(buffer, c.expected) << c.source << " len " << c.len;
        // Nothing is written past the terminator.
        const size_t written = std::strlen(c.expected) + 1;
        if (written < sizeof buffer) {
            EXPECT_EQ(buffer[written], 'Z') << c.source << " len " << c.len;
        }
    }
}

TEST(Strlcpy, ReadsNoMoreOfTheSourceThanItCopies) {
    // An unterminated source is safe as long as it holds len - 1 bytes.
    const char unterminated[3] = {'x', 'y', 'z'};
    char buffer[4];
    EXPECT_EQ(strlcpy(buffer, unterminated, 3), buffer);
    EXPECT_STREQ(buffer, "xy");
}

TEST(Strlcpy, NullPointersOrZeroSizeCopyNothingAndGiveNull) {
    char buffer[4] = "old";
    // A null destination, a null source and a zero size all return nullptr and leave the buffer
    // holding old.
    EXPECT_EQ(strlcpy(nullptr, "abc", 4), nullptr);
    EXPECT_EQ(strlcpy(buffer, nullptr, 4), nullptr);
    EXPECT_EQ(strlcpy(buffer, "abc", 0), nullptr);
    EXPECT_STREQ(buffer, "old");
}

// maxlen is the buffer size, terminator included.
struct PadCase {
    const char *input;
    int maxlen;
    const char *expected;
};

TEST(PadString, PadsOrCutsToMaxlenMinusOneButKeepsAnExactFit) {
    // ab padded to maxlen - 1 = 5 characters gives ab...; abcdef, exactly maxlen characters, is
    // kept whole instead of being cut to abcde.
    const PadCase cases[] = {
        {"ab", 6, "ab..."},      {"abcdefgh", 6, "abcde"},
        {"abcdef", 6, "abcdef"}, {"abcde", 6, "abcde"},
        {"", 3, ".."},           {"abc", 1, ""},
    };
    for (const auto &c : cases) {
        char buffer[32];
        std::memset(buffer, 'Z', sizeof buffer);
        // Both padding functions change the buffer in place, so the input is copied in again
        // before each one.
        std::strcpy(buffer, c.input);
        EXPECT_EQ(utilPadString(buffer, c.maxlen, '.'), buffer);
        EXPECT_STREQ(buffer, c.expected) << c.input << " maxlen " << c.maxlen;
        std::strcpy(buffer, c.input);
        EXPECT_STREQ(util_strpad(buffer, c.maxlen, '.'), c.expected) << c.input;
    }
}

TEST(PadString, WritesOnlyWithinMaxlenBytes) {
    char buffer[8];
    std::memset(buffer, 'Z', sizeof buffer);
    buffer[0] = 'a';
    buffer[1] = '\0';
    // With maxlen 6 the text becomes a---- with its terminator at index 5, and bytes 6 and 7 keep
    // their Z.
    utilPadString(buffer, 6, '-');
    EXPECT_EQ(std::string(buffer, 8), std::string("a----\0ZZ", 8));
}

struct TrimCase {
    const char *input;
    const char *expected;
};

TEST(TrimString, RemovesEveryTrailingBlankButNotTabs) {
    const TrimCase cases[] = {
        {"  ", ""}, {"ab  ", "ab"}, {"  ab", "  ab"}, {"a b ", "a b"}, {"ab\t ", "ab\t"}, {"", ""},
    };
    for (const auto &c : cases) {
        std::string text = c.input;
        // Only spaces are trimmed; a trailing tab stays.
        EXPECT_STREQ(utilTrimString(text.data()), c.expected) << '"' << c.input << '"';
        text = c.input;
        EXPECT_STREQ(util_strtrm(text.data()), c.expected) << '"' << c.input << '"';
    }
}

TEST(TrimNewline, RemovesOnlyOneTrailingNewline) {
    const TrimCase cases[] = {
        {"x\n\n", "x\n"}, {"x\n", "x"}, {"x", "x"}, {"\n", ""}, {"", ""}, {"a\nb", "a\nb"},
    };
    for (const auto &c : cases) {
        std::string text = c.input;
        utilTrimNewline(text.data());
        EXPECT_STREQ(text.c_str(), c.expected);
    }
    // A null pointer is accepted.
    utilTrimNewline(nullptr);
}

TEST(IsBlankString, OnlySpacesCountAsBlank) {
    EXPECT_TRUE(utilIsBlankString(""));
    EXPECT_TRUE(utilIsBlankString("   "));
    EXPECT_FALSE(utilIsBlankString(" \t "));
    EXPECT_FALSE(utilIsBlankString(" a"));
    EXPECT_FALSE(utilIsBlankString("\n"));
}

// 167772161 is 0x0A000001, whose top byte, 10, is printed first.
TEST(DotDecimalString, MostSignificantByteFirst) {
    const struct {
        UINT32 address;
        const char *expected;
    } cases[] = {
        {167772161u, "10.0.0.1"},
        {0u, "0.0.0.0"},
        {0xC0A80001u, "192.168.0.1"},
        {0xFFFFFFFFu, "255.255.255.255"},
    };
    for (const auto &c : cases) {
        char buffer[16];
        EXPECT_EQ(utilDotDecimalString(c.address, buffer), buffer);
        EXPECT_STREQ(buffer, c.expected);
        // Without a buffer, the text goes to one static buffer, as the next test shows.
        EXPECT_STREQ(utilDotDecimalString(c.address, nullptr), c.expected);
    }
}

TEST(DotDecimalString, WithoutABufferTheNextCallOverwritesTheStaticOne) {
    const char *first = utilDotDecimalString(0x01020304u, nullptr);
    const char *second = utilDotDecimalString(0x05060708u, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "5.6.7.8");
}

TEST(FixedTexts, BoolAndPriorities) {
    EXPECT_STREQ(utilBoolToString(TRUE), "TRUE");
    // Any nonzero BOOL prints as TRUE.
    EXPECT_STREQ(utilBoolToString(-1), "TRUE");
    EXPECT_STREQ(utilBoolToString(FALSE), "FALSE");
    EXPECT_STREQ(utilProcessPriorityToString(0), "Unknown Priority!");
    EXPECT_STREQ(utilThreadPriorityToString(5), "Unknown Priority!");
    BOOL status = TRUE;
    // These names give priority 0 and set status to FALSE; a null status pointer is also accepted.
    EXPECT_EQ(utilStringToProcessPriority("HIGH", &status), 0);
    EXPECT_EQ(status, FALSE);
    status = TRUE;
    EXPECT_EQ(utilStringToThreadPriority("LOW", &status), 0);
    EXPECT_EQ(status, FALSE);
    EXPECT_EQ(utilStringToThreadPriority("LOW", nullptr), 0);
}

} // namespace
