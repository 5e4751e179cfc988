/*
 * Tests the loader of the leap-second table by writing a file, pointing LEAPSECONDS_ENV at it, and
 * calling init_leap_second_table_local while the standard error stream is captured. The fixture
 * resets the table before and after each test, and restores the environment variable and the
 * library mode. It then checks the status, the exact messages, the entries of lstable_local and
 * is_leap_second_n lookups. A parameterised table covers accepted and refused line formats, counts
 * and bounds. Separate tests cover the first-lookup load, the fallback files, special files and
 * read errors. The table is read once per reset, and later calls return the recorded status
 * without printing.
 */
#include "leapseconds.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Tests that read this system list skip when it is not installed.
constexpr const char *kDebianLeapSeconds = "/usr/share/zoneinfo/leapseconds";

// Leap-second-free seconds since 1970 of some midnights, worked out by hand.
constexpr double k1972Jul01 = 78796800.0;
// Each value is whole days times 86400. For example, 2012-07-01 is 15522 days after 1970-01-01,
// and 15522 × 86400 = 1341100800.
constexpr double k2012Jul01 = 1341100800.0;
constexpr double k2017Jan01 = 1483228800.0;
constexpr double k2030Jul01 = 1909094400.0;

// Tab-separated, in the form the system list uses.
const char *const k2012Line = "Leap\t2012\tJun\t30\t23:59:60\t+\tS\n";

// Everything written to the standard error stream while it lives.
class StderrCapture {
  public:
    // stderr is flushed first so that earlier buffered output is not captured. The original
    // descriptor 2 is kept in saved, and the temporary file takes its place.
    StderrCapture() {
        std::fflush(stderr);
        sink = std::tmpfile();
        saved = dup(STDERR_FILENO);
        dup2(fileno(sink), STDERR_FILENO);
    }
    ~StderrCapture() { restore(); }

    // Restores descriptor 2 before reading, so nothing after this call is captured. A second call
    // re-reads the same captured text.
    std::string text() {
        restore();
        std::string result;
        std::rewind(sink);
        char buffer[4096];
        std::size_t count;
        while ((count = std::fread(buffer, 1, sizeof buffer, sink)) > 0)
            result.append(buffer, count);
        return result;
    }

  private:
    // saved is -1 once restored, so text() followed by the destructor restores only once. The
    // flush pushes buffered stderr text into the sink before the switch back.
    void restore() {
        if (saved < 0)
            return;
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        saved = -1;
    }

    FILE *sink = nullptr;
    int saved = -1;

  public:
    // Copies are refused because a copy would restore the same saved descriptor twice.
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
};

struct LoadResult {
    int status;
    std::string messages;
};

class LeapSecondTable : public ::testing::Test {
  protected:
    // The optional tells an unset variable from an empty one, so TearDown can restore either.
    // Resetting the table makes each test start with nothing loaded.
    void SetUp() override {
        if (const char *value = std::getenv(LEAPSECONDS_ENV))
            savedEnvironment = value;
        savedMode = qlib2_op_mode;
        ASSERT_EQ(init_qlib2(QLIB2_NOEXIT), 0);
        leap_second_table_reset_for_tests();
        // mkdtemp rewrites the X characters in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/leapseconds-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
    }

    void TearDown() override {
        leap_second_table_reset_for_tests();
        // The variable is unset again if it was unset before, so no test's path leaks into the
        // next test.
        if (savedEnvironment)
            setenv(LEAPSECONDS_ENV, savedEnvironment->c_str(), 1);
        else
            unsetenv(LEAPSECONDS_ENV);
        // Restores the mode saved in SetUp, undoing the classic-mode switch of the last test.
        init_qlib2(savedMode);
        std::error_code ignored;
        // The error_code form keeps a failed removal from throwing during teardown.
        fs::remove_all(directory, ignored);
    }

    std::string writeFile(const std::string &contents, const std::string &name = "leapseconds") {
        const std::string path = (directory / name).string();
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }

    static LoadResult loadFrom(const std::string &path) {
        setenv(LEAPSECONDS_ENV, path.c_str(), 1);
        StderrCapture capture;
        // The status is taken before text() ends the capture, so the loader's messages land in the
        // sink.
        const int result = init_leap_second_table_local();
        return {result, capture.text()};
    }

    LoadResult load(const std::string &contents) { return loadFrom(writeFile(contents)); }

    // No bounds check is made; callers assert nleapseconds before indexing.
    static const LSINFO &entry(int index) { return lstable_local.lsinfo[index]; }

    fs::path directory;

  private:
    std::optional<std::string> savedEnvironment;
    int savedMode = 0;
};

TEST_F(LeapSecondTable, DebianTimeZoneFileLoadsAllEntriesSilently) {
    if (access(kDebianLeapSeconds, R_OK) != 0)
        GTEST_SKIP() << kDebianLeapSeconds << " is not installed (Debian package tzdata)";

    const LoadResult result = loadFrom(kDebianLeapSeconds);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.messages, "");
    // The list holds 27 inserted seconds, from 1972-06-30 to 2016-12-31.
    ASSERT_EQ(lstable_local.nleapseconds, 27);

    const EXT_TIME &first = entry(0).exttime;
    EXPECT_EQ(first.year, 1972);
    EXPECT_EQ(first.doy, 182);
    EXPECT_EQ(first.month, 6);
    EXPECT_EQ(first.day, 30);
    EXPECT_EQ(first.second, 60);
    // The inserted second's nepoch is the following midnight, and total_offset counts seconds
    // inserted up to and including this one.
    EXPECT_EQ(entry(0).nepoch, k1972Jul01);
    EXPECT_EQ(entry(0).total_offset, 1);

    const EXT_TIME &last = entry(26).exttime;
    EXPECT_EQ(last.year, 2016);
    EXPECT_EQ(last.doy, 366);
    EXPECT_EQ(last.month, 12);
    EXPECT_EQ(entry(26).nepoch, k2017Jan01);
    EXPECT_EQ(entry(26).total_offset, 27);

    // Every entry inserts one second, is later than the one before, and raises the running offset
    // to index + 1.
    for (int index = 1; index < 27; ++index) {
        EXPECT_EQ(entry(index).leap_value, 1) << "entry " << index;
        EXPECT_GT(entry(index).nepoch, entry(index - 1).nepoch) << "entry " << index;
        EXPECT_EQ(entry(index).total_offset, index + 1) << "entry " << index;
    }
    EXPECT_NE(is_leap_second_n(k2012Jul01), nullptr);
}

TEST_F(LeapSecondTable, InsertedSecondOf2012HasTheWorkedValues) {
    const LoadResult result = load(k2012Line);
    ASSERT_EQ(result.status, 0);
    ASSERT_EQ(result.messages, "");
    ASSERT_EQ(lstable_local.nleapseconds, 1);

    const LSINFO &leap = entry(0);
    EXPECT_EQ(leap.exttime.year, 2012);
    EXPECT_EQ(leap.exttime.doy, 182);
    EXPECT_EQ(leap.exttime.month, 6);
    EXPECT_EQ(leap.exttime.day, 30);
    EXPECT_EQ(leap.exttime.hour, 23);
    EXPECT_EQ(leap.exttime.minute, 59);
    EXPECT_EQ(leap.exttime.second, 60);
    EXPECT_EQ(leap.exttime.usec, 0);
    EXPECT_EQ(leap.leap_value, 1);
    EXPECT_EQ(leap.total_offset, 1);

    // Fields in order: year, doy, month, day, hour, minute, second, usec.
    EXT_TIME lastRegularSecond{2012, 182, 6, 30, 23, 59, 59, 0};
    const INT_TIME before = ext_to_int(lastRegularSecond);
    EXPECT_EQ(leap.inttime.year, before.year);
    // The inserted 23:59:60 is one second after 23:59:59 in the internal time, giving tepoch + 1
    // and an nepoch of 2012-07-01 00:00:00.
    EXPECT_EQ(leap.inttime.second, before.second + 1);
    EXPECT_EQ(leap.inttime.usec, 0);
    EXPECT_EQ(leap.tepoch, int_to_tepoch(before) + 1.0);
    EXPECT_EQ(leap.nepoch, k2012Jul01);
    EXPECT_EQ(leap.nepoch, int_to_nepoch(before) + 1.0);

    // The lookup covers the half-open second [nepoch, nepoch + 1): 0 and 0.5 hit, while -0.1 and
    // +1.0 miss.
    EXPECT_EQ(is_leap_second_n(k2012Jul01 + 0.5), &leap);
    EXPECT_EQ(is_leap_second_n(k2012Jul01), &leap);
    EXPECT_EQ(is_leap_second_n(k2012Jul01 - 0.1), nullptr);
    EXPECT_EQ(is_leap_second_n(k2012Jul01 + 1.0), nullptr);
}

TEST_F(LeapSecondTable, InsertedSecondFindsTheFollowingSecondWhateverSecondIsWritten) {
    ASSERT_EQ(load("Leap 2012 Jun 30 23:59:59 + S\n").status, 0);
    ASSERT_EQ(lstable_local.nleapseconds, 1);

    EXT_TIME written{2012, 182, 6, 30, 23, 59, 59, 0};
    const INT_TIME writtenTime = ext_to_int(written);
    EXPECT_EQ(entry(0).inttime.second, writtenTime.second);
    EXPECT_EQ(entry(0).tepoch, int_to_tepoch(writtenTime));
    // With "+", the stored moment is the second as written, and nepoch is still one second later.
    EXPECT_EQ(entry(0).nepoch, int_to_nepoch(writtenTime) + 1.0);
}

TEST_F(LeapSecondTable, RemovedSecondIsTheMomentWrittenInTheLine) {
    const LoadResult result = load("Leap 2030 Jun 30 23:59:58 - S\n");
    ASSERT_EQ(result.status, 0);
    ASSERT_EQ(result.messages, "");
    ASSERT_EQ(lstable_local.nleapseconds, 1);

    const LSINFO &leap = entry(0);
    EXPECT_EQ(leap.leap_value, -1);
    EXPECT_EQ(leap.total_offset, -1);
    EXPECT_EQ(leap.exttime.second, 58);
    // A removed second keeps the written moment: 23:59:58 lies 2 seconds before the 2030-07-01
    // midnight, and the offset becomes -1.
    EXPECT_EQ(leap.nepoch, k2030Jul01 - 2.0);

    EXT_TIME written{2030, 181, 6, 30, 23, 59, 58, 0};
    const INT_TIME writtenTime = ext_to_int(written);
    EXPECT_EQ(leap.inttime.year, writtenTime.year);
    EXPECT_EQ(leap.inttime.second, writtenTime.second);
    EXPECT_EQ(leap.tepoch, int_to_tepoch(writtenTime));

    // The removed second covers [nepoch, nepoch + 1), so -1.5 hits and -1.0 misses.
    EXPECT_EQ(is_leap_second_n(k2030Jul01 - 1.5), &leap);
    EXPECT_EQ(is_leap_second_n(k2030Jul01 - 1.0), nullptr);
}

TEST_F(LeapSecondTable, DayOfYearCountsTheLeapDayOnlyAfterFebruary) {
    // Month names are matched without regard to case. The day of year counts February 29 only in
    // leap years: 2000 and 2400 are leap years, 2001 and 2100 are not (Mar 31 2001 is 31 + 28 + 31
    // = 90; Nov 30 2100 is 334).
    const struct {
        const char *line;
        int month;
        int doy;
    } cases[] = {
        {"Leap 1999 Jan 31 23:59:60 + S\n", 1, 31},   {"Leap 2000 Feb 29 23:59:60 + S\n", 2, 60},
        {"Leap 2001 Mar 31 23:59:60 + S\n", 3, 90},   {"Leap 2002 APR 30 23:59:60 + S\n", 4, 120},
        {"Leap 2003 may 31 23:59:60 + S\n", 5, 151},  {"Leap 2004 Jun 30 23:59:60 + S\n", 6, 182},
        {"Leap 2005 jUL 31 23:59:60 + S\n", 7, 212},  {"Leap 2006 Aug 31 23:59:60 + S\n", 8, 243},
        {"Leap 2007 Sep 30 23:59:60 + S\n", 9, 273},  {"Leap 2008 Oct 31 23:59:60 + S\n", 10, 305},
        {"Leap 2100 Nov 30 23:59:60 + S\n", 11, 334}, {"Leap 2400 Dec 31 23:59:60 + S\n", 12, 366},
    };
    std::string contents;
    for (const auto &c : cases)
        contents += c.line;

    const LoadResult result = load(contents);
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.messages, "");
    ASSERT_EQ(lstable_local.nleapseconds, 12);
    // The years increase, so all twelve lines pass the order check and stay in file order.
    for (int index = 0; index < 12; ++index) {
        EXPECT_EQ(entry(index).exttime.month, cases[index].month) << cases[index].line;
        EXPECT_EQ(entry(index).exttime.doy, cases[index].doy) << cases[index].line;
    }
}

struct FileCase {
    const char *name;
    std::string contents;
    int status;
    std::string messages;
    // The number of entries loaded before the loader stops.
    int entries;
};

// gtest prints the case by its name rather than dumping its contents.
void PrintTo(const FileCase &c, std::ostream *out) { *out << c.name; }

// Entries of consecutive years, so that they are in increasing order.
std::string IncreasingEntries(int count) {
    std::string text;
    for (int index = 0; index < count; ++index)
        text += "Leap " + std::to_string(1972 + index) + " Dec 31 23:59:60 + S\n";
    return text;
}

const std::string kGood = "Leap 2012 Jun 30 23:59:60 + S\n";
const std::string kComments = "# leap seconds\n\n#\tLeap YEAR MONTH DAY HH:MM:SS CORR R/S\n";

const FileCase kFileCases[] = {
    {"OnlyCommentsAndBlankLines", kComments + "\n#expires 1234\n", 0, "", 0},
    {"EmptyFile", "", 0, "", 0},
    {"SpacesAsSeparators", "Leap  2012 Jun 30   23:59:60 + S\n", 0, "", 1},
    {"TabsAndSpacesMixed", "Leap\t 2012\tJun 30\t23:59:60 +\tS\n", 0, "", 1},
    {"MonthNameInUpperCase", "Leap 2012 JUN 30 23:59:60 + S\n", 0, "", 1},
    {"CorrectionPlusOneCountsAsPlus", "Leap 2012 Jun 30 23:59:60 +1 S\n", 0, "", 1},
    {"KeywordAndTypeAreNotChecked", "Anything 2012 Jun 30 23:59:60 + Whatever\n", 0, "", 1},
    {"TextAfterTheTypeWordIsIgnored", "Leap 2012 Jun 30 23:59:60 + S # 2012\n", 0, "", 1},
    {"LastLineOfBlanksWithoutNewlineIsEmpty", kGood + "   ", 0, "", 1},
    {"LastEntryWithoutNewline", "Leap 2012 Jun 30 23:59:60 + S  ", 0, "", 1},
    {"CommentIndentedByABlankIsAnEntry", kGood + " # not a comment\n", -4,
     "Error: invalid leapsecond line - line 2\n", 1},
    {"LineOfBlanksIsAnEntry", kComments + kGood + "  \n" + kGood, -4,
     "Error: invalid leapsecond line - line 5\n", 1},
    {"MissingTypeWord", kComments + "Leap 2012 Jun 30 23:59:60 +\n", -4,
     "Error: invalid leapsecond line - line 4\n", 0},
    {"TimeWithoutColons", "Leap 2012 Jun 30 23 59 60 + S\n", -4,
     "Error: invalid leapsecond line - line 1\n", 0},
    {"YearNotANumber", "Leap year Jun 30 23:59:60 + S\n", -4,
     "Error: invalid leapsecond line - line 1\n", 0},
    {"YearOutOfRange", "Leap 99999999999 Jun 30 23:59:60 + S\n", -4,
     "Error: invalid leapsecond line - line 1\n", 0},
    {"UnknownMonthName", kGood + "Leap 2013 Foo 30 23:59:60 + S\n", -4,
     "Error: invalid leapsecond line - line 2\n", 1},
    {"FullMonthName", "Leap 2012 June 30 23:59:60 + S\n", -4,
     "Error: invalid leapsecond line - line 1\n", 0},
    {"KeywordOfTenCharacters", "LeapSecond 2012 Jun 30 23:59:60 + S\n", -4,
     "Error: invalid leapsecond line - line 1\n", 0},
    {"TypeWordOfTenCharacters", "Leap 2012 Jun 30 23:59:60 + Stationary\n", -4,
     "Error: invalid leapsecond line - line 1\n", 0},
    {"WordsOfNineCharacters", "LeapSecon 2012 Jun 30 23:59:60 +12345678 Stationar\n", 0, "", 1},
    {"DayRunningPastTheRangeOfInt", "Leap 2012 Dec 2147483647 23:59:60 + S\n", -4,
     "Error: invalid leapsecond line - line 1\n", 0},
    {"CorrectionOne", kGood + "Leap 2013 Jun 30 23:59:60 1 S\n", -4,
     "Error: invalid leapsecond correction - line 2\n", 1},
    {"CorrectionX", "Leap 2012 Jun 30 23:59:60 x S\n", -4,
     "Error: invalid leapsecond correction - line 1\n", 0},
    {"SameMomentTwice", kGood + kGood, 0, "", 2},
    {"EarlierThanItsPredecessor",
     kGood + "Leap 2015 Jun 30 23:59:60 + S\n" + "Leap\t2013\tJun 30 23:59:60 + S\n" + kGood, -4,
     "Error: leapsecond table not in increasing time order.\nLeap\t2013\tJun 30 23:59:60 + S\n", 2},
    {"EarlierThan1970", "Leap 1969 Jun 30 23:59:60 + S\n", -4,
     "Error: leapsecond table not in increasing time order.\nLeap 1969 Jun 30 23:59:60 + S\n", 0},
    // A second inserted at the end of 1969 converts to 1970-01-01 00:00:00,
    // the moment the first entry is compared with: a difference of zero.
    {"LastSecondOf1969", "Leap 1969 Dec 31 23:59:60 + S\n", 0, "", 1},
    {"FormatErrorStopsTheReading", kGood + "Leap 2013 Jun 30 23:59:60 x S\n" + "bad line\n", -4,
     "Error: invalid leapsecond correction - line 2\n", 1},
    {"HundredEntries", kComments + IncreasingEntries(100), 0, "", 100},
    {"HundredAndFirstEntryEvenIfItWouldNotParse", IncreasingEntries(100) + "garbage\n", -4,
     "Error: too many leapsecond entries - line 101\n", 100},
    // Fields outside the calendar are refused before any arithmetic on them.
    {"SecondMostNegative", kGood + "Leap 2016 Dec 31 23:59:-2147483648 - S\n", -4,
     "Error: invalid leapsecond line - line 2\n", 1},
    {"SecondMostPositive", "Leap 2016 Dec 31 23:59:2147483647 + S\n", -4,
     "Error: invalid leapsecond line - line 1\n", 0},
    {"DayMostNegative", "Leap 2016 Dec -2147483648 23:59:60 + S\n", -4,
     "Error: invalid leapsecond line - line 1\n", 0},
    {"SecondSixtyOne", "Leap 2016 Dec 31 23:59:61 + S\n", -4,
     "Error: invalid leapsecond line - line 1\n", 0},
    {"NegativeSecond", "Leap 2016 Dec 31 23:59:-1 - S\n", -4,
     "Error: invalid leapsecond line - line 1\n", 0},
    {"MinuteSixty", "Leap 2016 Dec 31 23:60:00 + S\n", -4,
     "Error: invalid leapsecond line - line 1\n", 0},
    {"HourTwentyFour", "Leap 2016 Dec 31 24:59:60 + S\n", -4,
     "Error: invalid leapsecond line - line 1\n", 0},
    {"NegativeHour", "Leap 2016 Dec 31 -1:59:60 + S\n", -4,
     "Error: invalid leapsecond line - line 1\n", 0},
    {"DayZero", "Leap 2016 Dec 0 23:59:60 + S\n", -4, "Error: invalid leapsecond line - line 1\n",
     0},
    {"DayPastTheMonth", "Leap 2016 Jun 31 23:59:60 + S\n", -4,
     "Error: invalid leapsecond line - line 1\n", 0},
    {"LeapDayOfACommonYear", "Leap 2100 Feb 29 23:59:60 + S\n", -4,
     "Error: invalid leapsecond line - line 1\n", 0},
    {"LeapDayOfALeapYear", "Leap 2000 Feb 29 23:59:60 + S\n", 0, "", 1},
    {"FirstAndLastSecondOfADay", "Leap 2016 Dec 31 00:00:00 - S\nLeap 2016 Dec 31 23:59:60 + S\n",
     0, "", 2},
    {"YearZero", "Leap 0 Dec 31 23:59:60 + S\n", -4, "Error: invalid leapsecond line - line 1\n",
     0},
    {"YearOfFiveDigits", "Leap 10000 Dec 31 23:59:60 + S\n", -4,
     "Error: invalid leapsecond line - line 1\n", 0},
    {"YearMostNegative", "Leap -2147483648 Dec 31 23:59:60 + S\n", -4,
     "Error: invalid leapsecond line - line 1\n", 0},
    // Text stops at a NUL byte; a line holding one, even a comment or a line
    // of nothing else, is invalid.
    {"EntryHoldingANulByte", kGood + "Leap 2013 Jun 30 23:59:60 + S\0 x\n"s + kGood, -4,
     "Error: invalid leapsecond line - line 2\n", 1},
    {"CommentHoldingANulByte", "# a\0b\n"s + kGood, -4, "Error: invalid leapsecond line - line 1\n",
     0},
    {"LineOfNulBytes", kGood + std::string(300, '\0') + "\n" + kGood, -4,
     "Error: invalid leapsecond line - line 2\n", 1},
    {"TenThousandLines", std::string(9999, '\n') + kGood, 0, "", 1},
    // The reader takes 254 characters at a time; the rest of a longer comment
    // is read as a line of its own.
    {"CommentOf254Characters", "#" + std::string(253, 'x') + "\n" + kGood, 0, "", 1},
    {"RestOfA255CharacterCommentIsALineOfItsOwn",
     kGood + "#" + std::string(254, 'x') + "\n" + kGood, -4,
     "Error: invalid leapsecond line - line 3\n", 1},
};

class LeapSecondFile : public LeapSecondTable, public ::testing::WithParamInterface<FileCase> {};

// initialized is set even when the file fails. Looking up each stored nepoch must find an entry
// with that nepoch, which for duplicates is the later one.
TEST_P(LeapSecondFile, LoadsWithTheExpectedStatusMessagesAndEntries) {
    const FileCase &c = GetParam();
    const LoadResult result = load(c.contents);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.messages, c.messages);
    EXPECT_EQ(lstable_local.nleapseconds, c.entries);
    EXPECT_EQ(lstable_local.initialized, 1);
    // Entries before a failing line stay usable.
    for (int index = 0; index < lstable_local.nleapseconds; ++index) {
        const LSINFO *found = is_leap_second_n(entry(index).nepoch);
        ASSERT_NE(found, nullptr) << "entry " << index;
        EXPECT_EQ(found->nepoch, entry(index).nepoch) << "entry " << index;
    }
    // A later call reports the recorded status without reading again.
    StderrCapture capture;
    // The second call returns the recorded status and prints nothing, so a failure is reported
    // only once.
    EXPECT_EQ(init_leap_second_table_local(), c.status);
    EXPECT_EQ(capture.text(), "");
}

// Test names come from each case's name, which uses only letters and digits as gtest requires.
INSTANTIATE_TEST_SUITE_P(Cases, LeapSecondFile, ::testing::ValuesIn(kFileCases),
                         [](const ::testing::TestParamInfo<FileCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(LeapSecondTable, LaterOfTwoEntriesForTheSameMomentWins) {
    ASSERT_EQ(load(kGood + kGood).status, 0);
    ASSERT_EQ(lstable_local.nleapseconds, 2);
    // Both entries share one moment. The lookup returns the second entry, whose running offset is
    // 2.
    EXPECT_EQ(entry(0).nepoch, entry(1).nepoch);
    EXPECT_EQ(entry(1).total_offset, 2);
    EXPECT_EQ(is_leap_second_n(k2012Jul01 + 0.25), &entry(1));
}

TEST_F(LeapSecondTable, TheLookupLoadsTheTableOnceAtItsFirstCall) {
    setenv(LEAPSECONDS_ENV, writeFile(k2012Line).c_str(), 1);
    // Resetting leaves the table unloaded until something asks for it.
    EXPECT_EQ(lstable_local.initialized, 0);

    {
        StderrCapture capture;
        // The first lookup loads the file, which is why initialized becomes 1.
        EXPECT_NE(is_leap_second_n(k2012Jul01), nullptr);
        EXPECT_EQ(capture.text(), "");
    }
    EXPECT_EQ(lstable_local.initialized, 1);

    // Neither a changed file nor another path is read again in this run.
    writeFile("Leap 2015 Jun 30 23:59:60 + S\n");
    setenv(LEAPSECONDS_ENV, (directory / "missing").c_str(), 1);
    StderrCapture capture;
    EXPECT_NE(is_leap_second_n(k2012Jul01), nullptr);
    EXPECT_EQ(init_leap_second_table_local(), 0);
    EXPECT_EQ(lstable_local.nleapseconds, 1);
    EXPECT_EQ(capture.text(), "");
}

TEST_F(LeapSecondTable, MissingFileWarnsOnceAtTheFirstLookup) {
    const std::string path = (directory / "missing").string();
    setenv(LEAPSECONDS_ENV, path.c_str(), 1);

    StderrCapture capture;
    // Three lookups and a direct call all follow the first failed open. Only one warning appears,
    // and the status remains 0.
    EXPECT_EQ(is_leap_second_n(k2012Jul01), nullptr);
    EXPECT_EQ(is_leap_second_n(k2012Jul01 + 0.5), nullptr);
    EXPECT_EQ(is_leap_second_n(k2017Jan01), nullptr);
    EXPECT_EQ(init_leap_second_table_local(), 0);
    EXPECT_EQ(capture.text(), "Warning: unable to open leap second file: " + path + "\n");
    EXPECT_EQ(lstable_local.nleapseconds, 0);
}

TEST_F(LeapSecondTable, WithoutTheVariableOrTheDefaultFileTheTimeZoneListIsRead) {
    unsetenv(LEAPSECONDS_ENV);
    struct stat info;
    // The fallback to the system list can only be seen where the default file is absent.
    if (stat(LEAPSECONDS_DEFAULT_FILE, &info) == 0)
        GTEST_SKIP() << LEAPSECONDS_DEFAULT_FILE << " exists on this machine";
    ASSERT_EQ(stat(LEAPSECONDS_SYSTEM_FILE, &info), 0) << "tzdata provides the list";

    StderrCapture capture;
    EXPECT_EQ(init_leap_second_table_local(), 0);
    EXPECT_EQ(capture.text(), "");
    // 2016-12-31 23:59:60, the 27th inserted second since 1972.
    EXPECT_GE(lstable_local.nleapseconds, 27);
    EXPECT_NE(is_leap_second_n(k2017Jan01), nullptr);
}

// A name of `length` characters for `file` (an absolute path), padded with
// "/." components that the system ignores.
std::string PaddedPath(const std::string &file, std::size_t length) {
    const std::size_t padding = length - file.size();
    std::string path = padding % 2 == 1 ? "/" : "";
    for (std::size_t index = 0; index < padding / 2; ++index)
        path += "/.";
    return path + file;
}

TEST_F(LeapSecondTable, PathOfTheBufferSizeOrLongerCannotBeOpened) {
    const std::string file = writeFile(k2012Line);

    // 4095 characters plus the terminating NUL fill a 4096-byte buffer exactly, and such a path
    // still opens.
    const std::string longest = PaddedPath(file, 4095);
    ASSERT_EQ(longest.size(), 4095u);
    const LoadResult accepted = loadFrom(longest);
    EXPECT_EQ(accepted.status, 0);
    EXPECT_EQ(accepted.messages, "");
    EXPECT_EQ(lstable_local.nleapseconds, 1);

    // The table must be reset, because otherwise the next load would return the recorded status
    // without opening anything.
    leap_second_table_reset_for_tests();
    const std::string tooLong = PaddedPath(file, 4096);
    ASSERT_EQ(tooLong.size(), 4096u);
    const LoadResult refused = loadFrom(tooLong);
    // Unlike a missing file, whose status is 0, a path too long for the buffer gives status 1 with
    // the same warning.
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.messages, "Warning: unable to open leap second file: " + tooLong + "\n");
    EXPECT_EQ(lstable_local.nleapseconds, 0);
}

TEST_F(LeapSecondTable, DirectoryIsAnInvalidFile) {
    const std::string path = directory.string();
    const LoadResult result = loadFrom(path);
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.messages, "Error: invalid leapsecond file " + path + "\n");
    EXPECT_EQ(lstable_local.nleapseconds, 0);
    // A refused file still marks the table as initialized, so it is not retried.
    EXPECT_EQ(lstable_local.initialized, 1);
}

TEST_F(LeapSecondTable, FifoIsAnInvalidFile) {
    const std::string path = (directory / "fifo").string();
    // Opening a fifo for reading would block with no writer, so this test finishes only if the
    // fifo is refused without such a read.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const LoadResult result = loadFrom(path);
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.messages, "Error: invalid leapsecond file " + path + "\n");
}

TEST_F(LeapSecondTable, CharacterDeviceIsReadLikeAFile) {
    // A character device is accepted; /dev/null reads as an empty file with no entries.
    const LoadResult result = loadFrom("/dev/null");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.messages, "");
    EXPECT_EQ(lstable_local.nleapseconds, 0);
}

TEST_F(LeapSecondTable, ReadingStopsAfterTenThousandLines) {
    // Blank lines count; the line past the bound is not read even when it
    // is an entry. (A file of 10,000 lines is read whole: see the table.)
    const LoadResult result = load(std::string(10000, '\n') + kGood);
    EXPECT_EQ(result.status, -4);
    EXPECT_EQ(result.messages, "Error: leapsecond file " + (directory / "leapseconds").string() +
                                   " holds more than 10000 lines, the rest is not read - line "
                                   "10001\n");
    EXPECT_EQ(lstable_local.nleapseconds, 0);
}

TEST_F(LeapSecondTable, EndlessDeviceOfNulBytesIsAnInvalidLine) {
    // The first line is all NUL bytes and is refused at once, so the endless device is not read
    // further.
    const LoadResult result = loadFrom("/dev/zero");
    EXPECT_EQ(result.status, -4);
    EXPECT_EQ(result.messages, "Error: invalid leapsecond line - line 1\n");
    EXPECT_EQ(lstable_local.nleapseconds, 0);
}

TEST_F(LeapSecondTable, ReadErrorIsReported) {
    // Reading the tunnel device before it is configured fails with EBADFD.
    const char *device = "/dev/net/tun";
    const int probe = open(device, O_RDONLY);
    if (probe < 0)
        GTEST_SKIP() << device << " cannot be opened here";
    // Only the ability to open the device is probed; the read failure comes in the load itself.
    close(probe);

    const LoadResult result = loadFrom(device);
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.messages, std::string("Error: reading leap second file: ") + device + "\n");
    EXPECT_EQ(lstable_local.nleapseconds, 0);
    StderrCapture capture;
    // The read failure is recorded: a later call returns -1 without printing again.
    EXPECT_EQ(init_leap_second_table_local(), -1);
    EXPECT_EQ(capture.text(), "");
}

// The table is read by a library routine: in the kit's classic mode too a
// format error comes back as a result, and the process goes on.
TEST_F(LeapSecondTable, FormatErrorIsAResultInTheClassicKitModeToo) {
    const std::string path = writeFile(kGood + "Leap 2013 Foo 30 23:59:60 + S\n");
    setenv(LEAPSECONDS_ENV, path.c_str(), 1);
    // Switching to QLIB2_CLASSIC after setting the variable means the first load happens under
    // classic mode. TearDown restores the saved mode.
    ASSERT_EQ(init_qlib2(QLIB2_CLASSIC), 0);
    StderrCapture capture;
    EXPECT_EQ(init_leap_second_table_local(), -4);
    EXPECT_EQ(capture.text(), "Error: invalid leapsecond line - line 2\n");
    EXPECT_EQ(lstable_local.nleapseconds, 1);
}

} // namespace
