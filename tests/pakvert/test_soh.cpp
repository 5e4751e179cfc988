// The clock's state-of-health channels: one sample per packet of their
// source, checked packet by packet against the packet dump of the same
// input, across a GPS outage, a reboot, a gap and a leap second.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../support/run_process.h"
#include "helpers.h"

namespace fs = std::filesystem;
using namespace pakvert_test;
using nuv10synth::EventKind;

namespace {

constexpr std::int64_t k2017 = 1483228800; // 2017-01-01 00:00:00, after 2016-12-31 23:59:60
constexpr int PerPacket = 100;             // at 100 samples/s: a packet a second

// One row of `nuv10dump --csv`.
struct DumpRow {
    // Begin time in seconds on the same scale as k2017; errorsOf and the record start checks scale
    // it by 1e6 to microseconds.
    double begin = 0;
    unsigned long long system = 0;
    unsigned statusWord = 0;
    bool init = false, avail = false, pps = false, locked = false, suspect = false;
    // Stays -1 when the dump leaves the quality column empty.
    int quality = -1;
};

// Splits one CSV line on commas. Getline yields no field after a trailing comma, so one is added:
// "a,b," gives three fields, the last empty, and "a,,b" also gives three. An empty row gives none.
std::vector<std::string> csvFields(const std::string &row) {
    std::vector<std::string> fields;
    std::istringstream in(row);
    for (std::string field; std::getline(in, field, ',');)
        fields.push_back(field);
    if (!row.empty() && row.back() == ',')
        fields.emplace_back();
    return fields;
}

// Runs nuv10dump with --csv and -S on the input in workdir and parses each line after the header
// into a DumpRow. A row with other than 20 fields fails the test and is skipped, so the rows after
// it are still read.
std::vector<DumpRow> dumpRows(const fs::path &input, const fs::path &workdir) {
    const testsupport::ProcessResult dumped = testsupport::runProcess(
        {PAKVERT_BINARY_DIR "/tools/nuv10dump", "--csv", "-S", input.string()}, workdir.string());
    // EXPECT rather than ASSERT, since gtest allows ASSERT only in functions that return void.
    EXPECT_EQ(dumped.status, 0) << dumped.err;
    std::vector<DumpRow> rows;
    std::istringstream in(dumped.out);
    std::string line;
    std::getline(in, line); // the column names
    for (; std::getline(in, line);) {
        const std::vector<std::string> f = csvFields(line);
        EXPECT_EQ(f.size(), 20u) << line;
        if (f.size() != 20u)
            continue;
        DumpRow row;
        row.begin = std::stod(f[2]);
        row.system = std::stoull(f[5]);
        // The status word column is hexadecimal.
        row.statusWord = static_cast<unsigned>(std::stoul(f[9], nullptr, 16));
        row.init = f[10] == "1";
        row.avail = f[11] == "1";
        row.pps = f[12] == "1";
        row.locked = f[13] == "1";
        row.suspect = f[14] == "1";
        row.quality = f[19].empty() ? -1 : std::stoi(f[19]);
        rows.push_back(row);
    }
    return rows;
}

// The rows of the packets the converter keeps: after the system counter
// restarts, the packets without clock until the first with one are the
// reboot's, which it drops.
std::vector<DumpRow> keptRows(const std::vector<DumpRow> &rows) {
    std::vector<DumpRow> kept;
    bool rebooting = false;
    for (size_t k = 0; k < rows.size(); ++k) {
        // A system counter below its predecessor's marks a reboot.
        if (k > 0 && rows[k].system < rows[k - 1].system)
            rebooting = true;
        // While rebooting, a packet with neither init nor avail set is dropped. For counters 5, 6,
        // 1, 2, 3, where only the packet at 3 has a flag, the packets at 1 and 2 are dropped.
        if (rebooting && !rows[k].init && !rows[k].avail)
            continue;
        // The first packet with either flag ends the reboot, so later packets without clock are
        // kept again.
        rebooting = false;
        kept.push_back(rows[k]);
    }
    return kept;
}

// Bit 9 of the dump's status word, reported as 32 by statusOf.
constexpr unsigned MerlLeapSecondBit = 1u << 9;

// Packs the flags into the value the LCS stream carries, one bit each: init, avail, pps and locked
// alone give 15, and init alone gives 1.
int statusOf(const DumpRow &row) {
    return (row.init ? 1 : 0) | (row.avail ? 2 : 0) | (row.pps ? 4 : 0) | (row.locked ? 8 : 0) |
           (row.suspect ? 16 : 0) | ((row.statusWord & MerlLeapSecondBit) ? 32 : 0);
}

// The cumulative timing error of each kept packet, in microseconds: how far
// its begin time lies from where the timeseries' first packet and the
// samples since put it; the second inserted at 2017-01-01 does not count as
// one the packets strayed by. A packet whose system time does not follow
// its predecessor's by one packet begins a new timeseries.
std::vector<int> errorsOf(const std::vector<DumpRow> &kept) {
    std::vector<int> errors;
    size_t first = 0;
    int inserted = 0;
    for (size_t k = 0; k < kept.size(); ++k) {
        // A following packet's system counter is exactly PerPacket * 10,000,000 = 1,000,000,000
        // above its predecessor's. Anything else, including the first packet, a gap or a reboot,
        // starts a new timeseries.
        const bool follows =
            k > 0 && kept[k].system == kept[k - 1].system + PerPacket * 10'000'000ull;
        if (!follows) {
            // A new timeseries measures from its own first packet and forgets any inserted second.
            first = k;
            inserted = 0;
        } else if (std::floor(kept[k].begin) == static_cast<double>(k2017) &&
                   std::floor(kept[k - 1].begin) == static_cast<double>(k2017)) {
            // Two packets in a row whose begin times both floor to k2017 mark the inserted second.
            // From then on every packet of this timeseries is expected one second earlier.
            inserted = 1;
        }
        // Packets since the timeseries' first, one second each, less the inserted second. With the
        // first at 100.0 and five packets since, 105.0 is expected; a begin of 105.00012 then
        // gives 120.
        const double expected = kept[first].begin + static_cast<double>(k - first) - inserted;
        errors.push_back(static_cast<int>(std::lround((kept[k].begin - expected) * 1e6)));
    }
    return errors;
}

// All samples of a stream concatenated in file and record order, alongside the records for their
// headers.
struct Series {
    std::vector<double> samples;
    std::vector<MseedRecord> records;
};

Series seriesBelow(const fs::path &dir) {
    Series series;
    for (const fs::path &file : filesBelow(dir)) {
        for (MseedRecord &record : readMiniSeed(file)) {
            series.samples.insert(series.samples.end(), record.samples.begin(),
                                  record.samples.end());
            // The record is moved only after its samples are copied out, since a moved-from
            // record's samples are not to be read.
            series.records.push_back(std::move(record));
        }
    }
    return series;
}

class StateOfHealth : public GeneratedStreamTest {};

} // namespace

TEST_F(StateOfHealth, EachSeriesHoldsItsSourcesPacketsAsThePacketDumpShowsThem) {
    nuv10synth::Scenario scenario = singleChannel(150, 100, PerPacket);
    // Starts 120 seconds before k2017, so at a packet a second the leap second falls within the
    // 150 packets, after the reboot and the gap.
    scenario.digitizer.startNanos = (k2017 - 120) * nuv10synth::kNanosPerSecond;
    nuv10synth::Event outage = eventAt(EventKind::GpsOutage, 10, 20);
    nuv10synth::Event reboot = eventAt(EventKind::Reboot, 45);
    nuv10synth::Event gap = eventAt(EventKind::Gap, 70);
    gap.gapPackets = 3;
    nuv10synth::Event leap;
    leap.kind = EventKind::LeapSecond;
    leap.at.kind = nuv10synth::Position::Kind::Absolute;
    leap.at.nanos = k2017 * nuv10synth::kNanosPerSecond;
    leap.warnSeconds = 30; // after the reboot
    // A small step of the offset, below the tolerance: the packets stray.
    nuv10synth::Event step = eventAt(EventKind::OffsetJump, 90, 0);
    step.tics = 12;
    scenario.events = {outage, reboot, gap, step, leap};
    generate(scenario);
    writeTextFile(dir / "in.nuv", std::string(bytes.begin(), bytes.end()));
    // The leap second table the converter reads, given through LEAPSECONDS below.
    writeTextFile(dir / "leap-2016", "Leap\t2016\tDec\t31\t23:59:60\t+\tS\n");
    // Each line beginning with @ derives a stream from HHZ. The cases below hold LCQ to the
    // packets' quality, LCE to their timing error and LCS to their status.
    writeTextFile(dir / "chan.map", "@LCQ:HHZ SYN1.XX.LCQ.00\nHHZ SYN1.XX.HHZ.00\n"
                                    "@LCE:HHZ SYN1.XX.LCE.00\n@LCS:HHZ SYN1.XX.LCS.00\n");
    const RunResult result = runPakvert({"-z", "-o", "out", "-b", "256", "in.nuv"}, dir.path(),
                                        {{"LEAPSECONDS", (dir / "leap-2016").string()}});
    ASSERT_EQ(result.status, 0) << result.stderrText;

    // The expected values come from the dump of the same input, with the reboot's packets removed
    // as the converter removes them.
    const std::vector<DumpRow> kept = keptRows(dumpRows(dir / "in.nuv", dir.path()));
    ASSERT_LT(kept.size(), 150u); // the reboot's packets are dropped
    std::vector<double> quality, error, status;
    const std::vector<int> errors = errorsOf(kept);
    for (size_t k = 0; k < kept.size(); ++k) {
        quality.push_back(kept[k].quality);
        error.push_back(errors[k]);
        status.push_back(statusOf(kept[k]));
    }
    // At least one packet must stray by 120 microseconds, so the offset step really shows up and
    // the LCE comparison below does not pass on all-zero errors alone.
    ASSERT_NE(std::count(error.begin(), error.end(), 120.0), 0);
    // The references bind to quality, error and status, which outlive the cases.
    struct Case {
        const char *stream;
        const std::vector<double> &expected;
    };
    const Case cases[] = {
        {"SYN1.XX.LCQ.00", quality}, {"SYN1.XX.LCE.00", error}, {"SYN1.XX.LCS.00", status}};
    const Series source = seriesBelow(dir / "out" / "SYN1.XX.HHZ.00");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stream);
        const Series series = seriesBelow(dir / "out" / c.stream);
        // An exact comparison of doubles, which works because every expected value is a whole
        // number.
        EXPECT_EQ(series.samples, c.expected);
        // A regular series at the packet rate, a record per stretch the
        // source writes without a gap, beginning where its source's does.
        size_t sample = 0;
        // Sample counts the kept packets covered by earlier records, one sample per packet, so
        // kept[sample] is the packet of the record's first sample.
        for (const MseedRecord &record : series.records) {
            EXPECT_EQ(record.samprate, 1.0);
            EXPECT_EQ(record.encoding, 11);
            // Only records whose first packet begins more than a second before k2017 have their
            // start time checked.
            if (sample < kept.size() && kept[sample].begin < static_cast<double>(k2017 - 1)) {
                EXPECT_EQ(record.starttime, std::llround(kept[sample].begin * 1e6))
                    << "record " << record.sequence;
            }
            sample += record.samples.size();
        }
        // Records numbered 1 are compared with the source's, so each derived stream starts its
        // records at the same times its source does.
        std::vector<std::int64_t> starts, sourceStarts;
        for (const MseedRecord &record : series.records)
            if (record.sequence == 1)
                starts.push_back(record.starttime);
        for (const MseedRecord &record : source.records)
            if (record.sequence == 1)
                sourceStarts.push_back(record.starttime);
        EXPECT_EQ(starts, sourceStarts);
    }
}

TEST_F(StateOfHealth, RecordsCarryTheirSourcesFlagsAndGoOnAcrossInputs) {
    struct Case {
        const char *name;
        std::int64_t outageShift; // tics: the converter repairs the packets' times
        // Packets at which the input is cut into separate files: two cuts give three inputs.
        std::vector<std::int64_t> cuts;
    };
    const Case cases[] = {
        {"good clock, one input", 0, {}},
        {"repaired times, one input", 5, {}},
        {"repaired times, three inputs", 5, {12, 31}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        nuv10synth::Scenario scenario = singleChannel(40, 100, PerPacket);
        nuv10synth::Event outage = eventAt(EventKind::GpsOutage, 10, 20);
        outage.tics = c.outageShift;
        scenario.events = {outage};
        generate(scenario);
        writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\n@LCS:HHZ SYN1.XX.LCS.00\n");
        // The loop reuses dir, so the previous case's output is removed first.
        fs::remove_all(dir / "out");
        std::vector<std::string> args = {"-z", "-o", "out"};
        for (const std::string &input : split(c.cuts))
            args.push_back(input);
        const RunResult result =
            runPakvert(args, dir.path(), {{"LEAPSECONDS", (dir / "leapseconds").string()}});
        ASSERT_EQ(result.status, 0) << result.stderrText;
        const Series source = seriesBelow(dir / "out" / "SYN1.XX.HHZ.00");
        const Series status = seriesBelow(dir / "out" / "SYN1.XX.LCS.00");
        ASSERT_FALSE(source.records.empty());
        // One status sample per packet, 40 in all, however many inputs the packets came from.
        ASSERT_EQ(status.samples.size(), 40u);
        // 0x80 is the miniSEED data quality bit for a questionable time tag. Both the source and
        // its status stream carry it only when the times were repaired.
        const std::uint8_t flags = c.outageShift != 0 ? 0x80 : 0x00;
        for (const MseedRecord &record : source.records)
            EXPECT_EQ(record.dqFlags, flags);
        for (const MseedRecord &record : status.records) {
            EXPECT_EQ(record.dqFlags, flags);
            // Every status record begins where the source's first record does.
            EXPECT_EQ(record.starttime, source.records.front().starttime);
        }
        // init, avail, pps and locked but during the outage: init alone.
        for (size_t k = 0; k < status.samples.size(); ++k)
            EXPECT_EQ(status.samples[k], k >= 10 && k < 30 ? 1 : 15) << "packet " << k;
        // A single file, even from three inputs: the series goes on across them.
        EXPECT_EQ(filesBelow(dir / "out" / "SYN1.XX.LCS.00").size(), 1u);
    }
}

TEST_F(StateOfHealth, SeriesIsWrittenOnlyOnceItsSourcesStartIsKnown) {
    struct Case {
        const char *name;
        std::int64_t withoutClock; // packets from the first on, 0: all
        bool written;
    };
    const Case cases[] = {
        {"a good clock from the fifth packet on", 4, true},
        {"never a good clock", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        nuv10synth::Scenario scenario = singleChannel(20, 100, PerPacket);
        // From packet 0, for withoutClock packets, avail, pps and locked are cleared, leaving no
        // good clock.
        nuv10synth::Event noClock = eventAt(EventKind::Status, 0, c.withoutClock);
        noClock.clearBits.avail = true;
        noClock.clearBits.pps = true;
        noClock.clearBits.locked = true;
        scenario.events = {noClock};
        generate(scenario);
        writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\n@LCQ:HHZ SYN1.XX.LCQ.00\n");
        fs::remove_all(dir / "out");
        // No cuts: the whole input as one file.
        const RunResult result = runPakvert({"-z", "-o", "out", split({})[0]}, dir.path(),
                                            {{"LEAPSECONDS", (dir / "leapseconds").string()}});
        // The run exits with 1 when the clock is never good.
        EXPECT_EQ(result.status, c.written ? 0 : 1) << result.stderrText;
        if (!c.written) {
            // Neither stream has a byte written (their files are opened, as any stream's).
            for (const char *stream : {"SYN1.XX.HHZ.00", "SYN1.XX.LCQ.00"}) {
                // The files exist but must stay empty.
                for (const fs::path &file : filesBelow(dir / "out" / stream))
                    EXPECT_EQ(fs::file_size(file), 0u) << file;
            }
            continue;
        }
        const Series source = seriesBelow(dir / "out" / "SYN1.XX.HHZ.00");
        const Series quality = seriesBelow(dir / "out" / "SYN1.XX.LCQ.00");
        // All 20 packets get a quality sample, the four without clock included, once the source's
        // start is known.
        EXPECT_EQ(quality.samples.size(), 20u);
        ASSERT_FALSE(quality.records.empty());
        ASSERT_FALSE(source.records.empty());
        EXPECT_EQ(quality.records.front().starttime, source.records.front().starttime);
        EXPECT_EQ(quality.records.front().timingQuality, source.records.front().timingQuality);
    }
}

TEST_F(StateOfHealth, InTheSdsLayoutEachSeriesIsCutAtMidnightIntoDayFiles) {
    // A GPS outage across midnight, the clock quality below 100 on both
    // sides of it; then a gap.
    constexpr std::int64_t NewYear2020 = 1577836800;
    nuv10synth::Scenario scenario = singleChannel(150, 100, PerPacket);
    // 75 seconds before midnight: at a packet a second, the first 75 packets fall on 2019 day 365,
    // and the outage starting at packet 40 crosses into 2020.
    scenario.digitizer.startNanos = (NewYear2020 - 75) * nuv10synth::kNanosPerSecond;
    nuv10synth::Event gap = eventAt(EventKind::Gap, 120);
    gap.gapPackets = 3;
    scenario.events = {eventAt(EventKind::GpsOutage, 40, 60), gap};
    generate(scenario);
    writeTextFile(dir / "in.nuv", std::string(bytes.begin(), bytes.end()));
    writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\n@LCQ:HHZ SYN1.XX.LCQ.00\n"
                                    "@LCE:HHZ SYN1.XX.LCE.00\n@LCS:HHZ SYN1.XX.LCS.00\n");
    const std::vector<DumpRow> kept = keptRows(dumpRows(dir / "in.nuv", dir.path()));
    // With no reboot here, every packet is kept.
    ASSERT_EQ(kept.size(), 150u);
    const std::vector<int> errors = errorsOf(kept);
    struct Day {
        long long number; // days since 1970
        const char *year;
        const char *doy;
    };
    // 1577836800 / 86400 = 18262, so 2019 day 365 is day 18261 and 2020 day 001 is day 18262.
    const Day days[] = {{NewYear2020 / 86400 - 1, "2019", "365"},
                        {NewYear2020 / 86400, "2020", "001"}};
    struct Stream {
        const char *channel;
        std::vector<double> expected[2]; // of each day
    };
    Stream streams[] = {{"LCQ", {}}, {"LCE", {}}, {"LCS", {}}};
    for (size_t k = 0; k < kept.size(); ++k) {
        // Each packet's expected value goes to the day its begin time lies in.
        const int day = kept[k].begin < static_cast<double>(NewYear2020) ? 0 : 1;
        streams[0].expected[day].push_back(kept[k].quality);
        streams[1].expected[day].push_back(errors[k]);
        streams[2].expected[day].push_back(statusOf(kept[k]));
    }
    // The outage lowers the quality on both days.
    for (const std::vector<double> &quality : streams[0].expected)
        ASSERT_NE(std::count(quality.begin(), quality.end(), 100.0),
                  static_cast<long>(quality.size()));

    struct Case {
        const char *name;
        std::vector<std::int64_t> cuts;
    };
    const Case cases[] = {
        {"one input", {}},
        {"cut after midnight", {80}},
        {"cut in the outage on both sides of midnight and after it", {50, 76, 110}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "out");
        // -L sds writes the SDS layout: year, network, station and channel.D directories, with a
        // file per day.
        std::vector<std::string> args = {"-z", "-L", "sds", "-o", "out", "-b", "256"};
        for (const std::string &input : split(c.cuts))
            args.push_back(input);
        const RunResult result =
            runPakvert(args, dir.path(), {{"LEAPSECONDS", (dir / "leapseconds").string()}});
        ASSERT_EQ(result.status, 0) << result.stderrText;
        std::vector<fs::path> expectedFiles;
        // Four channels on two days: eight files, including HHZ.
        for (const char *channel : {"HHZ", "LCQ", "LCE", "LCS"}) {
            for (const Day &day : days)
                expectedFiles.push_back(
                    dir / "out" / day.year / "XX" / "SYN1" / (std::string(channel) + ".D") /
                    (std::string("XX.SYN1.00.") + channel + ".D." + day.year + "." + day.doy));
        }
        // Sorted so the list compares with filesBelow's order.
        std::sort(expectedFiles.begin(), expectedFiles.end());
        ASSERT_EQ(filesBelow(dir / "out"), expectedFiles);
        for (const Stream &stream : streams) {
            // Carries across both days, so the second day's records continue from where the first
            // day's ended among the kept packets.
            size_t sample = 0; // of the kept packets
            for (size_t d = 0; d < 2; ++d) {
                SCOPED_TRACE(std::string(stream.channel) + " " + days[d].year + "." + days[d].doy);
                const fs::path file = dir / "out" / days[d].year / "XX" / "SYN1" /
                                      (std::string(stream.channel) + ".D") /
                                      (std::string("XX.SYN1.00.") + stream.channel + ".D." +
                                       days[d].year + "." + days[d].doy);
                std::vector<double> samples;
                for (const MseedRecord &record : readMiniSeed(file)) {
                    EXPECT_EQ(record.samprate, 1.0);
                    EXPECT_EQ(record.encoding, 11);
                    // Each record begins at the packet of its first sample, in the day.
                    ASSERT_LT(sample, kept.size());
                    EXPECT_EQ(record.starttime, std::llround(kept[sample].begin * 1e6));
                    // Both start and end fall on the file's day, so no record crosses midnight.
                    // For example, a start in microseconds divided by 86,400,000,000 gives 18262
                    // on 2020 day 001.
                    EXPECT_EQ(record.starttime / 86'400'000'000LL, days[d].number);
                    EXPECT_EQ(record.endtime / 86'400'000'000LL, days[d].number);
                    // Its timing quality: that of its least trusted packet.
                    int least = 100;
                    // The second bound keeps a record with more samples than kept packets remain
                    // from reading past the end.
                    for (size_t k = sample; k < sample + record.samples.size() && k < kept.size();
                         ++k)
                        least = std::min(least, kept[k].quality);
                    EXPECT_EQ(record.timingQuality, least);
                    samples.insert(samples.end(), record.samples.begin(), record.samples.end());
                    sample += record.samples.size();
                }
                // The day's samples, across all its records, must equal the packets whose begin
                // times fall in that day.
                EXPECT_EQ(samples, stream.expected[d]);
            }
        }
    }
}
