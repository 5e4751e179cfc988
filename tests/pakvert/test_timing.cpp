// Packet timing analysis end to end: streams with scripted clock faults from
// nuv10synth through the real pakvert binary, the MiniSEED read back with
// libmseed, and the debug lines that show which rule decided.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helpers.h"
#include "kit.h"
#include "run_process.h"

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
constexpr std::int64_t kStartSeconds = 1709251200; // 2024-03-01 00:00:00, the digitizer default

using Packets = std::vector<const OwnedRecord *>;

// Four samples per second: sample times and intervals are binary fractions, so
// a cumulative error that ought to be 0 is exactly 0 and the statistics line
// can be predicted to the digit. Four samples make a one-second packet.
Scenario stream(std::int64_t packets, int perPacket = 4, const std::string &name = "HHZ") {
    return singleChannel(packets, 4, perPacket, name);
}

// The channel's packets in natural order, copies left out, that satisfy `keep`.
Packets select(const Packets &all, const std::function<bool(const OwnedRecord &)> &keep) {
    Packets chosen;
    for (const OwnedRecord *record : all) {
        if (record->info.copy == 0 && keep(*record)) {
            chosen.push_back(record);
        }
    }
    std::stable_sort(chosen.begin(), chosen.end(), [](const auto *a, const auto *b) {
        return a->info.packetIndex < b->info.packetIndex;
    });
    return chosen;
}

// Natural packets [from, to) of a channel; to < 0 runs to the end.
Packets range(const Packets &all, std::int64_t from, std::int64_t to = -1) {
    return select(all, [&](const OwnedRecord &r) {
        return r.info.packetIndex >= from && (to < 0 || r.info.packetIndex < to);
    });
}

double trueTime(const OwnedRecord &record) {
    return static_cast<double>(record.info.trueNanos) / 1e9;
}

long long offsetTics(const OwnedRecord &record) {
    return static_cast<long long>(record.info.ext) * nuv10synth::kTicsPerSecond -
           static_cast<long long>(record.info.pps);
}

// The kit's time text of the statistics line (date format 0).
std::string statTime(double seconds) { return time_to_str(nepoch_to_int(seconds), 0); }

int occurrences(const std::string &text, const std::string &needle) {
    int count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// The statistics line of a stream, without its leading blank and newline.
std::string statsLine(const std::string &text, const std::string &sncl) {
    const auto at = text.find("\n " + sncl + " #samples=");
    if (at == std::string::npos) {
        return {};
    }
    return text.substr(at + 2, text.find('\n', at + 1) - at - 2);
}

// The debug lines of one packet's judgement: from its description to the
// blank line that ends its trace.
std::string traceOf(const std::string &text, const OwnedRecord &packet) {
    const auto at = text.find(" sys=" + std::to_string(packet.info.sys) + "(tics) ");
    if (at == std::string::npos) {
        return {};
    }
    return text.substr(at, text.find("\n\n", at) - at);
}

// The judgement of the channel's packet that is the n-th of its timeseries
// (ts_npkt=n), from its description up to the line the accumulation prints
// once it is added. A repaired packet is described again after "----- fixed
// -----"; that second description opens no judgement.
std::string judgementOf(const std::string &text, long npkt, int occurrence = 1) {
    const std::string head = kSncl + " ts_npkt=" + std::to_string(npkt) + " rate=";
    const std::string fixedMark = "----- fixed -----\n";
    int seen = 0;
    for (auto at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        if (at >= fixedMark.size() &&
            text.compare(at - fixedMark.size(), fixedMark.size(), fixedMark) == 0) {
            continue;
        }
        if (++seen == occurrence) {
            const auto end = text.find("Debug: pakvert_pkt_add:", at);
            return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        }
    }
    return {};
}

std::string yesNo(bool flag) { return flag ? "yes" : "no"; }

// The debug description of a packet as the timing analysis prints it, with the
// given Merl external second, PPS counter, begin and end time, and the
// increment error against the previous packet in tics.
std::string description(const OwnedRecord &packet, long npkt, std::uint32_t ext, std::uint64_t pps,
                        double beg, double end, long long incerrTics = 0) {
    const double sint = static_cast<double>(packet.info.nsint) / 1e9;
    const long long offset =
        static_cast<long long>(ext) * nuv10synth::kTicsPerSecond - static_cast<long long>(pps);
    const ClockStatus &status = packet.info.status;
    char line[512];
    std::snprintf(line, sizeof line,
                  "%s ts_npkt=%ld rate=%.4f(sps) nsamp=%d sint=%lld(tics) incerr=%lld(tics) beg=%s",
                  kSncl.c_str(), npkt, 1.0 / sint, packet.info.nsamp,
                  static_cast<long long>(packet.info.nsint / nuv10synth::kNanosPerTic), incerrTics,
                  statTime(beg).c_str());
    std::string text = line;
    text += " end*=" + statTime(end + sint) + "\n";
    std::snprintf(line, sizeof line,
                  " ext=%lld(s) sys=%lld(tics) pps=%lld(tics) offset=%lld(tics) beg=%f(s) "
                  "end=%f(s)\n",
                  static_cast<long long>(ext), static_cast<long long>(packet.info.sys),
                  static_cast<long long>(pps), offset, beg, end);
    text += line;
    text += " init=" + yesNo(status.init) + " pps=" + yesNo(status.pps) +
            " avail=" + yesNo(status.avail) + " suspect=" + yesNo(status.suspect) +
            " locked=" + yesNo(status.locked) + " leapsec=" + yesNo(status.leapsec) + "\n";
    return text;
}

// The description of a packet as it came.
std::string description(const OwnedRecord &packet, long npkt, long long incerrTics = 0) {
    return description(packet, npkt, packet.info.ext, packet.info.pps, packet.info.beg,
                       packet.info.end, incerrTics);
}

// The description of a packet whose times were rebuilt from `offset` (tics),
// its external second moved on by `extShift`.
std::string repairedDescription(const OwnedRecord &packet, long npkt, long long offset,
                                std::uint32_t extShift = 0) {
    const std::uint32_t ext = packet.info.ext + extShift;
    const auto pps = static_cast<std::uint64_t>(
        static_cast<long long>(ext) * nuv10synth::kTicsPerSecond - offset);
    const double beg =
        static_cast<double>(
            static_cast<std::uint64_t>(packet.info.sys + static_cast<std::uint64_t>(offset)) *
            nuv10synth::kNanosPerTic) /
            1e9 +
        static_cast<double>(nuv10synth::kEpoch1999);
    const double duration =
        (packet.info.nsamp - 1) * (static_cast<double>(packet.info.nsint) / 1e9);
    return description(packet, npkt, ext, pps, beg, beg + duration);
}

// One timeseries as it should come out: its packets, its start time and
// whether its first record restarts the sequence numbers.
struct Segment {
    Packets packets;
    double start = 0; // seconds since 1970
    bool resetSeq = false;
    std::optional<bool> questionable; // unset: as the whole output expects
};

Segment segment(const Packets &packets, bool resetSeq = false) {
    return {packets, packets.empty() ? 0.0 : packets.front()->info.beg, resetSeq, {}};
}

struct Expect {
    bool questionable = false;
    bool b100 = true;
};

class Timing : public ::testing::Test {
  protected:
    ScratchDir dir;
    std::vector<OwnedRecord> records;

    void SetUp() override {
        writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\n");
        writeTextFile(dir / "leapseconds", "# no leap seconds\n");
    }
    fs::path out() const { return dir / "out"; }
    fs::path input() const { return dir / "in.nuv"; }

    Packets write(const Scenario &scenario, const std::string &channel = "HHZ") {
        records = writeStream(scenario, input());
        return recordsOf(records, channel);
    }

    RunResult run(std::vector<std::string> options, const std::string &leapFile = "") {
        std::vector<std::string> args{"-z", "-m", (dir / "chan.map").string(), "-o",
                                      out().string()};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(input().string());
        fs::remove_all(out());
        const std::string leap = leapFile.empty() ? (dir / "leapseconds").string() : leapFile;
        return runPakvert(args, dir.path(), {{"LEAPSECONDS", leap}});
    }

    // The stream's only output file holds exactly these timeseries, in order:
    // named after the first one's start, every sample, record start times
    // counted from each timeseries' start, sequence numbers, quality flag and
    // blockette 100.
    void checkSegments(const std::vector<Segment> &segments, Expect want = {},
                       const std::string &sncl = kSncl) {
        ASSERT_FALSE(segments.empty());
        const fs::path file = out() / sncl / (sncl + "." + fileTime(segments.front().start));
        ASSERT_TRUE(fs::exists(file)) << "missing " << file;
        std::vector<fs::path> files;
        for (const fs::path &each : filesBelow(out())) {
            if (each.parent_path().filename() == sncl) {
                files.push_back(each);
            }
        }
        EXPECT_EQ(files.size(), 1u);
        const std::vector<MseedRecord> mseed = readMiniSeed(file);
        size_t next = 0;
        int lastSequence = 0;
        for (size_t s = 0; s < segments.size(); ++s) {
            SCOPED_TRACE("timeseries " + std::to_string(s));
            const Segment &seg = segments[s];
            ASSERT_FALSE(seg.packets.empty());
            const std::vector<double> input = samplesOf(seg.packets);
            const double interval = static_cast<double>(seg.packets.front()->info.nsint) / 1e9;
            std::vector<double> output;
            int expectedSequence = (s == 0 || seg.resetSeq) ? 1 : lastSequence + 1;
            while (output.size() < input.size()) {
                ASSERT_LT(next, mseed.size()) << "records end early";
                const MseedRecord &rec = mseed[next++];
                const auto expectedStart =
                    std::llround((seg.start + static_cast<double>(output.size()) * interval) * 1e6);
                EXPECT_LE(std::llabs(rec.starttime - expectedStart), 1)
                    << "record starts at " << rec.starttime << ", expected " << expectedStart;
                EXPECT_EQ(rec.sequence, expectedSequence);
                lastSequence = rec.sequence;
                ++expectedSequence;
                EXPECT_EQ((rec.dqFlags & 0x80) != 0, seg.questionable.value_or(want.questionable));
                EXPECT_EQ(rec.hasB100, want.b100);
                output.insert(output.end(), rec.samples.begin(), rec.samples.end());
            }
            EXPECT_EQ(output, input);
        }
        EXPECT_EQ(next, mseed.size()) << "records beyond the last timeseries";
    }
};

} // namespace

TEST_F(Timing, RepeatedOrOverlappingPacketIsDroppedAndNeverSpliced) {
    struct Case {
        const char *name;
        TagField field;
        std::int64_t delta;
        bool kept;
        const char *note; // the decisive debug line, or ""
        bool questionable;
    };
    const Case cases[] = {
        {"identical copy", TagField::None, 0, false,
         "Debug: pakvert_pkt_timing: identical packet\n", false},
        // Only ext, sys, pps and the offset count; the status word does not.
        {"status word differs", TagField::Status, 0x100, false,
         "Debug: pakvert_pkt_timing: identical packet\n", false},
        // A copy with any tag value changed begins one sample interval or
        // more before its predecessor ends: appending it would double
        // samples and shift every later one.
        {"system time one tic later", TagField::Sys, 1, false,
         "Debug: pakvert_pkt_timing: discarding out of sequence packet\n", false},
        {"system time three of four samples later", TagField::Sys, 75000, false,
         "Debug: pakvert_pkt_timing: discarding out of sequence packet\n", false},
        {"PPS time one tic later", TagField::Pps, 1, false,
         "Debug: pakvert_pkt_timing: discarding out of sequence packet\n", false},
        {"external second one later", TagField::Ext, 1, false,
         "Debug: pakvert_pkt_timing: discarding out of sequence packet\n", false},
        // Begins before its predecessor, by less than the jump limit.
        {"system time one tic earlier", TagField::Sys, -1, false,
         "Debug: pakvert_pkt_timing: discarding out of sequence packet\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario scenario = stream(20);
        Event dup = eventAt(EventKind::Duplicate, 10);
        dup.field = c.field;
        dup.delta = c.delta;
        scenario.events = {dup};
        const Packets all = write(scenario);
        const RunResult result = run({"-d"});
        ASSERT_EQ(result.status, 0) << result.stderrText;
        Packets expected;
        for (const OwnedRecord *record : all) {
            if (record->info.copy == 0 || c.kept) {
                expected.push_back(record);
            }
        }
        checkSegments({segment(expected)}, {c.questionable});
        if (*c.note != '\0') {
            EXPECT_EQ(occurrences(result.stderrText, c.note), 1) << result.stderrText;
        }
        EXPECT_EQ(occurrences(result.stderrText, "Debug: pakvert_process_file: discarding packet"),
                  c.kept ? 0 : 1);
    }
}

TEST_F(Timing, DiscardLimitDropsEveryPacketFromThatSystemTime) {
    const Packets all = write(stream(20));
    const auto sys10 = static_cast<long long>(all[10]->info.sys);
    struct Case {
        long long limit;
        std::int64_t kept;
    };
    for (const Case c : {Case{sys10, 10}, Case{sys10 + 1, 11}}) {
        SCOPED_TRACE(c.limit);
        const RunResult result = run({"-d", "-D", std::to_string(c.limit)});
        ASSERT_EQ(result.status, 0) << result.stderrText;
        checkSegments({segment(range(all, 0, c.kept))});
        EXPECT_EQ(occurrences(result.stderrText, "Debug: pakvert_pkt_timing: discarding packet\n"),
                  20 - c.kept);
    }
}

TEST_F(Timing, SystemTimeGapOfOneSampleIntervalStartsANewTimeseries) {
    // The interval is 0.25 s = 25000 tics; the packet spans four of them.
    struct Case {
        const char *name;
        std::int64_t sysShift; // tics added to every system time from packet 10
        std::int64_t gapSamples;
        bool breaks;
    };
    const Case cases[] = {{"one interval beyond the packet", 25000, 0, true},
                          {"one tic less", 24999, 0, false},
                          // Begins one tic after its predecessor's last sample:
                          // no overlap, appended.
                          {"one interval less one tic earlier", -24999, 0, false},
                          {"one sample missing", 0, 1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario scenario = stream(20);
        Event shift = eventAt(c.gapSamples > 0 ? EventKind::Gap : EventKind::TagChange, 10, 0);
        shift.sysDelta = c.sysShift;
        shift.gapSamples = c.gapSamples;
        scenario.events = {shift};
        const Packets all = write(scenario);
        const RunResult result = run({"-d"});
        ASSERT_EQ(result.status, 0) << result.stderrText;
        if (c.breaks) {
            checkSegments({segment(range(all, 0, 10)), segment(range(all, 10), true)});
        } else {
            checkSegments({segment(all)});
        }
        EXPECT_EQ(occurrences(result.stderrText, "Unexpected 'sys' time"), c.breaks ? 1 : 0);
    }
}

TEST_F(Timing, DescriptionShowsTheIncrementErrorAgainstThePreviousPacket) {
    // From packet 10 on every system time is moved by a few tics: packet 10
    // begins that much later or earlier than its predecessor's end predicts,
    // still within one interval, and packet 11 follows packet 10 exactly.
    for (const std::int64_t shift : {3, -3}) {
        SCOPED_TRACE(shift);
        Scenario scenario = stream(20);
        Event moved = eventAt(EventKind::TagChange, 10, 0);
        moved.sysDelta = shift;
        scenario.events = {moved};
        const Packets all = write(scenario);
        const RunResult result = run({"-d"});
        ASSERT_EQ(result.status, 0) << result.stderrText;
        checkSegments({segment(all)});
        const std::string shifted = judgementOf(result.stderrText, 11);
        EXPECT_TRUE(shifted.starts_with(description(*all[10], 11, shift))) << shifted;
        const std::string next = judgementOf(result.stderrText, 12);
        EXPECT_TRUE(next.starts_with(description(*all[11], 12))) << next;
    }
}

TEST_F(Timing, PacketBehindItsPredecessorIsDroppedAsOutOfSequence) {
    // Packet 10 is written after `by` later packets. One packet late it
    // closes the gap before the packet that came first, which then follows
    // it: nothing is lost. Two late, packet 11 arrives two seconds after 9
    // and packet 12 goes on from it: a jump; packet 10 then steps back.
    for (const int by : {1, 2}) {
        SCOPED_TRACE(by);
        Scenario scenario = stream(20);
        Event reorder = eventAt(EventKind::Reorder, 10);
        reorder.by = by;
        scenario.events = {reorder};
        const Packets all = write(scenario);
        const RunResult result = run({"-d", "-s"});
        ASSERT_EQ(result.status, 0) << result.stderrText;
        const bool dropped = by == 2;
        if (dropped) {
            checkSegments({segment(range(all, 0, 10)), segment(range(all, 11), true)});
        } else {
            checkSegments({segment(range(all, 0))});
        }
        EXPECT_EQ(occurrences(result.stderrText,
                              "Debug: pakvert_pkt_timing: discarding out of sequence packet\n"),
                  dropped ? 1 : 0);
        EXPECT_EQ(statsLine(result.stderrText, kSncl).find(" is_sequential=NO ") !=
                      std::string::npos,
                  dropped)
            << result.stderrText;
    }
}

TEST_F(Timing, ForcedStartResetsSequenceOnlyAfterAJump) {
    for (const bool jump : {false, true}) {
        SCOPED_TRACE(jump ? "after a jump" : "continuing");
        Scenario scenario = stream(20);
        if (jump) {
            Event gap = eventAt(EventKind::Gap, 10);
            gap.gapPackets = 2;
            scenario.events = {gap};
        }
        const Packets all = write(scenario);
        const RunResult result =
            run({"-d", "-S", std::to_string(static_cast<long long>(all[10]->info.sys))});
        ASSERT_EQ(result.status, 0) << result.stderrText;
        checkSegments({segment(range(all, 0, 10)), segment(range(all, 10), jump)});
        // The forced packet takes its own offset at once.
        const std::string trace = traceOf(result.stderrText, *all[10]);
        EXPECT_NE(trace.find("Debug: pakvert_pkt_timing: * curr_offset=" +
                             std::to_string(offsetTics(*all[10])) + "(tics)\n"),
                  std::string::npos)
            << trace;
        EXPECT_EQ(trace.find("Unexpected 'sys' time") != std::string::npos, jump) << trace;
    }
}

TEST_F(Timing, ForcedStartOnTheFirstPacketLeavesNoTraceInTheOutput) {
    // The break finds an empty timeseries with a start offset (-O): nothing is
    // written, and neither the quality flag of -O nor an empty blockette 100
    // stays behind on the channel's header.
    const Packets all = write(stream(20));
    const RunResult result =
        run({"-O", "5", "-S", std::to_string(static_cast<long long>(all[0]->info.sys))});
    ASSERT_EQ(result.status, 0) << result.stderrText;
    checkSegments({segment(all)}, {false});
    const fs::path file = out() / kSncl / (kSncl + "." + fileTime(all[0]->info.beg));
    for (const MseedRecord &rec : readMiniSeed(file)) {
        EXPECT_EQ(rec.b100Rate, expectedAverageRate(all));
    }
}

TEST_F(Timing, RebootDropsPacketsWithoutClockAndKeepsTheDataBeforeIt) {
    // Packets 10 to 12 come while the digitizer reboots; its system counter
    // restarts at packet 10. The first packet after the reboot begins far
    // behind its predecessor, or half a packet after its predecessor's start
    // (which outside a reboot would be an overlap and dropped): either way it
    // starts the new timeseries.
    const std::int64_t sys9 = static_cast<std::int64_t>(write(stream(24))[9]->info.sys);
    const std::int64_t packetTics = 100000;
    for (const std::int64_t restart : {std::int64_t{100}, sys9 + packetTics / 2 - 3 * packetTics}) {
        SCOPED_TRACE(restart);
        Scenario scenario = stream(24);
        Event reboot = eventAt(EventKind::Reboot, 10);
        reboot.down = 3;
        reboot.restart = restart;
        scenario.events = {reboot};
        const Packets all = write(scenario);
        ASSERT_EQ(static_cast<std::int64_t>(all[13]->info.sys), restart + 3 * packetTics);
        const RunResult result = run({"-d"});
        ASSERT_EQ(result.status, 0) << result.stderrText;
        checkSegments({segment(range(all, 0, 10)), segment(range(all, 13), true)});
        EXPECT_EQ(occurrences(result.stderrText,
                              "Debug: pakvert_pkt_timing: start of Dravonix reboot ...\n"),
                  1);
        EXPECT_EQ(occurrences(result.stderrText, "Debug: end of Dravonix reboot ...\n"), 1);
        EXPECT_EQ(occurrences(result.stderrText, "Debug: pakvert_process_file: discarding packet"),
                  3);
    }
}

TEST_F(Timing, ExternalSecondOneBehindIsRepairedWithinTheToleranceOnly) {
    // Half-second packets: even packets begin a PPS second, odd ones share it.
    struct Case {
        char pattern;
        std::int64_t packet;
        std::int64_t ppsShift; // tics; the tolerance is 19,999 ns, under two tics
        bool oneSecondRule;
    };
    const Case cases[] = {{'a', 10, 0, true},  {'a', 10, 1, true},   {'a', 10, -1, true},
                          {'a', 10, 2, false}, {'a', 10, -2, false}, {'b', 11, 0, true},
                          {'b', 11, 1, true},  {'b', 11, -1, true},  {'b', 11, 2, false},
                          {'b', 11, -2, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("pattern ") + c.pattern + " pps " + std::to_string(c.ppsShift));
        Scenario scenario = stream(30, 2);
        Event behind = eventAt(EventKind::ExtBehind, c.packet);
        behind.pattern = c.pattern;
        Event pps = eventAt(EventKind::TagChange, c.packet);
        pps.ppsDelta = c.ppsShift;
        scenario.events = {behind, pps};
        const Packets all = write(scenario);
        ASSERT_EQ(all[c.packet]->info.events, "ext-behind,tag");
        const RunResult result = run({"-d", "-s"});
        ASSERT_EQ(result.status, 0) << result.stderrText;
        // Past the tolerance the large-offset rule repairs the packet instead,
        // from its predecessor's offset, and the data become questionable.
        checkSegments({segment(all)}, {!c.oneSecondRule});
        EXPECT_EQ(occurrences(result.stderrText, "Debug: pakvert_pkt_timing: ext is 1(s) behind, "
                                                 "fixing timing for " +
                                                     kSncl + " ...\n"),
                  c.oneSecondRule ? 1 : 0);
        EXPECT_EQ(occurrences(result.stderrText, "Large offset change"), c.oneSecondRule ? 0 : 1);
        // The one-second repair keeps the packet's own offset: one tic of PPS
        // shift remains as the packet's error, at its repaired time.
        const OwnedRecord &hit = *all[c.packet];
        const std::string expected =
            c.oneSecondRule && c.ppsShift != 0
                ? "max|error|=0.000010(s)@" + statTime(trueTime(hit) - 1e-5 * c.ppsShift)
                : "max|error|=0.000000(s)@" + statTime(all[0]->info.beg);
        EXPECT_NE(statsLine(result.stderrText, kSncl).find(expected), std::string::npos)
            << statsLine(result.stderrText, kSncl) << "\nexpected " << expected;
    }
}

TEST_F(Timing, LargeOffsetChangeIsRepairedFromTwentyFiveTics) {
    for (const std::int64_t jump : {25, 24, -25, -24}) {
        SCOPED_TRACE(jump);
        const bool repaired = std::llabs(jump) >= 25;
        Scenario scenario = stream(20);
        Event offset = eventAt(EventKind::OffsetJump, 10);
        offset.tics = jump;
        scenario.events = {offset};
        const Packets all = write(scenario);
        const RunResult result = run({"-d", "-s"});
        ASSERT_EQ(result.status, 0) << result.stderrText;
        checkSegments({segment(all)}, {repaired});
        const std::string note =
            "Debug: pakvert_pkt_timing: Large offset change, diff_offset=" + std::to_string(jump) +
            "(tics), fixing timing for " + kSncl + " using prev offset " +
            std::to_string(offsetTics(*all[9])) + "(tics) ...\n";
        EXPECT_EQ(occurrences(result.stderrText, note), repaired ? 1 : 0) << result.stderrText;
        const std::string expected = repaired
                                         ? "max|error|=0.000000(s)@" + statTime(all[0]->info.beg)
                                         : "max|error|=0.000240(s)@" + statTime(all[10]->info.beg);
        EXPECT_NE(statsLine(result.stderrText, kSncl).find(expected), std::string::npos)
            << statsLine(result.stderrText, kSncl) << "\nexpected " << expected;
    }
}

TEST_F(Timing, FirstPacketWithExternalSecondBehindTakesTheNextPacketsOffset) {
    // The first packet says 23:59:59 of the day before; the second, in the
    // same PPS second, has the right external time.
    Scenario scenario = stream(20, 2);
    scenario.events = {eventAt(EventKind::ExtBehind, 0)};
    const Packets all = write(scenario);
    ASSERT_EQ(all[0]->info.beg, static_cast<double>(kStartSeconds - 1));
    const RunResult result = run({"-d"});
    ASSERT_EQ(result.status, 0) << result.stderrText;
    Segment whole = segment(all);
    whole.start = trueTime(*all[0]);
    EXPECT_EQ(fileTime(whole.start), "20240301000000");
    checkSegments({whole});
    EXPECT_EQ(occurrences(result.stderrText, "Debug: pakvert_pkt_timing: First pkt 'ext' for " +
                                                 kSncl +
                                                 " 1s behind, setting first pkt offset to 0 ...\n"),
              1);
}

TEST_F(Timing, PacketAtALeapSecondIsNotRepaired) {
    // A second inserted before 2024-03-01 00:00:00: the PPS seconds 23:59:60
    // and 00:00:00 both carry the external second of 00:00:00.
    Scenario scenario = stream(20);
    scenario.digitizer.startNanos = (kStartSeconds - 10) * nuv10synth::kNanosPerSecond;
    Event leap;
    leap.kind = EventKind::LeapSecond;
    leap.at.kind = nuv10synth::Position::Kind::Absolute;
    leap.at.nanos = kStartSeconds * nuv10synth::kNanosPerSecond;
    scenario.events = {leap};
    const Packets all = write(scenario);
    ASSERT_EQ(all[10]->info.beg, static_cast<double>(kStartSeconds));
    ASSERT_EQ(all[11]->info.beg, static_cast<double>(kStartSeconds));
    writeTextFile(dir / "leap-2024", "# inserted\nLeap\t2024\tFeb\t29\t23:59:60\t+\tS\n");

    // Known leap second: packet 11 keeps its time; the samples count the
    // inserted second, so it lies where the timeseries predicts it and
    // breaks nothing under timing option 1.
    RunResult result = run({"-d", "-T", "1"}, (dir / "leap-2024").string());
    ASSERT_EQ(result.status, 0) << result.stderrText;
    checkSegments({segment(all)}, {false, false});
    EXPECT_EQ(occurrences(result.stderrText, "if pkt added, |error|"), 0);
    EXPECT_EQ(occurrences(result.stderrText, "Debug: pakvert_pkt_timing: Detected leap sec\n"), 2);
    EXPECT_EQ(occurrences(result.stderrText, "ext is 1(s) behind"), 0);

    // Unknown: every packet from 11 on looks one second behind and is moved on.
    result = run({"-d", "-T", "1"});
    ASSERT_EQ(result.status, 0) << result.stderrText;
    checkSegments({segment(all)}, {false, false});
    EXPECT_EQ(occurrences(result.stderrText, "Detected leap sec"), 0);
    EXPECT_EQ(occurrences(result.stderrText, "ext is 1(s) behind"), 9);
}

TEST_F(Timing, GpsOutageRebuildsTimesOnlyWhenTheOffsetChanged) {
    for (const std::int64_t drift : {0, 3}) {
        SCOPED_TRACE(drift);
        Scenario scenario = stream(20);
        Event outage = eventAt(EventKind::GpsOutage, 10, 5);
        outage.tics = drift;
        scenario.events = {outage};
        const Packets all = write(scenario);
        const RunResult result = run({"-d", "-s"});
        ASSERT_EQ(result.status, 0) << result.stderrText;
        checkSegments({segment(all)}, {drift != 0});
        EXPECT_EQ(occurrences(result.stderrText, "Debug: GPS/PPS unavailable, fixing timing for " +
                                                     kSncl + " using offset " +
                                                     std::to_string(offsetTics(*all[9])) +
                                                     "(tics) ...\n"),
                  drift != 0 ? 5 : 0);
        // Rebuilt or not, every packet lies where the timeseries predicts it.
        EXPECT_NE(statsLine(result.stderrText, kSncl)
                      .find("max|error|=0.000000(s)@" + statTime(all[0]->info.beg)),
                  std::string::npos)
            << statsLine(result.stderrText, kSncl);
    }
}

TEST_F(Timing, StartOffsetOptionTimesPacketsBeforeTheFirstGoodClock) {
    // The digitizer reboots at the first packet: three packets without any
    // external time, then a good clock.
    Scenario scenario = stream(20);
    Event reboot = eventAt(EventKind::Reboot, 0);
    reboot.down = 3;
    scenario.events = {reboot};
    const Packets all = write(scenario);
    const long long offset = offsetTics(*all[3]);
    ASSERT_NE(offset, 0);
    struct Case {
        std::vector<std::string> options;
        double shift; // seconds by which the start lands after the true time
        const char *note;
    };
    const Case cases[] = {
        // Without -O the first good clock fixes the start.
        {{}, 0.0, "Debug: pakvert_pkt_timing: Setting timeseries start time for "},
        // A given offset 10 ms too large is taken as it is.
        {{"-O", std::to_string(offset + 1000)},
         0.01,
         "Debug: fixing timing for SYN1.XX.HHZ.00 using external offset "}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options.empty() ? "no -O" : c.options[1]);
        std::vector<std::string> options = c.options;
        options.push_back("-d");
        const RunResult result = run(options);
        ASSERT_EQ(result.status, 0) << result.stderrText;
        Segment whole = segment(all);
        whole.start = trueTime(*all[0]) + c.shift;
        checkSegments({whole}, {true});
        EXPECT_EQ(occurrences(result.stderrText, c.note), 1) << result.stderrText;
    }
}

TEST_F(Timing, TimeseriesThatNeverGetsAnOffsetFailsTheRunWithAnErrorNamingItsSpan) {
    Scenario scenario = stream(20);
    Event bad = eventAt(EventKind::Status, 0, 0);
    bad.clearBits = ClockStatus{true, true, true, false, false, false, 0};
    scenario.events = {bad};
    const Packets all = write(scenario);

    for (const std::vector<std::string> &options :
         {std::vector<std::string>{}, std::vector<std::string>{"-w"}}) {
        RunResult result = run(options);
        EXPECT_EQ(result.status, 1) << result.stderrText;
        const auto files = filesBelow(out());
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(fs::file_size(files.front()), 0u);
        const std::string report = "Error: " + kSncl + ": 80 samples from " +
                                   statTime(all.front()->info.beg) + " to " +
                                   statTime(all.back()->info.end + 0.25) +
                                   " not written: no clock offset is known to fix the start time "
                                   "of their timeseries; give one with -O offset (tics)\n";
        EXPECT_EQ(occurrences(result.stderrText, report), 1) << result.stderrText;
    }

    // With the true offset given, the same stream is written, questionable.
    RunResult result = run({"-O", std::to_string(offsetTics(*all[0]))});
    ASSERT_EQ(result.status, 0) << result.stderrText;
    Segment whole = segment(all);
    whole.start = trueTime(*all[0]);
    checkSegments({whole}, {true});
}

TEST_F(Timing, TimingOptionOneBreaksOnTheCumulativeErrorWithoutSequenceReset) {
    // From packet 10 the system time runs 300 microseconds ahead.
    Scenario scenario = stream(20);
    Event late = eventAt(EventKind::TagChange, 10, 0);
    late.sysDelta = 30;
    scenario.events = {late};
    const Packets all = write(scenario);

    RunResult result = run({"-d", "-s", "-T", "1"});
    ASSERT_EQ(result.status, 0) << result.stderrText;
    checkSegments({segment(range(all, 0, 10)), segment(range(all, 10))}, {false, false});
    EXPECT_EQ(occurrences(result.stderrText,
                          "Debug: pakvert_pkt_timing: if pkt added, |error|=|0.000300| >= "
                          "0.000250\n"),
              1)
        << result.stderrText;

    result = run({"-d", "-s", "-T", "0"});
    ASSERT_EQ(result.status, 0) << result.stderrText;
    checkSegments({segment(all)});
    EXPECT_NE(statsLine(result.stderrText, kSncl)
                  .find("max|error|=0.000300(s)@" + statTime(all[10]->info.beg)),
              std::string::npos)
        << statsLine(result.stderrText, kSncl);
}

TEST_F(Timing, TimeseriesOfOneWellTimedPacketIsWritten) {
    // The last packet of the run starts a timeseries of its own; its clock
    // is good, so its times stand although no second packet follows to set
    // the timeseries' start offset.
    // rebuilt: the packet has no GPS time and its offset moved, so its times
    // are rebuilt from the channel's offset (300 us late, as its system time
    // says), which marks the records questionable.
    struct Case {
        const char *name;
        std::vector<Event> events;
        std::vector<std::string> options;
        bool resetSeq;
        bool rebuilt;
    };
    Event late = eventAt(EventKind::TagChange, 11, 0);
    late.sysDelta = 30;
    Event gap = eventAt(EventKind::Gap, 11);
    gap.gapPackets = 2;
    Event outage = eventAt(EventKind::GpsOutage, 11);
    outage.tics = 3;
    const Case cases[] = {
        {"break on the cumulative error under -T 1", {late}, {"-T", "1"}, false, false},
        {"lone packet after a jump", {gap}, {}, true, false},
        {"times rebuilt from the channel's offset, then a break under -T 1",
         {late, outage},
         {"-T", "1"},
         false,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario scenario = stream(12);
        scenario.events = c.events;
        const Packets all = write(scenario);
        const RunResult result = run(c.options);
        EXPECT_EQ(result.status, 0) << result.stderrText;
        EXPECT_EQ(result.stderrText.find("not written"), std::string::npos) << result.stderrText;
        Segment last = segment(range(all, 11), c.resetSeq);
        if (c.rebuilt) {
            last.start = trueTime(*all[11]) + 0.0003;
        }
        checkSegments({segment(range(all, 0, 11)), last}, {c.rebuilt, c.options.empty()});
    }
}

TEST_F(Timing, FirstGoodClockRepairsTheMaxErrorRecord) {
    // Five packets without a good clock, the third with an offset 50 tics off.
    Scenario scenario = stream(20);
    Event bad = eventAt(EventKind::Status, 0, 5);
    bad.clearBits = ClockStatus{true, true, true, false, false, false, 0};
    Event off = eventAt(EventKind::TagChange, 2);
    off.ppsDelta = -50;
    scenario.events = {bad, off};
    const Packets all = write(scenario);
    ASSERT_NE(all[2]->info.beg, trueTime(*all[2]));

    const RunResult result = run({"-d", "-s"});
    ASSERT_EQ(result.status, 0) << result.stderrText;
    checkSegments({segment(all)}, {true});
    EXPECT_EQ(
        occurrences(result.stderrText, "Debug: pakvert_pkt_timing: Fixing max|error| time for " +
                                           kSncl + " using offset " +
                                           std::to_string(offsetTics(*all[5])) + "(tics) ...\n"),
        1);
    // Rebuilt from the good offset, the worst packet lies on time, and its
    // error counts as measured with a good clock.
    EXPECT_NE(statsLine(result.stderrText, kSncl)
                  .find(" max|error|=0.000000(s)@" + statTime(trueTime(*all[2])) + " "),
              std::string::npos)
        << statsLine(result.stderrText, kSncl);
}

TEST_F(Timing, StreamsWithoutMerlTagsKeepTheirOwnTimes) {
    // Dux (ms), Q330 and generic (ns) tags. From packet 10 the times either
    // skip one sample interval, which breaks the timeseries with a sequence
    // reset, or move by 1 tic less, which does not.
    struct Case {
        int subformat;
        bool breaks;
        int at = 10;
    };
    // A break on the last packet leaves a timeseries of one packet, which is
    // written like any other.
    const Case cases[] = {{2, true}, {4, true}, {5, true}, {4, false}, {5, false}, {8, true, 19}};
    writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\nHHN SYN1.XX.HHN.00\n");
    for (const Case &c : cases) {
        SCOPED_TRACE("subformat " + std::to_string(c.subformat) + (c.breaks ? " gap" : " shift") +
                     " at " + std::to_string(c.at));
        Scenario scenario = stream(20);
        scenario.digitizer.subformat = c.subformat;
        scenario.channels.push_back(scenario.channels.front());
        scenario.channels.back().name = "HHN";
        Event dup = eventAt(EventKind::Duplicate, 5);
        dup.channel = "HHZ";
        Event late = eventAt(c.breaks ? EventKind::Gap : EventKind::TagChange, c.at, 0);
        late.gapSamples = c.breaks ? 1 : 0;
        late.sysDelta = c.breaks ? 0 : 24999;
        scenario.events = {dup, late};
        write(scenario);
        const RunResult result = run({"-d"});
        ASSERT_EQ(result.status, 0) << result.stderrText;
        for (const std::string name : {"HHZ", "HHN"}) {
            SCOPED_TRACE(name);
            const std::string sncl = "SYN1.XX." + name + ".00";
            const Packets all = recordsOf(records, name);
            if (c.breaks) {
                checkSegments({segment(range(all, 0, c.at)), segment(range(all, c.at), true)}, {},
                              sncl);
            } else {
                checkSegments({segment(range(all, 0))}, {}, sncl);
            }
            EXPECT_EQ(occurrences(result.stderrText,
                                  "Warning: " + sncl + ": time tags are not Merl tags"),
                      1);
        }
        EXPECT_EQ(occurrences(result.stderrText, "Debug: pakvert_pkt_timing: identical packet\n"),
                  1);
    }
}

TEST_F(Timing, StreamsWithoutMerlTagsKeepTheDiscardLimitAndTheForcedStart) {
    // Q330 and generic tags: their system time is the tag's own time, in
    // nanoseconds since 1999, which -D and -S name in tics.
    struct Case {
        int subformat;
        const char *option;
    };
    for (const Case &c : {Case{4, "-D"}, Case{5, "-D"}, Case{4, "-S"}, Case{5, "-S"}}) {
        SCOPED_TRACE(std::string("subformat ") + std::to_string(c.subformat) + " " + c.option);
        Scenario scenario = stream(20);
        scenario.digitizer.subformat = c.subformat;
        const Packets all = write(scenario);
        ASSERT_EQ(all[10]->info.epochNanos % nuv10synth::kNanosPerTic, 0u);
        const auto tics10 =
            static_cast<long long>(all[10]->info.epochNanos / nuv10synth::kNanosPerTic);
        const RunResult result = run({"-d", c.option, std::to_string(tics10)});
        ASSERT_EQ(result.status, 0) << result.stderrText;
        if (std::string(c.option) == "-D") {
            checkSegments({segment(range(all, 0, 10))});
            EXPECT_EQ(
                occurrences(result.stderrText, "Debug: pakvert_pkt_timing: discarding packet\n"),
                10);
        } else {
            // The system time runs on: the sequence numbers do too.
            checkSegments({segment(range(all, 0, 10)), segment(range(all, 10))});
        }
    }
}

TEST_F(Timing, StreamDeliveredTwiceIsWrittenOnceAndItsRepeatsCountedOutOfSequence) {
    // Dux tags carry no system counter to compare; under -S the forced
    // start's system time comes again in the repeat. Delivered once, the
    // same streams lose nothing.
    struct Case {
        const char *name;
        int subformat;
        bool forcedStart;
        bool gzip;
        bool twice;
    };
    const Case cases[] = {
        {"Dux tags, concatenated", 6, false, false, true},
        {"Dux tags, two gzip members", 6, false, true, true},
        {"Merl tags under -S, concatenated", 7, true, false, true},
        {"Merl tags under -S, two gzip members", 7, true, true, true},
        {"Dux tags once", 6, false, true, false},
        {"Merl tags under -S once", 7, true, false, false},
    };
    // The repeat of the last packet is an identical repeat of the packet
    // kept last; the others begin before it.
    const std::string dropped = "Warning: " + kSncl +
                                ": 20 packets dropped: 1 identical repeats, "
                                "19 out of sequence, 0 during a digitizer "
                                "reboot, 0 at or past the -D limit\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario scenario = stream(20);
        scenario.digitizer.subformat = c.subformat;
        const Packets all = write(scenario);
        const std::string once = readBytes(input());
        const fs::path given = dir / (c.gzip ? "twice.nuv.gz" : "twice.nuv");
        if (c.gzip) {
            gzipTo(once, dir / "member.gz");
            const std::string member = readBytes(dir / "member.gz");
            writeTextFile(given, c.twice ? member + member : member);
        } else {
            writeTextFile(given, c.twice ? once + once : once);
        }
        std::vector<std::string> args{"-m", (dir / "chan.map").string(), "-o", out().string()};
        if (!c.gzip) {
            args.push_back("-z");
        }
        if (c.forcedStart) {
            args.insert(args.end(),
                        {"-S", std::to_string(static_cast<long long>(all[10]->info.sys))});
        }
        args.push_back(given.string());
        fs::remove_all(out());
        const RunResult result =
            runPakvert(args, dir.path(), {{"LEAPSECONDS", (dir / "leapseconds").string()}});
        // Nineteen drops in a row are more than a re-sent packet or two.
        ASSERT_EQ(result.status, c.twice ? 1 : 0) << result.stderrText;
        if (c.forcedStart) {
            checkSegments({segment(range(all, 0, 10)), segment(range(all, 10))});
        } else {
            checkSegments({segment(all)});
        }
        EXPECT_EQ(occurrences(result.stderrText, dropped), c.twice ? 1 : 0) << result.stderrText;
        EXPECT_EQ(occurrences(result.stderrText, "Error: " + kSncl +
                                                     ": 19 packets in a row dropped out of "
                                                     "sequence in "),
                  c.twice ? 1 : 0)
            << result.stderrText;
    }
}

TEST_F(Timing, MoreThanThreeOutOfSequenceDropsInARowFailTheRunEvenUnderNoWarnings) {
    // The stream, then its first `repeated` packets again: each of them
    // begins before the last packet kept ends.
    for (const int repeated : {3, 4}) {
        SCOPED_TRACE(repeated);
        const Packets all = write(stream(20));
        const std::string once = readBytes(input());
        writeTextFile(input(), once + once.substr(0, all[repeated]->info.byteOffset));
        const RunResult result = run({"-w"});
        const bool fails = repeated > 3;
        ASSERT_EQ(result.status, fails ? 1 : 0) << result.stderrText;
        checkSegments({segment(all)});
        const std::string error = "Error: " + kSncl + ": " + std::to_string(repeated) +
                                  " packets in a row dropped out of sequence in " +
                                  input().string() + ", from " + statTime(all[0]->info.beg) +
                                  " to " + statTime(all[repeated]->info.beg) +
                                  ": each begins before the packet kept before it ends\n";
        EXPECT_EQ(occurrences(result.stderrText, error), fails ? 1 : 0) << result.stderrText;
        EXPECT_EQ(result.stderrText.find("Warning"), std::string::npos) << result.stderrText;
    }
}

TEST_F(Timing, DamagedPacketIsDroppedAndTheChannelGoesOnFromThePacketsThatAgree) {
    // Packet 10 is damaged: its system counter has a high bit set (some
    // three centuries ahead), or its rate factor or multiplier has a bit
    // flipped; or a copy of packet 15 stands before it. The packets after it
    // go on from packet 9. As neighbours, the same change from packet 10 to
    // the end is a real jump or rate change: the packets after it agree with
    // it, every sample is written, the run succeeds.
    enum class Damage { SystemCounter, Factor, Multiplier, LaterCopy };
    struct Case {
        const char *name;
        Damage damage;
        bool toTheEnd;
        bool repeated = false; // the first changed packet is sent twice
    };
    const Case cases[] = {
        {"system counter", Damage::SystemCounter, false},
        {"rate factor", Damage::Factor, false},
        {"rate multiplier", Damage::Multiplier, false},
        {"copy of a later packet", Damage::LaterCopy, false},
        {"system counter jumps for good", Damage::SystemCounter, true},
        {"system counter jumps for good, first packet sent twice", Damage::SystemCounter, true,
         true},
        // A higher rate: each packet ends before the next begins.
        {"rate factor changes for good", Damage::Factor, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario scenario = stream(20);
        if (c.damage == Damage::SystemCounter) {
            Event flip = eventAt(EventKind::TagChange, 10, c.toTheEnd ? 0 : 1);
            flip.sysDelta = std::int64_t{1} << 50;
            scenario.events = {flip};
        }
        if (c.repeated) {
            scenario.events.push_back(eventAt(EventKind::Duplicate, 10));
        }
        const Packets all = write(scenario);
        std::string bytes = readBytes(input());
        const std::uint64_t damagedAt = all[10]->info.byteOffset;
        if (c.damage == Damage::Factor || c.damage == Damage::Multiplier) {
            // Rate words follow the stream name (6), descriptor, gain and
            // sample count (2), big-endian.
            const size_t rateByte = c.damage == Damage::Factor ? 11 : 13;
            for (size_t k = 10; k < (c.toTheEnd ? all.size() : 11); ++k) {
                const std::string record(all[k]->bytes.begin(), all[k]->bytes.end());
                const size_t name = record.find("HHZ");
                ASSERT_NE(name, std::string::npos);
                bytes[all[k]->info.byteOffset + name + rateByte] ^= 0x02;
            }
        }
        if (c.damage == Damage::LaterCopy) {
            const std::string copy(all[15]->bytes.begin(), all[15]->bytes.end());
            bytes.insert(damagedAt, copy);
        }
        writeTextFile(input(), bytes);
        const RunResult result = run({"-w"});
        const std::string damaged =
            "Error: " + input().string() + ": the time-series packet at byte " +
            std::to_string(damagedAt) + " is damaged: its time agrees neither with the packet of " +
            kSncl + " before it nor with the one after it; it is dropped\n";
        if (c.toTheEnd) {
            ASSERT_EQ(result.status, 0) << result.stderrText;
            EXPECT_EQ(samplesWritten(out(), kSncl), samplesOf(range(all, 0)));
            EXPECT_EQ(result.stderrText.find("is damaged"), std::string::npos) << result.stderrText;
            continue;
        }
        ASSERT_EQ(result.status, 1) << result.stderrText;
        EXPECT_EQ(occurrences(result.stderrText, damaged), 1) << result.stderrText;
        EXPECT_EQ(occurrences(result.stderrText, "Error:"), 1) << result.stderrText;
        if (c.damage == Damage::LaterCopy) {
            checkSegments({segment(all)});
        } else {
            const Packets after = range(all, 11);
            // The samples of packet 10 are missing where they belong: the
            // timeseries breaks there.
            checkSegments({segment(range(all, 0, 10)), segment(after, true)});
        }
    }
}

TEST_F(Timing, PacketsWithZeroSampleIntervalAreSkippedWithOneWarningPerChannel) {
    writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\nHHN SYN1.XX.HHN.00\n");
    Scenario scenario = stream(20);
    scenario.channels.push_back(scenario.channels.front());
    scenario.channels.back().name = "HHN";
    Event hhz = eventAt(EventKind::ZeroRate, 5, 2);
    hhz.channel = "HHZ";
    hhz.field = TagField::Multiplier;
    Event hhn = eventAt(EventKind::ZeroRate, 0, 0);
    hhn.channel = "HHN";
    hhn.field = TagField::Factor;
    scenario.events = {hhz, hhn};
    write(scenario);
    const RunResult result = run({"-d", "-s"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(occurrences(result.stderrText, "zero sample interval"), 2) << result.stderrText;
    EXPECT_EQ(occurrences(result.stderrText,
                          "HHZ has a zero sample interval (rate factor 4, multiplier 0)"),
              1);
    EXPECT_EQ(occurrences(result.stderrText,
                          "HHN has a zero sample interval (rate factor 0, multiplier 1)"),
              1);
    // HHZ loses packets 5 and 6, which makes a jump; HHN never gets a header.
    const Packets hhzPackets = recordsOf(records, "HHZ");
    checkSegments({segment(range(hhzPackets, 0, 5)), segment(range(hhzPackets, 7), true)});
    EXPECT_FALSE(fs::exists(out() / "SYN1.XX.HHN.00"));
    EXPECT_EQ(occurrences(result.stderrText, "Creating new mSEED header, sncl=SYN1.XX.HHN.00"), 0);
    EXPECT_EQ(occurrences(result.stderrText, "Creating new mSEED header, sncl=SYN1.XX.HHZ.00"), 1);
    EXPECT_EQ(statsLine(result.stderrText, "SYN1.XX.HHN.00").find("SYN1.XX.HHN.00 #samples=0 "), 0u)
        << result.stderrText;
}

TEST_F(Timing, RepairNamesItsRuleAndDescribesTheRebuiltPacket) {
    struct Case {
        const char *name;
        Scenario scenario;
        std::int64_t packet;
        std::optional<long long> givenOffsetDelta; // -O: the first packet's offset + this
        // The lines between the packet's description and the repaired one.
        std::function<std::string(const Packets &, long long given)> notes;
        // The rebuilt packet's offset (tics) and external-second shift.
        std::function<long long(const Packets &, long long given)> offset;
        std::uint32_t extShift;
        bool questionable;
        double startShift; // seconds by which the output starts after the first packet's time
    };
    auto withEvent = [](Scenario scenario, Event event) {
        scenario.events = {event};
        return scenario;
    };
    Event jump = eventAt(EventKind::OffsetJump, 10);
    jump.tics = 25;
    Event behind = eventAt(EventKind::ExtBehind, 10);
    behind.pattern = 'a';
    Event outage = eventAt(EventKind::GpsOutage, 10);
    outage.tics = 3;
    const Case cases[] = {
        {"large offset change",
         withEvent(stream(20), jump),
         10,
         {},
         [](const Packets &all, long long) {
             return "Debug: pakvert_pkt_timing: Large offset change, diff_offset=25(tics), fixing "
                    "timing for " +
                    kSncl + " using prev offset " + std::to_string(offsetTics(*all[9])) +
                    "(tics) ...\n";
         },
         [](const Packets &all, long long) { return offsetTics(*all[9]); },
         0,
         true,
         0.0},
        {"external second one behind",
         withEvent(stream(30, 2), behind),
         10,
         {},
         [](const Packets &, long long) {
             return "Debug: pakvert_pkt_timing: ext is 1(s) behind, fixing timing for " + kSncl +
                    " ...\n";
         },
         [](const Packets &all, long long) {
             return offsetTics(*all[10]) + nuv10synth::kTicsPerSecond;
         },
         1,
         false,
         0.0},
        {"GPS and PPS unavailable",
         withEvent(stream(20), outage),
         10,
         {},
         [](const Packets &all, long long) {
             return "Debug: GPS/PPS unavailable, fixing timing for " + kSncl + " using offset " +
                    std::to_string(offsetTics(*all[9])) + "(tics) ...\n";
         },
         [](const Packets &all, long long) { return offsetTics(*all[9]); },
         0,
         true,
         0.0},
        // The first packet's own good offset is taken first, then replaced by
        // the given one, which also times the timeseries start.
        {"given offset on a first packet with a good clock", stream(20), 0, 10,
         [](const Packets &all, long long given) {
             return "Debug: pakvert_pkt_timing: * curr_offset=" +
                    std::to_string(offsetTics(*all[0])) + "(tics)\nDebug: fixing timing for " +
                    kSncl + " using external offset " + std::to_string(given) +
                    "(tics) ...\nDebug: pakvert_pkt_timing: ** curr_offset=" +
                    std::to_string(given) + "(tics)\n";
         },
         [](const Packets &, long long given) { return given; }, 0, true, 10e-5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Packets all = write(c.scenario);
        const OwnedRecord &hit = *all[c.packet];
        std::vector<std::string> options{"-d", "-s"};
        long long given = 0;
        if (c.givenOffsetDelta) {
            given = offsetTics(*all[0]) + *c.givenOffsetDelta;
            options.insert(options.end(), {"-O", std::to_string(given)});
        }
        const RunResult result = run(options);
        ASSERT_EQ(result.status, 0) << result.stderrText;
        const long npkt = static_cast<long>(c.packet) + 1;
        EXPECT_EQ(judgementOf(result.stderrText, npkt),
                  description(hit, npkt) + c.notes(all, given) + "----- fixed -----\n" +
                      repairedDescription(hit, npkt, c.offset(all, given), c.extShift) +
                      "-----------------\n");
        EXPECT_EQ(occurrences(result.stderrText, "----- fixed -----\n"), 1);
        Segment whole = segment(all);
        whole.start = all[0]->info.beg + c.startShift;
        checkSegments({whole}, {c.questionable});
    }
}

TEST_F(Timing, GivenOffsetTimesTheStartWhileLaterGoodClocksKeepTheirOwn) {
    // -O 10 tics above the true offset: the first packet (good clock) and the
    // timeseries start take it; from the second packet on the packets keep
    // their own offset, 100 microseconds earlier than the timeseries predicts.
    const Packets all = write(stream(20));
    const RunResult result = run({"-s", "-O", std::to_string(offsetTics(*all[0]) + 10)});
    ASSERT_EQ(result.status, 0) << result.stderrText;
    Segment whole = segment(all);
    whole.start = trueTime(*all[0]) + 1e-4;
    checkSegments({whole}, {true});
    EXPECT_NE(statsLine(result.stderrText, kSncl)
                  .find(" max|error|=0.000100(s)@" + statTime(all[1]->info.beg) + " "),
              std::string::npos)
        << statsLine(result.stderrText, kSncl);
}

TEST_F(Timing, ForcedStartUnderABadClockWaitsForTheNextGoodOffset) {
    // Packets 10 to 12 lack the PPS flag; -S forces a start at packet 10.
    Scenario scenario = stream(20);
    Event bad = eventAt(EventKind::Status, 10, 3);
    bad.clearBits = ClockStatus{true, false, false, false, false, false, 0};
    scenario.events = {bad};
    const Packets all = write(scenario);
    const RunResult result =
        run({"-d", "-s", "-S", std::to_string(static_cast<long long>(all[10]->info.sys))});
    ASSERT_EQ(result.status, 0) << result.stderrText;

    // The forced packet leaves the channel without an offset...
    const std::string forced = judgementOf(result.stderrText, 11);
    EXPECT_TRUE(forced.starts_with(description(*all[10], 11))) << forced;
    EXPECT_EQ(occurrences(forced, "Debug: pakvert_pkt_timing:"), 0) << forced;
    const auto restart = result.stderrText.find("Debug: " + kSncl + " *new timeseries*",
                                                result.stderrText.find("ts_npkt=11 rate="));
    ASSERT_NE(restart, std::string::npos) << result.stderrText;
    EXPECT_EQ(result.stderrText.substr(restart, result.stderrText.find('\n', restart) - restart)
                  .ends_with(" first_offset=0(tics) curr_offset=0(tics)"),
              true)
        << result.stderrText.substr(restart, 200);
    // ...until packet 13 brings a good clock and fixes the start from it.
    const std::string own = std::to_string(offsetTics(*all[13])) + "(tics)";
    EXPECT_EQ(judgementOf(result.stderrText, 4, 2),
              description(*all[13], 4) + "Debug: pakvert_pkt_timing: * curr_offset=" + own +
                  "\nDebug: pakvert_pkt_timing: Setting timeseries start time for " + kSncl +
                  " using offset " + own + " ...\n");
    // No jump: the sequence numbers run on; the second timeseries began
    // without a good clock and is questionable.
    Segment after = segment(range(all, 10));
    after.questionable = true;
    checkSegments({segment(range(all, 0, 10)), after});
    // The max-error record belongs to the first timeseries and stays as it was.
    EXPECT_NE(statsLine(result.stderrText, kSncl)
                  .find(" max|error|=0.000000(s)@" + statTime(all[0]->info.beg) + " "),
              std::string::npos)
        << statsLine(result.stderrText, kSncl);
}

TEST_F(Timing, MaxErrorOfAnEarlierTimeseriesIsNotRebuiltAtTheNextFirstGoodClock) {
    // Packet 5 is 24 tics off (kept, error 0.00024 s). Packet 10 jumps and,
    // like 11 and 12, has no GPS; packet 13 is the new timeseries' first good
    // clock. Its repair concerns packets 10 to 12, not packet 5.
    Scenario scenario = stream(30);
    Event off = eventAt(EventKind::OffsetJump, 5);
    off.tics = 24;
    Event gap = eventAt(EventKind::Gap, 10);
    gap.gapPackets = 2;
    Event outage = eventAt(EventKind::GpsOutage, 10, 3);
    outage.tics = 3;
    scenario.events = {off, gap, outage};
    const Packets all = write(scenario);
    const RunResult result = run({"-d", "-s"});
    ASSERT_EQ(result.status, 0) << result.stderrText;
    Segment before = segment(range(all, 0, 10));
    before.questionable = false;
    Segment after = segment(range(all, 10), true);
    after.start = trueTime(*all[10]);
    after.questionable = true;
    checkSegments({before, after});
    EXPECT_EQ(occurrences(result.stderrText, "Fixing max|error| time"), 0);
    EXPECT_NE(statsLine(result.stderrText, kSncl)
                  .find(" max|error|=0.000240(s)@" + statTime(all[5]->info.beg) + " "),
              std::string::npos)
        << statsLine(result.stderrText, kSncl);
}

TEST_F(Timing, StatisticsLineTellsWhetherTheSystemTimeEverJumped) {
    struct Case {
        const char *name;
        std::vector<Event> events;
        std::vector<std::string> options;
        bool sequential;
    };
    Event gap = eventAt(EventKind::Gap, 10);
    gap.gapPackets = 2;
    Event reboot = eventAt(EventKind::Reboot, 10);
    Event earlier = eventAt(EventKind::Duplicate, 10);
    earlier.field = TagField::Sys;
    earlier.delta = -1;
    Event shorter = eventAt(EventKind::TagChange, 10, 0);
    shorter.sysDelta = 24999;
    Event late = eventAt(EventKind::TagChange, 10, 0);
    late.sysDelta = 30;
    const Case cases[] = {
        {"continuous", {}, {}, true},
        {"just under one interval beyond the packet", {shorter}, {}, true},
        {"timing option 1 break", {late}, {"-T", "1"}, true},
        {"forced start", {}, {"-S", "-"}, true},
        {"gap", {gap}, {}, false},
        {"reboot", {reboot}, {}, false},
        // Dropped, but the system time went back.
        {"one tic behind the predecessor", {earlier}, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario scenario = stream(20);
        scenario.events = c.events;
        const Packets all = write(scenario);
        std::vector<std::string> options = c.options;
        for (std::string &option : options) {
            if (option == "-") {
                option = std::to_string(static_cast<long long>(all[10]->info.sys));
            }
        }
        options.push_back("-s");
        const RunResult result = run(options);
        ASSERT_EQ(result.status, 0) << result.stderrText;
        EXPECT_NE(statsLine(result.stderrText, kSncl)
                      .find(c.sequential ? " is_sequential=YES " : " is_sequential=NO "),
                  std::string::npos)
            << statsLine(result.stderrText, kSncl);
    }
}

TEST_F(Timing, TimeseriesWithoutOffsetAtAnInputsEndWaitsForTheNextInput) {
    // The first input holds only packets without a good clock; the second
    // goes on with a good clock, which fixes the start of the whole timeseries.
    Scenario scenario = stream(12);
    Event bad = eventAt(EventKind::Status, 0, 5);
    bad.clearBits = ClockStatus{true, true, true, false, false, false, 0};
    scenario.events = {bad};
    const Packets all = write(scenario);
    const std::string bytes = testsupport::readWholeFile(input().string());
    const size_t split = static_cast<size_t>(all[5]->info.byteOffset);
    writeTextFile(dir / "first.nuv", bytes.substr(0, split));
    writeTextFile(dir / "second.nuv", bytes.substr(split));

    const RunResult result =
        runPakvert({"-z", "-m", (dir / "chan.map").string(), "-o", out().string(),
                    (dir / "first.nuv").string(), (dir / "second.nuv").string()},
                   dir.path(), {{"LEAPSECONDS", (dir / "leapseconds").string()}});
    ASSERT_EQ(result.status, 0) << result.stderrText;
    // Nothing was dropped, so nothing is reported as unwritten.
    EXPECT_EQ(result.stderrText.find("not written"), std::string::npos) << result.stderrText;
    checkSegments({segment(all)}, {true});
}

namespace {

// The start time a record's fixed header holds, as written: "yyyy,ddd,hh:mm:ss.ffff"
// (second 60 within an inserted leap second).
std::string headerStart(const std::string &bytes, size_t record, size_t length) {
    const auto *at = reinterpret_cast<const unsigned char *>(bytes.data() + record * length + 20);
    char text[32];
    std::snprintf(text, sizeof text, "%04d,%03d,%02d:%02d:%02d.%04d", (at[0] << 8) | at[1],
                  (at[2] << 8) | at[3], at[4], at[5], at[6], (at[8] << 8) | at[9]);
    return text;
}

// While it lives, the leap-second list comes from the variable, or (empty
// name) from the converter's fallback, the time-zone list.
class LeapSecondsFrom {
  public:
    explicit LeapSecondsFrom(const std::string &path) {
        if (const char *value = std::getenv("LEAPSECONDS")) {
            saved_ = value;
        }
        if (path.empty()) {
            unsetenv("LEAPSECONDS");
        } else {
            setenv("LEAPSECONDS", path.c_str(), 1);
        }
    }
    ~LeapSecondsFrom() {
        if (saved_) {
            setenv("LEAPSECONDS", saved_->c_str(), 1);
        } else {
            unsetenv("LEAPSECONDS");
        }
    }
    LeapSecondsFrom(const LeapSecondsFrom &) = delete;
    LeapSecondsFrom &operator=(const LeapSecondsFrom &) = delete;

  private:
    std::optional<std::string> saved_;
};

constexpr std::int64_t k2017 = 1483228800; // 2017-01-01 00:00:00, after 2016-12-31 23:59:60

// Microseconds since 1970 that libmseed reads from a record whose first
// sample lies `seconds` after 2016-12-31 23:59:59, the inserted second
// counted: within the inserted second it reads the second after it.
std::int64_t readBackStart(double seconds) {
    const double counted = static_cast<double>(k2017 - 1) + seconds;
    const double read = counted < static_cast<double>(k2017 + 1) ? counted : counted - 1.0;
    return std::llround(read * 1e6);
}

} // namespace

TEST_F(Timing, RunStartingAroundALeapSecondIsTimedExactly) {
    // One-second packets from 2016-12-31 23:59:59 on; the digitizer's
    // external second stands still across the inserted second, so the
    // packets of 23:59:60 and of 00:00:00 both read 00:00:00. The run starts
    // with one of the three.
    Scenario scenario = stream(40, 4);
    scenario.digitizer.startNanos = (k2017 - 1) * nuv10synth::kNanosPerSecond;
    Event leap;
    leap.kind = EventKind::LeapSecond;
    leap.at.kind = nuv10synth::Position::Kind::Absolute;
    leap.at.nanos = k2017 * nuv10synth::kNanosPerSecond;
    scenario.events = {leap};
    const std::vector<OwnedRecord> stream = writeStream(scenario, dir / "whole.nuv");
    const Packets all = recordsOf(stream, "HHZ");
    ASSERT_EQ(all[1]->info.beg, static_cast<double>(k2017));
    ASSERT_EQ(all[2]->info.beg, static_cast<double>(k2017));
    writeTextFile(dir / "leap-2016", "Leap\t2016\tDec\t31\t23:59:60\t+\tS\n");

    struct Start {
        int first; // packets left out before the run
        const char *header;
        const char *file;
    };
    const Start starts[] = {{0, "2016,366,23:59:59.0000", "20161231235959"},
                            {1, "2016,366,23:59:60.0000", "20161231235960"},
                            {2, "2017,001,00:00:00.0000", "20170101000000"}};
    for (const std::string &table : {(dir / "leap-2016").string(), std::string()}) {
        if (table.empty() && fs::exists("/usr/local/lib/leapseconds")) {
            continue; // the fallback is read only when that file does not exist
        }
        const LeapSecondsFrom list(table);
        for (const Start &start : starts) {
            std::string bytes;
            for (size_t k = static_cast<size_t>(start.first); k < stream.size(); ++k) {
                bytes.append(stream[k].bytes.begin(), stream[k].bytes.end());
            }
            writeTextFile(input(), bytes);
            const Packets run = range(all, start.first);
            for (const char *timing : {"0", "1"}) {
                SCOPED_TRACE(std::string(table.empty() ? "time-zone list" : "file") + ", from " +
                             start.header + ", -T " + timing);
                std::vector<std::string> args{"-z",
                                              "-m",
                                              (dir / "chan.map").string(),
                                              "-o",
                                              out().string(),
                                              "-T",
                                              timing,
                                              input().string()};
                fs::remove_all(out());
                const RunResult result = runPakvert(args, dir.path());
                ASSERT_EQ(result.status, 0) << result.stderrText;
                EXPECT_EQ(result.stderrText.find("Error"), std::string::npos) << result.stderrText;
                const fs::path file = out() / kSncl / (kSncl + "." + start.file);
                ASSERT_TRUE(fs::exists(file)) << result.stderrText;
                const std::vector<MseedRecord> records = readMiniSeed(file);
                ASSERT_FALSE(records.empty());
                EXPECT_EQ(headerStart(readBytes(file), 0, records.front().reclen), start.header);
                std::vector<double> samples;
                for (size_t r = 0; r < records.size(); ++r) {
                    SCOPED_TRACE("record " + std::to_string(r));
                    const double after = start.first + static_cast<double>(samples.size()) / 4.0;
                    EXPECT_EQ(records[r].starttime, readBackStart(after));
                    EXPECT_EQ(records[r].sequence, static_cast<int>(r) + 1);
                    EXPECT_EQ(records[r].dqFlags & 0x80, 0);
                    EXPECT_EQ(records[r].timingQuality, 100);
                    samples.insert(samples.end(), records[r].samples.begin(),
                                   records[r].samples.end());
                }
                EXPECT_EQ(samples, samplesOf(run));
            }
        }
    }
}

TEST_F(Timing, LongPacketsAcrossALeapSecondKeepTheirOwnClock) {
    // 100-second packets at 1 sps: the packet after the inserted second
    // shows it only as an offset one second smaller than its predecessor's
    // (or, when a packet begins at 23:59:60 and reads 00:00:00, than the
    // one before that).
    writeTextFile(dir / "leap-2016", "Leap\t2016\tDec\t31\t23:59:60\t+\tS\n");
    for (const std::int64_t before : {583, 600}) {
        Scenario scenario = singleChannel(12, 1, 100);
        scenario.digitizer.startNanos = (k2017 - before) * nuv10synth::kNanosPerSecond;
        Event leap;
        leap.kind = EventKind::LeapSecond;
        leap.at.kind = nuv10synth::Position::Kind::Absolute;
        leap.at.nanos = k2017 * nuv10synth::kNanosPerSecond;
        scenario.events = {leap};
        const Packets all = write(scenario);
        ASSERT_EQ(offsetTics(*all[7]), offsetTics(*all[5]) - nuv10synth::kTicsPerSecond);
        for (const char *timing : {"0", "1"}) {
            SCOPED_TRACE("start " + std::to_string(before) + " s before, -T " + timing);
            const RunResult result =
                run({"-d", "-s", "-b", "512", "-T", timing}, (dir / "leap-2016").string());
            ASSERT_EQ(result.status, 0) << result.stderrText;
            EXPECT_EQ(occurrences(result.stderrText, "Large offset change"), 0);
            EXPECT_EQ(occurrences(result.stderrText, "if pkt added"), 0);
            EXPECT_NE(statsLine(result.stderrText, kSncl).find(" max|error|=0.000000(s)@"),
                      std::string::npos)
                << statsLine(result.stderrText, kSncl);
            const fs::path file = out() / kSncl / (kSncl + "." + fileTime(all[0]->info.beg));
            std::vector<double> samples;
            for (const MseedRecord &record : readMiniSeed(file)) {
                SCOPED_TRACE(record.sequence);
                const double after =
                    static_cast<double>(samples.size()) - static_cast<double>(before - 1);
                EXPECT_EQ(record.starttime, readBackStart(after));
                EXPECT_EQ(record.dqFlags & 0x80, 0);
                EXPECT_EQ(record.timingQuality, 100);
                samples.insert(samples.end(), record.samples.begin(), record.samples.end());
            }
            EXPECT_EQ(samples, samplesOf(all));
        }
    }
}

TEST_F(Timing, EveryRecordStatesTheLowestTimingQualityOfItsPackets) {
    // Ten-second packets; a good clock at the start and the end. In between,
    // a 90-minute GPS outage, with the offset unchanged (packets appended as
    // they came) or moved (rebuilt from the channel's offset); or, at the
    // start, packets without a good clock, timed back from the first good one.
    constexpr int perPacket = 40;
    struct Case {
        const char *name;
        Event event;
        bool questionable;
    };
    Event still = eventAt(EventKind::GpsOutage, 60, 540);
    Event moved = still;
    moved.tics = 3;
    Event before = eventAt(EventKind::Status, 0, 3);
    before.clearBits = ClockStatus{true, true, true, false, false, false, 0};
    const Case cases[] = {{"outage, offset unchanged", still, false},
                          {"outage, offset moved", moved, true},
                          {"no good clock before packet 3", before, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario scenario = stream(720, perPacket);
        scenario.events = {c.event};
        const Packets all = write(scenario);
        // Each packet's quality: 100 on its own good clock; else 90 less one
        // per started ten minutes from the nearest good clock before it (after
        // it for the packets before the first one), never below 10.
        std::vector<int> quality;
        double confirmed = -1;
        for (const OwnedRecord *packet : all) {
            if (packet->info.status.avail && packet->info.status.pps && packet->info.status.init) {
                confirmed = packet->info.beg;
            }
            quality.push_back(confirmed == packet->info.beg ? 100 : -1);
        }
        for (size_t p = 0; p < all.size(); ++p) {
            if (quality[p] >= 0) {
                continue;
            }
            double from = -1;
            for (size_t q = p; q-- > 0;) {
                if (quality[q] == 100) {
                    from = all[q]->info.beg;
                    break;
                }
            }
            for (size_t q = p + 1; from < 0 && q < all.size(); ++q) {
                if (quality[q] == 100) {
                    from = all[q]->info.beg;
                }
            }
            const double elapsed = std::fabs(trueTime(*all[p]) - from);
            quality[p] = std::max(10, 90 - static_cast<int>(std::ceil(elapsed / 600.0)));
        }
        ASSERT_EQ(*std::min_element(quality.begin(), quality.end()),
                  c.event.kind == EventKind::GpsOutage ? 81 : 89);

        const RunResult result = run({"-b", "512"});
        ASSERT_EQ(result.status, 0) << result.stderrText;
        const fs::path file = out() / kSncl / (kSncl + "." + fileTime(trueTime(*all[0])));
        size_t first = 0;
        std::set<int> seen;
        for (const MseedRecord &record : readMiniSeed(file)) {
            SCOPED_TRACE(record.sequence);
            const size_t last = first + record.samples.size() - 1;
            const int lowest = *std::min_element(quality.begin() + first / perPacket,
                                                 quality.begin() + last / perPacket + 1);
            EXPECT_EQ(record.timingQuality, lowest);
            EXPECT_EQ((record.dqFlags & 0x80) != 0, c.questionable);
            seen.insert(record.timingQuality);
            first = last + 1;
        }
        EXPECT_EQ(first, all.size() * perPacket);
        EXPECT_GE(seen.size(), c.event.kind == EventKind::GpsOutage ? 10u : 2u);
    }
}

TEST_F(Timing, RecordsStateTheLowestQualityThePacketDumpShowsForTheirPackets) {
    // Ten-second packets from 2016-12-31 23:30:00: a GPS outage of 25
    // minutes with the offset moved, an external second behind, and the
    // leap second, whose offset change the packets show.
    constexpr int perPacket = 40;
    Scenario scenario = stream(360, perPacket);
    scenario.digitizer.startNanos = (k2017 - 1800) * nuv10synth::kNanosPerSecond;
    Event outage = eventAt(EventKind::GpsOutage, 20, 150);
    outage.tics = 5;
    Event behind = eventAt(EventKind::ExtBehind, 200);
    Event leap;
    leap.kind = EventKind::LeapSecond;
    leap.at.kind = nuv10synth::Position::Kind::Absolute;
    leap.at.nanos = k2017 * nuv10synth::kNanosPerSecond;
    scenario.events = {outage, behind, leap};
    const Packets all = write(scenario);
    writeTextFile(dir / "leap-2016", "Leap\t2016\tDec\t31\t23:59:60\t+\tS\n");

    const testsupport::ProcessResult dumped = testsupport::runProcess(
        {PAKVERT_BINARY_DIR "/tools/nuv10dump", "--csv", "-S", input().string()},
        dir.path().string());
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    std::vector<int> quality;
    for (size_t at = dumped.out.find('\n'); at + 1 < dumped.out.size();
         at = dumped.out.find('\n', at + 1)) {
        const size_t end = dumped.out.find('\n', at + 1);
        const std::string row = dumped.out.substr(at + 1, end - at - 1);
        quality.push_back(std::stoi(row.substr(row.rfind(',') + 1)));
    }
    ASSERT_EQ(quality.size(), all.size());
    EXPECT_EQ(*std::min_element(quality.begin(), quality.end()), 87);

    const RunResult result = run({"-b", "512"}, (dir / "leap-2016").string());
    ASSERT_EQ(result.status, 0) << result.stderrText;
    const fs::path file = out() / kSncl / (kSncl + "." + fileTime(trueTime(*all[0])));
    size_t first = 0;
    for (const MseedRecord &record : readMiniSeed(file)) {
        SCOPED_TRACE(record.sequence);
        const size_t last = first + record.samples.size() - 1;
        EXPECT_EQ(record.timingQuality, *std::min_element(quality.begin() + first / perPacket,
                                                          quality.begin() + last / perPacket + 1));
        first = last + 1;
    }
    EXPECT_EQ(first, all.size() * perPacket);
}
