// What the converter tells an operator, run as a real process: where in which
// input a record cannot be read or decoded, why a name is not read, why a
// directory cannot be made; and the defaults it takes from the system (the
// time-zone database's leap seconds, TMPDIR).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helpers.h"
#include "run_process.h"

namespace fs = std::filesystem;
using namespace pakvert_test;
using nuv10synth::AuxRecordSpec;
using nuv10synth::OwnedRecord;
using nuv10synth::Scenario;
using testsupport::ProcessResult;

namespace {

// PAKVERT_BINARY_DIR is a compile-time string macro; pasting the literal onto it gives the path of
// the built converter.
const std::string pakvertPath = PAKVERT_BINARY_DIR "/pakvert/pakvert";

// An environment variable as a run sees it: a value, or unset.
struct Variable {
    std::string name;
    // std::nullopt means the variable is removed for the run, not set to an empty value.
    std::optional<std::string> value;
};

// A scenario in the writer's directive language.
Scenario scenarioOf(const std::string &text) {
    Scenario scenario;
    std::string error;
    // A parse failure is reported as a test failure, but the scenario filled so far is still
    // returned and the test runs on.
    EXPECT_TRUE(nuv10synth::parseScenario(text, scenario, error)) << error;
    return scenario;
}

// One channel of 50-sample packets.
std::string channelLines(const std::string &name, int packets) {
    // For example channelLines("HHZ", 8) gives "channel HHZ nsamp=50\nlength packets=8\n".
    return "channel " + name + " nsamp=50\nlength packets=" + std::to_string(packets) + "\n";
}

std::string bytesOf(const fs::path &path) { return testsupport::readWholeFile(path.string()); }

// Writes `plain` through the synthesizer's file sink with its flag set; the tests below read the
// result as gzip input. A failed ASSERT returns only from this helper, so the calling test
// continues.
void writeGzip(const std::string &plain, const fs::path &path) {
    std::string error;
    auto sink = nuv10synth::openFileSink(path.string(), true, error);
    ASSERT_NE(sink, nullptr) << error;
    ASSERT_TRUE(
        sink->write(std::span(reinterpret_cast<const std::uint8_t *>(plain.data()), plain.size())))
        << sink->lastError();
    ASSERT_TRUE(sink->close()) << sink->lastError();
}

// The line of `text` that follows the first line beginning with `start`, or
// "(none)" when there is no such line.
std::string lineAfter(const std::string &text, const std::string &start) {
    // A match after a newline finds `start` at the beginning of a later line; a match at index 0
    // is handled on the next line.
    size_t at = text.find('\n' + start);
    // Gives the start of the first line that begins with `start`: 0 when `text` itself begins with
    // it, npos when no line does, and otherwise the index just past the matched newline.
    at = text.rfind(start, 0) == 0 ? 0 : at == std::string::npos ? at : at + 1;
    if (at == std::string::npos)
        return "(none)";
    const size_t next = text.find('\n', at);
    // There is no following line when the matched line has no newline, or when its newline is the
    // last character of `text`.
    if (next == std::string::npos || next + 1 >= text.size())
        return "(none)";
    const size_t end = text.find('\n', next + 1);
    // Example: text "a\nError: x\nE2\n" with start "Error: " gives at 2, next 10 and end 13, and
    // returns "E2". A last line without a trailing newline is returned whole, because substr is
    // given npos.
    return text.substr(next + 1, end == std::string::npos ? end : end - next - 1);
}

class Messages : public ::testing::Test {
  protected:
    // Each test gets its own scratch directory, and every run works inside it.
    ScratchDir dir;
    fs::path out() const { return dir / "out"; }
    void SetUp() override {
        // The map names HHZ and BHZ; tests that use other channels rely on them being outside this
        // map.
        writeTextFile(dir / "chan.map", "HHZ ST1.XX.HHZ.00\nBHZ ST2.XX.BHZ.00\n");
    }
    // Runs the converter in the scratch directory with the map file and out/;
    // the system's leap-second list is named unless `variables` say otherwise.
    ProcessResult run(const std::vector<std::string> &args,
                      const std::vector<Variable> &variables = {},
                      const std::string &stdinPath = "/dev/null") {
        // Every run gets the converter path and the fixture's map file first; the test's arguments
        // follow.
        std::vector<std::string> argv{pakvertPath, "-m", (dir / "chan.map").string()};
        // out/ is added only when the test gives no -o of its own. A test that names its own
        // output directory must therefore not look under out().
        if (std::find(args.begin(), args.end(), "-o") == args.end()) {
            argv.push_back("-o");
            argv.push_back(out().string());
        }
        argv.insert(argv.end(), args.begin(), args.end());
        // The lambda is handed to runProcess to set up the run's environment. LEAPSECONDS is set
        // first, so a Variable of that name, including an unset one, overrides the system list.
        return testsupport::runProcess(argv, dir.path().string(), stdinPath, [variables] {
            setenv("LEAPSECONDS", "/usr/share/zoneinfo/leapseconds", 1);
            for (const Variable &variable : variables) {
                if (variable.value)
                    setenv(variable.name.c_str(), variable.value->c_str(), 1);
                else
                    unsetenv(variable.name.c_str());
            }
        });
    }
};

} // namespace

TEST_F(Messages, UnreadableRecordIsLocatedByTheInputAsNamedAndItsByteOffset) {
    // Log records among the packets: the offset counts every record read.
    Scenario scenario = scenarioOf(channelLines("HHZ", 8));
    // Adds a LogMessage at packet 2 and an OskLog at packet 3: each push grows aux, so the
    // positions come out as 0+2 and 1+2.
    for (auto kind : {AuxRecordSpec::Kind::LogMessage, AuxRecordSpec::Kind::OskLog}) {
        AuxRecordSpec aux;
        aux.kind = kind;
        aux.at.packet = static_cast<std::int64_t>(scenario.aux.size()) + 2;
        aux.text = "log";
        scenario.aux.push_back(aux);
    }
    const std::vector<OwnedRecord> records = writeStream(scenario, dir / "intact.nuv");
    // The returned records are the eight time-series packets only. The log records sit among them
    // in the file and push their byte offsets further along.
    ASSERT_EQ(records.size(), 8u);
    const size_t damagedIndex = 5;
    const std::uint64_t damagedAt = records[damagedIndex].info.byteOffset;
    std::string damaged = bytesOf(dir / "intact.nuv");
    damaged.replace(damagedAt, 2, "XX"); // no record type
    writeTextFile(dir / "damaged.nuv", damaged);
    // The gzip copy is named damaged.gz but is given as "damaged" below, so the converter finds it
    // by the suffix and decompresses it.
    writeGzip(damaged, dir / "damaged.gz");
    // A longer input of another channel read first: offsets start anew per input.
    Scenario other = scenarioOf(channelLines("BHZ", 12));
    // The same log records go into the other input, so its offsets are built the same way while
    // the input is longer.
    other.aux = scenario.aux;
    writeStream(other, dir / "other.nuv");
    fs::create_directory(dir / "tmp");
    const std::string tmpdir = (dir / "tmp").string();

    // The standard input ends at the damage; a file is read on after it.
    std::vector<double> readable, allButDamaged;
    // `readable` holds packets 0 to 4, what standard input yields before it stops at the damage.
    // `allButDamaged` omits only packet 5, what a file read past the damage yields.
    for (size_t k = 0; k < records.size(); ++k) {
        if (k < damagedIndex)
            readable.insert(readable.end(), records[k].samples.begin(), records[k].samples.end());
        if (k != damagedIndex)
            allButDamaged.insert(allButDamaged.end(), records[k].samples.begin(),
                                 records[k].samples.end());
    }
    // The skipped range ends at the byte before packet 6 begins.
    const std::uint64_t damagedEnd = records[damagedIndex + 1].info.byteOffset;

    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string stdinPath;
        std::string label; // empty: the input is read whole
        bool readOn;       // the input is read on after the damage
    };
    // The third case checks that the offset reported for damaged.nuv is counted from that file's
    // start, not from the end of the longer other.nuv read before it.
    const Case cases[] = {
        {"intact plain input", {"-z", "-s", "intact.nuv"}, "/dev/null", "", false},
        {"plain input", {"-z", "-s", "damaged.nuv"}, "/dev/null", "damaged.nuv", true},
        {"plain input after another",
         {"-z", "-s", "other.nuv", "damaged.nuv"},
         "/dev/null",
         "damaged.nuv",
         true},
        {"gzip input", {"-s", "damaged"}, "/dev/null", "damaged.gz (decompressed into ", true},
        {"standard input", {"-s"}, (dir / "damaged.nuv").string(), "the standard input", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out());
        // TMPDIR points every case at the scratch tmp/, so the gzip case's temporary name can be
        // checked.
        const ProcessResult result = run(c.args, {{"TMPDIR", tmpdir}}, c.stdinPath);
        if (c.label.empty()) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.err.find("cannot be read"), std::string::npos) << result.err;
            EXPECT_EQ(samplesBelow(out() / "ST1.XX.HHZ.00"), samplesOf(recordsOf(records, "HHZ")));
            continue;
        }
        EXPECT_EQ(result.status, 1) << result.err;
        std::string label = c.label;
        // A label ending in a space marks the gzip case. Its message names the temporary file,
        // read back from stderr by statisticsFile, which must start with <tmpdir>/pakvert and is
        // then closed with ")".
        if (label.back() == ' ') {
            const std::string temporary = statisticsFile(result.err);
            EXPECT_EQ(temporary.rfind(tmpdir + "/pakvert", 0), 0u) << temporary;
            label += temporary + ")";
        }
        // With damagedAt 1000 and damagedEnd 1200, a file read on reports "bytes 1000 to 1199 (200
        // bytes)", while standard input reports only "the record at byte 1000".
        const std::string where =
            c.readOn
                ? ": bytes " + std::to_string(damagedAt) + " to " + std::to_string(damagedEnd - 1) +
                      " (" + std::to_string(damagedEnd - damagedAt) +
                      " bytes) cannot be read as packets and are skipped"
                : ": the record at byte " + std::to_string(damagedAt) +
                      " cannot be read; the rest of the input is not converted";
        // The location message is expected on the line directly after the line that begins "Error:
        // pakvert_read_pk: ".
        EXPECT_EQ(lineAfter(result.err, "Error: pakvert_read_pk: "), "Error: " + label + where)
            << result.err;
        // The first and last positions agree only when the phrase appears once, which together
        // with the check above makes it exactly once.
        EXPECT_EQ(result.err.find("cannot be read"), result.err.rfind("cannot be read"));
        EXPECT_EQ(samplesBelow(out() / "ST1.XX.HHZ.00"), c.readOn ? allButDamaged : readable);
    }
}

TEST_F(Messages, UndecodablePacketIsLocatedWithTheReasonAndOnlyItIsSkipped) {
    const std::vector<OwnedRecord> records =
        writeStream(scenarioOf(channelLines("HHZ", 8)), dir / "in.nuv");
    ASSERT_EQ(records.size(), 8u);
    const size_t damagedIndex = 3;
    const std::uint64_t damagedAt = records[damagedIndex].info.byteOffset;
    std::vector<double> decodable;
    for (size_t k = 0; k < records.size(); ++k) {
        if (k != damagedIndex)
            decodable.insert(decodable.end(), records[k].samples.begin(), records[k].samples.end());
    }
    // The time-series fields follow the 50-byte common header: stream name
    // (6 bytes), descriptor, gain, sample count.
    struct Case {
        const char *name;
        // Offset from the packet's first byte: 56 is the first byte after the 50-byte header and
        // the 6-byte name, and 58 is the first of two bytes, the field following descriptor and
        // gain, that the second case names as the sample count.
        size_t position;
        std::string bytes;
        const char *reason;
    };
    const Case cases[] = {
        {"compressed-data flag in the descriptor", 56, "\x01", "Operation not supported"},
        {"more samples than the packet holds", 58, "\x7f\xff", "Invalid argument"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = bytesOf(dir / "in.nuv");
        const size_t at = damagedAt + c.position;
        for (size_t k = 0; k < c.bytes.size(); ++k)
            bytes[at + k] = static_cast<char>(bytes[at + k] | c.bytes[k]);
        writeTextFile(dir / "bad.nuv", bytes);
        fs::remove_all(out());
        // Each case starts from the intact file's bytes, so only one packet is damaged per run.
        const ProcessResult result = run({"-z", "bad.nuv"});
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("Error: bad.nuv: the time-series packet at byte " +
                                  std::to_string(damagedAt) + " cannot be decoded (" + c.reason +
                                  "); it is skipped\n"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.err.find("cannot be decoded"), result.err.rfind("cannot be decoded"));
        // Only packet 3 is missing from the output; every packet around it is still written.
        EXPECT_EQ(samplesBelow(out() / "ST1.XX.HHZ.00"), decodable);
    }
}

TEST_F(Messages, NamesThatAreNotReadSayWhy) {
    // "day" is a plain packet file with no suffix, so it is found under its own name only when -z
    // is given.
    writeStream(scenarioOf(channelLines("HHZ", 4)), dir / "day");
    writeGzip(bytesOf(dir / "day"), dir / "day.gz.old");
    struct Case {
        const char *name;
        std::string argument;
        int status;
        std::string line;
        std::string next; // empty: no line mentions -z
    };
    // Without -z a name is read as gzip: "day" is tried as day.gz, and "day.gz" as itself. Both
    // fail, and since a plain "day" exists, the hint to use -z follows. "night" exists under
    // neither name, so no hint is given.
    const Case cases[] = {
        {"plain file named without -z", "day", 1,
         "Error: cannot open gzip input day.gz: No such file or directory",
         "Error: day exists: plain packet files are read with -z"},
        {"plain file named with the suffix", "day.gz", 1,
         "Error: cannot open gzip input day.gz: No such file or directory",
         "Error: day exists: plain packet files are read with -z"},
        {"no file of either name", "night", 1,
         "Error: cannot open gzip input night.gz: No such file or directory", ""},
        {"\".gz\" inside the name", "day.gz.old", 0, "Warning: Skipping file day.gz.old",
         "Warning: a name with \".gz\" inside but not at its end is taken for no gzip input; "
         "read a plain packet file under that name with -z"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The arguments are given without -z, so each name is treated as gzip input.
        const ProcessResult result = run({c.argument});
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.line + "\n"), std::string::npos) << result.err;
        // " -z": the option as a hint names it; a temporary directory's
        // name may hold "-z".
        if (c.next.empty())
            EXPECT_EQ(result.err.find(" -z"), std::string::npos) << result.err;
        else
            EXPECT_EQ(lineAfter(result.err, c.line), c.next) << result.err;
        // Nothing is converted even in the ".gz inside" case, which exits 0 after skipping its
        // only input.
        EXPECT_FALSE(fs::exists(out())) << "nothing is converted";
    }
}

TEST_F(Messages, ChannelsOutsideTheMapAndMapLinesWithoutPacketsAreNamedWhenWarningsAreOn) {
    // The map names HHZ and BHZ. in1 holds HHN and HHE besides HHZ; in2
    // holds HHN again, once, and BHZ.
    writeStream(scenarioOf(channelLines("HHZ", 4) + "channel HHN nsamp=50\nchannel HHE nsamp=50\n"),
                dir / "in1.nuv");
    writeStream(scenarioOf(channelLines("HHN", 1) + "channel BHZ nsamp=50\n"), dir / "in2.nuv");
    const std::string in1Line =
        "Warning: in1.nuv: channels not in the map file: HHE (4 packets), HHN (4 packets)\n";
    // The single packet is counted as "1 packet", in the singular.
    const std::string in2Line = "Warning: in2.nuv: channels not in the map file: HHN (1 packet)\n";
    const std::string unusedLine = "Warning: map file " + (dir / "chan.map").string() +
                                   ": channels in no input: BHZ (ST2.XX.BHZ.00)\n";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> lines; // in this order
    };
    // With both inputs given, BHZ gets its packets from in2, so no map line is unused; with -w no
    // warning is printed either way.
    const Case cases[] = {
        {"one input", {"in1.nuv"}, {in1Line, unusedLine}},
        {"every map line has packets", {"-s", "in1.nuv", "in2.nuv"}, {in1Line, in2Line}},
        {"under -d", {"-d", "in1.nuv"}, {in1Line, unusedLine}},
        {"warnings off", {"-w", "in1.nuv", "in2.nuv"}, {}},
        {"warnings off, a map line without packets", {"-w", "in1.nuv"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out());
        // Every case reads plain files, so -z comes before the case's own arguments.
        std::vector<std::string> args{"-z"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult result = run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        size_t from = 0;
        for (const std::string &line : c.lines) {
            const size_t at = result.err.find(line, from);
            EXPECT_NE(at, std::string::npos) << line << "in:\n" << result.err;
            // Each expected line is searched for after the end of the previous match, which checks
            // their order. On a miss the search point stays put, so the remaining lines are still
            // checked.
            from = at == std::string::npos ? from : at + line.size();
        }
        // These counts rule out warnings beyond the expected ones; in the -w cases both must be
        // zero.
        EXPECT_EQ(count(result.err, "channels not in the map file"),
                  static_cast<size_t>(std::count(c.lines.begin(), c.lines.end(), in1Line) +
                                      std::count(c.lines.begin(), c.lines.end(), in2Line)))
            << result.err;
        EXPECT_EQ(count(result.err, "channels in no input"),
                  static_cast<size_t>(std::count(c.lines.begin(), c.lines.end(), unusedLine)))
            << result.err;
        // What is in the map is converted whatever is said of the rest.
        EXPECT_EQ(samplesWritten(out(), "ST1.XX.HHZ.00").size(), 200u);
    }
}

TEST_F(Messages, DirectoryThatCannotBeMadeIsReportedWithTheSystemsReason) {
    const auto records = writeStream(scenarioOf(channelLines("HHZ", 4)), dir / "in.nuv");
    // A regular file stands where the converter would need a directory.
    writeTextFile(dir / "file", "a regular file in the way");
    struct Case {
        const char *name;
        std::string outdir;
        std::string failing; // the directory that cannot be made; empty: none
        const char *reason;
    };
    // When the output path is itself a file, the failure is reported for the stream's subdirectory
    // below it, the first directory the run tries to make there. The last case makes a new
    // directory and converts normally.
    const Case cases[] = {
        {"output directory below a file", (dir / "file" / "out").string(),
         (dir / "file" / "out").string(), "Not a directory"},
        {"output directory is a file", (dir / "file").string(),
         (dir / "file" / "ST1.XX.HHZ.00").string(), "Not a directory"},
        {"parent of the output directory missing", (dir / "absent" / "out").string(),
         (dir / "absent" / "out").string(), "No such file or directory"},
        {"new output directory", (dir / "new").string(), "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Passing -o keeps run() from adding out/, so the case's own directory is used.
        const ProcessResult result = run({"-o", c.outdir, "-z", "in.nuv"});
        if (c.failing.empty()) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.err.find("Error"), std::string::npos) << result.err;
            EXPECT_EQ(samplesBelow(c.outdir), samplesOf(recordsOf(records, "HHZ")));
            continue;
        }
        EXPECT_EQ(result.status, 1) << result.err;
        // The message spans two lines: the failing path, then the path again with the system's
        // reason.
        EXPECT_NE(result.err.find("Error: Cannot create directory " + c.failing + "\n" + c.failing +
                                  ": " + c.reason + "\n"),
                  std::string::npos)
            << result.err;
        // Said before the input is read, and only once.
        EXPECT_EQ(result.err.find("Processing file"), std::string::npos) << result.err;
        EXPECT_EQ(count(result.err, "Cannot create directory"), 1u) << result.err;
    }
    // Failed runs must leave the regular file's contents untouched.
    EXPECT_EQ(bytesOf(dir / "file"), "a regular file in the way");
}

TEST_F(Messages, GzipInputIsDecompressedIntoTmpdirAndTheFileRemovedAfterwards) {
    const auto records = writeStream(scenarioOf(channelLines("HHZ", 6)), dir / "plain.nuv");
    writeGzip(bytesOf(dir / "plain.nuv"), dir / "day.gz");
    fs::create_directory(dir / "tmp");
    // An empty regular file, used later as a TMPDIR that cannot hold a file.
    writeTextFile(dir / "notadir", "");
    struct Case {
        const char *name;
        std::optional<std::string> tmpdir;
        std::string expectedDir;
    };
    // An empty TMPDIR is treated the same as an unset one: both fall back to /tmp.
    const Case cases[] = {
        {"TMPDIR set", (dir / "tmp").string(), (dir / "tmp").string()},
        {"TMPDIR empty", "", "/tmp"},
        {"TMPDIR unset", std::nullopt, "/tmp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out());
        // "day" is given without -z, so the converter reads day.gz and decompresses it into the
        // temporary directory.
        const ProcessResult result = run({"-s", "day"}, {{"TMPDIR", c.tmpdir}});
        EXPECT_EQ(result.status, 0) << result.err;
        const std::string temporary = statisticsFile(result.err);
        const std::string prefix = c.expectedDir + "/pakvert";
        ASSERT_EQ(temporary.rfind(prefix, 0), 0u) << temporary;
        EXPECT_GT(temporary.size(), prefix.size());
        // After the prefix come one or more digits and nothing else, e.g. <dir>/pakvert123.
        EXPECT_EQ(temporary.find_first_not_of("0123456789", prefix.size()), std::string::npos)
            << temporary;
        // The temporary file must be gone once the run has ended, and out/ must still hold every
        // sample.
        EXPECT_FALSE(fs::exists(temporary));
        EXPECT_EQ(samplesBelow(out()), samplesOf(recordsOf(records, "HHZ")));
    }
    // No case may leave anything behind in the scratch tmp/.
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));

    // The file is created there: where it cannot be, the run ends.
    const std::string notadir = (dir / "notadir").string();
    // With TMPDIR naming a regular file, the temporary file cannot be created, and the run fails
    // with the system's reason.
    const ProcessResult refused = run({"day"}, {{"TMPDIR", notadir}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("Error: cannot create temporary file " + notadir + "/pakvert"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find(": Not a directory\n"), std::string::npos) << refused.err;
}

TEST_F(Messages, WithoutTheLeapSecondVariableTheTimeZoneListIsReadSilently) {
    if (fs::exists("/usr/local/lib/leapseconds"))
        GTEST_SKIP() << "/usr/local/lib/leapseconds exists on this machine";
    const std::string systemList = "/usr/share/zoneinfo/leapseconds";
    // The test relies on tzdata's list, since the default run is compared with it.
    ASSERT_TRUE(fs::exists(systemList)) << "tzdata provides the list";

    // Two minutes on either side of the second inserted at the end of 2016.
    const Scenario scenario = scenarioOf("digitizer start=2016-12-31T23:58:00Z\n"
                                         "length seconds=240\n"
                                         "channel HHZ rate=100 nsamp=100\n"
                                         "leap-second at=2016-12-31T23:59:60\n");
    writeStream(scenario, dir / "leap.nuv");

    // Each run's output is flattened into one string of file name and bytes per file, in
    // filesBelow's order, so two runs compare as a whole; the run's stderr is returned.
    // std::nullopt unsets LEAPSECONDS.
    auto convert = [&](const std::optional<std::string> &variable, std::string &output) {
        fs::remove_all(out());
        const ProcessResult result = run({"-z", "leap.nuv"}, {{"LEAPSECONDS", variable}});
        EXPECT_EQ(result.status, 0) << result.err;
        for (const fs::path &file : filesBelow(out()))
            output += file.filename().string() + ":" + bytesOf(file);
        return result.err;
    };
    std::string byDefault, bySystemList, byEmptyList, byMissingFile;
    // With the variable unset, the list is found without any message that mentions leap seconds.
    const std::string quiet = convert(std::nullopt, byDefault);
    EXPECT_EQ(quiet.find("leap second"), std::string::npos) << quiet;
    EXPECT_EQ(quiet.find("leapsecond"), std::string::npos) << quiet;
    convert(systemList, bySystemList);
    // The default run must produce byte-for-byte the same output as a run that names the system
    // list.
    EXPECT_EQ(byDefault, bySystemList);
    // The list matters for this stream: without its entries the output differs.
    convert("/dev/null", byEmptyList);
    EXPECT_NE(byDefault, byEmptyList);
    const std::string missing = (dir / "missing").string();
    // A missing file gives a warning and the run still exits 0, which convert checks.
    const std::string warned = convert(missing, byMissingFile);
    EXPECT_NE(warned.find("Warning: unable to open leap second file: " + missing + "\n"),
              std::string::npos)
        << warned;
}
