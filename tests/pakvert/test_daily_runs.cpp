// Shared helpers of the daily-run tests (see daily_runs.h).
#include "daily_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace pakvert_test {

// Scans numeric entries under /proc and each one's fd links. It returns the pid of the first
// process holding a descriptor whose link target equals path exactly, or -1 if none does. An error
// listing /proc ends the whole scan, while an error inside one process's fd directory only ends
// the scan of that process.
int processHolding(const fs::path &path) {
    std::error_code error;
    for (auto process = fs::directory_iterator("/proc", error);
         !error && process != fs::directory_iterator(); process.increment(error)) {
        const std::string pid = process->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code gone;
        for (auto fd = fs::directory_iterator(process->path() / "fd", gone);
             !gone && fd != fs::directory_iterator(); fd.increment(gone)) {
            if (fs::read_symlink(fd->path(), gone) == path)
                return std::stoi(pid);
        }
    }
    return -1;
}

void DailyRuns::SetUp() {
    GeneratedStreamTest::SetUp();
    // A leap-second table with one entry, at the end of 2016. run() hands it to pakvert through
    // LEAPSECONDS.
    writeTextFile(dir / "leapseconds", "Leap\t2016\tDec\t31\t23:59:60\t+\tS\n");
    nuv10synth::Scenario scenario;
    std::string error;
    ASSERT_TRUE(nuv10synth::parseScenario(kStation, scenario, error)) << error;
    generate(scenario);
    // Each day's input begins with the first packet of that day.
    std::vector<std::int64_t> before;
    // For each of three days, the cut falls at the first original packet (copy 0) at or after that
    // day's midnight. The three cuts give four inputs: before the first midnight, and one for each
    // day.
    for (int day = 0; day < 3; ++day) {
        const std::int64_t midnight = (kFirstMidnight + day * 86400) * kNanosPerSecond;
        const auto first = std::find_if(records.begin(), records.end(), [&](const auto &r) {
            return r.info.copy == 0 && r.info.trueNanos >= midnight;
        });
        ASSERT_NE(first, records.end());
        before.push_back(first->info.packetIndex);
    }
    days = split(before, "day");
    ASSERT_EQ(days.size(), 4u);
}

std::vector<std::string> DailyRuns::arguments(const std::vector<std::string> &inputs,
                                              const fs::path &outdir,
                                              const std::vector<std::string> &options,
                                              const char *timing) const {
    // Fixed options come first, then the caller's options, then the inputs; timing is the value
    // given to -T.
    std::vector<std::string> args{"-z", "-T",           timing, "-m", (dir / "chan.map").string(),
                                  "-o", outdir.string()};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), inputs.begin(), inputs.end());
    return args;
}

RunResult DailyRuns::run(const std::vector<std::string> &inputs, const fs::path &outdir,
                         const std::vector<std::string> &options, const char *timing) {
    return runPakvert(arguments(inputs, outdir, options, timing), dir.path(),
                      {{"LEAPSECONDS", (dir / "leapseconds").string()}});
}

// All four inputs in a single run into one directory, as the reference for the day-by-day runs.
std::vector<Sample> DailyRuns::oneRun() {
    const RunResult result = run(days, dir / "all");
    EXPECT_EQ(result.status, 0) << result.stderrText;
    return samplesIn(streamLayoutFiles({dir / "all"}));
}

// Runs each listed input alone, in the given order, each into its own output directory, which is
// appended to outdirs. Numbers are 1-based indexes into days. Returns the concatenated stderr of
// all runs.
std::string DailyRuns::daily(const std::vector<int> &order, std::vector<fs::path> &outdirs,
                             const std::vector<std::string> &options) {
    std::string messages;
    for (const int day : order) {
        const fs::path outdir = dir / ("day" + std::to_string(day) + "-out");
        outdirs.push_back(outdir);
        const RunResult result = run({days[static_cast<size_t>(day) - 1]}, outdir, options);
        EXPECT_EQ(result.status, 0) << "day " << day << ": " << result.stderrText;
        messages += result.stderrText;
    }
    return messages;
}

} // namespace pakvert_test
