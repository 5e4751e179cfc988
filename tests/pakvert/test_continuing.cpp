// A timeseries that continues across the inputs of one run is written again
// at every input's end. The converter keeps only the samples not yet in
// records that every longer timeseries repeats; the rest it takes over from
// the earlier copy on disk. The files must be byte for byte those of packing
// the whole buffered timeseries at every write (PAKVERT_FULL_REPACK=1).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "helpers.h"

namespace fs = std::filesystem;
using namespace pakvert_test;
using nuv10synth::EventKind;
using nuv10synth::OwnedRecord;
using nuv10synth::SampleType;
using nuv10synth::Scenario;

namespace {

size_t occurrences(const std::string &text, const std::string &needle) {
    size_t found = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++found;
    }
    return found;
}

std::string contents(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Continuing : public GeneratedStreamTest {
  protected:
    // Every output file, by name, and its bytes.
    // `repackChunk` > 0: a timeseries repacked from its copy on disk is
    // packed that many samples at a time.
    std::vector<std::pair<std::string, std::string>>
    convert(const std::vector<std::string> &options, const std::vector<std::string> &inputs,
            bool fullRepack, std::string *messages = nullptr, int repackChunk = 0) {
        const fs::path out = dir / (fullRepack ? "full" : "kept");
        fs::remove_all(out);
        std::vector<std::string> args{"-z", "-m", (dir / "chan.map").string(), "-o", out.string()};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), inputs.begin(), inputs.end());
        Environment environment{{"LEAPSECONDS", (dir / "leapseconds").string()}};
        if (fullRepack) {
            environment.emplace_back("PAKVERT_FULL_REPACK", "1");
        }
        if (repackChunk > 0) {
            environment.emplace_back("PAKVERT_REPACK_CHUNK", std::to_string(repackChunk));
        }
        const RunResult result = runPakvert(args, dir.path(), environment);
        EXPECT_EQ(result.status, 0) << result.stderrText;
        if (messages != nullptr) {
            *messages = result.stderrText;
        }
        std::vector<std::pair<std::string, std::string>> files;
        for (const fs::path &file : filesBelow(out)) {
            files.emplace_back(fs::relative(file, out).string(), contents(file));
        }
        return files;
    }

    void expectSameAsFullRepack(const std::vector<std::string> &options,
                                const std::vector<std::vector<std::int64_t>> &splits) {
        for (const auto &cuts : splits) {
            std::string trace = "cut before packets";
            for (std::int64_t cut : cuts) {
                trace += " " + std::to_string(cut);
            }
            SCOPED_TRACE(trace);
            const auto inputs = split(cuts);
            const auto full = convert(options, inputs, true);
            ASSERT_FALSE(full.empty());
            // A timeseries repacked from its copy on disk goes through pieces
            // of any size, down to pieces shorter than a record.
            for (const int repackChunk : {0, 500, 3}) {
                SCOPED_TRACE("repacked " + std::to_string(repackChunk) + " samples at a time");
                const auto kept = convert(options, inputs, false, nullptr, repackChunk);
                ASSERT_EQ(kept.size(), full.size());
                for (size_t f = 0; f < full.size(); ++f) {
                    EXPECT_EQ(kept[f].first, full[f].first);
                    EXPECT_TRUE(kept[f].second == full[f].second)
                        << kept[f].first << " differs from the full repack";
                }
            }
        }
    }
};

const std::vector<std::vector<std::int64_t>> kSplits = {
    {},
    {1},
    {7},
    {50},
    {13, 26, 39},
    {10, 11, 12, 40},
    {3, 30, 31, 57},
    {5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55},
};

Scenario channel(SampleType type, int factor, int multiplier, int perPacket,
                 std::int64_t packets = 60) {
    Scenario scenario = singleChannel(packets, 100, perPacket);
    scenario.channels[0].type = type;
    scenario.channels[0].factor = static_cast<std::int16_t>(factor);
    scenario.channels[0].multiplier = static_cast<std::int16_t>(multiplier);
    return scenario;
}

} // namespace

TEST_F(Continuing, Int32SteimRecordsMatchTheFullRepack) {
    for (const char *option : {"0", "1"}) {
        SCOPED_TRACE(std::string("-T ") + option);
        generate(channel(SampleType::Int32, 100, 1, 250));
        expectSameAsFullRepack({"-T", option}, kSplits);
    }
}

TEST_F(Continuing, WideDifferencesThatCutRecordsShortMatchTheFullRepack) {
    // The first two samples of every packet are the type's extremes: their
    // differences do not fit Steim-2 and cut records short.
    Scenario scenario = channel(SampleType::Int32, 100, 1, 250);
    scenario.channels[0].limits = true;
    generate(scenario);
    expectSameAsFullRepack({}, kSplits);
}

TEST_F(Continuing, Real32RecordsMatchTheFullRepack) {
    generate(channel(SampleType::Real32, 40, 1, 200));
    expectSameAsFullRepack({}, kSplits);
}

// The copy on disk is read back in the sample type of its encoding: 64-bit
// reals as doubles, the narrow integer types as the integers they widen to.
TEST_F(Continuing, EverySampleTypeMatchesTheFullRepack) {
    const struct {
        const char *name;
        SampleType type;
        int subformat; // 64-bit reals exist only in header subformat 3
    } cases[] = {{"int8", SampleType::Int8, 7},
                 {"int16", SampleType::Int16, 7},
                 {"real64", SampleType::Real64, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario scenario = channel(c.type, 40, 1, 200, 40);
        scenario.digitizer.subformat = c.subformat;
        generate(scenario);
        expectSameAsFullRepack({}, {{7}, {13, 26, 39}});
    }
}

TEST_F(Continuing, RateWhoseRecordsNeedMicrosecondsMatchesTheFullRepack) {
    // 3 samples/s: record start times fall between 100-microsecond steps,
    // so records carry blockette 1001.
    generate(channel(SampleType::Int32, 3, 1, 30, 200));
    expectSameAsFullRepack({}, {{}, {50}, {20, 100, 150}, {1, 2, 3, 199}});
}

TEST_F(Continuing, QuestionableTimeInALaterInputMatchesTheFullRepack) {
    Scenario scenario = channel(SampleType::Int32, 100, 1, 250);
    scenario.events = {eventAt(EventKind::GpsOutage, 40, 5)};
    generate(scenario);
    for (const char *option : {"0", "1"}) {
        SCOPED_TRACE(std::string("-T ") + option);
        expectSameAsFullRepack({"-T", option}, {{20}, {20, 42}, {10, 30, 41, 50}});
    }
}

TEST_F(Continuing, LaterWritesTakeEarlierRecordsOverInsteadOfPackingThem) {
    generate(channel(SampleType::Int32, 100, 1, 250));
    std::string messages;
    convert({"-d"}, split({20, 40}), false, &messages);
    // Each later write packs only from the buffered samples on: those of the
    // earlier records are no longer in memory. It leaves the earlier records
    // as they are; they are given their numbers once, at the run's end.
    EXPECT_EQ(occurrences(messages, "records left as they are"), 2u) << messages;
    EXPECT_EQ(occurrences(messages, "records renumbered"), 1u) << messages;
}

TEST_F(Continuing, FirstRecordHoldingOtherSamplesIsFollowedByTheFullRepacksRecords) {
    // A quiet signal: its differences fit a few bits, but the first one of
    // each write leads from the last sample of the write before and takes
    // more or fewer. The first record then holds other samples than at the
    // earlier write, and every later record starts elsewhere: they are laid
    // out again from the copy's words.
    Scenario scenario = channel(SampleType::Int32, 100, 1, 250, 120);
    scenario.channels[0].amplitude = 60;
    generate(scenario);
    const std::vector<std::vector<std::int64_t>> splits = {
        {10, 20, 40, 80}, {3, 33, 66, 99}, {30, 31, 60, 61, 90}, {12, 24, 48, 96, 110}};
    for (const char *length : {"512", "4096"}) {
        SCOPED_TRACE(std::string("-b ") + length);
        expectSameAsFullRepack({"-b", length}, splits);
    }
    size_t laidOut = 0;
    for (const auto &cuts : splits) {
        std::string messages;
        convert({"-d", "-b", "512"}, split(cuts), false, &messages);
        for (size_t at = messages.find("records laid out again"); at != std::string::npos;
             at = messages.find("records laid out again", at + 1)) {
            ++laidOut;
        }
    }
    EXPECT_GT(laidOut, 0u);
}

TEST_F(Continuing, FirstRecordHoldingOtherSamplesWithMicrosecondStartsMatchesTheFullRepack) {
    // 3 samples/s: record starts need blockette 1001, and once the first
    // record holds other samples, the later ones start at other times.
    Scenario scenario = channel(SampleType::Int32, 3, 1, 30, 300);
    scenario.channels[0].amplitude = 60;
    generate(scenario);
    expectSameAsFullRepack({"-b", "512"}, {{50, 100, 200}, {20, 150, 151, 299}, {7, 77, 177, 277}});
}

TEST_F(Continuing, TimeseriesAcrossALeapSecondMatchesTheFullRepack) {
    // 3 samples/s and a leap second: the record whose samples run across the
    // end of 23:59:60 carries the leap-second flag in every layout, taken
    // over, laid out again or packed anew. With packets of a second each,
    // later writes take the earlier records over; a quiet signal in packets
    // of ten seconds has them laid out again.
    writeTextFile(dir / "leapseconds", "Leap\t2016\tDec\t31\t23:59:60\t+\tS\n");
    const struct {
        const char *name;
        int perPacket;
        std::int64_t packets;
        double amplitude;
        const char *blksize;
        std::vector<std::vector<std::int64_t>> splits; // also for the write path
        const char *writePath;
    } cases[] = {
        {"taken over",
         3,
         600,
         0.0,
         "256",
         {{200, 400}, {300}, {299, 301}, {100, 200, 300, 400, 500}, {250, 310, 599}},
         "records renumbered"},
        {"laid out again",
         30,
         300,
         60.0,
         "512",
         {{100, 200}, {150}, {149, 151}, {50, 100, 150, 200, 250}},
         "records laid out again"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario scenario = channel(SampleType::Int32, 3, 1, c.perPacket, c.packets);
        scenario.channels[0].amplitude = c.amplitude;
        // Packet packets / 2 begins at 23:59:60.
        const std::int64_t lead = c.packets / 2 * c.perPacket / 3;
        scenario.digitizer.startNanos = (1483228800LL - lead) * nuv10synth::kNanosPerSecond;
        nuv10synth::Event leap;
        leap.kind = EventKind::LeapSecond;
        leap.at.kind = nuv10synth::Position::Kind::Absolute;
        leap.at.nanos = 1483228800LL * nuv10synth::kNanosPerSecond; // after 23:59:60
        scenario.events = {leap};
        generate(scenario);
        for (const char *option : {"0", "1"}) {
            SCOPED_TRACE(std::string("-T ") + option);
            expectSameAsFullRepack({"-T", option, "-b", c.blksize}, c.splits);
        }
        // The first split whose writes take this path.
        std::vector<std::pair<std::string, std::string>> files;
        for (const auto &cuts : c.splits) {
            std::string messages;
            files = convert({"-d", "-b", c.blksize}, split(cuts), false, &messages);
            if (messages.find(c.writePath) != std::string::npos) {
                break;
            }
            files.clear();
        }
        ASSERT_EQ(files.size(), 1u) << "no split's writes take the path: " << c.writePath;
        int flagged = 0;
        for (const MseedRecord &record : readMiniSeed(dir / "kept" / files.front().first)) {
            flagged += (record.actFlags & 0x10) != 0 ? 1 : 0;
        }
        EXPECT_EQ(flagged, 1);
    }
}

TEST_F(Continuing, FirstRecordHoldingOtherSamplesOfARampMatchesTheFullRepack) {
    // A ramp's words all hold seven differences, so a first word that holds
    // fewer moves every later word's start: the layouts never begin at one
    // sample, and the timeseries is packed again in full.
    Scenario scenario = channel(SampleType::Int32, 100, 1, 250, 120);
    scenario.channels[0].ramp = true;
    generate(scenario);
    expectSameAsFullRepack({"-b", "512"}, {{10, 20, 40, 80}, {3, 33, 66, 99}});
}

TEST_F(Continuing, TimingQualityThatChangesWithinTheTimeseriesMatchesTheFullRepack) {
    // Packets of 2.5 s. The first three have no good clock and are timed
    // back from the fourth; a GPS outage of some 30 minutes lowers the
    // quality every ten minutes, with the offset kept or moved. A quiet
    // signal, so that records are also laid out again.
    for (const std::int64_t shift : {0, 3}) {
        SCOPED_TRACE("offset moved by " + std::to_string(shift) + " tics");
        Scenario scenario = channel(SampleType::Int32, 100, 1, 250, 900);
        scenario.channels[0].amplitude = 60;
        nuv10synth::Event before = eventAt(EventKind::Status, 0, 3);
        before.clearBits = nuv10synth::ClockStatus{true, true, true, false, false, false, 0};
        nuv10synth::Event outage = eventAt(EventKind::GpsOutage, 100, 700);
        outage.tics = shift;
        scenario.events = {before, outage};
        generate(scenario);
        expectSameAsFullRepack({"-b", "512"}, {{2, 10, 300, 600}, {1, 3, 450, 800, 801}});
    }
}

namespace {

// Cuts before every packet from `first` on, `step` packets apart.
std::vector<std::int64_t> everyPacket(std::int64_t first, std::int64_t end, std::int64_t step = 1) {
    std::vector<std::int64_t> cuts;
    for (std::int64_t packet = first; packet < end; packet += step) {
        cuts.push_back(packet);
    }
    return cuts;
}

// The records of one file, one after the other: each starts where its
// predecessor's samples end and is numbered after it.
void expectOneRunOfRecords(const std::vector<MseedRecord> &records, double interval) {
    ASSERT_FALSE(records.empty());
    std::int64_t samplesBefore = 0;
    for (size_t r = 0; r < records.size(); ++r) {
        SCOPED_TRACE("record " + std::to_string(r));
        const std::int64_t expected =
            records.front().starttime +
            std::llround(static_cast<double>(samplesBefore) * interval * 1e6);
        EXPECT_LE(std::llabs(records[r].starttime - expected), 1);
        EXPECT_EQ(records[r].sequence,
                  (records.front().sequence - 1 + static_cast<int>(r)) % 999999 + 1);
        samplesBefore += static_cast<std::int64_t>(records[r].samples.size());
    }
}

} // namespace

TEST_F(Continuing, ManyTinyInputsMatchTheFullRepackAndHoldTheSamplesOfOneInput) {
    // A packet per input. The writes at the inputs' ends write the records
    // from the buffered samples on and leave the earlier ones; at the end
    // they are given, once, what a write of the whole timeseries gives them.
    // A quiet signal packs many more samples to a record.
    for (const double amplitude : {0.0, 60.0}) {
        SCOPED_TRACE("amplitude " + std::to_string(amplitude));
        Scenario scenario = channel(SampleType::Int32, 20, 1, 20, 120);
        scenario.channels[0].amplitude = amplitude;
        generate(scenario);
        const std::vector<std::int64_t> cuts = everyPacket(1, 120);
        expectSameAsFullRepack({"-b", "512"}, {cuts});

        // The same samples, at the same times, as one input gives them.
        std::string messages;
        const auto many = convert({"-d", "-b", "512"}, split(cuts), false, &messages);
        EXPECT_GT(occurrences(messages, "records left as they are"), 50u);
        EXPECT_EQ(occurrences(messages, "records renumbered") +
                      occurrences(messages, "records laid out again"),
                  1u);
        const auto one = convert({"-b", "512"}, split({}, "whole"), false);
        ASSERT_EQ(many.size(), 1u);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(many.front().first, one.front().first);
        const auto manyRecords = readMiniSeed(dir / "kept" / many.front().first);
        const auto oneRecords = readMiniSeed(dir / "kept" / one.front().first);
        ASSERT_FALSE(manyRecords.empty());
        ASSERT_FALSE(oneRecords.empty());
        EXPECT_EQ(manyRecords.front().starttime, oneRecords.front().starttime);
        std::vector<double> manySamples;
        for (const MseedRecord &record : manyRecords) {
            manySamples.insert(manySamples.end(), record.samples.begin(), record.samples.end());
        }
        EXPECT_EQ(manySamples, samplesOf(recordsOf(records, "HHZ")));
        expectOneRunOfRecords(manyRecords, 1.0 / 20);
    }
}

TEST_F(Continuing, TimeseriesThatBreaksAmongManyInputsMatchesTheFullRepack) {
    // 150 packets, an input each or ten to an input: a new timeseries is
    // forced at packet 50 (its numbers go on) and packet 100 follows a gap
    // (its numbers start again at 1); each then continues across the inputs.
    Scenario scenario = channel(SampleType::Int32, 20, 1, 20, 150);
    nuv10synth::Event gap = eventAt(EventKind::Gap, 100);
    gap.gapPackets = 2;
    scenario.events = {gap};
    generate(scenario);
    const auto packets = recordsOf(records, "HHZ");
    const std::vector<std::string> options = {
        "-b", "512", "-S", std::to_string(static_cast<long long>(packets[50]->info.sys))};
    expectSameAsFullRepack(options, {everyPacket(1, 150), everyPacket(10, 150, 10)});

    // The three timeseries, each one run of records; the second's numbers
    // go on from the first's, the third's start again.
    std::string messages;
    std::vector<std::string> traced = options;
    traced.push_back("-d");
    const auto files = convert(traced, split(everyPacket(1, 150)), false, &messages);
    EXPECT_EQ(occurrences(messages, "*new timeseries*"), 3u);
    EXPECT_EQ(occurrences(messages, "*new timeseries* start seq=1 "), 2u);
    std::vector<MseedRecord> written;
    for (const auto &file : files) {
        const auto fileRecords = readMiniSeed(dir / "kept" / file.first);
        written.insert(written.end(), fileRecords.begin(), fileRecords.end());
    }
    const std::int64_t starts[] = {std::llround(packets[0]->info.beg * 1e6),
                                   std::llround(packets[50]->info.beg * 1e6),
                                   std::llround(packets[100]->info.beg * 1e6), INT64_MAX};
    std::vector<std::vector<MseedRecord>> series(3);
    for (const MseedRecord &record : written) {
        for (size_t s = 0; s < 3; ++s) {
            if (record.starttime >= starts[s] - 1 && record.starttime < starts[s + 1] - 1) {
                series[s].push_back(record);
            }
        }
    }
    std::vector<double> samples;
    for (size_t s = 0; s < 3; ++s) {
        SCOPED_TRACE("timeseries " + std::to_string(s));
        ASSERT_FALSE(series[s].empty());
        EXPECT_LE(std::llabs(series[s].front().starttime - starts[s]), 1);
        expectOneRunOfRecords(series[s], 1.0 / 20);
        for (const MseedRecord &record : series[s]) {
            samples.insert(samples.end(), record.samples.begin(), record.samples.end());
        }
    }
    EXPECT_EQ(samples, samplesOf(packets));
}

TEST_F(Continuing, RunEndedBetweenInputsLeavesEverySampleWrittenOnce) {
    // 60 inputs of a packet each, then one whose samples pass the run's
    // memory limit: the run ends there, without its end. The file holds the
    // first 60 packets' samples once, in records one after the other; the
    // same run with room enough ends as the full repack does.
    Scenario scenario = channel(SampleType::Int32, 100, 1, 100, 370);
    generate(scenario);
    const auto packets = recordsOf(records, "HHZ");
    const auto inputs = split(everyPacket(1, 61));
    ASSERT_EQ(inputs.size(), 61u);
    const fs::path out = dir / "ended";
    std::vector<std::string> args{"-z", "-b",        "512", "-m", (dir / "chan.map").string(),
                                  "-o", out.string()};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const RunResult ended = runPakvert(
        args, dir.path(),
        {{"LEAPSECONDS", (dir / "leapseconds").string()}, {"PAKVERT_MAX_MEMORY", "150000"}});
    EXPECT_EQ(ended.status, 1) << ended.stderrText;
    EXPECT_NE(ended.stderrText.find("PAKVERT_MAX_MEMORY"), std::string::npos) << ended.stderrText;
    const auto files = filesBelow(out);
    ASSERT_EQ(files.size(), 1u);
    const auto written = readMiniSeed(files.front());
    ASSERT_FALSE(written.empty());
    EXPECT_LE(std::llabs(written.front().starttime - std::llround(packets[0]->info.beg * 1e6)), 1);
    std::int64_t samplesBefore = 0;
    std::vector<double> samples;
    for (size_t r = 0; r < written.size(); ++r) {
        SCOPED_TRACE("record " + std::to_string(r));
        EXPECT_LE(std::llabs(written[r].starttime - written.front().starttime -
                             std::llround(static_cast<double>(samplesBefore) * 1e4)),
                  1);
        samplesBefore += static_cast<std::int64_t>(written[r].samples.size());
        samples.insert(samples.end(), written[r].samples.begin(), written[r].samples.end());
    }
    const std::vector<const OwnedRecord *> first(packets.begin(), packets.begin() + 60);
    EXPECT_EQ(samples, samplesOf(first));

    expectSameAsFullRepack({"-b", "512"}, {everyPacket(1, 61)});
}
