// Map file lines that would lose a channel's data or merge two channels into
// one stream are refused by line and fail the run; a map file that maps no
// channel ends the run before any input.
#include <gtest/gtest.h>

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
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Error", 0) == 0)
            lines.push_back(line);
    }
    return lines;
}

// Each stream directory below `outdir` with the samples of its files.
std::map<std::string, std::vector<double>> streamsWritten(const fs::path &outdir) {
    std::map<std::string, std::vector<double>> streams;
    for (const fs::path &file : filesBelow(outdir)) {
        std::vector<double> &samples = streams[file.parent_path().filename().string()];
        for (const MseedRecord &record : readMiniSeed(file))
            samples.insert(samples.end(), record.samples.begin(), record.samples.end());
    }
    return streams;
}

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

TEST(MapFileRefusals, LinesThatWouldLoseOrMergeAStreamAreRefusedAndTheOthersConverted) {
    ScratchDir dir;
    const auto records = writeStream(streamOf({"HHZ", "BHZ", "LHZ"}), dir / "in.nuv");
    const std::string map = (dir / "chan.map").string();
    struct Case {
        const char *name;
        std::string lines;
        std::vector<std::string> refusals;          // "line N: REASON"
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
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeTextFile(map, c.lines);
        fs::remove_all(dir / "out");
        const RunResult result =
            runPakvert({"-z", "-m", map, "-o", (dir / "out").string(), "in.nuv"}, dir.path(),
                       {{"LEAPSECONDS", "/usr/share/zoneinfo/leapseconds"}});
        EXPECT_EQ(result.status, c.refusals.empty() ? 0 : 1) << result.stderrText;
        std::vector<std::string> expected;
        for (const std::string &refusal : c.refusals)
            expected.push_back("Error: map file " + map + " " + refusal + ", line ignored");
        EXPECT_EQ(errorLines(result.stderrText), expected) << result.stderrText;
        std::map<std::string, std::vector<double>> wanted;
        for (const auto &[stream, channel] : c.streams)
            wanted[stream] = samplesOf(recordsOf(records, channel));
        EXPECT_EQ(streamsWritten(dir / "out"), wanted);
    }
}

TEST(MapFileRefusals, TwentySeventhChannelIsRefused) {
    ScratchDir dir;
    std::vector<std::string> channels;
    std::string lines;
    for (int k = 0; k < 27; ++k) {
        const std::string number = (k < 10 ? "0" : "") + std::to_string(k);
        channels.push_back("C" + number);
        lines += "C" + number + " S" + number + ".XX.HHZ.00\n";
    }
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
        EXPECT_EQ(result.status, mapped == 27 ? 1 : 0) << result.stderrText;
        EXPECT_EQ(errorLines(result.stderrText), refusals) << result.stderrText;
        const auto streams = streamsWritten(dir / "out");
        EXPECT_EQ(streams.size(), 26u);
        EXPECT_EQ(streams.count("S26.XX.HHZ.00"), 0u);
        EXPECT_EQ(streams.at("S25.XX.HHZ.00"), samplesOf(recordsOf(records, "C25")));
    }
}

TEST(MapFileRefusals, MapFileThatMapsNoChannelEndsTheRunBeforeAnyInput) {
    ScratchDir dir;
    writeStream(streamOf({"HHZ"}), dir / "in.nuv");
    fs::create_directory(dir / "maps");
    const std::string noChannel = " maps no channel (lines \"CHANNEL STA.NET.CHA.LOC\")\n";
    struct Case {
        const char *name;
        std::string lines; // written to the map file; ignored for the directory
        std::string messages;
    };
    const std::string file = (dir / "maps" / "chan.map").string();
    const std::string directory = (dir / "maps").string();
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
        const bool isDirectory = c.messages.find("Is a directory") != std::string::npos;
        if (!isDirectory)
            writeTextFile(file, c.lines);
        const RunResult result = runPakvert(
            {"-z", "-m", isDirectory ? directory : file, "-o", (dir / "out").string(), "in.nuv"},
            dir.path());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.stderrText, c.messages);
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}
