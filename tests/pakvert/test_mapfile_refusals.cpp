// Map file lines that would lose a channel's data or merge two channels into
// one stream are refused by line and fail the run; a map file that maps no
// channel ends the run before any input.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "helpers.h"

namespace fs = std::filesystem;
using namespace pakvert_test;

namespace {

// The lines of `text` that begin with "Error".
std::vector<std::string> errorLines(const std::string &text) {
    // Collects the matching lines in input order; an empty `text` gives an empty vector.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // rfind with start position 0 can only match at index 0, so this is a prefix test: "Error:
        // x" is kept, a line with "Error" further along is not.
        if (line.rfind("Error", 0) == 0)
            lines.push_back(line);
    }
    return lines;
}

// Each stream directory below `outdir` with the samples of its files.
std::map<std::string, std::vector<double>> streamsWritten(const fs::path &outdir) {
    // Keyed by stream directory in a std::map, so two results compare equal regardless of the
    // order in which files were found.
    std::map<std::string, std::vector<double>> streams;
    for (const fs::path &file : filesBelow(outdir)) {
        // Every file in the same directory adds to one entry, in filesBelow's order; operator[]
        // creates the entry even for a file with no records, so such a directory still shows up as
        // a stream.
        std::vector<double> &samples = streams[file.parent_path().filename().string()];
        for (const MseedRecord &record : readMiniSeed(file))
            samples.insert(samples.end(), record.samples.begin(), record.samples.end());
    }
    return streams;
}

// Builds one scenario of four packets with 50 samples per packet for each named channel, keeping
// the list's order.
nuv10synth::Scenario streamOf(const std::vector<std::string> &channels) {
    nuv10synth::Scenario scenario;
    scenario.packets = 4;
    for (const std::string &name : channels) {
        nuv10synth::ChannelSpec channel;
        channel.name = name;
        channel.samplesPerPacket = 50;
        scenario.channels.push_back(channel);
    }
    return scenario;
}

} // namespace

// One three-channel input serves every case; the returned records are kept so that each case can
// rebuild the samples a written stream must hold from the channel it names.
TEST(MapFileRefusals, LinesThatWouldLoseOrMergeAStreamAreRefusedAndTheOthersConverted) {
    ScratchDir dir;
    // Written once and reused by every case, since only the map file changes between cases.
    const auto records = writeStream(streamOf({"HHZ", "BHZ", "LHZ"}), dir / "in.nuv");
    const std::string map = (dir / "chan.map").string();
    struct Case {
        const char *name;
        std::string lines;
        // Only the text after the path; the loop below wraps it into the full message.
        std::vector<std::string> refusals;          // "line N: REASON"
        // Keyed by stream name, so the whole expected set of output directories is fixed: a stream
        // missing here must not be written.
        std::map<std::string, std::string> streams; // stream written -> its channel
    };
    const Case cases[] = {
        {"comments, blank lines and an identical repeat",
         "# channels\n\nHHZ ST1.XX.HHZ.00\n  \t\nHHZ ST1.XX.HHZ.00\nBHZ ST2.XX.BHZ.00\n",
         {},
         {{"ST1.XX.HHZ.00", "HHZ"}, {"ST2.XX.BHZ.00", "BHZ"}}},
        {"channel without a stream name",
         "HHZ ST1.XX.HHZ.00\nBHZ\nLHZ ST3.XX.LHZ.00\n",
         {"line 2: channel BHZ has no stream name"},
         {{"ST1.XX.HHZ.00", "HHZ"}, {"ST3.XX.LHZ.00", "LHZ"}}},
        {"channel named again with another stream",
         "HHZ ST1.XX.HHZ.00\nBHZ ST2.XX.BHZ.00\nHHZ ST9.XX.HHZ.00\n",
         {"line 3: channel HHZ is mapped to ST1.XX.HHZ.00 on line 1"},
         {{"ST1.XX.HHZ.00", "HHZ"}, {"ST2.XX.BHZ.00", "BHZ"}}},
        {"stream given to a second channel",
         "# channels\nHHZ ST1.XX.HHZ.00\nLHZ ST1.XX.HHZ.00\nBHZ ST2.XX.BHZ.00\n",
         {"line 3: stream ST1.XX.HHZ.00 is already written by channel HHZ (line 2)"},
         {{"ST1.XX.HHZ.00", "HHZ"}, {"ST2.XX.BHZ.00", "BHZ"}}},
        // Empty parts are skipped: the records of both would say ST1.XX.HHZ.00.
        {"stream given to a second channel in other words",
         "HHZ ST1.XX.HHZ.00\nLHZ .ST1..XX.HHZ.00.\nBHZ ST2.XX.BHZ.00\n",
         {"line 2: stream ST1.XX.HHZ.00 is already written by channel HHZ (line 1)"},
         {{"ST1.XX.HHZ.00", "HHZ"}, {"ST2.XX.BHZ.00", "BHZ"}}},
        {"state-of-health stream of a channel the map file does not name",
         "HHZ ST1.XX.HHZ.00\n@LCQ:LHZ ST1.XX.LCQ.00\nBHZ ST2.XX.BHZ.00\n",
         {"line 2: state-of-health stream @LCQ:LHZ: source channel LHZ is not mapped to a "
          "stream in the map file"},
         {{"ST1.XX.HHZ.00", "HHZ"}, {"ST2.XX.BHZ.00", "BHZ"}}},
        {"state-of-health stream without a source, and an unknown '@' name",
         "HHZ ST1.XX.HHZ.00\n@LCE: ST1.XX.LCE.00\n@LCX:HHZ ST1.XX.LCX.00\n",
         {"line 2: state-of-health stream @LCE: needs a source channel of 1 to 6 characters "
          "after the ':'",
          "line 3: unknown stream @LCX:HHZ (the lines beginning with '@' are @LOG, @LCQ:SRC, "
          "@LCE:SRC and @LCS:SRC)"},
         {{"ST1.XX.HHZ.00", "HHZ"}}},
        {"log stream named twice",
         "@LOG ST1.XX.LOG.\nHHZ ST1.XX.HHZ.00\n@LOG ST2.XX.LOG.\n@LOG ST1.XX.LOG.\n",
         {"line 3: channel @LOG is mapped to ST1.XX.LOG. on line 1"},
         {{"ST1.XX.HHZ.00", "HHZ"}}},
        {"log and state-of-health streams onto a channel's stream",
         "HHZ ST1.XX.HHZ.00\n@LOG ST1.XX.HHZ.00\n@LCS:HHZ ST1.XX.HHZ.00\n",
         {"line 2: stream ST1.XX.HHZ.00 is already written by channel HHZ (line 1)",
          "line 3: stream ST1.XX.HHZ.00 is already written by channel HHZ (line 1)"},
         {{"ST1.XX.HHZ.00", "HHZ"}}},
    };
    // Each case rewrites the map and removes out/, so streams from an earlier case cannot satisfy
    // a later one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeTextFile(map, c.lines);
        fs::remove_all(dir / "out");
        // -z reads the plain packet file; LEAPSECONDS names the system's leap-second list so the
        // run does not depend on the default lookup.
        const RunResult result =
            runPakvert({"-z", "-m", map, "-o", (dir / "out").string(), "in.nuv"}, dir.path(),
                       {{"LEAPSECONDS", "/usr/share/zoneinfo/leapseconds"}});
        // A refused line fails the run with status 1 even though the other lines are still
        // converted; a case with no refusals must exit 0.
        EXPECT_EQ(result.status, c.refusals.empty() ? 0 : 1) << result.stderrText;
        std::vector<std::string> expected;
        for (const std::string &refusal : c.refusals)
            expected.push_back("Error: map file " + map + " " + refusal + ", line ignored");
        EXPECT_EQ(errorLines(result.stderrText), expected) << result.stderrText;
        std::map<std::string, std::vector<double>> wanted;
        for (const auto &[stream, channel] : c.streams)
            wanted[stream] = samplesOf(recordsOf(records, channel));
        // Whole-map equality checks both the set of stream directories and each stream's samples.
        EXPECT_EQ(streamsWritten(dir / "out"), wanted);
    }
}

TEST(MapFileRefusals, TwentySeventhChannelIsRefused) {
    ScratchDir dir;
    std::vector<std::string> channels;
    std::string lines;
    // Channels C00 to C26 each get the line "Cnn Snn.XX.HHZ.00", so the 27th line maps C26 to
    // S26.XX.HHZ.00.
    for (int k = 0; k < 27; ++k) {
        // The zero padding keeps every channel name at three characters.
        const std::string number = (k < 10 ? "0" : "") + std::to_string(k);
        channels.push_back("C" + number);
        lines += "C" + number + " S" + number + ".XX.HHZ.00\n";
    }
    // The input holds all 27 channels, so in the 26-line run C26 has packets but no map line.
    const auto records = writeStream(streamOf(channels), dir / "in.nuv");
    const std::string map = (dir / "chan.map").string();
    for (const int mapped : {26, 27}) {
        SCOPED_TRACE(std::to_string(mapped) + " lines");
        writeTextFile(map, lines.substr(0, lines.find("C" + std::to_string(mapped))));
        fs::remove_all(dir / "out");
        const RunResult result =
            runPakvert({"-z", "-m", map, "-o", (dir / "out").string(), "in.nuv"}, dir.path(),
                       {{"LEAPSECONDS", "/usr/share/zoneinfo/leapseconds"}});
        const std::vector<std::string> refusals =
            mapped == 27 ? std::vector<std::string>{"Error: map file " + map +
                                                    " line 27: more than 26 channels, line "
                                                    "ignored"}
                         : std::vector<std::string>{};
        // Only the 27-line map has a refused line, so only that run exits 1.
        EXPECT_EQ(result.status, mapped == 27 ? 1 : 0) << result.stderrText;
        EXPECT_EQ(errorLines(result.stderrText), refusals) << result.stderrText;
        const auto streams = streamsWritten(dir / "out");
        // Both runs write exactly 26 streams: with 26 lines C26 is not mapped, and with 27 lines
        // its line is refused, so S26 is never written.
        EXPECT_EQ(streams.size(), 26u);
        EXPECT_EQ(streams.count("S26.XX.HHZ.00"), 0u);
        // The last channel under the limit is converted whole in both runs.
        EXPECT_EQ(streams.at("S25.XX.HHZ.00"), samplesOf(recordsOf(records, "C25")));
    }
}

// Unlike the refusals above, which leave the other lines converted, a map left with no usable line
// is fatal before any input is opened.
TEST(MapFileRefusals, MapFileThatMapsNoChannelEndsTheRunBeforeAnyInput) {
    ScratchDir dir;
    // Only the file's existence matters here; no output is expected, so the records are not kept.
    writeStream(streamOf({"HHZ"}), dir / "in.nuv");
    // The maps/ directory holds the map file and also serves as the map path in the directory
    // case.
    fs::create_directory(dir / "maps");
    // Shared ending of the fatal message, appended after the map file's path.
    const std::string noChannel = " maps no channel (lines \"CHANNEL STA.NET.CHA.LOC\")\n";
    struct Case {
        const char *name;
        std::string lines; // written to the map file; ignored for the directory
        std::string messages;
    };
    const std::string file = (dir / "maps" / "chan.map").string();
    const std::string directory = (dir / "maps").string();
    // In "refused lines only", each refused line is reported first and the no-channel message
    // follows, because refusing every line leaves nothing mapped.
    const Case cases[] = {
        {"empty", "", "Error: map file " + file + noChannel},
        {"comments and blank lines", "# HHZ ST1.XX.HHZ.00\n\n \t\n",
         "Error: map file " + file + noChannel},
        {"refused lines only", "HHZ\nBHZ ST2.XX.BHZ.LOC\n",
         "Error: map file " + file + " line 1: channel HHZ has no stream name, line ignored\n" +
             "Error: map file " + file +
             " line 2: location part of \"ST2.XX.BHZ.LOC\" longer than 2 characters, "
             "line ignored\n" +
             "Error: map file " + file + noChannel},
        {"directory", "", "Error: reading map file " + directory + ": Is a directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The directory case is picked out by its expected message; in that case the map path
        // given is the directory and nothing is written to the file.
        const bool isDirectory = c.messages.find("Is a directory") != std::string::npos;
        if (!isDirectory)
            writeTextFile(file, c.lines);
        const RunResult result = runPakvert(
            {"-z", "-m", isDirectory ? directory : file, "-o", (dir / "out").string(), "in.nuv"},
            dir.path());
        // Exact stderr equality also proves that nothing beyond these messages is printed, such as
        // a line about reading the input.
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.stderrText, c.messages);
        // out/ must not exist, so the run ends before the output directory is made.
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

// Stream names are written as SEED and the data centres write them: codes of
// upper-case letters and digits that fill their header fields, and a blank
// location given as nothing after the channel's dot or as "--". The records
// carry the codes; the output paths keep the name as the map file gives it.
TEST(MapFileRefusals, StreamNamesHoldSeedCodesAndMayLeaveTheLocationBlank) {
    ScratchDir dir;
    struct Case {
        const char *channel;
        std::string sncl;
        std::string refusal; // "" for a line that is taken
        std::string codes;   // the records' STA.NET.CHA.LOC, for a line that is taken
    };
    // Shared ending of the messages for a part holding a character that is not an upper-case
    // letter or a digit.
    const std::string notCode = " holds characters other than upper-case letters and digits";
    // A cases are taken and R cases refused. A05 shows that empty parts are dropped:
    // "ST5..XX.H1Z.." has the codes ST5.XX.H1Z. with a blank location. A02 shows that "--" also
    // gives a blank location.
    const Case cases[] = {
        {"A01", "ST1.XX.HHZ.", "", "ST1.XX.HHZ."},
        {"A02", "ST2.XX.HHZ.--", "", "ST2.XX.HHZ."},
        {"A03", "ABCDE.XY.HHZ.00", "", "ABCDE.XY.HHZ.00"},
        {"A04", "123.45.678.9", "", "123.45.678.9"},
        {"A05", "ST5..XX.H1Z..", "", "ST5.XX.H1Z."},
        {"A06", "ST6.XX.HHZ..00", "", "ST6.XX.HHZ.00"},
        {"R01", "demo.XX.HHZ.00", "station part \"demo\"" + notCode, ""},
        {"R02", "DE*O.XX.HHZ.00", "station part \"DE*O\"" + notCode, ""},
        {"R03", "ST1.X?.HHZ.00", "network part \"X?\"" + notCode, ""},
        {"R04", "ST\"1.XX.HHZ.00", "station part \"ST\"1\"" + notCode, ""},
        {"R05", "ST1.XX.H'Z.00", "channel part \"H'Z\"" + notCode, ""},
        {"R06", "ST1.XX.HHZ.a0", "location part \"a0\"" + notCode, ""},
        {"R07", "ST1.XX.HHZ.-", "location part \"-\"" + notCode, ""},
        {"R08", "ST\xc3\x9c.XX.HHZ.00", "station part \"ST\\xc3\\x9c\"" + notCode, ""},
        {"R09", "ABCDEF.XX.HHZ.00", "station part of \"ABCDEF.XX.HHZ.00\" longer than 5 characters",
         ""},
        {"R10", "ST1.XYZ.HHZ.00", "network part of \"ST1.XYZ.HHZ.00\" longer than 2 characters",
         ""},
        {"R11", "ST1.XX.HHZZ.00", "channel part of \"ST1.XX.HHZZ.00\" longer than 3 characters",
         ""},
        {"R12", "ST1.XX.HH.00", "channel part of \"ST1.XX.HH.00\" shorter than 3 characters", ""},
        {"R13", "ST1.XX.HHZ.000", "location part of \"ST1.XX.HHZ.000\" longer than 2 characters",
         ""},
        {"R14", "ST1.XX.HHZ.---", "location part of \"ST1.XX.HHZ.---\" longer than 2 characters",
         ""},
        {"R15", "ST1.XX.HHZ", "stream name needs four parts STA.NET.CHA.LOC", ""},
        // Both would write records of the stream ST1.XX.HHZ with a blank location.
        {"R16", "ST1.XX.HHZ.--", "stream ST1.XX.HHZ. is already written by channel A01 (line 1)",
         ""},
    };
    std::vector<std::string> channels;
    std::string map;
    std::vector<std::string> expectedErrors;
    const std::string mapPath = (dir / "chan.map").string();
    for (size_t k = 0; k < std::size(cases); ++k) {
        channels.push_back(cases[k].channel);
        map += std::string(cases[k].channel) + " " + cases[k].sncl + "\n";
        if (!cases[k].refusal.empty())
            expectedErrors.push_back("Error: map file " + mapPath + " line " +
                                     std::to_string(k + 1) + ": " + cases[k].refusal +
                                     ", line ignored");
    }
    writeTextFile(mapPath, map);
    // Every channel listed here gets packets, including the refused ones, so a refused line's
    // packets would show up as an extra file if they were written.
    const auto records = writeStream(streamOf(channels), dir / "in.nuv");
    const RunResult result =
        runPakvert({"-z", "-m", mapPath, "-o", (dir / "out").string(), "in.nuv"}, dir.path(),
                   {{"LEAPSECONDS", "/usr/share/zoneinfo/leapseconds"}});
    // At least one R line is refused, so the run fails as a whole while the A lines are still
    // converted.
    EXPECT_EQ(result.status, 1) << result.stderrText;
    EXPECT_EQ(errorLines(result.stderrText), expectedErrors) << result.stderrText;

    std::vector<fs::path> expectedFiles;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.channel) + " " + c.sncl);
        if (!c.refusal.empty())
            continue;
        const auto packets = recordsOf(records, c.channel);
        ASSERT_FALSE(packets.empty());
        // The directory and file name keep the stream name as the map wrote it. For A02 the path
        // is out/ST2.XX.HHZ.--/ST2.XX.HHZ.--.<time of its first packet>, while its records carry
        // ST2.XX.HHZ. with a blank location.
        const fs::path file =
            dir / "out" / c.sncl / (c.sncl + "." + fileTime(packets.front()->info.beg));
        expectedFiles.push_back(file);
        ASSERT_TRUE(fs::is_regular_file(file));
        const std::vector<MseedRecord> written = readMiniSeed(file);
        ASSERT_FALSE(written.empty());
        std::vector<double> samples;
        for (const MseedRecord &record : written) {
            // Each record's codes joined with dots must match the normalized name, e.g. A06
            // "ST6.XX.HHZ..00" is expected as ST6.XX.HHZ.00.
            EXPECT_EQ(record.station + "." + record.network + "." + record.channel + "." +
                          record.location,
                      c.codes);
            samples.insert(samples.end(), record.samples.begin(), record.samples.end());
        }
        // Samples gathered across all of the file's records must equal those of the channel's
        // packets, in order.
        EXPECT_EQ(samples, samplesOf(packets));
        // The fixed header's location field (bytes 13 and 14): a blank one
        // holds spaces, as SEED pads its codes.
        if (c.codes.back() == '.') {
            EXPECT_EQ(readBytes(file).substr(13, 2), "  ");
        }
    }
    // The comparison treats filesBelow's result as sorted; any file that is not expected, such as
    // one for a refused line, makes it fail.
    std::sort(expectedFiles.begin(), expectedFiles.end());
    EXPECT_EQ(filesBelow(dir / "out"), expectedFiles);
}
