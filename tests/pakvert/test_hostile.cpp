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

// Every sample of every file below `dir`, in file and record order.
std::vector<double> samplesWritten(const fs::path &dir) {
    std::vector<double> samples;
    for (const fs::path &file : filesBelow(dir)) {
        for (const MseedRecord &record : readMiniSeed(file))
            samples.insert(samples.end(), record.samples.begin(), record.samples.end());
    }
    return samples;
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
        EXPECT_EQ(samplesWritten(dir / "out"), expected);
    }
}
