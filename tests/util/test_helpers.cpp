// The small helper modules: column fitting, binary digits, socket option
// reports, configuration pairs and kilo sizes.
#include "captured_stderr.h"
#include "util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::CapturedStderr;
using testsupport::LogLine;

// A temporary stream, removed when closed.
struct TempStream {
    // std::tmpfile gives a read-write stream that the system deletes when it is closed. A null
    // result is recorded as a non-fatal failure, so the test goes on running.
    FILE *file = std::tmpfile();
    TempStream() { EXPECT_NE(file, nullptr); }
    // Delegates first so the null check runs. It then rewinds after writing, so the code under
    // test reads the content from its first byte.
    explicit TempStream(const std::string &content) : TempStream() {
        std::fputs(content.c_str(), file);
        std::rewind(file);
    }
    ~TempStream() {
        if (file != nullptr) {
            std::fclose(file);
        }
    }
    // Flushes first so bytes still buffered by the code under test reach the file, then reads from
    // the start to EOF. The position is left at the end of the file.
    std::string content() const {
        std::fflush(file);
        std::rewind(file);
        std::string all;
        // An int is used so EOF can be told apart from a 0xFF byte.
        int c;
        while ((c = std::fgetc(file)) != EOF) {
            all.push_back(static_cast<char>(c));
        }
        return all;
    }
};

// ---- util_colfit ----

struct ColfitCase {
    // The input handed to util_colfit.
    const char *text;
    // The column width.
    int len;
    // The continuation mark; '\0' means lines are cut with no mark.
    char cont;
    // The exact text expected on the stream.
    const char *output;
};

TEST(Colfit, WrapsTextAtTheColumnWidth) {
    // With no mark, a line holds len characters. With a mark it holds len-1 plus the mark:
    // "abcdefgh" at 4 with '\\' becomes "abc\\", "def\\", "gh". A newline in the text ends a line
    // and restarts the count, so "abcd\nef" gives an empty line after the full "abcd". The last
    // line always gets a newline, and empty input prints nothing.
    const std::vector<ColfitCase> cases = {
        {"abcdefgh", 4, '\0', "abcd\nefgh\n"},
        {"abcdefgh", 4, '\\', "abc\\\ndef\\\ngh\n"},
        {"abcdefghi", 4, '\0', "abcd\nefgh\ni\n"},
        {"ab\n", 4, '\0', "ab\n"},
        {"abcd\nef", 4, '\0', "abcd\n\nef\n"},
        {"ab\ncdefg", 4, '+', "ab\ncde+\nfg\n"},
        {"abc", 1, '\0', "a\nb\nc\n"},
        {"abc", 2, ' ', "a \nb \nc\n"},
        {"", 4, '\0', ""},
        {"\n\n", 4, '\0', "\n\n"},
    };
    for (const ColfitCase &testCase : cases) {
        // The mark is shown as a number so that '\0' and control marks are readable in the trace.
        SCOPED_TRACE(::testing::Message() << '"' << testCase.text << "\" len " << testCase.len
                                          << " cont " << int(testCase.cont));
        TempStream out;
        EXPECT_EQ(util_colfit(out.file, testCase.text, testCase.len, testCase.cont), 0);
        EXPECT_EQ(out.content(), testCase.output);
    }
}

TEST(Colfit, BadArgumentsGiveTheirCodeWithEinvalAndPrintNothing) {
    struct BadCase {
        const char *name;
        // When false, a null stream is passed instead of the temporary file.
        bool stream;
        const char *text;
        int len;
        char cont;
        // The expected negative return code.
        int code;
    };
    // The cases fix the order of the checks: stream (-1), then text (-2), then width (-3), then
    // mark (-4). A width of 1 is rejected only when a mark needs a column of its own. Tab, delete
    // and newline are rejected as marks.
    const std::vector<BadCase> cases = {
        {"no stream", false, "abc", 4, '\0', -1},
        {"no stream before no text", false, nullptr, 0, '\t', -1},
        {"no text", true, nullptr, 4, '\0', -2},
        {"no text before a bad width", true, nullptr, 0, '\0', -2},
        {"width 0", true, "abc", 0, '\0', -3},
        {"len 1 leaves no room beside the mark", true, "abc", 1, '\\', -3},
        {"negative width", true, "abc", -4, '\0', -3},
        {"lowest len", true, "abc", INT_MIN, '\0', -3},
        {"lowest len with a mark", true, "abc", INT_MIN, '\\', -3},
        {"tab mark", true, "abc", 4, '\t', -4},
        {"delete mark", true, "abc", 4, '\x7f', -4},
        {"newline mark", true, "abc", 4, '\n', -4},
    };
    for (const BadCase &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TempStream out;
        // errno is cleared so that EINVAL can only have come from this call.
        errno = 0;
        EXPECT_EQ(util_colfit(testCase.stream ? out.file : nullptr, testCase.text, testCase.len,
                              testCase.cont),
                  testCase.code);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(out.content(), "");
    }
}

TEST(Colfit, AStreamInErrorGivesMinus5) {
    // A stream on /dev/null opened for reading only makes every write fail. util_colfit reports
    // that as -5.
    FILE *readOnly = std::fopen("/dev/null", "r");
    ASSERT_NE(readOnly, nullptr);
    EXPECT_EQ(util_colfit(readOnly, "abc", 4, '\0'), -5);
    std::fclose(readOnly);
}

// ---- binary digits ----

TEST(Twostate, BinStringGivesEightDigitsMostSignificantFirst) {
    // Each value is rendered as exactly eight digits, so leading zeros are kept: 5 is 00000101.
    const std::vector<std::pair<UINT8, std::string>> cases = {
        {0, "00000000"},   {1, "00000001"},    {5, "00000101"},
        {128, "10000000"}, {0xA5, "10100101"}, {255, "11111111"},
    };
    for (const auto &[value, digits] : cases) {
        SCOPED_TRACE(int(value));
        char buffer[9];
        // The buffer is prefilled with 'x' so that a missing terminator shows. The comparison
        // takes all nine bytes, and index 8 must be '\0'.
        std::fill(std::begin(buffer), std::end(buffer), 'x');
        EXPECT_EQ(utilBinString(value, buffer), buffer);
        EXPECT_EQ(std::string(buffer, 9), digits + '\0');
    }
}

TEST(Twostate, BinStringWithoutABufferReusesItsOwn) {
    // With a null buffer the function returns storage of its own. The same pointer comes back on
    // each call, so the second call overwrites the text of the first.
    char *first = utilBinString(5, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "00000101");
    char *second = utilBinString(0xF0, nullptr);
    EXPECT_EQ(second, first);
    EXPECT_STREQ(first, "11110000");
}

TEST(Twostate, PrintersWriteEveryByteWithBlanksBetween) {
    struct PrintCase {
        const char *name;
        std::function<void(FILE *)> print;
        const char *output;
    };
    // Each byte is printed as eight digits, most significant byte first, with single blanks
    // between and no newline. 258 is 0x0102, giving "00000001 00000010". 16909060 is 0x01020304,
    // giving four bytes counting up.
    const std::vector<PrintCase> cases = {
        {"UINT8 5", [](FILE *fp) { utilPrintBinUINT8(fp, 5); }, "00000101"},
        {"UINT16 258", [](FILE *fp) { utilPrintBinUINT16(fp, 258); }, "00000001 00000010"},
        {"UINT16 0x8001", [](FILE *fp) { utilPrintBinUINT16(fp, 0x8001); }, "10000000 00000001"},
        {"UINT32 16909060", [](FILE *fp) { utilPrintBinUINT32(fp, 16909060); },
         "00000001 00000010 00000011 00000100"},
        {"UINT32 0x80FF0001", [](FILE *fp) { utilPrintBinUINT32(fp, 0x80FF0001u); },
         "10000000 11111111 00000000 00000001"},
    };
    for (const PrintCase &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TempStream out;
        testCase.print(out.file);
        EXPECT_EQ(out.content(), testCase.output);
    }
}

// ---- util_optsnap ----

const std::vector<std::string> &DisplayNames() {
    // These are the exact names, padding included, in the order util_optsnap reports them. The
    // failure test below builds its expected lines from them.
    static const std::vector<std::string> names = {"SO_DEBUG    ", "SO_REUSEADDR", "SO_KEEPALIVE",
                                                   "SO_DONTROUTE", "SO_BROADCAST", "SO_OOBINLINE",
                                                   "SO_SNDBUF   ", "SO_RCVBUF   ", "SO_TYPE     ",
                                                   "SO_ERROR    ", "SO_LINGER"};
    return names;
}

// Reads an int option at SOL_SOCKET. If getsockopt fails, a non-fatal failure is recorded and -1,
// the initial value, is returned.
int IntOption(int sd, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(getsockopt(sd, SOL_SOCKET, option, &value, &length), 0);
    return value;
}

TEST(Optsnap, ReportsEveryOptionOfASocketAtTheCallersLevel) {
    // Two flags and lingering are set to known values. The buffer sizes are read back because
    // their values depend on the system.
    const int sd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sd, 0);
    const int on = 1;
    ASSERT_EQ(setsockopt(sd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on), 0);
    ASSERT_EQ(setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    const linger lingering{1, 7};
    ASSERT_EQ(setsockopt(sd, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering), 0);
    const int sendBuffer = IntOption(sd, SO_SNDBUF);
    const int receiveBuffer = IntOption(sd, SO_RCVBUF);

    // Every report line is captured from stderr as a level and a text. Each line is expected to
    // carry the level the caller passed, 5 here.
    CapturedStderr log;
    util_optsnap(sd, 5);
    // SO_LINGER is reported as on-flag/seconds, so the linger set above shows as 1/7.
    const std::vector<LogLine> expected = {
        {5, "SO_DEBUG     = 0"},
        {5, "SO_REUSEADDR = 1"},
        {5, "SO_KEEPALIVE = 1"},
        {5, "SO_DONTROUTE = 0"},
        {5, "SO_BROADCAST = 0"},
        {5, "SO_OOBINLINE = 0"},
        {5, "SO_SNDBUF    = " + std::to_string(sendBuffer)},
        {5, "SO_RCVBUF    = " + std::to_string(receiveBuffer)},
        {5, "SO_TYPE      = " + std::to_string(SOCK_STREAM)},
        {5, "SO_ERROR     = 0"},
        {5, "SO_LINGER   = 1/7"},
    };
    EXPECT_EQ(log.logLines(), expected);
    close(sd);
}

// On a pipe end every getsockopt fails with ENOTSOCK. Each of the eleven options then gives one
// line at level 1, not at the level 4 passed, and each line ends in "(ignored)".
TEST(Optsnap, ANonSocketGivesElevenIgnoredLinesAtLevel1) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // The message must not be empty, so that the comparison has text to match.
    const std::string reason = syserrmsg(ENOTSOCK);
    EXPECT_FALSE(reason.empty());
    CapturedStderr log;
    util_optsnap(ends[0], 4);
    std::vector<LogLine> expected;
    for (const std::string &name : DisplayNames()) {
        expected.emplace_back(1, "getsockopt: " + name + ": " + reason + " (ignored)");
    }
    EXPECT_EQ(log.logLines(), expected);
    close(ends[0]);
    close(ends[1]);
}

// A datagram sent to a loopback port without a receiver leaves a pending
// ECONNREFUSED on the connected sender; the report shows it and clears it.
TEST(Optsnap, ReadingSoErrorClearsAPendingError) {
    // Binding to port 0 with sin_port left at zero lets the system choose a free port. getsockname
    // reads that port back. Closing the socket leaves the port with no receiver.
    const int closedPort = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(closedPort, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(closedPort, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(closedPort, reinterpret_cast<sockaddr *>(&address), &length), 0);
    close(closedPort);

    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender, 0);
    // A connected datagram socket gets the refusal reported as a pending error of its own.
    ASSERT_EQ(connect(sender, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(send(sender, "x", 1, 0), 1);
    // No events are requested. POLLERR is still reported in revents.
    pollfd waiting{sender, 0, 0};
    // The bound only keeps a lost error from hanging the test.
    ASSERT_EQ(poll(&waiting, 1, 5000), 1);
    ASSERT_TRUE(waiting.revents & POLLERR);

    CapturedStderr log;
    util_optsnap(sender, 2);
    const std::vector<LogLine> lines = log.logLines();
    // SO_ERROR is the tenth option reported, so it sits at index 9.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[9], LogLine(2, "SO_ERROR     = " + std::to_string(ECONNREFUSED)));
    // Reading SO_ERROR inside util_optsnap already cleared the pending error, so a fresh read
    // gives 0.
    EXPECT_EQ(IntOption(sender, SO_ERROR), 0);
    close(sender);
}

// ---- util_kvsplit ----

struct PairCase {
    const char *line;
    // 0 means a pair, -1 means a line that is not a pair, and 1 means the stream ended without
    // one.
    int status;
    const char *identifier;
    const char *value;
};

TEST(Kvsplit, SplitsALineIntoIdentifierAndValue) {
    // The identifier and value may be separated by '=' or by whitespace alone. Quotes let a value
    // hold blanks, and '#' starts a comment. An unquoted value with a blank, or a missing value,
    // is rejected. Comment and blank lines are skipped, so a stream holding only those returns 1.
    const std::vector<PairCase> cases = {
        {"name = value\n", 0, "name", "value"},
        {"name=\"a b c\"\n", 0, "name", "a b c"},
        {"name value\n", 0, "name", "value"},
        {"\tname\t=\tvalue   # comment\n", 0, "name", "value"},
        {"name=value", 0, "name", "value"},
        {"name = \"a b\" # note\n", 0, "name", "a b"},
        {"name = a b\n", -1, nullptr, nullptr},
        {"name =\n", -1, nullptr, nullptr},
        {"name\n", -1, nullptr, nullptr},
        {"= =\n", -1, nullptr, nullptr},
        {"# only a comment\n\n   \n", 1, nullptr, nullptr},
        {"", 1, nullptr, nullptr},
    };
    for (const PairCase &testCase : cases) {
        SCOPED_TRACE(testCase.line);
        TempStream in(testCase.line);
        char *identifier = nullptr;
        char *value = nullptr;
        int lineno = 0;
        errno = 0;
        // On success the call points identifier and value at storage it provides. The test never
        // frees them.
        EXPECT_EQ(util_kvsplit(in.file, &lineno, &identifier, &value), testCase.status);
        if (testCase.status == 0) {
            ASSERT_NE(identifier, nullptr);
            ASSERT_NE(value, nullptr);
            EXPECT_STREQ(identifier, testCase.identifier);
            EXPECT_STREQ(value, testCase.value);
        } else if (testCase.status == -1) {
            EXPECT_EQ(errno, EINVAL);
        }
    }
}

TEST(Kvsplit, ReadsPairsInTurnCountingEveryLine) {
    TempStream in("# settings\n"
                  "\n"
                  "port = 5000\n"
                  "   # indented comment\n"
                  "bad line here\n"
                  "host=\"main server\"\n");
    int lineno = 0;
    char *identifier = nullptr;
    char *value = nullptr;
    ASSERT_EQ(util_kvsplit(in.file, &lineno, &identifier, &value), 0);
    EXPECT_STREQ(identifier, "port");
    EXPECT_STREQ(value, "5000");
    EXPECT_EQ(lineno, 3);
    EXPECT_EQ(util_kvsplit(in.file, &lineno, &identifier, &value), -1);
    EXPECT_EQ(lineno, 5);
    ASSERT_EQ(util_kvsplit(in.file, &lineno, &identifier, &value), 0);
    EXPECT_STREQ(identifier, "host");
    EXPECT_STREQ(value, "main server");
    EXPECT_EQ(lineno, 6);
    EXPECT_EQ(util_kvsplit(in.file, &lineno, &identifier, &value), 1);
    EXPECT_EQ(lineno, 6);
}

// A line longer than the 1023 characters the buffer holds is refused as a
// whole, and reading goes on after it.
TEST(Kvsplit, AnOverlongLineIsRefusedAndSkipped) {
    // 1023 characters just fit. 1024 and 5000 exceed the buffer.
    for (const size_t length : {size_t(1023), size_t(1024), size_t(5000)}) {
        SCOPED_TRACE(length);
        // "key=" is four characters, so the whole line is exactly length characters long.
        const std::string line = "key=" + std::string(length - 4, 'v');
        TempStream in(line + "\nnext=1\n");
        int lineno = 0;
        char *identifier = nullptr;
        char *value = nullptr;
        errno = 0;
        const int status = util_kvsplit(in.file, &lineno, &identifier, &value);
        if (length <= 1023) {
            ASSERT_EQ(status, 0);
            EXPECT_EQ(std::string(value), line.substr(4));
        } else {
            EXPECT_EQ(status, -2);
            EXPECT_EQ(errno, EOVERFLOW);
        }
        EXPECT_EQ(lineno, 1);
        ASSERT_EQ(util_kvsplit(in.file, &lineno, &identifier, &value), 0);
        EXPECT_STREQ(identifier, "next");
        EXPECT_EQ(lineno, 2);
    }
}

// A stream that cannot be read is not a malformed line: a caller that skips
// lines returning -1 would otherwise read the failing stream for ever.
TEST(Kvsplit, AReadFailureIsPassedOnApartFromALineThatIsNotAPair) {
    // On some systems fopen opens a directory and only the reads fail, with EISDIR. Where fopen
    // itself refuses, the test is skipped.
    FILE *directory = std::fopen(".", "r");
    if (directory == nullptr) {
        GTEST_SKIP() << "a directory cannot be opened as a stream here";
    }
    char *identifier = nullptr;
    char *value = nullptr;
    int lineno = 0;
    // The call is repeated to show that the failure gives -3 each time, never -1, and that lineno
    // is not advanced.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        errno = 0;
        EXPECT_EQ(util_kvsplit(directory, &lineno, &identifier, &value), -3);
        EXPECT_EQ(errno, EISDIR);
    }
    EXPECT_EQ(lineno, 0);
    std::fclose(directory);
}

TEST(Kvsplit, MissingArgumentsAreRefused) {
    TempStream in("name = value\n");
    char *identifier = nullptr;
    char *value = nullptr;
    errno = 0;
    // A null identifier pointer or a null stream gives -1 with EINVAL. A null lineno is allowed,
    // as the successful call below shows.
    EXPECT_EQ(util_kvsplit(in.file, nullptr, nullptr, &value), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(util_kvsplit(nullptr, nullptr, &identifier, &value), -1);
    EXPECT_EQ(errno, EINVAL);
    // Nothing was consumed by the refusals.
    EXPECT_EQ(util_kvsplit(in.file, nullptr, &identifier, &value), 0);
    EXPECT_STREQ(identifier, "name");
}

// ---- util_sizemult ----

TEST(Sizemult, ReadsANumberWithAnOptionalKiloSuffix) {
    struct SizeCase {
        const char *text;
        long result;
        const char *left;
    };
    // Leading blanks and a sign are accepted. A trailing k or K multiplies by 1024 and is cut from
    // the string in place. Parsing stops at the first non-digit, so "1.5k" reads 1 and gives 1024,
    // leaving "1.5". A suffix that is not last, as in "64kb", is neither applied nor cut. A lone
    // "k" gives 0 and leaves "".
    const std::vector<SizeCase> cases = {
        {"64k", 65536, "64"}, {"64K", 65536, "64"}, {"64", 64, "64"},  {"1.5k", 1024, "1.5"},
        {"", 0, ""},          {"k", 0, ""},         {"abc", 0, "abc"}, {"-2k", -2048, "-2"},
        {" 8k", 8192, " 8"},  {"64kb", 64, "64kb"}, {"0K", 0, "0"},
    };
    for (const SizeCase &testCase : cases) {
        SCOPED_TRACE(testCase.text);
        std::string text = testCase.text;
        // The call writes into the text, so the string's writable buffer is passed.
        EXPECT_EQ(util_sizemult(text.data()), testCase.result);
        EXPECT_STREQ(text.c_str(), testCase.left);
    }
}

TEST(Sizemult, AProductBeyondALongSaturatesWithErange) {
    // LONG_MAX times 1024 saturates at LONG_MAX, and LONG_MIN times 1024 at LONG_MIN. LONG_MAX
    // with a digit appended overflows during parsing itself. All three set ERANGE.
    const std::string largest = std::to_string(LONG_MAX);
    const std::string smallest = std::to_string(LONG_MIN);
    for (const auto &[text, result] : std::vector<std::pair<std::string, long>>{
             {largest + "k", LONG_MAX}, {smallest + "K", LONG_MIN}, {largest + "0", LONG_MAX}}) {
        SCOPED_TRACE(text);
        std::string copy = text;
        errno = 0;
        EXPECT_EQ(util_sizemult(copy.data()), result);
        EXPECT_EQ(errno, ERANGE);
    }
    // LONG_MAX/1024 times 1024 still fits in a long, so errno must stay 0.
    std::string fits = std::to_string(LONG_MAX / 1024) + "k";
    errno = 0;
    EXPECT_EQ(util_sizemult(fits.data()), LONG_MAX / 1024 * 1024);
    EXPECT_EQ(errno, 0);
}

} // namespace
