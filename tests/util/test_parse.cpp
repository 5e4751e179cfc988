// Tokenizers of the utility library: argv splitting with quoted blanks, token
// lists and host[:port] specifications.
#include "util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One tokenizer input. maxTokens is the argv capacity, and a quote of 0 means no quote character.
struct ParseCase {
    const char *input;
    const char *delimiters;
    int maxTokens;
    char quote;
    std::vector<std::string> expected;
};

// The same cases run through utilParse, util_parse, util_sparse and the list form below, each
// skipping the ones that do not apply to it.
const ParseCase parseCases[] = {
    {"a  b,,c", " ,", 5, 0, {"a", "b", "c"}},
    {"a  b,,c", " ,", 2, 0, {"a", "b"}},
    {"a  b,,c", " ,", 3, 0, {"a", "b", "c"}},
    {",,a,", ",", 4, 0, {"a"}},
    {"", " ", 4, 0, {}},
    {" ,, ", " ,", 4, 0, {}},
    {"x 'p q' y", " ", 5, '\'', {"x", "'p q'", "y"}},
    {"x 'p q' y", " '", 5, '\'', {"x", "p q", "y"}},
    {"'p q' y", " '", 5, '\'', {"p q", "y"}},
    // Without a quote character the quoted blank splits.
    {"x 'p q' y", " '", 5, 0, {"x", "p", "q", "y"}},
    // An unmatched quote protects every blank to the end.
    {"a 'b c d", " ", 5, '\'', {"a", "'b c d"}},
    // A second pair of quotes opens a new stretch; blanks between pairs split.
    {"'a b' c 'd e'", " '", 5, '\'', {"a b", "c", "d e"}},
    // Only blanks are protected: a tab inside quotes still splits.
    {"\"a\tb c\"", "\t\"", 5, '"', {"a", "b c"}},
    {"key=\"some value\"", "=\"", 2, '"', {"key", "some value"}},
    // Stops at max_tokens even when more tokens follow.
    {"'a b' c d", " '", 1, '\'', {"a b"}},
};

// Builds the failure text that names the case, showing "none" when there is no quote character.
std::string Describe(const ParseCase &c) {
    return std::string("input \"") + c.input + "\" delimiters \"" + c.delimiters + "\" max " +
           std::to_string(c.maxTokens) + " quote " + (c.quote ? std::string(1, c.quote) : "none");
}

// argv holds max_tokens entries; the one after them is preset to this value
// and must keep it, however many tokens the input has.
char pastTheEnd[] = "past the end";

// The slot past maxTokens must keep pastTheEnd, and the tokens must match. With fewer than
// maxTokens tokens, the next slot must be null: "a  b,,c" with max 5 gives three tokens and a null
// argv[3].
void ExpectTokens(int count, char **argv, const ParseCase &c) {
    EXPECT_EQ(argv[c.maxTokens], pastTheEnd) << Describe(c);
    ASSERT_EQ(count, static_cast<int>(c.expected.size())) << Describe(c);
    for (int index = 0; index < count; ++index) {
        EXPECT_EQ(argv[index], c.expected[index]) << Describe(c) << " token " << index;
    }
    if (count < c.maxTokens) {
        EXPECT_EQ(argv[count], nullptr) << Describe(c);
    }
}

TEST(Parse, SplitsLikeStrtokAndKeepsQuotedBlanks) {
    for (const auto &c : parseCases) {
        // The two spellings must behave the same on every case.
        for (auto parse : {utilParse, util_parse}) {
            // Each call gets a fresh copy of the input, because the tokenizer writes terminators
            // into it. argv is prefilled with non-null pointers, so a slot that should have been
            // set to null but was left alone fails the check.
            std::string buffer = c.input;
            std::vector<char *> argv(c.maxTokens + 1, &buffer[0]);
            argv[c.maxTokens] = pastTheEnd;
            const int count = parse(buffer.data(), argv.data(), c.delimiters, c.maxTokens, c.quote);
            ExpectTokens(count, argv.data(), c);
        }
    }
}

TEST(Parse, TokensPointIntoTheCallersBuffer) {
    char buffer[] = "ab cd";
    char *argv[2];
    // The tokens point into the caller's buffer, not at copies: "cd" starts 3 bytes in.
    ASSERT_EQ(utilParse(buffer, argv, " ", 2, 0), 2);
    EXPECT_EQ(argv[0], buffer);
    EXPECT_EQ(argv[1], buffer + 3);
}

TEST(Parse, APresetProtectedByteComesBackAsABlankWithAQuoteCharacter) {
    // The literal is split because a hex escape takes every hex digit after it: "\xffb" would be
    // one escape, not 0xFF followed by 'b'. With a quote character, the 0xFF comes back as a blank
    // even outside quotes.
    char buffer[] = "a\xff"
                    "b c";
    char *argv[3];
    ASSERT_EQ(utilParse(buffer, argv, " ", 3, '"'), 2);
    EXPECT_STREQ(argv[0], "a b");
    EXPECT_STREQ(argv[1], "c");
}

TEST(Parse, NonPositiveMaxTokensIsInvalid) {
    // For both 0 and -1 the call returns -1 with EINVAL, with or without a quote character, and
    // the buffer is left as it was.
    for (int maxTokens : {0, -1}) {
        char buffer[] = "a b";
        char *argv[2] = {nullptr, nullptr};
        errno = 0;
        EXPECT_EQ(utilParse(buffer, argv, " ", maxTokens, 0), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(util_parse(buffer, argv, " ", maxTokens, '\''), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_STREQ(buffer, "a b");
    }
}

TEST(Sparse, SplitsWithoutQuotingOrRestoring) {
    for (const auto &c : parseCases) {
        // util_sparse takes no quote argument, so only the unquoted cases apply to it.
        if (c.quote != 0) {
            continue;
        }
        std::string buffer = c.input;
        std::vector<char *> argv(c.maxTokens + 1, &buffer[0]);
        argv[c.maxTokens] = pastTheEnd;
        ExpectTokens(util_sparse(buffer.data(), argv.data(), c.delimiters, c.maxTokens),
                     argv.data(), c);
    }
    // Quotes are ordinary characters here and 0xFF passes through unchanged, so this input splits
    // into three tokens.
    char buffer[] = "'p q' \xff";
    char *argv[4];
    ASSERT_EQ(util_sparse(buffer, argv, " ", 4), 3);
    EXPECT_STREQ(argv[0], "'p");
    EXPECT_STREQ(argv[1], "q'");
    EXPECT_STREQ(argv[2], "\xff");
}

TEST(Sparse, NonPositiveMaxTokensIsReportedOnStandardError) {
    char buffer[] = "a b";
    char *argv[2];
    testing::internal::CaptureStderr();
    // Instead of setting errno, util_sparse prints this exact message to standard error and
    // returns -1.
    const int result = util_sparse(buffer, argv, " ", 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "sparse: illegal 'max_tokens'\n");
    EXPECT_EQ(result, -1);
}

std::vector<std::string> ListTokens(LNKLST *list) {
    std::vector<std::string> tokens;
    for (LNKLST_NODE *node = listFirstNode(list); node != nullptr; node = listNextNode(node)) {
        const char *text = static_cast<const char *>(node->payload);
        // Each payload is the token and exactly one terminator.
        EXPECT_EQ(node->length, std::strlen(text) + 1);
        tokens.emplace_back(text);
    }
    EXPECT_EQ(listCount(list), tokens.size());
    return tokens;
}

TEST(StringTokenList, OneNodePerTokenWithTerminatorAndTheInputUnchanged) {
    for (const auto &c : parseCases) {
        // The list form has no max_tokens: skip the cases that may have been cut by it.
        if (c.maxTokens < 5 && c.expected.size() == static_cast<size_t>(c.maxTokens)) {
            continue;
        }
        const std::string input = c.input;
        LNKLST *list = utilStringTokenList(input.c_str(), c.delimiters, c.quote);
        ASSERT_NE(list, nullptr) << Describe(c);
        EXPECT_EQ(ListTokens(list), c.expected) << Describe(c);
        // The caller's string is left unchanged: the list form does not write terminators into its
        // input.
        EXPECT_EQ(input, c.input);
        listDestroy(list);
    }
}

TEST(StringTokenList, LengthsIncludeTheTerminator) {
    LNKLST *list = utilStringTokenList("one two", " ", 0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(listCount(list), 2u);
    EXPECT_EQ(listFirstNode(list)->length, 4u);
    EXPECT_EQ(listLastNode(list)->length, 4u);
    listDestroy(list);
}

TEST(StringTokenList, RestoresProtectedBytesEvenWithoutAQuoteCharacter) {
    // Unlike utilParse, the list form turns 0xFF into a blank even when no quote character is
    // given.
    LNKLST *list = utilStringTokenList("a\xff"
                                       "b c",
                                       " ", 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(ListTokens(list), (std::vector<std::string>{"a b", "c"}));
    listDestroy(list);
}

// The expected result, host and port for one input. The port is preset to 7, so 7 in a case means
// the call left it alone.
struct ServerCase {
    const char *input;
    BOOL result;
    const char *host;
    int port;
};

TEST(ParseServer, HostAndOptionalPositivePort) {
    // The port is read from leading digits: "80abc" gives 80 and ":more" is ignored. Zero,
    // negative, non-numeric and overflowing ports fail while the host is still copied. 99999 is
    // accepted. A leading colon leaves "2000" as the host with the port unchanged.
    const ServerCase cases[] = {
        {"host:2000", TRUE, "host", 2000},
        {"host", TRUE, "host", 7},
        {"host:0", FALSE, "host", 7},
        {"host:x", FALSE, "host", 7},
        {"host:-5", FALSE, "host", 7},
        {":2000", TRUE, "2000", 7},
        {"host:80abc", TRUE, "host", 80},
        {"host:2000:more", TRUE, "host", 2000},
        {"host:99999", TRUE, "host", 99999},
        // Refused rather than wrapped into another port number.
        {"host:99999999999999", FALSE, "host", 7},
        {"", FALSE, "", 7},
        {":::", FALSE, "", 7},
    };
    for (const auto &c : cases) {
        std::string input = c.input;
        // The buffer is filled with 'Z' but its first byte is zeroed, so a call that writes no
        // host still reads as "".
        std::vector<char> server(4096, 'Z');
        server[0] = '\0';
        int port = 7;
        EXPECT_EQ(utilParseServer(input.data(), server.data(), &port), c.result) << c.input;
        EXPECT_STREQ(server.data(), c.host) << c.input;
        EXPECT_EQ(port, c.port) << c.input;
    }
}

TEST(ParseServer, HostFillsTheBufferWithZerosAndIsCutToStayTerminated) {
    std::vector<char> server(4096, 'Z');
    int port = 1;
    std::string input = "example:1234";
    ASSERT_TRUE(utilParseServer(input.data(), server.data(), &port));
    EXPECT_STREQ(server.data(), "example");
    // After a successful call, every byte past the 7-character host up to 4096 is zero, so the
    // host copy zero-fills the whole buffer.
    for (size_t index = 7; index < server.size(); ++index) {
        ASSERT_EQ(server[index], '\0') << index;
    }

    // A 5000-character host is cut to 4095 characters so the last byte stays zero, and the port
    // after it is still read.
    std::string longHost = std::string(5000, 'h') + ":99";
    ASSERT_TRUE(utilParseServer(longHost.data(), server.data(), &port));
    EXPECT_EQ(std::strlen(server.data()), 4095u);
    EXPECT_EQ(port, 99);
}

} // namespace
