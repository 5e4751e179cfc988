// A timeseries that continues across the inputs of one run is written again
// at every input's end. The converter keeps only the samples not yet in
// records that every longer timeseries repeats; the rest it takes over from
// the earlier copy on disk. The files must be byte for byte those of packing
// the whole buffered timeseries at every write (PAKVERT_FULL_REPACK=1).
#include <gtest/gtest.h>

#include <algorithm>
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
    // earlier records are no longer in memory.
    size_t renumbered = 0;
    for (size_t at = messages.find("records renumbered"); at != std::string::npos;
         at = messages.find("records renumbered", at + 1)) {
        ++renumbered;
    }
    EXPECT_EQ(renumbered, 2u) << messages;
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
        std::vector<std::vector<std::int64_t>> splits; // the first also for the write path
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
        std::string messages;
        const auto files =
            convert({"-d", "-b", c.blksize}, split(c.splits.front()), false, &messages);
        EXPECT_NE(messages.find(c.writePath), std::string::npos) << messages;
        ASSERT_EQ(files.size(), 1u);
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
