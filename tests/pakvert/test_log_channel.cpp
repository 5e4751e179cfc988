// The log channel: log-message packets and station-processor log records
// come back from the text records of the stream the map file's @LOG line
// names, one line per message, with its time, in time order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <libmseed.h>

#include "../support/run_process.h"
#include "helpers.h"

namespace fs = std::filesystem;
using namespace pakvert_test;

namespace {

// Used twice: as the stream named on the map file's @LOG line, and as the directory below the
// output root whose files the default layout checks read.
const std::string LogStream = "SYN1.XX.LOG.";
constexpr std::int64_t NewYear2020 = 1577836800; // 2020-01-01 00:00:00
// Prefix that a station-processor log line carries before its text, because such a line is stamped
// with the time of the record before it rather than with a time of its own.
const std::string OskBefore = "station processor log, time of the packet before: ";

// One log record for the generator, with the text the log line and the inspector are expected to
// show for it.
struct Message {
    // Kind of generated log record: a log-message packet or a station-processor log record.
    nuv10synth::AuxRecordSpec::Kind kind;
    // Index of the time-series packet the record is placed in front of.
    std::int64_t beforePacket;
    std::string text;
    // False makes the generator leave the terminator off the text; the inspector then drops the
    // last byte, while the log channel keeps it.
    bool terminated = true;
    std::string shown; // the text as the log line and the packet inspector show it
};

// Places the record in front of packet beforePacket, with its text and its terminator choice.
nuv10synth::AuxRecordSpec auxOf(const Message &message) {
    nuv10synth::AuxRecordSpec aux;
    aux.kind = message.kind;
    aux.at.kind = nuv10synth::Position::Kind::Packet;
    aux.at.packet = message.beforePacket;
    aux.text = message.text;
    aux.terminated = message.terminated;
    return aux;
}

// Rounds to whole microseconds for libmseed's high-precision time. With the subsecond flag the
// result is 26 characters, such as "2020-01-01T00:00:00.000000", so 40 bytes is room enough.
std::string timeText(double seconds) {
    char text[40];
    ms_hptime2isotimestr(static_cast<hptime_t>(std::llround(seconds * 1e6)), text, 1);
    return text;
}

// Every line of the text records of `files`, in file and record order,
// and whether each record's start time is that of its first line.
std::vector<std::string> logLinesOf(const std::vector<fs::path> &files, bool &recordTimesAgree) {
    // Lines are split record by record, so a line continued over two records comes back as two
    // entries. Tests whose lines cross records join the record texts themselves instead.
    std::vector<std::string> lines;
    recordTimesAgree = true;
    for (const fs::path &file : files) {
        for (const MseedRecord &record : readMiniSeed(file)) {
            // A failed check is recorded, but reading goes on, so one mismatch doesn't hide the
            // lines after it.
            EXPECT_EQ(record.encoding, DE_ASCII);
            EXPECT_EQ(record.samprate, 0.0);
            EXPECT_EQ(record.channel, "LOG");
            std::istringstream in(record.text);
            bool first = true;
            for (std::string line; std::getline(in, line);) {
                // Only the first line of each record is checked: its text up to the first blank
                // must equal the record's start time. With no blank in the line, find gives npos
                // and the whole line is compared.
                if (first && timeText(record.starttime / 1e6) != line.substr(0, line.find(' ')))
                    recordTimesAgree = false;
                first = false;
                lines.push_back(line);
            }
        }
    }
    return lines;
}

// ... of the text records below `dir`.
std::vector<std::string> logLines(const fs::path &dir, bool &recordTimesAgree) {
    // Reads the files in the order filesBelow lists them.
    return logLinesOf(filesBelow(dir), recordTimesAgree);
}

// Messages of every kind, before packets 2 to 17 of 20.
const std::vector<Message> &mixedMessages();

// Fixture over the generated stream: generate fills records and bytes, and split cuts the stream
// into input files in dir.
class LogChannel : public GeneratedStreamTest {
  protected:
    // The log lines the stream's messages give, in stream order: a log
    // message at its own time, a station-processor record at the time of
    // the packet before it.
    std::vector<std::string> expectedLines(const std::vector<Message> &messages) {
        std::vector<std::pair<double, std::string>> lines;
        double packetTime = 0;
        // Index of the next message.
        size_t next = 0;
        // Each record that is not a time-series record must match the next message, in the order
        // the messages were given.
        for (const nuv10synth::OwnedRecord &record : records) {
            if (record.info.kind == nuv10synth::RecordKind::TimeSeries) {
                packetTime = record.info.beg;
                continue;
            }
            EXPECT_LT(next, messages.size());
            const Message &message = messages[next++];
            if (record.info.kind == nuv10synth::RecordKind::LogMessage) {
                // The running time moves to a log message's own time as well. So a
                // station-processor record right after a log message takes that message's time:
                // the empty message and "after the empty one" at packet 11 share one time.
                packetTime = record.info.beg;
                lines.emplace_back(packetTime, timeText(packetTime) + " " + message.shown);
            } else {
                lines.emplace_back(packetTime,
                                   timeText(packetTime) + " " + OskBefore + message.shown);
            }
        }
        // Stable, so lines of equal time keep stream order. At packet 11 the empty message's line
        // stays ahead of the station-processor line.
        std::stable_sort(lines.begin(), lines.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        std::vector<std::string> texts;
        for (const auto &line : lines)
            texts.push_back(line.second);
        return texts;
    }

    // The mixed messages from ten seconds before midnight on, the log
    // stream mapped; the one input.
    std::string mixedAcrossMidnight() {
        // Starting ten seconds before midnight puts messages on both sides of the day boundary;
        // the SDS tests check that each day gets some.
        generateWith(mixedMessages(), 20, NewYear2020 - 10);
        writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\n@LOG " + LogStream + "\n");
        // No cuts, so split gives a single input.
        return split({})[0];
    }

    void generateWith(const std::vector<Message> &messages, std::int64_t packets = 20,
                      std::int64_t startSeconds = 0) {
        nuv10synth::Scenario scenario = singleChannel(packets, 100, 100);
        // Zero keeps the scenario's own start time, so a start of exactly zero seconds cannot be
        // asked for.
        if (startSeconds != 0)
            scenario.digitizer.startNanos = startSeconds * nuv10synth::kNanosPerSecond;
        for (const Message &message : messages)
            scenario.aux.push_back(auxOf(message));
        generate(scenario);
    }
};

using Kind = nuv10synth::AuxRecordSpec::Kind;

const std::vector<Message> &mixedMessages() {
    // Five log messages and three station-processor records; the warning counts in the test
    // without the map line rest on this split. The shown column gives the escaping expected: tab
    // and newline as backslash letters, other control and non-ASCII bytes as \x and two hex
    // digits, and a backslash doubled.
    static const std::vector<Message> messages = {
        {Kind::LogMessage, 2, "GPS: 3D fix, 7 satellites", true, "GPS: 3D fix, 7 satellites"},
        {Kind::OskLog, 3, "disk 1 mounted", true, "disk 1 mounted"},
        {Kind::LogMessage, 5, "tab\there\nnext line", true, "tab\\there\\nnext line"},
        {Kind::LogMessage, 8, std::string("bell\x01 caf\xe9 back\\slash"), true,
         "bell\\x01 caf\\xe9 back\\\\slash"},
        {Kind::LogMessage, 11, "", true, ""},
        {Kind::OskLog, 11, "after the empty one", true, "after the empty one"},
        {Kind::LogMessage, 14, "unterminated", false, "unterminated"},
        {Kind::OskLog, 17, "last", true, "last"},
    };
    return messages;
}

} // namespace

TEST_F(LogChannel, MessagesComeBackInTimeOrderWithTheirTimesAndTexts) {
    const std::vector<Message> &messages = mixedMessages();
    generateWith(messages);
    writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\n@LOG " + LogStream + "\n");
    const std::vector<std::string> inputs = split({});
    const RunResult result = runPakvert({"-z", "-o", "out", inputs[0]}, dir.path(),
                                        {{"LEAPSECONDS", (dir / "leapseconds").string()}});
    ASSERT_EQ(result.status, 0) << result.stderrText;
    // With the @LOG line mapped, no log packet may be reported as ignored.
    EXPECT_EQ(result.stderrText.find("ignored"), std::string::npos) << result.stderrText;
    // Starts false, so the check after it passes only if logLines sets the flag.
    bool recordTimesAgree = false;
    EXPECT_EQ(logLines(dir / "out" / LogStream, recordTimesAgree), expectedLines(messages));
    EXPECT_TRUE(recordTimesAgree);
    // The time series is written as without the log channel.
    EXPECT_EQ(samplesWritten(dir / "out", "SYN1.XX.HHZ.00"), samplesOf(recordsOf(records, "HHZ")));
}

TEST_F(LogChannel, TextsAreEscapedAsThePacketInspectorShowsThem) {
    // The inspector shows what the packet library decodes: an unterminated
    // message without its last byte, which the log channel keeps.
    std::vector<Message> messages;
    // Unterminated messages are left out because the inspector shows them one byte short.
    for (const Message &message : mixedMessages()) {
        if (message.terminated)
            messages.push_back(message);
    }
    generateWith(messages);
    // The fixture's generated bytes are written as one input for the inspector.
    writeTextFile(dir / "in.nuv", std::string(bytes.begin(), bytes.end()));
    const testsupport::ProcessResult dump = testsupport::runProcess(
        {PAKVERT_BINARY_DIR "/tools/nuv10dump", "-p", "LM,OL", (dir / "in.nuv").string()},
        dir.path().string());
    ASSERT_EQ(dump.status, 0) << dump.err;
    std::istringstream in(dump.out);
    std::vector<std::string> shown;
    // Blank lines and lines starting with '#' are skipped; each line left stands for one message,
    // in stream order.
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            shown.push_back(line);
    ASSERT_EQ(shown.size(), messages.size()) << dump.out;
    for (size_t k = 0; k < messages.size(); ++k) {
        SCOPED_TRACE(shown[k]);
        const std::string &text = messages[k].shown;
        // A line ends with the text after a blank.
        ASSERT_GE(shown[k].size(), text.size() + 1);
        EXPECT_EQ(shown[k].substr(shown[k].size() - text.size() - 1), " " + text);
    }
}

TEST_F(LogChannel, MessagesOfSeveralInputsGoOnInOneStreamInTimeOrder) {
    const std::vector<Message> &messages = mixedMessages();
    generateWith(messages);
    writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\n@LOG " + LogStream + "\n");
    // Cuts at packets 6 and 12 give three inputs.
    const std::vector<std::string> inputs = split({6, 12});
    struct Case {
        const char *name;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"in stream order", {inputs[0], inputs[1], inputs[2]}},
        {"in reverse order", {inputs[2], inputs[1], inputs[0]}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty output tree, so the second order isn't appended to the
        // first.
        fs::remove_all(dir / "out");
        std::vector<std::string> args = {"-z", "-o", "out"};
        args.insert(args.end(), c.order.begin(), c.order.end());
        const RunResult result =
            runPakvert(args, dir.path(), {{"LEAPSECONDS", (dir / "leapseconds").string()}});
        // Both orders must give one file, whose lines are in time order whatever order the inputs
        // came in.
        EXPECT_EQ(filesBelow(dir / "out" / LogStream).size(), 1u);
        bool recordTimesAgree = false;
        EXPECT_EQ(logLines(dir / "out" / LogStream, recordTimesAgree), expectedLines(messages))
            << result.stderrText;
    }
}

TEST_F(LogChannel, WithoutTheMapLineLogRecordsAreIgnoredAsBefore) {
    generateWith(mixedMessages());
    const std::vector<std::string> inputs = split({});
    const RunResult result = runPakvert({"-z", "-o", "out", inputs[0]}, dir.path(),
                                        {{"LEAPSECONDS", (dir / "leapseconds").string()}});
    EXPECT_EQ(result.status, 0) << result.stderrText;
    // Five and three match the five log messages and the three station-processor records of
    // mixedMessages. All are ignored when no map line names a log stream.
    EXPECT_EQ(count(result.stderrText, "Warning: NUV10 input packet of type 8 ignored\n"), 5u);
    EXPECT_EQ(count(result.stderrText, "Warning: NUV10 input packet of type 32768 ignored\n"), 3u);
    // Only the time series is written.
    EXPECT_EQ(filesBelow(dir / "out").size(), 1u);
}

TEST_F(LogChannel, ManyMessagesFillSeveralRecordsAndALongOneContinuesOverRecords) {
    std::vector<Message> messages;
    // Two messages of about 160 bytes before each of packets 0 to 19. Records of 512 bytes then
    // each hold only a few whole lines.
    for (int k = 0; k < 40; ++k) {
        const std::string text = "message " + std::to_string(k) + " " + std::string(150, 'x');
        messages.push_back({Kind::LogMessage, k / 2, text, true, text});
    }
    // Placed before packet 30, far longer than one record's text.
    const std::string longText(9000, 'L');
    messages.push_back({Kind::LogMessage, 30, longText, true, longText});
    generateWith(messages, 40);
    writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\n@LOG " + LogStream + "\n");
    const std::vector<std::string> inputs = split({});
    const RunResult result = runPakvert({"-z", "-o", "out", "-b", "512", inputs[0]}, dir.path(),
                                        {{"LEAPSECONDS", (dir / "leapseconds").string()}});
    ASSERT_EQ(result.status, 0) << result.stderrText;
    // Records hold whole lines, but for the long one, which continues over
    // records of its own.
    std::string text;
    int sequence = 0;
    int continued = 0; // records that end inside a line
    for (const fs::path &file : filesBelow(dir / "out" / LogStream)) {
        for (const MseedRecord &record : readMiniSeed(file)) {
            EXPECT_EQ(record.reclen, 512);
            // Sequence numbers run on from 1 over all files of the stream.
            EXPECT_EQ(record.sequence, ++sequence);
            ASSERT_FALSE(record.text.empty());
            // A record that doesn't end in a newline ends inside a line. That may only happen
            // within the long line, so no "message" text may appear there.
            if (record.text.back() != '\n') {
                ++continued;
                EXPECT_EQ(record.text.find("message"), std::string::npos) << record.text;
            }
            text += record.text;
        }
    }
    // The long line (time, blank, 9000 bytes, newline) fills records of
    // 512 - 56 bytes of text (fixed header and blockette 1000) but its last.
    const size_t longLine = 27 + longText.size() + 1;
    EXPECT_EQ(continued, static_cast<int>((longLine + 455) / 456 - 1));
    std::string expected;
    for (const std::string &line : expectedLines(messages))
        expected += line + "\n";
    // Joined, the records must give every expected line whole, so splitting over records loses or
    // adds no byte.
    EXPECT_EQ(text, expected);
}

namespace {

struct LogDay {
    const char *date; // as the log lines write it
    const char *year;
    const char *doy;
};
// The two days the midnight crossing covers, with their days of the year.
const LogDay LogDays[] = {{"2019-12-31", "2019", "365"}, {"2020-01-01", "2020", "001"}};

// The day file of the log stream SYN1.XX.LOG. below `root`, as SDS places it.
fs::path logDayFile(const fs::path &root, const LogDay &day) {
    // SDS places the file under year, network, station and channel.type. The empty location code
    // gives the two dots in the file name.
    return root / day.year / "XX" / "SYN1" / "LOG.L" /
           (std::string("XX.SYN1..LOG.L.") + day.year + "." + day.doy);
}

// Picks lines by their leading date, which timeText writes as YYYY-MM-DD.
std::vector<std::string> linesOfDay(const std::vector<std::string> &lines, const LogDay &day) {
    std::vector<std::string> ofDay;
    for (const std::string &line : lines)
        if (line.rfind(day.date, 0) == 0)
            ofDay.push_back(line);
    return ofDay;
}

// Relative path and bytes of every file below `root`.
std::vector<std::pair<std::string, std::string>> treeBytes(const fs::path &root) {
    // Pairs kept in listing order, so comparing two trees also compares their order.
    std::vector<std::pair<std::string, std::string>> tree;
    for (const fs::path &file : filesBelow(root))
        tree.emplace_back(fs::relative(file, root).string(), readBytes(file));
    return tree;
}

} // namespace

TEST_F(LogChannel, InTheSdsLayoutEachDayFileOfTypeLHoldsTheMessagesOfItsDay) {
    const std::vector<Message> &messages = mixedMessages();
    const std::vector<std::string> inputs = {mixedAcrossMidnight()};
    const RunResult result = runPakvert({"-z", "-L", "sds", "-o", "out", inputs[0]}, dir.path(),
                                        {{"LEAPSECONDS", (dir / "leapseconds").string()}});
    ASSERT_EQ(result.status, 0) << result.stderrText;
    std::vector<fs::path> expectedFiles;
    for (const LogDay &day : LogDays) {
        // Each day gets one time-series file of type D and one log file of type L: four files in
        // all.
        expectedFiles.push_back(dir / "out" / day.year / "XX" / "SYN1" / "HHZ.D" /
                                (std::string("XX.SYN1.00.HHZ.D.") + day.year + "." + day.doy));
        expectedFiles.push_back(logDayFile(dir / "out", day));
    }
    // Sorted, because the comparison with filesBelow is one of ordered vectors.
    std::sort(expectedFiles.begin(), expectedFiles.end());
    ASSERT_EQ(filesBelow(dir / "out"), expectedFiles);

    const std::vector<std::string> expected = expectedLines(messages);
    for (const LogDay &day : LogDays) {
        SCOPED_TRACE(day.date);
        const fs::path file = logDayFile(dir / "out", day);
        // Guards against passing trivially with an empty day.
        ASSERT_FALSE(linesOfDay(expected, day).empty());
        bool recordTimesAgree = false;
        EXPECT_EQ(logLinesOf({file}, recordTimesAgree), linesOfDay(expected, day));
        EXPECT_TRUE(recordTimesAgree);
        // Numbered from 1 in each day file, every record starting in its day.
        const std::vector<MseedRecord> dayRecords = readMiniSeed(file);
        for (size_t k = 0; k < dayRecords.size(); ++k) {
            // Numbering restarts at 1 in each day file.
            EXPECT_EQ(dayRecords[k].sequence, static_cast<int>(k) + 1);
            EXPECT_EQ(timeText(dayRecords[k].starttime / 1e6).substr(0, 10), day.date);
        }
    }
}

TEST_F(LogChannel, InTheSdsLayoutARunReplacesTheMessagesOfItsSpanAndKeepsTheOthers) {
    // Messages on both sides of midnight, in three inputs, one of them
    // continued over several records; a second stream of the same times
    // whose messages say something else.
    std::vector<Message> messages = mixedMessages();
    const std::string longText(1500, 'L');
    // 1500 bytes before packet 7, so with 512-byte records this line continues over several
    // records.
    messages.insert(messages.begin() + 3, {Kind::LogMessage, 7, longText, true, longText});
    std::vector<Message> redelivered = messages;
    // Same times and kinds, other texts, so output from these inputs can be told apart from the
    // rest.
    for (Message &message : redelivered) {
        message.text = "again: " + message.text;
        message.shown = "again: " + message.shown;
    }
    // Both streams are cut at packets 6 and 13, so again[1] covers the same span as parts[1].
    const std::vector<std::int64_t> cuts = {6, 13};
    generateWith(redelivered, 20, NewYear2020 - 10);
    const std::vector<std::string> again = split(cuts, "again");
    generateWith(messages, 20, NewYear2020 - 10);
    const std::vector<std::string> parts = split(cuts, "part");
    writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\n@LOG " + LogStream + "\n");
    auto convert = [&](const std::string &out, const std::vector<std::string> &inputs) {
        std::vector<std::string> args = {"-z", "-L", "sds", "-b", "512", "-o", out};
        args.insert(args.end(), inputs.begin(), inputs.end());
        const RunResult result =
            runPakvert(args, dir.path(), {{"LEAPSECONDS", (dir / "leapseconds").string()}});
        EXPECT_EQ(result.status, 0) << result.stderrText;
    };
    // Bytes of the two log day files, keyed by day of the year.
    auto logTree = [&](const std::string &out) {
        std::vector<std::pair<std::string, std::string>> tree;
        for (const LogDay &day : LogDays)
            tree.emplace_back(day.doy, readBytes(logDayFile(dir / out, day)));
        return tree;
    };
    // The archives these runs must leave: one run over the inputs whose
    // messages the day files end with.
    convert("all", parts);
    convert("mixed", {parts[0], again[1], parts[2]});
    // The references must differ, or the cases expecting one rather than the other would prove
    // nothing.
    ASSERT_NE(logTree("all"), logTree("mixed"));
    std::string text;
    for (const LogDay &day : LogDays) {
        for (const MseedRecord &record : readMiniSeed(logDayFile(dir / "all", day)))
            text += record.text;
    }
    std::string expected;
    for (const std::string &line : expectedLines(messages))
        expected += line + "\n";
    ASSERT_EQ(text, expected);

    struct Case {
        const char *name;
        std::vector<std::vector<std::string>> runs; // into one archive, one after the other
        const char *expected;
    };
    // In each case the archive ends as the last run over a span leaves it. A part already written
    // changes nothing, while a re-delivered part replaces the messages of its span.
    const Case cases[] = {
        {"each input in a run of its own", {{parts[0]}, {parts[1]}, {parts[2]}}, "all"},
        {"in reverse order", {{parts[2]}, {parts[1]}, {parts[0]}}, "all"},
        {"the same inputs twice", {parts, parts}, "all"},
        {"a part again after the whole", {parts, {parts[1]}}, "all"},
        {"a re-delivered part after the whole", {parts, {again[1]}}, "mixed"},
        {"the whole after a re-delivered part", {{again[1]}, parts}, "all"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts a fresh archive.
        fs::remove_all(dir / "runs");
        for (const std::vector<std::string> &inputs : c.runs)
            convert("runs", inputs);
        EXPECT_TRUE(logTree("runs") == logTree(c.expected));
    }
    // Converting the same inputs again leaves every file byte for byte.
    const auto once = treeBytes(dir / "runs");
    // A run over inputs already in the archive must rewrite no byte.
    convert("runs", parts);
    EXPECT_TRUE(treeBytes(dir / "runs") == once);
}

namespace {

// Record handler for msr_pack: appends each packed record to the std::string passed as handler
// data.
void appendRecord(char *record, int length, void *out) {
    static_cast<std::string *>(out)->append(record, static_cast<size_t>(length));
}

// A text record of stream XX.SYN1..LOG holding `text`, starting at `seconds`.
std::string textRecord(std::string text, double seconds) {
    MSRecord *msr = msr_init(nullptr);
    std::snprintf(msr->network, sizeof msr->network, "XX");
    std::snprintf(msr->station, sizeof msr->station, "SYN1");
    std::snprintf(msr->channel, sizeof msr->channel, "LOG");
    msr->dataquality = 'D';
    msr->reclen = 512;
    msr->encoding = DE_ASCII;
    // 1 asks libmseed for big-endian byte order.
    msr->byteorder = 1;
    msr->starttime = static_cast<hptime_t>(std::llround(seconds * 1e6));
    // Points into the by-value parameter, which outlives the msr_pack call.
    msr->datasamples = text.data();
    msr->numsamples = static_cast<int64_t>(text.size());
    msr->sampletype = 'a';
    std::string record;
    int64_t packed = 0;
    // Flushing packs the short text into a record of its own; exactly one record must come out.
    EXPECT_EQ(msr_pack(msr, appendRecord, &record, &packed, 1, 0), 1);
    // Cleared so msr_free doesn't free memory the string owns.
    msr->datasamples = nullptr;
    msr_free(&msr);
    return record;
}

} // namespace

TEST_F(LogChannel, InTheSdsLayoutALogDayFileOfOtherTextsKeepsThemOrIsLeftAlone) {
    const std::vector<Message> &messages = mixedMessages();
    const std::vector<std::string> inputs = {mixedAcrossMidnight()};
    // The run's lines for the first day, the one the prepared file belongs to.
    const std::vector<std::string> expected = linesOfDay(expectedLines(messages), LogDays[0]);
    const fs::path dayFile = logDayFile(dir / "out", LogDays[0]);
    struct Case {
        const char *name;
        std::string before; // the day file's bytes before the run
        bool kept;          // its text stays, in time order
    };
    // A valid record 30 s before midnight, earlier than every message of the run, holding a line
    // with no time. The second case is 512 bytes that aren't a record at all.
    const Case cases[] = {
        {"a line without a time, before the run's messages",
         textRecord("operator note\n", static_cast<double>(NewYear2020 - 30)), true},
        {"bytes that are no record", std::string(512, 'x'), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "out");
        // The day file is put in place before the run, in the directory SDS uses.
        fs::create_directories(dayFile.parent_path());
        writeTextFile(dayFile, c.before);
        const RunResult result = runPakvert({"-z", "-L", "sds", "-o", "out", inputs[0]}, dir.path(),
                                            {{"LEAPSECONDS", (dir / "leapseconds").string()}});
        // Unreadable bytes make the run exit with 1.
        EXPECT_EQ(result.status, c.kept ? 0 : 1) << result.stderrText;
        // The other day is written either way.
        bool recordTimesAgree = false;
        // The other day's file is written whether or not the first day's file is refused.
        EXPECT_EQ(logLinesOf({logDayFile(dir / "out", LogDays[1])}, recordTimesAgree),
                  linesOfDay(expectedLines(messages), LogDays[1]));
        if (!c.kept) {
            EXPECT_NE(result.stderrText.find("Error: " + LogStream + ": " +
                                             fs::relative(dayFile, dir.path()).string() +
                                             " holds bytes that are no MiniSEED text record (from "
                                             "byte 0 on); it is left as it is, and this day's "
                                             "messages are not written\n"),
                      std::string::npos)
                << result.stderrText;
            // The refused file keeps its bytes exactly.
            EXPECT_TRUE(readBytes(dayFile) == c.before);
            continue;
        }
        // The prepared line comes first because its record starts before every message of the run.
        std::vector<std::string> lines = {"operator note"};
        lines.insert(lines.end(), expected.begin(), expected.end());
        EXPECT_EQ(logLinesOf({dayFile}, recordTimesAgree), lines);
        const std::vector<MseedRecord> dayRecords = readMiniSeed(dayFile);
        ASSERT_FALSE(dayRecords.empty());
        // The kept record keeps its own start time.
        EXPECT_EQ(dayRecords.front().starttime, (NewYear2020 - 30) * 1'000'000LL);
    }
}
