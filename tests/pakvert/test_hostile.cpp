// Damaged and hostile inputs end in a clear message and an exit status, never
// in a hang or undefined behaviour: clock fields at the ends of their range,
// leap-second and map files that are not text files, names from packets that
// hold control characters.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "helpers.h"
#include "run_process.h"

namespace fs = std::filesystem;
using namespace pakvert_test;
using nuv10synth::SampleType;
using namespace std::string_literals;

namespace {

// A run that has not ended after this long is taken for a hang: the child
// is killed by its alarm and the run reports no exit status.
constexpr unsigned kHangGuardSeconds = 120;

// Runs pakvert like runPakvert, but a run that does not end is killed.
RunResult runGuarded(const std::vector<std::string> &args, const fs::path &workdir,
                     const Environment &environment = {}) {
    std::vector<std::string> argv{PAKVERT_BINARY_DIR "/pakvert/pakvert"};
    argv.insert(argv.end(), args.begin(), args.end());
    const testsupport::ProcessResult ran =
        testsupport::runProcess(argv, workdir.string(), "/dev/null", [&environment] {
            for (const auto &[name, value] : environment) {
                if (setenv(name.c_str(), value.c_str(), 1) != 0)
                    _exit(126);
            }
            alarm(kHangGuardSeconds);
        });
    return RunResult{ran.status, ran.err};
}

constexpr std::int64_t kSamplesPerPacket = 100; // one second at 100 samples/s
constexpr std::uint64_t kFirstSys = 1000000;    // tics
constexpr std::uint32_t kFirstExt = 800000000;  // GPS seconds since 1999

// The Merl tag of packet k of a steady stream: one packet per second, the
// PPS pulse at each packet's first sample, a good clock.
nuv10synth::MerlTag steadyTag(int k) {
    nuv10synth::MerlTag tag;
    tag.sys = kFirstSys + static_cast<std::uint64_t>(k) * nuv10synth::kTicsPerSecond;
    tag.pps = tag.sys;
    tag.ext = kFirstExt + static_cast<std::uint32_t>(k);
    tag.status = nuv10synth::merlStatusWord(nuv10synth::ClockStatus{});
    return tag;
}

std::vector<double> samplesOfPacket(int k) {
    std::vector<double> samples(kSamplesPerPacket);
    for (std::size_t n = 0; n < samples.size(); ++n)
        samples[n] = static_cast<double>(k * 1000 + static_cast<int>(n));
    return samples;
}

struct PacketNames {
    std::string channel = "HHZ"; // up to 6 bytes
    std::string station;         // subformat 8 only, up to 4 bytes
};

// Appends one time-series packet of int32 samples with a Merl tag
// (subformat 7), or with a generic tag carrying a station name (subformat 8).
void appendPacket(std::vector<std::uint8_t> &stream, const nuv10synth::MerlTag &tag,
                  const std::vector<double> &samples, const PacketNames &names = {},
                  std::int16_t rateFactor = 100) {
    ASSERT_LE(names.channel.size(), sizeof(nuv10synth::TsBody::stream));
    ASSERT_LE(names.station.size(), sizeof(nuv10synth::CommonHeader::station));
    nuv10synth::CommonHeader header;
    header.subformat = names.station.empty() ? 7 : 8;
    if (header.subformat == 7) {
        header.begin.family = nuv10synth::TagFamily::Merl;
        header.begin.merl = tag;
    } else {
        header.begin.family = nuv10synth::TagFamily::Generic;
        header.begin.generic.tstamp = tag.ext * static_cast<std::uint64_t>(1000000000);
        std::copy(names.station.begin(), names.station.end(), header.station);
    }
    nuv10synth::TsBody body;
    std::copy(names.channel.begin(), names.channel.end(), body.stream);
    ASSERT_TRUE(nuv10synth::descriptorFor(SampleType::Int32, header.subformat, body.descriptor));
    body.type = SampleType::Int32;
    body.factor = rateFactor;
    body.samples = samples;
    std::string error;
    ASSERT_TRUE(nuv10synth::encodeTsPacket(header, body, stream, error)) << error;
}

void writeBytes(const fs::path &path, const std::vector<std::uint8_t> &bytes) {
    writeTextFile(path, std::string(bytes.begin(), bytes.end()));
}

} // namespace

// A PPS or GPS field at the end of its range makes differences of a
// nanosecond size that no signed 64-bit value holds (diff_pps - 1 s at the
// most negative difference among them). Such a packet is judged by the
// offset rules like any other with a wildly wrong time: timed from its
// predecessor's offset, so the timeseries goes on unbroken.
TEST(HostileInput, ClockFieldsAtTheEndsOfTheirRangeAreABadTimeNotAnOverflow) {
    constexpr std::uint64_t halfTurn = std::uint64_t{1} << 59; // x 10,000 ns: 2^63 mod 2^64
    constexpr int kDamaged = 2;
    const struct {
        const char *name;
        void (*damage)(nuv10synth::MerlTag &);
    } cases[] = {
        // diff_pps is the most negative INT64, or one tic above it.
        {"PPS half a turn of nanoseconds from the previous packet's",
         [](nuv10synth::MerlTag &tag) { tag.pps = steadyTag(1).pps + halfTurn; }},
        {"PPS half a turn and one tic from the previous packet's",
         [](nuv10synth::MerlTag &tag) { tag.pps = steadyTag(1).pps - halfTurn + 1; }},
        {"PPS at its largest value",
         [](nuv10synth::MerlTag &tag) { tag.pps = std::numeric_limits<std::uint64_t>::max(); }},
        {"GPS second at its largest value",
         [](nuv10synth::MerlTag &tag) { tag.ext = std::numeric_limits<std::uint32_t>::max(); }},
        {"GPS second 0", [](nuv10synth::MerlTag &tag) { tag.ext = 0; }},
    };
    ScratchDir dir;
    writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\n");
    writeTextFile(dir / "leapseconds", "# no leap seconds\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> stream;
        std::vector<double> expected;
        for (int k = 0; k < 4; ++k) {
            nuv10synth::MerlTag tag = steadyTag(k);
            if (k == kDamaged)
                c.damage(tag);
            const std::vector<double> samples = samplesOfPacket(k);
            appendPacket(stream, tag, samples);
            expected.insert(expected.end(), samples.begin(), samples.end());
        }
        writeBytes(dir / "in.nuv", stream);
        fs::remove_all(dir / "out");

        const RunResult result =
            runGuarded({"-z", "-d", "-o", (dir / "out").string(), (dir / "in.nuv").string()},
                       dir.path(), {{"LEAPSECONDS", (dir / "leapseconds").string()}});
        EXPECT_EQ(result.status, 0) << result.stderrText;
        EXPECT_NE(result.stderrText.find("Debug: pakvert_pkt_timing: Large offset change"),
                  std::string::npos)
            << result.stderrText;
        const auto files = filesBelow(dir / "out");
        ASSERT_EQ(files.size(), 1u);
        const std::vector<MseedRecord> records = readMiniSeed(files.front());
        ASSERT_FALSE(records.empty());
        // 2024 = 1999 + 800,000,000 s; the start rests on the good offset.
        EXPECT_EQ(records.front().starttime,
                  (static_cast<std::int64_t>(kFirstExt) + nuv10synth::kEpoch1999) * 1000000);
        EXPECT_EQ(samplesBelow(dir / "out"), expected);
    }
}

namespace {

// A steady stream of three packets of channel HHZ in `dir`/in.nuv; returns
// its samples.
std::vector<double> writeSteadyStream(const ScratchDir &dir, const PacketNames &names = {}) {
    std::vector<std::uint8_t> stream;
    std::vector<double> all;
    for (int k = 0; k < 3; ++k) {
        const std::vector<double> samples = samplesOfPacket(k);
        appendPacket(stream, steadyTag(k), samples, names);
        all.insert(all.end(), samples.begin(), samples.end());
    }
    writeBytes(dir / "in.nuv", stream);
    return all;
}

bool runningAsRoot() { return geteuid() == 0; }

} // namespace

// The leap-second list is read at the first packet with a good clock. A list
// that cannot be read whole is reported and fails the run, which goes on
// with the entries read; a list that does not exist (or cannot be opened)
// is a warning only, as before. Nothing waits for a writer or reads forever.
TEST(HostileInput, LeapSecondFileThatIsNoListIsReportedAndTheRunGoesOn) {
    ScratchDir dir;
    writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\n");
    const std::vector<double> expected = writeSteadyStream(dir);
    const std::string listDir = (dir / "lists").string();
    fs::create_directory(listDir);
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = (dir / "missing").string();
    const std::string unreadable = (dir / "unreadable").string();
    writeTextFile(unreadable, "Leap 2016 Dec 31 23:59:60 + S\n");
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);

    struct Case {
        const char *name;
        std::string contents; // written to `path` when not empty
        std::string path;
        int status;
        std::string message;
    };
    const std::string list = (dir / "list").string();
    std::vector<Case> cases = {
        {"a good list", "Leap 2016 Dec 31 23:59:60 + S\n", list, 0, ""},
        {"second most negative", "Leap 2016 Dec 31 23:59:-2147483648 - S\n", list, 1,
         "Error: invalid leapsecond line - line 1\n"},
        {"second most positive",
         "Leap 2016 Dec 31 23:59:60 + S\nLeap 2016 Dec 31 23:59:2147483647 + S\n", list, 1,
         "Error: invalid leapsecond line - line 2\n"},
        {"day most negative", "Leap 2016 Dec -2147483648 23:59:60 + S\n", list, 1,
         "Error: invalid leapsecond line - line 1\n"},
        {"a device of NUL bytes", "", "/dev/zero", 1, "Error: invalid leapsecond line - line 1\n"},
        {"a directory", "", listDir, 1, "Error: invalid leapsecond file " + listDir + "\n"},
        {"a fifo nobody writes to", "", fifo, 1, "Error: invalid leapsecond file " + fifo + "\n"},
        {"a missing file", "", missing, 0,
         "Warning: unable to open leap second file: " + missing + "\n"},
    };
    // Root reads any file.
    if (!runningAsRoot())
        cases.push_back({"an unreadable file", "", unreadable, 0,
                         "Warning: unable to open leap second file: " + unreadable + "\n"});
    // Reading the tunnel device before it is configured fails.
    if (const int probe = open("/dev/net/tun", O_RDONLY); probe >= 0) {
        close(probe);
        cases.push_back({"a device that cannot be read", "", "/dev/net/tun", 1,
                         "Error: reading leap second file: /dev/net/tun\n"});
    }

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.contents.empty())
            writeTextFile(c.path, c.contents);
        fs::remove_all(dir / "out");
        const RunResult result =
            runGuarded({"-z", "-o", (dir / "out").string(), (dir / "in.nuv").string()}, dir.path(),
                       {{"LEAPSECONDS", c.path}});
        EXPECT_EQ(result.status, c.status) << result.stderrText;
        EXPECT_EQ(result.stderrText,
                  "Processing file " + (dir / "in.nuv").string() + " ...\n" + c.message);
        EXPECT_EQ(samplesBelow(dir / "out"), expected);
    }
}

// Map files that are no text file end the run with a message before any
// input is read, and a fifo that nobody writes to does not hold it.
TEST(HostileInput, MapFileThatIsNoTextFileEndsTheRunWithAMessage) {
    ScratchDir dir;
    writeSteadyStream(dir);
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string withNul = (dir / "nul.map").string();
    writeTextFile(withNul, "HHZ SYN1.XX.HHZ.00\n# a\0b\nBHZ SYN1.XX.BHZ.00\n"s);
    const std::string unreadable = (dir / "unreadable.map").string();
    writeTextFile(unreadable, "HHZ SYN1.XX.HHZ.00\n");
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);

    struct Case {
        std::string path;
        std::string messages;
    };
    std::vector<Case> cases = {
        {fifo,
         "Error: map file " + fifo + " maps no channel (lines \"CHANNEL STA.NET.CHA.LOC\")\n"},
        {"/dev/zero", "Error: map file /dev/zero line 1 holds a NUL byte: not a text file\n"},
        {withNul, "Error: map file " + withNul + " line 2 holds a NUL byte: not a text file\n"},
    };
    if (!runningAsRoot())
        cases.push_back({unreadable, "Error: Opening map file " + unreadable + " ferrno=13\n" +
                                         unreadable + ": Permission denied\n"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const RunResult result = runGuarded(
            {"-z", "-m", c.path, "-o", (dir / "out").string(), (dir / "in.nuv").string()},
            dir.path());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.stderrText, c.messages);
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

// A map line of more than 511 characters is refused whole, with the file and
// its line number: the tail of a long comment is no mapping of its own.
TEST(HostileInput, OverlongMapLineIsRefusedWholeNeverCutIntoLines) {
    ScratchDir dir;
    const std::vector<double> expected = writeSteadyStream(dir);
    const std::string map = (dir / "chan.map").string();
    const std::string mapping = "HHZ SYN1.XX.HHZ.00";
    const std::string other = "LHZ SYN1.XX.LHZ.00\n";
    const std::string refusal =
        "Error: map file " + map + " line 2: line longer than 511 characters, line ignored\n";
    const struct {
        const char *name;
        std::string lines;
        bool hhzMapped;
        std::string messages;
    } cases[] = {
        {"a mapping padded to 511 characters",
         other + mapping + std::string(511 - mapping.size(), ' ') + "\n", true, ""},
        {"a mapping padded to 512 characters",
         other + mapping + std::string(512 - mapping.size(), ' ') + "\n", false, refusal},
        {"a comment of 511 characters, then a mapping",
         other + "#" + std::string(510, '-') + "\n" + mapping + "\n", true, ""},
        {"a long comment whose tail looks like a mapping",
         other + "#" + std::string(510, '-') + mapping + "\n", false, refusal},
        {"a long comment without a newline at the end",
         other + "#" + std::string(1000, '-') + mapping, false, refusal},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeTextFile(map, c.lines);
        fs::remove_all(dir / "out");
        const RunResult result = runGuarded(
            {"-z", "-w", "-m", map, "-o", (dir / "out").string(), (dir / "in.nuv").string()},
            dir.path(), {{"LEAPSECONDS", "/dev/null"}});
        EXPECT_EQ(result.status, c.messages.empty() ? 0 : 1) << result.stderrText;
        EXPECT_EQ(result.stderrText, c.messages);
        EXPECT_EQ(samplesBelow(dir / "out"), c.hhzMapped ? expected : std::vector<double>{});
    }
}

// Station and channel names come from the packets' bytes. In messages every
// byte outside printable ASCII is written as \xNN, so a packet cannot start
// a new line or send a terminal control sequence; printable names, '/'
// included, are printed as they are.
TEST(HostileInput, PacketNamesAreEscapedInMessages) {
    ScratchDir dir;
    writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\n");
    const struct {
        PacketNames names;
        std::string printed; // station.channel
    } cases[] = {
        {{"HHZ", "AB/C"}, "AB/C.HHZ"},
        {{"H\nZ\x1b", "\x1b[2J"}, "\\x1b[2J.H\\x0aZ\\x1b"},
        {{"../\x7f\xff", "S\r\n"}, "S\\x0d\\x0a.../\\x7f\\xff"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.printed);
        std::vector<std::uint8_t> stream;
        // A zero sample interval: the packet is reported by its names and skipped.
        appendPacket(stream, steadyTag(0), samplesOfPacket(0), c.names, 0);
        writeBytes(dir / "in.nuv", stream);
        const RunResult result =
            runGuarded({"-z", "-o", (dir / "out").string(), (dir / "in.nuv").string()}, dir.path(),
                       {{"LEAPSECONDS", "/dev/null"}});
        EXPECT_EQ(result.status, 1);
        // A mapped channel whose packets were all skipped did appear.
        const std::string unused = c.names.channel == "HHZ"
                                       ? ""
                                       : "Warning: map file chan.map: channels in no input: HHZ "
                                         "(SYN1.XX.HHZ.00)\n";
        EXPECT_EQ(result.stderrText, "Processing file " + (dir / "in.nuv").string() +
                                         " ...\nWarning: stream " + c.printed +
                                         " has a zero sample interval (rate factor 0, "
                                         "multiplier 1); its packets are skipped\n" +
                                         unused);
    }
}

// A packet's names only select a line of the map file; the output path is
// built from that line's stream name. A channel name with '/' and ".." thus
// cannot move an output file.
TEST(HostileInput, PacketNamesDoNotChangeTheOutputPath) {
    ScratchDir dir;
    writeTextFile(dir / "chan.map", "../H/Z SYN1.XX.HHZ.00\n");
    const std::vector<double> expected = writeSteadyStream(dir, {"../H/Z", ""});
    fs::create_directory(dir / "work");
    const RunResult result = runGuarded({"-z", "-m", "../chan.map", "-o", "out", "../in.nuv"},
                                        dir / "work", {{"LEAPSECONDS", "/dev/null"}});
    EXPECT_EQ(result.status, 0) << result.stderrText;
    const auto files = filesBelow(dir.path());
    ASSERT_EQ(files.size(), 3u); // the map, the input, one output file
    EXPECT_EQ(files.back().parent_path(), dir / "work" / "out" / "SYN1.XX.HHZ.00");
    EXPECT_EQ(samplesBelow(dir / "work" / "out"), expected);
}
