// Daily runs that carry each channel's timing state in a state file
// (--state): the real binary on four daily inputs of one synthetic station,
// the output read back with libmseed and held against one run over all four.
#include "daily_runs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace pakvert_test;

// Every sample of the stream in every output directory given, by time.
std::vector<Sample> samplesByTime(const std::vector<fs::path> &outdirs) {
    return samplesIn(streamLayoutFiles(outdirs));
}

TEST_F(DailyRuns, WithAStateFileGiveTheSamplesTimesAndFlagsOfOneRun) {
    const std::vector<Sample> whole = oneRun();
    ASSERT_FALSE(whole.empty());

    std::vector<fs::path> outdirs;
    const std::string messages = daily({1, 2, 3, 4}, outdirs, {"--state", state().string()});
    EXPECT_EQ(messages.find("does not carry over"), std::string::npos) << messages;
    const std::vector<Sample> inDays = samplesByTime(outdirs);
    EXPECT_TRUE(inDays == whole) << firstDifference(inDays, whole);

    const auto wholeQualities = recordQualities(streamLayoutFiles({dir / "all"}));
    size_t alike = 0;
    for (const auto &[key, quality] : recordQualities(streamLayoutFiles(outdirs))) {
        const auto same = std::find_if(wholeQualities.begin(), wholeQualities.end(),
                                       [&](const auto &other) { return other.first == key; });
        if (same == wholeQualities.end())
            continue;
        ++alike;
        EXPECT_EQ(quality, same->second) << "record at " << key.first;
    }
    EXPECT_GT(alike, 0u);
}

TEST_F(DailyRuns, WithoutAStateFileTimeTheOutageAcrossMidnightOtherwise) {
    // The neighbour of the test above: the second day begins without GPS,
    // and a run that starts there knows no offset until the clock is back.
    const std::vector<Sample> whole = oneRun();
    std::vector<fs::path> outdirs;
    daily({1, 2, 3, 4}, outdirs, {});
    const std::vector<Sample> inDays = samplesByTime(outdirs);
    EXPECT_EQ(valuesOf(inDays), valuesOf(whole));
    EXPECT_FALSE(inDays == whole);
}

TEST_F(DailyRuns, OutOfOrderStartAfreshWithAWarningAndKeepEverySample) {
    const std::vector<Sample> whole = oneRun();
    std::vector<fs::path> outdirs;
    const std::string messages = daily({3, 1, 2, 4}, outdirs, {"--state", state().string()});
    // Day 1 after day 3 and day 4 after day 2 cannot carry the state over;
    // day 2 after day 1 does.
    const std::string warning = std::string("Warning: ") + kSncl + ": the timing state in " +
                                state().string() + " does not carry over";
    EXPECT_EQ(count(messages, warning), 2u) << messages;
    EXPECT_NE(messages.find("does not begin after"), std::string::npos) << messages;
    EXPECT_NE(messages.find("does not follow without a gap"), std::string::npos) << messages;
    EXPECT_EQ(valuesOf(samplesByTime(outdirs)), valuesOf(whole));
}

} // namespace

TEST_F(DailyRuns, AnInputThatBeginsWithThePreviousOnesLastPacketCarriesTheStateOver) {
    const std::vector<Sample> whole = oneRun();
    std::vector<fs::path> outdirs;
    const std::vector<std::string> state{"--state", this->state().string()};
    daily({1}, outdirs, state);
    // The first day's last packet, then the second day.
    const std::string firstDay = readBytes(days[0]);
    const auto last = std::find_if(records.rbegin(), records.rend(), [&](const auto &r) {
        return r.info.byteOffset < firstDay.size();
    });
    ASSERT_NE(last, records.rend());
    writeTextFile(days[1], firstDay.substr(last->info.byteOffset) + readBytes(days[1]));
    const std::string messages = daily({2, 3, 4}, outdirs, state);
    EXPECT_EQ(messages.find("does not carry over"), std::string::npos) << messages;
    const std::vector<Sample> inDays = samplesByTime(outdirs);
    EXPECT_TRUE(inDays == whole) << firstDifference(inDays, whole);
}

TEST_F(DailyRuns, AFailedRunLeavesTheStateFileAsItWas) {
    const std::vector<Sample> whole = oneRun();
    std::vector<fs::path> outdirs;
    daily({1}, outdirs, {"--state", state().string()});
    const std::string afterDayOne = readBytes(state());
    ASSERT_FALSE(afterDayOne.empty());

    // The second day cut inside its last packet: the run fails.
    const std::string secondDay = readBytes(days[1]);
    writeTextFile(dir / "cut.nuv", secondDay.substr(0, secondDay.size() - 100));
    const RunResult failed =
        run({(dir / "cut.nuv").string()}, dir / "failed-out", {"--state", state().string()});
    EXPECT_EQ(failed.status, 1) << failed.stderrText;
    EXPECT_EQ(readBytes(state()), afterDayOne);

    // The same day again, whole: as if the failed run had not been.
    daily({2, 3, 4}, outdirs, {"--state", state().string()});
    const std::vector<Sample> inDays = samplesByTime(outdirs);
    EXPECT_TRUE(inDays == whole) << firstDifference(inDays, whole);
}

TEST_F(DailyRuns, AStateFileThatCannotBeTakenUpEndsTheRunBeforeAnyInput) {
    std::vector<fs::path> outdirs;
    daily({1}, outdirs, {"--state", state().string()});
    const std::string good = readBytes(state());
    const size_t firstLineEnds = good.find('\n');
    ASSERT_NE(firstLineEnds, std::string::npos);
    const std::string channelLine = good.substr(firstLineEnds + 1);
    // The file with the word that begins with `field` replaced.
    auto withField = [&](const std::string &field, const std::string &replacement) {
        const size_t at = good.find(field);
        EXPECT_NE(at, std::string::npos) << field;
        const size_t end = good.find_first_of(" \n", at + 1);
        return good.substr(0, at) + replacement + good.substr(end);
    };

    struct Case {
        const char *what;
        std::string contents; // empty with `directory`
        bool directory;
        std::string message;
    };
    const std::string path = state().string();
    const Case cases[] = {
        {"another version", "pakvert-state 2\n" + channelLine, false,
         "Error: state file " + path +
             " is of format version 2; this pakvert reads version 1 "
             "only\n"},
        {"not a state file", "# notes\n", false,
         "Error: " + path +
             " is not a pakvert state file: its first line is not "
             "\"pakvert-state 1\"\n"},
        {"a field garbled", withField(" nsamp=", " nsamp=6x0"), false,
         "Error: state file " + path + ", line 2: \"nsamp=6x0\" is not a field"},
        {"a field missing", withField(" packets=", ""), false,
         "Error: state file " + path + ", line 2: a channel line lacks fields"},
        {"cut short", good.substr(0, good.size() - 10), false,
         "Error: state file " + path + ", line 2: the file ends inside a line"},
        {"empty", "", false, "Error: state file " + path + " is empty\n"},
        {"a directory", "", true, "Error: cannot read the state file " + path + ": "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(state());
        if (c.directory)
            fs::create_directory(state());
        else
            writeTextFile(state(), c.contents);
        const fs::path outdir = dir / "refused-out";
        const RunResult result = run({days[1]}, outdir, {"--state", path});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.stderrText.find(c.message), std::string::npos) << result.stderrText;
        EXPECT_EQ(result.stderrText.find("Processing file"), std::string::npos)
            << result.stderrText;
        EXPECT_TRUE(filesBelow(outdir).empty());
        if (!c.directory) {
            EXPECT_EQ(readBytes(state()), c.contents);
        }
    }
    // The neighbour: the file as the run wrote it is taken up.
    fs::remove_all(state());
    writeTextFile(state(), good);
    const RunResult result = run({days[1]}, dir / "taken-out", {"--state", path});
    EXPECT_EQ(result.status, 0) << result.stderrText;
}

TEST_F(DailyRuns, TheStateOptionTakesItsFileInEitherForm) {
    const RunResult separate = run({days[0]}, dir / "a", {"--state", (dir / "a.state").string()});
    EXPECT_EQ(separate.status, 0) << separate.stderrText;
    const RunResult joined = run({days[0]}, dir / "b", {"--state=" + (dir / "b.state").string()});
    EXPECT_EQ(joined.status, 0) << joined.stderrText;
    EXPECT_EQ(readBytes(dir / "a.state"), readBytes(dir / "b.state"));
    EXPECT_EQ(
        readBytes(dir / "a.state").rfind("pakvert-state 1\nchannel=HHZ stream=SYN1.XX.HHZ.00 ", 0),
        0u);

    const RunResult missing = run({}, dir / "c", {"--state"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.stderrText.find("Error: --state needs a file name\n"), std::string::npos)
        << missing.stderrText;
    EXPECT_FALSE(fs::exists(dir / "c"));

    // As the argument of another option the word is that option's.
    const RunResult asMapFile = run({days[0]}, dir / "d", {"-m", "--state"});
    EXPECT_EQ(asMapFile.status, 1);
    EXPECT_NE(asMapFile.stderrText.find("--state"), std::string::npos) << asMapFile.stderrText;
    EXPECT_EQ(asMapFile.stderrText.find("needs a file name"), std::string::npos)
        << asMapFile.stderrText;
}

TEST_F(DailyRuns, ASecondRunOnAStateFileInUseFailsAtOnce) {
    // The first run takes its input from a pipe: it holds the state file
    // from before it opens its input until it ends, and it has opened the
    // input once the writer's open returns.
    const fs::path pipe = dir / "day1.pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::vector<std::string> state{"--state", this->state().string()};
    RunResult first;
    std::thread firstRun([&] { first = run({pipe.string()}, dir / "first-out", state); });
    const int writer = open(pipe.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);

    const RunResult second = run({days[0]}, dir / "second-out", state);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.stderrText.find("Error: state file " + this->state().string() +
                                     " is in use by another run (it holds " +
                                     this->state().string() +
                                     ".lock); two runs must not continue one state\n"),
              std::string::npos)
        << second.stderrText;
    EXPECT_EQ(second.stderrText.find("Processing file"), std::string::npos) << second.stderrText;
    EXPECT_TRUE(filesBelow(dir / "second-out").empty());

    const std::string bytes = readBytes(days[0]);
    EXPECT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(writer);
    firstRun.join();
    EXPECT_EQ(first.status, 0) << first.stderrText;

    // Once the first has ended, the state file is free again.
    const RunResult after = run({days[1]}, dir / "after-out", state);
    EXPECT_EQ(after.status, 0) << after.stderrText;
}

TEST_F(DailyRuns, AKilledRunLeavesTheStateFileAsItWas) {
    const std::vector<Sample> whole = oneRun();
    std::vector<fs::path> outdirs;
    const std::vector<std::string> state{"--state", this->state().string()};
    daily({1}, outdirs, state);
    const std::string afterDayOne = readBytes(this->state());

    // The second day through a pipe; the run is killed half way through it.
    const fs::path pipe = dir / "day2.pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    RunResult killed;
    std::thread killedRun([&] { killed = run({pipe.string()}, dir / "killed-out", state); });
    const int writer = open(pipe.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    const std::string secondDay = readBytes(days[1]);
    const size_t half = secondDay.size() / 2;
    EXPECT_EQ(write(writer, secondDay.data(), half), static_cast<ssize_t>(half));
    const int pid = processHolding(this->state().string() + ".lock");
    EXPECT_GT(pid, 0);
    if (pid > 0)
        kill(pid, SIGKILL);
    close(writer);
    killedRun.join();
    EXPECT_EQ(killed.status, -1) << killed.stderrText;
    EXPECT_EQ(readBytes(this->state()), afterDayOne);
    for (const fs::path &file : filesBelow(dir.path())) {
        const std::string name = file.filename().string();
        EXPECT_TRUE(name.rfind("station.state", 0) != 0 || name == "station.state" ||
                    name == "station.state.lock")
            << "left behind: " << file;
    }

    // The same day again: as if the killed run had not been.
    daily({2, 3, 4}, outdirs, state);
    const std::vector<Sample> inDays = samplesByTime(outdirs);
    EXPECT_TRUE(inDays == whole) << firstDifference(inDays, whole);
}

// A state-of-health stream is fed by its source and judged by nothing of its
// own: the state keeps its source alone, and the source still carries over.
TEST_F(DailyRuns, StateOfHealthStreamsLeaveOnlyTheirSourceInTheState) {
    writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\n@LCQ:HHZ SYN1.XX.LCQ.00\n");
    std::vector<fs::path> outdirs;
    const std::string messages = daily({1, 2}, outdirs, {"--state", state().string()});
    EXPECT_EQ(messages.find("does not carry over"), std::string::npos) << messages;
    const std::string saved = readBytes(state());
    EXPECT_NE(saved.find("SYN1.XX.HHZ.00"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("LCQ"), std::string::npos) << saved;
    EXPECT_FALSE(fs::is_empty(outdirs[1] / "SYN1.XX.LCQ.00"));
}
