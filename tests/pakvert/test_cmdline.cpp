// The converter's command line, run as a real process: usage text, option
// checks, echo lines and exit statuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "helpers.h"
#include "pakvert.h"
#include "run_process.h"

using testsupport::ProcessResult;
using testsupport::runProcess;
using testsupport::TempDir;

namespace {

// The built binary under the build tree that PAKVERT_BINARY_DIR names; tests run it by this
// absolute path, which the usage text then repeats.
const std::string pakvertPath = PAKVERT_BINARY_DIR "/pakvert/pakvert";

// The usage text of a command called `pakvert`; the first two lines name the
// command as it was called.
const char *const usageText =
    "pakvert version 1.1.0 (2013.183) -- Convert multi-channel NUV10 data into single channel "
    "mSEED\n"
    "pakvert [-h] [-o outdir] [-d] [-w] [-b blksize] [-m mapfile] [-z] [-O offset] [-s] [-T "
    "option] [-e errtol] [-S sys] [-D sys] [input_file(s)]\n"
    "    where:\n"
    "\t-h\t    Help - prints syntax message.\n"
    "\t-o outdir   Output directory for files. Default is the current directory.\n"
    "\t-d \t    Turn on debug messages\n"
    "\t-w \t    Turn off warning messages\n"
    "\t-b blksize  Specify output blksize in bytes.\n"
    "\t\t    Must be between 256 and 8192 inclusive, and blksize = 2^N.\n"
    "\t\t    Default blksize is 4096, max is 8192.\n"
    "\t-m mapfile  Specifies station and channel name mappings. Default is chan.map.\n"
    "\t-z\t    Input files not gzip'd.\n"
    "\t-O offset   Apply <offset> (tics) initially when clock status is bad.\n"
    "\t-s \t    Print statistics\n"
    "\t-T option   Timing option.\n"
    "                       0 = buffer data and compute average sample rate over ~daily file "
    "using blockette 100 (default)\n"
    "                       1 = new timeseries when (cumulative) error > threshold, no b100\n"
    "                           when error > 0.5*sint => reset seq=1, error > errtol => increment "
    "seq_no\n"
    "\t-e errtol   Error tolerance in secs (default=0.00025)\n"
    "\t-S sys      Force start of new timeseries at sys=<sys> (tics)\n"
    "\t-D sys      Discard packets from sys=<sys> (tics)\n"
    "       input_file  NUV10 data file (default is gzip'd). Can also input uncompressed data or "
    "files(s) from stdin\n";

// What --help prints after the usage text.
const char *const moreOptionsText =
    "    and:\n"
    "\t-L layout   Output tree: stream = a directory per stream, a file per timeseries "
    "(default);\n"
    "\t\t    sds = SeisComP Data Structure, YEAR/NET/STA/CHA.D/NET.STA.LOC.CHA.D.YEAR.DOY\n"
    "\t--state file  Carry each channel's timing state from this run to the next in <file>\n"
    "\t--help\t    Prints this text.\n"
    "\t--version   Prints the version.\n";

// Replaces the 7 characters of "pakvert" at the start of the second line, then at the very start
// of the text: called as /b/pakvert, the lines read "/b/pakvert version ..." and "/b/pakvert [-h]
// ...".
std::string usageFor(const std::string &command) {
    std::string text = usageText;
    text.replace(text.find("\npakvert [") + 1, 7, command);
    return text.replace(0, 7, command);
}

// Runs in the temporary directory, so relative names such as chan.map, in.nuv and out resolve
// inside it.
ProcessResult runPakvert(const TempDir &dir, std::vector<std::string> args) {
    std::vector<std::string> argv{pakvertPath};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, dir.path());
}

bool endsWith(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

// Calls the block size parser directly, without a process.
TEST(BlockSize, AcceptsPowersOfTwoUpTo8192WithOptionalKiloSuffix) {
    struct Case {
        const char *text;
        int expected;
    };
    // As the cases expect: a leading blank or '+' is accepted, a k or K suffix multiplies by 1024
    // and text after it is ignored (4Kx), but text after plain digits refuses the value (8192x); 0
    // marks a refusal, for sizes that are no power of two, lie outside 256 to 8192 (64, 16k) or
    // overflow.
    const Case cases[] = {
        {"8k", 8192},
        {"4K", 4096},
        {"4Kx", 4096},
        {"1K", 1024},
        {"2k", 2048},
        {"64", 0},
        {"1", 0},
        {"256", 256},
        {"8192", 8192},
        {" 512", 512},
        {"+128", 0},
        {"+256", 256},
        {"3000", 0},
        {"8192x", 0},
        {"16384", 0},
        {"16k", 0},
        {"0", 0},
        {"-4", 0},
        {"", 0},
        {"k", 0},
        {"x", 0},
        {"99999999999999999999", 0},
        {"9999999999K", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pakvert_get_blksize(c.text), c.expected) << "\"" << c.text << "\"";
}

TEST(CommandLine, HelpPrintsTheUsageTextExactlyAndSucceeds) {
    TempDir dir;
    // No map file exists: -h ends the run before the map file is read.
    ProcessResult result = runProcess({pakvertPath, "-h"}, dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    // Usage goes to stderr, naming the binary by the path it was called with.
    EXPECT_EQ(result.err, usageFor(pakvertPath));
}

TEST(CommandLine, BadOptionOrMissingArgumentPrintsDiagnosticAndUsageAndFails) {
    TempDir dir;
    // An unknown option, and two options missing their argument; in the third, -w has already been
    // taken when -o fails.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-x"}, std::vector<std::string>{"-b"},
          std::vector<std::string>{"-w", "-o"}}) {
        ProcessResult result = runPakvert(dir, args);
        EXPECT_EQ(result.status, 1) << args[0];
        // The usage text closes stderr in every case.
        EXPECT_TRUE(endsWith(result.err, usageFor(pakvertPath))) << result.err;
        // The option parser's own diagnostic comes first.
        EXPECT_NE(result.err.find(pakvertPath + ": "), std::string::npos) << result.err;
        // No warning is printed, even in the cases without -w.
        EXPECT_EQ(result.err.find("Warning"), std::string::npos);
    }
}

// Each option that takes a number gets text instead; the error must name both the option and the
// text.
TEST(CommandLine, NonNumericValuesAreRefused) {
    TempDir dir;
    for (const char *option : {"-T", "-e", "-O", "-S", "-D"}) {
        ProcessResult result = runPakvert(dir, {option, "abc"});
        EXPECT_EQ(result.status, 1) << option;
        EXPECT_NE(result.err.find(std::string("Error: ") + option), std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find("abc"), std::string::npos) << result.err;
    }
}

// -w does not silence the echo lines, and all three precede the missing-map error that ends the
// run.
TEST(CommandLine, EchoLinesComeBeforeTheMapFileIsRead) {
    TempDir dir;
    ProcessResult result =
        runPakvert(dir, {"-w", "-O", "5", "-S", "-7", "-D", "123456789012", "-m", "missing.map"});
    EXPECT_EQ(result.status, 1);
    // -S and -D echo a negative and a 12-digit value unchanged, so tics are read wider than 32
    // bits.
    const std::string echoes = "init_offset=5(tics)\n"
                               "force new timeseries at sys=-7(tics)\n"
                               "discard packets start at sys=123456789012(tics)\n";
    ASSERT_EQ(result.err.substr(0, echoes.size()), echoes) << result.err;
    EXPECT_NE(result.err.find("missing.map"), std::string::npos) << result.err;
}

// Options act in command-line order: -b before -w warns because -w is not yet set, while -w before
// -b silences the warning.
TEST(CommandLine, BlockSizeWarningDependsOnWhereMinusWStands) {
    TempDir dir;
    ProcessResult warned = runPakvert(dir, {"-b", "100", "-w", "-m", "missing.map"});
    // rfind at position 0 checks that stderr begins with the warning.
    EXPECT_EQ(warned.err.rfind("Warning: Unsupported blocksize, setting to default 4096\n", 0), 0u)
        << warned.err;
    ProcessResult quiet = runPakvert(dir, {"-w", "-b", "100", "-m", "missing.map"});
    EXPECT_EQ(quiet.err.find("Unsupported blocksize"), std::string::npos) << quiet.err;
}

// 255 characters is the limit for the -o and -m values; one more is refused with an error instead
// of being shortened.
TEST(CommandLine, OverlongPathArgumentsAreRefusedNotCut) {
    TempDir dir;
    const std::string longest(255, 'a');
    const std::string tooLong(256, 'a');
    for (const char *option : {"-o", "-m"}) {
        ProcessResult refused = runPakvert(dir, {option, tooLong});
        EXPECT_EQ(refused.status, 1) << option;
        EXPECT_NE(refused.err.find("longer than 255"), std::string::npos) << refused.err;
    }
    // 255 characters fit: the run gets as far as the (missing) map file.
    ProcessResult accepted = runPakvert(dir, {"-m", longest});
    EXPECT_EQ(accepted.status, 1);
    EXPECT_EQ(accepted.err.find("longer than 255"), std::string::npos) << accepted.err;
    EXPECT_NE(accepted.err.find(longest), std::string::npos) << accepted.err;
}

// Checked for each mapped stream before any input is opened, against the longest path that
// stream's files can get.
TEST(CommandLine, OutputDirectoryTooLongForTheStreamsFileNamesIsRefusedAtStart) {
    TempDir dir;
    dir.write("chan.map", "HHZ ST1.XX.HHZ.00\n");
    // outdir + "/" + 2 x 13 + "/" + 15 characters: 213 fit, 214 do not.
    const std::string fits(255 - 1 - 13 - 1 - 13 - 15, 'o');
    const std::string tooLong = fits + "o";
    // The input "none" does not exist; only whether the run gets as far as it matters.
    ProcessResult refused = runPakvert(dir, {"-m", "chan.map", "-o", tooLong, "-z", "none"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("Error: output files of ST1.XX.HHZ.00 under " + tooLong +
                               " would have paths longer than 255 characters\n"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find("Processing file"), std::string::npos);
    ProcessResult accepted = runPakvert(dir, {"-m", "chan.map", "-o", fits, "-z", "none"});
    EXPECT_NE(accepted.err.find("Processing file none"), std::string::npos) << accepted.err;
}

namespace {

// Writes a stream of one channel HHZ into dir/in.nuv and returns its samples.
std::vector<double> writeChannelStream(const TempDir &dir, int packets) {
    // Every field but the channel name and the packet count keeps the synthesizer's default.
    nuv10synth::Scenario scenario;
    nuv10synth::ChannelSpec channel;
    channel.name = "HHZ";
    scenario.channels.push_back(channel);
    scenario.packets = packets;
    // writeStream fails the calling test on error; the samples returned are what each run must
    // reproduce.
    const auto records = pakvert_test::writeStream(scenario, dir.file("in.nuv"));
    return pakvert_test::samplesOf(pakvert_test::recordsOf(records, "HHZ"));
}

// The controlling side of a pseudo-terminal; its other side is a terminal
// the converter can take as standard input.
class PseudoTerminal {
  public:
    // posix_openpt, grantpt and unlockpt must all succeed, in this order, before ptsname names the
    // terminal side; on any failure terminalPath_ stays empty and the test skips. O_NOCTTY keeps
    // this side from becoming the test process's controlling terminal.
    PseudoTerminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
            const char *name = ptsname(master_);
            if (name != nullptr)
                terminalPath_ = name;
        }
    }
    // Only a side that was opened is closed.
    ~PseudoTerminal() {
        if (master_ >= 0)
            close(master_);
    }
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;
    // Empty when the system offers no pseudo-terminal.
    const std::string &terminalPath() const { return terminalPath_; }
    // Typed at the terminal: a program that reads it sees the end of its input
    // instead of waiting for ever.
    bool typeEndOfInput() const { return write(master_, "\x04", 1) == 1; }

  private:
    // Stays -1 when posix_openpt fails; typeEndOfInput then writes to -1 and reports false.
    int master_ = -1;
    std::string terminalPath_;
};

} // namespace

// As the cases expect: --help and --version count after options and after input names, but not as
// -o's argument, not after "--", and not after an input name when POSIXLY_CORRECT is set; near
// misses are refused as the short option '-'.
TEST(CommandLine, LongHelpAndVersionCountWhereTheOptionParserTakesAnOption) {
    TempDir dir;
    dir.write("chan.map", "HHZ ST1.XX.HHZ.00\n");
    writeChannelStream(dir, 3);
    enum class Outcome { Usage, Help, Version, InvalidOption, Run };
    struct Case {
        const char *name;
        std::vector<std::string> args;
        Outcome outcome;
        const char *errorText = ""; // for Run: part of what the run prints
        bool posixlyCorrect = false;
    };
    const Case cases[] = {
        {"--help alone", {"--help"}, Outcome::Help},
        {"--help after options", {"-w", "-s", "--help"}, Outcome::Help},
        {"--help after an input name", {"-z", "in.nuv", "--help"}, Outcome::Help},
        {"--version alone", {"--version"}, Outcome::Version},
        {"--version after an input name", {"-z", "in.nuv", "--version"}, Outcome::Version},
        {"--hel", {"--hel"}, Outcome::InvalidOption},
        {"--helpx", {"--helpx"}, Outcome::InvalidOption},
        {"--versions", {"--versions"}, Outcome::InvalidOption},
        {"--Help", {"--Help"}, Outcome::InvalidOption},
        {"-o's argument", {"-z", "-o", "--help", "in.nuv"}, Outcome::Run, "Processing file in.nuv"},
        {"after --",
         {"-z", "-o", "out", "--", "--version"},
         Outcome::Run,
         "Warning: Cannot open file --version, ignoring\n"},
        {"after an input name, POSIXLY_CORRECT",
         {"-z", "-o", "out", "in.nuv", "--version"},
         Outcome::Run,
         "Warning: Cannot open file --version, ignoring\n",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{pakvertPath};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const bool posixlyCorrect = c.posixlyCorrect;
        // Every run gets /dev/null as stdin; the hook sets POSIXLY_CORRECT only for the case that
        // asks for it, with the flag captured by value.
        ProcessResult result = runProcess(argv, dir.path(), "/dev/null", [posixlyCorrect] {
            if (posixlyCorrect)
                setenv("POSIXLY_CORRECT", "1", 1);
        });
        switch (c.outcome) {
        case Outcome::Usage:
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, usageFor(pakvertPath));
            break;
        case Outcome::Help:
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, usageFor(pakvertPath) + moreOptionsText);
            break;
        case Outcome::Version:
            EXPECT_EQ(result.status, 0);
            // PAKVERT_VERSION is a string literal, joined to the expected text at compile time.
            EXPECT_EQ(result.out, "pakvert " PAKVERT_VERSION "\n");
            EXPECT_EQ(result.err, "");
            break;
        case Outcome::InvalidOption:
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, "");
            // "--hel" and the other near misses reach the parser as the short option '-', not as a
            // long option.
            EXPECT_EQ(result.err,
                      pakvertPath + ": invalid option -- '-'\n" + usageFor(pakvertPath));
            break;
        case Outcome::Run:
            EXPECT_EQ(result.out, "");
            // "where:" belongs only to the usage text, so its absence shows that no usage was
            // printed.
            EXPECT_NE(result.err.find(c.errorText), std::string::npos) << result.err;
            EXPECT_EQ(result.err.find("where:"), std::string::npos) << result.err;
            break;
        }
    }
    // The "-o --help" case took --help as the output directory, which then holds in.nuv's one
    // file.
    EXPECT_EQ(pakvert_test::filesBelow(dir.file("--help")).size(), 1u) << "-o --help";
}

// The version is not fixed in this check: it is taken from --version's output and then looked for
// in the first line of the usage text.
TEST(CommandLine, TheUsageTextNamesTheVersionThatVersionPrints) {
    TempDir dir;
    const ProcessResult help = runProcess({pakvertPath, "-h"}, dir.path());
    const ProcessResult version = runProcess({pakvertPath, "--version"}, dir.path());
    ASSERT_EQ(version.out.rfind("pakvert ", 0), 0u) << version.out;
    // Drops the 8 characters of "pakvert " and the closing newline, so "pakvert 1.2.3\n" gives
    // "1.2.3".
    const std::string number = version.out.substr(8, version.out.size() - 9);
    // The first usage line starts with the path called, then the version, then the fixed date
    // text.
    EXPECT_EQ(help.err.rfind(pakvertPath + " version " + number + " (2013.183) -- ", 0), 0u)
        << help.err;
}

// Sizes under 256 fall back to 4096 with a warning and the data still converts; 256 and 512 are
// kept with no warning.
TEST(BlockSize, LengthsBelow256AreReplacedBy4096WithAWarning) {
    TempDir dir;
    dir.write("chan.map", "HHZ ST1.XX.HHZ.00\n");
    const std::vector<double> expected = writeChannelStream(dir, 20);
    struct Case {
        const char *value;
        int reclen;
        bool warned;
    };
    const Case cases[] = {
        {"1", 4096, true},   {"64", 4096, true},  {"128", 4096, true},
        {"256", 256, false}, {"512", 512, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("-b ") + c.value);
        // A fresh output directory for each case, so each case's records are read on their own.
        const std::string outdir = dir.file(std::string("out") + c.value);
        ProcessResult result = runPakvert(dir, {"-b", c.value, "-o", outdir, "-z", "in.nuv"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err.find("Warning: Unsupported blocksize, setting to default 4096\n") !=
                      std::string::npos,
                  c.warned)
            << result.err;
        std::vector<double> samples;
        for (const auto &file : pakvert_test::filesBelow(outdir)) {
            for (const pakvert_test::MseedRecord &record : pakvert_test::readMiniSeed(file)) {
                // Every record, the last one included, has the chosen length.
                EXPECT_EQ(record.reclen, c.reclen);
                samples.insert(samples.end(), record.samples.begin(), record.samples.end());
            }
        }
        // No sample is lost or added, whatever the record length.
        EXPECT_EQ(samples, expected);
    }
}

// With no input names the converter reads stdin; the cases expect it to print the usage and fail
// only when stdin is a terminal, with or without -w.
TEST(CommandLine, WithoutInputsAtATerminalTheUsageTextIsPrintedAndTheRunFails) {
    TempDir dir;
    dir.write("chan.map", "HHZ ST1.XX.HHZ.00\n");
    PseudoTerminal terminal;
    if (terminal.terminalPath().empty())
        GTEST_SKIP() << "no pseudo-terminal on this system";
    // Confirms the terminal side opens as a terminal; O_NOCTTY keeps it from becoming the test
    // process's controlling terminal, and O_CLOEXEC keeps the descriptor out of the children.
    const int probe = open(terminal.terminalPath().c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    EXPECT_TRUE(isatty(probe));
    close(probe);
    writeChannelStream(dir, 3);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string stdinPath;
        bool usage;
    };
    const Case cases[] = {
        {"no input, terminal", {}, terminal.terminalPath(), true},
        {"no input, warnings off, terminal", {"-w"}, terminal.terminalPath(), true},
        {"no input, not a terminal", {}, "/dev/null", false},
        {"named input, terminal", {"-z", "in.nuv"}, terminal.terminalPath(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Queues an end of input before each case, so a run that reads the terminal ends instead
        // of waiting.
        ASSERT_TRUE(terminal.typeEndOfInput());
        std::vector<std::string> argv{pakvertPath, "-o", dir.file("out")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The third argument is the file given to the child as its stdin.
        ProcessResult result = runProcess(argv, dir.path(), c.stdinPath);
        EXPECT_EQ(result.out, "");
        if (c.usage) {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, usageFor(pakvertPath));
        } else {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.err.find("where:"), std::string::npos) << result.err;
        }
    }
    // Only the named-input case writes a file; the case reading /dev/null gets an empty stream.
    EXPECT_EQ(pakvert_test::filesBelow(dir.file("out")).size(), 1u) << "the named input";
}

// Refused: a tolerance that is not a finite positive number, and tics not written as plain
// integers. Accepted values must convert the stream unchanged.
TEST(CommandLine, ToleranceAndTicsThatAreNoSuchValuesAreRefusedWithTheUsage) {
    TempDir dir;
    dir.write("chan.map", "HHZ ST1.XX.HHZ.00\n");
    const std::vector<double> expected = writeChannelStream(dir, 20);
    struct Case {
        std::vector<std::string> options;
        bool accepted;
    };
    const Case cases[] = {
        {{"-T", "1", "-e", "nan"}, false},
        {{"-T", "1", "-e", "inf"}, false},
        {{"-T", "1", "-e", "-1"}, false},
        {{"-T", "1", "-e", "0"}, false},
        {{"-O", "1e3"}, false},
        {{"-O", "2.5"}, false},
        {{"-S", "1e3"}, false},
        {{"-D", "7x"}, false},
        {{"-T", "1", "-e", "0.001"}, true},
        {{"-T", "1", "-e", "1e-3"}, true},
        {{"-O", "1000"}, true},
        {{"-S", "-7"}, true},
        {{"-D", "0"}, true},
    };
    for (const Case &c : cases) {
        // The last two strings are the option under test and its value.
        SCOPED_TRACE(c.options[c.options.size() - 2] + " " + c.options.back());
        std::vector<std::string> args{"-m", "chan.map", "-o", "out"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"-z", "in.nuv"});
        // Cleared before each run, so the check that a refused run made no output directory is
        // about this run alone.
        std::filesystem::remove_all(dir.file("out"));
        ProcessResult result = runPakvert(dir, args);
        EXPECT_EQ(result.status, c.accepted ? 0 : 1) << result.err;
        if (c.accepted) {
            EXPECT_EQ(pakvert_test::samplesWritten(dir.file("out"), "ST1.XX.HHZ.00"), expected);
        } else {
            // The error comes first on stderr and the usage text last.
            EXPECT_EQ(result.err.rfind("Error: " + c.options[c.options.size() - 2], 0), 0u)
                << result.err;
            EXPECT_TRUE(endsWith(result.err, usageFor(pakvertPath))) << result.err;
            EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
        }
    }
}
