// nuv10dump as a process over streams from nuv10synth: its lines, its CSV
// values against the stream's own manifest, its reports of damage and its
// exit status.
#include "../support/run_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using testsupport::ProcessResult;
using testsupport::readWholeFile;
using testsupport::runProcess;
using testsupport::TempDir;

namespace {

// Two channels of a Merl digitizer with a gap, a GPS outage, a log message,
// a configuration packet and a station-processor log record.
const char *const Scenario = "seed 5\n"
                             "length packets=12\n"
                             "digitizer subformat=7 boxid=0x1a2b\n"
                             "channel HHZ type=int32 rate=100 nsamp=50\n"
                             "channel LHZ type=int16 rate=1 nsamp=20\n"
                             "gap chan=HHZ at=5 samples=30\n"
                             "gps-outage at=8 count=2\n"
                             "lm at=3 text=\"clock: lost lock\"\n"
                             "cf at=6 bytes=20 done=3\n"
                             "osk at=9 text=\"station log\"\n";

using Fields = std::map<std::string, std::string>;

// One manifest line: its kind, then key=value fields (values may be quoted).
struct ManifestRecord {
    std::string kind;
    Fields fields;
};

std::vector<ManifestRecord> ParseManifest(const std::string &text) {
    std::vector<ManifestRecord> records;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        ManifestRecord record;
        std::size_t pos = line.find(' ');
        record.kind = line.substr(0, pos);
        while (pos != std::string::npos && pos < line.size()) {
            const std::size_t keyStart = pos + 1;
            const std::size_t equals = line.find('=', keyStart);
            if (equals == std::string::npos) {
                break;
            }
            const std::string key = line.substr(keyStart, equals - keyStart);
            std::string value;
            std::size_t next;
            if (line[equals + 1] == '"') {
                next = equals + 2;
                while (line[next] != '"') {
                    if (line[next] == '\\') {
                        ++next;
                    }
                    value += line[next++];
                }
                ++next;
            } else {
                next = line.find(' ', equals);
                value = line.substr(equals + 1, next - equals - 1);
            }
            record.fields[key] = value;
            pos = next;
        }
        records.push_back(std::move(record));
    }
    return records;
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> SplitCsv(const std::string &line) {
    std::vector<std::string> fields;
    std::string field;
    for (char c : line) {
        if (c == ',') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    fields.push_back(field);
    return fields;
}

bool StartsWith(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

class Nuv10Dump : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.write("scenario", Scenario);
        const ProcessResult synth = runProcess(
            {NUV10SYNTH_BINARY, "-f", "scenario", "-o", "stream.nuv10", "-m", "manifest"},
            dir_.path());
        ASSERT_EQ(synth.status, 0) << synth.err;
        manifest_ = ParseManifest(readWholeFile(dir_.file("manifest")));
        ASSERT_FALSE(manifest_.empty());
        stream_ = readWholeFile(dir_.file("stream.nuv10"));
    }

    ProcessResult Dump(std::vector<std::string> args, const std::string &stdinPath = "/dev/null") {
        args.insert(args.begin(), NUV10DUMP_BINARY);
        return runProcess(args, dir_.path(), stdinPath);
    }

    // Offset of the n-th manifest record of a kind.
    std::size_t OffsetOf(const std::string &kind, int index) const {
        for (const ManifestRecord &record : manifest_) {
            if (record.kind == kind && index-- == 0) {
                return std::stoul(record.fields.at("off"));
            }
        }
        ADD_FAILURE() << "no " << kind << " record";
        return 0;
    }

    std::size_t CountOf(const std::string &kind) const {
        std::size_t count = 0;
        for (const ManifestRecord &record : manifest_) {
            count += record.kind == kind ? 1 : 0;
        }
        return count;
    }

    TempDir dir_;
    std::vector<ManifestRecord> manifest_;
    std::string stream_;
};

// Every record gives one line of its own kind, in stream order.
TEST_F(Nuv10Dump, OneLinePerRecord) {
    const ProcessResult result = Dump({"-S", "stream.nuv10"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), manifest_.size());
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const ManifestRecord &record = manifest_[index];
        const std::string &line = lines[index];
        SCOPED_TRACE(line);
        char seqno[16] = "";
        if (record.kind != "OSK") {
            std::snprintf(seqno, sizeof seqno, " 0x%08x ", std::stoi(record.fields.at("seqno")));
        }
        if (record.kind == "TS") {
            EXPECT_TRUE(StartsWith(line, "1a2b " + record.fields.at("chan")));
            EXPECT_NE(line.find(seqno), std::string::npos);
        } else if (record.kind == "LM") {
            EXPECT_TRUE(StartsWith(line, "LM 10.7 1A2B "));
            EXPECT_NE(line.find(seqno), std::string::npos);
            EXPECT_TRUE(line.ends_with(" clock: lost lock"));
        } else if (record.kind == "CF") {
            EXPECT_TRUE(StartsWith(line, "CF 10.7 1A2B "));
            EXPECT_TRUE(line.ends_with(" seqno 1 done 0x0003 20 bytes")) << line;
        } else {
            EXPECT_EQ(line, "OL station log");
        }
    }
}

// A channel name is bytes of the packet. Every view shows it escaped as the
// converter's messages do, so a packet cannot send a control sequence to
// the terminal; a printable name is shown as it is.
TEST_F(Nuv10Dump, PacketNamesAreEscapedInEveryView) {
    const struct {
        std::string name; // three bytes, in place of HHZ
        std::string shown;
    } cases[] = {
        {"HHZ", "HHZ"},
        {"\x1b[J", "\\x1b[J"},
        {"H\nZ", "H\\x0aZ"},
        {"\x9b"
         "2J",
         "\\x9b2J"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        std::string renamed = stream_;
        std::size_t count = 0;
        for (std::size_t at = renamed.find("HHZ"); at != std::string::npos;
             at = renamed.find("HHZ", at + 3)) {
            renamed.replace(at, 3, c.name);
            ++count;
        }
        ASSERT_EQ(count, 12u); // one name per HHZ packet
        dir_.write("renamed.nuv10", renamed);
        for (const std::vector<std::string> &view :
             {std::vector<std::string>{}, {"-t"}, {"--csv"}}) {
            std::vector<std::string> args = view;
            args.push_back("renamed.nuv10");
            const ProcessResult result = Dump(args);
            ASSERT_EQ(result.status, 0) << result.err;
            const std::string all = result.out + result.err;
            EXPECT_EQ(all.find_first_of(std::string("\x1b\x9b\r", 3)), std::string::npos);
            // Twelve packet lines (listing, time tags or CSV rows) and the
            // summary's row.
            std::size_t shown = 0;
            for (std::size_t at = all.find(c.shown); at != std::string::npos;
                 at = all.find(c.shown, at + 1)) {
                ++shown;
            }
            EXPECT_GE(shown, 13u) << all;
        }
    }
}

// A log message's text is bytes of the packet. The inspector shows it on one
// line with newline, tab and backslash named and every other byte outside
// printable ASCII as \xNN; the writer's manifest quotes it with the quote
// and backslash escaped, control bytes as \xNN and other bytes as they are.
// Printable text stays as it is in both.
TEST(Nuv10DumpText, LogMessagesAreEscapedForTheirReader) {
    const struct {
        std::string scenarioText; // as the scenario quotes it
        std::string dumped;       // the end of the inspector's LM line
        std::string manifested;   // the manifest's quoted text
    } cases[] = {
        {"clock: lost lock", "clock: lost lock", "\"clock: lost lock\""},
        {"a\\\"b\\\\c\\nd\\te\x1b\xc3\x9c!", "a\"b\\\\c\\nd\\te\\x1b\\xc3\\x9c!",
         "\"a\\\"b\\\\c\\x0ad\\x09e\\x1b\xc3\x9c!\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dumped);
        TempDir dir;
        dir.write("scenario", "length packets=4\n"
                              "digitizer subformat=7 boxid=0x1a2b\n"
                              "channel HHZ type=int32 rate=100 nsamp=50\n"
                              "lm at=2 text=\"" +
                                  c.scenarioText + "\"\n");
        const ProcessResult synth = runProcess(
            {NUV10SYNTH_BINARY, "-f", "scenario", "-o", "stream.nuv10", "-m", "manifest"},
            dir.path());
        ASSERT_EQ(synth.status, 0) << synth.err;
        const std::string manifest = readWholeFile(dir.file("manifest"));
        EXPECT_NE(manifest.find(" text=" + c.manifested + "\n"), std::string::npos) << manifest;

        const ProcessResult dump = runProcess({NUV10DUMP_BINARY, "stream.nuv10"}, dir.path());
        ASSERT_EQ(dump.status, 0) << dump.err;
        const std::vector<std::string> lines = Lines(dump.out);
        const auto logLine = std::find_if(lines.begin(), lines.end(), [](const std::string &line) {
            return StartsWith(line, "LM ");
        });
        ASSERT_NE(logLine, lines.end()) << dump.out;
        EXPECT_TRUE(logLine->ends_with(" " + c.dumped)) << *logLine;
    }
}

// The CSV columns against the manifest: the tag in nanoseconds, the Merl
// status bits, and the increment error where the gap is.
TEST_F(Nuv10Dump, CsvValuesMatchTheManifest) {
    const ProcessResult result = Dump({"--csv", "-S", "stream.nuv10"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), CountOf("TS") + 1);
    const std::vector<std::string> columns = SplitCsv(lines[0]);
    EXPECT_EQ(lines[0], "station,channel,begin,end,begin_utc,system_ns,external_ns,pps_ns,"
                        "offset_ns,status_word,init,avail,pps,locked,suspect,incerr_samp,"
                        "incerr_ns,nsamp,rate,timing_quality");
    std::size_t row = 1;
    std::map<std::string, int> packetsSeen;
    int gapRows = 0;
    int outageRows = 0;
    for (const ManifestRecord &record : manifest_) {
        if (record.kind != "TS") {
            continue;
        }
        ASSERT_LT(row, lines.size());
        const std::vector<std::string> values = SplitCsv(lines[row++]);
        ASSERT_EQ(values.size(), columns.size()) << lines[row - 1];
        Fields csv;
        for (std::size_t index = 0; index < columns.size(); ++index) {
            csv[columns[index]] = values[index];
        }
        const Fields &m = record.fields;
        SCOPED_TRACE(lines[row - 1]);
        constexpr std::uint64_t NanosPerTic = 10000;
        const unsigned status = std::stoul(m.at("status"), nullptr, 16);
        EXPECT_EQ(csv["station"], "1a2b");
        EXPECT_EQ(csv["channel"], m.at("chan"));
        EXPECT_EQ(csv["begin"], m.at("beg"));
        EXPECT_EQ(csv["end"], m.at("end"));
        EXPECT_EQ(std::stoull(csv["system_ns"]), std::stoull(m.at("sys")) * NanosPerTic);
        EXPECT_EQ(std::stoull(csv["pps_ns"]), std::stoull(m.at("pps")) * NanosPerTic);
        EXPECT_EQ(std::stoull(csv["external_ns"]), std::stoull(m.at("ext")) * 1000000000ULL);
        EXPECT_EQ(std::stoll(csv["offset_ns"]),
                  static_cast<long long>(std::stoull(m.at("ext")) * 1000000000ULL -
                                         std::stoull(m.at("pps")) * NanosPerTic));
        EXPECT_EQ(std::stoul(csv["status_word"], nullptr, 16), status);
        EXPECT_EQ(csv["pps"], (status & 0x001) ? "1" : "0");
        EXPECT_EQ(csv["avail"], (status & 0x002) ? "1" : "0");
        EXPECT_EQ(csv["init"], (status & 0x004) ? "0" : "1");
        EXPECT_EQ(csv["suspect"], (status & 0x008) ? "1" : "0");
        EXPECT_EQ(csv["locked"], (status & 0x100) ? "1" : "0");
        EXPECT_EQ(csv["nsamp"], m.at("nsamp"));
        EXPECT_DOUBLE_EQ(std::stod(csv["rate"]), 1e9 / std::stod(m.at("nsint")));

        // The first packet of a channel has nothing to be checked against.
        if (packetsSeen[m.at("chan")]++ == 0) {
            EXPECT_EQ(csv["incerr_samp"], "");
            EXPECT_EQ(csv["incerr_ns"], "");
        } else if (m.at("events").find("gap") != std::string::npos) {
            ++gapRows;
            EXPECT_EQ(csv["incerr_samp"], "30");
            EXPECT_EQ(csv["incerr_ns"], "300000000");
        } else {
            EXPECT_EQ(csv["incerr_samp"], "0");
            EXPECT_EQ(csv["incerr_ns"], "0");
        }
        // Without GPS the offset is carried from the last good clock, a few
        // seconds before.
        EXPECT_EQ(csv["timing_quality"], csv["avail"] == "0" ? "89" : "100");
        outageRows += csv["avail"] == "0" ? 1 : 0;
    }
    EXPECT_EQ(gapRows, 1);
    EXPECT_GT(outageRows, 0);
}

// A reboot restarts the system counter and with it the clock offset: the
// offset confirmed before it times no later packet, and the first good
// clock after it is confirmed afresh, as the converter takes it.
TEST(Nuv10DumpTiming, AfterARebootTheFirstGoodClockIsConfirmedAfresh) {
    TempDir dir;
    const ProcessResult synth = runProcess({NUV10SYNTH_BINARY, "-c", "HHZ:int32:100:100", "-n",
                                            "14", "-e", "reboot at=6 down=3", "-o", "stream.nuv10"},
                                           dir.path());
    ASSERT_EQ(synth.status, 0) << synth.err;
    const ProcessResult dump =
        runProcess({NUV10DUMP_BINARY, "--csv", "-S", "stream.nuv10"}, dir.path());
    ASSERT_EQ(dump.status, 0) << dump.err;
    const std::vector<std::string> lines = Lines(dump.out);
    ASSERT_EQ(lines.size(), 15u);
    std::vector<std::string> quality;
    for (std::size_t row = 1; row < lines.size(); ++row) {
        const std::vector<std::string> values = SplitCsv(lines[row]);
        ASSERT_EQ(values.size(), 20u) << lines[row];
        quality.push_back(values.back());
    }
    // Packets 6 to 8 have no clock after the restart: nothing confirms them.
    const std::vector<std::string> expected = {"100", "100", "100", "100", "100", "100", "",
                                               "",    "",    "100", "100", "100", "100", "100"};
    EXPECT_EQ(quality, expected);
}

// A packet that cannot be decoded is reported with its offset and skipped,
// the rest is shown and the exit status says something went wrong.
TEST_F(Nuv10Dump, UndecodablePacketsAreReportedAndSkipped) {
    std::string damaged = stream_;
    const std::size_t compressed = OffsetOf("TS", 2);
    damaged[compressed + 56] = static_cast<char>(damaged[compressed + 56] | 0x01);
    const std::size_t overfull = OffsetOf("TS", 4);
    damaged[overfull + 58] = static_cast<char>(0x7F); // nsamp far beyond the data area
    const std::size_t lm = OffsetOf("LM", 0);
    damaged[lm + 50] = static_cast<char>(0x40); // text length beyond the packet
    dir_.write("damaged.nuv10", damaged);

    const ProcessResult result = Dump({"-S", "damaged.nuv10"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(Lines(result.out).size(), manifest_.size() - 3);
    EXPECT_EQ(result.err, "nuv10dump: damaged.nuv10: byte " + std::to_string(compressed) +
                              ": TS packet not decodable: Operation not supported\n"
                              "nuv10dump: damaged.nuv10: byte " +
                              std::to_string(lm) +
                              ": LM packet not decodable: Invalid argument\n"
                              "nuv10dump: damaged.nuv10: byte " +
                              std::to_string(overfull) +
                              ": TS packet not decodable: Invalid argument\n");
}

// Damage that loses the framing ends the input with the record's offset and
// the library's text.
TEST_F(Nuv10Dump, FramingDamageEndsTheInput) {
    const std::size_t badRecord = OffsetOf("TS", 3);
    struct Case {
        const char *name;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"unknown revision",
         stream_.substr(0, badRecord + 2) + '\x09' + stream_.substr(badRecord + 3),
         "DATAERR: not a NUV10 record (unknown type, revision or subformat)"},
        {"cut inside a packet", stream_.substr(0, badRecord + 60),
         "IOERR: the input ends or fails inside a record"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dir_.write("bad.nuv10", c.bytes);
        const ProcessResult result = Dump({"-S", "bad.nuv10"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "nuv10dump: bad.nuv10: byte " + std::to_string(badRecord) + ": " +
                                  c.message + "; rest of the input skipped\n");
        std::size_t before = 0;
        while (before < manifest_.size() &&
               std::stoul(manifest_[before].fields.at("off")) < badRecord) {
            ++before;
        }
        EXPECT_EQ(Lines(result.out).size(), before);
    }
}

// One to three bytes after the last record are a record cut short, not the
// end of the input: every record is shown and the stray bytes are reported.
TEST_F(Nuv10Dump, BytesAfterTheLastRecordAreReported) {
    const ProcessResult whole = Dump({"-S", "stream.nuv10"});
    ASSERT_EQ(whole.status, 0);
    for (const std::string tail : {"T", "TS", "TS\x0a"}) {
        SCOPED_TRACE(tail.size());
        dir_.write("tail.nuv10", stream_ + tail);
        const ProcessResult result = Dump({"-S", "tail.nuv10"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, whole.out);
        EXPECT_EQ(result.err, "nuv10dump: tail.nuv10: byte " + std::to_string(stream_.size()) +
                                  ": EOF: the input ends " + std::to_string(tail.size()) +
                                  (tail.size() == 1 ? " byte" : " bytes") + " into a record\n");
    }
}

// A gzip stream whose check fails at its very end still shows the records
// that came before: the damage costs a little of the end, not a large block.
TEST_F(Nuv10Dump, DamagedGzipCheckKeepsTheRecordsBefore) {
    const ProcessResult synth =
        runProcess({NUV10SYNTH_BINARY, "-z", "-n", "1000", "-c", "HHZ:int32:100:100", "-o",
                    "long.gz", "-m", "long.manifest"},
                   dir_.path());
    ASSERT_EQ(synth.status, 0) << synth.err;
    const std::vector<ManifestRecord> records =
        ParseManifest(readWholeFile(dir_.file("long.manifest")));
    ASSERT_EQ(records.size(), 1000u);
    std::string compressed = readWholeFile(dir_.file("long.gz"));
    ASSERT_GT(compressed.size(), 8u);
    compressed[compressed.size() - 8] ^= 0x01; // the stored CRC-32
    dir_.write("bad-check.gz", compressed);

    const ProcessResult result = Dump({"-S", "bad-check.gz"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("nuv10dump: bad-check.gz: byte "), std::string::npos) << result.err;
    // Every record that ends 64 KiB or more before the end of the stream is
    // shown (all records are of one size).
    const std::size_t recordSize =
        std::stoul(records[1].fields.at("off")) - std::stoul(records[0].fields.at("off"));
    const std::size_t total = std::stoul(records.back().fields.at("off")) + recordSize;
    std::size_t safe = 0;
    for (const ManifestRecord &record : records) {
        safe += std::stoul(record.fields.at("off")) + recordSize + 65536 <= total ? 1 : 0;
    }
    ASSERT_GT(safe, 800u);
    EXPECT_GE(Lines(result.out).size(), safe);
}

// gzip is told by content; the standard input works as well as a file.
TEST_F(Nuv10Dump, GzipAndStandardInputGiveTheSameLines) {
    const ProcessResult plain = Dump({"stream.nuv10"});
    ASSERT_EQ(plain.status, 0);
    const ProcessResult synth =
        runProcess({NUV10SYNTH_BINARY, "-f", "scenario", "-z", "-o", "stream.bin"}, dir_.path());
    ASSERT_EQ(synth.status, 0) << synth.err;
    ASSERT_EQ(readWholeFile(dir_.file("stream.bin")).substr(0, 2), "\x1f\x8b");
    const ProcessResult gzip = Dump({"stream.bin"});
    EXPECT_EQ(gzip.status, 0) << gzip.err;
    EXPECT_EQ(gzip.out, plain.out);
    const ProcessResult piped = Dump({}, dir_.file("stream.bin"));
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, plain.out);

    // A gzip stream cut short is an error, not a quiet end.
    const std::string compressed = readWholeFile(dir_.file("stream.bin"));
    dir_.write("cut.gz", compressed.substr(0, compressed.size() / 2));
    const ProcessResult cut = Dump({"-S", "cut.gz"});
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("nuv10dump: cut.gz: byte "), std::string::npos) << cut.err;
}

// What follows the last gzip member must be another member: the converter's
// rule, the converter's message. Everything before is shown either way.
TEST_F(Nuv10Dump, GzipInputWithTrailingBytesIsAnError) {
    const ProcessResult plain = Dump({"-S", "stream.nuv10"});
    ASSERT_EQ(plain.status, 0);
    const ProcessResult synth =
        runProcess({NUV10SYNTH_BINARY, "-f", "scenario", "-z", "-o", "stream.gz"}, dir_.path());
    ASSERT_EQ(synth.status, 0) << synth.err;
    const std::string member = readWholeFile(dir_.file("stream.gz"));
    const struct {
        const char *name;
        std::string tail;
        std::string err; // after "nuv10dump: in.gz: byte N: "
    } cases[] = {
        {"another member", member, ""},
        {"text", "garbage\n",
         "gzip input in.gz is damaged or incomplete: 8 bytes after the compressed data ignored"},
        {"zero bytes", std::string(512, '\0'),
         "gzip input in.gz is damaged or incomplete: 512 bytes after the compressed data "
         "ignored"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dir_.write("in.gz", member + c.tail);
        for (const std::string &path : {std::string("in.gz"), std::string("-")}) {
            SCOPED_TRACE(path);
            const ProcessResult result = Dump({"-S", path}, dir_.file("in.gz"));
            const std::string name = path == "-" ? "(standard input)" : "in.gz";
            if (c.err.empty()) {
                EXPECT_EQ(result.status, 0) << result.err;
                EXPECT_EQ(result.err, "");
                EXPECT_EQ(result.out, plain.out + plain.out);
                continue;
            }
            EXPECT_EQ(result.status, 1);
            std::string err = c.err;
            err.replace(err.find("in.gz"), 5, name);
            EXPECT_EQ(result.err, "nuv10dump: " + name + ": byte " +
                                      std::to_string(stream_.size()) + ": " + err + "\n");
            EXPECT_EQ(result.out, plain.out);
        }
    }
}

TEST_F(Nuv10Dump, Selections) {
    struct Case {
        std::vector<std::string> args;
        std::size_t lines;
        std::string everyLineStarts;
    } cases[] = {
        {{"-c", "HHZ", "-p", "TS"}, 12, "1a2b HHZ "},
        {{"-p", "lm"}, 1, "LM 10.7 "},
        {{"-p", "CF,OL"}, 2, ""},
        {{"-n", "4"}, 4, ""},
        {{"-c", "LHZ", "-p", "TS", "-n", "3"}, 3, "1a2b LHZ "},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("-S");
        args.push_back("stream.nuv10");
        const ProcessResult result = Dump(args);
        SCOPED_TRACE(result.out);
        EXPECT_EQ(result.status, 0);
        const std::vector<std::string> lines = Lines(result.out);
        EXPECT_EQ(lines.size(), c.lines);
        for (const std::string &line : lines) {
            EXPECT_TRUE(StartsWith(line, c.everyLineStarts));
        }
    }
    for (const char *bad : {"-p", "-n"}) {
        const ProcessResult result = Dump({bad, "XX", "stream.nuv10"});
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err, "");
    }
    const ProcessResult missing = Dump({"-S", "no-such-file"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "nuv10dump: no-such-file: No such file or directory\n");
}

// A stream name padded with blanks instead of zero bytes is the same channel.
TEST_F(Nuv10Dump, ChannelSelectionIgnoresBlanksThatPadTheName) {
    std::string padded = stream_;
    std::size_t hhz = 0;
    for (const ManifestRecord &record : manifest_) {
        if (record.kind == "TS" && record.fields.at("chan") == "HHZ") {
            padded.replace(std::stoul(record.fields.at("off")) + 53, 3, "   ");
            ++hhz;
        }
    }
    ASSERT_GT(hhz, 0u);
    dir_.write("padded.nuv10", padded);
    const ProcessResult result = Dump({"-c", "HHZ", "-p", "TS", "-S", "padded.nuv10"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(Lines(result.out).size(), hhz) << result.out;
}

// The listing gets its column header before the first row of the channel;
// the offset lines (-o) start with the manifest's offsets.
TEST_F(Nuv10Dump, TimeTagListingAndOffsets) {
    const ProcessResult listing = Dump({"-t", "-c", "HHZ", "-S", "stream.nuv10"});
    ASSERT_EQ(listing.status, 0);
    const std::vector<std::string> lines = Lines(listing.out);
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_TRUE(StartsWith(lines[0], "#   Recno Stream  Ext Time ---- PPS Time"));
    EXPECT_TRUE(StartsWith(lines[1], "        1    HHZ "));
    EXPECT_TRUE(StartsWith(lines[12], "       12    HHZ "));

    const ProcessResult offsets = Dump({"-o", "-S", "stream.nuv10"});
    ASSERT_EQ(offsets.status, 0);
    const std::vector<std::string> offsetLines = Lines(offsets.out);
    ASSERT_EQ(offsetLines.size(), manifest_.size());
    for (std::size_t index = 0; index < manifest_.size(); ++index) {
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%10lu ",
                      std::stoul(manifest_[index].fields.at("off")));
        EXPECT_TRUE(StartsWith(offsetLines[index], prefix)) << offsetLines[index];
    }
}

// The summary counts records by type and channel and lists the gap.
TEST_F(Nuv10Dump, Summary) {
    const ProcessResult result = Dump({"-p", "LM", "stream.nuv10"});
    ASSERT_EQ(result.status, 0);
    const std::string expectedCounts = "# Records: TS " + std::to_string(CountOf("TS")) +
                                       " LM 1 CF 1 CA 0 OL 1; undecodable 0; unreadable inputs 0\n";
    EXPECT_NE(result.out.find(expectedCounts), std::string::npos) << result.out;
    // Selected out, the channels are not in the table; with them, each has its row.
    EXPECT_EQ(result.out.find("# 1a2b    HHZ"), std::string::npos);
    const ProcessResult all = Dump({"--csv", "stream.nuv10"});
    EXPECT_NE(all.err.find("# 1a2b HHZ gap of 30 samples (0.300000000 s) before "),
              std::string::npos)
        << all.err;
    EXPECT_NE(all.err.find("# 1a2b    HHZ            12  "), std::string::npos) << all.err;
    EXPECT_NE(all.err.find("# 1a2b    LHZ            12  "), std::string::npos) << all.err;
    EXPECT_EQ(all.out.find('#'), std::string::npos);
}

// --version names the program and the build's version and reads no input.
TEST_F(Nuv10Dump, VersionNamesTheProgramAndReadsNothing) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {{"--version"}, 0, "nuv10dump " PAKVERT_VERSION "\n"},
        {{"missing.nuv10", "--version"}, 0, "nuv10dump " PAKVERT_VERSION "\n"},
        {{"--versions"}, 2, ""},
        {{"-V"}, 2, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        const ProcessResult result = Dump(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        if (c.status == 0) {
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_NE(result.err.find("usage: nuv10dump "), std::string::npos) << result.err;
        }
    }
}

} // namespace
