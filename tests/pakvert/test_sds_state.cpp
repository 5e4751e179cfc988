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
