// The input walk, run as a real process: gzip and plain inputs, names, the
// temporary file, the standard input, damaged input and the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "helpers.h"
#include "run_process.h"

namespace fs = std::filesystem;
using namespace pakvert_test;
using nuv10synth::AuxRecordSpec;
using nuv10synth::ChannelSpec;
using nuv10synth::OwnedRecord;
using nuv10synth::Scenario;
using testsupport::ProcessResult;
using testsupport::runProcess;

namespace {

// PAKVERT_BINARY_DIR is joined to the rest by adjacent string literals, so it must expand to a
// string literal. The converter's path is therefore fixed when the tests are built.
const std::string pakvertPath = PAKVERT_BINARY_DIR "/pakvert/pakvert";

// Builds one channel of 50 samples per packet. With the default 6 packets that is 300 samples, the
// count that the statistics line at the end of the write-failure test expects.
Scenario oneChannel(const std::string &name, int packets = 6) {
    Scenario scenario;
    ChannelSpec channel;
    channel.name = name;
    channel.samplesPerPacket = 50;
    scenario.channels.push_back(channel);
    scenario.packets = packets;
    return scenario;
}

// Writes the scenario as a gzip file and returns its packets.
std::vector<OwnedRecord> writeGzipStream(const Scenario &scenario, const fs::path &path) {
    // The plain stream goes to a sibling file first, because the synthetic writer only produces
    // plain files. That sibling is removed so that only the gzip file stays in the scratch
    // directory.
    const fs::path plain = path.string() + ".plain";
    std::vector<OwnedRecord> records = writeStream(scenario, plain);
    gzipTo(readBytes(plain), path);
    fs::remove(plain);
    return records;
}

// Each test gets its own scratch directory. Its channel map turns HHZ, BHZ and LHZ into the output
// names ST1.XX.HHZ.00, ST2.XX.BHZ.00 and ST3.XX.LHZ.00. The tests check those output names to
// learn which inputs were converted.
class Inputs : public ::testing::Test {
  protected:
    ScratchDir dir;
    fs::path out() const { return dir / "out"; }
    void SetUp() override {
        writeTextFile(dir / "chan.map",
                      "HHZ ST1.XX.HHZ.00\nBHZ ST2.XX.BHZ.00\nLHZ ST3.XX.LHZ.00\n");
    }
    // Runs the converter with the scratch directory as its working directory, so bare input names
    // resolve there. The standard input is /dev/null unless a test names another file or a fifo.
    // beforeExec runs in the child before the converter starts, so limits, variables and links set
    // there apply to the converter only.
    ProcessResult run(std::vector<std::string> args, const std::string &stdinPath = "/dev/null",
                      const std::function<void()> &beforeExec = {}) {
        // The map and the default output directory come first. A test that passes its own "-o"
        // after them relies on the later one taking effect, as the standard-input test does.
        std::vector<std::string> argv{pakvertPath, "-m", (dir / "chan.map").string(), "-o",
                                      out().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // The system's leap-second list keeps the run free of the missing-file warning.
        return runProcess(argv, dir.path().string(), stdinPath, [beforeExec] {
            // The last argument 1 overwrites any LEAPSECONDS inherited from the test's
            // environment.
            setenv("LEAPSECONDS", "/usr/share/zoneinfo/leapseconds", 1);
            if (beforeExec)
                beforeExec();
        });
    }
};

// Every file below `dir` by its path relative to `dir`, with its bytes.
std::map<std::string, std::string> treeOf(const fs::path &dir) {
    // Keys are relative paths, so two output directories with the same layout and bytes compare
    // equal as maps.
    std::map<std::string, std::string> tree;
    for (const fs::path &file : filesBelow(dir))
        tree[fs::relative(file, dir).string()] = readBytes(file);
    return tree;
}

} // namespace

TEST_F(Inputs, DashReadsTheStandardInputLikeTheFileItHolds) {
    // One continuous stream in three inputs; the middle one comes on the
    // standard input. A file named "-.gz" must not be taken for it.
    const auto records = writeStream(oneChannel("HHZ", 30), dir / "whole.nuv");
    const std::string whole = readBytes(dir / "whole.nuv");
    // Splits the 30-packet stream before records 10 and 20, giving three plain parts that together
    // hold the whole stream. Each part is then gzipped beside its plain copy.
    const std::vector<std::string> parts =
        splitStream(std::vector<std::uint8_t>(whole.begin(), whole.end()), records, dir.path(),
                    "part", {10, 20});
    ASSERT_EQ(parts.size(), 3u);
    for (int k = 1; k <= 3; ++k)
        gzipTo(readBytes(dir / ("part" + std::to_string(k) + ".nuv")),
               dir / ("part" + std::to_string(k) + ".gz"));
    // A real file "-.gz" holding BHZ data sits in the working directory. If "-" were ever treated
    // as the name "-" with ".gz" added, BHZ output would appear, and the stdin tree would differ
    // from the file tree.
    writeGzipStream(oneChannel("BHZ"), dir / "-.gz");
    const fs::path fifo = dir / "fifo";
    // The pipe cases feed the standard input through this fifo, so the converter reads from a pipe
    // rather than a regular file.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        std::string name;
        std::vector<std::string> args;     // "-" in the middle
        std::vector<std::string> fileArgs; // the same inputs as files
        std::string stdinFile;
        bool throughFifo; // the standard input is a pipe, not a file
    };
    const std::vector<Case> cases = {
        {"gzip",
         {"part1.gz", "-", "part3.gz"},
         {"part1.gz", "part2.gz", "part3.gz"},
         "part2.gz",
         false},
        {"gzip through a pipe",
         {"part1.gz", "-", "part3.gz"},
         {"part1.gz", "part2.gz", "part3.gz"},
         "part2.gz",
         true},
        {"plain",
         {"-z", "part1.nuv", "-", "part3.nuv"},
         {"-z", "part1.nuv", "part2.nuv", "part3.nuv"},
         "part2.nuv",
         false},
        {"plain through a pipe",
         {"-z", "part1.nuv", "-", "part3.nuv"},
         {"-z", "part1.nuv", "part2.nuv", "part3.nuv"},
         "part2.nuv",
         true},
    };
    // Both output directories are emptied on each pass, so the tree comparison covers only the
    // current case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "viafile");
        fs::remove_all(dir / "viastdin");
        std::vector<std::string> fileArgs{"-o", (dir / "viafile").string()};
        fileArgs.insert(fileArgs.end(), c.fileArgs.begin(), c.fileArgs.end());
        // The all-files run is the reference that the standard-input run must match byte for byte.
        ProcessResult files = run(fileArgs);
        ASSERT_EQ(files.status, 0) << files.err;

        std::vector<std::string> args{"-o", (dir / "viastdin").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult standardInput;
        if (c.throughFifo) {
            const std::string bytes = readBytes(dir / c.stdinFile);
            // Opening a fifo for writing blocks until a reader opens it. The write therefore runs
            // on its own thread while run() starts the child that opens the fifo as its standard
            // input. The temporary stream closes at the end of the statement, which gives the
            // reader its end of file.
            std::thread feeder([&] { std::ofstream(fifo, std::ios::binary) << bytes; });
            standardInput = run(args, fifo.string());
            feeder.join();
        } else {
            standardInput = run(args, (dir / c.stdinFile).string());
        }
        EXPECT_EQ(standardInput.status, 0) << standardInput.err;
        // The standard input is announced under the name "-" in the progress messages.
        EXPECT_NE(standardInput.err.find("Processing file - ...\n"), std::string::npos)
            << standardInput.err;
        const auto viaFile = treeOf(dir / "viafile");
        EXPECT_FALSE(viaFile.empty());
        EXPECT_EQ(treeOf(dir / "viastdin"), viaFile);
        // The three parts, one of them read from the standard input, must join back into every HHZ
        // sample of the unsplit stream.
        EXPECT_EQ(samplesWritten(dir / "viastdin", "ST1.XX.HHZ.00"),
                  samplesOf(recordsOf(records, "HHZ")));
    }
}

// Both plain and gzip mode must refuse a second "-". Exit status 1, no "Processing file" line and
// no output directory show that the refusal happens before any input is opened.
TEST_F(Inputs, DashTwiceIsRefusedBeforeAnythingIsRead) {
    writeStream(oneChannel("HHZ"), dir / "plain.nuv");
    for (const bool plain : {true, false}) {
        SCOPED_TRACE(plain ? "-z" : "gzip");
        std::vector<std::string> args{"-", "-"};
        if (plain)
            args.insert(args.begin(), "-z");
        ProcessResult twice = run(args, (dir / "plain.nuv").string());
        EXPECT_EQ(twice.status, 1);
        EXPECT_NE(twice.err.find("Error: the standard input (\"-\") can be named only once\n"),
                  std::string::npos)
            << twice.err;
        EXPECT_EQ(twice.err.find("Processing file"), std::string::npos) << twice.err;
        EXPECT_FALSE(fs::exists(out()));
    }
}

// "day" and "ab" are looked up as day.gz and ab.gz. "day.gz.old" already holds ".gz", so it is
// skipped with a warning, and the missing LHZ output proves it was not read. A skipped name does
// not make the exit status nonzero.
TEST_F(Inputs, GzipNamesGetTheirSuffixAndNamesWithGzInsideAreSkipped) {
    const auto hhz = writeGzipStream(oneChannel("HHZ"), dir / "day.gz");
    const auto bhz = writeGzipStream(oneChannel("BHZ"), dir / "ab.gz");
    writeGzipStream(oneChannel("LHZ"), dir / "day.gz.old");

    ProcessResult result = run({"day", "day.gz.old", "ab"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("Processing file day ...\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Warning: Skipping file day.gz.old\n"), std::string::npos);
    EXPECT_EQ(samplesWritten(out(), "ST1.XX.HHZ.00"), samplesOf(recordsOf(hhz, "HHZ")));
    EXPECT_EQ(samplesWritten(out(), "ST2.XX.BHZ.00"), samplesOf(recordsOf(bhz, "BHZ")));
    EXPECT_FALSE(fs::exists(out() / "ST3.XX.LHZ.00"));
}

TEST_F(Inputs, StatisticsOfAGzipInputNameTheTemporaryFileWhichIsRemovedAfterwards) {
    writeGzipStream(oneChannel("HHZ"), dir / "day.gz");
    ProcessResult result = run({"-s", "day.gz"});
    EXPECT_EQ(result.status, 0) << result.err;
    // In gzip mode the statistics name the decompressed temporary file under /tmp, not the input's
    // name.
    const std::string prefix = "File Stats: file=/tmp/pakvert";
    size_t at = result.err.find(prefix);
    ASSERT_NE(at, std::string::npos) << result.err;
    // "File Stats: file=" is 17 characters, so the substring runs from just after "=" to the end
    // of that line, which is the temporary file's full path.
    std::string tempName = result.err.substr(at + 17, result.err.find('\n', at) - at - 17);
    EXPECT_FALSE(fs::exists(tempName)) << tempName;
}

TEST_F(Inputs, TemporaryFileIsNeverWrittenThroughASymbolicLink) {
    const auto hhz = writeGzipStream(oneChannel("HHZ"), dir / "day.gz");
    const fs::path victim = dir / "victim";
    writeTextFile(victim, "must stay as it is");
    const std::string victimPath = victim.string();
    // The child plants the link under its own pid just before the converter starts.
    ProcessResult result = run({"day.gz"}, "/dev/null", [victimPath] {
        std::string temp = "/tmp/pakvert" + std::to_string(getpid());
        unlink(temp.c_str());
        if (symlink(victimPath.c_str(), temp.c_str()) != 0)
            _exit(125);
    });
    // The run must still succeed, leave the linked file's text untouched and convert every sample
    // of the input.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readBytes(victim), "must stay as it is");
    EXPECT_EQ(samplesWritten(out(), "ST1.XX.HHZ.00"), samplesOf(recordsOf(hhz, "HHZ")));
}

TEST_F(Inputs, UnopenableInputsFailTheRunButLaterInputsAreProcessed) {
    const auto hhz = writeStream(oneChannel("HHZ"), dir / "good.nuv");
    writeGzipStream(oneChannel("BHZ"), dir / "good2.gz");

    // A plain input that cannot be opened gets a warning and makes the exit status 1. It gets no
    // statistics line, and the next input is still converted in full.
    ProcessResult plain = run({"-z", "-s", "missing.nuv", "good.nuv"});
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.err.find("Warning: Cannot open file missing.nuv, ignoring\n"),
              std::string::npos)
        << plain.err;
    EXPECT_EQ(count(plain.err, "File Stats: file="), 1u);
    EXPECT_EQ(samplesWritten(out(), "ST1.XX.HHZ.00"), samplesOf(recordsOf(hhz, "HHZ")));

    // A gzip input that cannot be opened is not processed as an empty input.
    ProcessResult gzip = run({"-s", "missing", "good2"});
    EXPECT_EQ(gzip.status, 1);
    EXPECT_NE(gzip.err.find("missing.gz"), std::string::npos) << gzip.err;
    EXPECT_EQ(count(gzip.err, "File Stats: file="), 1u) << gzip.err;
    EXPECT_FALSE(samplesWritten(out(), "ST2.XX.BHZ.00").empty());
}

TEST_F(Inputs, AnEmptyGzipFileIsAnErrorAndAGzipFileOfNoDataIsNot) {
    const auto hhz = writeGzipStream(oneChannel("HHZ"), dir / "day.gz");
    // A file of zero bytes is not a gzip stream. nodata.gz, in contrast, is a valid gzip member
    // that decompresses to nothing.
    writeTextFile(dir / "empty.gz", "");
    gzipTo("", dir / "nodata.gz");
    struct Case {
        const char *name;
        std::string input;
        int status;
    };
    for (const Case &c :
         {Case{"a file of no bytes", "empty", 1}, Case{"a gzip member of no data", "nodata", 0}}) {
        SCOPED_TRACE(c.name);
        // The output directory is cleared each pass, so the HHZ check sees only this run's output.
        // The following "day" input must be converted fully whether the preceding input failed or
        // not.
        fs::remove_all(out());
        ProcessResult result = run({c.input, "day"});
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(count(result.err, "Error: gzip input " + c.input + ".gz is empty\n"),
                  c.status == 1 ? 1u : 0u)
            << result.err;
        EXPECT_EQ(samplesWritten(out(), "ST1.XX.HHZ.00"), samplesOf(recordsOf(hhz, "HHZ")));
    }
}

TEST_F(Inputs, OverlongInputNameIsRefusedAndTheNextInputProcessed) {
    writeGzipStream(oneChannel("HHZ"), dir / "day.gz");
    // 253 characters fit, but not with the ".gz" the walk appends.
    const std::string longName(253, 'n');
    // 253 characters plus ".gz" make 256, one more than the 255 allowed. The name is refused with
    // status 1, and "day" is still converted.
    ProcessResult result = run({longName, "day"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("longer than 255"), std::string::npos) << result.err;
    EXPECT_FALSE(samplesWritten(out(), "ST1.XX.HHZ.00").empty());
}

TEST_F(Inputs, TruncatedGzipInputIsReportedAndWhatWasDecompressedIsConverted) {
    // 400 packets of 50 samples give 20000 samples. Cutting the compressed bytes in half leaves a
    // prefix that inflates to only part of them.
    const auto hhz = writeStream(oneChannel("HHZ", 400), dir / "plain.nuv");
    gzipTo(readBytes(dir / "plain.nuv"), dir / "whole.gz");
    const std::string gz = readBytes(dir / "whole.gz");
    writeTextFile(dir / "cut.gz", gz.substr(0, gz.size() / 2));

    ProcessResult result = run({"cut"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Error: gzip input cut.gz is damaged or incomplete: unexpected end "
                              "of file\n"),
              std::string::npos)
        << result.err;
    // Every sample in front of the cut comes through, in order.
    const std::vector<double> all = samplesOf(recordsOf(hhz, "HHZ"));
    const std::vector<double> written = samplesWritten(out(), "ST1.XX.HHZ.00");
    // More than a third and fewer than all of the 20000 samples must come through. std::equal then
    // checks that they form an unbroken prefix of the original order.
    ASSERT_GT(written.size(), all.size() / 3);
    ASSERT_LT(written.size(), all.size());
    EXPECT_TRUE(std::equal(written.begin(), written.end(), all.begin()));
}

// While one input's samples are written, the next gzip input is already
// being inflated: none of that may show. Each input's messages stay between
// its own "Processing file" line and the next one's, every input is read
// from the one temporary file name, and nothing is left behind.
TEST_F(Inputs, GzipInputsInflatedAheadKeepTheirMessagesAndTemporaryFileInPlace) {
    // The first input takes long to write, the next little time to inflate:
    // its messages are ready well before its turn.
    const auto hhz = writeGzipStream(oneChannel("HHZ", 20000), dir / "first.gz");
    // The BHZ stream of 300 packets (15000 samples) is cut in half the same way. It is the input
    // whose error must show up in its own place in the messages.
    const auto bhz = writeStream(oneChannel("BHZ", 300), dir / "plain.nuv");
    gzipTo(readBytes(dir / "plain.nuv"), dir / "whole.gz");
    const std::string gz = readBytes(dir / "whole.gz");
    writeTextFile(dir / "cut.gz", gz.substr(0, gz.size() / 2));
    const auto lhz = writeGzipStream(oneChannel("LHZ", 300), dir / "last.gz");
    // A directory named sub.gz makes the ".gz" lookup find something that opens but cannot be read
    // as a file.
    fs::create_directory(dir / "sub.gz");

    ProcessResult result = run({"-s", "first", "cut", "missing", "sub", "last"});
    EXPECT_EQ(result.status, 1);
    const std::vector<std::string> inOrder = {
        "Processing file first ...\n",
        "File Stats: file=/tmp/pakvert",
        "Processing file cut ...\n",
        "Error: gzip input cut.gz is damaged or incomplete: unexpected end of file\n",
        "File Stats: file=/tmp/pakvert",
        "Processing file missing ...\n",
        "Error: cannot open gzip input missing.gz: No such file or directory\n",
        "Processing file sub ...\n",
        "Error: reading gzip input sub.gz: Is a directory\n",
        "File Stats: file=/tmp/pakvert",
        "Processing file last ...\n",
        "File Stats: file=/tmp/pakvert",
    };
    // Each search starts where the previous match ended, so every message must appear after all of
    // those listed before it.
    size_t at = 0;
    for (const std::string &text : inOrder) {
        const size_t found = result.err.find(text, at);
        ASSERT_NE(found, std::string::npos) << "not after offset " << at << ": " << text << "\n"
                                            << result.err;
        at = found + text.size();
    }
    // The damage message is printed only once, even though the input may be inflated ahead of its
    // turn.
    EXPECT_EQ(count(result.err, "damaged or incomplete"), 1u) << result.err;

    // One temporary name for every input read, gone after the run.
    std::vector<std::string> names;
    // The name ends at the first blank or newline after "file=".
    for (size_t from = result.err.find("File Stats: file="); from != std::string::npos;
         from = result.err.find("File Stats: file=", from + 1)) {
        const size_t begin = from + std::string("File Stats: file=").size();
        names.push_back(result.err.substr(begin, result.err.find_first_of(" \n", begin) - begin));
    }
    // Four statistics lines are expected, for first, cut, sub and last. The missing input prints
    // none.
    ASSERT_EQ(names.size(), 4u) << result.err;
    EXPECT_EQ(std::count(names.begin(), names.end(), names[0]), 4) << result.err;
    EXPECT_FALSE(fs::exists(names[0]));

    EXPECT_EQ(samplesWritten(out(), "ST1.XX.HHZ.00"), samplesOf(recordsOf(hhz, "HHZ")));
    const std::vector<double> all = samplesOf(recordsOf(bhz, "BHZ"));
    const std::vector<double> cut = samplesWritten(out(), "ST2.XX.BHZ.00");
    // As with the truncated-input test, the cut BHZ input must yield an in-order prefix of more
    // than a third of its samples.
    ASSERT_GT(cut.size(), all.size() / 3);
    ASSERT_LT(cut.size(), all.size());
    EXPECT_TRUE(std::equal(cut.begin(), cut.end(), all.begin()));
    EXPECT_EQ(samplesWritten(out(), "ST3.XX.LHZ.00"), samplesOf(recordsOf(lhz, "LHZ")));
}

// Where the temporary directory has room for one decompressed input but not
// two, inflating the next input while the current one is written runs out
// of room. Once the current input's file is gone, the next one is inflated
// again and fits, as it did when inputs were inflated one at a time.
TEST_F(Inputs, NextInputWithoutRoomBesideTheCurrentOneIsInflatedAgainInItsTurn) {
    // The first input takes long to write, and the second finds no room
    // well before that write ends.
    const auto hhz = writeStream(oneChannel("HHZ", 30000), dir / "first.nuv");
    // The first stream has 30000 packets (1.5 million samples), so writing its output lasts long
    // enough for the second input's inflation to start beside it. The third stream is the same
    // size as the second.
    const auto bhz = writeStream(oneChannel("BHZ", 3000), dir / "second.nuv");
    const auto lhz = writeStream(oneChannel("LHZ", 3000), dir / "third.nuv");
    // The sizes are of the plain streams, which is what each decompressed temporary file occupies.
    const size_t first = fs::file_size(dir / "first.nuv");
    const size_t second = fs::file_size(dir / "second.nuv");
    for (const char *name : {"first", "second", "third"}) {
        const fs::path plain = dir / (std::string(name) + ".nuv");
        gzipTo(readBytes(plain), dir / (std::string(name) + ".gz"));
        fs::remove(plain);
    }
    const std::string tmp = (dir / "tmp").string();
    fs::create_directory(tmp);
    // ThreadSanitizer's runtime keeps a file of 512 KiB in TMPDIR, removed
    // but mapped, for the life of the process.
    const size_t runtimeFiles = ThreadSanitizer ? 512 * 1024 : 0;
    // The size-limited directory is prepared in the child. If that fails, the child exits with
    // 125, and the run is skipped rather than failed. The test relies on the converter placing its
    // temporary file under TMPDIR.
    ProcessResult result = run({"first", "second", "third"}, "/dev/null", [&] {
        // Room for the first input's file and half the second's.
        if (!smallFileSystemAt(tmp, first + second / 2 + runtimeFiles))
            _exit(125);
        setenv("TMPDIR", tmp.c_str(), 1);
    });
    if (result.status == 125)
        GTEST_SKIP() << "no mount namespace of its own for the test";
    EXPECT_EQ(result.status, 0) << result.err;
    // Running out of room while inflating ahead must not surface as any error. The retry in the
    // input's own turn is expected to succeed quietly.
    EXPECT_EQ(result.err.find("Error"), std::string::npos) << result.err;
    EXPECT_EQ(samplesWritten(out(), "ST1.XX.HHZ.00"), samplesOf(recordsOf(hhz, "HHZ")));
    EXPECT_EQ(samplesWritten(out(), "ST2.XX.BHZ.00"), samplesOf(recordsOf(bhz, "BHZ")));
    EXPECT_EQ(samplesWritten(out(), "ST3.XX.LHZ.00"), samplesOf(recordsOf(lhz, "LHZ")));
}

TEST_F(Inputs, CorruptedOrPaddedGzipInputFailsTheRun) {
    writeStream(oneChannel("HHZ", 400), dir / "plain.nuv");
    gzipTo(readBytes(dir / "plain.nuv"), dir / "whole.gz");
    const std::string gz = readBytes(dir / "whole.gz");
    std::string corrupted = gz;
    // XOR with a fixed byte over 64 bytes in the middle damages the compressed data without
    // touching the gzip header.
    for (size_t k = gz.size() / 2; k < gz.size() / 2 + 64; ++k)
        corrupted[k] = static_cast<char>(corrupted[k] ^ 0x5a);
    struct Case {
        const char *name;
        std::string bytes;
        const char *reason;
    };
    // The corrupted case gives an empty reason, so any reason after the common prefix is accepted.
    // The padded case must name the 100 trailing bytes.
    const Case cases[] = {
        {"corrupted", corrupted, ""},
        {"padded", gz + std::string(100, '\0'), "100 bytes after the compressed data ignored"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeTextFile(dir / (std::string(c.name) + ".gz"), c.bytes);
        // "-w" silences warnings (see the packet-type test), yet these errors must still appear
        // and set the exit status.
        ProcessResult result = run({"-w", c.name});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(std::string("Error: gzip input ") + c.name +
                                  ".gz is damaged or incomplete: " + c.reason),
                  std::string::npos)
            << result.err;
    }
}

TEST_F(Inputs, MultiMemberGzipAndPlainDataUnderAGzipNameAreReadWhole) {
    Scenario first = oneChannel("HHZ", 5);
    Scenario second = oneChannel("BHZ", 5);
    const auto hhz = writeStream(first, dir / "a.nuv");
    const auto bhz = writeStream(second, dir / "b.nuv");
    gzipTo(readBytes(dir / "a.nuv"), dir / "a.gz");
    gzipTo(readBytes(dir / "b.nuv"), dir / "b.gz");
    // Two gzip members are joined in one file. Both must be inflated, giving both channels in
    // full.
    writeTextFile(dir / "joined.gz", readBytes(dir / "a.gz") + readBytes(dir / "b.gz"));
    // Uncompressed data under a ".gz" name is read as it is and converted without error.
    writeTextFile(dir / "plain.gz", readBytes(dir / "a.nuv"));

    ProcessResult joined = run({"joined"});
    EXPECT_EQ(joined.status, 0) << joined.err;
    EXPECT_EQ(samplesWritten(out(), "ST1.XX.HHZ.00"), samplesOf(recordsOf(hhz, "HHZ")));
    EXPECT_EQ(samplesWritten(out(), "ST2.XX.BHZ.00"), samplesOf(recordsOf(bhz, "BHZ")));

    fs::remove_all(out());
    ProcessResult plain = run({"plain"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(samplesWritten(out(), "ST1.XX.HHZ.00"), samplesOf(recordsOf(hhz, "HHZ")));
}

TEST_F(Inputs, OtherPacketTypesAreReportedOneByOne) {
    Scenario scenario = oneChannel("HHZ", 8);
    for (auto kind : {AuxRecordSpec::Kind::LogMessage, AuxRecordSpec::Kind::Config,
                      AuxRecordSpec::Kind::OskLog, AuxRecordSpec::Kind::LogMessage}) {
        AuxRecordSpec aux;
        aux.kind = kind;
        // The aux records go after packets 1 to 4 in turn.
        aux.at.packet = static_cast<std::int64_t>(scenario.aux.size()) + 1;
        aux.text = "log";
        scenario.aux.push_back(aux);
    }
    const auto records = writeStream(scenario, dir / "mixed.nuv");
    ProcessResult result = run({"-z", "mixed.nuv"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Each ignored packet gives its own warning. The type counted twice matches the kind used
    // twice, and ignored packets leave the exit status at 0.
    EXPECT_EQ(count(result.err, "Warning: NUV10 input packet of type 8 ignored\n"), 2u);
    EXPECT_EQ(count(result.err, "Warning: NUV10 input packet of type 4 ignored\n"), 1u);
    EXPECT_EQ(count(result.err, "Warning: NUV10 input packet of type 32768 ignored\n"), 1u);
    EXPECT_EQ(samplesWritten(out(), "ST1.XX.HHZ.00"), samplesOf(recordsOf(records, "HHZ")));

    // "-w" removes every warning line.
    ProcessResult quiet = run({"-z", "-w", "mixed.nuv"});
    EXPECT_EQ(quiet.err.find("Warning"), std::string::npos) << quiet.err;
}

TEST_F(Inputs, ReadErrorEndsTheInputAfterConvertingWhatCameBefore) {
    const auto records = writeStream(oneChannel("HHZ"), dir / "good.nuv");
    // A record of an unknown format revision follows the good packets.
    std::string bytes =
        readBytes(dir / "good.nuv") + std::string("TS\x09\x07", 4) + std::string(60, '\0');
    writeTextFile(dir / "bad.nuv", bytes);
    ProcessResult result = run({"-z", "bad.nuv"});
    // The read error makes the status 1 and reports the record position. Every packet before the
    // error is still converted.
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Error: pakvert_read_pk: nuv10ReadRecord error -"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(" at record "), std::string::npos);
    EXPECT_EQ(samplesWritten(out(), "ST1.XX.HHZ.00"), samplesOf(recordsOf(records, "HHZ")));
}

TEST_F(Inputs, UndecodablePacketIsSkippedAndReadingGoesOn) {
    Scenario scenario = oneChannel("HHZ");
    ChannelSpec odd;
    odd.name = "BHZ";
    odd.samplesPerPacket = 50;
    odd.descriptor = 0x01; // an encoding the decoder does not handle
    scenario.channels.push_back(odd);
    const auto records = writeStream(scenario, dir / "odd.nuv");
    ProcessResult result = run({"-z", "odd.nuv"});
    // Unlike ignored packet types, an undecodable packet makes the exit status 1. It gives one
    // warning for each BHZ packet.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(count(result.err, "Warning: Can't decode NUV10 input packet\n"),
              recordsOf(records, "BHZ").size());
    // Packets of the other channel after the first undecodable one are still converted.
    EXPECT_EQ(samplesWritten(out(), "ST1.XX.HHZ.00"), samplesOf(recordsOf(records, "HHZ")));
}

TEST_F(Inputs, StandardInputIsAPlainStreamWithAnEmptyName) {
    const auto records = writeStream(oneChannel("HHZ"), dir / "plain.nuv");
    // With no input names, the standard input is read as a plain stream even without "-z", and its
    // statistics name is empty.
    ProcessResult result = run({"-s"}, (dir / "plain.nuv").string());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("File Stats: file=\n"), std::string::npos) << result.err;
    EXPECT_EQ(samplesWritten(out(), "ST1.XX.HHZ.00"), samplesOf(recordsOf(records, "HHZ")));

    // A packet cut inside its header.
    writeTextFile(dir / "cut.nuv", readBytes(dir / "plain.nuv") + std::string("TS\x0a\x07"
                                                                              "ABCDEF",
                                                                              10));
    ProcessResult cut = run({}, (dir / "cut.nuv").string());
    EXPECT_EQ(cut.status, 1) << cut.err;
}

TEST_F(Inputs, WriteFailureAtABreakFailsTheRunAndEveryInputIsStillRead) {
    // No file may reach the size of one record: every write of records
    // fails, the first at the gap of the second input. (The error stream's
    // file stays below the limit.)
    Scenario broken = oneChannel("HHZ");
    nuv10synth::Event gap;
    gap.kind = nuv10synth::EventKind::Gap;
    gap.at.packet = 3;
    gap.gapSamples = 500;
    broken.events.push_back(gap);
    writeStream(oneChannel("BHZ"), dir / "first.nuv");
    writeStream(broken, dir / "second.nuv");
    writeStream(oneChannel("LHZ"), dir / "third.nuv");
    // Runs in the child: setting SIGXFSZ to ignored makes an oversize write fail with an error
    // instead of killing the converter. The 4095-byte soft and hard limits then apply to every
    // file the converter writes.
    auto noFileGrowth = [] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {
            4095, 4095
        };
        setrlimit(RLIMIT_FSIZE, &limit);
    };

    ProcessResult files =
        run({"-z", "-s", "first.nuv", "second.nuv", "third.nuv"}, "/dev/null", noFileGrowth);
    EXPECT_EQ(files.status, 1);
    EXPECT_NE(files.err.find("Error: pakvert_cvt_and_out: Writing miniseed output, errno="),
              std::string::npos)
        << files.err;
    // The input with the failed break was read to its end, and so was the next.
    EXPECT_EQ(count(files.err, "File Stats: file="), 3u) << files.err;
    // The third input's statistics still report all 300 HHZ samples even though writes are
    // failing.
    EXPECT_NE(files.err.find("File Stats: file=third.nuv\n ST1.XX.HHZ.00 #samples=300 "),
              std::string::npos)
        << files.err;
    // No output file may reach the limit, which confirms that the failed writes left no oversize
    // file.
    for (const fs::path &file : filesBelow(out()))
        EXPECT_LT(fs::file_size(file), 4096u) << file;

    // The same write failure through the standard input must also set status 1.
    ProcessResult standardInput = run({}, (dir / "second.nuv").string(), noFileGrowth);
    EXPECT_EQ(standardInput.status, 1) << standardInput.err;
}
