// Damaged inputs, run as a real process: after bytes that cannot be read as
// packets, a file or gzip input is read on from the next packet, and the
// packets before and after the damage are converted as if it were not there;
// every damaged stretch is reported once, with its place and size. The
// standard input ends at the damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helpers.h"
#include "run_process.h"

namespace fs = std::filesystem;
using namespace pakvert_test;
using nuv10synth::AuxRecordSpec;
using nuv10synth::ChannelSpec;
using nuv10synth::OwnedRecord;
using nuv10synth::SampleType;
using nuv10synth::Scenario;
using testsupport::ProcessResult;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Path of the built program, from the PAKVERT_BINARY_DIR macro; run() passes it as the first
// argument of every process.
const std::string pakvertPath = PAKVERT_BINARY_DIR "/pakvert/pakvert";
// sampleCounts and samplesHeld both key their maps by these three names, so the two maps compare
// equal even when a channel ends with no samples at all (count 0).
const std::vector<std::string> channels{"HHZ", "HHN", "HHE"};

// Byte offsets inside a packet of subformat 7: revision, subformat, the
// body length that frames it.
constexpr size_t RevisionByte = 2;
constexpr size_t SubformatByte = 3;
// addToLength reads and writes this field as two bytes, high byte first.
constexpr size_t LengthField = 48;

// Three channels whose packets differ in length, with a log message and a
// station-processor log record among them.
Scenario threeChannels() {
    Scenario scenario;
    // SetUp asserts that this scenario gives 38 records in all, and that records 17 to 19 are
    // time-series records.
    scenario.packets = 12;
    const struct {
        const char *name;
        SampleType type;
        std::int16_t factor;
        // Samples per packet, which differ per channel so that packet lengths differ.
        int perPacket;
    } wanted[] = {{"HHZ", SampleType::Int32, 100, 100},
                  {"HHN", SampleType::Int16, 100, 150},
                  {"HHE", SampleType::Real32, 50, 70}};
    for (const auto &stream : wanted) {
        ChannelSpec channel;
        channel.name = stream.name;
        channel.type = stream.type;
        channel.factor = stream.factor;
        channel.samplesPerPacket = stream.perPacket;
        scenario.channels.push_back(channel);
    }
    // One log message placed at packet 4 and one station-processor log record at packet 20, both
    // with the same text.
    for (auto [kind, packet] : {std::pair{AuxRecordSpec::Kind::LogMessage, 4},
                                std::pair{AuxRecordSpec::Kind::OskLog, 20}}) {
        AuxRecordSpec aux;
        aux.kind = kind;
        aux.at.packet = packet;
        aux.text = "station log";
        scenario.aux.push_back(aux);
    }
    return scenario;
}

// Bytes that hold no packet header: pseudo-random, with every byte that
// could stand for the format revision and every log-record mark changed.
Bytes garbage(size_t size, std::uint32_t seed) {
    // The same size and seed always give the same bytes, so every damaged input, and the offsets
    // reported for it, is the same in every run.
    Bytes bytes(size);
    for (std::uint8_t &byte : bytes) {
        // A linear congruential step; uint32_t arithmetic wraps, so this is taken modulo 2^32.
        seed = seed * 1664525u + 1013904223u;
        // Only the top byte of the state is used, as the low bits of such a generator repeat with
        // short periods.
        byte = static_cast<std::uint8_t>(seed >> 24);
        // Any byte equal to 10 or 0xB6 becomes 0x5A, so neither value appears anywhere in the
        // result.
        if (byte == 10 || byte == 0xB6)
            byte = 0x5A;
    }
    return bytes;
}

// Garbage holding, every 64 KiB, what looks like a packet to a first glance:
// a time-series packet that frames but claims more samples than it holds,
// and the mark of a station-processor log record without a record behind it.
Bytes garbageWithDecoys(size_t size) {
    // Seed 7 keeps the decoy garbage apart from the other garbage() calls, which use seeds 1 to 3.
    Bytes bytes = garbage(size, 7);
    Bytes decoy;
    std::string error;
    nuv10synth::CommonHeader header;
    nuv10synth::TsBody body;
    const std::vector<double> samples(10, 1.0);
    std::copy_n("HHZ", 3, body.stream);
    body.samples = samples;
    // The header claims 4000 samples while the body holds 10, so the packet frames but its samples
    // cannot be taken as whole.
    body.nsampOverride = 4000;
    // EXPECT rather than ASSERT, as this helper returns bytes; a failed encode is reported but the
    // garbage is still returned.
    EXPECT_TRUE(nuv10synth::encodeTsPacket(header, body, decoy, error)) << error;
    // Decoys go at offsets 1000, 1000 + 65536, 1000 + 131072 and so on; the bound stops placing
    // them near the end of the buffer.
    for (size_t at = 1000; at + 2 * decoy.size() < size; at += 64 * 1024) {
        std::copy(decoy.begin(), decoy.end(), bytes.begin() + static_cast<long>(at));
        // The two-byte mark goes 100 bytes after the decoy ends, with garbage between.
        bytes[at + decoy.size() + 100] = 0x49;
        bytes[at + decoy.size() + 101] = 0xB6;
    }
    return bytes;
}

// [from, to) of the damaged input, as reported.
struct Stretch {
    // Half-open: the message names to - 1 as the last byte and to - from as the size, so {500,
    // 800} is printed as bytes 500 to 799 (300 bytes).
    std::uint64_t from;
    std::uint64_t to;
};

// A damaged input and what reading it must give.
struct Damaged {
    Bytes bytes;
    // Indices into the fixture's records, not byte offsets.
    std::vector<size_t> lost;               // records that cannot be recovered
    std::vector<Stretch> stretches;         // reported, in input order
    // Byte offsets in the damaged input, each expected as one "cannot be decoded" line.
    std::vector<std::uint64_t> undecodable; // packets reported as not decodable
    // Compared with the count of "nuv10ReadRecord error" lines; one stretch can hold more than one
    // such failure.
    size_t unframed = 1;                    // records the reader fails to frame
};

struct DamageCase {
    const char *name;
    // Builds the damaged input from the intact bytes and the records, with offsets taken from the
    // intact stream.
    std::function<Damaged(const Bytes &, const std::vector<OwnedRecord> &)> make;
};

std::uint64_t offsetOf(const std::vector<OwnedRecord> &records, size_t index) {
    // The offset in the intact stream; after bytes are inserted or erased, later records sit
    // elsewhere in the damaged copy.
    return records[index].info.byteOffset;
}

void addToLength(Bytes &bytes, std::uint64_t packet, int delta) {
    const size_t at = packet + LengthField;
    // The sum is formed in int and then cut back to 16 bits by the two casts below.
    const int length = (bytes[at] << 8 | bytes[at + 1]) + delta;
    bytes[at] = static_cast<std::uint8_t>(length >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(length);
}

void insertAt(Bytes &bytes, std::uint64_t at, const Bytes &inserted) {
    // Every byte from `at` on moves back by the inserted size.
    bytes.insert(bytes.begin() + static_cast<long>(at), inserted.begin(), inserted.end());
}

// A time-series record well inside the stream, followed by another one.
constexpr size_t Damage = 17;

// A record whose preamble is changed can be neither framed nor found again:
// it is lost, and only it.
DamageCase preambleDamage(const char *name, size_t byte, std::uint8_t value) {
    // byte and value are captured by copy, as the lambda outlives this call inside the damageCases
    // table.
    return {name, [byte, value](const Bytes &intact, const std::vector<OwnedRecord> &records) {
                // Aggregate order: bytes, lost, stretches, undecodable; unframed keeps its default
                // of 1.
                Damaged damaged{intact, {Damage}, {}, {}};
                damaged.bytes[offsetOf(records, Damage) + byte] = value;
                // The stretch is exactly the damaged record, ending where the next record starts.
                damaged.stretches = {{offsetOf(records, Damage), offsetOf(records, Damage + 1)}};
                return damaged;
            }};
}

// The input ends `kept` bytes into its last packet.
DamageCase lastPacketCutAfter(const char *name, size_t kept) {
    return {name, [kept](const Bytes &intact, const std::vector<OwnedRecord> &records) {
                const size_t last = records.size() - 1;
                // Only the cut record is lost; all records before it remain whole.
                Damaged damaged{intact, {last}, {}, {}};
                damaged.bytes.resize(offsetOf(records, last) + kept);
                // The stretch runs to the new end of the input, so it covers just the `kept` bytes
                // left.
                damaged.stretches = {{offsetOf(records, last), offsetOf(records, last) + kept}};
                return damaged;
            }};
}

// The test runs every case both as a plain file and as a gzip input.
const DamageCase damageCases[] = {
    {"length field longer",
     [](const Bytes &intact, const std::vector<OwnedRecord> &records) {
         Damaged damaged{intact, {Damage}, {}, {}};
         // The frame now reaches 300 bytes into the following record; the reader must find that
         // record again from its own header.
         addToLength(damaged.bytes, offsetOf(records, Damage), 300);
         damaged.stretches = {{offsetOf(records, Damage), offsetOf(records, Damage + 1)}};
         return damaged;
     }},
    {"length field shorter",
     // The packet frames short and cannot be decoded; its last bytes are left.
     [](const Bytes &intact, const std::vector<OwnedRecord> &records) {
         // The short-framed packet is reported as undecodable at its own offset.
         Damaged damaged{intact, {Damage}, {}, {offsetOf(records, Damage)}};
         addToLength(damaged.bytes, offsetOf(records, Damage), -40);
         // With the frame 40 bytes short, the last 40 bytes of the record are left over; if record
         // 18 starts at N, bytes N - 40 to N - 1 are reported.
         damaged.stretches = {{offsetOf(records, Damage + 1) - 40, offsetOf(records, Damage + 1)}};
         return damaged;
     }},
    {"bytes deleted inside a packet",
     [](const Bytes &intact, const std::vector<OwnedRecord> &records) {
         Damaged damaged{intact, {Damage}, {}, {}};
         const auto at = damaged.bytes.begin() + static_cast<long>(offsetOf(records, Damage) + 100);
         // Erasing 37 bytes moves every later record 37 bytes forward, hence the - 37 in the
         // stretch.
         damaged.bytes.erase(at, at + 37);
         damaged.stretches = {{offsetOf(records, Damage), offsetOf(records, Damage + 1) - 37}};
         return damaged;
     }},
    {"bytes inserted between packets",
     [](const Bytes &intact, const std::vector<OwnedRecord> &records) {
         // Nothing is lost: record 17 is whole, just 500 bytes later.
         Damaged damaged{intact, {}, {}, {}};
         insertAt(damaged.bytes, offsetOf(records, Damage), garbage(500, 1));
         damaged.stretches = {{offsetOf(records, Damage), offsetOf(records, Damage) + 500}};
         return damaged;
     }},
    {"megabytes with decoys inserted between packets",
     [](const Bytes &intact, const std::vector<OwnedRecord> &records) {
         Damaged damaged{intact, {}, {}, {}};
         // Over 3 MiB of garbage with decoys must still give one stretch: no decoy may be taken as
         // a packet.
         const size_t size = 3 * 1024 * 1024 + 11;
         insertAt(damaged.bytes, offsetOf(records, Damage), garbageWithDecoys(size));
         damaged.stretches = {{offsetOf(records, Damage), offsetOf(records, Damage) + size}};
         return damaged;
     }},
    preambleDamage("bad revision", RevisionByte, 9),
    preambleDamage("bad subformat", SubformatByte, 9),
    preambleDamage("unknown packet type", 0, 'X'),
    {"first packet of an unknown type",
     [](const Bytes &intact, const std::vector<OwnedRecord> &records) {
         Damaged damaged{intact, {0}, {}, {}};
         damaged.bytes[0] = 'X';
         // Damage at byte 0 checks that a stretch can start at the very beginning of the input.
         damaged.stretches = {{0, offsetOf(records, 1)}};
         return damaged;
     }},
    {"garbage at the end",
     [](const Bytes &intact, const std::vector<OwnedRecord> &) {
         Damaged damaged{intact, {}, {}, {}};
         // Appended after the last record, so every record stays whole.
         insertAt(damaged.bytes, intact.size(), garbage(777, 2));
         damaged.stretches = {{intact.size(), intact.size() + 777}};
         return damaged;
     }},
    {"last packet cut short",
     [](const Bytes &intact, const std::vector<OwnedRecord> &records) {
         const size_t last = records.size() - 1;
         Damaged damaged{intact, {last}, {}, {}};
         // Ten bytes cut off the end take the last record; the stretch ends at the new input size.
         damaged.bytes.resize(intact.size() - 10);
         damaged.stretches = {{offsetOf(records, last), intact.size() - 10}};
         return damaged;
     }},
    // Too short for even the first field of a packet, yet bytes of one.
    lastPacketCutAfter("last packet cut one byte in", 1),
    lastPacketCutAfter("last packet cut two bytes in", 2),
    lastPacketCutAfter("last packet cut three bytes in", 3),
    lastPacketCutAfter("last packet cut four bytes in", 4),
    {"two damaged packets in a row make one stretch",
     [](const Bytes &intact, const std::vector<OwnedRecord> &records) {
         Damaged damaged{intact, {Damage, Damage + 1}, {}, {}};
         // Both frames are too long, so the reader fails twice (unframed 2), yet the bytes form
         // one stretch up to record 19.
         addToLength(damaged.bytes, offsetOf(records, Damage), 500);
         addToLength(damaged.bytes, offsetOf(records, Damage + 1), 500);
         damaged.stretches = {{offsetOf(records, Damage), offsetOf(records, Damage + 2)}};
         damaged.unframed = 2;
         return damaged;
     }},
    {"two stretches apart",
     [](const Bytes &intact, const std::vector<OwnedRecord> &records) {
         Damaged damaged{intact, {Damage}, {}, {}};
         // Taken before any change; the revision change below keeps every length, so this offset
         // is still right in the damaged bytes.
         const std::uint64_t later = offsetOf(records, Damage + 8);
         insertAt(damaged.bytes, later, garbage(300, 3));
         // Damage 8 records before the insert; the two stretches are reported apart, in input
         // order.
         damaged.bytes[offsetOf(records, Damage) + RevisionByte] = 11;
         damaged.stretches = {{offsetOf(records, Damage), offsetOf(records, Damage + 1)},
                              {later, later + 300}};
         damaged.unframed = 2;
         return damaged;
     }},
};

void writeBytes(const fs::path &path, const Bytes &bytes) {
    // A std::string holds NUL bytes, so the binary bytes pass through whole.
    writeTextFile(path, std::string(bytes.begin(), bytes.end()));
}

void writeGzip(const fs::path &path, const Bytes &bytes) {
    std::string error;
    auto sink = nuv10synth::openFileSink(path.string(), true, error);
    // ASSERT in a void helper returns only from this helper; the calling test goes on.
    ASSERT_NE(sink, nullptr) << error;
    ASSERT_TRUE(sink->write(bytes)) << sink->lastError();
    ASSERT_TRUE(sink->close()) << sink->lastError();
}

// The stream without the given records.
Bytes without(const Bytes &intact, const std::vector<OwnedRecord> &records,
              const std::vector<size_t> &lost) {
    // The intact records, minus the lost ones, laid end to end in stream order: the input the
    // damaged run must match.
    Bytes kept;
    for (size_t k = 0; k < records.size(); ++k) {
        if (std::find(lost.begin(), lost.end(), k) == lost.end())
            kept.insert(kept.end(), records[k].bytes.begin(), records[k].bytes.end());
    }
    EXPECT_LE(kept.size(), intact.size());
    return kept;
}

// Every output file below `dir` by its path under `dir`, with its bytes.
std::map<std::string, std::string> outputFiles(const fs::path &dir) {
    // Keyed by relative path so that two trees under different directories compare by plain
    // equality.
    std::map<std::string, std::string> files;
    for (const fs::path &file : filesBelow(dir))
        files[fs::relative(file, dir).string()] = testsupport::readWholeFile(file.string());
    return files;
}

// Samples written per channel, read back with libmseed.
std::map<std::string, size_t> sampleCounts(const fs::path &dir) {
    std::map<std::string, size_t> counts;
    for (const std::string &channel : channels) {
        const fs::path stream = dir / ("ST.XX." + channel + ".00");
        // A channel with no output directory counts 0 samples.
        size_t count = 0;
        if (fs::exists(stream)) {
            for (const fs::path &file : filesBelow(stream)) {
                for (const MseedRecord &record : readMiniSeed(file))
                    count += record.samples.size();
            }
        }
        counts[channel] = count;
    }
    return counts;
}

// Samples the given records hold per channel.
std::map<std::string, size_t> samplesHeld(const std::vector<OwnedRecord> &records,
                                          const std::vector<size_t> &lost = {}) {
    // Every channel starts at 0 so the map compares with sampleCounts even for a channel with no
    // samples.
    std::map<std::string, size_t> counts;
    for (const std::string &channel : channels)
        counts[channel] = 0;
    for (size_t k = 0; k < records.size(); ++k) {
        // Only time-series records hold samples; log records add nothing.
        if (std::find(lost.begin(), lost.end(), k) == lost.end() &&
            records[k].info.kind == nuv10synth::RecordKind::TimeSeries)
            counts[records[k].channelName] += records[k].samples.size();
    }
    return counts;
}

// Splits on newlines; a last line without one is still looked at, and an empty text gives no
// lines.
std::vector<std::string> linesWith(const std::string &text, const std::string &part) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.find(part) != std::string::npos)
            lines.push_back(line);
        // Steps past the newline; when no newline is left, start passes the end and the loop
        // stops.
        start = end + 1;
    }
    return lines;
}

class Salvage : public ::testing::Test {
  protected:
    ScratchDir dir;
    Bytes intact;
    std::vector<OwnedRecord> records; // every record, in stream order

    void SetUp() override {
        // Maps each channel to ST.XX.<channel>.00, the directory names sampleCounts reads.
        writeTextFile(dir / "chan.map", "HHZ ST.XX.HHZ.00\nHHN ST.XX.HHN.00\nHHE ST.XX.HHE.00\n");
        writeTextFile(dir / "leapseconds", "# no leap seconds\n");
        // TMPDIR points here for every run.
        fs::create_directory(dir / "tmp");
        std::string error;
        ASSERT_TRUE(nuv10synth::generateToMemory(threeChannels(), intact, records, error)) << error;
        ASSERT_EQ(records.size(), 38u);
        for (size_t k : {Damage, Damage + 1, Damage + 2})
            ASSERT_EQ(records[k].info.kind, nuv10synth::RecordKind::TimeSeries) << k;
    }

    // Runs in the scratch directory, so relative input names resolve there; the standard input is
    // /dev/null unless given.
    ProcessResult run(const std::vector<std::string> &args, const fs::path &out,
                      const std::string &stdinPath = "/dev/null") {
        std::vector<std::string> argv{pakvertPath, "-s",        "-m", (dir / "chan.map").string(),
                                      "-o",        out.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string tmpdir = (dir / "tmp").string();
        const std::string leapseconds = (dir / "leapseconds").string();
        // LEAPSECONDS and TMPDIR are set through the callback that runProcess is given.
        return testsupport::runProcess(argv, dir.path().string(), stdinPath, [&] {
            setenv("LEAPSECONDS", leapseconds.c_str(), 1);
            setenv("TMPDIR", tmpdir.c_str(), 1);
        });
    }
};

} // namespace

TEST_F(Salvage, PacketsAroundDamageAreConvertedAsIfItWereNotThere) {
    for (const DamageCase &damage : damageCases) {
        SCOPED_TRACE(damage.name);
        const Damaged damaged = damage.make(intact, records);

        // The same stream without the packets the damage takes.
        writeBytes(dir / "reference.nuv", without(intact, records, damaged.lost));
        // Removed first so outputs of an earlier case cannot mix into this one.
        fs::remove_all(dir / "reference");
        const ProcessResult reference = run({"-z", "reference.nuv"}, dir / "reference");
        ASSERT_EQ(reference.status, 0) << reference.err;
        const std::map<std::string, size_t> expectedCounts = sampleCounts(dir / "reference");
        // Checks the reference itself: it must write exactly the samples the kept records hold.
        ASSERT_EQ(expectedCounts, samplesHeld(records, damaged.lost));

        writeBytes(dir / "damaged.nuv", damaged.bytes);
        writeGzip(dir / "damaged.gz", damaged.bytes);
        for (bool gzip : {false, true}) {
            SCOPED_TRACE(gzip ? "gzip input" : "plain input");
            fs::remove_all(dir / "out");
            const ProcessResult result =
                gzip ? run({"damaged"}, dir / "out") : run({"-z", "damaged.nuv"}, dir / "out");
            // Status 1 even though every packet outside the damage is converted.
            EXPECT_EQ(result.status, 1) << result.err;
            EXPECT_EQ(sampleCounts(dir / "out"), expectedCounts) << result.err;
            // The damaged run must write the same files, byte for byte, as the reference.
            EXPECT_EQ(outputFiles(dir / "out"), outputFiles(dir / "reference"));

            // For gzip input, messages name the decompressed file, which statisticsFile reads from
            // the run's own output.
            const std::string label =
                gzip ? "damaged.gz (decompressed into " + statisticsFile(result.err) + ")"
                     : "damaged.nuv";
            std::vector<std::string> expected;
            for (const Stretch &stretch : damaged.stretches) {
                expected.push_back("Error: " + label + ": bytes " + std::to_string(stretch.from) +
                                   " to " + std::to_string(stretch.to - 1) + " (" +
                                   std::to_string(stretch.to - stretch.from) +
                                   " bytes) cannot be read as packets and are skipped");
            }
            EXPECT_EQ(linesWith(result.err, "cannot be read"), expected) << result.err;
            EXPECT_EQ(
                linesWith(result.err, "Error: pakvert_read_pk: nuv10ReadRecord error -").size(),
                damaged.unframed)
                << result.err;
            std::vector<std::string> undecodable;
            for (std::uint64_t at : damaged.undecodable) {
                undecodable.push_back("Error: " + label + ": the time-series packet at byte " +
                                      std::to_string(at) +
                                      " cannot be decoded (Invalid argument); it is skipped");
            }
            EXPECT_EQ(linesWith(result.err, "cannot be decoded"), undecodable) << result.err;
        }
    }
}

TEST_F(Salvage, StandardInputEndsAtTheDamage) {
    Bytes damaged = intact;
    // Damaging the revision of record 17 is enough for the standard input to stop there.
    damaged[offsetOf(records, Damage) + RevisionByte] = 9;
    writeBytes(dir / "damaged.nuv", damaged);
    // Record 17 and every record after it are counted as lost.
    std::vector<size_t> after;
    for (size_t k = Damage; k < records.size(); ++k)
        after.push_back(k);

    const ProcessResult result = run({}, dir / "out", (dir / "damaged.nuv").string());
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(sampleCounts(dir / "out"), samplesHeld(records, after)) << result.err;
    EXPECT_EQ(linesWith(result.err, "cannot be read"),
              std::vector<std::string>{"Error: the standard input: the record at byte " +
                                       std::to_string(offsetOf(records, Damage)) +
                                       " cannot be read; the rest of the input is not converted"})
        << result.err;
}

TEST_F(Salvage, StandardInputEndingInsideARecordFailsTheRun) {
    const size_t last = records.size() - 1;
    std::vector<size_t> before;
    for (size_t k = 0; k < last; ++k)
        before.push_back(k);
    // kept 0 cuts exactly at a record boundary; 1 to 4 leave bytes of a record.
    for (size_t kept : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}}) {
        SCOPED_TRACE(kept);
        Bytes cut = intact;
        cut.resize(offsetOf(records, last) + kept);
        writeBytes(dir / "cut.nuv", cut);
        fs::remove_all(dir / "out");
        const ProcessResult result = run({}, dir / "out", (dir / "cut.nuv").string());
        EXPECT_EQ(sampleCounts(dir / "out"), samplesHeld(records, {last})) << result.err;
        std::vector<std::string> reported;
        if (kept > 0)
            reported.push_back("Error: the standard input: the record at byte " +
                               std::to_string(offsetOf(records, last)) +
                               " cannot be read; the rest of the input is not converted");
        EXPECT_EQ(linesWith(result.err, "cannot be read"), reported) << result.err;
        // A cut at a boundary is a clean end of input, with status 0 and no message.
        EXPECT_EQ(result.status, kept > 0 ? 1 : 0) << result.err;
    }
}

// An input may hold no packet for ever (a device of zeros): the stretch
// looked through is told of as it grows, once per 100 MiB, so that a log
// shows what the run is doing; a shorter stretch is told of once, at its end.
TEST_F(Salvage, ALongStretchWithoutPacketsIsToldOfWhileItGrows) {
    constexpr std::uint64_t MiB = 1 << 20;
    // 1 MiB stays under the 100 MiB step; 101 MiB passes it once.
    for (std::uint64_t zeros : {MiB, 101 * MiB}) {
        SCOPED_TRACE(zeros);
        // Zeros without disk blocks, then the packets.
        fs::remove(dir / "zeros.nuv");
        writeBytes(dir / "zeros.nuv", {});
        fs::resize_file(dir / "zeros.nuv", zeros);
        {
            // The intact stream follows the zeros, so every record is still converted.
            std::ofstream append(dir / "zeros.nuv", std::ios::binary | std::ios::app);
            append.write(reinterpret_cast<const char *>(intact.data()),
                         static_cast<std::streamsize>(intact.size()));
        }
        fs::remove_all(dir / "out");
        const ProcessResult result = run({"-z", "zeros.nuv"}, dir / "out");
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(sampleCounts(dir / "out"), samplesHeld(records)) << result.err;
        const std::vector<std::string> growing = linesWith(result.err, "so far");
        // zeros / (100 MiB): 0 lines for 1 MiB, 1 line for 101 MiB.
        ASSERT_EQ(growing.size(), zeros / (100 * MiB)) << result.err;
        for (const std::string &line : growing) {
            const std::string prefix = "Error: zeros.nuv: bytes 0 to ";
            ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
            // stoull reads the last byte number and stops at the first non-digit after it.
            const std::uint64_t last = std::stoull(line.substr(prefix.size()));
            EXPECT_GE(last + 1, 100 * MiB) << line;
            EXPECT_LT(last + 1, zeros) << line;
            EXPECT_NE(line.find(" bytes) cannot be read as packets so far; still looking for the "
                                "next packet"),
                      std::string::npos)
                << line;
        }
        // The final message is given once and covers the whole stretch; for 1 MiB, bytes 0 to
        // 1048575 (1048576 bytes).
        EXPECT_EQ(linesWith(result.err, "are skipped"),
                  std::vector<std::string>{
                      "Error: zeros.nuv: bytes 0 to " + std::to_string(zeros - 1) + " (" +
                      std::to_string(zeros) + " bytes) cannot be read as packets and are skipped"});
        // The read error comes before the stretch is told of.
        EXPECT_LT(result.err.find("nuv10ReadRecord error"), result.err.find("cannot be read"));
    }
}
