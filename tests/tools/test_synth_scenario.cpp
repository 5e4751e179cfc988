// Scripted events: each scenario line puts on the wire what it claims, and scenarios the
// writer cannot honour are refused with a message that names the cause.
#include "synth.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace nuv10synth;

namespace {

// 2024-03-01T00:00:00Z, the model's start, as seconds since 1999.
constexpr std::uint32_t kStartExt = 794102400;
// One-second packets with the pulse at the first sample: sys = pps = 1000000 + p * 100000.
const std::string kBase = "digitizer start=2024-03-01T00:00:00Z sys=1000000\n"
                          "length packets=10\nchannel HHZ rate=100 nsamp=100\n";

// Parses and generates in memory, returning the reported records; EXPECT lets a failure show and
// the case's own checks then fail as well.
std::vector<OwnedRecord> run(const std::string &text) {
    Scenario scenario;
    std::string error;
    std::vector<std::uint8_t> stream;
    std::vector<OwnedRecord> records;
    EXPECT_TRUE(parseScenario(text, scenario, error)) << error;
    EXPECT_TRUE(generateToMemory(scenario, stream, records, error)) << error;
    return records;
}

// The original (copy 0) of each natural packet of a channel, by packet index.
std::vector<RecordInfo> packets(const std::vector<OwnedRecord> &records, const char *channel) {
    std::vector<RecordInfo> out;
    for (const OwnedRecord &record : records) {
        if (record.info.kind == RecordKind::TimeSeries && record.channelName == channel &&
            record.info.copy == 0) {
            // Grows the vector to the packet index, so indices without a matching record stay
            // default-built; duplicates (copy above 0) and other channels are skipped.
            if (out.size() <= static_cast<std::size_t>(record.info.packetIndex)) {
                out.resize(static_cast<std::size_t>(record.info.packetIndex) + 1);
            }
            out[static_cast<std::size_t>(record.info.packetIndex)] = record.info;
        }
    }
    return out;
}

// The pulse's place on the external timescale in tics: ext seconds converted to tics minus the
// counter value at the pulse. It stays fixed while the clock model is steady, so a change shows an
// offset shift.
std::int64_t offsetTics(const RecordInfo &info) {
    return static_cast<std::int64_t>(info.ext) * kTicsPerSecond -
           static_cast<std::int64_t>(info.pps);
}

// Converts the writer's true time in nanoseconds to seconds, to compare with beg.
double trueSeconds(const RecordInfo &info) { return static_cast<double>(info.trueNanos) / 1e9; }

// One scripted case: a trace label, the scenario text and a check run on the records it produces.
struct EventCase {
    const char *name;
    std::string scenario;
    std::function<void(const std::vector<OwnedRecord> &)> check;
};

} // namespace

TEST(SynthScenario, EachEventPutsOnTheWireWhatItClaims) {
    // The offset of kBase's first packet, whose pulse has counter value 1000000 at the start
    // second; the checks compare later packets with it.
    const std::int64_t baseOffset = static_cast<std::int64_t>(kStartExt) * kTicsPerSecond - 1000000;
    const EventCase cases[] = {
        {"gap of samples moves the counter and the sample index",
         kBase + "gap chan=HHZ at=3 samples=5\n",
         [](const auto &records) {
             const auto p = packets(records, "HHZ");
             // Five samples are skipped before packet 3: it starts at 3*100 + 5 = 305, and its sys
             // moves 100000 + 5*1000 tics (1000 tics per sample at 100 Hz).
             EXPECT_EQ(p[3].firstSample, 305);
             EXPECT_EQ(p[3].sys - p[2].sys, 105000u);
             EXPECT_EQ(p[2].sys - p[1].sys, 100000u);
             EXPECT_EQ(p[3].events, "gap");
             // After a gap the packet time is still the exact true time.
             EXPECT_EQ(p[3].beg, trueSeconds(p[3]));
         }},
        {"gap of packets", kBase + "gap at=2 packets=3\n",
         [](const auto &records) {
             const auto p = packets(records, "HHZ");
             // Two natural packets plus three skipped ones put packet 2 at sample 5*100 = 500, and
             // sys moves four packets' worth, 400000 tics.
             EXPECT_EQ(p[2].firstSample, 500);
             EXPECT_EQ(p[2].sys - p[1].sys, 400000u);
         }},
        {"identical duplicates follow their packet", kBase + "dup at=2 copies=2\n",
         [](const auto &records) {
             // Ten packets plus two extra copies; records 2 to 4 are copies 0, 1 and 2 of packet
             // 2, byte-identical, and packet 3 follows at record 5.
             ASSERT_EQ(records.size(), 12u);
             for (int copy = 0; copy < 3; ++copy) {
                 const RecordInfo &info = records[2 + static_cast<std::size_t>(copy)].info;
                 EXPECT_EQ(info.packetIndex, 2);
                 EXPECT_EQ(info.copy, copy);
                 EXPECT_TRUE(std::equal(info.bytes.begin(), info.bytes.end(),
                                        records[2].info.bytes.begin()));
             }
             EXPECT_EQ(records[5].info.packetIndex, 3);
         }},
        {"a duplicate differing in sys differs in those bytes only",
         kBase + "dup at=2 field=sys delta=7\n",
         [](const auto &records) {
             const RecordInfo &original = records[2].info;
             const RecordInfo &copy = records[3].info;
             ASSERT_EQ(copy.copy, 1);
             EXPECT_EQ(copy.sys, original.sys + 7);
             ASSERT_EQ(copy.bytes.size(), original.bytes.size());
             for (std::size_t i = 0; i < copy.bytes.size(); ++i) {
                 if (i < 10 || i >= 18) { // sys is bytes 10..17
                     EXPECT_EQ(copy.bytes[i], original.bytes[i]) << "byte " << i;
                 }
             }
             // The delta of 7 must show in byte 17, the last byte of sys; the other sys bytes are
             // not checked.
             EXPECT_NE(copy.bytes[17], original.bytes[17]);
         }},
        {"a duplicate differing in status flips the masked bits",
         kBase + "dup at=1 field=status delta=0x0008\n",
         [](const auto &records) {
             // The copy at records[2] must show suspect set where the original does not, with ext
             // unchanged.
             EXPECT_FALSE(records[1].info.status.suspect);
             EXPECT_TRUE(records[2].info.status.suspect);
             EXPECT_EQ(records[2].info.ext, records[1].info.ext);
         }},
        {"a reordered packet comes after the next ones with its own seqno",
         kBase + "reorder at=2 by=2\n",
         [](const auto &records) {
             std::vector<std::int64_t> order;
             for (const auto &record : records) {
                 order.push_back(record.info.packetIndex);
             }
             // Packet 2 is held back by two packets, so it is sent after packets 3 and 4.
             EXPECT_EQ(order, (std::vector<std::int64_t>{0, 1, 3, 4, 2, 5, 6, 7, 8, 9}));
             EXPECT_TRUE(records[4].info.delayed);
             // The delayed packet keeps its own seqno and counter value, so both are lower than
             // those of packet 3, which went before it.
             EXPECT_LT(records[4].info.seqno, records[2].info.seqno);
             EXPECT_LT(records[4].info.sys, records[3].info.sys);
         }},
        {"a reboot: bad status, then the counter restarts, then a new offset",
         kBase + "reboot at=5 down=2 pre=1 restart=100\n",
         [baseOffset](const auto &records) {
             const auto p = packets(records, "HHZ");
             // The packet before pre= begins is untouched.
             EXPECT_EQ(p[3].events, "");
             // pre: init and avail gone, counter running, offset unchanged
             EXPECT_FALSE(p[4].status.init);
             EXPECT_FALSE(p[4].status.avail);
             EXPECT_EQ(p[4].sys, p[3].sys + 100000);
             EXPECT_EQ(offsetTics(p[4]), baseOffset);
             EXPECT_EQ(merlStatusWord(p[4].status) & 0x0007, 0x0004);
             // down: counter restarted, no external time
             EXPECT_EQ(p[5].sys, 100u);
             EXPECT_EQ(p[5].ext, 0u);
             EXPECT_EQ(p[5].pps, 0u);
             EXPECT_EQ(merlStatusWord(p[5].status) & 0x0007, 0x0004);
             // The second down packet is one packet later on the new counter: 100 + 100000.
             EXPECT_EQ(p[6].sys, 100100u);
             EXPECT_FALSE(p[6].status.init);
             // back: good clock on the new counter, correct times
             EXPECT_TRUE(p[7].status.init && p[7].status.avail && p[7].status.pps);
             // The clock comes back on the new counter with a pulse at the packet's first sample,
             // so pps equals sys.
             EXPECT_EQ(p[7].sys, 200100u);
             EXPECT_EQ(p[7].pps, 200100u);
             EXPECT_EQ(p[7].beg, trueSeconds(p[7]));
             EXPECT_NE(offsetTics(p[7]), baseOffset);
         }},
        {"ext behind, pattern a: new PPS second, ext not advanced",
         kBase + "ext-behind at=3 pattern=a\n",
         [](const auto &records) {
             const auto p = packets(records, "HHZ");
             // ext stays at packet 2's value although pps moved a second, so beg reads one second
             // early; by packet 4 ext is two seconds on.
             EXPECT_EQ(p[3].ext, p[2].ext);
             EXPECT_EQ(p[3].pps - p[2].pps, 100000u);
             EXPECT_EQ(p[3].beg, trueSeconds(p[3]) - 1.0);
             EXPECT_EQ(p[4].ext, p[2].ext + 2);
         }},
        {"ext behind, pattern b: same PPS second, ext back by one",
         "digitizer start=2024-03-01T00:00:00Z\nlength packets=10\n"
         "channel HHZ rate=100 nsamp=50\next-behind at=2 pattern=b\n",
         [](const auto &records) {
             const auto p = packets(records, "HHZ");
             EXPECT_EQ(p[2].events, ""); // packet 2 begins a new second; 3 shares it
             EXPECT_EQ(p[3].events, "ext-behind");
             // In the second packet of that PPS second, ext reads one less than in the first while
             // pps is the same.
             EXPECT_EQ(p[3].ext + 1, p[2].ext);
             EXPECT_EQ(p[3].pps, p[2].pps);
         }},
        {"an offset jump moves ext - pps by the tics from then on",
         kBase + "offset-jump at=4 tics=50\n",
         [baseOffset](const auto &records) {
             const auto p = packets(records, "HHZ");
             EXPECT_EQ(offsetTics(p[3]), baseOffset);
             for (std::size_t i = 4; i < p.size(); ++i) {
                 // Fifty tics at 100000 tics per second are 0.0005 s, the amount by which beg runs
                 // ahead of the true time.
                 EXPECT_EQ(offsetTics(p[i]), baseOffset + 50) << i;
                 EXPECT_NEAR(p[i].beg - trueSeconds(p[i]), 0.0005, 1e-7);
                 EXPECT_EQ(p[i].sys, p[i - 1].sys + 100000);
             }
         }},
        {"a GPS outage freezes the pulse; the offset stays", kBase + "gps-outage at=3 count=3\n",
         [baseOffset](const auto &records) {
             const auto p = packets(records, "HHZ");
             // count=3 covers packets 3 to 5: no availability or pulse, init kept, pps frozen at
             // its value in packet 3, and times still exact.
             for (std::size_t i = 3; i < 6; ++i) {
                 EXPECT_FALSE(p[i].status.avail) << i;
                 EXPECT_FALSE(p[i].status.pps) << i;
                 EXPECT_TRUE(p[i].status.init) << i;
                 EXPECT_EQ(p[i].pps, p[3].pps) << i;
                 EXPECT_EQ(offsetTics(p[i]), baseOffset) << i;
                 EXPECT_EQ(p[i].beg, trueSeconds(p[i])) << i;
             }
             EXPECT_TRUE(p[6].status.avail && p[6].status.pps);
             // Packet 6 has a fresh pulse at its first sample.
             EXPECT_EQ(p[6].pps, p[6].sys);
         }},
        {"a GPS outage with a shifted offset", kBase + "gps-outage at=3 count=2 shift=30\n",
         [baseOffset](const auto &records) {
             const auto p = packets(records, "HHZ");
             // shift=30 moves the offset by 30 tics only for the two outage packets; packet 5 is
             // back on the base offset.
             EXPECT_EQ(offsetTics(p[3]), baseOffset + 30);
             EXPECT_EQ(offsetTics(p[4]), baseOffset + 30);
             EXPECT_EQ(offsetTics(p[5]), baseOffset);
         }},
        {"an inserted leap second repeats the external second",
         "digitizer start=2016-12-31T23:59:57Z\nlength packets=6\nchannel HHZ\n"
         "leap-second at=2016-12-31T23:59:60 warn=2\n",
         [](const auto &records) {
             const auto p = packets(records, "HHZ");
             const std::uint32_t leap = 1483228800 - 915148800; // 2017-01-01 since 1999
             // The start is three seconds before the leap and packets are one second long, so ext
             // steps by one except at packets 3 and 4, which share the leap value.
             const std::vector<std::uint32_t> ext{leap - 3, leap - 2, leap - 1,
                                                  leap,     leap,     leap + 1};
             // leapsec is set on packets 1, 2 and 3 and cleared from packet 4 on.
             const std::vector<bool> warned{false, true, true, true, false, false};
             for (std::size_t i = 0; i < 6; ++i) {
                 EXPECT_EQ(p[i].ext, ext[i]) << i;
                 EXPECT_EQ(p[i].status.leapsec, warned[i]) << i;
                 EXPECT_EQ(p[i].pps, p[i].sys) << i;
             }
             EXPECT_EQ(static_cast<std::int64_t>(p[3].beg), 1483228800);
             EXPECT_EQ(static_cast<std::int64_t>(p[4].beg), 1483228800);
             // ext repeats while the counter runs on, so from packet 4 the offset is one second's
             // worth of tics lower.
             EXPECT_EQ(offsetTics(p[4]), offsetTics(p[2]) - kTicsPerSecond);
         }},
        {"a zero multiplier gives a zero interval", kBase + "zero-rate at=2 field=multiplier\n",
         [](const auto &records) {
             const auto p = packets(records, "HHZ");
             // A zero multiplier gives a zero sample interval while the factor is left as it was,
             // so end equals beg; the next packet is normal again.
             EXPECT_EQ(p[2].multiplier, 0);
             EXPECT_EQ(p[2].factor, 100);
             EXPECT_EQ(p[2].nsint, 0u);
             EXPECT_EQ(p[2].end, p[2].beg);
             EXPECT_EQ(p[3].multiplier, 1);
         }},
        {"status bits and receiver",
         kBase + "status at=1 count=2 set=suspect,leapsec clear=locked receiver=9\n",
         [](const auto &records) {
             const auto p = packets(records, "HHZ");
             // count=2 changes the status word of packets 1 and 2 only; packets 0 and 3 keep the
             // clean word.
             EXPECT_EQ(merlStatusWord(p[0].status), 0x0113);
             EXPECT_EQ(merlStatusWord(p[1].status), 0x029B);
             EXPECT_EQ(merlStatusWord(p[2].status), 0x029B);
             EXPECT_EQ(merlStatusWord(p[3].status), 0x0113);
         }},
        {"raw tag changes", kBase + "tag at=1 ext=-1 pps=+3\n",
         [](const auto &records) {
             const auto p = packets(records, "HHZ");
             // Packet 1's natural ext is kStartExt + 1 with one-second packets, so ext=-1 brings
             // it back to kStartExt; pps is set three tics past sys.
             EXPECT_EQ(p[1].ext, kStartExt);
             EXPECT_EQ(p[1].pps, p[1].sys + 3);
         }},
        {"an event without chan= hits every channel at its time",
         kBase + "channel LHZ rate=1 nsamp=2 packets=5\ngps-outage at=4s count=1\n",
         [](const auto &records) {
             // At 4 s the one-second HHZ packets are at index 4, and the two-second LHZ packets (2
             // samples at 1 Hz) are at index 2.
             const auto fast = packets(records, "HHZ");
             const auto slow = packets(records, "LHZ");
             EXPECT_EQ(fast[4].events, "gps-outage");
             EXPECT_EQ(fast[3].events, "");
             EXPECT_EQ(slow[2].events, "gps-outage");
             EXPECT_EQ(slow[1].events, "");
         }},
    };
    for (const EventCase &c : cases) {
        // Labels any failure inside the check with the case name.
        SCOPED_TRACE(c.name);
        c.check(run(c.scenario));
    }
}

TEST(SynthScenario, SameSeedSameStreamOtherSeedOtherSamples) {
    Scenario scenario;
    std::string error;
    ASSERT_TRUE(parseScenario("seed 5\nlength packets=3\nchannel HHZ\n", scenario, error));
    std::vector<std::uint8_t> first, second, third;
    std::vector<OwnedRecord> records;
    ASSERT_TRUE(generateToMemory(scenario, first, records, error));
    ASSERT_TRUE(generateToMemory(scenario, second, records, error));
    scenario.seed = 6;
    ASSERT_TRUE(generateToMemory(scenario, third, records, error));
    // The same seed gives the same bytes; another seed gives a different stream.
    EXPECT_EQ(first, second);
    EXPECT_NE(first, third);
    // Seismic-like: the samples move, and not by huge jumps.
    double largest = 0;
    // Measures the largest step between neighbouring samples of the first record, here from the
    // seed 6 run.
    for (std::size_t i = 1; i < records[0].samples.size(); ++i) {
        largest = std::max(largest, std::abs(records[0].samples[i] - records[0].samples[i - 1]));
    }
    EXPECT_GT(largest, 0);
    EXPECT_LT(largest, 5000);
}

TEST(SynthScenario, LimitsPutTheTypeExtremesIntoEveryPacket) {
    // real64 is left out because only subformat 3 accepts it.
    for (const char *type : {"int32", "int16", "int8", "real32"}) {
        const auto records =
            run(std::string("length packets=2\nchannel X type=") + type + " limits=yes\n");
        SampleType sampleType;
        ASSERT_TRUE(parseSampleType(type, sampleType));
        for (const OwnedRecord &record : records) {
            // The first sample of each packet is the type's maximum and the second its minimum.
            EXPECT_EQ(record.samples[0], sampleTypeMax(sampleType)) << type;
            EXPECT_EQ(record.samples[1], sampleTypeMin(sampleType)) << type;
        }
    }
}

TEST(SynthScenario, ScenariosTheWriterCannotHonourAreRefused) {
    struct Case {
        const char *scenario;
        const char *message; // part of the error
    };
    const Case cases[] = {
        {"channel X type=real64\n", "only subformat 3 has REAL64"},
        {"digitizer subformat=3\nchannel X type=int8\n", "subformat 3 reads that code as REAL64"},
        {"channel X\ngap chan=Y at=1 samples=1\n", "no channel \"Y\""},
        {"length packets=5\nchannel X\ngap at=10 samples=1\n",
         "gap on scenario line 3: hit no packet"},
        {"channel X nsamp=4081\n", "do not fit the 16320-byte sample store"},
        {"digitizer subformat=0\nchannel X nsamp=241\n", "subformat 0 packets hold 974 bytes"},
        {"channel X\nchannel X\n", "declared twice"},
        {"channel X factor=0\n", "must not be 0"},
        {"channel ABCDEFG\n", "line 1: channel name \"ABCDEFG\" must have 1 to 6 characters"},
        {"channel X rate=100 bogus=1\n", "line 1: channel: unknown option bogus"},
        {"\n# comment\ngap at=1\n", "line 3: "},
        {"channel X\ngap at=1\n", "needs samples=, packets= or seconds="},
        {"leap-second at=5\n", "leap-second needs an absolute at= time"},
        {"reboot at=soon\n", "at=soon: expected a packet index"},
        {"frobnicate\n", "unknown directive \"frobnicate\""},
        {"channel \"HH Z\n", "unterminated quote"},
        {"digitizer start=1990-01-01T00:00:00Z\n", "before 1999-01-01"},
    };
    for (const Case &c : cases) {
        Scenario scenario;
        std::string error;
        std::vector<std::uint8_t> stream;
        std::vector<OwnedRecord> records;
        // A scenario may fail in parsing or in generation; generation runs only if parsing
        // succeeded, and either way the error must contain the expected text.
        const bool ok = parseScenario(c.scenario, scenario, error) &&
                        generateToMemory(scenario, stream, records, error);
        EXPECT_FALSE(ok) << c.scenario;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.scenario << "\ngave: " << error;
    }
}

TEST(SynthScenario, PositionsAndTimesParse) {
    struct Case {
        const char *text;
        bool ok;
        Position::Kind kind;
        std::int64_t value; // packet, or ns
    };
    // Bare integers are packet indices, read as decimal even with a leading zero; s, m and d
    // suffixes give relative nanoseconds, for example 3m = 180e9; calendar times, with or without
    // Z, and @-prefixed Unix seconds give absolute nanoseconds; a seconds field of 60 maps to the
    // start of the next second.
    const Case cases[] = {
        {"12", true, Position::Kind::Packet, 12},
        {"010", true, Position::Kind::Packet, 10},
        {"12.5s", true, Position::Kind::Relative, 12500000000},
        {"0.1s", true, Position::Kind::Relative, 100000000},
        {"3m", true, Position::Kind::Relative, 180000000000},
        {"1d", true, Position::Kind::Relative, 86400000000000},
        {"2016-12-31T23:59:60Z", true, Position::Kind::Absolute, 1483228800000000000},
        {"2017-01-01T00:00:00", true, Position::Kind::Absolute, 1483228800000000000},
        {"2024-03-01T00:00:00.25Z", true, Position::Kind::Absolute, 1709251200250000000},
        {"@1709251200.5", true, Position::Kind::Absolute, 1709251200500000000},
        {"12x", false, Position::Kind::Packet, 0},
        {"", false, Position::Kind::Packet, 0},
        {"2024-13-01T00:00:00", false, Position::Kind::Packet, 0},
        {"-3", false, Position::Kind::Packet, 0},
    };
    for (const Case &c : cases) {
        Position position;
        ASSERT_EQ(parsePosition(c.text, position), c.ok) << c.text;
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(position.kind, c.kind) << c.text;
        // Packet positions are compared by index, the others by nanoseconds.
        EXPECT_EQ(c.kind == Position::Kind::Packet ? position.packet : position.nanos, c.value)
            << c.text;
    }
}
