// Daily runs into one SDS tree (-L sds --state): the station of
// daily_runs.h converted a day at a time, held against one run over all its
// days, converted again, out of order, and killed part way.
#include "daily_runs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "run_process.h"

namespace fs = std::filesystem;
using namespace pakvert_test;

namespace {

// Where the stream's timeseries start in the day files given: the elapsed
// start of every record that does not follow on from the one before it.
std::vector<std::int64_t> timeseriesStarts(const std::vector<fs::path> &files) {
    std::vector<std::int64_t> starts;
    std::int64_t expected = -1;
    for (const fs::path &file : files) {
        const std::string bytes = readBytes(file);
        size_t at = 0;
        for (const MseedRecord &record : readMiniSeed(file)) {
            const std::int64_t start = elapsedStart(record, bytes, at);
            at += static_cast<size_t>(record.reclen);
            if (expected < 0 || std::llabs(start - expected) > 1000)
                starts.push_back(start);
            expected = start + std::llround(static_cast<double>(record.samples.size()) * 1e6 /
                                            record.samprate);
        }
    }
    return starts;
}

class DailySds : public DailyRuns {
  protected:
    // The days in the order given, each in a run of its own with the
    // options given, into the SDS tree at `root`; every run's messages.
    std::string intoOneTree(const std::vector<int> &order, const fs::path &root,
                            const std::vector<std::string> &options, const char *timing = "1") {
        std::string messages;
        for (const int day : order) {
            std::vector<std::string> all{"-L", "sds"};
            all.insert(all.end(), options.begin(), options.end());
            const RunResult result = run({days[static_cast<size_t>(day) - 1]}, root, all, timing);
            EXPECT_EQ(result.status, 0) << "day " << day << ": " << result.stderrText;
            messages += result.stderrText;
        }
        return messages;
    }

    std::vector<std::string> withState(const fs::path &path) const {
        return {"--state", path.string()};
    }
};

} // namespace

TEST_F(DailySds, DailyRunsWithAStateFileGiveTheSamplesOfOneRun) {
    for (const char *timing : {"1", "0"}) {
        SCOPED_TRACE(std::string("-T ") + timing);
        const fs::path whole = dir / (std::string("whole-") + timing);
        const RunResult result = run(days, whole, {"-L", "sds", "-w"}, timing);
        ASSERT_EQ(result.status, 0) << result.stderrText;
        const std::vector<Sample> reference = samplesIn(sdsDayFiles(whole));
        ASSERT_FALSE(reference.empty());

        const fs::path daily = dir / (std::string("daily-") + timing);
        const std::string messages = intoOneTree(
            {1, 2, 3, 4}, daily, withState(dir / (std::string("state-") + timing)), timing);
        EXPECT_EQ(messages.find("does not carry over"), std::string::npos) << messages;
        const std::vector<Sample> inDays = samplesIn(sdsDayFiles(daily));
        EXPECT_EQ(filesBelow(daily).size(), filesBelow(whole).size());
        if (std::string(timing) == "1") {
            EXPECT_TRUE(inDays == reference) << firstDifference(inDays, reference);
        } else {
            EXPECT_EQ(valuesOf(inDays), valuesOf(reference));
            EXPECT_EQ(timeseriesStarts(sdsDayFiles(daily)), timeseriesStarts(sdsDayFiles(whole)));
        }

        // The neighbour: without the state file the second day begins
        // without GPS and is timed otherwise.
        const fs::path stateless = dir / (std::string("stateless-") + timing);
        intoOneTree({1, 2, 3, 4}, stateless, {}, timing);
        const std::vector<Sample> unstated = samplesIn(sdsDayFiles(stateless));
        EXPECT_EQ(valuesOf(unstated), valuesOf(reference));
        if (std::string(timing) == "1") {
            EXPECT_FALSE(unstated == reference);
        }
    }
}

TEST_F(DailySds, ADayConvertedAgainLeavesTheTreeAndTheStateByteForByte) {
    // Each day twice in a row: the second run of a day finds the state its
    // first run saved, which its first packet does not continue.
    const fs::path inOrder = dir / "in-order";
    intoOneTree({1, 2, 3, 4}, inOrder, withState(dir / "in-order.state"));

    const fs::path twice = dir / "twice";
    const fs::path state = dir / "twice.state";
    for (const int day : {1, 2, 3, 4}) {
        SCOPED_TRACE("day " + std::to_string(day));
        intoOneTree({day}, twice, withState(state));
        const auto once = bytesOfTree(twice);
        const std::string savedOnce = readBytes(state);
        intoOneTree({day}, twice, withState(state));
        EXPECT_TRUE(bytesOfTree(twice) == once);
        EXPECT_EQ(readBytes(state), savedOnce);
    }
    EXPECT_TRUE(bytesOfTree(twice) == bytesOfTree(inOrder));
    EXPECT_EQ(readBytes(state), readBytes(dir / "in-order.state"));
}

TEST_F(DailySds, DaysOutOfOrderKeepEverySampleOnceAndWarnWhereTheStateDoesNotCarryOver) {
    const fs::path inOrder = dir / "in-order";
    intoOneTree({1, 2, 3, 4}, inOrder, withState(dir / "in-order.state"));
    const std::vector<Sample> reference = samplesIn(sdsDayFiles(inOrder));

    const fs::path shuffled = dir / "shuffled";
    const fs::path state = dir / "shuffled.state";
    const std::string messages = intoOneTree({3, 1, 2, 4}, shuffled, withState(state));
    // Day 1 after day 3 and day 4 after day 2 start afresh; day 2 after
    // day 1 carries over.
    const std::string warning = std::string("Warning: ") + kSncl + ": the timing state in " +
                                state.string() + " does not carry over";
    EXPECT_EQ(count(messages, warning), 2u) << messages;
    EXPECT_NE(messages.find("does not begin after"), std::string::npos) << messages;
    EXPECT_NE(messages.find("does not follow without a gap"), std::string::npos) << messages;
    const std::vector<Sample> inDays = samplesIn(sdsDayFiles(shuffled));
    EXPECT_EQ(valuesOf(inDays), valuesOf(reference)) << firstDifference(inDays, reference);
    EXPECT_EQ(filesBelow(shuffled).size(), filesBelow(inOrder).size());
}

namespace {

// The converter as a child process of the test, in `workdir`, its messages
// discarded; its process id.
pid_t startRun(const std::vector<std::string> &args, const fs::path &workdir,
               const fs::path &leapseconds) {
    std::vector<std::string> argv{PAKVERT_BINARY_DIR "/pakvert/pakvert"};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 ||
            chdir(workdir.c_str()) != 0 || setenv("LEAPSECONDS", leapseconds.c_str(), 1) != 0)
            _exit(126);
        testsupport::execProgram(argv);
    }
    return pid;
}

// Kills the run `pid` the moment it opens the fifo `fifo` for writing, that
// is inside the write of the file the fifo stands in for, and reaps it. A
// run that ends without opening it is only reaped.
void killWhenItOpens(pid_t pid, const fs::path &fifo) {
    std::thread killer([&] {
        const int reader = open(fifo.c_str(), O_RDONLY);
        kill(pid, SIGKILL);
        if (reader >= 0)
            close(reader);
    });
    siginfo_t ended{};
    waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT);
    // Lets a killer that still waits for a writer go.
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    killer.join();
    if (writer >= 0)
        close(writer);
    int status = 0;
    waitpid(pid, &status, 0);
}

// Whether the day file `path` of bytes `part` holds the first records of
// the bytes `whole`, or all of them.
bool firstRecordsOf(const std::string &part, const std::string &whole, const fs::path &path) {
    return !part.empty() && whole.compare(0, part.size(), part) == 0 && !readMiniSeed(path).empty();
}

enum class KillPoint { HalfThroughTheInput, AllOfTheInputGiven, InsideADayFileWrite };

} // namespace

TEST_F(DailySds, ARunKilledAnywhereLeavesTreeAndStateWholeAndRunsAgainAsUndisturbed) {
    // The tree and the state after each undisturbed day.
    const fs::path undisturbed = dir / "undisturbed";
    const fs::path undisturbedState = dir / "undisturbed.state";
    std::vector<std::vector<std::pair<std::string, std::string>>> treeAfter(1);
    std::vector<std::string> stateAfter(1);
    for (const int day : {1, 2, 3}) {
        intoOneTree({day}, undisturbed, withState(undisturbedState));
        fs::copy(undisturbed, dir / ("after-" + std::to_string(day)), fs::copy_options::recursive);
        fs::copy_file(undisturbedState, dir / ("after-" + std::to_string(day) + ".state"));
        treeAfter.push_back(bytesOfTree(undisturbed));
        stateAfter.push_back(readBytes(undisturbedState));
    }

    const fs::path killed = dir / "killed";
    const fs::path state = dir / "killed.state";
    const fs::path inputFifo = dir / "day.fifo";
    const std::vector<std::string> options{"-L", "sds", "--state", state.string()};
    const struct {
        const char *name;
        KillPoint point;
    } points[] = {{"half through the input", KillPoint::HalfThroughTheInput},
                  {"with all of the input given but not ended", KillPoint::AllOfTheInputGiven},
                  {"inside a day file's write", KillPoint::InsideADayFileWrite}};
    // Day 2 holds the reboot and day 3 the gap (each a write in the middle
    // of the day); day 3 ends before the leap second.
    for (const int day : {2, 3}) {
        for (const auto &[name, point] : points) {
            SCOPED_TRACE("day " + std::to_string(day) + ", killed " + name);
            fs::remove_all(killed);
            fs::copy(dir / ("after-" + std::to_string(day - 1)), killed,
                     fs::copy_options::recursive);
            fs::remove(state);
            fs::copy_file(dir / ("after-" + std::to_string(day - 1) + ".state"), state);
            const std::string input = readBytes(days[static_cast<size_t>(day) - 1]);

            std::string command; // the input of the run
            if (point == KillPoint::InsideADayFileWrite) {
                command = days[static_cast<size_t>(day) - 1];
                // The day file of the day's morning, written at the reboot or
                // the gap.
                const fs::path part =
                    killed / "2016/XX/SYN1/HHZ.D" /
                    (".XX.SYN1.00.HHZ.D.2016." + std::to_string(363 + day) + ".part");
                ASSERT_EQ(mkfifo(part.c_str(), 0600), 0);
                const pid_t pid = startRun(arguments({command}, killed, options), dir.path(),
                                           dir / "leapseconds");
                ASSERT_GT(pid, 0);
                killWhenItOpens(pid, part);
                // What a write killed part way leaves under that name.
                fs::remove(part);
                writeTextFile(part, input.substr(0, 1000));
            } else {
                command = inputFifo.string();
                fs::remove(inputFifo);
                ASSERT_EQ(mkfifo(inputFifo.c_str(), 0600), 0);
                const pid_t pid = startRun(arguments({command}, killed, options), dir.path(),
                                           dir / "leapseconds");
                ASSERT_GT(pid, 0);
                const int writer = open(inputFifo.c_str(), O_WRONLY);
                ASSERT_GE(writer, 0);
                const size_t fed =
                    point == KillPoint::HalfThroughTheInput ? input.size() / 2 : input.size();
                EXPECT_EQ(write(writer, input.data(), fed), static_cast<ssize_t>(fed));
                // The input stays open, so the run cannot get past it before
                // the kill, however the threads are scheduled.
                kill(pid, SIGKILL);
                close(writer);
                int status = 0;
                waitpid(pid, &status, 0);
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
                // The same command again reads the same bytes.
                fs::remove(inputFifo);
                writeTextFile(inputFifo, input);
            }

            // Every day file as it was before the run, or as one of the run's
            // writes leaves it: a day the run writes twice (before and after
            // the reboot or the gap) may hold the records of the first write
            // alone.
            const auto &before = treeAfter[static_cast<size_t>(day) - 1];
            const auto &after = treeAfter[static_cast<size_t>(day)];
            for (const auto &[file, bytes] : bytesOfTree(killed)) {
                SCOPED_TRACE(file);
                const bool asBefore = std::find(before.begin(), before.end(),
                                                std::make_pair(file, bytes)) != before.end();
                const auto whole = std::find_if(after.begin(), after.end(), [&](const auto &other) {
                    return other.first == file;
                });
                ASSERT_NE(whole, after.end());
                EXPECT_TRUE(asBefore || firstRecordsOf(bytes, whole->second, killed / file));
            }
            EXPECT_EQ(readBytes(state), stateAfter[static_cast<size_t>(day) - 1]);

            const RunResult again = run({command}, killed, options);
            EXPECT_EQ(again.status, 0) << again.stderrText;
            EXPECT_TRUE(bytesOfTree(killed) == after);
            EXPECT_EQ(readBytes(state), stateAfter[static_cast<size_t>(day)]);
            for (const auto &entry : fs::recursive_directory_iterator(killed)) {
                EXPECT_NE(entry.path().filename().string()[0], '.') << "left: " << entry.path();
            }
        }
    }
}
