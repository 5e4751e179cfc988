// A station's archive converted as operators do: several inputs in one run.
// Every sample of the packets the converter keeps must stand in exactly one
// output file, whatever breaks the timeseries and wherever the inputs are
// split; packets it drops are counted; records say what is known about time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "helpers.h"
#include "kit.h"

namespace fs = std::filesystem;
using namespace pakvert_test;
using nuv10synth::ChannelSpec;
using nuv10synth::ClockStatus;
using nuv10synth::Event;
using nuv10synth::EventKind;
using nuv10synth::OwnedRecord;
using nuv10synth::SampleType;
using nuv10synth::Scenario;
using nuv10synth::TagField;

namespace {

const std::string kSncl = "SYN1.XX.HHZ.00";

Scenario station(std::int64_t packets, int rate = 4, int perPacket = 4) {
    return singleChannel(packets, rate, perPacket);
}

// A sample and its time, in units of a tenth of the shortest interval used
// here, so that time stamps that a repair moves by a few hundred microseconds
// still name the same sample.
using Sample = std::pair<long long, double>;

long long timeKey(double seconds) { return std::llround(seconds * 100.0); }

// The samples of the packets the converter keeps: originals only, and none
// recorded while the digitizer rebooted without a clock; only those of
// records that begin before byte `end` of the stream.
std::vector<Sample> keptSamples(const std::vector<OwnedRecord> &records,
                                std::uint64_t end = UINT64_MAX) {
    std::vector<Sample> samples;
    for (const OwnedRecord &record : records) {
        const auto &info = record.info;
        if (info.byteOffset >= end || info.kind != nuv10synth::RecordKind::TimeSeries ||
            info.copy != 0 || (!info.status.init && !info.status.avail)) {
            continue;
        }
        const double interval = static_cast<double>(info.nsint) / 1e9;
        for (size_t k = 0; k < info.samples.size(); ++k) {
            samples.emplace_back(timeKey(info.beg + static_cast<double>(k) * interval),
                                 info.samples[k]);
        }
    }
    std::sort(samples.begin(), samples.end());
    return samples;
}

// Every sample of every MiniSEED file of the stream, with its time.
std::vector<Sample> writtenSamples(const fs::path &outdir, const std::string &sncl = kSncl) {
    std::vector<Sample> samples;
    for (const fs::path &file : filesBelow(outdir / sncl)) {
        for (const MseedRecord &record : readMiniSeed(file)) {
            for (size_t k = 0; k < record.samples.size(); ++k) {
                const double seconds = static_cast<double>(record.starttime) / 1e6 +
                                       static_cast<double>(k) / record.samprate;
                samples.emplace_back(timeKey(seconds), record.samples[k]);
            }
        }
    }
    std::sort(samples.begin(), samples.end());
    return samples;
}

class Archive : public GeneratedStreamTest {
  protected:
    fs::path out() const { return dir / "out"; }

    RunResult run(std::vector<std::string> args, const std::vector<std::string> &inputs) {
        std::vector<std::string> all{"-z", "-m", (dir / "chan.map").string(), "-o", out().string()};
        all.insert(all.end(), args.begin(), args.end());
        all.insert(all.end(), inputs.begin(), inputs.end());
        fs::remove_all(out());
        return runPakvert(all, dir.path(), {{"LEAPSECONDS", (dir / "leapseconds").string()}});
    }
};

} // namespace

TEST_F(Archive, EverySampleStandsInExactlyOneFileWhereverTheInputsAreSplit) {
    // In the first part: a gap, a reboot, and from packet 16 a system time
    // 300 us ahead (a break under timing option 1 only).
    Scenario scenario = station(40);
    Event gap = eventAt(EventKind::Gap, 5);
    gap.gapPackets = 2;
    Event reboot = eventAt(EventKind::Reboot, 10);
    reboot.down = 2;
    Event late = eventAt(EventKind::TagChange, 16, 0);
    late.sysDelta = 30;
    scenario.events = {gap, reboot, late};
    generate(scenario);
    const std::vector<Sample> expected = keptSamples(records);
    ASSERT_GT(expected.size(), 100u);

    struct Case {
        const char *name;
        std::vector<std::int64_t> splits;
    };
    const Case cases[] = {
        {"one input", {}},
        {"two inputs", {20}},
        {"three inputs", {20, 30}},
        {"split inside the timeseries after the gap", {8, 30}},
        {"split right after the reboot", {12}},
    };
    for (const char *option : {"0", "1"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string("-T ") + option + ", " + c.name);
            const RunResult result = run({"-T", option}, split(c.splits));
            EXPECT_EQ(result.status, 0) << result.stderrText;
            EXPECT_EQ(writtenSamples(out()), expected);
            for (const fs::path &file : filesBelow(out())) {
                EXPECT_GT(fs::file_size(file), 0u) << file;
            }
        }
    }
}

TEST_F(Archive, EarlierTimeseriesInTheSameFileSurvivesTheRewriteOfTheNext) {
    // At 100 samples/s with 10-sample packets, the timeseries after a gap at
    // packet 1 begins in the same second as the first one: both inputs'
    // files have the same name, and the first timeseries must stay in it.
    Scenario scenario = station(30, 100, 10);
    Event gap = eventAt(EventKind::Gap, 1);
    gap.gapSamples = 20;
    scenario.events = {gap};
    generate(scenario);
    const RunResult result = run({}, split({15}));
    ASSERT_EQ(result.status, 0) << result.stderrText;
    EXPECT_EQ(filesBelow(out()).size(), 1u);
    EXPECT_EQ(writtenSamples(out()), keptSamples(records));
}

TEST_F(Archive, FailedRewriteKeepsTheEarlierCopy) {
    // The first input breaks at a gap: its file holds the first timeseries
    // and the start of the second. The second input's full copy of that
    // timeseries cannot be written (a directory stands where its file
    // would go), so the earlier copy must stay.
    Scenario scenario = station(20);
    Event gap = eventAt(EventKind::Gap, 5);
    gap.gapPackets = 1;
    scenario.events = {gap};
    generate(scenario);
    const auto inputs = split({12});
    const auto secondStart = std::find_if(records.begin(), records.end(),
                                          [](const auto &r) { return r.info.packetIndex == 5; });
    ASSERT_NE(secondStart, records.end());
    fs::create_directories(out() / kSncl / (kSncl + "." + fileTime(secondStart->info.beg)) / "x");
    std::vector<std::string> args{"-z", "-m", (dir / "chan.map").string(), "-o", out().string()};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const RunResult result =
        runPakvert(args, dir.path(), {{"LEAPSECONDS", (dir / "leapseconds").string()}});
    EXPECT_EQ(result.status, 1) << result.stderrText;

    // Everything of the first input, as its end left it.
    EXPECT_EQ(writtenSamples(out()), keptSamples(records, fs::file_size(inputs[0])));
}

TEST_F(Archive, TimeseriesWithoutOffsetDroppedAtABreakFailsTheRunAndLeavesNoEmptyFile) {
    // The first three packets have no GPS time or PPS and nothing gives an
    // offset; a gap breaks them off. Their timeseries is dropped at that
    // break, while the next one is written into the file opened for it,
    // named after the dropped one. The second input's full copy goes into a
    // file of its own name, and the earlier file, then empty, is removed.
    Scenario scenario = station(20);
    Event unsure = eventAt(EventKind::Status, 0, 3);
    unsure.clearBits = ClockStatus{true, true, false, false, false, false, 0};
    Event gap = eventAt(EventKind::Gap, 3);
    gap.gapPackets = 2;
    scenario.events = {unsure, gap};
    generate(scenario);
    const auto inputs = split({12});
    std::vector<OwnedRecord> timed;
    std::vector<OwnedRecord> untimed;
    for (const OwnedRecord &record : records) {
        (record.info.status.avail ? timed : untimed).push_back(record);
    }
    ASSERT_EQ(untimed.size(), 3u);
    const double interval = static_cast<double>(untimed.back().info.nsint) / 1e9;
    // The kit's time text lives in one static buffer: copy each in turn.
    const std::string from = time_to_str(nepoch_to_int(untimed.front().info.beg), 0);
    const std::string to = time_to_str(nepoch_to_int(untimed.back().info.end + interval), 0);
    const std::string report = "Error: " + kSncl + ": 12 samples from " + from + " to " + to +
                               " not written: no clock offset is known to fix the start time of "
                               "their timeseries; give one with -O offset (tics)\n";

    for (const std::vector<std::string> &options :
         {std::vector<std::string>{}, std::vector<std::string>{"-w"}}) {
        SCOPED_TRACE(options.empty() ? "warnings on" : "-w");
        const RunResult result = run(options, inputs);
        EXPECT_EQ(result.status, 1) << result.stderrText;
        EXPECT_EQ(count(result.stderrText, report), 1u) << result.stderrText;
        EXPECT_EQ(writtenSamples(out()), keptSamples(timed));
        for (const fs::path &file : filesBelow(out())) {
            EXPECT_GT(fs::file_size(file), 0u) << file;
        }
    }

    // With the offset given, the first timeseries is written too, and the
    // file named after it keeps it.
    const OwnedRecord &first = records.front();
    const long long offset = static_cast<long long>(first.info.ext) * nuv10synth::kTicsPerSecond -
                             static_cast<long long>(first.info.pps);
    const RunResult result = run({"-O", std::to_string(offset)}, inputs);
    EXPECT_EQ(result.status, 0) << result.stderrText;
    EXPECT_EQ(writtenSamples(out()), keptSamples(records));
    EXPECT_EQ(filesBelow(out()).size(), 2u);
}

TEST_F(Archive, DroppedPacketsAreCountedByReasonForEachInput) {
    Scenario scenario = station(30);
    Event identical = eventAt(EventKind::Duplicate, 3, 2);
    Event earlier = eventAt(EventKind::Duplicate, 8);
    earlier.field = TagField::Sys;
    earlier.delta = -1;
    Event reboot = eventAt(EventKind::Reboot, 12);
    reboot.down = 3;
    Event repeatLater = eventAt(EventKind::Duplicate, 25);
    scenario.events = {identical, earlier, reboot, repeatLater};
    generate(scenario);
    const auto inputs = split({20});

    RunResult result = run({}, inputs);
    EXPECT_EQ(result.status, 0) << result.stderrText;
    const std::string first = "Warning: " + kSncl +
                              ": 6 packets dropped: 2 identical repeats, 1 out of sequence, 3 "
                              "during a digitizer reboot, 0 at or past the -D limit\n";
    const std::string second = "Warning: " + kSncl +
                               ": 1 packets dropped: 1 identical repeats, 0 out of sequence, 0 "
                               "during a digitizer reboot, 0 at or past the -D limit\n";
    const auto firstAt = result.stderrText.find(first);
    EXPECT_NE(firstAt, std::string::npos) << result.stderrText;
    EXPECT_GT(result.stderrText.find(second), firstAt) << result.stderrText;
    EXPECT_EQ(writtenSamples(out()), keptSamples(records));

    // Past the -D limit: every later packet (and still the repeat before it).
    const OwnedRecord *limit = nullptr;
    for (const OwnedRecord &record : records) {
        if (record.info.packetIndex == 27 && record.info.copy == 0) {
            limit = &record;
        }
    }
    ASSERT_NE(limit, nullptr);
    result = run({"-D", std::to_string(limit->info.sys)}, {inputs[1]});
    EXPECT_NE(result.stderrText.find(": 4 packets dropped: 1 identical repeats, 0 out of "
                                     "sequence, 0 during a digitizer reboot, 3 at or past the -D "
                                     "limit\n"),
              std::string::npos)
        << result.stderrText;

    // Warnings off: the decisions stay, the lines go.
    result = run({"-w"}, inputs);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.stderrText.find("packets dropped"), std::string::npos) << result.stderrText;

    // A stream without drops says nothing.
    generate(station(10));
    result = run({}, split({}));
    EXPECT_EQ(result.stderrText.find("packets dropped"), std::string::npos) << result.stderrText;
}

TEST_F(Archive, RecordsFlagTheLeapSecondTheyHoldAndStateTheirTimingQuality) {
    // One packet a second. The first sample lies `lead` seconds before
    // 23:59:60, so at `rate` samples/s sample j lies j / rate s after it and
    // samples rate * lead to rate * (lead + 1) - 1 fall within 23:59:60.
    // libmseed's time scale has no leap seconds and reads 23:59:60.x as
    // 00:00:00.x: it puts the samples after 23:59:60 one second earlier than
    // the ones before. At 3 samples/s record start times need microseconds,
    // so every record carries blockette 1001 with its timing quality; at 4,
    // real samples make records of 47 samples in 256 bytes, whose last and
    // first samples fall where each case says.
    const struct {
        const char *name;
        SampleType type;
        int rate;
        const char *blksize;
        std::int64_t lead;
    } cases[] = {
        {"steim-2, a record spans it", SampleType::Int32, 3, "256", 100},
        {"steim-2 in longer records", SampleType::Int32, 3, "512", 100},
        {"a record ends at 23:59:60.500, the next starts at 23:59:60.750", SampleType::Real32, 4,
         "256", 11},
        {"a record starts at 23:59:60.250 and ends after", SampleType::Real32, 4, "256", 35},
        {"a record starts at 23:59:60.000 and ends after", SampleType::Real32, 4, "256", 47},
        {"a record ends at 23:59:60.750, the next at 00:00:00.000", SampleType::Real32, 4, "256",
         46},
    };
    writeTextFile(dir / "leapseconds", "Leap\t2016\tDec\t31\t23:59:60\t+\tS\n");
    RunResult result;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario scenario = station(240, c.rate, c.rate);
        scenario.channels[0].type = c.type;
        scenario.digitizer.startNanos = (1483228800LL - c.lead) * nuv10synth::kNanosPerSecond;
        Event leap;
        leap.kind = EventKind::LeapSecond;
        leap.at.kind = nuv10synth::Position::Kind::Absolute;
        leap.at.nanos = 1483228800LL * nuv10synth::kNanosPerSecond; // after 23:59:60
        scenario.events = {leap};
        generate(scenario);
        result = run({"-b", c.blksize}, split({}));
        ASSERT_EQ(result.status, 0) << result.stderrText;
        const auto files = filesBelow(out());
        ASSERT_EQ(files.size(), 1u);
        const std::vector<MseedRecord> written = readMiniSeed(files.front());
        ASSERT_GT(written.size(), 2u);

        const std::int64_t firstAfterLeap = c.rate * (c.lead + 1);
        const double interval = 1e6 / c.rate;
        const auto libmseedTime = [&](std::int64_t j) {
            return (1483228800LL - c.lead) * 1000000 +
                   std::llround(static_cast<double>(j) * interval) -
                   (j >= firstAfterLeap ? 1000000 : 0);
        };
        // The flag goes on the record whose samples run from before the end
        // of 23:59:60 to at or after it, and libmseed's end time, one second
        // less for the flag, is then every record's last sample's time. Read
        // in sequence, the records show no gap and no overlap but the one
        // second libmseed must show when 23:59:60 ends between two records.
        std::int64_t before = 0;
        for (size_t r = 0; r < written.size(); ++r) {
            const MseedRecord &record = written[r];
            SCOPED_TRACE(record.sequence);
            if (c.rate == 3) {
                EXPECT_EQ(record.timingQuality, 100);
            }
            const std::int64_t first = before;
            const std::int64_t last = before + static_cast<std::int64_t>(record.samples.size()) - 1;
            const bool acrossLeapEnd = first < firstAfterLeap && last >= firstAfterLeap;
            EXPECT_EQ(record.actFlags & 0x10, acrossLeapEnd ? 0x10 : 0);
            EXPECT_NEAR(record.starttime, libmseedTime(first), 1);
            EXPECT_NEAR(record.endtime, libmseedTime(last), 1);
            if (r > 0) {
                const bool leapEndBetween = first == firstAfterLeap;
                EXPECT_NEAR(static_cast<double>(record.starttime - written[r - 1].endtime),
                            interval - (leapEndBetween ? 1e6 : 0.0), 1.0);
            }
            before = last + 1;
        }
        EXPECT_EQ(before, 240 * c.rate);
    }

    // A questionable time tag: the clock is never good, the start offset is
    // given, and every record says 0 %: nothing but -O times it.
    Scenario unsure = station(240, 3, 3);
    Event bad = eventAt(EventKind::Status, 0, 0);
    bad.clearBits = ClockStatus{true, true, true, false, false, false, 0};
    unsure.events = {bad};
    generate(unsure);
    const OwnedRecord &first = records.front();
    const long long offset = static_cast<long long>(first.info.ext) * nuv10synth::kTicsPerSecond -
                             static_cast<long long>(first.info.pps);
    result = run({"-b", "256", "-O", std::to_string(offset)}, split({}));
    ASSERT_EQ(result.status, 0) << result.stderrText;
    const auto unsureFiles = filesBelow(out());
    ASSERT_EQ(unsureFiles.size(), 1u);
    for (const MseedRecord &record : readMiniSeed(unsureFiles.front())) {
        EXPECT_EQ(record.dqFlags & 0x80, 0x80);
        EXPECT_EQ(record.timingQuality, 0);
        EXPECT_EQ(record.actFlags & 0x10, 0);
    }
}
