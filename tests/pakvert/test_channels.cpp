// The channel map file as the converter reads it: refused lines, repeated
// names, comments.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "helpers.h"

namespace fs = std::filesystem;
using namespace pakvert_test;

TEST(MapFile, LinesThatCannotNameAnOutputStreamAreRefusedByLine) {
    ScratchDir dir;
    // 300 characters, past the 255 the converter allows; C08 uses it as the stream name, C09 as an
    // unused third field.
    const std::string longField(300, 'A');
    struct Case {
        const char *channel;
        std::string sncl;
        const char *reason; // part of the message
    };
    const Case cases[] = {
        {"C01", "STA.XX.C01", "four parts"},
        {"C02", "STATION.XX.C02.00", "station part"},
        {"C03", "STA.XXX.C03.00", "network part"},
        {"C04", "STA.XX.C04X.00", "channel part"},
        {"C05", "STA.XX.C05.000", "location part"},
        {"C06", "ST/A.XX.C06.00", "'/'"},
        {"C07", "../XX.C07.00.00", "'/'"},
        {"C08", longField, "255"},
        {"C09", "STA.XX.C09.00 " + longField, "255"}, // the unused third field too
    };
    std::string map = "# comment line\n\nGOOD STA.XX.HHZ.00\nGOOD OTHER.YY.HHZ.00\n";
    for (const Case &c : cases) {
        map += std::string(c.channel) + " " + c.sncl + "\n";
    }
    // A line of more than 511 characters is refused whole: the tail of a long
    // comment is not a line of its own.
    map += "#" + std::string(510, '-') + "TAIL STA.XX.TAL.00\n";
    writeTextFile(dir / "chan.map", map);

    // Five packets carrying every case's channel and GOOD, so a refused line that still made a
    // channel would show up as an output file.
    nuv10synth::Scenario scenario;
    scenario.packets = 5;
    for (const Case &c : cases) {
        nuv10synth::ChannelSpec channelSpec;
        channelSpec.name = c.channel;
        scenario.channels.push_back(channelSpec);
    }
    nuv10synth::ChannelSpec good;
    good.name = "GOOD";
    scenario.channels.push_back(good);
    writeStream(scenario, dir / "in.nuv");

    // -s prints the statistics lines, one of which must report GOOD's 500 samples.
    const RunResult result = runPakvert({"-z", "-s", "-m", (dir / "chan.map").string(), "-o",
                                         (dir / "out").string(), (dir / "in.nuv").string()},
                                        dir.path());
    // The valid lines are converted; the refused ones fail the run.
    EXPECT_EQ(result.status, 1) << result.stderrText;
    EXPECT_NE(result.stderrText.find("line 4: channel GOOD is mapped to STA.XX.HHZ.00 on line 3"),
              std::string::npos)
        << result.stderrText;
    for (size_t k = 0; k < std::size(cases); ++k) {
        const std::string line = "line " + std::to_string(k + 5) + ":";
        const auto at = result.stderrText.find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << result.stderrText;
        // Without a following newline, npos makes substr take the rest of stderr.
        const auto end = result.stderrText.find('\n', at);
        EXPECT_NE(result.stderrText.substr(at, end - at).find(cases[k].reason), std::string::npos)
            << result.stderrText.substr(at, end - at);
    }
    // No refused line made a channel; the good one keeps its first stream name.
    const auto files = filesBelow(dir / "out");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.front().parent_path().filename(), "STA.XX.HHZ.00");
    EXPECT_NE(result.stderrText.find(" STA.XX.HHZ.00 #samples=500 "), std::string::npos);
    EXPECT_NE(result.stderrText.find("line " + std::to_string(std::size(cases) + 5) +
                                     ": line longer than 511 characters, line ignored\n"),
              std::string::npos)
        << result.stderrText;
    // TAL could appear only if the tail of the long comment had been read as a line, OTHER only if
    // the second GOOD line had replaced the first.
    EXPECT_EQ(result.stderrText.find("TAL"), std::string::npos);
    EXPECT_EQ(result.stderrText.find("OTHER"), std::string::npos);
    // C07's name starts with "..": nothing named after it may appear in the scratch directory's
    // parent.
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "XX.C07.00.00"));
}

// The map file is opened before any input, so the named input need not exist.
TEST(MapFile, MissingMapFileEndsTheRunBeforeAnyInput) {
    ScratchDir dir;
    const RunResult result = runPakvert(
        {"-z", "-m", (dir / "absent.map").string(), (dir / "in.nuv").string()}, dir.path());
    EXPECT_EQ(result.status, 1);
    // The number after ferrno= is the error number of the failed open.
    EXPECT_NE(result.stderrText.find("Error: Opening map file " + (dir / "absent.map").string() +
                                     " ferrno=2\n"),
              std::string::npos)
        << result.stderrText;
    // No input is opened once the map file fails.
    EXPECT_EQ(result.stderrText.find("Processing file"), std::string::npos);
}
