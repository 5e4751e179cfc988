// End-to-end conversion: synthetic NUV10 streams through the real pakvert
// binary, every MiniSEED file read back with libmseed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "helpers.h"

namespace fs = std::filesystem;
using namespace pakvert_test;
using nuv10synth::ChannelSpec;
using nuv10synth::OwnedRecord;
using nuv10synth::SampleType;
using nuv10synth::Scenario;

namespace {

// Runs the real pakvert binary on NUV10 input generated by nuv10synth, with a channel map, and
// reads every MiniSEED output back to compare it with the packets that produced it. The Convert
// fixture gives each test a scratch directory, and its run() adds the map and output options. Each
// test must therefore write chan.map before calling run(). checkRecords walks one output file's
// records in order and gathers their samples, so it can derive each record's expected start time
// and compare the joined samples with the input. outputFile gives the path pakvert is expected to
// use: one directory per SNCL, named by the first packet's start.
ChannelSpec channel(const std::string &name, SampleType type, int perPacket = 100,
                    std::int16_t factor = 100, std::int16_t multiplier = 1) {
    ChannelSpec channelSpec;
    channelSpec.name = name;
    channelSpec.type = type;
    channelSpec.samplesPerPacket = perPacket;
    channelSpec.factor = factor;
    channelSpec.multiplier = multiplier;
    return channelSpec;
}

// What one output file must show. Tests build it by aggregate initialisation in member order, so
// the defaults cover the usual case: 4096-byte records, blockette 100 present, time not flagged
// questionable, and sequence numbers starting at 1.
struct Expected {
    std::string sncl; // STA.NET.CHA.LOC
    // MiniSEED data encoding code: the tests expect 11 (Steim-2) for integer samples, 4 for 32-bit
    // reals and 5 for 64-bit reals.
    int encoding;
    int reclen = 4096;
    bool b100 = true;
    bool questionable = false;
    // Sequence number of the first record; record k must carry firstSequence + k.
    int firstSequence = 1;
};

// Checks one channel's output file against the packets it was made from: one
// timeseries, every sample, identifiers, encoding, record length, start times
// record by record, sequence numbers and blockette 100.
void checkRecords(const std::vector<MseedRecord> &records,
                  const std::vector<const OwnedRecord *> &packets, const Expected &want) {
    // Both lists must be non-empty because front() of the packets is read below and the
    // comparisons need at least one record.
    ASSERT_FALSE(packets.empty());
    ASSERT_FALSE(records.empty());
    const std::vector<double> input = samplesOf(packets);
    // nsint is the sample interval in nanoseconds. For example, 10,000,000 gives 0.01 s, which is
    // 100 samples/s.
    const double interval = static_cast<double>(packets.front()->info.nsint) / 1e9;
    // Start of the whole timeseries in microseconds, the unit of the records' starttime.
    const std::int64_t start = std::llround(packets.front()->info.beg * 1e6);
    // The rate blockette 100 should hold, computed by the helper from the packets and compared
    // exactly as a float.
    const float rate = expectedAverageRate(packets);

    const std::string station = want.sncl.substr(0, want.sncl.find('.'));
    std::vector<double> output;
    for (size_t k = 0; k < records.size(); ++k) {
        SCOPED_TRACE("record " + std::to_string(k));
        const MseedRecord &rec = records[k];
        EXPECT_EQ(rec.reclen, want.reclen);
        EXPECT_EQ(rec.encoding, want.encoding);
        EXPECT_EQ(rec.sequence, want.firstSequence + static_cast<int>(k));
        EXPECT_EQ(rec.station + "." + rec.network + "." + rec.channel + "." + rec.location,
                  want.sncl);
        EXPECT_EQ(rec.quality, 'Q');
        // The tolerance scales with the interval, so the allowed error is one part in 10^9 of the
        // nominal rate at any rate.
        EXPECT_NEAR(rec.samprate, 1.0 / interval, 1e-9 / interval);
        // A record must start where the samples before it end. For example, after 250 samples at
        // 0.01 s, the next record starts 2,500,000 µs after start; one microsecond of rounding is
        // allowed.
        const auto expectedStart =
            start + std::llround(static_cast<double>(output.size()) * interval * 1e6);
        EXPECT_LE(std::llabs(rec.starttime - expectedStart), 1);
        EXPECT_EQ(rec.hasB100, want.b100);
        // The rate is only compared when the blockette is both wanted and present; a missing one
        // has already failed the line above.
        if (want.b100 && rec.hasB100) {
            EXPECT_EQ(rec.b100Rate, rate);
        }
        // Bit 0x80 of the data-quality flags marks the time tag as questionable; it must be set
        // exactly when the case expects it.
        EXPECT_EQ((rec.dqFlags & 0x80) != 0, want.questionable);
        output.insert(output.end(), rec.samples.begin(), rec.samples.end());
    }
    // Exact comparison of the joined samples, so the result does not depend on how samples were
    // divided among records.
    EXPECT_EQ(output, input);
}

// Reads the whole file, and names it in any failure message through the trace.
void checkTimeseries(const fs::path &file, const std::vector<const OwnedRecord *> &packets,
                     const Expected &want) {
    SCOPED_TRACE(file.string());
    checkRecords(readMiniSeed(file), packets, want);
}

// For example, out/SYN1.XX.HHZ.00/SYN1.XX.HHZ.00 followed by a dot and fileTime of the first
// packet's start.
fs::path outputFile(const fs::path &outdir, const std::string &sncl, double beg) {
    return outdir / sncl / (sncl + "." + fileTime(beg));
}

class Convert : public ::testing::Test {
  protected:
    ScratchDir dir;
    fs::path out() const { return dir / "out"; }
    // Puts -z, the map file in the scratch directory and the output directory before the test's
    // own arguments, and runs with the scratch directory as the working directory.
    RunResult run(std::vector<std::string> args) {
        args.insert(args.begin(), {"-z", "-m", (dir / "chan.map").string(), "-o", out().string()});
        return runPakvert(args, dir.path());
    }
};

} // namespace

TEST_F(Convert, InterleavedChannelsOfEverySampleTypeComeBackSampleForSample) {
    // 64-bit reals exist only in header subformat 3, 8-bit integers only in
    // the others: two digitizers, one input.
    Scenario scenario;
    scenario.packets = 40;
    scenario.channels = {channel("HHZ", SampleType::Int32), channel("HHN", SampleType::Int16, 250),
                         channel("HHE", SampleType::Int8, 500),
                         channel("LDB", SampleType::Real32, 120, 40)};
    // A copy keeps the packet count and digitizer settings, but switches to subformat 3 with a
    // single 64-bit real channel.
    Scenario reals = scenario;
    reals.digitizer.subformat = 3;
    reals.channels = {channel("LDA", SampleType::Real64, 80, 20)};
    // Extremes of the narrow types: their minima must come back sign-extended.
    // (Steim-2 cannot state a 32-bit integer's full swing, so those stay noise.)
    for (Scenario *each : {&scenario, &reals}) {
        for (ChannelSpec &channelSpec : each->channels) {
            channelSpec.limits = channelSpec.type != SampleType::Int32;
        }
    }
    // Both record lists are merged so that recordsOf can find LDA's packets alongside the others.
    auto records = writeStream(scenario, dir / "a.nuv");
    for (auto &record : writeStream(reals, dir / "b.nuv")) {
        records.push_back(std::move(record));
    }
    {
        // The inner scope closes the output stream, so in.nuv is flushed before pakvert reads it;
        // the file is a.nuv followed byte for byte by b.nuv.
        std::ofstream in(dir / "in.nuv", std::ios::binary);
        in << std::ifstream(dir / "a.nuv", std::ios::binary).rdbuf()
           << std::ifstream(dir / "b.nuv", std::ios::binary).rdbuf();
    }
    // The map includes a comment line, a blank line and a trailing extra field on the HHE line.
    // The test expects all five channels converted despite them.
    writeTextFile(dir / "chan.map", "# channel map\n"
                                    "HHZ SYN1.XX.HHZ.00\n"
                                    "HHN SYN1.XX.HHN.00\n"
                                    "\n"
                                    "HHE SYN1.XX.HHE.00 extra\n"
                                    "LDA SYN1.XX.LDA.10\n"
                                    "LDB SYN1.XX.LDB.10\n");
    const RunResult result = run({(dir / "in.nuv").string()});
    ASSERT_EQ(result.status, 0) << result.stderrText;

    struct Case {
        const char *name;
        const char *sncl;
        int encoding;
    };
    // Each integer width comes back Steim-2 encoded, while the reals keep their own encodings (5
    // for 64-bit, 4 for 32-bit).
    const Case cases[] = {{"HHZ", "SYN1.XX.HHZ.00", 11},
                          {"HHN", "SYN1.XX.HHN.00", 11},
                          {"HHE", "SYN1.XX.HHE.00", 11},
                          {"LDA", "SYN1.XX.LDA.10", 5},
                          {"LDB", "SYN1.XX.LDB.10", 4}};
    // One file per mapped channel and no others.
    EXPECT_EQ(filesBelow(out()).size(), std::size(cases));
    for (const Case &c : cases) {
        const auto packets = recordsOf(records, c.name);
        const double beg = packets.front()->info.beg;
        checkTimeseries(outputFile(out(), c.sncl, beg), packets, {c.sncl, c.encoding});
    }
}

TEST_F(Convert, BlockSizesAndTimingOptionOneWithoutBlockette100) {
    struct Case {
        std::vector<std::string> options;
        int reclen;
        bool b100;
    };
    // -b sets the record length; -T 1 drops blockette 100, with the default length of 4096 when -b
    // is absent.
    const Case cases[] = {{{"-b", "256"}, 256, true},
                          {{"-b", "8192"}, 8192, true},
                          {{"-T", "1"}, 4096, false},
                          {{"-b", "512", "-T", "1"}, 512, false}};
    Scenario scenario;
    scenario.packets = 30;
    scenario.channels = {channel("HHZ", SampleType::Int32, 200)};
    const auto records = writeStream(scenario, dir / "in.nuv");
    writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\n");
    const auto packets = recordsOf(records, "HHZ");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options.front() + " " + c.options[1]);
        // Output is cleared for each case. Otherwise the run would continue the earlier file, and
        // its sequence numbers would not start at 1, as the continuation test shows.
        fs::remove_all(out());
        std::vector<std::string> args = c.options;
        args.push_back((dir / "in.nuv").string());
        const RunResult result = run(args);
        ASSERT_EQ(result.status, 0) << result.stderrText;
        Expected want{"SYN1.XX.HHZ.00", 11, c.reclen, c.b100};
        checkTimeseries(outputFile(out(), want.sncl, packets.front()->info.beg), packets, want);
    }
}

TEST_F(Convert, InitialOffsetMarksEveryRecordQuestionable) {
    Scenario scenario;
    scenario.packets = 20;
    scenario.channels = {channel("HHZ", SampleType::Int32)};
    const auto records = writeStream(scenario, dir / "in.nuv");
    writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\n");
    // -O 5 must set the questionable-time flag on every record of the single output file.
    const RunResult result = run({"-O", "5", (dir / "in.nuv").string()});
    ASSERT_EQ(result.status, 0) << result.stderrText;
    const auto files = filesBelow(out());
    ASSERT_EQ(files.size(), 1u);
    const auto mseed = readMiniSeed(files.front());
    ASSERT_FALSE(mseed.empty());
    for (const MseedRecord &rec : mseed) {
        EXPECT_EQ(rec.dqFlags & 0x80, 0x80);
    }
}

TEST_F(Convert, UnmappedChannelsAreSkippedAndATwentySeventhMapEntryIsRefused) {
    // 27 distinct names: the table holds 26, the last gets no record and
    // fails the run, since its stream would be lost.
    std::string map;
    // Builds 27 map lines. For example, k = 7 gives "C07 SYN1.XX.C07.00".
    for (int k = 1; k <= 27; ++k) {
        char line[64];
        std::snprintf(line, sizeof line, "C%02d SYN1.XX.C%02d.00\n", k, k);
        map += line;
    }
    writeTextFile(dir / "chan.map", map);
    Scenario scenario;
    scenario.packets = 10;
    // C27 is in the map but refused as the 27th entry, and BHZ is not in the map at all; C01 and
    // C26 fit in the table.
    scenario.channels = {channel("C01", SampleType::Int32), channel("C26", SampleType::Int16),
                         channel("C27", SampleType::Int32), channel("BHZ", SampleType::Int32)};
    const auto records = writeStream(scenario, dir / "in.nuv");
    const RunResult result = run({(dir / "in.nuv").string()});
    // The refused C27 entry makes the run fail, while the other channels are still written.
    EXPECT_EQ(result.status, 1) << result.stderrText;
    EXPECT_NE(result.stderrText.find("line 27: more than 26 channels, line ignored\n"),
              std::string::npos)
        << result.stderrText;
    EXPECT_TRUE(fs::is_directory(out() / "SYN1.XX.C01.00"));
    EXPECT_TRUE(fs::is_directory(out() / "SYN1.XX.C26.00"));
    EXPECT_FALSE(fs::exists(out() / "SYN1.XX.C27.00"));
    // Only C01 and C26 produce files; neither BHZ nor C27 leaves any output.
    EXPECT_EQ(filesBelow(out()).size(), 2u);
    const auto c26 = recordsOf(records, "C26");
    checkTimeseries(outputFile(out(), "SYN1.XX.C26.00", c26.front()->info.beg), c26,
                    {"SYN1.XX.C26.00", 11});
}

TEST_F(Convert, BlankInChannelNameMatchesUnderscoreInMap) {
    Scenario scenario;
    scenario.packets = 10;
    // The channel name in the packets contains a blank, and the map writes that blank as an
    // underscore.
    scenario.channels = {channel("HH Z", SampleType::Int32)};
    const auto records = writeStream(scenario, dir / "in.nuv");
    writeTextFile(dir / "chan.map", "HH_Z SYN1.XX.HHZ.00\n");
    const RunResult result = run({(dir / "in.nuv").string()});
    ASSERT_EQ(result.status, 0) << result.stderrText;
    const auto packets = recordsOf(records, "HH Z");
    checkTimeseries(outputFile(out(), "SYN1.XX.HHZ.00", packets.front()->info.beg), packets,
                    {"SYN1.XX.HHZ.00", 11});
}

TEST_F(Convert, TimeseriesContinuedInSecondInputRewritesTheFileLonger) {
    Scenario scenario;
    scenario.packets = 60;
    scenario.channels = {channel("HHZ", SampleType::Int32, 400)};
    std::vector<std::uint8_t> stream;
    std::vector<OwnedRecord> all;
    std::string error;
    // generateToMemory returns the raw bytes and the records, including each packet's byte offset,
    // which is needed to cut the stream.
    ASSERT_TRUE(nuv10synth::generateToMemory(scenario, stream, all, error)) << error;
    // Split the stream between packets 25 and 26.
    const auto split = all[25].info.byteOffset;
    writeTextFile(dir / "a.nuv", std::string(stream.begin(), stream.begin() + split));
    writeTextFile(dir / "b.nuv", std::string(stream.begin() + split, stream.end()));
    writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\n");
    const auto packets = recordsOf(all, "HHZ");
    const fs::path file = outputFile(out(), "SYN1.XX.HHZ.00", packets.front()->info.beg);

    // First run: only a.nuv. Its file size and record count are kept to compare with the second
    // run.
    RunResult result = run({(dir / "a.nuv").string()});
    ASSERT_EQ(result.status, 0) << result.stderrText;
    const auto firstSize = fs::file_size(file);
    const int firstRecords = static_cast<int>(readMiniSeed(file).size());
    checkTimeseries(file, {packets.begin(), packets.begin() + 25}, {"SYN1.XX.HHZ.00", 11});

    // The second run gets both inputs and writes into the same output directory, so it finds the
    // file of the first run.
    result = run({(dir / "a.nuv").string(), (dir / "b.nuv").string()});
    ASSERT_EQ(result.status, 0) << result.stderrText;
    EXPECT_GT(fs::file_size(file), firstSize);
    EXPECT_EQ(filesBelow(out()).size(), 1u);
    // Written whole again; the sequence numbers carry on from the first
    // write, and the blockette keeps the rate of that write.
    const std::vector<MseedRecord> records = readMiniSeed(file);
    ASSERT_FALSE(records.empty());
    const float firstRate = expectedAverageRate({packets.begin(), packets.begin() + 25});
    std::vector<double> output;
    for (size_t k = 0; k < records.size(); ++k) {
        // For example, if the first write held 40 records, the rewritten file's records are
        // numbered 41, 42, and so on.
        EXPECT_EQ(records[k].sequence, firstRecords + static_cast<int>(k) + 1);
        // The rate in blockette 100 is the one computed from the first 25 packets, not from all of
        // them.
        EXPECT_EQ(records[k].b100Rate, firstRate);
        output.insert(output.end(), records[k].samples.begin(), records[k].samples.end());
    }
    EXPECT_EQ(output, samplesOf(packets));
}

TEST_F(Convert, SlowAndFractionalRatesAreStatedExactly) {
    Scenario scenario;
    scenario.packets = 12;
    // The factor and multiplier given here are overwritten by rateToWords just below, from the
    // decimal rate text; the test stops if a rate cannot be expressed.
    ChannelSpec slow = channel("LHZ", SampleType::Int32, 30, -10, 1); // 0.1 sps
    ChannelSpec frac = channel("MHZ", SampleType::Int32, 30, 3, 2);   // 1.5 sps
    ChannelSpec four = channel("VHZ", SampleType::Int32, 30, 2, 5);   // 0.4 sps
    ASSERT_TRUE(nuv10synth::rateToWords("0.1", slow.factor, slow.multiplier));
    ASSERT_TRUE(nuv10synth::rateToWords("1.5", frac.factor, frac.multiplier));
    ASSERT_TRUE(nuv10synth::rateToWords("0.4", four.factor, four.multiplier));
    scenario.channels = {slow, frac, four};
    const auto records = writeStream(scenario, dir / "in.nuv");
    writeTextFile(dir / "chan.map", "LHZ SYN1.XX.LHZ.00\nMHZ SYN1.XX.MHZ.00\nVHZ SYN1.XX.VHZ.00\n");
    // 256-byte records make sure each slow channel spans more than one record, so the rate is
    // checked on several records.
    const RunResult result = run({"-b", "256", (dir / "in.nuv").string()});
    ASSERT_EQ(result.status, 0) << result.stderrText;
    struct Case {
        const char *name;
        double rate;
    };
    for (const Case c : {Case{"LHZ", 0.1}, Case{"MHZ", 1.5}, Case{"VHZ", 0.4}}) {
        SCOPED_TRACE(c.name);
        const std::string sncl = std::string("SYN1.XX.") + c.name + ".00";
        const auto packets = recordsOf(records, c.name);
        const fs::path file = outputFile(out(), sncl, packets.front()->info.beg);
        const auto mseed = readMiniSeed(file);
        ASSERT_GT(mseed.size(), 1u);
        for (const MseedRecord &rec : mseed) {
            // Each record's rate must match the decimal rate within a few ulps, not just be close
            // to it.
            EXPECT_DOUBLE_EQ(rec.samprate, c.rate);
        }
        checkTimeseries(file, packets, {sncl, 11, 256});
    }
}

TEST_F(Convert, StatisticsListEveryMappedChannel) {
    Scenario scenario;
    scenario.packets = 10;
    scenario.channels = {channel("HHZ", SampleType::Int32)};
    const auto records = writeStream(scenario, dir / "in.nuv");
    writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\nHHN SYN1.XX.HHN.00\n");
    // -s prints per-channel statistics after a "File Stats" header on stderr.
    const RunResult result = run({"-s", (dir / "in.nuv").string()});
    ASSERT_EQ(result.status, 0) << result.stderrText;
    const auto &first = records.front().info;
    // Expected offset from the first packet's ext and pps words. For example, ext = 2 and pps =
    // 100 give (2,000,000,000 − 1,000,000) / 10,000 = 199,900.
    const long long offsetTics = (static_cast<long long>(first.ext) * 1000000000LL -
                                  static_cast<long long>(first.pps) * 10000) /
                                 10000;
    const std::string stats = "File Stats: file=" + (dir / "in.nuv").string() + "\n";
    const auto at = result.stderrText.find(stats);
    ASSERT_NE(at, std::string::npos) << result.stderrText;
    const std::string rest = result.stderrText.substr(at + stats.size());
    // 10 packets of 100 samples give 1000. The max|error| value after this prefix is not checked.
    const std::string active = " SYN1.XX.HHZ.00 #samples=1000 max|error|=";
    ASSERT_EQ(rest.compare(0, active.size(), active), 0) << rest;
    // One offset is expected for both first and last, since all packets of the synthetic stream
    // share it.
    const std::string activeTail =
        " is_sequential=YES first_valid_offset=" + std::to_string(offsetTics) +
        " last_valid_offset=" + std::to_string(offsetTics) + "\n";
    const auto lineEnd = rest.find('\n');
    EXPECT_EQ(rest.substr(0, lineEnd + 1).ends_with(activeTail), true) << rest;
    // The map entry HHN, which has no packets, still gets a statistics line with zero samples. It
    // is followed by a warning naming the map file and the unused channel.
    EXPECT_EQ(rest.substr(lineEnd + 1),
              " SYN1.XX.HHN.00 #samples=0 max|error|=n/a@1970.001 00:00:00.0000 "
              "is_sequential=NO first_valid_offset=0 last_valid_offset=0\n"
              "Warning: map file " +
                  (dir / "chan.map").string() + ": channels in no input: HHN (SYN1.XX.HHN.00)\n");
}

TEST_F(Convert, UnwritableOutputIsAFailure) {
    Scenario scenario;
    scenario.packets = 10;
    scenario.channels = {channel("HHZ", SampleType::Int32)};
    const auto records = writeStream(scenario, dir / "in.nuv");
    writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\n");

    // The output directory's parent is a regular file: not even root can create it.
    writeTextFile(dir / "plain", "x");
    // runPakvert is called directly because the fixture's run() would use a different output
    // directory; here the output directory sits under a regular file.
    RunResult result = runPakvert({"-z", "-m", (dir / "chan.map").string(), "-o",
                                   (dir / "plain" / "out").string(), (dir / "in.nuv").string()},
                                  dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.stderrText.find("Error: Cannot create directory"), std::string::npos)
        << result.stderrText;

    // The output file is a device that is always full.
    const std::string sncl = "SYN1.XX.HHZ.00";
    const fs::path file = outputFile(out(), sncl, records.front().info.beg);
    // The parent directories are created so the symlink can sit exactly where pakvert will open
    // its output file.
    fs::create_directories(file.parent_path());
    // Writes to /dev/full fail with no space left, so the conversion has to report a write error
    // and exit with 1.
    fs::create_symlink("/dev/full", file);
    result = run({(dir / "in.nuv").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.stderrText.find("Error: pakvert_cvt_and_out: Writing miniseed output"),
              std::string::npos)
        << result.stderrText;
}

TEST_F(Convert, TimeseriesWithoutStartOffsetLeavesAnEmptyFileAndFailsTheRun) {
    // Packets without a good clock whose offset (ext - pps) is 0 cannot fix a
    // start time.
    std::vector<std::uint8_t> stream;
    std::string error;
    const std::vector<double> samples(100, 7.0);
    for (int k = 0; k < 5; ++k) {
        nuv10synth::CommonHeader header;
        // Each packet is built by hand: subformat 7, a Merl time tag with ext and pps both 0, no
        // clock status bit set, sys advancing 100000 per packet, and seqno counting from 1.
        header.subformat = 7;
        header.begin.family = nuv10synth::TagFamily::Merl;
        header.begin.merl.ext = 0;
        header.begin.merl.pps = 0;
        header.begin.merl.sys = 1000 + static_cast<std::uint64_t>(k) * 100000;
        header.begin.merl.status = nuv10synth::merlStatusWord(
            nuv10synth::ClockStatus{false, false, false, false, false, false, 0});
        header.seqno = static_cast<std::uint32_t>(k + 1);
        nuv10synth::TsBody body;
        // Copies exactly three characters into the stream name, with no terminator added.
        std::copy_n("HHZ", 3, body.stream);
        // Looks up the descriptor word for 32-bit integers under subformat 7; the test stops if
        // there is none.
        ASSERT_TRUE(nuv10synth::descriptorFor(SampleType::Int32, 7, body.descriptor));
        body.type = SampleType::Int32;
        body.samples = samples;
        ASSERT_TRUE(nuv10synth::encodeTsPacket(header, body, stream, error)) << error;
    }
    writeTextFile(dir / "in.nuv", std::string(stream.begin(), stream.end()));
    writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\n");
    const RunResult result = run({(dir / "in.nuv").string()});
    EXPECT_EQ(result.status, 1) << result.stderrText;
    // Five packets of 100 samples give the 500 in the message.
    EXPECT_NE(result.stderrText.find("Error: SYN1.XX.HHZ.00: 500 samples from "), std::string::npos)
        << result.stderrText;
    const auto files = filesBelow(out());
    // The output file exists but is empty, because no start time could be fixed.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::file_size(files.front()), 0u);
}

TEST_F(Convert, SampleTypeChangeWithinChannelIsRefused) {
    // The first half of the channel is 32-bit integers; then 16-bit integers
    // (same buffer, accepted) and 32-bit reals (refused).
    Scenario ints;
    ints.packets = 10;
    ints.channels = {channel("HHZ", SampleType::Int32)};
    std::vector<std::uint8_t> stream;
    std::vector<OwnedRecord> first;
    std::string error;
    ASSERT_TRUE(nuv10synth::generateToMemory(ints, stream, first, error)) << error;

    // Appends a continuation of HHZ with another sample type. Start time and sys counter both move
    // on by packetsBefore seconds, so the new packets follow the earlier ones.
    auto continued = [&](SampleType type, std::int64_t packetsBefore) {
        Scenario next = ints;
        next.channels = {channel("HHZ", type)};
        next.digitizer.startNanos += packetsBefore * nuv10synth::kNanosPerSecond;
        next.digitizer.sysAtStart +=
            static_cast<std::uint64_t>(packetsBefore) * nuv10synth::kTicsPerSecond;
        std::vector<std::uint8_t> bytes;
        std::vector<OwnedRecord> records;
        EXPECT_TRUE(nuv10synth::generateToMemory(next, bytes, records, error)) << error;
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        return records;
    };
    // 16-bit integers from second 10 on are accepted into the same timeseries; 32-bit reals from
    // second 20 on are refused.
    const auto shorts = continued(SampleType::Int16, 10);
    continued(SampleType::Real32, 20);
    writeTextFile(dir / "in.nuv", std::string(stream.begin(), stream.end()));
    writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\n");
    const RunResult result = run({(dir / "in.nuv").string()});
    EXPECT_EQ(result.status, 1);
    size_t warnings = 0;
    // Counts every occurrence of "does not match". Only one refusal message is expected, however
    // many real packets follow.
    for (auto at = result.stderrText.find("does not match"); at != std::string::npos;
         at = result.stderrText.find("does not match", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << result.stderrText;

    // The file must hold the 32-bit and 16-bit packets' samples in order, with nothing from the
    // refused reals.
    std::vector<const OwnedRecord *> accepted = recordsOf(first, "HHZ");
    for (const auto *record : recordsOf(shorts, "HHZ")) {
        accepted.push_back(record);
    }
    const auto files = filesBelow(out());
    ASSERT_EQ(files.size(), 1u);
    std::vector<double> output;
    for (const MseedRecord &rec : readMiniSeed(files.front())) {
        EXPECT_EQ(rec.encoding, 11);
        output.insert(output.end(), rec.samples.begin(), rec.samples.end());
    }
    EXPECT_EQ(output, samplesOf(accepted));
}

TEST_F(Convert, SampleRateChangeBeginsATimeseriesWithItsOwnRate) {
    // 30 s of HHZ at 100 samples/s, then 30 s at 50 (or, the neighbour, at
    // 100 again), the clock running on.
    writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\n");
    const std::string sncl = "SYN1.XX.HHZ.00";
    struct Case {
        std::vector<std::string> options;
        std::int16_t secondRate;
        bool twoInputs; // the second rate begins the second input
    };
    const Case cases[] = {
        {{"-T", "0"}, 50, false}, {{"-T", "1"}, 50, false},  {{"-T", "0", "-w"}, 50, false},
        {{"-T", "0"}, 50, true},  {{"-T", "0"}, 100, false}, {{"-T", "1"}, 100, false},
    };
    for (const Case &c : cases) {
        // Only the cases ending in -w suppress the rate-change warning.
        const bool warned = c.options.back() != "-w";
        SCOPED_TRACE(c.options[1] + (warned ? "" : " -w") + " to " + std::to_string(c.secondRate) +
                     (c.twoInputs ? " in two inputs" : ""));
        Scenario first;
        first.packets = 30;
        first.channels = {channel("HHZ", SampleType::Int32)};
        std::vector<std::uint8_t> stream;
        std::vector<OwnedRecord> before;
        std::vector<OwnedRecord> after;
        std::string error;
        ASSERT_TRUE(nuv10synth::generateToMemory(first, stream, before, error)) << error;
        Scenario second = first;
        // At 50 samples/s, a 100-sample packet lasts 2 s. So 30 × 50 / 100 = 15 packets fill the
        // same 30 s, while at 100 it stays 30 packets.
        second.packets = 30 * c.secondRate / 100;
        second.channels = {channel("HHZ", SampleType::Int32, 100, c.secondRate)};
        // The second part starts 30 s later, continues the sequence numbers, and uses another
        // seed, so its samples differ.
        second.digitizer.startNanos += 30 * nuv10synth::kNanosPerSecond;
        second.digitizer.sysAtStart += 30 * nuv10synth::kTicsPerSecond;
        second.digitizer.firstSeqno += 30;
        second.seed = 2;
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(nuv10synth::generateToMemory(second, bytes, after, error)) << error;
        std::vector<std::string> args = c.options;
        if (c.twoInputs) {
            writeTextFile(dir / "a.nuv", std::string(stream.begin(), stream.end()));
            writeTextFile(dir / "b.nuv", std::string(bytes.begin(), bytes.end()));
            args.insert(args.end(), {(dir / "a.nuv").string(), (dir / "b.nuv").string()});
        } else {
            stream.insert(stream.end(), bytes.begin(), bytes.end());
            writeTextFile(dir / "in.nuv", std::string(stream.begin(), stream.end()));
            args.push_back((dir / "in.nuv").string());
        }
        // Clears the output so each case starts without a file to continue.
        fs::remove_all(out());

        const RunResult result = run(args);
        EXPECT_EQ(result.status, 0) << result.stderrText;
        const std::string warning = "Warning: " + sncl +
                                    ": sample rate changes from 100 to 50 samples/s at "
                                    "2024.061 00:00:30.0000; a new timeseries begins\n";
        // The warning is expected once only when the rate really changes and -w is absent; in
        // every other case it must not appear.
        EXPECT_EQ(count(result.stderrText, warning), c.secondRate == 50 && warned ? 1u : 0u)
            << result.stderrText;

        const auto head = recordsOf(before, "HHZ");
        const auto tail = recordsOf(after, "HHZ");
        // -T 0 keeps blockette 100, while -T 1 drops it.
        const bool b100 = c.options[1] == "0";
        const fs::path firstFile = outputFile(out(), sncl, head.front()->info.beg);
        // With no rate change, the sixty seconds form one timeseries in one file.
        if (c.secondRate == 100) {
            std::vector<const OwnedRecord *> all = head;
            all.insert(all.end(), tail.begin(), tail.end());
            EXPECT_EQ(filesBelow(out()), std::vector<fs::path>{firstFile});
            checkTimeseries(firstFile, all, {sncl, 11, 4096, b100});
            continue;
        }
        // Two traces, each at its own rate with every sample at its time, in
        // the file of the input (or of the timeseries that goes on into the
        // second input, rewritten there with the new one after it).
        EXPECT_EQ(filesBelow(out()), std::vector<fs::path>{firstFile});
        const std::vector<MseedRecord> records = readMiniSeed(firstFile);
        // The new trace begins at the first record whose rate is not 100.
        const auto change = std::find_if(records.begin(), records.end(),
                                         [](const MseedRecord &r) { return r.samprate != 100; });
        // The timeseries written at the first input's end and again at the
        // second's has its records numbered on from the first write; the
        // record numbers run on across the change.
        const int firstRecords = static_cast<int>(change - records.begin());
        // With two inputs, the first timeseries is written at the end of the first input and again
        // at the end of the second. Its records are therefore numbered on from the first write,
        // and the new trace continues from there.
        const int firstSequence = c.twoInputs ? 1 + firstRecords : 1;
        checkRecords({records.begin(), change}, head, {sncl, 11, 4096, b100, false, firstSequence});
        checkRecords({change, records.end()}, tail,
                     {sncl, 11, 4096, b100, false, firstSequence + firstRecords});
    }
}
